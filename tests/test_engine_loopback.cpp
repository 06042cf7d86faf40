// The engine reading a real socket (Qt's, on loopback) from servers at odd
// paces: one as fast as TCP takes it, one at 90 % of real time, one that
// drips single frames. The clock, the timers and the output are simulated:
// the output plays one 50 ms block per 50 ms of the clock, and the test moves
// the clock on only once the engine has read what it is waiting for, so no
// verdict depends on how fast this machine is.

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "engine/MP3Decoder.h"
#include "fakes/FakeAudio.h"
#include "fakes/FakeClock.h"
#include "fakes/FakeLibraries.h"
#include "fakes/FakeMpg123.h"
#include "platform/SystemLibraryLoader.h"
#include "platform/qt/QtTcpSocket.h"
#include "support/EngineProbe.h"
#include "support/LoopbackServer.h"
#include "support/OnAir.h"
#include "support/QtEventLoop.h"

namespace {

using namespace std::chrono_literals;
using engine::Radevazavidor;
using support::Connection;
using testing_support::StreamSample;

constexpr int64_t kRate = 44'100;
constexpr int64_t kBlock = Radevazavidor::kBlock;
const std::string kFastSender = "The server sends faster than real time: the stream is read at the pace of the air";
const std::string kSkipped = "Skipped ahead to keep the stream within 15 s of live";

// Simulated clock, timers and audio; a real socket.
class LoopbackServices final : public platform::EngineServices {
public:
    platform::Clock& clock() override { return fakeClock; }
    std::unique_ptr<platform::Timer> CreateTimer() override { return fakeClock.NewTimer(); }
    std::unique_ptr<platform::PortAudioLibrary> CreateAudioLibrary() override {
        return std::make_unique<fakes::FakeAudioLibrary>(audio);
    }
    std::unique_ptr<platform::TcpSocket> CreateSocket() override { return std::make_unique<platform::QtTcpSocket>(); }
    platform::LibraryLoader& libraries() override { return realDecoder ? system : static_cast<platform::LibraryLoader&>(loader); }

    fakes::FakeClock fakeClock;
    fakes::FakeAudioSystem audio;
    fakes::FakeLibraryLoader loader;
    platform::SystemLibraryLoader system;
    bool realDecoder = false;  // libmpg123 itself, for real MP3s
};

// Runs Qt's events until `done` holds; false after the hang guard.
bool RunEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds guard = 20s) {
    support::QtApp();
    const auto deadline = std::chrono::steady_clock::now() + guard;
    QTimer heartbeat;  // wakes the wait below now and then, for the guard
    heartbeat.start(50);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Runs the events that are ready, as the event loop does between two pump
// runs, until none is left or `enough` holds.
void RunReadyEvents(const std::function<bool()>& enough) {
    while (!enough() && QCoreApplication::eventDispatcher()->processEvents(QEventLoop::AllEvents)) {
    }
}

// The stream's samples [from, from + count) as the float bytes the fake decoder passes through.
std::string StreamBytes(int64_t from, int64_t count) {
    std::vector<float> s(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) s[size_t(i)] = StreamSample(from + i);
    return fakes::FloatBytes(s);
}

// A sender the test paces: it sends the stream up to `budget` samples as the
// test raises it, from where the previous connection left off.
struct PacedSender {
    std::atomic<int64_t> budget{0};
    std::atomic<int64_t> sent{0};
    support::LoopbackServer::Script Script() {
        return [this](Connection& c) {
            c.ReadRequest();
            c.Send(support::Response("HTTP/1.0 200 OK"));
            while (c.WaitUntil([this] { return budget.load() > sent.load(); }, 60s)) {
                const int64_t from = sent.load(), to = budget.load();
                if (!c.Send(StreamBytes(from, to - from))) return;
                sent = to;
            }
        };
    }
};

class EngineLoopbackTest : public ::testing::Test {
protected:
    void SetUp() override { support::QtApp(); }
    void TearDown() override {
        engine->Stop();
        server.Stop();
        support::FlushDeferredDeletes();
    }

    void Start() {
        engine->Log = [this](const std::string& m) { log.push_back(m); };
        engine->Start(server.Url("/listen"), -1);
        out = services.audio.lastStream();
        out->keepBlocks = false;
        // Every block on the air must carry the stream's next 50 ms.
        out->onBlock = [this](std::span<const float> left, std::span<const float>) {
            if (left.front() != StreamSample(probe.sent()) || left.back() != StreamSample(probe.sent() + kBlock - 1))
                ++jumps;
            if (probe.sent() != nextOnAir) ++jumps;
            nextOnAir = probe.sent() + kBlock;
            ++blocks;
        };
        player = services.fakeClock.NewTimer();
        player->SetPeriodMs(50);
        player->SetAction([this] {
            const bool played = out->Play(1) == 1;
            if (playedLast && !played) ++gaps;
            playedLast = played;
        });
        player->SetRunning(true);
        ASSERT_TRUE(RunEventsUntil([this] { return !log.empty(); }));
        ASSERT_EQ(log.front(), "Connected (HTTP/1.0 200 OK)");
    }
    int64_t Lookahead() { return probe.written() - probe.sent(); }
    size_t Count(const std::string& message) const { return size_t(std::count(log.begin(), log.end(), message)); }
    int64_t CountWithRepeats(const std::string& message) const { return engine::CountWithRepeats(log, message); }

    // What the servers' scripts use outlives them.
    std::string source;
    PacedSender sender;
    support::LoopbackServer server;
    LoopbackServices services;
    fakes::FakeMpg123 mpg123{services.loader, engine::MP3Decoder::LibraryFileName()};
    std::unique_ptr<Radevazavidor> engine = std::make_unique<Radevazavidor>(services);
    engine::RadevazavidorProbe probe{*engine};
    std::vector<std::string> log;
    fakes::FakeStreamRecord* out = nullptr;
    std::unique_ptr<fakes::FakeTimer> player;
    int64_t jumps = 0, blocks = 0, gaps = 0, nextOnAir = 0;
    bool playedLast = false;
};

}  // namespace

