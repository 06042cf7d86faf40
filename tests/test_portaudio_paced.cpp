// The real output layer playing in real time: PortAudio's default output on
// the paced JACK device (support/paced-device.sh), whose recorder captures
// exactly what reached it.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/portaudio/RealPortAudioBufferedStream.h"
#include "platform/portaudio/RealPortAudioLibrary.h"
#include "support/AudioFiles.h"
#include "support/PacedDevice.h"

namespace {

using namespace std::chrono_literals;
using platform::PortAudioBufferedStream;
using Clock = std::chrono::steady_clock;

constexpr int64_t kBlockFrames = PortAudioBufferedStream::kBlockFrames;

TEST(PacedDevice, DefaultOutputPlaysInRealTimeBitExactWithoutGaps) {
    if (!testsupport::PacedDevice::JackInstalled()) GTEST_SKIP() << "jackd is not installed";
    testsupport::PacedDevice device;
    ASSERT_EQ(device.Start(), "");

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

    {
        platform::RealPortAudioLibrary library;
        auto stream = library.NewBufferedStream();
        stream->SetNoUnderflow(true);
        ASSERT_EQ(stream->OpenDefaultStream(2, 44100.0), 0);
        const int64_t capacity = stream->FreeSpace();
        ASSERT_GT(capacity, 0);
        const auto info = stream->Info();
        ASSERT_TRUE(info.has_value());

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
        // worth short of two seconds, however loaded the machine is.
        EXPECT_GE(Clock::now() - started, std::chrono::duration<double>(2.0 - capacity * 0.05 - 0.1));

        // Stopping drops what the device still buffers: let it play out first.
        std::this_thread::sleep_for(std::chrono::duration<double>(info->OutputLatency) + 500ms);
        stream->Stop();
        stream->Close();
    }
    device.Stop();

    const std::vector<float> captured = device.ReadCapture();
    const int64_t first = testsupport::FirstNonZeroFrame(captured);
    ASSERT_GE(first, 0) << "the capture holds only silence";
    ASSERT_GE(int64_t(captured.size()), 2 * first + int64_t(expected.size())) << "the capture ends early";
    EXPECT_EQ(testsupport::FirstDifference({captured.begin() + 2 * first,
                                            captured.begin() + 2 * first + int64_t(expected.size())},
                                           expected),
              "");
    // Nothing after it but the silence of the drained queue.
    EXPECT_EQ(testsupport::FirstNonZeroFrame({captured.begin() + 2 * first + int64_t(expected.size()), captured.end()}),
              -1);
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
