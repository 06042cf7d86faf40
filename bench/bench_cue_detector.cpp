// How fast the cue detector keeps up with the decoded stream: "samples" per
// second, and "audio_seconds" per second, which is the multiple of real time
// (44,100 samples make one second of audio).
//
// The input is a minute of program-like audio (a few tones under noise, with a
// slow swell) holding two network cues, handed over in buffers of the sizes the
// decoder produces: one MP3 frame (1,152 samples) or a few frames at once.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "engine/CueDetector.h"

namespace {

constexpr int64_t kRate = 44'100;

std::vector<float> ProgramWithCues() {
    std::vector<float> samples(static_cast<size_t>(60 * kRate));
    std::mt19937 generator(42);
    std::uniform_real_distribution<double> noise(-0.05, 0.05);
    for (size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double swell = 0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 0.2 * t);
        const double music = 0.20 * std::sin(2.0 * std::numbers::pi * 220.0 * t) +
                             0.10 * std::sin(2.0 * std::numbers::pi * 330.0 * t) +
                             0.05 * std::sin(2.0 * std::numbers::pi * 1'760.0 * t);
        samples[i] = static_cast<float>(swell * music + noise(generator));
    }
    // A cue as the network sends it: half a second of silence, half a second
    // of 50 Hz, half a second of silence.
    for (const int64_t at : {20 * kRate, 50 * kRate}) {
        for (int64_t i = 0; i < 3 * kRate / 2; ++i) {
            const bool tone = i >= kRate / 2 && i < kRate;
            const double angle = 2.0 * std::numbers::pi * 50.0 * static_cast<double>(i) / kRate;
            samples[static_cast<size_t>(at + i)] = tone ? static_cast<float>(0.5 * std::sin(angle)) : 0.0f;
        }
    }
    return samples;
}

void CueDetectorThroughput(benchmark::State& state) {
    static const std::vector<float> program = ProgramWithCues();
    const auto chunk = static_cast<size_t>(state.range(0));
    engine::CueDetector detector(kRate);
    int64_t position = 0;
    size_t offset = 0;
    int64_t cues = 0;
    for (auto _ : state) {
        if (offset + chunk > program.size()) offset = 0;
        const int64_t cue = detector.Process(std::span<const float>(program).subspan(offset, chunk), position);
        benchmark::DoNotOptimize(cue);
        if (cue >= 0) ++cues;
        offset += chunk;
        position += static_cast<int64_t>(chunk);
    }
    // A detector that missed the cues would be measuring the wrong path.
    if (position >= 60 * kRate && cues == 0) state.SkipWithError("no cue found in the program");

    const auto samples = static_cast<double>(position);
    state.counters["samples"] = benchmark::Counter(samples, benchmark::Counter::kIsRate);
    state.counters["audio_seconds"] = benchmark::Counter(samples / kRate, benchmark::Counter::kIsRate);
}

BENCHMARK(CueDetectorThroughput)->ArgName("chunk")->Arg(1'152)->Arg(4'608)->Arg(16'384);

}  // namespace
