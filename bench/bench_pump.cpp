// The cost of one output-pump run that queues six blocks (the most it ever
// queues at once), on a fake audio stream that takes every block and keeps
// none of them, so that only the pump's own work is timed.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>

#include "support/EngineProbe.h"

namespace {
size_t gAllocations = 0;
}  // namespace

// Counts the program's heap allocations, so that the pump's own show. (GCC
// takes the free() of a replaced operator delete for a mismatch.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
    ++gAllocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

enum class Audio { InRange, Spliced, OverFullScale };

void PumpSixBlocks(benchmark::State& state, Audio audio) {
    using engine::Radevazavidor;
    testing_support::EngineHarness h;
    h.engine->Log = nullptr;
    h.engine->IDFinished = nullptr;
    h.services.audio.recordCalls = false;
    h.engine->OpenOutput(-1);
    auto* out = h.out();
    out->keepBlocks = false;
    if (audio == Audio::Spliced) h.engine->IDSamples = testing_support::MakeID(60 * Radevazavidor::kRate);
    // A stream far past full scale: every sample of every block needs the guard.
    const auto feed = [&](int64_t count) {
        std::vector<float> s = testing_support::StreamSamples(h.probe.written(), count);
        if (audio == Audio::OverFullScale)
            for (float& x : s) x = 4.0f * x + 1.5f;
        h.probe.WriteRing(s);
    };
    feed(Radevazavidor::kPreRoll);
    size_t blocks = 0, allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        blocks += out->queued.size();
        out->queued.clear();  // the device played everything queued
        if (h.probe.written() - h.probe.sent() < Radevazavidor::kPreRoll) feed(40 * Radevazavidor::kBlock);
        if (audio == Audio::Spliced && !h.engine->IDPlaying()) h.engine->PlayIDNow();
        state.ResumeTiming();
        const size_t before = gAllocations;
        h.probe.Pump();
        allocations += gAllocations - before;
    }
    blocks += out->queued.size();
    state.counters["blocks_per_run"] = double(blocks) / double(state.iterations());
    state.counters["allocations_per_run"] = double(allocations) / double(state.iterations());
    state.SetItemsProcessed(state.iterations() * 6);
}

void BM_PumpQueuesSixBlocks(benchmark::State& state) { PumpSixBlocks(state, Audio::InRange); }
BENCHMARK(BM_PumpQueuesSixBlocks)->Unit(benchmark::kMicrosecond);

// The same with the Station ID laid over every block.
void BM_PumpQueuesSixSplicedBlocks(benchmark::State& state) { PumpSixBlocks(state, Audio::Spliced); }
BENCHMARK(BM_PumpQueuesSixSplicedBlocks)->Unit(benchmark::kMicrosecond);

// Every sample beyond full scale.
void BM_PumpQueuesSixOverloadedBlocks(benchmark::State& state) { PumpSixBlocks(state, Audio::OverFullScale); }
BENCHMARK(BM_PumpQueuesSixOverloadedBlocks)->Unit(benchmark::kMicrosecond);

}  // namespace
