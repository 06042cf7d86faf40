// The whole program as a station runs it, in a process of its own: the built
// executable, offscreen, with its settings in a scratch folder, playing a
// loopback stream in real time into the paced test device, and ended by
// SIGTERM as a service manager ends it. What it logged and what went on the
// air are checked against what the rules say: the log file line by line, the
// captured audio sample for sample against libmpg123's decode of the same
// bytes with the Station ID spliced in at both tone cues. A second run puts
// 100 KB of junk in the middle of the stream. The last runs stop the sound
// server under the playing program, and bring it back or not.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/AudioFiles.h"
#include "support/LoopbackServer.h"
#include "support/Mp3Encoder.h"
#include "support/OnAir.h"
#include "support/PacedDevice.h"
#include "support/SoundFileBuilder.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::MatchesRegex;
using testsupport::kBlock;
using testsupport::kRate;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr double kBytesPerSecond = 16000;  // 128 kbps
constexpr size_t kChunkBytes = 1000;       // what the server sends at a time
// Sent at once when a connection starts: 10 s of audio, so the look-ahead
// outlasts the 5 s until the reconnect (and stays well below the 30 s that
// would make the engine skip ahead).
constexpr size_t kBurstBytes = 160'000;
constexpr double kCutSeconds = 24;  // the first connection drops here, 14 s after it began

// ---- The test stream ----

// Two tone cues, each 1 s of digital silence (and 1,100 samples, so the tone
// starts well inside a 50 ms block of the first connection's grid), 0.5 s of
// 50 Hz and 1 s of silence. The first cue airs, and its Station ID is over,
// seconds before the drop at 24 s; the second comes on the new connection.
// After 36 s the network goes quiet: silence that keeps the connection busy
// (no watchdog fires) until the test ends the program.
constexpr int64_t kFirstCueAt = 5 * kRate;
constexpr int64_t kSecondCueAt = 28 * kRate;
constexpr int64_t kQuietBeforeTone = kRate + 1100;
constexpr int64_t kToneSamples = 10 * kBlock;
constexpr int64_t kQuietAfterTone = kRate;
constexpr int64_t kProgramEnd = 36 * kRate;
constexpr int64_t kQuietTail = 24 * kRate;

const std::string& TestStream() {
    static const std::string mp3 = [] {
        std::mt19937 random(20240502);
        std::vector<double> mono;
        testsupport::AppendProgram(mono, kFirstCueAt, random);
        testsupport::AppendToneCue(mono, kQuietBeforeTone, kToneSamples, kQuietAfterTone);
        testsupport::AppendProgram(mono, kSecondCueAt - int64_t(mono.size()), random);
        testsupport::AppendToneCue(mono, kQuietBeforeTone, kToneSamples, kQuietAfterTone);
        testsupport::AppendProgram(mono, kProgramEnd - int64_t(mono.size()), random);
        mono.insert(mono.end(), size_t(kQuietTail), 0.0);
        return testsupport::NetworkMP3(mono);
    }();
    return mp3;
}

// The Station ID: 3 s of a sweep, as 32-bit float samples, so that the
// program loads exactly these.
const std::vector<float>& StationID() {
    static const std::vector<float> id = testsupport::SweepID(3 * kRate);
    return id;
}

// ---- The program, as a process ----

// The built program, started with its own environment, its output into a
// file. It never outlives the test: the destructor ends it if it still runs
// (SIGTERM, so that it leaves the audio server in order; SIGKILL when that
// fails), and should the test process die first, the kernel kills it.
class ProgramProcess {
public:
    ProgramProcess() = default;
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;
    ~ProgramProcess() {
        if (mPid <= 0 || Ended()) return;
        kill(mPid, SIGTERM);
        if (WaitForEnd(10s)) return;
        kill(mPid, SIGKILL);
        int status = 0;
        waitpid(mPid, &status, 0);
    }

