// The output pump: pre-roll, catch-up and overrun, six blocks queued, drain,
// the meter peaks and the status line.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "support/EngineProbe.h"

using engine::Radevazavidor;
using testing_support::EngineHarness;
using testing_support::MakeID;
using testing_support::StreamSamples;

namespace {
constexpr int64_t kBlock = Radevazavidor::kBlock;

// An engine with an open default output whose stream reports no latency.
struct PumpHarness : EngineHarness {
    PumpHarness() {
        services.audio.info = platform::PortAudioStreamInfo{0.0};
        EXPECT_TRUE(engine->OpenOutput(-1));
    }
    int64_t lookahead() { return probe.written() - probe.sent(); }
};
}  // namespace

TEST(Pump, NothingBeforeThePreRollThenSixBlocksAndAStart) {
    PumpHarness h;
    h.Feed(110'249);
    h.probe.Pump();
    EXPECT_TRUE(h.out()->accepted.empty());
    EXPECT_FALSE(h.probe.playing());

    h.Feed(1);
    h.probe.Pump();
    ASSERT_EQ(h.out()->accepted.size(), 6u);
    EXPECT_EQ(h.probe.sent(), 6 * kBlock);
    // Started right after the first accepted block, and not again while running.
    EXPECT_EQ(h.out()->calls, (std::vector<std::string>{"NoUnderflow=true", "OpenDefaultStream(2,44100)", "Add",
                                                        "Start", "Add", "Add", "Add", "Add", "Add"}));
    // The same mono block on both channels, straight from the ring.
    EXPECT_EQ(h.out()->accepted[2], StreamSamples(2 * kBlock, kBlock));
    EXPECT_EQ(h.out()->acceptedRight[2], h.out()->accepted[2]);
}

TEST(Pump, KeepsSixQueuedAndRestartsAStreamThatStopped) {
    PumpHarness h;
    h.Feed(300'000);
    h.probe.Pump();
    ASSERT_EQ(h.out()->accepted.size(), 6u);
    h.probe.Pump();  // full: nothing more
    EXPECT_EQ(h.out()->accepted.size(), 6u);
    h.out()->Play(2);
    h.out()->active = false;  // the device stopped by itself
    h.probe.Pump();
    EXPECT_EQ(h.out()->accepted.size(), 8u);
    EXPECT_EQ(std::count(h.out()->calls.begin(), h.out()->calls.end(), "Start"), 2);
    EXPECT_EQ(h.out()->AllAccepted(), StreamSamples(0, 8 * kBlock));
}

TEST(Pump, ARefusedBlockIsOfferedAgainFromTheSamePosition) {
    PumpHarness h;
    h.Feed(200'000);
    h.out()->refuseNext = 1;
    h.probe.Pump();
    EXPECT_TRUE(h.out()->accepted.empty());
    EXPECT_EQ(h.probe.sent(), 0);
    h.probe.Pump();
    ASSERT_EQ(h.out()->accepted.size(), 6u);
    EXPECT_EQ(h.out()->accepted[0], StreamSamples(0, kBlock));
}

TEST(Pump, WithoutAnOutputTheAirPositionIsKeptWithinTheCatchUpLimitsQuietly) {
    for (const bool splice : {false, true}) {
        SCOPED_TRACE(splice ? "a splice set" : "no splice");
        EngineHarness h;
        h.engine->IDSamples = MakeID(44'100);
        if (splice) h.probe.BeginSplice(500'000, false);
        h.Feed(1'323'000);
        h.probe.Pump();
        EXPECT_EQ(h.probe.sent(), 0);
        // Nothing plays, so nothing is queued and nothing is skipped on the
        // air; but when the output comes back, it comes back near live.
        h.Feed(1);
        h.probe.Pump();
        EXPECT_EQ(h.probe.sent(), 1'323'001 - 661'500);
        EXPECT_FALSE(h.probe.playing());
        // A splice the air position passed is over at once.
        EXPECT_FALSE(h.engine->IDPlaying());
        EXPECT_EQ(h.log, splice ? (std::vector<std::string>{
                                      "Skipped Station ID (Auto Tone): the air position jumped past it", "<IDFinished>"})
                                : std::vector<std::string>{});
    }
}

TEST(Pump, TheAirRunningDryAndComingBackIsLogged) {
    PumpHarness h;
    h.Feed(110'250);
    h.probe.Pump();
    ASSERT_EQ(h.out()->accepted.size(), 6u);
    EXPECT_TRUE(h.log.empty());  // the first start is no return
    h.out()->Play(6);
    h.probe.Pump();
    h.out()->Play(6);
    h.probe.Pump();  // ...and so on until less than a block is left
    while (h.probe.playing()) {
        h.out()->Play(6);
        h.probe.Pump();
    }
    ASSERT_EQ(h.log, std::vector<std::string>{"Stream ran dry: dead air until 2.5 s of audio are buffered"});
    h.Feed(110'250);
    h.probe.Pump();
    EXPECT_EQ(h.log.back(), "Stream audio back on the air");
    EXPECT_EQ(h.log.size(), 2u);
}

// Silence the output plays because the pump was held up is logged, once per
// gap with its length; the dead air before the first block and after the
// stream ran dry is the air's own and is not.
TEST(Pump, SilenceWhileTheAirPlaysIsLoggedOncePerGapDeadAirIsNot) {
    const std::string ranShort = "Audio output ran short: 0.42 s of silence on the air (the program was held up)";
    const auto shortLines = [](const std::vector<std::string>& log) {
        return std::count_if(log.begin(), log.end(), [](const std::string& line) {
            return line.starts_with("Audio output ran short");
        });
    };
    PumpHarness h;
    h.Feed(100'000);
    h.probe.Pump();
    h.out()->underrunFrames += 4410;  // padding before the first block
    h.Feed(10'250);
    h.probe.Pump();
    ASSERT_TRUE(h.probe.playing());
    EXPECT_EQ(shortLines(h.log), 0);

    // The pump is held up: the queue runs dry and the stream plays 0.42 s of
    // silence before the next run.
    h.out()->Play(6);
    h.out()->underrunFrames += 18'522;
    h.probe.Pump();
    ASSERT_EQ(h.log, std::vector<std::string>{ranShort});
    h.out()->Play(2);
    h.probe.Pump();
    h.probe.Pump();
    EXPECT_EQ(h.log, std::vector<std::string>{ranShort}) << "one line per gap";
    h.out()->underrunFrames += 2205;
    h.probe.Pump();
    EXPECT_EQ(h.log.back(), "Audio output ran short: 0.05 s of silence on the air (the program was held up)");

    // The stream runs dry: the silence that follows, and that before the air
    // comes back, is dead air.
    while (h.probe.playing()) {
        h.out()->Play(6);
        h.probe.Pump();
    }
    ASSERT_EQ(h.log.back(), "Stream ran dry: dead air until 2.5 s of audio are buffered");
    h.out()->Play(6);
    for (int i = 0; i < 3; ++i) {
        h.out()->underrunFrames += 44'100;
        h.probe.Pump();
    }
    h.Feed(110'250);
    h.out()->underrunFrames += 4410;
    h.probe.Pump();
    ASSERT_EQ(h.log.back(), "Stream audio back on the air");
    h.probe.Pump();
    EXPECT_EQ(shortLines(h.log), 2);

    // Playing again, a gap is a gap.
    h.out()->Play(6);
    h.out()->underrunFrames += 13'230;
    h.probe.Pump();
    EXPECT_EQ(h.log.back(), "Audio output ran short: 0.30 s of silence on the air (the program was held up)");
    EXPECT_EQ(shortLines(h.log), 3);
}

TEST(Pump, CatchUpAndOverrunThresholds) {
    struct Case {
        const char* name;
        int64_t lookahead;
        bool splice;
        int64_t expectedLookahead;  // before any block is queued
        const char* message;        // nullptr: nothing logged
    } cases[] = {
        {"30 s exactly", 1'323'000, false, 1'323'000, nullptr},
        {"one past 30 s", 1'323'001, false, 661'500, "Skipped ahead to keep the stream within 15 s of live"},
        {"splice holds the catch-up back", 1'400'000, true, 1'400'000, nullptr},
        {"59 s exactly with a splice", 2'601'900, true, 2'601'900, nullptr},
        {"past 59 s with a splice", 2'601'901, true, 661'500, "Audio output fell behind; skipped ahead"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PumpHarness h;
        h.probe.written() = 10'000'000;
        h.probe.sent() = 10'000'000 - c.lookahead;
        if (c.splice) {
            h.engine->IDSamples = MakeID(44'100);
            h.probe.BeginSplice(h.probe.written() - 1000, false);  // far ahead: stays pending
        }
        h.out()->refuseNext = 1;  // keep queuing out of the picture
        h.probe.Pump();
        EXPECT_EQ(h.lookahead(), c.expectedLookahead);
        std::vector<std::string> expected;
        if (c.message) expected.push_back(c.message);
        EXPECT_EQ(h.log, expected);
    }
}

TEST(Pump, TheCatchUpAppliesAgainOnceTheSpliceHasEnded) {
    PumpHarness h;
    h.engine->IDSamples = MakeID(100);
    h.Feed(1'400'000);
    h.probe.BeginSplice(0, true);  // [0, 30,970): fifteen blocks
    while (h.engine->IDPlaying()) {
        h.probe.Pump();
        h.out()->Play(6);
    }
    EXPECT_EQ(h.probe.sent(), 18 * kBlock);  // nothing skipped while the splice was set
    EXPECT_EQ(h.log, (std::vector<std::string>{"Played Station ID (Manual)", "Returned to VEK Stream", "<IDFinished>"}));
    h.probe.Pump();
    EXPECT_EQ(h.log.back(), "Skipped ahead to keep the stream within 15 s of live");
}

TEST(Pump, AJumpIntoTheSpliceRangePlaysTheIdOnFromTheNewAirPosition) {
    PumpHarness h;
    h.engine->IDSamples = MakeID(800'000);
    h.probe.written() = 3'000'000;
    h.probe.sent() = 3'000'000 - 2'700'000;
    h.probe.BeginSplice(h.probe.sent(), false);  // [300,000, 1,130,870)
    h.probe.Pump();
    ASSERT_FALSE(h.out()->accepted.empty());
    const int64_t jumpedTo = 3'000'000 - 661'500;  // 2,338,500: past the splice end
    EXPECT_EQ(h.out()->accepted[0], h.probe.BuildBlock(jumpedTo, kBlock));
    // None of the ID went out, so the log must not say it played.
    EXPECT_EQ(h.log, (std::vector<std::string>{"Audio output fell behind; skipped ahead",
                                               "Skipped Station ID (Auto Tone): the air position jumped past it",
                                               "<IDFinished>"}));
    EXPECT_FALSE(h.engine->IDPlaying());

    // Landing inside the range instead: the ID plays from the sample that belongs there.
    PumpHarness g;
    g.engine->IDSamples = MakeID(3'000'000);
    g.probe.written() = 3'000'000;
    g.probe.sent() = 300'000;
    g.probe.BeginSplice(300'000, false);
    g.probe.Pump();
    ASSERT_FALSE(g.out()->accepted.empty());
    EXPECT_EQ(g.out()->accepted[0][0], (*g.engine->IDSamples)[size_t(2'338'500 - 300'000)]);
    EXPECT_EQ(g.log, (std::vector<std::string>{"Audio output fell behind; skipped ahead", "Played Station ID (Auto Tone)"}));
}

TEST(Pump, ADrainedBufferNeedsAFreshPreRoll) {
    PumpHarness h;
    h.Feed(110'250 + 2204);  // fifty blocks and 2,204 samples
    h.probe.Pump();
    ASSERT_EQ(h.out()->accepted.size(), 6u);
    EXPECT_TRUE(h.probe.playing());
    while (h.lookahead() >= kBlock) {
        h.out()->Play(6);
        h.probe.Pump();
    }
    EXPECT_EQ(h.out()->accepted.size(), 50u);
    EXPECT_EQ(h.lookahead(), 2204);
    EXPECT_FALSE(h.probe.playing());

    // A whole block is there again, but output waits for a fresh 2.5 s.
    h.out()->Play(6);
    h.Feed(1);
    h.probe.Pump();
    EXPECT_EQ(h.out()->accepted.size(), 50u);
    h.Feed(110'250 - 2205 - 1);
    h.probe.Pump();
    EXPECT_EQ(h.out()->accepted.size(), 50u);
    h.Feed(1);
    h.probe.Pump();
    EXPECT_EQ(h.out()->accepted.size(), 56u);
    EXPECT_EQ(h.out()->AllAccepted(), StreamSamples(0, 56 * kBlock));  // nothing skipped or repeated
}

TEST(Pump, TheDrainTestRunsEvenWithTheQueueFull) {
    struct Case {
        int64_t lookahead;
        bool playing;
    } cases[] = {{2204, false}, {2205, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lookahead);
        PumpHarness h;
        h.Feed(6 * kBlock + 110'250);
        h.probe.Pump();
        ASSERT_EQ(h.out()->accepted.size(), 6u);
        h.probe.sent() = h.probe.written() - c.lookahead;  // pretend the rest was queued elsewhere
        h.probe.Pump();                                    // queue full: nothing added
        EXPECT_EQ(h.out()->accepted.size(), 6u);
        EXPECT_EQ(h.probe.playing(), c.playing);
    }
}

// The last guard before the transmitter: whatever the decoder or the Station ID
// file hands over, nothing past full scale and nothing that isn't a number goes
// out, on the view straight from the ring as on the blocks put together.
TEST(Pump, TheBlockOnTheAirStaysWithinFullScale) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float justOver = std::nextafter(1.0f, 2.0f);
    const std::vector<float> bad = {1.5f, -2.0f, inf, -inf, nan, -nan, justOver, 1.0f, -1.0f, -0.0f, 0.25f};
    const std::vector<float> guarded = {1.0f, -1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, -1.0f, -0.0f, 0.25f};
    struct Case {
        const char* name;
        int64_t airAt;         // where the air position stands
        int64_t badAt;         // first position of the bad samples
        bool inTheId;          // the bad samples are in the Station ID, not the stream
    } cases[] = {
        {"from the ring", 5000, 5000 + 1000, false},
        {"across the end of the ring", Radevazavidor::kRingSamples - 1000, Radevazavidor::kRingSamples - 5, false},
        {"from the Station ID", 5000, 5000 + 100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PumpHarness h;
        h.probe.written() = h.probe.sent() = c.airAt;
        std::vector<float> stream = StreamSamples(c.airAt, 110'250);
        if (c.inTheId) {
            std::vector<float> id(2000, 0.5f);
            std::copy(bad.begin(), bad.end(), id.begin() + (c.badAt - c.airAt));
            h.engine->IDSamples = std::make_shared<const std::vector<float>>(id);
            h.engine->PlayIDNow();
        } else {
            std::copy(bad.begin(), bad.end(), stream.begin() + (c.badAt - c.airAt));
        }
        h.probe.WriteRing(stream);
        h.probe.Pump();
        ASSERT_FALSE(h.out()->accepted.empty());
        const std::vector<float>& left = h.out()->accepted[0];
        const size_t at = size_t(c.badAt - c.airAt);
        for (size_t i = 0; i < bad.size(); ++i) {
            SCOPED_TRACE(i);
            // Bit for bit: -0.0 stays -0.0, 1.0 stays 1.0.
            EXPECT_EQ(std::bit_cast<uint32_t>(left[at + i]), std::bit_cast<uint32_t>(guarded[i]));
        }
        EXPECT_EQ(h.out()->acceptedRight[0], left);
        // Everything else in the block is exactly what the ring or the ID holds.
        EXPECT_EQ(left[at - 1], c.inTheId ? 0.5f : stream[at - 1]);
        EXPECT_EQ(left[at + bad.size()], c.inTheId ? 0.5f : stream[at + bad.size()]);
        h.out()->Play(1);
        EXPECT_EQ(h.engine->TakeMeterPeak(), 1.0f);
    }
}

TEST(Meter, PeaksAreHandedOutOnceWhenTheyBecomeAudible) {
    PumpHarness h;
    std::vector<float> audio(size_t(110'250), 0.0f);
    audio[10] = -0.9f;  // block 0
    audio[20] = 0.5f;
    audio[kBlock + 3] = 0.25f;  // block 1
    h.probe.WriteRing(audio);
    h.probe.Pump();
    ASSERT_EQ(h.out()->accepted.size(), 6u);

    EXPECT_EQ(h.engine->TakeMeterPeak(), 0.0f);  // nothing played yet
    h.out()->Play(1);
    EXPECT_FLOAT_EQ(h.engine->TakeMeterPeak(), 0.9f);
    EXPECT_EQ(h.engine->TakeMeterPeak(), 0.0f);  // the same block is not handed out twice
    h.out()->Play(1);
    EXPECT_FLOAT_EQ(h.engine->TakeMeterPeak(), 0.25f);
    h.out()->Play(1);
    EXPECT_EQ(h.engine->TakeMeterPeak(), 0.0f);  // a silent block has peak 0
}

TEST(Meter, TheBlockPeakIsTheLargestMagnitudeWhereverItLies) {
    for (const size_t at : {size_t(0), size_t(7), size_t(kBlock - 1)}) {
        SCOPED_TRACE(at);
        PumpHarness h;
        std::vector<float> audio(size_t(110'250), 0.125f);
        audio[at] = -0.75f;
        audio[(at + 1000) % size_t(kBlock)] = 0.5f;
        h.probe.WriteRing(audio);
        h.probe.Pump();
        h.out()->Play(1);
        EXPECT_EQ(h.engine->TakeMeterPeak(), 0.75f);
    }
}

TEST(Meter, TheDeviceLatencyDelaysWhatIsHeard) {
    EngineHarness h;
    h.services.audio.info = platform::PortAudioStreamInfo{0.1};  // 4,410 samples
    ASSERT_TRUE(h.engine->OpenOutput(-1));
    std::vector<float> audio(size_t(110'250), 0.0f);
    audio[kBlock] = 0.75f;  // block 1
    h.probe.WriteRing(audio);
    h.probe.Pump();
    h.out()->Play(3);  // three blocks left the queue, two of them still in the device
    EXPECT_EQ(h.engine->TakeMeterPeak(), 0.0f);
    h.out()->Play(1);
    EXPECT_FLOAT_EQ(h.engine->TakeMeterPeak(), 0.75f);
}

TEST(Meter, NoOutputMeansNoPeakAndNoDelay) {
    EngineHarness h;
    EXPECT_EQ(h.engine->TakeMeterPeak(), 0.0f);
    EXPECT_EQ(h.engine->OutputDelaySeconds(), 0.0);
}

TEST(Status, Texts) {
    PumpHarness h;
    h.probe.status() = "connected (ICY 200 OK)";
    EXPECT_EQ(h.engine->StatusText(), "Buffering\u2026");

    h.probe.status() = "Disconnected";
    h.Feed(52'920);  // 1.2 s, before the pre-roll
    EXPECT_EQ(h.engine->StatusText(), "Disconnected \u00b7 look-ahead 1.2 s \u00b7 output delay 0.00 s");

    // No status yet (before the first connection attempt): the figures alone,
    // not a line that begins with a separator.
    h.probe.status() = "";
    EXPECT_EQ(h.engine->StatusText(), "look-ahead 1.2 s \u00b7 output delay 0.00 s");

    h.probe.status() = "Connected (HTTP/1.0 200 OK)";
    h.Feed(110'250);
    h.probe.Pump();  // six blocks queued: 0.30 s
    EXPECT_EQ(h.engine->StatusText(),
              "Connected (HTTP/1.0 200 OK) \u00b7 look-ahead 3.4 s \u00b7 output delay 0.30 s");
    EXPECT_DOUBLE_EQ(h.engine->LookaheadSeconds(), (52'920 + 110'250 - 6 * kBlock) / 44'100.0);
}
