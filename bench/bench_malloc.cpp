// The price of the allocator hooks on a tracking thread: an unsampled malloc+free pair through
// the interposed functions against the same pair straight to glibc.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "core/thread_state.h"
#include "memory/allocation.h"

namespace {

void track_this_thread() {
  static thread_local bool enabled = [] {
    kestrovin::memory::thread_state::enable_tracking_on_thread_start();
    return true;
  }();
  (void)enabled;
}

void BM_GlibcMallocFree(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = kestrovin::memory::allocation::real_malloc(size);
    benchmark::DoNotOptimize(p);
    kestrovin::memory::allocation::real_free(p);
  }
}

void BM_InterposedMallocFree(benchmark::State& state) {
  track_this_thread();
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::malloc(size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

}  // namespace

// Small sizes: the state thread is not running here, so the rare sampled allocation (one per
// MiB of requests) sends nothing; what is measured is the common path.
BENCHMARK(BM_GlibcMallocFree)->Arg(16)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_InterposedMallocFree)->Arg(16)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_GlibcMallocFree)->Arg(64)->Threads(8);
BENCHMARK(BM_InterposedMallocFree)->Arg(64)->Threads(8);

BENCHMARK_MAIN();
