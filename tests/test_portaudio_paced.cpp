// The real output layer playing in real time: PortAudio's default output on
// the paced JACK device (support/paced-device.sh), whose recorder captures
// exactly what reached it.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "platform/portaudio/PortAudioSession.h"
#include "platform/portaudio/RealPortAudioBufferedStream.h"
#include "platform/portaudio/RealPortAudioLibrary.h"
#include "support/AudioFiles.h"
#include "support/PacedDevice.h"

namespace {

using namespace std::chrono_literals;
using platform::PortAudioBufferedStream;
using Clock = std::chrono::steady_clock;

constexpr int64_t kBlockFrames = PortAudioBufferedStream::kBlockFrames;

// Waits until the capture holds all that was played (`complete` tells), up to
// a minute from `started`.
void AwaitCapture(const testsupport::PacedDevice& device, Clock::time_point started,
                  const std::function<bool(const std::vector<float>&)>& complete) {
    while (!complete(device.ReadCapture())) {
        ASSERT_LT(Clock::now() - started, 60s) << "the device never played it all";
        std::this_thread::sleep_for(20ms);
    }
}

TEST(PacedDevice, DefaultOutputPlaysInRealTimeBitExactWithoutGaps) {
    if (!testsupport::PacedDevice::JackInstalled()) GTEST_SKIP() << "jackd is not installed";

    // Two seconds: a 440 Hz sine on the left, an exact ramp on the right, so
    // that no frame is silent and any lost or repeated frame shows.
    const int64_t blocks = 40;
    std::vector<float> left(blocks * kBlockFrames), right(blocks * kBlockFrames), expected;
    for (int64_t k = 0; k < blocks * kBlockFrames; ++k) {
        left[k] = float(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * double(k) / 44100.0));
        right[k] = float(k + 1) / float(1 << 17);
        expected.push_back(left[k]);
        expected.push_back(right[k]);
    }
    auto block = [&](const std::vector<float>& channel, int64_t b) {
        return std::span<const float>(channel).subspan(size_t(b * kBlockFrames), size_t(kBlockFrames));
    };
    const int64_t expectedFrames = int64_t(expected.size() / 2);

