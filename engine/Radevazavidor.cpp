// The ring, the positions and the Station ID splice.

#include "engine/Radevazavidor.h"

#include <algorithm>
#include <cstring>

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

std::vector<float> Radevazavidor::BuildBlock(int64_t start, int64_t count) const {
    std::vector<float> block(static_cast<size_t>(count));
    const int64_t e = start % mRingSamples;
    const int64_t g = std::min(count, mRingSamples - e);
    std::memcpy(block.data(), mRing.data() + e, size_t(g) * sizeof(float));
    if (g < count) std::memcpy(block.data() + g, mRing.data(), size_t(count - g) * sizeof(float));

    if (mSpliceStart >= 0 && mSpliceStart < start + count && start < mSpliceEnd) {
        const int64_t idLength = mSpliceID ? int64_t(mSpliceID->size()) : 0;
        const int64_t from = std::max(start, mSpliceStart);
        const int64_t to = std::min(start + count, mSpliceEnd);
        for (int64_t p = from; p < to; ++p) {
            const int64_t k = p - mSpliceStart;
            block[size_t(p - start)] = k < idLength ? (*mSpliceID)[size_t(k)] : 0.0f;
        }
    }
    return block;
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
}

void Radevazavidor::PlayIDNow() {
    if (mSpliceStart < 0) BeginSplice(mSent, true);
}

bool Radevazavidor::IDPlaying() const { return mSpliceStart >= 0; }

void Radevazavidor::UpdateSpliceLog(int64_t start, int64_t count) {
    if (mSpliceStart < 0) return;
    if (!mSpliceAnnounced && mSpliceStart < start + count) {
        mSpliceAnnounced = true;
        RaiseLog([this] { return std::string("Played Station ID (") + (mSpliceManual ? "Manual" : "Auto Tone") + ")"; });
    }
    if (start + count >= mSpliceEnd) {
        mSpliceStart = -1;
        mSpliceEnd = -1;
        mSpliceID.reset();
        RaiseLog([] { return std::string("Returned to VEK Stream"); });
        if (IDFinished) IDFinished();
    }
}

}  // namespace engine