    // Empty on success, else why not.
    std::string Start(const std::string& program, const std::vector<std::string>& environment, const fs::path& output) {
        std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
        std::vector<char*> envp;
        for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0) return "cannot create " + output.string();
        const pid_t parent = getpid();
        mPid = fork();
        if (mPid == 0) {
            // Only async-signal-safe calls between fork and exec.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(out);
        if (mPid < 0) return std::string("fork failed: ") + std::strerror(errno);
        return "";
    }

    pid_t Pid() const { return mPid; }

    // The wait status once it has ended, else nothing. Never blocks.
    std::optional<int> Ended() {
        if (!mStatus && mPid > 0) {
            int status = 0;
            if (waitpid(mPid, &status, WNOHANG) == mPid) mStatus = status;
        }
        return mStatus;
    }

    // Waits up to `timeout` for it to end.
    std::optional<int> WaitForEnd(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!Ended() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
        return Ended();
    }

private:
    pid_t mPid = -1;
    std::optional<int> mStatus;
};

std::string Describe(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

std::string Slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream text(Slurp(file));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

// This process's environment with `overrides` (NAME=VALUE) in place of what it has.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('=') + 1);
        bool replaced = false;
        for (const std::string& o : overrides) replaced = replaced || o.compare(0, name.size(), name) == 0;
        if (!replaced) environment.push_back(text);
    }
    environment.insert(environment.end(), overrides.begin(), overrides.end());
    return environment;
}

// The paced device's own variables (paced-device.sh's DIR/env).
std::vector<std::string> DeviceEnvironment(const testsupport::PacedDevice& device) {
    std::vector<std::string> variables;
    for (const std::string& line : Lines(device.Dir() / "env"))
        if (line.find('=') != std::string::npos) variables.push_back(line);
    return variables;
}

// Frames captured so far, from the recorder's file as it grows.
int64_t CapturedFrames(const fs::path& capture) {
    std::error_code ignored;
    const auto bytes = fs::file_size(capture, ignored);
    return ignored ? 0 : int64_t(bytes / (2 * sizeof(float)));
}

// A log line: "YYYY-MM-DD HH:MM:SS: " and the message. Gives the message, and
// the moment as a local time; nothing when the line is not of that form.
struct LogLine {
    std::time_t when = 0;
    std::string message;
};
std::optional<LogLine> ParseLogLine(const std::string& line) {
    static const std::regex form(R"((\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d): (.*))");
    std::smatch m;
    if (!std::regex_match(line, m, form)) return {};
    std::tm local = {};
    local.tm_year = std::stoi(m[1]) - 1900;
    local.tm_mon = std::stoi(m[2]) - 1;
    local.tm_mday = std::stoi(m[3]);
    local.tm_hour = std::stoi(m[4]);
    local.tm_min = std::stoi(m[5]);
    local.tm_sec = std::stoi(m[6]);
    local.tm_isdst = -1;
    return LogLine{std::mktime(&local), m[7]};
}

// The program on a fresh paced device, with its settings and the Station ID
// in a scratch folder, playing `streamUrl`.
class ProgramRun {
public:
    // Empty on success, else why not.
    // `morePreferences`: more lines for the settings file.
    std::string Start(const std::string& streamUrl, const std::string& morePreferences = "") {
        if (std::string failed = device.Start(); !failed.empty()) return failed;
        const fs::path runtime = scratch.path() / "runtime";
        const fs::path settings = scratch.path() / "config" / "Dazorude Zovadeveruvir";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(settings);
        const fs::path idFile = scratch.path() / "Sweep ID.wav";
        const std::vector<double> idSamples(StationID().begin(), StationID().end());
        support::WriteFile(idFile, support::Wav(3, 1, 44100, 32, support::Samples(idSamples, 32, true, true)));
        {
            std::ofstream preferences(settings / "Preferences.txt", std::ios::binary);
            preferences << "StreamURL=" << streamUrl << "\n"
                        << "StationIDFile=" << idFile.string() << "\n"
                        << morePreferences;
        }
        logFile = settings / "Station ID Log.txt";
        output = scratch.path() / "program-output.txt";
        capture = device.Dir() / "capture.raw";
        std::vector<std::string> overrides = {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + runtime.string(),
                                              "XDG_CONFIG_HOME=" + (scratch.path() / "config").string()};
        for (const std::string& variable : DeviceEnvironment(device)) overrides.push_back(variable);
        launched = std::time(nullptr);
        return program.Start(DZ_PROGRAM_PATH, EnvironmentWith(overrides), output);
    }

