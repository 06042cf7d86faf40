#include "engine/CueDetector.h"

#include <algorithm>
#include <cmath>

namespace engine {

namespace {

// Window classes.
constexpr int64_t kSilence = 0;
constexpr int64_t kTone = 1;
constexpr int64_t kOther = 2;

// 2π as the thresholds below were tuned with: 15 digits, not full precision.
constexpr double kTwoPi = 6.28318530717958;

constexpr double kSilentMeanSquare = 3.24e-6;  // an RMS level of 0.0018, about -54.9 dBFS
constexpr double kToneAmplitude = 0.02;        // least 50 Hz amplitude of a tone window
constexpr double kToneShare = 0.8;             // least share of the window's power at 50 Hz

// The shape of a cue, in windows.
constexpr int64_t kQuietWindows = 4;      // at least this much silence before it
constexpr int64_t kMaxOtherWindows = 2;   // at most this many mixed windows on either side of the tone
constexpr int64_t kMinToneWindows = 6;
constexpr int64_t kMaxToneWindows = 20;
constexpr int64_t kTailWindows = 2;       // silence that closes it

// Position arithmetic that wraps instead of overflowing, so no start handed
// in can make the sum undefined.
int64_t Offset(int64_t position, int64_t delta) {
    return static_cast<int64_t>(static_cast<uint64_t>(position) + static_cast<uint64_t>(delta));
}

}  // namespace

CueDetector::CueDetector(int64_t rate) {
    // Below 50 Hz there is no whole sample in a reference period; such a
    // detector stays inert rather than divide by zero or read an empty table.
    if (rate >= 50) {
        mBlock = rate / 20;
        mPeriod = rate / 50;
        mCos.resize(static_cast<size_t>(mPeriod));
        mSin.resize(static_cast<size_t>(mPeriod));
        for (int64_t i = 0; i < mPeriod; ++i) {
            const double angle = kTwoPi * static_cast<double>(i) / static_cast<double>(mPeriod);
            mCos[static_cast<size_t>(i)] = std::cos(angle);
            mSin[static_cast<size_t>(i)] = std::sin(angle);
        }
    }
    ResetState();
}

namespace {

// The lanes' total, always added in the same order.
double Total(const double (&lanes)[4]) {
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

}  // namespace

void CueDetector::ClearBlock() {
    std::fill_n(mEnergy, kLanes, 0.0);
    std::fill_n(mRe, kLanes, 0.0);
    std::fill_n(mIm, kLanes, 0.0);
    mFill = 0;
}

// Adds `count` samples to the block's sums, the first of them being sample
// mFill of the block. The whole groups of kLanes in the middle carry no
// dependency from one sample to the next, so they vectorise.
void CueDetector::Accumulate(const float* x, const double* cosine, const double* sine, int64_t count) {
    // Local copies stay in registers for the loop.
    double energy[kLanes], re[kLanes], im[kLanes];
    std::copy_n(mEnergy, kLanes, energy);
    std::copy_n(mRe, kLanes, re);
    std::copy_n(mIm, kLanes, im);
    const auto add = [&](int64_t lane, int64_t j) {
        const double v = x[j];
        energy[lane] += v * v;
        re[lane] += v * cosine[j];
        im[lane] -= v * sine[j];
    };
    int64_t j = 0;
    for (; j < count && (mFill + j) % kLanes != 0; ++j) add((mFill + j) % kLanes, j);
    for (; j + kLanes <= count; j += kLanes) {
        for (int64_t lane = 0; lane < kLanes; ++lane) add(lane, j + lane);
    }
    for (; j < count; ++j) add((mFill + j) % kLanes, j);
    std::copy_n(energy, kLanes, mEnergy);
    std::copy_n(re, kLanes, mRe);
    std::copy_n(im, kLanes, mIm);
}

int64_t CueDetector::Process(std::span<const float> samples, int64_t start) {
    if (samples.empty() || mPeriod == 0) return -1;

    // The reference phase is that of the absolute position, never negative.
    int64_t k = start % mPeriod;
    if (k < 0) k += mPeriod;

    const float* data = samples.data();
    const auto n = static_cast<int64_t>(samples.size());
    int64_t result = -1;
    int64_t i = 0;
    while (i < n) {
        // A run stops at the end of the buffer, of the block or of the
        // reference period, whichever comes first, so the inner loops check
        // none of them.
        const int64_t run = std::min({n - i, mBlock - mFill, mPeriod - k});
        Accumulate(data + i, mCos.data() + k, mSin.data() + k, run);
        i += run;
        k += run;
        if (k == mPeriod) k = 0;
        mFill += run;
        if (mFill == mBlock) {
            const int64_t r = EndBlock(Offset(start, i - mBlock));
            if (r >= 0) result = r;
        }
    }
    return result;
}

void CueDetector::ResetState() {
    ClearBlock();
    mPrevEnergy = mPrevRe = mPrevIm = 0.0;
    mHavePrev = false;
    mState = 0;
    mRun = 0;
    mSilentWindows = 0;
}

double CueDetector::SilentSeconds() const {
    return static_cast<double>(mSilentWindows) * 0.05;
}

int64_t CueDetector::EndBlock(int64_t position) {
    const double blockEnergy = Total(mEnergy);
    const double blockRe = Total(mRe);
    const double blockIm = Total(mIm);
    const double energy = blockEnergy + mPrevEnergy;
    const double re = blockRe + mPrevRe;
    const double im = blockIm + mPrevIm;
    mPrevEnergy = blockEnergy;
    mPrevRe = blockRe;
    mPrevIm = blockIm;
    ClearBlock();

    // The first block after a reset only fills the window.
    if (!mHavePrev) {
        mHavePrev = true;
        return -1;
    }

    // At 44,100 Hz the window holds exactly five reference periods, so this is
    // the 50 Hz bin of the window's discrete Fourier transform.
    const auto count = static_cast<double>(2 * mBlock);
    const double meanSquare = energy / count;
    const double magnitude = std::sqrt(re * re + im * im);
    const double amplitude = 2.0 * magnitude / count;

    int64_t windowClass = kOther;
    if (meanSquare < kSilentMeanSquare) {
        windowClass = kSilence;
    } else if (amplitude > kToneAmplitude && (amplitude * amplitude / 2.0) / meanSquare > kToneShare) {
        windowClass = kTone;
    }

    if (windowClass == kSilence) {
        mSilentWindows += 1;
    } else {
        mSilentWindows = 0;
    }
    return StepState(windowClass, position);
}

void CueDetector::ResetMatch(int64_t windowClass) {
    mState = 0;
    // A silent window that breaks a match already counts towards the next quiet run.
    mRun = windowClass == kSilence ? 1 : 0;
}

int64_t CueDetector::StepState(int64_t windowClass, int64_t position) {
    switch (mState) {
    case 0:  // waiting for quiet
        if (windowClass == kSilence) {
            mRun += 1;
        } else if (mRun >= kQuietWindows) {
            // The window that ends the quiet run marks the cue, and may itself be
            // the first mixed window before the tone.
            mToneStart = position;
            mPre = 0;
            mTone = 0;
            mState = 1;
            return StepState(windowClass, position);
        } else {
            mRun = 0;
        }
        break;

    case 1:  // quiet seen, expecting the tone
        if (windowClass == kSilence) {
            ResetMatch(windowClass);
        } else if (windowClass == kTone) {
            mTone = 1;
            mState = 2;
        } else {
            mPre += 1;
            if (mPre > kMaxOtherWindows) ResetMatch(windowClass);
        }
        break;

    case 2:  // in the tone
        if (windowClass == kTone) {
            mTone += 1;
            if (mTone > kMaxToneWindows) ResetMatch(windowClass);
        } else if (mTone < kMinToneWindows) {
            ResetMatch(windowClass);
        } else if (windowClass == kSilence) {
            mTail = 1;
            mState = 4;
        } else {
            mPost = 1;
            mState = 3;
        }
        break;

    case 3:  // after the tone
        if (windowClass == kSilence) {
            mTail = 1;
            mState = 4;
        } else if (windowClass == kTone) {
            ResetMatch(windowClass);
        } else {
            mPost += 1;
            if (mPost > kMaxOtherWindows) ResetMatch(windowClass);
        }
        break;

    case 4:  // closing silence
        if (windowClass != kSilence) {
            ResetMatch(windowClass);
            break;
        }
        mTail += 1;
        if (mTail >= kTailWindows) {
            // The completing window is silent, yet the next quiet run starts from zero.
            mState = 0;
            mRun = 0;
            return mToneStart;
        }
        break;

    default:
        break;
    }
    return -1;
}

}  // namespace engine
