// The tone-cue and silence detector on generated signals: silence, tone bursts
// of given level and frequency, and noise, handed over in buffers of many sizes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "engine/CueDetector.h"

using engine::CueDetector;

namespace {

constexpr int64_t kRate = 44'100;
constexpr int64_t kBlock = 2'205;  // 50 ms
constexpr int64_t kWhole = 0;      // a chunk size: everything in one call

// Builds a test signal segment by segment.
class Signal {
public:
    explicit Signal(int64_t rate = kRate) : mRate(rate) {}

    Signal& Zeros(int64_t count) {
        mSamples.insert(mSamples.end(), static_cast<size_t>(count), 0.0f);
        return *this;
    }

    // A sine starting at phase 0 on the segment's first sample.
    Signal& Sine(int64_t count, double amplitude, double hz = 50.0) {
        for (int64_t j = 0; j < count; ++j) {
            const double angle = 2.0 * std::numbers::pi * hz * static_cast<double>(j) / static_cast<double>(mRate);
            mSamples.push_back(static_cast<float>(amplitude * std::sin(angle)));
        }
        return *this;
    }

    // Uniform noise in [-amplitude, amplitude), the same on every platform.
    Signal& Noise(int64_t count, double amplitude, uint32_t seed = 7) {
        std::mt19937 generator(seed);
        for (int64_t j = 0; j < count; ++j) {
            const double unit = static_cast<double>(generator()) / 4294967296.0;
            mSamples.push_back(static_cast<float>(amplitude * (2.0 * unit - 1.0)));
        }
        return *this;
    }

    // Adds a sine starting at phase 0 on sample `from` to the samples already there.
    Signal& Mix(int64_t from, int64_t count, double amplitude, double hz) {
        for (int64_t j = 0; j < count; ++j) {
            const double angle = 2.0 * std::numbers::pi * hz * static_cast<double>(j) / static_cast<double>(mRate);
            mSamples[static_cast<size_t>(from + j)] += static_cast<float>(amplitude * std::sin(angle));
        }
        return *this;
    }