    const auto play = [&](testsupport::AirVerdict& verdict) {
        testsupport::PacedDevice device;
        ASSERT_EQ(device.Start(), "");
        {
            platform::RealPortAudioLibrary library;
            auto stream = library.NewBufferedStream();
            stream->SetNoUnderflow(true);
            ASSERT_EQ(stream->OpenDefaultStream(2, 44100.0), 0);
            const int64_t capacity = stream->FreeSpace();
            ASSERT_GT(capacity, 0);

            // Fed like the engine feeds it, a little at a time as room appears,
            // but from a full queue, so that a stalled test thread cannot starve it.
            const auto started = Clock::now();
            int64_t next = 0;
            while (next < blocks) {
                while (next < blocks && stream->FreeSpace() > 0) {
                    ASSERT_TRUE(stream->AddFloatAudioStereo(block(left, next), block(right, next)));
                    ++next;
                }
                if (next >= capacity && stream->IsStreamActive() != 1) stream->Start();
                ASSERT_LT(Clock::now() - started, 60s) << "the queue stopped draining";
                std::this_thread::sleep_for(2ms);
            }
            if (stream->IsStreamActive() != 1) stream->Start();
            while (stream->FreeSpace() < capacity) {
                ASSERT_LT(Clock::now() - started, 60s) << "the queue stopped draining";
                std::this_thread::sleep_for(2ms);
            }
            // Paced: two seconds of audio cannot drain faster than the queue's
            // and the device's worth short of two seconds, however loaded the
            // machine is.
            const auto info = stream->Info();
            ASSERT_TRUE(info.has_value());
            EXPECT_GE(Clock::now() - started,
                      std::chrono::duration<double>(2.0 - capacity * 0.05 - info->OutputLatency - 0.1));

            // Stopping drops what the device still buffers, and ALSA's JACK
            // plugin may then play a moment of whatever its buffer last held:
            // wait until the recorder has it all, and a device buffer of the
            // silence after it.
            const int64_t silenceFrames = std::lround(info->OutputLatency * 44100.0);
            AwaitCapture(device, started, [&](const std::vector<float>& captured) {
                const int64_t first = testsupport::FirstNonZeroFrame(captured);
                return first >= 0 && int64_t(captured.size()) / 2 >= first + expectedFrames + silenceFrames;
            });
            if (testing::Test::HasFatalFailure()) return;
            stream->Stop();
            stream->Close();
        }
        device.Stop();
        verdict.deviceXruns = device.Xruns();

        const std::vector<float> captured = device.ReadCapture();
        const int64_t first = testsupport::FirstNonZeroFrame(captured);
        ASSERT_GE(first, 0) << "the capture holds only silence";
        ASSERT_GE(int64_t(captured.size()), 2 * first + int64_t(expected.size())) << "the capture ends early";
        verdict.fault = testsupport::FirstDifference(
            {captured.begin() + 2 * first, captured.begin() + 2 * first + int64_t(expected.size())}, expected);
        // Nothing after it but the silence of the drained queue.
        const std::vector<float> after(captured.begin() + 2 * first + int64_t(expected.size()), captured.end());
        if (const int64_t sound = testsupport::FirstNonZeroFrame(after); verdict.fault.empty() && sound >= 0) {
            int64_t frames = 0;
            for (size_t f = 0; f < after.size() / 2; ++f) frames += after[2 * f] != 0.0f || after[2 * f + 1] != 0.0f;
            verdict.fault = "sound " + std::to_string(sound) + " frames after the end (" +
                            std::to_string(after[size_t(2 * sound)]) + ", " + std::to_string(after[size_t(2 * sound + 1)]) +
                            "), " + std::to_string(frames) + " frames of it in the " + std::to_string(after.size() / 2) +
                            " after the end";
        }
    };
    EXPECT_EQ(testsupport::AirFaultPlayingAgainOnlyAfterXruns(play), "");
}

// What a feeder held up mid-play put on the air: the air against the queued
// frames, whose right channel numbers each frame.
struct HeldAir {
    std::string fault;       // a frame lost, repeated or wrong, or the capture ending early
    int64_t silence = 0;     // frames of silence the air has between the first frame and the last
    int64_t gaps = 0;        // runs of such silence
};

HeldAir AirOfNumberedFrames(const std::vector<float>& captured, const std::vector<float>& left, double scale) {
    HeldAir air;
    const int64_t frames = int64_t(captured.size() / 2), total = int64_t(left.size());
    int64_t f = testsupport::FirstNonZeroFrame(captured);
    if (f < 0) {
        air.fault = "the capture holds only silence";
        return air;
    }
    bool inGap = false;
    for (int64_t next = 0; next < total; ++f) {
        if (f >= frames) {
            air.fault = "the capture ends at queued frame " + std::to_string(next) + " of " + std::to_string(total);
            return air;
        }
        const float l = captured[size_t(2 * f)], r = captured[size_t(2 * f + 1)];
        const bool silent = l == 0.0f && r == 0.0f;
        if (silent && !inGap) ++air.gaps;
        inGap = silent;
        if (silent) {
            ++air.silence;
            continue;
        }
        const int64_t number = std::lround(double(r) * scale) - 1;
        if (number != next || std::memcmp(&l, &left[size_t(next)], sizeof l) != 0) {
            air.fault = "captured frame " + std::to_string(f) + " is queued frame " + std::to_string(number) +
                        " (left " + std::to_string(l) + "), expected queued frame " + std::to_string(next);
            return air;
        }
        ++next;
    }
    return air;
}

// The thread that feeds the stream (the engine's pump: every 20 ms it tops the
// queue up to six blocks) is held up once, mid-play. A hold that the queue and
// the device's buffer cover costs no air: the recording is every queued frame
// in order with no silence inserted. A longer one costs silence, never more
// than the hold itself, and the stream counts exactly that silence.
class HeldFeeder : public testing::TestWithParam<double> {};

