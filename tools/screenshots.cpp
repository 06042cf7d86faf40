// Runs the program's own start-up and saves pictures of its main window and of
// its About box (opened through Help > About), then quits through File > Exit.
// Usage: dz_screenshots <output folder>   (screenshots.sh runs it under xvfb-run)

#include <cstdio>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include "app/AboutWindow.h"
#include "app/App.h"
#include "app/MainWindow.h"
#include "app/MenuBar1.h"

namespace {

bool gFailed = false;

// What the display shows where the window is (its frame included, if a window
// manager draws one); the widget's own rendering where there is no real screen.
void Save(QWidget* window, const QString& path) {
    QPixmap picture;
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        const QRect frame = window->frameGeometry();
        picture = window->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    }
    if (picture.isNull()) picture = window->grab();
    if (!picture.save(path)) {
        std::fprintf(stderr, "dz_screenshots: can't save %s\n", qPrintable(path));
        gFailed = true;
        return;
    }
    std::printf("%s\n", qPrintable(path));
}

void Choose(const char* itemName) {
    app::MenuBar1::Instance()->Item(QString::fromLatin1(itemName))->trigger();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: dz_screenshots <output folder>\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    const int status = app::ProgramMain([out] {
        QTimer::singleShot(1500, [out] {
            Save(app::MainWindow::Instance(), out.filePath(QStringLiteral("main-window.png")));
            // The About box is modal: it is pictured and closed from inside its own event loop.
            QTimer::singleShot(1500, [out] {
                auto* about = qobject_cast<app::AboutWindow*>(QApplication::activeModalWidget());
                if (!about) {
                    std::fprintf(stderr, "dz_screenshots: the About box did not open\n");
                    gFailed = true;
                    return;
                }
                Save(about, out.filePath(QStringLiteral("about-box.png")));
                about->close();
            });
            Choose("HelpAbout");
            QTimer::singleShot(200, [] { Choose("FileQuit"); });
        });
    });
    return status != 0 ? status : gFailed ? 1 : 0;
}
