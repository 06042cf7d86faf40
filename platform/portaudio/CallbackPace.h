#pragma once

#include <algorithm>
#include <cstdint>

namespace platform {

// Holds an audio callback to `factor` times real time. A device that takes
// audio faster than it plays it (ALSA's null PCM, some virtual devices) calls
// its callback back to back, and the thread would spin a core; one that keeps
// real time never has to wait.
//
// The callback may take a burst at once: `burstSeconds` of frames, or four of
// its largest callbacks if more, enough for a device filling its own buffer
// at the start. After that it earns frames at `factor` times the sample rate
// and waits out whatever it took ahead of that. Time is given, never read,
// so the arithmetic is the same on any machine.
class CallbackPace {
public:
    // No wait is ever longer than this, so stopping a stream never waits long
    // on its callback.
    static constexpr double kLongestWait = 0.05;

    CallbackPace(double sampleRate, double factor, double burstSeconds)
        : mRate(factor * sampleRate), mBurstFrames(burstSeconds * sampleRate) {}

    // The next callback is the first since the stream started.
    void Restart() { mStarted = false; }

    // A callback at `nowNs` (a steady clock's nanoseconds) took `frames`: the
    // seconds it should now wait.
    double Took(int64_t nowNs, unsigned long frames) {
        mLargestCallback = std::max(mLargestCallback, frames);
        const double burst = std::max(mBurstFrames, 4.0 * double(mLargestCallback));
        if (!mStarted) mCredit = burst;
        else mCredit = std::min(burst, mCredit + double(nowNs - mLastNs) * 1e-9 * mRate);
        mStarted = true;
        mLastNs = nowNs;
        mCredit -= double(frames);
        if (mCredit >= 0.0) return 0.0;
        return std::min(-mCredit / mRate, kLongestWait);
    }

private:
    double mRate;
    double mBurstFrames;
    bool mStarted = false;
    double mCredit = 0.0;  // frames the callback may still take at once
    int64_t mLastNs = 0;
    unsigned long mLargestCallback = 0;
};

}  // namespace platform