TEST_P(HeldFeeder, CostsNoAirWhileTheBuffersCoverIt) {
    if (!testsupport::PacedDevice::JackInstalled()) GTEST_SKIP() << "jackd is not installed";
    const double hold = GetParam();
    // The queue (at least five blocks when the hold begins) and the device's
    // half second, less the margin the callback leaves it, cover about 0.6 s.
    // The verdict goes by how long the feeder was really held: a busy machine
    // can stretch the hold itself past what the buffers cover.
    constexpr double kCovered = 0.55;
    constexpr int64_t kQueueDepth = 6;
    constexpr double kScale = 1 << 18;  // right-channel frame numbers, exact in a float
    const int64_t blocks = 60, holdAt = 26;  // the hold comes once 1.3 s were queued
    std::vector<float> left(blocks * kBlockFrames), right(blocks * kBlockFrames);
    for (int64_t k = 0; k < blocks * kBlockFrames; ++k) {
        left[k] = float(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * double(k) / 44100.0));
        right[k] = float(double(k + 1) / kScale);
    }
    auto block = [&](const std::vector<float>& channel, int64_t b) {
        return std::span<const float>(channel).subspan(size_t(b * kBlockFrames), size_t(kBlockFrames));
    };

    const auto play = [&](testsupport::AirVerdict& verdict) {
        testsupport::PacedDevice device;
        ASSERT_EQ(device.Start(), "");
        int64_t starts = 0, counted = -1;
        double held = 0.0;
        {
            platform::RealPortAudioLibrary library;
            auto stream = library.NewBufferedStream();
            stream->SetNoUnderflow(true);
            ASSERT_EQ(stream->OpenDefaultStream(2, 44100.0), 0);
            const int64_t capacity = stream->FreeSpace();
            const auto info = stream->Info();
            ASSERT_TRUE(info.has_value());

            const auto started = Clock::now();
            for (int64_t next = 0; next < blocks;) {
                if (next >= holdAt && held == 0.0) {
                    const auto before = Clock::now();
                    std::this_thread::sleep_for(std::chrono::duration<double>(hold));
                    held = std::chrono::duration<double>(Clock::now() - before).count();
                }
                while (next < blocks && capacity - stream->FreeSpace() < kQueueDepth &&
                       !(next >= holdAt && held == 0.0)) {
                    ASSERT_TRUE(stream->AddFloatAudioStereo(block(left, next), block(right, next)));
                    ++next;
                    if (stream->IsStreamActive() != 1) {
                        stream->Start();
                        ++starts;
                    }
                }
                if (next == blocks) counted = stream->UnderrunFrames();  // before the queue runs dry at the end
                ASSERT_LT(Clock::now() - started, 60s) << "the queue stopped draining";
                std::this_thread::sleep_for(20ms);
            }
            const int64_t silenceFrames = std::lround(info->OutputLatency * 44100.0);
            const int64_t last = blocks * kBlockFrames;
            AwaitCapture(device, started, [&](const std::vector<float>& captured) {
                for (int64_t f = int64_t(captured.size() / 2) - 1; f >= 0; --f)
                    if (std::lround(double(captured[size_t(2 * f + 1)]) * kScale) == last)
                        return int64_t(captured.size() / 2) >= f + silenceFrames;
                return false;
            });
            if (testing::Test::HasFatalFailure()) return;
            stream->Stop();
            stream->Close();
        }
        device.Stop();
        verdict.deviceXruns = device.Xruns();

        const HeldAir air = AirOfNumberedFrames(device.ReadCapture(), left, kScale);
        std::printf("[ AIR      ] hold %.3f s (held %.3f s): %.3f s of silence in %lld gap(s), counted %.3f s, "
                    "%lld start(s)%s%s\n",
                    hold, held, double(air.silence) / 44100.0, (long long)air.gaps, double(counted) / 44100.0,
                    (long long)starts, air.fault.empty() ? "" : "; ", air.fault.c_str());
        std::fflush(stdout);
        EXPECT_EQ(starts, 1) << "the stream was started again";
        verdict.fault = air.fault;
        if (!verdict.fault.empty()) return;
        if (hold <= 0.5 && held <= kCovered && air.silence > 0) {
            verdict.fault = std::to_string(air.silence) + " frames of silence inserted by a hold of " +
                            std::to_string(hold) + " s";
        } else if (air.silence > std::lround(held * 44100.0)) {
            verdict.fault = std::to_string(air.silence) + " frames of silence inserted, more than the hold of " +
                            std::to_string(held) + " s";
        } else if (counted != air.silence) {
            verdict.fault = "the stream counted " + std::to_string(counted) + " frames of silence, the air has " +
                            std::to_string(air.silence);
        }
    };
    EXPECT_EQ(testsupport::AirFaultPlayingAgainOnlyAfterXruns(play), "");
}

