#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Reading the network's playlist page: its text, and the schedule cells in it.

namespace app {

// The page's bytes as text: UTF-8 when they are valid UTF-8, else Windows-1252
// (the code page such pages are written in on Windows), byte by byte.
QString PageText(const QByteArray& bytes);

// Windows-1252, byte by byte. The five bytes the code page leaves undefined
// become the control characters of the same number, as Windows reads them.
QString FromWindows1252(const QByteArray& bytes);

// The text of every `<font size="2">…</font` in page order: "&amp;" read as
// "&" (once, so "&amp;amp;" gives "&amp;"), trimmed, markup inside kept.
QStringList ScheduleCells(const QString& page);

}  // namespace app
