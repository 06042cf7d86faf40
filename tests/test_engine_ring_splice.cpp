// The ring of decoded audio and the Station ID splice laid over it.

#include <gtest/gtest.h>

#include "support/EngineProbe.h"

using engine::Radevazavidor;
using testing_support::EngineHarness;
using testing_support::MakeID;
using testing_support::StreamSample;
using testing_support::StreamSamples;

namespace {
constexpr int64_t kRing = Radevazavidor::kRingSamples;
constexpr int64_t kBlock = Radevazavidor::kBlock;
}  // namespace

TEST(Ring, WriteAndReadAcrossTheEndOfTheRing) {
    EngineHarness h;
    const int64_t start = 3 * kRing - 1000;  // third lap, 1,000 samples before the end
    h.probe.written() = start;
    h.probe.sent() = start;
    const std::vector<float> data = StreamSamples(start, 3000);
    h.probe.WriteRing(data);

    EXPECT_EQ(h.probe.written(), start + 3000);
    // The tail went to the start of the ring.
    EXPECT_EQ(h.probe.ring()[0], data[1000]);
    EXPECT_EQ(h.probe.ring()[size_t(kRing - 1)], data[999]);
    // Read back across the end, the samples come in order.
    EXPECT_EQ(h.probe.BuildBlock(start, 3000), data);
    EXPECT_EQ(h.probe.BuildBlock(start + 500, kBlock), std::vector<float>(data.begin() + 500, data.begin() + 500 + kBlock));
}

TEST(Ring, AWriteLongerThanTheRingKeepsTheNewestSixtySeconds) {
    EngineHarness h;
    h.probe.written() = 123;
    const int64_t n = kRing + 5000;
    const std::vector<float> data = StreamSamples(123, n);
    h.probe.WriteRing(data);

    EXPECT_EQ(h.probe.written(), 123 + n);  // the live position moves by the whole count
    const int64_t oldest = h.probe.written() - kRing;
    const auto first = h.probe.BuildBlock(oldest, kBlock);
    const auto last = h.probe.BuildBlock(h.probe.written() - kBlock, kBlock);
    EXPECT_EQ(first, std::vector<float>(data.begin() + 5000, data.begin() + 5000 + kBlock));
    EXPECT_EQ(last, std::vector<float>(data.end() - kBlock, data.end()));
}

