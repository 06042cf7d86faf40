// The log: every message of the program, the engine's and the window's alike,
// in the window and in "Station ID Log.txt".

#include <QFile>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>

#include "MainWindow.h"
#include "Preferences.h"
#include "WindowServices.h"

namespace app {

namespace {

constexpr qsizetype kShownLines = 500;

#ifdef Q_OS_WIN
constexpr char kLineEnding[] = "\r\n";
#else
constexpr char kLineEnding[] = "\n";
#endif

// SQL date-time text: "2026-12-12 14:00:00".
QString DateTimeText(const platform::LocalDateTime& t) {
    return QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// Opened and closed for every line, so each line is with the file system when
// the call returns. A missing folder, a locked file or a full disk loses the
// line from the file only; the next line tries again.
void AppendToLogFile(const QString& line) {
    const QString folder = ProductFolderPath();
    if (folder.isEmpty()) return;
    QFile file(folder + QStringLiteral("/Station ID Log.txt"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return;
    file.write(line.toUtf8() + kLineEnding);
}

}  // namespace

void MainWindow::AddLog(const QString& message) {
    const QString line = DateTimeText(mServices.engine().clock().LocalNow()) + QStringLiteral(": ") + message;
    LogLines.append(line);
    if (LogLines.size() > kShownLines) LogLines.removeFirst();

    LogArea->setPlainText(LogLines.join(QLatin1Char('\n')));
    QTextCursor caret = LogArea->textCursor();
    caret.movePosition(QTextCursor::End);
    LogArea->setTextCursor(caret);
    QScrollBar* scroll = LogArea->verticalScrollBar();
    scroll->setValue(scroll->maximum());

    AppendToLogFile(line);
}

}  // namespace app