    std::span<const float> samples() const { return mSamples; }
    int64_t size() const { return static_cast<int64_t>(mSamples.size()); }

private:
    int64_t mRate;
    std::vector<float> mSamples;
};

// One second of zeros, a 50 Hz burst, one second of zeros: a cue as the network sends it.
// A 1 kHz sine of amplitude `hum` may sound over the burst: a window holds a
// whole number of its periods, so it adds power to the window and nothing to
// the 50 Hz component.
Signal FramedTone(int64_t toneStart = kRate, int64_t toneLength = 10 * kBlock, double amplitude = 0.5,
                  double hz = 50.0, double hum = 0.0) {
    Signal signal;
    signal.Zeros(toneStart).Sine(toneLength, amplitude, hz).Zeros(kRate);
    if (hum != 0.0) signal.Mix(toneStart, toneLength, hum, 1'000.0);
    return signal;
}

// The 1 kHz amplitude that leaves a 50 Hz tone of amplitude 0.5 the given share of the power.
double HumForShare(double share) {
    return 0.5 * std::sqrt(1.0 / share - 1.0);
}

// A call to Process that reported a cue: the absolute positions of its first
// and last samples, and what it returned.
struct Report {
    int64_t first;
    int64_t last;
    int64_t cue;
};

// Hands `samples` to the detector in buffers of `chunk` samples (kWhole: one
// call), the first at absolute position `start`, and keeps every call that
// returned anything but -1.
std::vector<Report> Feed(CueDetector& detector, std::span<const float> samples, int64_t start,
                         int64_t chunk = kWhole) {
    std::vector<Report> reports;
    const auto total = static_cast<int64_t>(samples.size());
    const int64_t step = chunk == kWhole ? total : chunk;
    for (int64_t offset = 0; offset < total; offset += step) {
        const int64_t count = std::min(step, total - offset);
        const int64_t result = detector.Process(samples.subspan(static_cast<size_t>(offset), static_cast<size_t>(count)),
                                                start + offset);
        if (result != -1) reports.push_back({start + offset, start + offset + count - 1, result});
    }
    return reports;
}

std::vector<int64_t> CuesOf(const std::vector<Report>& reports) {
    std::vector<int64_t> cues;
    for (const auto& report : reports) cues.push_back(report.cue);
    return cues;
}

std::vector<int64_t> CuesIn(const Signal& signal, int64_t start = 0, int64_t chunk = 1'152) {
    CueDetector detector(kRate);
    return CuesOf(Feed(detector, signal.samples(), start, chunk));
}

const std::vector<int64_t> kNoCue;

}  // namespace

TEST(CueDetector, FramedToneIsReportedOnceByTheCallThatCompletesItWhateverTheBufferSizes) {
    const Signal signal = FramedTone();
    for (const int64_t chunk : {int64_t{1}, int64_t{7}, int64_t{441}, kBlock, int64_t{4'096}, kWhole}) {
        SCOPED_TRACE(chunk);
        CueDetector detector(kRate);
        const auto reports = Feed(detector, signal.samples(), 0, chunk);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].cue, 44'100);  // the first sample of block 20
        // Completed by the last sample of block 32, the second silent window after the tone.
        EXPECT_LE(reports[0].first, 72'764);
        EXPECT_GE(reports[0].last, 72'764);
        // A completed cue does not clear the silence count: the 19 silent windows
        // of the closing second all count.
        EXPECT_DOUBLE_EQ(detector.SilentSeconds(), 19 * 0.05);
    }
}

TEST(CueDetector, OnlyATone50HzLoudEnoughAndOfTheRightLengthIsACue) {
    struct Case {
        const char* what;
        int64_t toneStart;
        int64_t toneLength;
        double amplitude;
        double hz;
        std::vector<int64_t> cues;
        double hum = 0.0;
    } cases[] = {
        {"10 blocks", kRate, 10 * kBlock, 0.5, 50.0, {44'100}},
        {"6 blocks: too short", kRate, 6 * kBlock, 0.5, 50.0, kNoCue},
        {"7 blocks: shortest", kRate, 7 * kBlock, 0.5, 50.0, {44'100}},
        {"21 blocks: longest", kRate, 21 * kBlock, 0.5, 50.0, {44'100}},
        {"22 blocks: too long", kRate, 22 * kBlock, 0.5, 50.0, kNoCue},
        {"starts one sample into block 20", 44'101, 10 * kBlock, 0.5, 50.0, {44'100}},
        {"starts late in block 20", 46'100, 10 * kBlock, 0.5, 50.0, {44'100}},
        // Each threshold, 1 % either side of it.
        {"amplitude 0.0198: too faint", kRate, 10 * kBlock, 0.0198, 50.0, kNoCue},
        {"amplitude 0.0202", kRate, 10 * kBlock, 0.0202, 50.0, {44'100}},
        {"79 % of the power at 50 Hz: too little", kRate, 10 * kBlock, 0.5, 50.0, kNoCue, HumForShare(0.79)},
        {"81 % of the power at 50 Hz", kRate, 10 * kBlock, 0.5, 50.0, {44'100}, HumForShare(0.81)},
        {"45 Hz", kRate, 10 * kBlock, 0.5, 45.0, kNoCue},
        {"55 Hz", kRate, 10 * kBlock, 0.5, 55.0, kNoCue},
        {"60 Hz", kRate, 10 * kBlock, 0.5, 60.0, kNoCue},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CuesIn(FramedTone(c.toneStart, c.toneLength, c.amplitude, c.hz, c.hum)), c.cues) << c.what;
    }
}

TEST(CueDetector, TheFrameAllowsTwoMixedWindowsOnEitherSideAndNeedsItsSilence) {
    struct Segment {
        char kind;  // 'z' zeros, 't' a 50 Hz tone of amplitude 0.5, 'n' noise of amplitude 0.1
        int64_t blocks;
    };
    struct Case {
        const char* what;
        std::vector<Segment> segments;
        int64_t cueBlock;  // -1: none
    } cases[] = {
        {"three silent windows before the tone", {{'n', 20}, {'z', 4}, {'t', 10}, {'z', 3}, {'n', 20}}, -1},
        {"four silent windows before the tone", {{'n', 20}, {'z', 5}, {'t', 10}, {'z', 3}, {'n', 20}}, 25},
        {"one silent window after the tone", {{'n', 20}, {'z', 5}, {'t', 10}, {'z', 2}, {'n', 20}}, -1},
        {"roomy frame", {{'n', 20}, {'z', 6}, {'t', 10}, {'z', 4}, {'n', 20}}, 26},
        {"noise on the tone's first block", {{'z', 20}, {'n', 1}, {'t', 10}, {'z', 20}}, 20},
        {"noise on the tone's first two blocks", {{'z', 20}, {'n', 2}, {'t', 10}, {'z', 20}}, -1},
        {"noise on the block after the tone", {{'z', 20}, {'t', 10}, {'n', 1}, {'z', 20}}, 20},
        {"noise on the two blocks after the tone", {{'z', 20}, {'t', 10}, {'n', 2}, {'z', 20}}, -1},
        // A click after a quiet run starts a match that the following silence
        // breaks; that breaking window is the first of the next quiet run.
        {"click, then four silent windows", {{'z', 20}, {'n', 1}, {'z', 5}, {'t', 10}, {'z', 20}}, 26},
        {"click, then three silent windows", {{'z', 20}, {'n', 1}, {'z', 4}, {'t', 10}, {'z', 20}}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Signal signal;
        uint32_t seed = 1;
        for (const auto& segment : c.segments) {
            const int64_t count = segment.blocks * kBlock;
            if (segment.kind == 'z') signal.Zeros(count);
            if (segment.kind == 't') signal.Sine(count, 0.5);
            if (segment.kind == 'n') signal.Noise(count, 0.1, seed++);
        }
        EXPECT_EQ(CuesIn(signal), c.cueBlock < 0 ? kNoCue : std::vector<int64_t>{c.cueBlock * kBlock});
    }
}

TEST(CueDetector, TheNextCueNeedsAQuietRunOfItsOwn) {
    // The window that completes a cue is silent but does not start the next
    // quiet run; the silent windows that follow it do.
    struct Case {
        int64_t gap;  // blocks of zeros between the two tones
        bool second;
    } cases[] = {{6, false}, {7, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gap);
        Signal signal;
        signal.Zeros(20 * kBlock).Sine(10 * kBlock, 0.5).Zeros(c.gap * kBlock).Sine(10 * kBlock, 0.5).Zeros(kRate);
        std::vector<int64_t> expected{20 * kBlock};
        if (c.second) expected.push_back((30 + c.gap) * kBlock);
        EXPECT_EQ(CuesIn(signal), expected);
    }
}

TEST(CueDetector, SeveralCuesInOneCallReturnTheLast) {
    Signal signal;
    signal.Zeros(kRate).Sine(10 * kBlock, 0.5).Zeros(kRate).Sine(10 * kBlock, 0.5).Zeros(kRate);
    const int64_t second = kRate + 10 * kBlock + kRate;
    EXPECT_EQ(CuesIn(signal, 0, kBlock), (std::vector<int64_t>{44'100, second}));
    EXPECT_EQ(CuesIn(signal, 0, kWhole), (std::vector<int64_t>{second}));
}

TEST(CueDetector, SilentSecondsCountsWindowsOfZerosAndDropsOnTheFirstSoundingOne) {
    CueDetector detector(kRate);
    Signal zeros;
    zeros.Zeros(601 * kBlock);
    Signal noise;
    noise.Noise(kBlock, 0.1);
    EXPECT_DOUBLE_EQ(detector.SilentSeconds(), 0.0);

    int64_t position = 0;
    for (const int64_t blocks : {1, 2, 3, 7, 601}) {
        SCOPED_TRACE(blocks);
        detector.ResetState();
        EXPECT_DOUBLE_EQ(detector.SilentSeconds(), 0.0);
        Feed(detector, zeros.samples().first(static_cast<size_t>(blocks * kBlock)), position, 1'000);
        position += blocks * kBlock;
        // The first block after a reset only fills the window.
        EXPECT_DOUBLE_EQ(detector.SilentSeconds(), static_cast<double>(blocks - 1) * 0.05);

        Feed(detector, noise.samples(), position);
        position += kBlock;
        EXPECT_DOUBLE_EQ(detector.SilentSeconds(), 0.0);
    }
}

TEST(CueDetector, SilenceEndsAtAnRmsLevelOf0_0018) {
    struct Case {
        double rms;
        double silentSeconds;
    } cases[] = {
        // 1 % either side of the threshold in RMS, 1.1 % in mean square.
        {0.00179, 4 * 0.05},  // still silence: the run goes on
        {0.00181, 0.0},       // other: the run ends
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rms);
        Signal signal;
        // 1 kHz over a window is exactly 100 periods, so its mean square is rms².
        signal.Zeros(3 * kBlock).Sine(2 * kBlock, c.rms * std::numbers::sqrt2, 1'000.0);
        CueDetector detector(kRate);
        Feed(detector, signal.samples(), 0);
        EXPECT_DOUBLE_EQ(detector.SilentSeconds(), c.silentSeconds);
    }
}

TEST(CueDetector, ResetStateDropsAHalfMatchedCueAndRestartsTheSilenceCount) {
    const Signal signal = FramedTone();
    struct Case {
        int64_t resetAfter;     // blocks processed before the reset
        int64_t silentWindows;  // counted at the end (19 without a reset)
    } cases[] = {
        {21, 19},  // end of block 20: tone expected
        {30, 19},  // end of block 29: in the tone
        {31, 18},  // end of block 30: after the tone
        {32, 17},  // end of block 31: one closing silent window seen
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resetAfter);
        const auto split = static_cast<size_t>(c.resetAfter * kBlock);
        CueDetector detector(kRate);
        EXPECT_EQ(CuesOf(Feed(detector, signal.samples().first(split), 0, 1'152)), kNoCue);
        detector.ResetState();
        EXPECT_DOUBLE_EQ(detector.SilentSeconds(), 0.0);
        EXPECT_EQ(CuesOf(Feed(detector, signal.samples().subspan(split), c.resetAfter * kBlock, 1'152)), kNoCue);
        EXPECT_DOUBLE_EQ(detector.SilentSeconds(), static_cast<double>(c.silentWindows) * 0.05);
    }
}

TEST(CueDetector, ResetStateRestartsTheBlockGridAtTheNextSample) {
    CueDetector detector(kRate);
    Signal lead;
    lead.Zeros(1'000);
    Feed(detector, lead.samples(), 0);
    detector.ResetState();
    // The tone starts at 45,100: on the new grid that is the first sample of a
    // block, on the old one it would sit inside the block from 44,100.
    const auto reports = Feed(detector, FramedTone().samples(), 1'000, 1'152);
    EXPECT_EQ(CuesOf(reports), (std::vector<int64_t>{45'100}));
}

TEST(CueDetector, ReferencePhaseFollowsTheAbsolutePosition) {
    // Buffers of half a reference period or less: a phase that restarted with
    // every call would lose the tone.
    const Signal signal = FramedTone();
    for (const int64_t start : {int64_t{1'000'000'000'000} + 123, int64_t{-44'000},
                                std::numeric_limits<int64_t>::max() - 200'000}) {
        for (const int64_t chunk : {int64_t{441}, int64_t{7}}) {
            SCOPED_TRACE(::testing::Message() << "start " << start << ", chunk " << chunk);
            CueDetector detector(kRate);
            EXPECT_EQ(CuesOf(Feed(detector, signal.samples(), start, chunk)), (std::vector<int64_t>{start + 44'100}));
        }
    }
}

TEST(CueDetector, ACueAtNegativePositionsIsMatchedButNotReported) {
    // The engine never goes below position 0, but a negative start must still
    // give an in-range phase. The first tone lies below 0: a cue there cannot be
    // told from "none", yet it is matched and leaves too little quiet for a
    // second tone 6 blocks later; 7 blocks later the second one is found.
    const int64_t start = -25 * kBlock - 13;
    for (const int64_t gap : {6, 7}) {
        Signal signal;
        signal.Zeros(20 * kBlock).Sine(10 * kBlock, 0.5).Zeros(gap * kBlock).Sine(10 * kBlock, 0.5).Zeros(kRate);
        const std::vector<int64_t> expected = gap == 7 ? std::vector<int64_t>{start + 37 * kBlock} : kNoCue;
        for (const int64_t chunk : {int64_t{441}, int64_t{7}, kWhole}) {
            SCOPED_TRACE(::testing::Message() << "gap " << gap << ", chunk " << chunk);
            CueDetector detector(kRate);
            EXPECT_EQ(CuesOf(Feed(detector, signal.samples(), start, chunk)), expected);
        }
    }
}

TEST(CueDetector, AnEmptyBufferChangesNothing) {
    const Signal signal = FramedTone();
    const auto half = static_cast<size_t>(50'000);  // inside the tone
    CueDetector detector(kRate);
    EXPECT_EQ(detector.Process({}, 0), -1);
    Feed(detector, signal.samples().first(half), 0, 1'152);
    const double silent = detector.SilentSeconds();
    for (const int64_t start : {std::numeric_limits<int64_t>::min(), int64_t{-1}, int64_t{12'345}}) {
        EXPECT_EQ(detector.Process({}, start), -1);
        EXPECT_EQ(detector.Process(signal.samples().subspan(half, 0), start), -1);
    }
    EXPECT_EQ(detector.SilentSeconds(), silent);
    EXPECT_EQ(CuesOf(Feed(detector, signal.samples().subspan(half), 50'000, 1'152)), (std::vector<int64_t>{44'100}));
}

TEST(CueDetector, BlockAndReferenceFollowTheRate) {
    // At 8 kHz a block is 400 samples and a reference period 160.
    constexpr int64_t rate = 8'000;
    Signal signal(rate);
    signal.Zeros(rate).Sine(10 * 400, 0.5).Zeros(rate);
    CueDetector detector(rate);
    EXPECT_EQ(CuesOf(Feed(detector, signal.samples(), 0, 333)), (std::vector<int64_t>{8'000}));
}

TEST(CueDetector, RatesBelow50HzLeaveAnInertDetector) {
    const Signal signal = FramedTone();
    for (const int64_t rate : {int64_t{49}, int64_t{19}, int64_t{0}, int64_t{-44'100}}) {
        SCOPED_TRACE(rate);
        CueDetector detector(rate);
        EXPECT_EQ(CuesOf(Feed(detector, signal.samples(), 0, 1'152)), kNoCue);
        EXPECT_EQ(detector.Process(signal.samples(), 0), -1);
        EXPECT_DOUBLE_EQ(detector.SilentSeconds(), 0.0);
        detector.ResetState();
        EXPECT_DOUBLE_EQ(detector.SilentSeconds(), 0.0);
    }
}
