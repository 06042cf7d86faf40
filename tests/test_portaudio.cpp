// The real output layer over PortAudio, playing through ALSA into the file
// device of support/alsa-file-device.conf, which writes every frame it plays
// into a file. The device is not paced (seconds of audio play in
// milliseconds), so each test queues, waits for the queue to drain, and stops.

#include <gtest/gtest.h>


#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/portaudio/CallbackPace.h"
#include "platform/portaudio/PortAudioSession.h"
#include "platform/portaudio/RealPortAudioBufferedStream.h"
#include "platform/portaudio/RealPortAudioLibrary.h"
#include "support/AudioFiles.h"
#include "support/FileAudioDevice.h"

namespace {

using platform::PortAudioBufferedStream;
using platform::PortAudioStreamParameters;
using platform::RealPortAudioBufferedStream;
using platform::RealPortAudioLibrary;
using testsupport::FirstDifference;
using testsupport::FirstNonZeroFrame;
using testsupport::NonSilentFrames;
using testsupport::ReadRawFloats;

constexpr int64_t kBlockFrames = PortAudioBufferedStream::kBlockFrames;
constexpr int64_t kSlots = RealPortAudioBufferedStream::kSlots;

// PortAudio's error codes, as callers see them.
constexpr int64_t kUnanticipatedHostError = -9999;
constexpr int64_t kInvalidChannelCount = -9998;
constexpr int64_t kInvalidDevice = -9996;
constexpr int64_t kInvalidFlag = -9995;
constexpr int64_t kSampleFormatNotSupported = -9994;
constexpr int64_t kBufferTooSmall = -9990;
constexpr int64_t kBadStreamPtr = -9988;
constexpr int64_t kStreamIsNotStopped = -9982;

// Frame k of the test signal: exact, never zero, and different on the two
// channels, so a lost, repeated, reordered or swapped frame shows.
float LeftSample(int64_t k) { return float(k + 1) / float(1 << 20); }
float RightSample(int64_t k) { return -float(k + 1) / float(1 << 21); }

// The signal's frames [first, first + frames), interleaved as a device plays them.
std::vector<float> Expected(int64_t first, int64_t frames) {
    std::vector<float> stereo;
    for (int64_t k = first; k < first + frames; ++k) {
        stereo.push_back(LeftSample(k));
        stereo.push_back(RightSample(k));
    }
    return stereo;
}

// What the engine asks for: the device, stereo, 32-bit float.
PortAudioStreamParameters StereoFloat(int64_t device, std::optional<double> latency = std::nullopt) {
    return {.Device = device, .ChannelCount = 2, .SampleFormat = platform::kPaFloat32, .SuggestedLatency = latency};
}

bool QueueBlock(PortAudioBufferedStream& stream, int64_t block) {
    std::vector<float> left(kBlockFrames), right(kBlockFrames);
    for (int64_t i = 0; i < kBlockFrames; ++i) {
        left[i] = LeftSample(block * kBlockFrames + i);
        right[i] = RightSample(block * kBlockFrames + i);
    }
    return stream.AddFloatAudioStereo(left, right);
}

void ExpectClosed(PortAudioBufferedStream& stream) {
    EXPECT_EQ(stream.FreeSpace(), 0);
    EXPECT_FALSE(QueueBlock(stream, 0));
    EXPECT_EQ(stream.IsStreamActive(), 0);
    EXPECT_FALSE(stream.Info().has_value());
}

class FileDevice : public ::testing::Test {
protected:
    // Index of the device PortAudio labels so (name and host API), or -1.
    int64_t FindDevice(const std::string& label) {
        for (int64_t i = 0; i < Library().CountDevices(); ++i) {
            const auto info = Library().DeviceInfo(i);
            if (!info) continue;
            const auto api = Library().HostApiInfo(info->HostApiIndex);
            if ((api ? info->Name + " (" + api->Name + ")" : info->Name) == label) return i;
        }
        return -1;
    }

