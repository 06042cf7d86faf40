// Runs the program's own start-up and saves pictures of its main window and of
// its About box (opened through Help > About), then quits through File > Exit.
//
//   dz_screenshots <output folder> [<stream.mp3> [<station-id file>]]
//
// With an MP3, the program plays it as its stream from a loopback server on
// 127.0.0.1 (and the window shows its log, meter and status at work; "ID Now"
// is pressed until the log runs down to the status line), and the schedule
// comes from a sample playlist page served there too. screenshots.sh
// makes the files and runs this under xvfb-run, with the settings in a
// scratch folder.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include "app/AboutWindow.h"
#include "app/App.h"
#include "app/MainWindow.h"
#include "app/MenuBar1.h"
#include "app/Preferences.h"
#include "app/WindowServices.h"
#include "platform/qt/QtHttpRequest.h"
#include "support/LoopbackServer.h"
#include "support/RedirectedHttpRequest.h"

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

// More than the log area shows at once, so that it is scrolled to its end.
constexpr int kLogLinesPictured = 18;

// Pictures the main window, then the About box, and quits through File > Exit.
void PictureAndQuit(const QDir& out) {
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
}

std::string ReadWhole(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A playlist page as the network's site lays it out.
constexpr char kSamplePage[] =
    "<html><body><table>\n"
    "<tr><td><font size=\"2\">6:00 AM</font></td><td><font size=\"2\">Morning Theatre</font></td>"
    "<td><font size=\"2\">The Whistler &amp; the Lady</font></td></tr>\n"
    "<tr><td><font size=\"2\">6:30 AM</font></td><td><font size=\"2\">Suspense</font></td>"
    "<td><font size=\"2\">The House in Cypress Canyon</font></td></tr>\n"
    "<tr><td><font size=\"2\">7:00 AM</font></td><td><font size=\"2\">Western Hour</font></td>"
    "<td><font size=\"2\">Gunsmoke: Billy the Kid</font></td></tr>\n"
    "<tr><td><font size=\"2\">7:30 AM</font></td><td><font size=\"2\">Comedy Corner</font></td>"
    "<td><font size=\"2\">Fibber McGee and Molly</font></td></tr>\n"
    "</table></body></html>\n";

// The real services, with the schedule page fetched from the loopback server.
class ScreenshotServices final : public app::WindowServices {
public:
    explicit ScreenshotServices(std::string pageUrl) : mPageUrl(std::move(pageUrl)) {}
    platform::EngineServices& engine() override { return mReal.engine(); }
    std::shared_ptr<platform::LibraryLoader> StationIDLibraries() override { return mReal.StationIDLibraries(); }
    std::unique_ptr<platform::HttpRequest> CreateHttpRequest() override {
        return std::make_unique<support::RedirectedHttpRequest>(std::make_unique<platform::QtHttpRequest>(), mPageUrl);
    }
    QString ProgramFolder() override { return mReal.ProgramFolder(); }
    QString ChooseFile(QWidget* parent, const QString& title) override { return mReal.ChooseFile(parent, title); }

private:
    app::RealWindowServices mReal;
    std::string mPageUrl;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: dz_screenshots <output folder> [<stream.mp3> [<station-id file>]]\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));

    std::optional<support::LoopbackServer> server;
    std::string stream;
    if (argc >= 3) {
        stream = ReadWhole(argv[2]);
        if (stream.empty()) {
            std::fprintf(stderr, "dz_screenshots: can't read %s\n", argv[2]);
            return 2;
        }
        server.emplace();
        server->SetDefaultScript([&](support::Connection& c) {
            const std::string request = c.ReadRequest();
            if (support::RequestPath(request) == "/playlist.html") {
                c.Send(support::Response("HTTP/1.0 200 OK", {"Content-Type: text/html; charset=utf-8"}));
                c.Send(kSamplePage);
                return;
            }
            c.Send(support::Response("HTTP/1.0 200 OK", {"Content-Type: audio/mpeg"}));
            c.Stream(stream, {.bytesPerSecond = 16000, .loop = true});
        });
    }
    std::unique_ptr<app::WindowServices> services;
    if (server)
        services = std::make_unique<ScreenshotServices>(server->Url("/playlist.html"));
    else
        services = std::make_unique<app::RealWindowServices>();

    const int status = app::ProgramMain(*services, [&] {
        if (server) {
            app::SetPref(QStringLiteral("StreamURL"), QString::fromStdString(server->Url("/listen")));
            if (argc >= 4) app::SetPref(QStringLiteral("StationIDFile"), QString::fromLocal8Bit(argv[3]));
        }
        // Long enough for the pre-roll, so the meter and the status line show the
        // stream; with a stream, "ID Now" is pressed until the log runs down to the
        // status line, so the picture shows its last line clear of it.
        QTimer::singleShot(server ? 3000 : 1500, [out, withStream = server.has_value()] {
            auto* poll = new QTimer(QCoreApplication::instance());
            poll->setInterval(250);
            int ticks = 0;
            QObject::connect(poll, &QTimer::timeout, [out, poll, withStream, ticks]() mutable {
                app::MainWindow* main = app::MainWindow::Instance();
                const bool full = main->LogArea->document()->blockCount() >= kLogLinesPictured;
                const bool playingID = main->Engine && main->Engine->IDPlaying();
                if (withStream && (!full || playingID) && ++ticks < 160) {
                    if (!full && !playingID) main->IDNowButton->click();
                    return;
                }
                poll->deleteLater();
                poll->stop();
                // Once the status line has caught up with the last ID.
                QTimer::singleShot(withStream ? 700 : 0, [out] { PictureAndQuit(out); });
            });
            poll->start();
        });
    });
    if (server) server->Stop();
    return status != 0 ? status : gFailed ? 1 : 0;
}
