// The per-allocation cost of the tracking state: the sampling decision and a guard.
#include <benchmark/benchmark.h>

#include "core/thread_state.h"

using namespace kestrovin::memory::thread_state;

static void BM_ShouldSampleAllocation(benchmark::State& state) {
  // A function-local static is initialised once per process, so enable_tracking_on_thread_start
  // runs only on the first pass through this benchmark.
  static bool enabled = [] {
    enable_tracking_on_thread_start();
    return true;
  }();
  (void)enabled;
  uint64_t size = 64;
  for (auto _ : state) {
    auto w = should_sample_allocation(size);
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_ShouldSampleAllocation);

static void BM_ShouldTrack(benchmark::State& state) {
  // No set-up call here; each iteration only queries should_track.
  for (auto _ : state) {
    bool t = should_track();
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ShouldTrack);

static void BM_GuardTakeRelease(benchmark::State& state) {
  for (auto _ : state) {
    // The guard leaves scope at the end of each iteration, so its destructor also runs inside the
    // timed loop.
    auto guard = prevent_tracking();
    benchmark::DoNotOptimize(&guard);
  }
}
BENCHMARK(BM_GuardTakeRelease);

BENCHMARK_MAIN();
