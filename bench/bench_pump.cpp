// The cost of one output-pump run that queues six blocks (the most it ever
// queues at once), on a fake audio stream that takes every block.

#include <benchmark/benchmark.h>

#include "support/EngineProbe.h"

namespace {

void PumpSixBlocks(benchmark::State& state, bool spliced) {
    using engine::Radevazavidor;
    testing_support::EngineHarness h;
    h.engine->Log = nullptr;
    h.engine->IDFinished = nullptr;
    h.engine->OpenOutput(-1);
    auto* out = h.out();
    if (spliced) h.engine->IDSamples = testing_support::MakeID(60 * Radevazavidor::kRate);
    h.Feed(Radevazavidor::kPreRoll);
    for (auto _ : state) {
        state.PauseTiming();
        out->queued.clear();  // the device played everything queued
        out->accepted.clear();
        out->acceptedRight.clear();
        if (h.probe.written() - h.probe.sent() < Radevazavidor::kPreRoll) h.Feed(40 * Radevazavidor::kBlock);
        if (spliced && !h.engine->IDPlaying()) h.engine->PlayIDNow();
        state.ResumeTiming();
        h.probe.Pump();
    }
    state.counters["blocks_per_run"] = double(out->accepted.size());
    state.SetItemsProcessed(state.iterations() * 6);
}

void BM_PumpQueuesSixBlocks(benchmark::State& state) { PumpSixBlocks(state, false); }
BENCHMARK(BM_PumpQueuesSixBlocks)->Unit(benchmark::kMicrosecond);

// The same with the Station ID laid over every block.
void BM_PumpQueuesSixSplicedBlocks(benchmark::State& state) { PumpSixBlocks(state, true); }
BENCHMARK(BM_PumpQueuesSixSplicedBlocks)->Unit(benchmark::kMicrosecond);

}  // namespace
