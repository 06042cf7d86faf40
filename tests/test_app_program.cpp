// The whole program's wiring, for real: the main window opened by start-up on
// the real engine services (system clock, Qt timers and sockets, PortAudio,
// libmpg123), playing an MP3 stream from a loopback server into the paced
// test device, with the schedule page served by the same server.
//
// Paced, not the file device: the engine keeps its output running on silence
// while it waits for the pre-roll, and the unpaced file device would write
// that silence as fast as it can, hundreds of megabytes a second.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QStringList>
#include <QTest>
#include <QTreeWidget>

#include "app/App.h"
#include "app/MainWindow.h"
#include "app/Preferences.h"
#include "app/WindowServices.h"
#include "platform/qt/QtHttpRequest.h"
#include "support/AudioFiles.h"
#include "support/LoopbackServer.h"
#include "support/MainWindowHarness.h"
#include "support/Mp3Encoder.h"
#include "support/PacedDevice.h"
#include "support/AppTestMain.h"
#include "support/RedirectedHttpRequest.h"
#include "support/SoundFileBuilder.h"

namespace {

using namespace std::chrono_literals;

// The program's own services, but for the schedule page, which comes from the
// loopback server, and the program's folder, which the test chooses.
class ProgramServices final : public app::WindowServices {
public:
    platform::EngineServices& engine() override { return real.engine(); }
    std::shared_ptr<platform::LibraryLoader> StationIDLibraries() override { return real.StationIDLibraries(); }
    std::unique_ptr<platform::HttpRequest> CreateHttpRequest() override {
        return std::make_unique<support::RedirectedHttpRequest>(std::make_unique<platform::QtHttpRequest>(), pageUrl);
    }
    QString ProgramFolder() override { return programFolder; }
    QString ChooseFile(QWidget*, const QString&) override { return {}; }

    app::RealWindowServices real;
    std::string pageUrl;
    QString programFolder;
};

ProgramServices* gServices = nullptr;

bool HasLine(app::MainWindow* window, const std::string& message) {
    for (const QString& line : window->LogArea->toPlainText().split(QLatin1Char('\n')))
        if (line.mid(21).toStdString() == message) return true;
    return false;
}

TEST(Program, OpensPlaysTheStreamAndStopsWhenItsWindowCloses) {
    if (!testsupport::PacedDevice::JackInstalled()) GTEST_SKIP() << "jackd is not installed";
    testsupport::PacedDevice device;
    ASSERT_EQ(device.Start(), "");  // before anything starts PortAudio
    testsupport::ScratchDir config("dz-config-");
    testsupport::ScratchDir program("dz-program-");
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    app::UnloadPreferences();

    // A 3 s Station ID next to the program; a 4 s tone as the stream, looped.
    support::WriteFile(program.path() / "Station ID.wav",
                       support::Wav(1, 1, 44100, 16, support::Samples(std::vector<double>(132'300, 0.1), 16, true)));
    const support::ByteVector mp3 = support::EncodeMP3(support::Sines(44100, 4.0, {440.0}, {0.5}), 1, 44100);
    const std::string stream(mp3.begin(), mp3.end());

    support::LoopbackServer server;
    server.SetDefaultScript([&](support::Connection& c) {
        const std::string path = support::RequestPath(c.ReadRequest());
        if (path == "/playlist.html") {
            c.Send(support::Response("HTTP/1.0 200 OK") +
                   "<font size=\"2\">6:00 AM</font><font size=\"2\">Suspense</font><font size=\"2\">Cypress</font>");
            return;
        }
        c.Send(support::Response("HTTP/1.0 200 OK", {"Content-Type: audio/mpeg"}));
        c.Stream(stream, {.bytesPerSecond = 16000, .loop = true});
    });
    gServices->pageUrl = server.Url("/playlist.html");
    gServices->programFolder = QString::fromStdString(program.path().string());
    app::SetPref(QStringLiteral("StreamURL"), QString::fromStdString(server.Url("/listen")));

    app::OpenDefaultWindow();  // builds the window, runs its Opening and shows it
    QPointer<app::MainWindow> window = app::MainWindow::Instance();
    ASSERT_FALSE(window.isNull());
    ASSERT_NE(window->Engine, nullptr);

    EXPECT_TRUE(QTest::qWaitFor([&] { return HasLine(window, "Connected (HTTP/1.0 200 OK)"); }, 20000))
        << window->LogArea->toPlainText().toStdString();
    const QStringList lines = window->LogArea->toPlainText().split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[0].mid(21).toStdString(), "Launched, starting stream");
    EXPECT_EQ(lines[1].mid(21).toStdString(), "Sound file located and opened: Station ID.wav (3.0 s)");
    EXPECT_FALSE(HasLine(window, "The MP3 decoder library (libmpg123.so.0) wasn't found, so the stream can't play"));
    EXPECT_EQ(window->OutputMenu->itemText(0).toStdString(), "System Default");
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->ScheduleList->topLevelItemCount() == 1; }, 20000));

    // Past the pre-roll the stream goes on the air: the meter shows it.
    app::MainWindowProbe probe{*window};
    EXPECT_TRUE(QTest::qWaitFor([&] { return probe.meterLevel() > 0.5; }, 20000)) << probe.meterLevel();
    EXPECT_FALSE(window->StatusLabel->text().isEmpty());
    QTest::qWait(1000);  // a second on the air

    const auto closing = std::chrono::steady_clock::now();
    window->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 10000)) << "the window is gone";
    EXPECT_TRUE(server.WaitForFinished(server.Accepted(), 10s)) << "the stream's connection was closed";
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 10s);
    server.Stop();

    // What went on the air: the stream's tone, at its level (-6 dBFS).
    device.Stop();
    const std::vector<float> played = testsupport::NonSilentFrames(device.ReadCapture());
    ASSERT_GT(played.size(), 2u * 11025) << "at least a quarter of a second";
    float peak = 0;
    for (float sample : played) peak = std::max(peak, std::abs(sample));
    EXPECT_NEAR(peak, 0.5f, 0.05f);
}

}  // namespace

int main(int argc, char** argv) {
    ProgramServices services;
    gServices = &services;
    return support::RunWithApplication(argc, argv, services);
}