INSTANTIATE_TEST_SUITE_P(PacedDevice, HeldFeeder, testing::Values(0.2, 0.5, 1.0),
                         [](const testing::TestParamInfo<double>& info) {
                             return "HeldFor" + std::to_string(std::lround(info.param * 1000)) + "ms";
                         });

// A device that keeps real time gets a buffer that rides out a callback
// thread the machine leaves waiting: never less than kLeastLatency (short of
// PortAudio's rounding to whole periods), even where the device's own default
// is a few milliseconds (ALSA's JACK plugin: 23 ms).
TEST(PacedDevice, EveryOutputOpensWithAtLeastTheLeastLatency) {
    if (!testsupport::PacedDevice::JackInstalled()) GTEST_SKIP() << "jackd is not installed";
    testsupport::PacedDevice device;
    ASSERT_EQ(device.Start(), "");
    platform::RealPortAudioLibrary library;
    const double least = 0.75 * platform::RealPortAudioBufferedStream::kLeastLatency;

    auto stream = library.NewBufferedStream();
    ASSERT_EQ(stream->OpenDefaultStream(2, 44100.0), 0);
    ASSERT_TRUE(stream->Info().has_value());
    EXPECT_GE(stream->Info()->OutputLatency, least) << "the default output";
    stream->Close();

    // Chosen by index, on ALSA (JACK's own host API plays on JACK's thread,
    // in JACK's buffer, whatever is suggested).
    int64_t tried = 0;
    for (int64_t device = 0; device < library.CountDevices(); ++device) {
        const auto info = library.DeviceInfo(device);
        const auto api = info ? library.HostApiInfo(info->HostApiIndex) : std::nullopt;
        if (!info || info->maxOutputChannels < 2 || !api || api->Name != "ALSA") continue;
        ++tried;
        SCOPED_TRACE(info->Name);
        for (const std::optional<double> suggested : {std::optional<double>(info->DefaultHighOutputLatency),
                                                      std::optional<double>(0.01), std::optional<double>()}) {
            platform::PortAudioStreamParameters parameters{
                .Device = device, .ChannelCount = 2, .SampleFormat = platform::kPaFloat32, .SuggestedLatency = suggested};
            ASSERT_EQ(stream->OpenStream(parameters, 44100.0, 0, 0), 0);
            EXPECT_GE(stream->Info()->OutputLatency, least) << "suggested " << suggested.value_or(-1.0);
            stream->Close();
        }
    }
    EXPECT_GT(tried, 0) << "no ALSA output device";
}