    std::string Diagnosis() const {
        return "\nlog:" + testsupport::Joined(Lines(logFile)) + "\nprogram's output:\n" + Slurp(output);
    }

    // Ends it as a service manager does: it closes as on File > Exit, which
    // stops the engine, and exits normally, in good time.
    void EndWithSigterm() {
        ASSERT_FALSE(program.Ended()) << "the program ended by itself: " << Describe(*program.Ended()) << Diagnosis();
        ASSERT_EQ(kill(program.Pid(), SIGTERM), 0);
        const auto signalled = Clock::now();
        const std::optional<int> status = program.WaitForEnd(20s);
        ASSERT_TRUE(status) << "the program was still running 20 s after SIGTERM" << Diagnosis();
        EXPECT_LT(Clock::now() - signalled, 10s) << "the program took long to stop";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << Describe(*status) << Diagnosis();
    }

    // The log file's messages: every line stamped, in order, none in the future.
    std::vector<std::string> Messages() const {
        std::vector<std::string> messages;
        std::time_t previous = launched - 1;
        for (const std::string& line : Lines(logFile)) {
            const std::optional<LogLine> parsed = ParseLogLine(line);
            EXPECT_TRUE(parsed) << "not a log line: " << line << Diagnosis();
            if (!parsed) continue;
            EXPECT_GE(parsed->when, previous) << line;
            EXPECT_LE(parsed->when, std::time(nullptr) + 1) << line;
            previous = parsed->when;
            messages.push_back(parsed->message);
        }
        return messages;
    }

    // The device first: the program's PortAudio finds its devices when it starts.
    testsupport::PacedDevice device;
    testsupport::ScratchDir scratch{"dz-program-"};
    ProgramProcess program;
    fs::path logFile, output, capture;
    std::time_t launched = 0;
};

// ---- The test ----