TEST(Splice, ThreeSecondIdThenSevenTenthsOfSilenceThenTheStreamAgain) {
    EngineHarness h;
    h.Feed(200'000);
    h.engine->IDSamples = MakeID(132'300);
    h.probe.BeginSplice(1000, false);
    ASSERT_EQ(h.probe.spliceStart(), 1000);
    ASSERT_EQ(h.probe.spliceEnd(), 164'170);

    const std::vector<float> air = h.probe.BuildBlock(0, 200'000);
    const auto& id = *h.engine->IDSamples;
    EXPECT_EQ(air[999], StreamSample(999));
    EXPECT_EQ(air[1000], id[0]);
    EXPECT_EQ(air[133'299], id[132'299]);
    for (int64_t p = 133'300; p <= 164'169; ++p) ASSERT_EQ(air[size_t(p)], 0.0f) << p;
    // The stream rejoins at its own timeline position, not where the ID began.
    EXPECT_EQ(air[164'170], StreamSample(164'170));
    EXPECT_EQ(air[199'999], StreamSample(199'999));
}

TEST(Splice, BlocksMeetingTheSpliceEdges) {
    EngineHarness h;
    h.Feed(70'000);
    h.engine->IDSamples = MakeID(10'000);
    h.probe.BeginSplice(20'000, true);  // covers [20,000, 60,870)
    const auto& id = *h.engine->IDSamples;

    // A block that starts before the splice: stream, then the ID from its first sample.
    const auto before = h.probe.BuildBlock(19'000, kBlock);
    EXPECT_EQ(before[999], StreamSample(19'999));
    EXPECT_EQ(before[1000], id[0]);
    EXPECT_EQ(before[kBlock - 1], id[size_t(kBlock - 1 - 1000)]);

    // Across the end of the ID into the silence.
    const auto across = h.probe.BuildBlock(29'000, kBlock);
    EXPECT_EQ(across[999], id[9'999]);
    EXPECT_EQ(across[1000], 0.0f);

    // A block ending after the splice carries the stream from the splice end on.
    const auto after = h.probe.BuildBlock(60'000, kBlock);
    EXPECT_EQ(after[869], 0.0f);
    EXPECT_EQ(after[870], StreamSample(60'870));
    // A block wholly outside is pure stream.
    EXPECT_EQ(h.probe.BuildBlock(10'000, kBlock), StreamSamples(10'000, kBlock));
}

TEST(Splice, NeverStartsBehindTheAirPosition) {
    EngineHarness h;
    h.Feed(100'000);
    h.probe.sent() = 40'000;
    h.engine->IDSamples = MakeID(5000);
    h.probe.BeginSplice(10'000, false);
    EXPECT_EQ(h.probe.spliceStart(), 40'000);
    EXPECT_EQ(h.probe.spliceEnd(), 40'000 + 5000 + 30'870);
    EXPECT_EQ(h.probe.BuildBlock(40'000, 1)[0], (*h.engine->IDSamples)[0]);
}

// Ten seconds of look-ahead keep the air and live positions apart, so a splice
// placed at the wrong one of them shows.
TEST(Splice, TheIdsFirstSampleLandsExactlyWhereTheSpliceStarts) {
    struct Case {
        const char* name;
        int64_t cue;  // -1: ID Now
        int64_t expectedStart;
    } cases[] = {
        {"ID Now: at the air position, not live", -1, 40'000},
        {"a cue ahead of the air", 100'001, 100'001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        h.Feed(40'000 + 441'000);
        h.probe.sent() = 40'000;
        h.engine->IDSamples = MakeID(5000);
        if (c.cue < 0)
            h.engine->PlayIDNow();
        else
            h.probe.BeginSplice(c.cue, false);
        EXPECT_EQ(h.probe.spliceStart(), c.expectedStart);
        EXPECT_EQ(h.probe.BuildBlock(c.expectedStart - 1, 2),
                  (std::vector<float>{StreamSample(c.expectedStart - 1), (*h.engine->IDSamples)[0]}));
    }
}

TEST(Splice, WithoutAStationIdNothingIsSetAndTheReasonIsLogged) {
    EngineHarness h;
    h.engine->PlayIDNow();
    h.probe.BeginSplice(0, false);
    EXPECT_FALSE(h.engine->IDPlaying());
    EXPECT_EQ(h.probe.spliceStart(), -1);
    const std::string msg = "Unable to play Station ID: no Station ID file is loaded";
    EXPECT_EQ(h.log, (std::vector<std::string>{msg, msg}));
}

TEST(Splice, TheSpliceKeepsTheIdItStartedWith) {
    EngineHarness h;
    h.engine->IDSamples = MakeID(1000);
    const auto original = h.engine->IDSamples;
    h.engine->PlayIDNow();
    h.engine->IDSamples = MakeID(50'000);  // an hourly reload during the splice
    EXPECT_EQ(h.probe.spliceID(), original);
    EXPECT_EQ(h.probe.spliceEnd(), 1000 + 30'870);
}

TEST(Splice, PlayIdNowWhileOneIsSetChangesNothing) {
    EngineHarness h;
    h.engine->IDSamples = MakeID(1000);
    h.probe.sent() = 7;
    h.probe.written() = 7;
    h.engine->PlayIDNow();
    ASSERT_TRUE(h.engine->IDPlaying());
    h.probe.sent() = 500;
    h.engine->PlayIDNow();
    EXPECT_EQ(h.probe.spliceStart(), 7);
    // Each press is answered, with what will be heard.
    EXPECT_EQ(h.log, (std::vector<std::string>{"ID Now: no audio output plays; the Station ID plays once one does",
                                               "ID Now: no audio output plays; the Station ID plays once one does"}));
}

TEST(SpliceLog, AnnouncedOnceWhenItsFirstBlockIsQueuedAndEndedByTheBlockReachingItsEnd) {
    EngineHarness h;
    h.engine->IDSamples = MakeID(4000);
    h.probe.BeginSplice(3000, true);  // [3,000, 37,870)
    h.probe.UpdateSpliceLog(0, kBlock);  // ends at 2,205: before the splice
    EXPECT_TRUE(h.log.empty());
    h.probe.UpdateSpliceLog(2205, kBlock);
    h.probe.UpdateSpliceLog(4410, kBlock);
    EXPECT_EQ(h.log, std::vector<std::string>{"Played Station ID (Manual)"});
    h.probe.UpdateSpliceLog(37'870 - kBlock - 1, kBlock);  // ends one short of the splice end
    EXPECT_TRUE(h.engine->IDPlaying());
    h.probe.UpdateSpliceLog(37'870 - kBlock, kBlock);  // ends exactly at it
    EXPECT_FALSE(h.engine->IDPlaying());
    EXPECT_EQ(h.probe.spliceID(), nullptr);
    EXPECT_EQ(h.log, (std::vector<std::string>{"Played Station ID (Manual)", "Returned to VEK Stream", "<IDFinished>"}));
}

TEST(SpliceLog, AnnouncedByTheFirstBlockThatReachesIntoIt) {
    struct Case {
        const char* name;
        int64_t blockEnd;
        bool announced;
    } cases[] = {
        {"a block ending exactly at the splice start", 3000, false},
        {"a block ending one sample into it", 3001, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        h.engine->IDSamples = MakeID(4000);
        h.probe.BeginSplice(3000, false);
        h.probe.UpdateSpliceLog(c.blockEnd - kBlock, kBlock);
        EXPECT_EQ(h.log, c.announced ? std::vector<std::string>{"Played Station ID (Auto Tone)"}
                                     : std::vector<std::string>{});
    }
}

// A jump of the air position (the overrun rule) can carry it into the splice
// range or past it. Only a splice of which some ID sample still airs counts as
// played; either way the splice ends, and IDFinished is raised, once.
TEST(SpliceLog, AJumpOfTheAirPositionIntoOrPastTheSplice) {
    const std::string played = "Played Station ID (Auto Tone)", returned = "Returned to VEK Stream",
                      skipped = "Skipped Station ID (Auto Tone): the air position jumped past it";
    struct Case {
        const char* name;
        int64_t idLength;    // the splice starts at 1,000
        int64_t firstBlock;  // where the air lands
        std::vector<std::string> logAfterFirst;
        std::vector<std::string> logAtEnd;
    } cases[] = {
        {"onto the ID's last sample", 100, 1099, {played}, {played, returned, "<IDFinished>"}},
        {"one past it, into the silence", 100, 1100, {skipped}, {skipped, "<IDFinished>"}},
        {"past the whole range", 100, 500'000, {skipped, "<IDFinished>"}, {skipped, "<IDFinished>"}},
        // No jump at all: an empty ID's splice is queued in turn, from its start.
        {"an empty ID, reached in turn", 0, 1000, {played}, {played, returned, "<IDFinished>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        h.engine->IDSamples = MakeID(c.idLength);
        h.probe.BeginSplice(1000, false);
        h.probe.UpdateSpliceLog(c.firstBlock, kBlock);
        EXPECT_EQ(h.log, c.logAfterFirst);
        for (int64_t start = c.firstBlock + kBlock; h.engine->IDPlaying(); start += kBlock)
            h.probe.UpdateSpliceLog(start, kBlock);
        EXPECT_EQ(h.log, c.logAtEnd);
        EXPECT_EQ(h.idFinished, 1);
        EXPECT_EQ(h.probe.spliceID(), nullptr);
    }
}

TEST(SpliceLog, WorksWithNoHandlersAttached) {
    EngineHarness h;
    h.engine->Log = nullptr;
    h.engine->IDFinished = nullptr;
    h.engine->IDSamples = MakeID(100);
    h.probe.BeginSplice(0, false);  // [0, 30,970)
    h.probe.UpdateSpliceLog(0, kBlock);
    EXPECT_TRUE(h.engine->IDPlaying());
    h.probe.UpdateSpliceLog(30'970 - kBlock, kBlock);
    EXPECT_FALSE(h.engine->IDPlaying());
    h.engine->IDSamples = nullptr;
    h.engine->PlayIDNow();  // the refusal with nobody listening
    EXPECT_FALSE(h.engine->IDPlaying());
}