// The device counts its xruns: here the recorder stops answering for 300 ms
// (over ten of the server's 23 ms cycles).
TEST(PacedDevice, CountsTheXrunsItHad) {
    if (!testsupport::PacedDevice::JackInstalled()) GTEST_SKIP() << "jackd is not installed";
    testsupport::PacedDevice device;
    ASSERT_EQ(device.Start(), "");
    std::ifstream pidFile(device.Dir() / "jack_capture.pid");
    pid_t recorder = 0;
    ASSERT_TRUE(pidFile >> recorder);
    ASSERT_GT(recorder, 0);
    ASSERT_EQ(kill(recorder, SIGSTOP), 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(kill(recorder, SIGCONT), 0);
    device.Stop();
    EXPECT_GE(device.Xruns(), 1);
}

// A real-time play runs again only when the device reported xruns during a
// play whose air was wrong, and says so; a fault without an xrun stands.
TEST(PacedDevice, APlayRunsAgainOnlyAfterTheDeviceReportedXruns) {
    testsupport::ScratchDir scratch("dz-rerun-");
    const std::string log = (scratch.path() / "reruns.log").string();
    const struct {
        const char* what;
        std::vector<testsupport::AirVerdict> plays;  // what each play shows, in turn
        int playsMade;
        std::string verdict;
        bool logged;
    } cases[] = {
        {"right at once", {{"", 0}, {"", 0}}, 1, "", false},
        {"right at once despite xruns", {{"", 4}, {"", 0}}, 1, "", false},
        {"a gap without an xrun", {{"gap", 0}, {"", 0}}, 1, "gap", false},
        {"a gap with xruns, right the second time", {{"gap", 2}, {"", 0}}, 2, "", true},
        {"a gap with xruns, then a fault again",
         {{"gap", 2}, {"fault", 0}},
         2,
         "fault (the second play; the device reported 0 xrun(s) then, 2 in the first, whose air showed: gap)",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(log);
        int made = 0;
        const std::string verdict = testsupport::AirFaultPlayingAgainOnlyAfterXruns(
            [&](testsupport::AirVerdict& v) { v = c.plays.at(size_t(made++)); }, log);
        EXPECT_EQ(verdict, c.verdict);
        EXPECT_EQ(made, c.playsMade);
        std::ifstream logged(log);
        std::string line;
        EXPECT_EQ(bool(std::getline(logged, line)), c.logged);
        if (c.logged) {
            EXPECT_NE(line.find("reported 2 xrun(s) during the play, and the air showed: gap"), std::string::npos)
                << line;
        }
    }
}

// Runs `call` and tells whether it returned within `limit`. One that hangs is
// left behind; the test then ends the whole process, as nothing else can.
bool ReturnsWithin(std::chrono::duration<double> limit, const char* what, std::function<void()> call) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    std::thread([done, call] {
        call();
        done->set_value();
    }).detach();
    if (returned.wait_for(limit) == std::future_status::ready) return true;
    std::fprintf(stderr, "%s did not return within %.1f s\n", what, limit.count());
    std::fflush(stderr);
    std::_Exit(1);
}

// Plays `blocks` blocks of a constant on `stream` from a full queue and
// waits (up to `limit`) until the device has taken them all.
void PlayAndDrain(PortAudioBufferedStream& stream, int blocks, std::chrono::seconds limit) {
    const std::vector<float> block(kBlockFrames, 0.25f);
    const int64_t capacity = stream.FreeSpace();
    for (int i = 0; i < blocks; ++i) ASSERT_TRUE(stream.AddFloatAudioStereo(block, block));
    ASSERT_EQ(stream.Start(), 0);
    const auto started = Clock::now();
    while (stream.FreeSpace() < capacity) {
        ASSERT_LT(Clock::now() - started, limit) << "the queue never drained";
        std::this_thread::sleep_for(10ms);
    }
}

// Once a JACK server has gone under PortAudio, PortAudio stays up with its
// dead client for the rest of the process: a later test in the same process
// finds no JACK device on a new server. (ctest runs each test in a process of
// its own.)
constexpr const char* kLostEarlier =
    "PortAudio lost its JACK server in an earlier test of this process; run this test in a process of its own";

// PortAudio's JACK device for the server's own outputs, or -1.
int64_t JackSystemOutput(platform::RealPortAudioLibrary& library) {
    for (int64_t device = 0; device < library.CountDevices(); ++device) {
        const auto info = library.DeviceInfo(device);
        const auto api = info ? library.HostApiInfo(info->HostApiIndex) : std::nullopt;
        if (info && api && info->Name == "system" && api->Name == "JACK Audio Connection Kit" &&
            info->maxOutputChannels >= 2)
            return device;
    }
    return -1;
}

platform::PortAudioStreamParameters StereoFloat(int64_t device) {
    return {.Device = device, .ChannelCount = 2, .SampleFormat = platform::kPaFloat32, .SuggestedLatency = {}};
}

// Opens `stream` on `device`, plays on it and closes it through PortAudio
// (Close reports what PortAudio said).
void PlayOnceAndClose(PortAudioBufferedStream& stream, int64_t device) {
    stream.SetNoUnderflow(true);
    ASSERT_EQ(stream.OpenStream(StereoFloat(device), 44100.0, 0, 0), 0);
    PlayAndDrain(stream, 4, 20s);
    ReturnsWithin(5s, "Stop", [&] { EXPECT_EQ(stream.Stop(), 0); });
    ReturnsWithin(5s, "Close", [&] { EXPECT_EQ(stream.Close(), 0); });
}

// Clients of the test's own that take every name the JACK server of this
// process's environment would give a client called `name` (JACK adds -01 to
// -99 to a name that is taken), so that the server, there and well, refuses
// the next client of that name. libjack is found at run time, as the output
// layer finds it. (Filling the server up to its client limit instead makes
// this JACK drop other clients, PortAudio's among them.)
class JackNameTaker {
public:
    JackNameTaker() = default;
    JackNameTaker(const JackNameTaker&) = delete;
    JackNameTaker& operator=(const JackNameTaker&) = delete;
    ~JackNameTaker() { Release(); }

    // Opens clients called `name` until the server refuses one, and gives
    // that refusal's status; 0 when libjack is missing or none was refused.
    int TakeAll(const char* name) {
        using Open = void* (*)(const char*, int, int*, ...);
        auto open = reinterpret_cast<Open>(dlsym(RTLD_DEFAULT, "jack_client_open"));
        if (!open) return 0;
        constexpr int kJackNoStartServer = 0x01;
        for (int i = 0; i <= 100; ++i) {
            int status = 0;
            void* client = open(name, kJackNoStartServer, &status);
            if (!client) return status;
            mClients.push_back(client);
        }
        return 0;
    }

    void Release() {
        using Close = int (*)(void*);
        auto close = reinterpret_cast<Close>(dlsym(RTLD_DEFAULT, "jack_client_close"));
        for (void* client : mClients) {
            if (close) close(client);
        }
        mClients.clear();
    }

private:
    std::vector<void*> mClients;
};

// A JACK server that is there but refuses a client is not taken as gone. A
// playing stream on its JACK device stops and closes through PortAudio,
// which waits until the callback is over before the stream may be freed,
// and its devices open and play on.
TEST(PacedDevice, AServerThatRefusesTheProbeIsStillThere) {
    if (!testsupport::PacedDevice::JackInstalled()) GTEST_SKIP() << "jackd is not installed";
    testsupport::PacedDevice device;
    ASSERT_EQ(device.Start(), "");
    platform::RealPortAudioLibrary library;
    if (platform::PortAudioSession().JackLost()) GTEST_SKIP() << kLostEarlier;
    const int64_t jack = JackSystemOutput(library);
    ASSERT_GE(jack, 0) << "PortAudio lists no JACK output";
    auto stream = library.NewBufferedStream();
    stream->SetNoUnderflow(true);
    ASSERT_EQ(stream->OpenStream(StereoFloat(jack), 44100.0, 0, 0), 0);
    PlayAndDrain(*stream, 4, 20s);
    if (HasFatalFailure()) return;

    JackNameTaker taker;
    const int refusal = taker.TakeAll(platform::PortAudioSession::kJackProbeName);
    ASSERT_NE(refusal, 0) << "the server never refused a client";
    ASSERT_FALSE(platform::JackStatusSaysServerGone(refusal)) << "status 0x" << std::hex << refusal;

    ReturnsWithin(5s, "Stop", [&] { EXPECT_EQ(stream->Stop(), 0); });
    ReturnsWithin(5s, "Close", [&] { EXPECT_EQ(stream->Close(), 0) << "not closed through PortAudio"; });
    PlayOnceAndClose(*stream, jack);
    if (HasFatalFailure()) return;
    platform::PortAudioSession session;
    EXPECT_FALSE(session.CheckJackLost());

    taker.Release();
    PlayOnceAndClose(*stream, jack);
}

// At start-up, the server refuses the client that is to watch it beside
// PortAudio's: it is still there.
TEST(PacedDevice, AServerThatRefusesTheWatcherAtStartUpIsStillThere) {
    if (!testsupport::PacedDevice::JackInstalled()) GTEST_SKIP() << "jackd is not installed";
    testsupport::PacedDevice device;
    ASSERT_EQ(device.Start(), "");
    JackNameTaker taker;
    const int refusal = taker.TakeAll(platform::PortAudioSession::kJackWatchName);
    ASSERT_NE(refusal, 0) << "the server never refused a client";

    platform::RealPortAudioLibrary library;
    if (platform::PortAudioSession().JackLost()) GTEST_SKIP() << kLostEarlier;
    const int64_t jack = JackSystemOutput(library);
    ASSERT_GE(jack, 0) << "PortAudio lists no JACK output";
    auto stream = library.NewBufferedStream();
    PlayOnceAndClose(*stream, jack);
    if (HasFatalFailure()) return;
    platform::PortAudioSession session;
    EXPECT_FALSE(session.CheckJackLost());
}

// A JACK server that hangs (here: stopped) answers no client. Asking for it
// must neither hang the caller (the event loop) nor take it as gone: once it
// runs again, its devices play on.
TEST(PacedDevice, AServerThatHangsIsNeitherWaitedForNorTakenAsGone) {
    if (!testsupport::PacedDevice::JackInstalled()) GTEST_SKIP() << "jackd is not installed";
    testsupport::PacedDevice device;
    ASSERT_EQ(device.Start(), "");
    platform::RealPortAudioLibrary library;
    if (platform::PortAudioSession().JackLost()) GTEST_SKIP() << kLostEarlier;
    const int64_t jack = JackSystemOutput(library);
    ASSERT_GE(jack, 0) << "PortAudio lists no JACK output";
    std::ifstream pidFile(device.Dir() / "jackd.pid");
    pid_t server = 0;
    ASSERT_TRUE(pidFile >> server);
    ASSERT_GT(server, 0);

    platform::PortAudioSession session;
    ASSERT_EQ(kill(server, SIGSTOP), 0);
    ReturnsWithin(5s, "asking for a server that hangs", [&] { EXPECT_FALSE(session.CheckJackLost()); });
    ASSERT_EQ(kill(server, SIGCONT), 0);

    auto stream = library.NewBufferedStream();
    PlayOnceAndClose(*stream, jack);
    EXPECT_FALSE(session.JackLost());
}

// The JACK server under a playing stream goes away. The stream says so, stops
// and closes at once, a new stream on the same device fails to open rather
// than hang, and PortAudio lets the process end normally.
TEST(PacedDevice, ADeviceThatGoesAwayIsReportedAndLetGoOfAtOnce) {
    if (!testsupport::PacedDevice::JackInstalled()) GTEST_SKIP() << "jackd is not installed";
    testsupport::PacedDevice device;
    ASSERT_EQ(device.Start(), "");

    auto library = std::make_unique<platform::RealPortAudioLibrary>();
    auto stream = library->NewBufferedStream();
    stream->SetNoUnderflow(true);
    ASSERT_EQ(stream->OpenDefaultStream(2, 44100.0), 0);
    const std::vector<float> block(kBlockFrames, 0.25f);
    const int64_t capacity = stream->FreeSpace();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(stream->AddFloatAudioStereo(block, block));
    ASSERT_EQ(stream->Start(), 0);
    const auto started = Clock::now();
    while (stream->FreeSpace() < capacity) {
        ASSERT_LT(Clock::now() - started, 20s) << "the queue never drained";
        std::this_thread::sleep_for(10ms);
    }
    // A callback that found the queue dry waits a moment for a late block,
    // and would take one queued meanwhile: once it plays silence, it is done
    // waiting.
    while (stream->UnderrunFrames() == 0) {
        ASSERT_LT(Clock::now() - started, 20s) << "the drained stream never played silence";
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(stream->IsStreamActive(), 1);

    device.Stop();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(stream->AddFloatAudioStereo(block, block));
    const auto stopped = Clock::now();
    int64_t active = 1;
    while ((active = stream->IsStreamActive()) == 1 && Clock::now() - stopped < 20s) std::this_thread::sleep_for(20ms);
    EXPECT_LT(active, 0) << "a stream on a device that has gone still reports " << active;
    EXPECT_EQ(stream->FreeSpace(), capacity - 4) << "nothing more was played";

    ReturnsWithin(5s, "Stop", [&] { stream->Stop(); });
    ReturnsWithin(5s, "Close", [&] { EXPECT_EQ(stream->Close(), 0); });
    ReturnsWithin(5s, "opening the default output again", [&] {
        auto again = library->NewBufferedStream();
        const int64_t code = again->OpenDefaultStream(2, 44100.0);
        EXPECT_NE(code, 0) << "the device opened with its server gone";
        if (code == 0) again->Close();
    });
    // The last PortAudio object goes: PortAudio must not abort the process
    // over the server it lost.
    stream.reset();
    library.reset();
}

// How the sound server comes back after it went away under a playing stream.
struct ServerReturn {
    const char* name;
    std::string (testsupport::PacedDevice::*bringBack)();
};

void PrintTo(const ServerReturn& way, std::ostream* out) { *out << way.name; }

class ServerComesBack : public testing::TestWithParam<ServerReturn> {};

// The JACK server under a playing stream goes away and comes back (restarted
// under its name, or another server that this process is then pointed at).
// The default output plays on the new server, and when the last PortAudio
// object goes, the process carries on: PortAudio's own JACK client died
// with the first server and must not be shut down as if it were alive.
TEST_P(ServerComesBack, TheDefaultOutputPlaysAgainAndPortAudioIsLetGoOfCleanly) {
    if (!testsupport::PacedDevice::JackInstalled()) GTEST_SKIP() << "jackd is not installed";
    testsupport::PacedDevice device;
    ASSERT_EQ(device.Start(), "");

    auto library = std::make_unique<platform::RealPortAudioLibrary>();
    auto stream = library->NewBufferedStream();
    stream->SetNoUnderflow(true);
    ASSERT_EQ(stream->OpenDefaultStream(2, 44100.0), 0);
    PlayAndDrain(*stream, 4, 20s);
    if (HasFatalFailure()) return;

    device.Stop();
    const auto stopped = Clock::now();
    while (stream->IsStreamActive() == 1) {
        ASSERT_LT(Clock::now() - stopped, 20s) << "a stream on a device that has gone still reports it plays";
        std::this_thread::sleep_for(20ms);
    }
    ReturnsWithin(5s, "Close", [&] { stream->Stop(); stream->Close(); });
    stream.reset();

    ASSERT_EQ((device.*GetParam().bringBack)(), "");
    auto again = library->NewBufferedStream();
    again->SetNoUnderflow(true);
    ASSERT_EQ(again->OpenDefaultStream(2, 44100.0), 0) << "the default output did not open on the server that came back";
    PlayAndDrain(*again, 4, 20s);
    if (HasFatalFailure()) return;
    const auto played = Clock::now();
    while (testsupport::FirstNonZeroFrame(device.ReadCapture()) < 0) {
        ASSERT_LT(Clock::now() - played, 20s) << "nothing reached the server that came back";
        std::this_thread::sleep_for(20ms);
    }
    ReturnsWithin(5s, "Close", [&] { again->Stop(); again->Close(); });

    // The last PortAudio object goes; a test process that gets past this
    // without a crash or an abort has passed.
    again.reset();
    ReturnsWithin(10s, "letting go of PortAudio", [&] { library.reset(); });
    // PortAudio stays usable for whatever comes next.
    platform::RealPortAudioLibrary later;
    EXPECT_GT(later.CountDevices(), 0);
}

INSTANTIATE_TEST_SUITE_P(PacedDevice, ServerComesBack,
                         testing::Values(ServerReturn{"UnderTheSameName", &testsupport::PacedDevice::Restart},
                                         ServerReturn{"UnderAnotherName", &testsupport::PacedDevice::Start}),
                         [](const testing::TestParamInfo<ServerReturn>& info) { return info.param.name; });

}  // namespace