TEST(ProgramEndToEnd, PlaysSplicesReconnectsAndStopsCleanlyOnSigterm) {
    if (!testsupport::Installed("jackd") || !testsupport::Installed("jack_capture"))
        GTEST_SKIP() << "jackd or jack_capture is not installed: the paced audio device needs them";
    if (!testsupport::Installed("lame")) GTEST_SKIP() << "lame is not installed: the test stream is made with it";

    // What the program must put on the air. Each connection has a fresh
    // decoder: the first decodes from the first byte, the second from the
    // frame boundary where the first connection was cut, and its first frames
    // decode to silence (they lack the bit reservoir of the frames before).
    // The second connection's samples follow the first's in the ring, and its
    // cue is found on its own block grid.
    const std::string& mp3 = TestStream();
    const size_t cut = testsupport::FrameBoundaryFrom(mp3, size_t(kCutSeconds * kBytesPerSecond));
    ASSERT_NE(cut, std::string::npos);
    const std::vector<float> first = testsupport::ReferenceDecode(mp3, 0, cut, kChunkBytes);
    const std::vector<float> second = testsupport::ReferenceDecode(mp3, cut, mp3.size(), kChunkBytes);
    std::vector<float> stream = first;
    stream.insert(stream.end(), second.begin(), second.end());
    const int64_t joined = int64_t(first.size());

    const std::vector<int64_t> firstCues = testsupport::DetectedCues(first, 0);
    const std::vector<int64_t> secondCues = testsupport::DetectedCues(second, joined);
    ASSERT_EQ(firstCues.size(), 1u) << "the first connection's samples hold one tone cue";
    ASSERT_EQ(secondCues.size(), 1u) << "the second connection's samples hold one tone cue";
    ASSERT_EQ(firstCues[0], testsupport::CueByRule(first, 0, size_t(kFirstCueAt + kRate / 2)));
    ASSERT_EQ(secondCues[0], testsupport::CueByRule(second, joined, size_t(kSecondCueAt + kRate / 2 - joined)));
    const std::vector<int64_t> cues = {firstCues[0], secondCues[0]};

    std::vector<float> expected = testsupport::OnAir(stream, cues, StationID());
    // The program's sound ends with the network's; the check goes a second
    // into the quiet after it, and the capture must be silent from there on.
    int64_t soundEnd = int64_t(expected.size());
    while (soundEnd > 0 && expected[size_t(soundEnd - 1)] == 0.0f) --soundEnd;
    ASSERT_GT(soundEnd, kProgramEnd - kRate);
    ASSERT_LT(soundEnd, kProgramEnd + kRate);
    expected.resize(size_t((soundEnd + kRate) / kBlock * kBlock));

    const auto play = [&](testsupport::AirVerdict& verdict) {
        std::atomic<bool> dropped = false;
        support::LoopbackServer server;
        server.AddScript([&](support::Connection& c) {
            if (c.ReadRequest().empty() || !c.Send(support::Response("HTTP/1.0 200 OK"))) return;
            c.Stream(mp3, {.bytesPerSecond = kBytesPerSecond, .chunkBytes = kChunkBytes, .burstBytes = kBurstBytes,
                           .limitBytes = int64_t(cut)});
            dropped = true;
            c.Close();
        });
        server.AddScript([&](support::Connection& c) {
            if (c.ReadRequest().empty() || !c.Send(support::Response("HTTP/1.0 200 OK"))) return;
            // The rest of the stream from where the first connection stopped.
            c.Stream(mp3, {.bytesPerSecond = kBytesPerSecond, .chunkBytes = kChunkBytes, .burstBytes = kBurstBytes,
                           .startAt = cut});
            c.AwaitPeerClose(60s);
        });
        ProgramRun run;
        ASSERT_EQ(run.Start(server.Url("/listen")), "");
        const fs::path& capture = run.capture;
        const auto diagnosis = [&] { return run.Diagnosis(); };

        // Until the second Station ID is over and the air has gone a second and a
        // half past the network's last sound. The capture grows in real time from
        // the device's start, so its length tells how far the air has got.
        int64_t firstSound = -1;  // the captured frame of the first sound
        const auto deadline = Clock::now() + 90s;
        bool done = false;
        while (!done && !run.program.Ended() && Clock::now() < deadline) {
            std::this_thread::sleep_for(200ms);
            if (firstSound < 0) firstSound = testsupport::FirstNonZeroFrame(testsupport::ReadRawFloats(capture));
            int returns = 0;
            for (const std::string& line : Lines(run.logFile)) returns += line.ends_with(": Returned to VEK Stream");
            done = returns >= 2 && firstSound >= 0 && CapturedFrames(capture) >= firstSound + soundEnd + 3 * kRate / 2;
        }
        ASSERT_FALSE(run.program.Ended())
            << "the program ended by itself: " << Describe(*run.program.Ended()) << diagnosis();
        ASSERT_TRUE(done) << "the program did not play both Station IDs and the stream's end in time" << diagnosis();
        run.EndWithSigterm();
        EXPECT_TRUE(server.WaitForFinished(2, 10s)) << "the program closed its stream connection";
        EXPECT_TRUE(dropped);
        EXPECT_EQ(server.Accepted(), 2) << "one reconnect";
        run.device.Stop();

        // The log file: nothing after the last Station ID (stopping logs nothing).
        const std::vector<std::string> messages = run.Messages();
        const std::string cueLogged = "Tone cue detected [0-9]+\\.[0-9] s before air";
        EXPECT_THAT(messages, ElementsAre("Launched, starting stream", "Sound file located and opened: Sweep ID.wav (3.0 s)",
                                          "Connected (HTTP/1.0 200 OK)", MatchesRegex(cueLogged),
                                          "Played Station ID (Auto Tone)", "Returned to VEK Stream",
                                          "Server closed the connection; reconnecting in 5 seconds",
                                          "Connected (HTTP/1.0 200 OK)", MatchesRegex(cueLogged),
                                          "Played Station ID (Auto Tone)", "Returned to VEK Stream"))
            << diagnosis();

        // The air, bit for bit: the stream, each Station ID and its 0.7 s of
        // silence at its cue, the stream again; no gap anywhere else, the
        // reconnect included; silence after the end.
        verdict.fault = testsupport::CheckOnAir(run.device.ReadCapture(), expected, cues, int64_t(StationID().size()), -1, 0)
                            .fault;
        verdict.deviceXruns = run.device.Xruns();
    };
    EXPECT_EQ(testsupport::AirFaultPlayingAgainOnlyAfterXruns(play), "");
}

}  // namespace