TEST_F(EngineLoopbackTest, ASenderAsFastAsTcpIsHeldBackAndTheAirIsTheStream) {
    // Thirty seconds of stream, over and over, as fast as the socket takes it.
    constexpr int64_t kSource = 30 * kRate;
    source = StreamBytes(0, kSource);
    server.SetDefaultScript([this](Connection& c) {
        c.ReadRequest();
        c.Send(support::Response("HTTP/1.0 200 OK"));
        c.Stream(source, {.bytesPerSecond = 1e12, .chunkBytes = 65'536, .loop = true});
    });
    Start();
    // The source repeats, and so must the air.
    out->onBlock = [this](std::span<const float> left, std::span<const float>) {
        if (left.front() != StreamSample(probe.sent() % kSource) ||
            left.back() != StreamSample((probe.sent() + kBlock - 1) % kSource) || probe.sent() != nextOnAir)
            ++jumps;
        nextOnAir = probe.sent() + kBlock;
        ++blocks;
    };
    int64_t maxLookahead = 0;
    for (int tick = 0; tick < 60 * 50; ++tick) {
        // Whatever the server has sent reaches the engine long before 10 s of
        // it have played; then the engine reads what it wants to.
        ASSERT_TRUE(RunEventsUntil([this] { return Lookahead() >= 10 * kRate; })) << "tick " << tick;
        RunReadyEvents([this] { return Lookahead() >= 40 * kRate; });
        services.fakeClock.Advance(20'000);
        maxLookahead = std::max(maxLookahead, Lookahead());
    }
    EXPECT_EQ(jumps, 0);
    EXPECT_GE(blocks, 60 * 20 - 60);
    // The stream was read no faster than it played: at most a read's worth past 10 s.
    EXPECT_LE(maxLookahead, 11 * kRate);
    EXPECT_LE(probe.written(), probe.sent() + 11 * kRate);
    EXPECT_EQ(log, (std::vector<std::string>{"Connected (HTTP/1.0 200 OK)", kFastSender}));
    EXPECT_EQ(server.Accepted(), 1);
}

TEST_F(EngineLoopbackTest, ASenderAtNinetyPercentLeavesGapsThatAreLogged) {
    server.SetDefaultScript(sender.Script());
    Start();
    for (int second = 0; second < 150; ++second) {
        sender.budget = (second + 1) * kRate * 9 / 10;
        ASSERT_TRUE(RunEventsUntil([&] { return probe.written() == sender.budget.load(); })) << "second " << second;
        services.fakeClock.Advance(1'000'000);
    }
    engine->Stop();
    EXPECT_EQ(jumps, 0);
    // A gap about every 28 s, each one in the log, in a few lines.
    const std::string dry = "Stream ran dry: dead air until 2.5 s of audio are buffered";
    EXPECT_GE(gaps, 4);
    EXPECT_EQ(Count(dry), size_t(gaps)) << "each gap logged when it begins";
    EXPECT_GE(CountWithRepeats("Stream audio back on the air"), gaps - 1);
    EXPECT_EQ(server.Accepted(), 1);
}

TEST_F(EngineLoopbackTest, ASenderThatDripsSingleFramesIsRestartedAfterThirtySecondsOfNothingOnTheAir) {
    server.SetDefaultScript(sender.Script());
    Start();
    const int64_t t0 = services.fakeClock.now();
    // One MP3 frame's worth every 14 s: never 15 s without data, never silent.
    for (int second = 0; second <= 30; ++second) {
        if (second % 14 == 0) {
            sender.budget += 1152;
            ASSERT_TRUE(RunEventsUntil([&] { return probe.written() == sender.budget.load(); }));
        }
        services.fakeClock.AdvanceTo(t0 + second * 1'000'000);
    }
    EXPECT_EQ(server.Accepted(), 1);
    services.fakeClock.Advance(20'000);
    EXPECT_EQ(log.back(), "No stream audio on the air for 30 seconds, restarting stream");
    EXPECT_TRUE(RunEventsUntil([this] { return server.Accepted() == 2; }));
    EXPECT_EQ(blocks, 0);
}

// ---- Real MP3s at low bit rates ----
//
// One socket read can hold half a minute of audio at a low bit rate. Real
// MP3s made by lame, decoded by libmpg123, must still be read no further
// ahead than the read-ahead and one feed piece, and play whole and in order.

namespace {

// 20 s of programme, mono, at `kbps` (lame resamples what the rate needs),
// without an information frame, so that copies of it one after another are
// a plain stream of frames.
std::string ProgrammeMP3(int kbps) {
    std::mt19937 random{uint32_t(kbps)};
    std::vector<double> mono;
    testsupport::AppendProgram(mono, 20 * kRate, random);
    const support::ByteVector bytes =
        support::EncodeMP3(mono, 1, uint32_t(kRate), "-t -m m -b " + std::to_string(kbps) + " --cbr");
    return std::string(bytes.begin(), bytes.end());
}

class RealMp3Test : public EngineLoopbackTest {
protected:
    // The programme, over and over, as the servers send it, and what a fresh
    // decoder makes of `seconds` of it: the stream as the air must carry it.
    void MakeStream(int kbps, int64_t seconds) {
        services.realDecoder = true;
        bytesPerSecond = kbps * 1000 / 8;
        source = ProgrammeMP3(kbps);
        while (int64_t(stream.size()) < seconds * bytesPerSecond) stream += source;
        reference = testsupport::ReferenceDecode(stream, 0, stream.size(), 4096);
        ASSERT_GE(int64_t(reference.size()), (seconds - 1) * kRate);
    }
    void Start() {
        EngineLoopbackTest::Start();
        // Every block on the air must be the decoded stream's next 50 ms.
        out->onBlock = [this](std::span<const float> left, std::span<const float>) {
            const int64_t at = probe.sent();
            if (at != nextOnAir || at + kBlock > int64_t(reference.size()) ||
                !std::equal(left.begin(), left.end(), reference.begin() + at, testsupport::Same))
                ++jumps;
            nextOnAir = at + kBlock;
            ++blocks;
        };
    }
    // The most a feed piece, and the rest of a frame begun before it, decode to.
    int64_t PieceSamples() const {
        return (int64_t(Radevazavidor::kFeedPiece) + bytesPerSecond / 8) * kRate / bytesPerSecond + 1;
    }
    // Plays `seconds` of air, 20 ms at a time, each step once the engine has
    // read what it wants (`beforeStep` runs first); every event ready
    // meanwhile runs too, so that anything read beyond that shows. Gives the
    // largest look-ahead seen.
    int64_t PlayAir(int64_t seconds, const std::function<void()>& beforeStep = {}) {
        int64_t most = 0;
        for (int64_t tick = 0; tick < seconds * 50 && !HasFailure(); ++tick) {
            if (beforeStep) beforeStep();
            EXPECT_TRUE(RunEventsUntil([this] { return Lookahead() >= Radevazavidor::kReadAhead; })) << "tick " << tick;
            RunReadyEvents([this] { return Lookahead() >= 40 * kRate; });
            most = std::max(most, Lookahead());
            services.fakeClock.Advance(20'000);
            most = std::max(most, Lookahead());
        }
        return most;
    }

    int64_t bytesPerSecond = 0;
    // After `air` seconds of air with at most `most` samples waiting: nothing
    // skipped, lost or repeated, and the read-ahead held within a feed piece.
    void ExpectPlayedAsTheProgramme(int64_t most, int64_t air) {
        engine->Stop();  // for the summaries of repeated lines
        RecordProperty("largest_lookahead_s", std::to_string(double(most) / kRate));
        RecordProperty("skips", std::to_string(CountWithRepeats(kSkipped)));
        EXPECT_EQ(CountWithRepeats(kSkipped), 0);
        EXPECT_LE(most, Radevazavidor::kReadAhead + PieceSamples()) << double(most) / kRate << " s";
        EXPECT_EQ(jumps, 0);
        EXPECT_EQ(gaps, 0);
        EXPECT_GE(blocks * kBlock, (air - 3) * kRate);
    }

    std::string stream;
    std::vector<float> reference;
};

class FastSenderAtBitRate : public RealMp3Test, public ::testing::WithParamInterface<int> {};

}  // namespace

TEST_P(FastSenderAtBitRate, IsReadAtThePaceOfTheAirAndPlaysWhole) {
    constexpr int64_t kAir = 120;
    ASSERT_NO_FATAL_FAILURE(MakeStream(GetParam(), kAir + 30));
    server.SetDefaultScript([this](Connection& c) {
        c.ReadRequest();
        c.Send(support::Response("HTTP/1.0 200 OK"));
        c.Stream(source, {.bytesPerSecond = 1e12, .chunkBytes = 65'536, .loop = true});
    });
    Start();
    const int64_t most = PlayAir(kAir);
    ExpectPlayedAsTheProgramme(most, kAir);
    EXPECT_EQ(log, (std::vector<std::string>{"Connected (HTTP/1.0 200 OK)", kFastSender}));
    EXPECT_EQ(server.Accepted(), 1);
}

INSTANTIATE_TEST_SUITE_P(Kbps, FastSenderAtBitRate, ::testing::Values(16, 24, 32, 128),
                         [](const auto& info) { return std::to_string(info.param) + "kbps"; });

TEST_F(RealMp3Test, A64KBurstOnConnectAt16KbpsIsPlayedWholeWithoutASkip) {
    constexpr int64_t kAir = 45;
    ASSERT_NO_FATAL_FAILURE(MakeStream(16, kAir + 40));
    // 64 KB at once (32.8 s of audio), then the stream in real time by the clock.
    constexpr int64_t kBurst = 65'536;
    sender.budget = kBurst;
    server.SetDefaultScript([this](Connection& c) {
        c.ReadRequest();
        c.Send(support::Response("HTTP/1.0 200 OK"));
        while (c.WaitUntil([this] { return sender.budget.load() > sender.sent.load(); }, 60s)) {
            const int64_t from = sender.sent.load(), to = sender.budget.load();
            if (!c.Send(std::string_view(stream).substr(size_t(from), size_t(to - from)))) return;
            sender.sent = to;
        }
    });
    Start();
    const int64_t t0 = services.fakeClock.now();
    // The air is 32.8 s behind what was sent, so the read-ahead fills at every step.
    const int64_t most = PlayAir(kAir, [&] { sender.budget = kBurst + (services.fakeClock.now() - t0) * bytesPerSecond / 1'000'000; });
    ExpectPlayedAsTheProgramme(most, kAir);
    for (const std::string& line : log) EXPECT_EQ(line.find("restarting"), std::string::npos) << line;
    EXPECT_EQ(server.Accepted(), 1);
}
