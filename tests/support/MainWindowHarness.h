#pragma once

// The main window on fake services, for tests: a window that exposes its
// handlers, a probe into its private state, and a fixture that gives every
// test its own settings folder and program folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QTreeWidget>

#include "app/Controls.h"
#include "app/MainWindow.h"
#include "app/Preferences.h"
#include "engine/MP3Decoder.h"
#include "fakes/FakeMpg123.h"
#include "fakes/FakeWindowServices.h"
#include "support/AudioFiles.h"
#include "support/EngineProbe.h"
#include "support/SoundFileBuilder.h"

namespace app {

// The window's private state, as the tests read and set it.
struct MainWindowProbe {
    MainWindow& w;

    const QStringList& LogLines() const { return w.LogLines; }
    double& meterLevel() { return w.mMeterLevel; }
    double& peakLevel() { return w.mPeakLevel; }
    int64_t& peakHold() { return w.mPeakHold; }
    int64_t& statusTick() { return w.mStatusTick; }
    bool loadingDevices() const { return w.mLoadingDevices; }
    int64_t SelectedDeviceIndex() const { return w.SelectedDeviceIndex(); }
    std::optional<QFileInfo> FindStationIDFile() {
        QStringList notes;
        std::optional<QFileInfo> file = w.FindStationIDFile(notes);
        for (const QString& note : notes) w.AddLog(note);
        return file;
    }
    platform::HttpRequest* schedule() const { return w.mSchedule.get(); }
};

}  // namespace app

namespace testsupport {

// A main window whose handlers a test can call, built on the given services.
class TestWindow : public app::MainWindow {
public:
    // The tests are the window's clock: they call the timers' handlers
    // themselves, tick by tick. The real timers are stopped, or the meter's
    // would slip ticks of its own in whenever a test lets the event loop run
    // for 50 ms (a window shown, a reply waited for), and move the meter on
    // from where the test put it.
    explicit TestWindow(app::WindowServices& services) : MainWindow(services, BuildLater{}) {
        Build();
        MeterTimer->stop();
        ClockTimer->stop();
    }

    // Most tests look at what a Station ID load logs and keeps rather than at
    // when it lands, so each load they ask for is waited for, unless
    // `finishLoads` is off.
    void LoadStationID() override {
        MainWindow::LoadStationID();
        if (finishLoads) FinishStationIDLoads(std::chrono::seconds(60));
    }
    bool finishLoads = true;

    using MainWindow::ClockTimer_Action;
    using MainWindow::Event_Closing;
    using MainWindow::FinishStationIDLoads;
    using MainWindow::Event_Opening;
    using MainWindow::IDFileButton_Pressed;
    using MainWindow::IDNowButton_Pressed;
    using MainWindow::MeterCheck_ValueChanged;
    using MainWindow::MeterTimer_Action;
    using MainWindow::OutputMenu_SelectionChanged;

    int aboutActions = 0;

protected:
    bool HelpAbout_Action() override {
        ++aboutActions;
        return MainWindow::HelpAbout_Action();
    }
};

// Mono 16-bit WAV of `samples` samples at 44,100 Hz, quiet but not silent.
inline support::ByteVector IDWav(size_t samples) {
    std::vector<double> values(samples);
    for (size_t i = 0; i < samples; ++i) values[i] = (i % 100) / 400.0;
    return support::Wav(1, 1, 44100, 16, support::Samples(values, 16, true));
}

inline void WriteBytes(const std::filesystem::path& file, const support::ByteVector& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::string ReadText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline QString Q(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// Each test: its own settings folder (an unloaded settings store), its own
// program folder, and a window on fake services, destroyed before them.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
        app::UnloadPreferences();
        services.programFolder = Q(program.path());
        window = new TestWindow(services);
    }
    void TearDown() override {
        delete window.data();
        app::UnloadPreferences();
    }

    // The settings folder ("Dazorude Zovadeveruvir"), which nothing creates here.
    std::filesystem::path ProductFolder() const { return config.path() / "Dazorude Zovadeveruvir"; }
    std::filesystem::path LogFile() const { return ProductFolder() / "Station ID Log.txt"; }
    std::filesystem::path PrefsFile() const { return ProductFolder() / "Preferences.txt"; }

    // Writes the settings file before the window opens.
    void Settings(const std::string& text) {
        std::filesystem::create_directories(ProductFolder());
        std::ofstream(PrefsFile(), std::ios::binary) << text;
    }

    // Serves the pass-through MP3 decoder, so the engine can start.
    void ProvideMP3Library() {
        mpg123 = std::make_unique<fakes::FakeMpg123>(services.services.loader, engine::MP3Decoder::LibraryFileName());
    }

    // The engine's output devices: name, host API 0 ("ALSA"), output channels.
    void Devices(const std::vector<std::string>& names) {
        services.services.audio.hostApis = {platform::PortAudioHostApiInfo{"ALSA"}};
        for (const std::string& name : names) {
            platform::PortAudioDeviceInfo info;
            info.Name = name;
            info.HostApiIndex = 0;
            info.maxOutputChannels = 2;
            services.services.audio.devices.push_back(info);
        }
    }

    app::MainWindowProbe probe() { return {*window}; }

    // The messages logged so far, without their date and time.
    std::vector<std::string> Messages() const {
        std::vector<std::string> out;
        for (const QString& line : app::MainWindowProbe{*window}.LogLines()) out.push_back(line.mid(21).toStdString());
        return out;
    }
    bool Logged(const std::string& message) const {
        const std::vector<std::string> all = Messages();
        return std::find(all.begin(), all.end(), message) != all.end();
    }

    fakes::FakeWindowServices services;
    ScratchDir config{"dz-config-"};
    ScratchDir program{"dz-program-"};
    std::unique_ptr<fakes::FakeMpg123> mpg123;
    QPointer<TestWindow> window;
};

}  // namespace testsupport