namespace {

// The longest run of digital silence in the captured left channel, from its
// first sound up to frame `until`.
int64_t LongestSilence(const std::vector<float>& stereo, int64_t from, int64_t until) {
    int64_t longest = 0, run = 0;
    for (int64_t f = from; f < until && 2 * f < int64_t(stereo.size()); ++f) {
        run = stereo[size_t(2 * f)] == 0.0f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// Where the samples `needle` stand in the captured left channel; -1 when nowhere.
int64_t FindInCapture(const std::vector<float>& stereo, const std::vector<float>& needle) {
    const int64_t frames = int64_t(stereo.size() / 2), n = int64_t(needle.size());
    for (int64_t f = 0; f + n <= frames; ++f) {
        int64_t i = 0;
        while (i < n && testsupport::Same(stereo[size_t(2 * (f + i))], needle[size_t(i)])) ++i;
        if (i == n) return f;
    }
    return -1;
}

}  // namespace

// 100 KB of junk (a proxy's error page, say) arrives at once in the middle of
// the stream: the decoder steps over it in a moment, so the air goes on
// without a gap longer than a second, the stream after the junk plays exactly
// as decoded, and the log holds nothing but the connection.
TEST(ProgramEndToEnd, JunkInTheMiddleOfTheStreamCostsAMoment) {
    if (!testsupport::Installed("jackd") || !testsupport::Installed("jack_capture"))
        GTEST_SKIP() << "jackd or jack_capture is not installed: the paced audio device needs them";
    if (!testsupport::Installed("lame")) GTEST_SKIP() << "lame is not installed: the test stream is made with it";

    constexpr int64_t kProgramSamples = 14 * kRate;
    std::mt19937 random(20240503);
    std::vector<double> mono;
    testsupport::AppendProgram(mono, kProgramSamples, random);
    mono.insert(mono.end(), size_t(4 * kRate), 0.0);
    const std::string mp3 = testsupport::NetworkMP3(mono);
    const size_t junkAt = testsupport::FrameBoundaryFrom(mp3, size_t(7 * kBytesPerSecond));
    ASSERT_NE(junkAt, std::string::npos);
    std::string junk;
    while (junk.size() < 100'000) junk += "<html><body><h1>502 Bad Gateway</h1></body></html>\r\n";
    junk.resize(100'000);

    // The stream's last two seconds of sound, as libmpg123 decodes them past the junk.
    const std::string sent = mp3.substr(0, junkAt) + junk + mp3.substr(junkAt);
    const std::vector<float> decoded = testsupport::ReferenceDecode(sent, 0, sent.size(), kChunkBytes);
    int64_t soundEnd = int64_t(decoded.size());
    while (soundEnd > 0 && decoded[size_t(soundEnd - 1)] == 0.0f) --soundEnd;
    ASSERT_GT(soundEnd, 3 * kRate);
    const std::vector<float> tail(decoded.begin() + (soundEnd - 2 * kRate), decoded.begin() + soundEnd);

    const auto play = [&](testsupport::AirVerdict& verdict) {
        support::LoopbackServer server;
        server.AddScript([&](support::Connection& c) {
            if (c.ReadRequest().empty() || !c.Send(support::Response("HTTP/1.0 200 OK"))) return;
            // A look-ahead just over the pre-roll.
            const support::StreamOptions paced = {.bytesPerSecond = kBytesPerSecond, .chunkBytes = kChunkBytes,
                                                  .burstBytes = 3 * size_t(kBytesPerSecond)};
            auto before = paced;
            before.limitBytes = int64_t(junkAt);
            c.Stream(mp3, before);
            if (!c.Send(junk)) return;
            auto after = paced;
            after.burstBytes = 0;
            after.startAt = junkAt;
            c.Stream(mp3, after);
            c.AwaitPeerClose(60s);
        });
        ProgramRun run;
        ASSERT_EQ(run.Start(server.Url("/listen")), "");

        // Until the stream's sound has ended on the air.
        int64_t tailAt = -1;
        const auto deadline = Clock::now() + 40s;
        while (tailAt < 0 && !run.program.Ended() && Clock::now() < deadline) {
            std::this_thread::sleep_for(500ms);
            tailAt = FindInCapture(testsupport::ReadRawFloats(run.capture), tail);
        }
        run.EndWithSigterm();
        run.device.Stop();
        EXPECT_THAT(run.Messages(),
                    ElementsAre("Launched, starting stream", "Sound file located and opened: Sweep ID.wav (3.0 s)",
                                "Connected (HTTP/1.0 200 OK)"))
            << run.Diagnosis();

        verdict.deviceXruns = run.device.Xruns();
        const std::vector<float> capture = run.device.ReadCapture();
        const int64_t firstSound = testsupport::FirstNonZeroFrame(capture);
        if (firstSound < 0) {
            verdict.fault = "the capture holds only silence";
        } else if (tailAt < 0) {
            verdict.fault = "the stream's end never played as decoded" + run.Diagnosis();
        } else if (const int64_t silence = LongestSilence(capture, firstSound, tailAt); silence >= kRate) {
            verdict.fault = "dead air at the junk: " + std::to_string(silence) + " samples of silence";
        }
    };
    EXPECT_EQ(testsupport::AirFaultPlayingAgainOnlyAfterXruns(play), "");
}

// A relay that sends the stream as fast as the socket takes it: the program
// reads it no faster than it plays, so the air is the stream from its first
// sample to its last, at the pace of the device, with the Station ID at the
// cue and nothing skipped; and the log says nothing of skipping.
TEST(ProgramEndToEnd, ASenderFasterThanRealTimePlaysAsTheStream) {
    if (!testsupport::Installed("jackd") || !testsupport::Installed("jack_capture"))
        GTEST_SKIP() << "jackd or jack_capture is not installed: the paced audio device needs them";
    if (!testsupport::Installed("lame")) GTEST_SKIP() << "lame is not installed: the test stream is made with it";

    // 40 s of programme with a cue at 8 s, then 15 s of quiet: more than the
    // 30 s look-ahead that would make the program skip, were it all read at once.
    constexpr int64_t kCueAt = 8 * kRate, kSound = 40 * kRate;
    std::mt19937 random(20240504);
    std::vector<double> mono;
    testsupport::AppendProgram(mono, kCueAt, random);
    testsupport::AppendToneCue(mono, kQuietBeforeTone, kToneSamples, kQuietAfterTone);
    testsupport::AppendProgram(mono, kSound - int64_t(mono.size()), random);
    mono.insert(mono.end(), size_t(15 * kRate), 0.0);
    const std::string mp3 = testsupport::NetworkMP3(mono);

    const std::vector<float> stream = testsupport::ReferenceDecode(mp3, 0, mp3.size(), 4096);
    const std::vector<int64_t> cues = testsupport::DetectedCues(stream, 0);
    ASSERT_EQ(cues.size(), 1u);
    std::vector<float> expected = testsupport::OnAir(stream, cues, StationID());
    int64_t soundEnd = int64_t(expected.size());
    while (soundEnd > 0 && expected[size_t(soundEnd - 1)] == 0.0f) --soundEnd;
    ASSERT_GT(soundEnd, kSound - kRate);
    expected.resize(size_t((soundEnd + kRate) / kBlock * kBlock));

    support::LoopbackServer server;
    server.AddScript([&](support::Connection& c) {
        if (c.ReadRequest().empty() || !c.Send(support::Response("HTTP/1.0 200 OK"))) return;
        c.Stream(mp3, {.bytesPerSecond = 1e12, .chunkBytes = 65'536});
        c.AwaitPeerClose(120s);  // held open: no reconnect at the end
    });
    ProgramRun run;
    ASSERT_EQ(run.Start(server.Url("/listen")), "");
    const fs::path& capture = run.capture;

    // Until the air has gone a second and a half past the stream's last sound.
    int64_t firstSound = -1;
    const auto deadline = Clock::now() + 90s;
    bool done = false;
    while (!done && !run.program.Ended() && Clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        if (firstSound < 0) firstSound = testsupport::FirstNonZeroFrame(testsupport::ReadRawFloats(capture));
        done = firstSound >= 0 && CapturedFrames(capture) >= firstSound + soundEnd + 3 * kRate / 2;
    }
    ASSERT_FALSE(run.program.Ended()) << "the program ended by itself: " << Describe(*run.program.Ended()) << run.Diagnosis();
    ASSERT_TRUE(done) << "the stream's end did not play in time" << run.Diagnosis();
    // What the program used of a processor core meanwhile, for the record.
    {
        std::istringstream stat(Slurp("/proc/" + std::to_string(run.program.Pid()) + "/stat"));
        std::string field;
        std::vector<std::string> fields;
        while (stat >> field) fields.push_back(field);
        if (fields.size() > 15) {
            const double seconds = double(std::stoll(fields[13]) + std::stoll(fields[14])) / double(sysconf(_SC_CLK_TCK));
            const double ran = double(std::time(nullptr) - run.launched);
            std::cout << "processor time " << seconds << " s in about " << ran << " s of running" << std::endl;
        }
    }
    run.EndWithSigterm();
    run.device.Stop();

    EXPECT_THAT(run.Messages(), ElementsAre("Launched, starting stream", "Sound file located and opened: Sweep ID.wav (3.0 s)",
                                            "Connected (HTTP/1.0 200 OK)", MatchesRegex("Tone cue detected [0-9]+\\.[0-9] s before air"),
                                            "Played Station ID (Auto Tone)", "Returned to VEK Stream",
                                            // once the stream has been held back over 30 s of air
                                            "The server sends faster than real time: the stream is read at the pace of the air"))
        << run.Diagnosis();
    const testsupport::AirCheck air =
        testsupport::CheckOnAir(run.device.ReadCapture(), expected, cues, int64_t(StationID().size()), -1, 0);
    EXPECT_EQ(air.fault, "");
}

namespace {

// Waits (up to `limit`, and only while the program runs) for a log line whose
// message starts with `start`.
bool WaitForLogged(ProgramRun& run, const std::string& start, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!run.program.Ended() && Clock::now() < deadline) {
        for (const std::string& line : Lines(run.logFile)) {
            const std::optional<LogLine> parsed = ParseLogLine(line);
            if (parsed && parsed->message.starts_with(start)) return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Waits (up to `limit`, and only while the program runs) for sound in what
// the paced device's current server has recorded.
bool WaitForSound(ProgramRun& run, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!run.program.Ended() && Clock::now() < deadline) {
        if (testsupport::FirstNonZeroFrame(testsupport::ReadRawFloats(run.capture)) >= 0) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// What happens to the sound server after it went away under the playing program.
enum class ServerAfter { StaysGone, BackUnderTheSameName, BackUnderAnotherName };

struct ServerOutage {
    const char* name;
    ServerAfter after;
    // The output device chosen in the menu, by its label; empty: the default.
    std::string device;
};

// Waits (up to `limit`, and only while the program runs) for a port of a JACK
// client whose name starts with `client` (JACK numbers a second client of a
// name) on the paced device's server. Empty when one appeared, else what the
// server listed last.
std::string WaitForJackPort(ProgramRun& run, const std::string& client, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    const fs::path ports = run.scratch.path() / "ports.txt";
    const std::string list = "jack_lsp >'" + ports.string() + "' 2>&1";
    std::string listed = "(nothing)";
    while (!run.program.Ended() && Clock::now() < deadline) {
        const int status = std::system(list.c_str());
        listed = "jack_lsp status " + std::to_string(status) + ":\n" + Slurp(ports);
        if (status == 0)
            for (const std::string& port : Lines(ports))
                if (port.starts_with(client)) return "";
        std::this_thread::sleep_for(200ms);
    }
    return listed;
}

void PrintTo(const ServerOutage& outage, std::ostream* out) { *out << outage.name; }

class ProgramSoundServer : public testing::TestWithParam<ServerOutage> {};

// The JACK server that the program plays into is stopped under it: the
// program says so and keeps running. Restarted under its name, the server
// gets the program's audio again; under another name the program cannot find
// it and waits on. Whichever, SIGTERM then ends the program normally.
TEST_P(ProgramSoundServer, GoesAwayAndTheProgramPlaysOnWhenItCanAndEndsNormally) {
    if (!testsupport::Installed("jackd") || !testsupport::Installed("jack_capture"))
        GTEST_SKIP() << "jackd or jack_capture is not installed: the paced audio device needs them";
    if (!testsupport::Installed("lame")) GTEST_SKIP() << "lame is not installed: the test stream is made with it";

    // Ten seconds of programme, over and over: the stream outlasts the test.
    static const std::string mp3 = [] {
        std::mt19937 random(20240504);
        std::vector<double> mono;
        testsupport::AppendProgram(mono, 10 * kRate, random);
        return testsupport::NetworkMP3(mono);
    }();
    support::LoopbackServer server;
    server.AddScript([&](support::Connection& c) {
        if (c.ReadRequest().empty() || !c.Send(support::Response("HTTP/1.0 200 OK"))) return;
        c.Stream(mp3, {.bytesPerSecond = kBytesPerSecond, .chunkBytes = kChunkBytes,
                       .burstBytes = 3 * size_t(kBytesPerSecond), .loop = true});
    });
    ProgramRun run;
    const std::string& device = GetParam().device;
    ASSERT_EQ(run.Start(server.Url("/listen"), device.empty() ? "" : "OutputDevice=" + device + "\n"), "");

    if (device.empty()) {
        ASSERT_TRUE(WaitForSound(run, 60s)) << "the program never played" << run.Diagnosis();
    } else {
        // A JACK device plays to the server's own (dummy) outputs, not the recorder.
        const std::string unseen = WaitForJackPort(run, "PortAudio", 60s);
        ASSERT_EQ(unseen, "") << "the program never played on JACK" << run.Diagnosis();
    }
    run.device.Stop();
    ASSERT_TRUE(WaitForLogged(run, "Audio output stopped playing", 60s))
        << "the program did not notice its sound server going" << run.Diagnosis();

    switch (GetParam().after) {
    case ServerAfter::StaysGone:
        break;
    case ServerAfter::BackUnderTheSameName:
        ASSERT_EQ(run.device.Restart(), "");
        ASSERT_TRUE(WaitForLogged(run, "Audio output playing again on the default output", 60s))
            << "the program did not take up the server that came back" << run.Diagnosis();
        EXPECT_TRUE(WaitForSound(run, 30s)) << "nothing reached the server that came back" << run.Diagnosis();
        break;
    case ServerAfter::BackUnderAnotherName:
        // The program's environment names the server that went away.
        ASSERT_EQ(run.device.Start(), "");
        break;
    }

    run.EndWithSigterm();
    run.device.Stop();
    const std::vector<std::string> messages = run.Messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.starts_with("Audio output stopped playing"); }),
              1)
        << run.Diagnosis();
}

INSTANTIATE_TEST_SUITE_P(ProgramEndToEnd, ProgramSoundServer,
                         testing::Values(ServerOutage{"StaysGone", ServerAfter::StaysGone, ""},
                                         ServerOutage{"BackUnderTheSameName", ServerAfter::BackUnderTheSameName, ""},
                                         ServerOutage{"BackUnderAnotherName", ServerAfter::BackUnderAnotherName, ""},
                                         // PortAudio's JACK devices stay with the server that went away:
                                         // the output moves to the default.
                                         ServerOutage{"BackWhileOnAJackDevice", ServerAfter::BackUnderTheSameName,
                                                      "system (JACK Audio Connection Kit)"}),
                         [](const testing::TestParamInfo<ServerOutage>& info) { return info.param.name; });

}  // namespace
