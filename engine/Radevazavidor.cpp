// The ring, the positions and the Station ID splice.

#include "engine/Radevazavidor.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/NumberFormat.h"

namespace engine {

Radevazavidor::Radevazavidor(platform::EngineServices& services)
    : mServices(services), mPA(services.CreateAudioLibrary()), mRing(size_t(kRingSamples), 0.0f),
      mRingSamples(kRingSamples), mPumpTimer(services.CreateTimer()) {
    mPumpTimer->SetPeriodMs(20);
    mPumpTimer->SetAction([this] { Pump(); });
}

Radevazavidor::~Radevazavidor() {
    mPumpTimer.reset();
    if (mOut) {
        mOut->Stop();
        mOut->Close();
    }
}

void Radevazavidor::WriteRing(std::span<const float> samples) {
    const int64_t n = int64_t(samples.size());
    if (n == 0) return;
    // Only the newest ring's worth of a longer write can be kept; the live
    // position still advances by the whole count.
    const int64_t keep = std::min(n, mRingSamples);
    const float* src = samples.data() + (n - keep);
    const int64_t first = mWritten + (n - keep);
    const int64_t i = first % mRingSamples;
    const int64_t f = std::min(keep, mRingSamples - i);
    std::memcpy(mRing.data() + i, src, size_t(f) * sizeof(float));
    if (f < keep) std::memcpy(mRing.data(), src + f, size_t(keep - f) * sizeof(float));
    mWritten += n;
}

namespace {

// The loops below run in fixed groups of lanes with no chain from one sample to
// the next, so that the compiler turns each group into vector instructions even
// where it vectorizes only loops of a known length.
constexpr size_t kLanes = 8;

// Keeps the larger of the magnitude's bits. For numbers that aren't negative,
// the IEEE bit patterns order as the values do, so an integer maximum over the
// magnitudes' bits gives the peak and, at the same time, shows whether any
// sample is past full scale, infinite or not a number: all of those have bits
// above those of 1.0.
inline void TakePeakBits(int32_t& peak, float v) {
    const int32_t bits = std::bit_cast<int32_t>(v) & 0x7FFF'FFFF;
    peak = bits > peak ? bits : peak;
}

constexpr int32_t kFullScaleBits = std::bit_cast<int32_t>(1.0f);

// The transmitter gets nothing past full scale and nothing that isn't a
// number, whatever the decoder or the Station ID file made. A NaN fails both
// comparisons of the clamp and is then zeroed with the infinities; every
// sample within full scale, -0.0 included, keeps its exact bits.
inline float GuardFullScale(float v) {
    float clamped = -1.0f > v ? -1.0f : v;
    clamped = 1.0f < clamped ? 1.0f : clamped;
    return std::fabs(v) <= std::numeric_limits<float>::max() ? clamped : 0.0f;
}

// Runs step(lane, sample index) over a block, lane by lane, and returns the
// largest of the lanes.
template <class T, class Step>
T OverLanes(size_t n, Step step) {
    std::array<T, kLanes> lane{};
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (size_t j = 0; j < kLanes; ++j) step(lane[j], i + j);
    for (size_t j = 0; i + j < n; ++j) step(lane[j], i + j);
    T largest{};
    for (T l : lane) largest = l > largest ? l : largest;
    return largest;
}

// The block's peak bits, leaving the samples as they are.
int32_t PeakBits(std::span<const float> x) {
    return OverLanes<int32_t>(x.size(), [x](int32_t& peak, size_t i) { TakePeakBits(peak, x[i]); });
}

// Guards every sample in place and returns the guarded block's peak. Two
// passes: the compiler vectorizes each on its own, but not the two fused.
float GuardAndPeak(std::span<float> x) {
    size_t i = 0;
    for (; i + kLanes <= x.size(); i += kLanes)
        for (size_t j = 0; j < kLanes; ++j) x[i + j] = GuardFullScale(x[i + j]);
    for (; i < x.size(); ++i) x[i] = GuardFullScale(x[i]);
    return OverLanes<float>(x.size(), [x](float& peak, size_t k) {
        const float a = std::fabs(x[k]);
        peak = a > peak ? a : peak;
    });
}

}  // namespace

Radevazavidor::Block Radevazavidor::BuildBlock(int64_t start, int64_t count) {
    const int64_t e = start % mRingSamples;
    const int64_t g = std::min(count, mRingSamples - e);
    const bool spliced = mSpliceStart >= 0 && mSpliceStart < start + count && start < mSpliceEnd;
    if (g == count && !spliced) {
        // The usual block goes out straight from the ring.
        const std::span<const float> view(mRing.data() + e, size_t(count));
        const int32_t peak = PeakBits(view);
        if (peak <= kFullScaleBits) return {view, std::bit_cast<float>(peak)};
    }

    if (mBlock.size() < size_t(count)) mBlock.resize(size_t(count));
    const std::span<float> block(mBlock.data(), size_t(count));
    std::memcpy(block.data(), mRing.data() + e, size_t(g) * sizeof(float));
    if (g < count) std::memcpy(block.data() + g, mRing.data(), size_t(count - g) * sizeof(float));
    if (spliced) {
        // [from, to) is under the splice: the ID up to idEnd, silence after it.
        const int64_t idLength = mSpliceID ? int64_t(mSpliceID->size()) : 0;
        const int64_t from = std::max(start, mSpliceStart);
        const int64_t to = std::min(start + count, mSpliceEnd);
        const int64_t idEnd = std::max(from, std::min(to, mSpliceStart + idLength));
        if (from < idEnd)
            std::memcpy(block.data() + (from - start), mSpliceID->data() + (from - mSpliceStart),
                        size_t(idEnd - from) * sizeof(float));
        std::fill(block.begin() + (idEnd - start), block.begin() + (to - start), 0.0f);
    }
    return {block, GuardAndPeak(block)};
}

void Radevazavidor::BeginSplice(int64_t at, bool manual) {
    if (!IDSamples) {
        RaiseLog([] { return std::string("Unable to play Station ID: no Station ID file is loaded"); });
        return;
    }
    mSpliceID = IDSamples;
    mSpliceStart = std::max(at, mSent);
    mSpliceEnd = mSpliceStart + int64_t(mSpliceID->size()) + kSpliceSilence;
    mSpliceManual = manual;
    mSpliceAnnounced = false;
    mSpliceSkipped = false;
}

void Radevazavidor::PlayIDNow() {
    // Every press is answered in the log at once, with what will be heard.
    const OperatorRequest request(*this);
    if (!mOut) {
        // Nothing can be heard now; the ID set (this one, or a cue's already
        // due) goes with the air and plays once an output does.
        if (IDSamples || mSpliceStart >= 0)
            RaiseLog([] { return std::string("ID Now: no audio output plays; the Station ID plays once one does"); });
        if (mSpliceStart < 0) BeginSplice(mSent, true);
        return;
    }
    if (mSpliceStart >= 0 && (mSpliceManual || mSpliceStart <= mSent)) {
        RaiseLog([] { return std::string("ID Now: a Station ID is already playing"); });
        return;
    }
    if (mSpliceStart >= 0) {
        // A tone cue's Station ID is due. The network's own ID lies under it,
        // so it must play where it is; an ID now would put two back to back,
        // unless it ends before that one begins.
        const int64_t length = IDSamples ? int64_t(IDSamples->size()) + kSpliceSilence : 0;
        if (!IDSamples || mSpliceStart - mSent < length) {
            RaiseLog([&] {
                if (AirWaitsForStream())
                    return std::string("ID Now: a Station ID is due at a tone cue, once the stream plays again");
                const double due = double(mSpliceStart - mSent) / double(kRate) + OutputDelaySeconds();
                return "ID Now: a Station ID is due at a tone cue in " + FormatNumber(due, 1) + " s";
            });
            return;
        }
        mQueuedCues.push_front(mSpliceStart);
        ClearSplice();
        RaiseLog([] { return std::string("ID Now: playing the Station ID now; the tone cue's follows"); });
        BeginSplice(mSent, true);
        return;
    }
    if (IDSamples) RaiseLog([] { return std::string("ID Now: playing the Station ID now"); });
    BeginSplice(mSent, true);
}

void Radevazavidor::ClearSplice() {
    mSpliceStart = -1;
    mSpliceEnd = -1;
    mSpliceID.reset();
    mSpliceSkipped = false;
}

bool Radevazavidor::AirWaitsForStream() const { return !mPlaying && mWritten - mSent < kPreRoll; }

bool Radevazavidor::SpliceOnAir() const { return mSpliceStart >= 0 && mSpliceStart <= mSent && mSent < mSpliceEnd; }

std::string Radevazavidor::IDStatusText() {
    if (!mOut || mOutputDown) return {};
    // With nothing queued the air has stopped, and the device has played out
    // what it was given.
    const bool stopped = mQueueCapacity - mOut->FreeSpace() <= 0;
    const int64_t heard = stopped ? mSent : HeardPosition();
    if (mHeardSpliceStart <= heard && heard < mHeardSpliceEnd) return "Playing Station ID";
    if (mSpliceStart < 0) return {};
    // Set, and not heard yet: it is on its way once the air moves.
    if (AirWaitsForStream() && !SpliceOnAir()) return "Station ID due";
    const int64_t from = std::max(mSpliceStart, heard);
    return "Station ID due in " + FormatNumber(double(from - heard) / double(kRate), 1) + " s";
}

bool Radevazavidor::IDPlaying() const { return mSpliceStart >= 0; }

void Radevazavidor::StartQueuedCue() {
    while (mSpliceStart < 0 && !mQueuedCues.empty()) {
        const int64_t cue = mQueuedCues.front();
        mQueuedCues.pop_front();
        // A cue whose whole splice the air has passed never reaches it; the
        // station's record must still show what became of it.
        const int64_t length = (IDSamples ? int64_t(IDSamples->size()) : 0) + kSpliceSilence;
        if (cue + length <= mSent) {
            LogSkippedCue("the air position jumped past it");
            continue;
        }
        BeginSplice(cue, false);  // with no Station ID loaded, each cue says so
    }
}

void Radevazavidor::LogSkippedCue(const char* why) {
    RaiseLogEvery([&] { return std::string("Skipped Station ID (Auto Tone): ") + why; });
}

void Radevazavidor::SettleSplices() {
    // A splice the air position jumped past is over now, not at the next
    // block, so that a cue waiting behind it is not held up.
    if (mSpliceStart >= 0 && mSent >= mSpliceEnd) UpdateSpliceLog(mSent, 0);
    StartQueuedCue();
}

void Radevazavidor::EmitLog(const std::string& message, LogTopic topic, LogState state, bool always) {
    std::vector<std::string> lines;
    mLogRepeats.Add(message, topic, state, always || mOperatorRequests > 0, mServices.clock().Microseconds(), lines);
    for (const std::string& line : lines) {
        if (Log) Log(line);
    }
}

void Radevazavidor::FlushLogRepeats(bool all) {
    const int64_t now = mServices.clock().Microseconds();
    if (!all && !mLogRepeats.Due(now)) return;
    std::vector<std::string> lines;
    mLogRepeats.Flush(now, all, lines);
    for (const std::string& line : lines) {
        if (Log) Log(line);
    }
}

void Radevazavidor::UpdateSpliceLog(int64_t start, int64_t count) {
    if (mSpliceStart < 0) return;
    if (!mSpliceAnnounced && mSpliceStart < start + count) {
        mSpliceAnnounced = true;
        // Only a jump of the air position lets a block start past the splice
        // start; if it is past every ID sample too, none of the ID went out,
        // and the Station ID log must not claim it did.
        const int64_t idLength = mSpliceID ? int64_t(mSpliceID->size()) : 0;
        mSpliceSkipped = start > mSpliceStart && start >= mSpliceStart + idLength;
        const std::string kind = mSpliceManual ? "Manual" : "Auto Tone";
        // The station's record of each ID, on the air or not, is never held back.
        if (mSpliceSkipped) {
            RaiseLogEvery([&] { return "Skipped Station ID (" + kind + "): the air position jumped past it"; });
        } else {
            // What the window says is on the air follows this stretch as it is heard.
            mHeardSpliceStart = std::max(start, mSpliceStart);
            mHeardSpliceEnd = mSpliceEnd;
            RaiseLogEvery([&] { return "Played Station ID (" + kind + ")"; });
        }
    }
    if (start + count >= mSpliceEnd) {
        const bool aired = !mSpliceSkipped;
        ClearSplice();
        // The splice is over either way; the stream was only left if the ID aired.
        if (aired) {
            mIDJustEnded = true;
            RaiseLogEvery([] { return std::string("Returned to VEK Stream"); }, LogTopic::Air, LogState::Up);
        }
        if (IDFinished) IDFinished();
    }
}

}  // namespace engine
