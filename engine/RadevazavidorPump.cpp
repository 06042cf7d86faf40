// The output pump: every 20 ms it keeps the air position within reach of live,
// waits for the pre-roll and keeps six 50 ms blocks queued in the output.

#include <algorithm>
#include <array>
#include <cmath>

#include "engine/NumberFormat.h"
#include "engine/Radevazavidor.h"
#include "engine/Text.h"

namespace engine {

void Radevazavidor::Pump() {
    ConnectionChecks();
    OutputChecks();
    FlushLogRepeats(false);
    const int64_t now = mServices.clock().Microseconds();
    if (!mOut) {
        // Nothing is on the air, and no splice can be: the air position is
        // kept within the catch-up limits all the same, so that the air comes
        // back near live, and a splice it leaves behind is settled at once.
        if (mWritten - mSent > kCatchUpThreshold) {
            mSent = mWritten - kCatchUpTarget;
            // An "ID Now" waiting for an output goes with the air, to play
            // as soon as one does.
            if (mSpliceStart >= 0 && mSpliceManual && !mSpliceAnnounced) BeginSplice(mSent, true);
            SettleSplices();
        }
        mLastAirTime = now;  // no output: the stream is not to blame
        UpdateReading();
        return;
    }

    if (mWritten - mSent > kCatchUpThreshold && mSpliceStart < 0) {
        mSent = mWritten - kCatchUpTarget;
        RaiseLog([] {
            return "Skipped ahead to keep the stream within " + FormatNumber(double(kCatchUpTarget) / kRate, 0) +
                   " s of live";
        });
        SettleSplices();
    }
    // While a splice holds the catch-up back, the ring still must not be
    // overwritten under the air position.
    if (mWritten - mSent > mRingSamples - kRate) {
        mSent = mWritten - kCatchUpTarget;
        RaiseLog([] { return std::string("Audio output fell behind; skipped ahead"); });
        SettleSplices();
    }

    StartQueuedCue();
    if (!mPlaying && mWritten - mSent >= kPreRoll) {
        mPlaying = true;
        if (mRanDry) {
            mRanDry = false;
            // Under a Station ID the stream comes back behind it, when
            // "Returned to VEK Stream" says so.
            if (!SpliceOnAir())
                RaiseState(LogTopic::Air, LogState::Up, [] { return std::string("Stream audio back on the air"); });
        }
    }
    // Before the pre-roll only a Station ID that has begun goes on the air.
    if (!mPlaying && !SpliceOnAir()) {
        UpdateReading();
        return;
    }

    int64_t queued = mQueueCapacity - mOut->FreeSpace();
    // The air has what it wants: a full queue, or a block the stream could give.
    bool fed = queued >= kQueueDepth;
    mIDJustEnded = false;
    while (queued < kQueueDepth) {
        StartQueuedCue();
        if (!SpliceOnAir()) {
            // Stream audio goes out only while the stream plays: after a
            // Station ID in dead air it waits for a fresh pre-roll.
            if (!mPlaying || mWritten - mSent < kBlock) break;
        } else if (mWritten - mSent < kBlock) {
            // A Station ID that has begun plays to its end whatever the
            // stream does: where the stream has nothing yet, the ring gets
            // silence, and what the stream sends later follows it.
            PadRing(mSent + kBlock);
        }
        const Block block = BuildBlock(mSent, kBlock);
        fed = true;
        // A refused block is built again from the same position next time.
        if (!mOut->AddFloatAudioStereo(block.samples, block.samples)) break;
        if (mOut->IsStreamActive() != 1) mOut->Start();

        mMeterStarts[size_t(mMeterHead)] = mSent;
        mMeterPeaks[size_t(mMeterHead)] = block.peak;
        mMeterHead = (mMeterHead + 1) % kMeterSlots;

        UpdateSpliceLog(mSent, kBlock);
        mSent += kBlock;
        ++queued;
    }
    if (fed) mLastAirTime = now;
    // A drained buffer needs a fresh pre-roll before output resumes. Dead air
    // after a Station ID is news, even if it was dead air before it.
    if (!SpliceOnAir() && (!mPlaying || mWritten - mSent < kBlock)) {
        if (mPlaying || mIDJustEnded) {
            mRanDry = true;
            RaiseState(LogTopic::Air, LogState::Down,
                       [] { return std::string("Stream ran dry: dead air until 2.5 s of audio are buffered"); });
        }
        mPlaying = false;
    }
    LogOutputShortfall();
    UpdateReading();
}

void Radevazavidor::PadRing(int64_t to) {
    static const std::array<float, size_t(kBlock)> silence{};
    WriteRing(std::span(silence).first(size_t(std::clamp<int64_t>(to - mWritten, 0, kBlock))));
    // The cue detector's blocks follow the positions: a hole starts them afresh.
    mDetector.ResetState();
}

// Silence that the output played while the air was playing, with blocks in
// the ring for it, is a gap of the program's own: the pump was held up for
// longer than the queue and the device's buffer cover. Read after this run
// queued its blocks, the count holds all the silence that plays before them,
// so the dead air after the stream ran dry (or before the first block) is
// never taken for a gap when the air comes back.
void Radevazavidor::LogOutputShortfall() {
    const int64_t silent = mOut->UnderrunFrames();
    if (mWatchGaps && silent > mUnderrunSeen) {
        const double seconds = double(silent - mUnderrunSeen) / double(kRate);
        RaiseLog([&] {
            return "Audio output ran short: " + FormatNumber(seconds, 2) +
                   " s of silence on the air (the program was held up)";
        });
    }
    mUnderrunSeen = silent;
    // A Station ID on the air in dead air is air too.
    mWatchGaps = mPlaying || SpliceOnAir();
}

float Radevazavidor::TakeMeterPeak() {
    if (!mOut) return 0.0f;
    const int64_t heard = HeardPosition();
    if (heard <= mMeterHeard) return 0.0f;
    float peak = 0.0f;
    for (int i = 0; i < kMeterSlots; ++i) {
        const int64_t s = mMeterStarts[size_t(i)];
        if (mMeterHeard <= s && s < heard && mMeterPeaks[size_t(i)] > peak) peak = mMeterPeaks[size_t(i)];
    }
    mMeterHeard = heard;
    return peak;
}

int64_t Radevazavidor::HeardPosition() {
    return int64_t(double(mSent) - std::round(OutputDelaySeconds() * kRate));
}

double Radevazavidor::LookaheadSeconds() const { return double(mWritten - mSent) / double(kRate); }

double Radevazavidor::OutputDelaySeconds() {
    if (!mOut) return 0.0;
    return double((mQueueCapacity - mOut->FreeSpace()) * kBlock) / double(kRate) + mOutputLatency;
}

std::string Radevazavidor::StatusText() {
    // Whatever the stream does, nothing is on the air.
    // The UTF-8 bytes of "…" and "·" themselves, whatever the compiler's character set.
    if (mOutputDown)
        return "No audio output \xC2\xB7 look-ahead " + FormatNumber(LookaheadSeconds(), 1) + " s";
    if (!mPlaying && StartsWithNoCase(mStatus, "Connected")) return "Buffering\xE2\x80\xA6";
    std::string figures = "look-ahead " + FormatNumber(LookaheadSeconds(), 1) + " s \xC2\xB7 output delay " +
                          FormatNumber(OutputDelaySeconds(), 2) + " s";
    // Before the first connection attempt there is no status to put first.
    return mStatus.empty() ? figures : mStatus + " \xC2\xB7 " + figures;
}

}  // namespace engine
