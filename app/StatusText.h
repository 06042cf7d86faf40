#pragma once

#include <QFontMetrics>
#include <QString>

namespace app {

// The status line shortened to fit `width` pixels at the given font. Its parts
// are separated by " · ": the engine's figures go first, the output delay
// before the look-ahead, and the parts that say what the program is doing
// ("Playing Station ID", "Connected to …", "No audio output") stay; only when
// those alone are still too wide is the text cut at its end, with "…".
QString FitStatusText(const QString& status, const QFontMetrics& metrics, int width);

}  // namespace app
