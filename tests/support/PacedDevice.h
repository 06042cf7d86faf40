#pragma once

// The paced test audio device (paced-device.sh) from a test: a JACK server
// on its dummy back end, keeping real time, with a recorder capturing all
// that ALSA's default PCM plays. Each object has its own folder and server,
// so tests can run in parallel.
//
//     testsupport::PacedDevice device;
//     if (!testsupport::PacedDevice::JackInstalled()) GTEST_SKIP() << "jackd is not installed";
//     ASSERT_EQ(device.Start(), "");   // before the first PortAudio object
//     ... play through PortAudio's default output ...
//     device.Stop();
//     std::vector<float> played = device.ReadCapture();

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/AudioFiles.h"

namespace testsupport {

class PacedDevice {
public:
    static bool JackInstalled() { return std::system("command -v jackd >/dev/null 2>&1") == 0; }

    PacedDevice() : mDir("dz-paced-") {}
    ~PacedDevice() { Stop(); }
    PacedDevice(const PacedDevice&) = delete;
    PacedDevice& operator=(const PacedDevice&) = delete;

    // Starts the server and the recorder, and puts what a program needs to
    // play into them (ALSA_CONFIG_PATH, JACK_DEFAULT_SERVER,
    // JACK_NO_START_SERVER) into this process's environment. Empty on
    // success, else why not, with the script's own words. Should this process
    // die, the device stops by itself. After Stop, the device comes up again
    // under another server name.
    std::string Start() { return Run("start"); }

    // As a station's sound server that is restarted: stops the server if it
    // runs and starts it again under the same name, with a fresh capture.
    std::string Restart() { return Run("restart"); }

    // Stops the recorder (which completes the capture), then the server.
    void Stop() {
        if (!mStarted) return;
        mStarted = false;
        const std::string command = Script() + " stop " + Quoted(mDir.path().string()) + " >/dev/null 2>&1";
        [[maybe_unused]] int ignored = std::system(command.c_str());
    }

    // Everything the latest server recorded, as interleaved stereo floats;
    // complete after Stop.
    std::vector<float> ReadCapture() const { return ReadRawFloats(mDir.path() / "capture.raw"); }

    // After Stop: how many xruns the device had while it ran (the server's
    // cycles that came late, or its clients that did not finish in time), as
    // the server and the recorder reported them; 0 when they said nothing.
    int64_t Xruns() const {
        std::ifstream in(mDir.path() / "xruns");
        int64_t count = 0;
        return in >> count ? count : 0;
    }
    const std::filesystem::path& Dir() const { return mDir.path(); }

private:
    std::string Run(const char* verb) {
        const std::filesystem::path log = mDir.path() / "start.log";
        const std::string command = Script() + " " + verb + " " + Quoted(mDir.path().string()) + " " +
                                    std::to_string(getpid()) + " >" + Quoted(log.string()) + " 2>&1";
        const int status = std::system(command.c_str());
        mStarted = true;  // stop whatever part of it came up
        if (status != 0)
            return "paced-device.sh " + std::string(verb) + " failed (status " + std::to_string(status) + "): " + Slurp(log);

        std::ifstream env(mDir.path() / "env");
        std::string line;
        int variables = 0;
        while (std::getline(env, line)) {
            const size_t equals = line.find('=');
            if (equals == std::string::npos) continue;
            setenv(line.substr(0, equals).c_str(), line.substr(equals + 1).c_str(), 1);
            ++variables;
        }
        if (variables == 0) return "paced-device.sh wrote no environment: " + Slurp(log);
        return "";
    }

    static std::string Quoted(const std::string& text) {
        std::string quoted = "'";
        for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted + "'";
    }
    static std::string Script() { return "bash " + Quoted(DZ_TEST_SUPPORT_DIR "/paced-device.sh"); }
    static std::string Slurp(const std::filesystem::path& file) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    ScratchDir mDir;
    bool mStarted = false;
};

// What one play on a paced device showed.
struct AirVerdict {
    std::string fault;         // what is wrong with the air; empty when nothing
    int64_t deviceXruns = 0;  // xruns the device reported during the play
};

// The air's fault ("" when right) of a real-time play: `play` plays once on a
// fresh device and fills in the verdict. A fault on the air is the program's
// unless the device itself reported xruns during that play: only then is it
// played once more, and that is said on the test's output and added to
// `rerunLog`, which test.sh shows at the end of the run. Any other
// failure of the first play stands as it is.
inline std::string AirFaultPlayingAgainOnlyAfterXruns(const std::function<void(AirVerdict&)>& play,
                                                      const std::string& rerunLog = DZ_TEST_RERUN_LOG) {
    AirVerdict first;
    play(first);
    if (first.fault.empty() || first.deviceXruns == 0 || testing::Test::HasFailure()) return first.fault;

    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "?";
    const std::string note = name + ": the paced device reported " + std::to_string(first.deviceXruns) +
                             " xrun(s) during the play, and the air showed: " + first.fault + "; playing once more";
    std::printf("[ RERUN    ] %s\n", note.c_str());
    std::fflush(stdout);
    testing::Test::RecordProperty("rerun", note);
    if (std::ofstream log(rerunLog, std::ios::app); log) log << note << "\n";

    AirVerdict second;
    play(second);
    if (second.fault.empty()) return "";
    return second.fault + " (the second play; the device reported " + std::to_string(second.deviceXruns) +
           " xrun(s) then, " + std::to_string(first.deviceXruns) + " in the first, whose air showed: " + first.fault +
           ")";
}

}  // namespace testsupport
