#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace engine {

// Finds the network's tone cues (a burst of 50 Hz tone framed by silence) in
// the decoded mono stream, and counts how long the stream has been silent.
//
// The samples are cut into 50 ms blocks; each time a block completes, the
// 100 ms window of the previous and the current block is classified as
// silence, tone or other, and a small matcher walks over those classes.
// The reference phase follows the absolute position, so a window whose samples
// arrive over several calls is measured as if it came in one.
//
// Rates below 50 Hz leave no reference period: such a detector is inert
// (Process always returns -1 and nothing is ever counted).
class CueDetector {
public:
    explicit CueDetector(int64_t rate);

    // Runs the matcher over samples whose first sample sits at absolute position `start`;
    // returns the absolute position of a cue completed during this call (the last one if
    // several), or -1. An empty span returns -1 and changes nothing.
    int64_t Process(std::span<const float> samples, int64_t start);

    // Drops any half-matched cue, restarts the block grid with the next sample
    // handed to Process and the silence count from zero.
    void ResetState();

    // Seconds of uninterrupted silence, one window every 50 ms.
    double SilentSeconds() const;

private:
    void ClearBlock();
    void Accumulate(const float* x, const double* cosine, const double* sine, int64_t count);
    int64_t EndBlock(int64_t position);
    int64_t StepState(int64_t windowClass, int64_t position);
    void ResetMatch(int64_t windowClass);

    int64_t mBlock = 0;          // samples per 50 ms block
    int64_t mPeriod = 0;         // samples per period of the 50 Hz reference
    std::vector<double> mCos;    // the reference over one period
    std::vector<double> mSin;

    // Sums of the block being filled, each kept in independent lanes so the
    // compiler can vectorise the per-sample loop. Sample n of the block goes to
    // lane n mod kLanes, so the sums do not depend on how the samples were cut
    // into buffers.
    static constexpr int64_t kLanes = 4;  // as many as Total adds up
    double mEnergy[kLanes] = {};  // x²
    double mRe[kLanes] = {};      // x · cos
    double mIm[kLanes] = {};      // −x · sin
    int64_t mFill = 0;

    // Sums of the previous completed block, the older half of the window.
    bool mHavePrev = false;
    double mPrevEnergy = 0.0;
    double mPrevRe = 0.0;
    double mPrevIm = 0.0;

    // Matcher: state 0 waiting for quiet, 1 quiet seen, 2 in the tone,
    // 3 after the tone, 4 closing silence.
    int64_t mState = 0;
    int64_t mRun = 0;            // silent windows while waiting for quiet
    int64_t mPre = 0;            // other windows before the tone
    int64_t mTone = 0;           // consecutive tone windows
    int64_t mPost = 0;           // other windows after the tone
    int64_t mTail = 0;           // silent windows after the tone
    int64_t mToneStart = 0;      // position of the candidate cue

    int64_t mSilentWindows = 0;  // consecutive silent windows, in any state
};

}  // namespace engine
