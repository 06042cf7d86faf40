#pragma once

// Reaches into the engine for tests: its positions, its private steps, and a
// harness that builds one on fake services and records its events.

#include <memory>
#include <string>
#include <vector>

#include "engine/Radevazavidor.h"
#include "fakes/FakeServices.h"

namespace engine {

// How often `message` was logged, counting the repeats that the engine's
// summary lines ("<message> (repeated N times)") stand for.
inline int64_t CountWithRepeats(const std::vector<std::string>& log, const std::string& message) {
    int64_t n = 0;
    const std::string summary = message + " (repeated ";
    for (const std::string& line : log) {
        if (line == message) ++n;
        else if (line.starts_with(summary)) n += std::stoll(line.substr(summary.size()));
    }
    return n;
}

struct RadevazavidorProbe {
    Radevazavidor& e;

    int64_t& written() { return e.mWritten; }
    int64_t& sent() { return e.mSent; }
    bool& playing() { return e.mPlaying; }
    int64_t spliceStart() const { return e.mSpliceStart; }
    int64_t spliceEnd() const { return e.mSpliceEnd; }
    const Radevazavidor::Samples& spliceID() const { return e.mSpliceID; }
    std::string& status() { return e.mStatus; }
    int64_t queueCapacity() const { return e.mQueueCapacity; }
    double outputLatency() const { return e.mOutputLatency; }
    bool hasOutput() const { return e.mOut != nullptr; }
    const std::vector<float>& ring() const { return e.mRing; }
    platform::Timer& pumpTimer() { return *e.mPumpTimer; }
    int64_t reconnectAt() const { return e.mReconnectAt; }
    bool hasClient() const { return e.mClient != nullptr; }
    bool hasDecoder() const { return e.mDecoder != nullptr; }
    double silentSeconds() const { return e.mDetector.SilentSeconds(); }
    void HandleFailed(const std::string& message) { e.HandleFailed(*e.mClient, message); }
    void HandleStatus(const std::string& message) { e.HandleStatus(*e.mClient, message); }

    void WriteRing(const std::vector<float>& s) { e.WriteRing(s); }
    std::vector<float> BuildBlock(int64_t start, int64_t count) {
        const auto block = e.BuildBlock(start, count).samples;
        return {block.begin(), block.end()};
    }
    void BeginSplice(int64_t at, bool manual) { e.BeginSplice(at, manual); }
    void UpdateSpliceLog(int64_t start, int64_t count) { e.UpdateSpliceLog(start, count); }
    void Pump() { e.Pump(); }
    void HandleDecoded(const std::vector<float>& s, int64_t start) { e.HandleDecoded(s, start); }
    void SettleSplices() { e.SettleSplices(); }
    std::deque<int64_t>& queuedCues() { return e.mQueuedCues; }
};

}  // namespace engine

namespace testing_support {

// The stream's own sample at an absolute position: distinct everywhere in the
// first 60 s and exactly representable, so a test can tell which position a
// sample on the air came from.
inline float StreamSample(int64_t position) { return float(position % 3'000'000 + 1) / 4'194'304.0f; }

inline std::vector<float> StreamSamples(int64_t from, int64_t count) {
    std::vector<float> s(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) s[size_t(i)] = StreamSample(from + i);
    return s;
}

// A Station ID whose k-th sample is negative and distinct from any stream sample.
inline engine::Radevazavidor::Samples MakeID(int64_t length) {
    auto id = std::make_shared<std::vector<float>>(size_t(length));
    for (int64_t k = 0; k < length; ++k) (*id)[size_t(k)] = -float(k + 1) / 4'194'304.0f;
    return id;
}

// An engine on fake services that records its log and IDFinished events.
struct EngineHarness {
    fakes::FakeServices services;
    std::unique_ptr<engine::Radevazavidor> engine = std::make_unique<engine::Radevazavidor>(services);
    engine::RadevazavidorProbe probe{*engine};
    std::vector<std::string> log;
    int idFinished = 0;

    EngineHarness() {
        engine->Log = [this](const std::string& m) { log.push_back(m); };
        engine->IDFinished = [this] {
            ++idFinished;
            log.push_back("<IDFinished>");
        };
    }

    // Appends the stream's own samples for the next `count` positions.
    void Feed(int64_t count) { probe.WriteRing(StreamSamples(probe.written(), count)); }
    fakes::FakeStreamRecord* out() { return services.audio.lastStream(); }
};

}  // namespace testing_support