    std::unique_ptr<PortAudioBufferedStream> OpenDefault(bool noUnderflow) {
        auto stream = Library().NewBufferedStream();
        stream->SetNoUnderflow(noUnderflow);
        EXPECT_EQ(stream->OpenDefaultStream(2, 44100.0), 0);
        return stream;
    }

    // Polls until `done` holds; false after a generous time-out, or as soon
    // as an output file grows past any sane size: a stream that wrongly keeps
    // running fills the unpaced device's file at hundreds of MB a second.
    template <class Condition>
    bool WaitFor(Condition done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline || OutputRunaway()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    bool Drained(PortAudioBufferedStream& stream) {
        return WaitFor([&] { return stream.FreeSpace() == kSlots; });
    }

    bool OutputRunaway() const {
        for (const auto& file : {mDevice.Out(), mDevice.Out2()}) {
            std::error_code missing;
            if (std::filesystem::file_size(file, missing) > (64u << 20) && !missing) return true;
        }
        return false;
    }

    // Made on first use, so that a test can also run without one.
    RealPortAudioLibrary& Library() {
        if (!mLibrary) mLibrary = std::make_unique<RealPortAudioLibrary>();
        return *mLibrary;
    }

    testsupport::FileAudioDevice mDevice;  // first: sets the environment PortAudio reads
    std::unique_ptr<RealPortAudioLibrary> mLibrary;
};

TEST_F(FileDevice, ListsTheConfiguredDevicesUnderTheirHostApi) {
    for (const char* label : {"test_second (ALSA)", "default (ALSA)"}) {
        const int64_t index = FindDevice(label);
        ASSERT_GE(index, 0) << label;
        const auto info = Library().DeviceInfo(index);
        EXPECT_GE(info->maxOutputChannels, 2) << label;
        EXPECT_GT(info->DefaultHighOutputLatency, 0.0) << label;
    }

    // Indices with nothing behind them, including ones that only a careless
    // narrowing to int would turn into a valid index.
    for (int64_t index : {Library().CountDevices(), int64_t(-1), int64_t(1) << 32, INT64_MIN})
        EXPECT_FALSE(Library().DeviceInfo(index).has_value()) << index;
    for (int64_t index : {int64_t(-1), int64_t(1000), int64_t(1) << 32})
        EXPECT_FALSE(Library().HostApiInfo(index).has_value()) << index;

    EXPECT_EQ(Library().ErrorText(0), "Success");
    EXPECT_EQ(Library().ErrorText(kInvalidDevice), "Invalid device");
    EXPECT_EQ(Library().ErrorText(kInvalidDevice + (int64_t(1) << 32)), "Invalid error code");
}

TEST_F(FileDevice, QueuedBlocksPlayBitExactInOrderOnBothChannels) {
    auto stream = OpenDefault(true);
    ASSERT_EQ(stream->FreeSpace(), kSlots);
    ASSERT_GE(kSlots, 8);

    // A full queue before the start plays without a gap.
    int64_t queued = 0;
    while (queued < kSlots) ASSERT_TRUE(QueueBlock(*stream, queued++));
    EXPECT_EQ(stream->Start(), 0);
    // Then enough to go round the ring twice more, as room appears.
    const int64_t total = 3 * kSlots + 5;
    ASSERT_TRUE(WaitFor([&] {
        while (queued < total && stream->FreeSpace() > 0) EXPECT_TRUE(QueueBlock(*stream, queued++));
        return queued == total;
    }));
    ASSERT_TRUE(Drained(*stream));
    EXPECT_EQ(stream->Stop(), 0);
    EXPECT_EQ(stream->Close(), 0);

    const std::vector<float> played = ReadRawFloats(mDevice.Out());
    const int64_t first = FirstNonZeroFrame(played);
    ASSERT_GE(first, 0) << "nothing was played";
    const int64_t firstRun = kSlots * kBlockFrames;
    ASSERT_GE(int64_t(played.size()) / 2, first + firstRun);
    EXPECT_EQ(FirstDifference({played.begin() + 2 * first, played.begin() + 2 * (first + firstRun)},
                              Expected(0, firstRun)),
              "");
    // The unpaced device may have played silence while waiting for a block;
    // the blocks themselves must all be there, whole and in order.
    EXPECT_EQ(FirstDifference(NonSilentFrames(played), Expected(0, total * kBlockFrames)), "");
}

TEST_F(FileDevice, QueueCountsWholeBlockSlotsAndRefusesWhatItCannotTake) {
    auto stream = Library().NewBufferedStream();
    ExpectClosed(*stream);
    EXPECT_EQ(stream->Start(), kBadStreamPtr);
    EXPECT_EQ(stream->Stop(), kBadStreamPtr);
    EXPECT_EQ(stream->Close(), kBadStreamPtr);

    ASSERT_EQ(stream->OpenDefaultStream(2, 44100.0), 0);
    ASSERT_EQ(stream->FreeSpace(), kSlots);

    // Anything but exactly one block on each channel is refused and takes no slot.
    const std::vector<float> block(kBlockFrames, 0.25f), shorter(kBlockFrames - 1, 0.25f),
        longer(kBlockFrames + 1, 0.25f), none;
    const struct {
        const std::vector<float>& left;
        const std::vector<float>& right;
    } wrongSizes[] = {{shorter, block}, {block, shorter}, {longer, longer}, {block, longer}, {none, none}, {block, none}};
    for (const auto& c : wrongSizes) {
        EXPECT_FALSE(stream->AddFloatAudioStereo(c.left, c.right)) << c.left.size() << "/" << c.right.size();
        EXPECT_EQ(stream->FreeSpace(), kSlots);
    }

    for (int64_t i = 0; i < kSlots; ++i) {
        ASSERT_TRUE(QueueBlock(*stream, i));
        EXPECT_EQ(stream->FreeSpace(), kSlots - i - 1);
    }
    EXPECT_FALSE(QueueBlock(*stream, kSlots)) << "a full queue took one more block";
    EXPECT_EQ(stream->FreeSpace(), 0);

    // Closing drops what was queued: none of it is ever played.
    EXPECT_EQ(stream->Close(), 0);
    ExpectClosed(*stream);
    ASSERT_EQ(stream->OpenDefaultStream(2, 44100.0), 0);
    EXPECT_EQ(stream->FreeSpace(), kSlots);
    ASSERT_TRUE(QueueBlock(*stream, 100));
    stream->Start();
    ASSERT_TRUE(Drained(*stream));
    stream->Stop();
    stream->Close();
    EXPECT_EQ(FirstDifference(NonSilentFrames(ReadRawFloats(mDevice.Out())), Expected(100 * kBlockFrames, kBlockFrames)),
              "");
}

TEST_F(FileDevice, WithNoUnderflowADrainedQueuePlaysSilenceAndTheStreamKeepsRunning) {
    auto stream = OpenDefault(true);
    ASSERT_TRUE(QueueBlock(*stream, 0));
    ASSERT_TRUE(QueueBlock(*stream, 1));
    stream->Start();
    ASSERT_TRUE(Drained(*stream));

    // A further second of silence past the two blocks (and PortAudio's
    // prefill) shows that the stream went on after the queue ran dry.
    const auto enough = std::uintmax_t(4410 + 2 * kBlockFrames + 44100) * 2 * sizeof(float);
    EXPECT_TRUE(WaitFor([&] {
        std::error_code error;
        const auto size = std::filesystem::file_size(mDevice.Out(), error);
        return !error && size >= enough;
    }));
    EXPECT_EQ(stream->IsStreamActive(), 1);

    // A late block just plays.
    ASSERT_TRUE(QueueBlock(*stream, 2));
    ASSERT_TRUE(Drained(*stream));
    EXPECT_EQ(stream->IsStreamActive(), 1);
    stream->Stop();
    EXPECT_EQ(stream->IsStreamActive(), 0);
    stream->Close();
    EXPECT_EQ(FirstDifference(NonSilentFrames(ReadRawFloats(mDevice.Out())), Expected(0, 3 * kBlockFrames)), "");
}

TEST_F(FileDevice, WithoutNoUnderflowTheStreamFinishesWhenTheQueueDrainsAndStartRunsItAgain) {
    auto stream = OpenDefault(false);
    ASSERT_TRUE(QueueBlock(*stream, 0));
    ASSERT_TRUE(QueueBlock(*stream, 1));
    EXPECT_EQ(stream->Start(), 0);
    EXPECT_TRUE(WaitFor([&] { return stream->IsStreamActive() == 0; })) << "the stream kept running";
    EXPECT_EQ(stream->FreeSpace(), kSlots);

    // The way the engine restarts a stream that stopped by itself.
    ASSERT_TRUE(QueueBlock(*stream, 2));
    EXPECT_EQ(stream->Start(), 0);
    EXPECT_TRUE(WaitFor([&] { return stream->IsStreamActive() == 0 && stream->FreeSpace() == kSlots; }));
    stream->Stop();
    stream->Close();
    EXPECT_EQ(FirstDifference(NonSilentFrames(ReadRawFloats(mDevice.Out())), Expected(0, 3 * kBlockFrames)), "");
}

TEST_F(FileDevice, OpenStreamPlaysOnTheChosenDevice) {
    const int64_t second = FindDevice("test_second (ALSA)");
    ASSERT_GE(second, 0);
    const auto info = Library().DeviceInfo(second);
    ASSERT_TRUE(info.has_value());

    // With the engine's arguments, and with a device buffer that is not a
    // whole number of blocks, so that blocks are played across callbacks.
    const struct {
        std::optional<double> latency;
        int64_t framesPerBuffer;
    } cases[] = {{info->DefaultHighOutputLatency, 0}, {std::nullopt, 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE("frames per buffer " + std::to_string(c.framesPerBuffer));
        auto stream = Library().NewBufferedStream();
        ASSERT_EQ(stream->OpenStream(StereoFloat(second, c.latency), 44100.0, c.framesPerBuffer, 0), 0);
        for (int64_t block = 0; block < 3; ++block) ASSERT_TRUE(QueueBlock(*stream, block));
        stream->Start();
        ASSERT_TRUE(Drained(*stream));
        stream->Stop();
        stream->Close();

        const std::vector<float> played = ReadRawFloats(mDevice.Out2());
        const int64_t first = FirstNonZeroFrame(played);
        ASSERT_GE(first, 0);
        ASSERT_GE(int64_t(played.size()) / 2, first + 3 * kBlockFrames);
        EXPECT_EQ(FirstDifference({played.begin() + 2 * first, played.begin() + 2 * (first + 3 * kBlockFrames)},
                                  Expected(0, 3 * kBlockFrames)),
                  "");
        EXPECT_FALSE(std::filesystem::exists(mDevice.Out())) << "the default device was opened too";
    }
}

TEST_F(FileDevice, RefusedOpensGivePortAudioErrorsAndLeaveTheStreamClosed) {
    const int64_t second = FindDevice("test_second (ALSA)");
    ASSERT_GE(second, 0);
    const struct {
        const char* what;
        int64_t device;
        int64_t channels;
        int64_t format;
        int64_t expected;
    } cases[] = {
        {"no such device", Library().CountDevices(), 2, platform::kPaFloat32, kInvalidDevice},
        {"negative device", -1, 2, platform::kPaFloat32, kInvalidDevice},
        {"device beyond int", second + (int64_t(1) << 32), 2, platform::kPaFloat32, kInvalidDevice},
        {"mono", second, 1, platform::kPaFloat32, kInvalidChannelCount},
        {"six channels", second, 6, platform::kPaFloat32, kInvalidChannelCount},
        {"16-bit integers", second, 2, 8, kSampleFormatNotSupported},
    };
    for (const auto& c : cases) {
        auto stream = Library().NewBufferedStream();
        PortAudioStreamParameters parameters = StereoFloat(c.device);
        parameters.ChannelCount = c.channels;
        parameters.SampleFormat = c.format;
        EXPECT_EQ(stream->OpenStream(parameters, 44100.0, 0, 0), c.expected) << c.what;
        ExpectClosed(*stream);
    }
    {
        auto stream = Library().NewBufferedStream();
        EXPECT_EQ(stream->OpenStream(StereoFloat(second), 44100.0, -1, 0), kBufferTooSmall);
        EXPECT_EQ(stream->OpenStream(StereoFloat(second), 44100.0, 0, -1), kInvalidFlag);
        ExpectClosed(*stream);
    }
    for (int64_t channels : {1, 0, 6}) {
        auto stream = Library().NewBufferedStream();
        EXPECT_EQ(stream->OpenDefaultStream(channels, 44100.0), kInvalidChannelCount) << channels;
        ExpectClosed(*stream);
    }
    EXPECT_EQ(Library().ErrorText(kInvalidDevice), "Invalid device");
}

TEST_F(FileDevice, AnOpenStreamRefusesASecondOpenAndPlaysOn) {
    auto stream = OpenDefault(true);
    EXPECT_EQ(stream->OpenDefaultStream(2, 44100.0), kStreamIsNotStopped);
    EXPECT_EQ(stream->OpenStream(StereoFloat(FindDevice("test_second (ALSA)")), 44100.0, 0, 0), kStreamIsNotStopped);

    ASSERT_TRUE(QueueBlock(*stream, 0));
    stream->Start();
    ASSERT_TRUE(Drained(*stream));
    stream->Stop();
    stream->Close();
    EXPECT_EQ(FirstDifference(NonSilentFrames(ReadRawFloats(mDevice.Out())), Expected(0, kBlockFrames)), "");
    EXPECT_FALSE(std::filesystem::exists(mDevice.Out2()));
}

TEST_F(FileDevice, InfoGivesTheOutputLatencyOnlyWhileOpen) {
    auto stream = Library().NewBufferedStream();
    EXPECT_FALSE(stream->Info().has_value());
    ASSERT_EQ(stream->OpenDefaultStream(2, 44100.0), 0);
    const auto info = stream->Info();
    ASSERT_TRUE(info.has_value());
    EXPECT_GT(info->OutputLatency, 0.0);
    EXPECT_LT(info->OutputLatency, 5.0);
    stream->Close();
    EXPECT_FALSE(stream->Info().has_value());
}

TEST_F(FileDevice, AStreamOutlivesItsLibraryAndMayBeDestroyedWhilePlaying) {
    auto library = std::make_unique<RealPortAudioLibrary>();
    auto stream = library->NewBufferedStream();
    library.reset();  // the stream holds PortAudio on its own

    stream->SetNoUnderflow(true);
    ASSERT_EQ(stream->OpenDefaultStream(2, 44100.0), 0);
    for (int64_t block = 0; block < kSlots; ++block) ASSERT_TRUE(QueueBlock(*stream, block));
    ASSERT_EQ(stream->Start(), 0);
    ASSERT_EQ(stream->IsStreamActive(), 1);
    // Destroyed in mid-play, without Stop or Close: its callback must be over
    // before its memory goes (the sanitizer builds check that).
    stream.reset();

    const std::vector<float> played = NonSilentFrames(ReadRawFloats(mDevice.Out()));
    EXPECT_EQ(FirstDifference(played, Expected(0, int64_t(played.size()) / 2)), "") << "played out of order";

    // PortAudio, terminated with the last object, starts again for the next one.
    EXPECT_GE(FindDevice("default (ALSA)"), 0);
}

// ALSA's null PCM takes audio as fast as it is given, so nothing but the
// stream itself paces the callback thread (what that costs in CPU is measured
// by bench/bench_null_device). The stream plays there like anywhere else and
// keeps running on silence.
TEST(NullDevice, PlaysWhatIsQueuedAndRunsOnSilence) {
    setenv("ALSA_CONFIG_PATH", DZ_TEST_SUPPORT_DIR "/alsa-null-device.conf", 1);
    setenv("JACK_NO_START_SERVER", "1", 1);

    RealPortAudioLibrary library;
    auto stream = library.NewBufferedStream();
    stream->SetNoUnderflow(true);
    ASSERT_EQ(stream->OpenDefaultStream(2, 44100.0), 0);
    ASSERT_TRUE(QueueBlock(*stream, 0));
    ASSERT_EQ(stream->Start(), 0);
    // A bound for a broken stream only: the block plays within the burst.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (stream->FreeSpace() != kSlots && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(stream->FreeSpace(), kSlots) << "the queued block was not played";
    EXPECT_EQ(stream->IsStreamActive(), 1);
    EXPECT_EQ(stream->Stop(), 0);
    EXPECT_EQ(stream->Close(), 0);
}

// The callback's pace, on a clock the test moves: each simulated device calls
// back with `frames` every `intervalSeconds` (0: as soon as the last callback
// returned; one that does not wait takes 10 us of its own), and each callback
// waits exactly as long as it is told.
struct PaceRun {
    int64_t frames = 0;          // taken in all
    int64_t framesAtOnce = 0;    // taken before the first wait
    double longestWait = 0.0;
    int waits = 0;
};

PaceRun RunDevice(platform::CallbackPace& pace, int64_t& nowNs, unsigned long frames, double intervalSeconds,
                  double seconds) {
    PaceRun run;
    const int64_t end = nowNs + int64_t(seconds * 1e9);
    int64_t next = nowNs;
    while (nowNs < end) {
        nowNs = std::max(nowNs, next);
        next = nowNs + int64_t(intervalSeconds * 1e9);
        const double wait = pace.Took(nowNs, frames);
        run.frames += int64_t(frames);
        if (wait > 0.0) {
            ++run.waits;
            run.longestWait = std::max(run.longestWait, wait);
            nowNs += int64_t(wait * 1e9);
        } else if (run.waits == 0) {
            run.framesAtOnce = run.frames;
        }
        if (intervalSeconds == 0.0) next = nowNs + (wait == 0.0 ? 10'000 : 0);  // back to back
    }
    return run;
}

TEST(CallbackPace, ADeviceThatKeepsRealTimeNeverWaits) {
    const struct {
        const char* what;
        unsigned long frames;
        double interval;
    } cases[] = {
        {"a JACK period", 1024, 1024 / 44100.0},
        {"a tiny buffer", 64, 64 / 44100.0},
        {"callbacks larger than the burst", 88200, 2.0},
    };
    for (const auto& c : cases) {
        platform::CallbackPace pace(44100.0, 1.5, 1.0);
        int64_t now = 1'000'000'000;
        const PaceRun run = RunDevice(pace, now, c.frames, c.interval, 600.0);
        EXPECT_EQ(run.waits, 0) << c.what;
        EXPECT_GE(run.frames, int64_t(600 * 44100)) << c.what;
    }
}

TEST(CallbackPace, ADeviceThatTakesEverythingAtOnceIsHeldToOneAndAHalfTimesRealTime) {
    platform::CallbackPace pace(44100.0, 1.5, 1.0);
    int64_t now = 5'000'000'000;
    const double seconds = 60.0;
    const PaceRun run = RunDevice(pace, now, 1024, 0.0, seconds);
    // The burst first, whole, then the pace: never ahead of it by more than a callback.
    EXPECT_GE(run.framesAtOnce, 44100 - 1024);
    EXPECT_LE(run.framesAtOnce, 44100 + 1024);
    EXPECT_LE(run.frames, int64_t(44100 + 1.5 * 44100 * seconds) + 1024);
    EXPECT_GE(run.frames, int64_t(1.5 * 44100 * seconds) - 1024) << "held back more than the pace asks";
    EXPECT_GT(run.waits, 0);
    EXPECT_LE(run.longestWait, platform::CallbackPace::kLongestWait);

    // A device that stalls and comes back may catch up by the burst, no more:
    // the time it was away is not banked.
    now += int64_t(30e9);
    const PaceRun after = RunDevice(pace, now, 1024, 0.0, 0.001);
    EXPECT_LE(after.framesAtOnce, 44100 + 1024);

    // Every start gives the burst again.
    pace.Restart();
    const PaceRun restarted = RunDevice(pace, now, 1024, 0.0, 0.001);
    EXPECT_GE(restarted.framesAtOnce, 44100 - 1024);

    // Second-long buffers taken at once: no wait is longer than a stop may
    // take to reach the callback.
    platform::CallbackPace large(44100.0, 1.5, 1.0);
    const PaceRun big = RunDevice(large, now, 44100, 0.0, 10.0);
    EXPECT_GT(big.waits, 0);
    EXPECT_LE(big.longestWait, platform::CallbackPace::kLongestWait);
}

// Only a status that says nothing answered at the server's socket means a
// JACK server is gone; libjack reports every refusal of a server that is
// there (its client limit, a time-out, a zombie) as JackFailure |
// JackServerError, whatever the reason. Statuses as libjack gives them.
TEST(JackStatus, OnlyAServerThatNothingAnswersForIsGone) {
    const struct {
        const char* what;
        int64_t status;
        bool gone;
    } cases[] = {
        {"no server under the name (JackFailure | JackServerFailed)", 0x11, true},
        {"JackServerFailed alone", 0x10, true},
        {"refused by a live server: client limit, time-out (JackFailure | JackServerError)", 0x21, false},
        {"JackFailure alone", 0x01, false},
        {"a zombie client (JackFailure | JackClientZombie)", 0x1001, false},
        {"JackInitFailure", 0x101, false},
        {"JackShmFailure", 0x201, false},
        {"a name taken (JackFailure | JackNameNotUnique)", 0x05, false},
        {"a protocol mismatch (JackFailure | JackVersionError)", 0x401, false},
        {"opened", 0x00, false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::JackStatusSaysServerGone(c.status), c.gone) << c.what;
}

// PortAudio fails to initialise on a broken ALSA configuration. The objects
// stay usable: no devices, and opens report the error.
TEST(PortAudioUnavailable, ObjectsWorkWithoutDevicesAndOpensReportWhy) {
    testsupport::ScratchDir dir;
    const auto config = dir.path() / "broken.conf";
    std::ofstream(config) << "pcm.!default { type plug\n";
    setenv("ALSA_CONFIG_PATH", config.c_str(), 1);

    RealPortAudioLibrary library;
    EXPECT_EQ(library.CountDevices(), 0);
    EXPECT_FALSE(library.DeviceInfo(0).has_value());
    EXPECT_FALSE(library.HostApiInfo(0).has_value());
    EXPECT_EQ(library.ErrorText(kUnanticipatedHostError), "Unanticipated host error");

    auto stream = library.NewBufferedStream();
    EXPECT_EQ(stream->OpenDefaultStream(2, 44100.0), kUnanticipatedHostError);
    EXPECT_EQ(stream->OpenStream(StereoFloat(0), 44100.0, 0, 0), kUnanticipatedHostError);
    ExpectClosed(*stream);
    EXPECT_EQ(stream->Start(), kBadStreamPtr);
}

}  // namespace
