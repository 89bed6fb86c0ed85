// The stack mirror's per-frame work, without the interpreter: one push and one pop of a frame
// whose caller is mirrored, at a fixed depth.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "python/thread_stack.h"

using kestrovin::memory::memorytracking::FunctionId;
using kestrovin::python::FrameRecord;
using kestrovin::python::ThreadStack;

static void BM_PushPop(benchmark::State& state) {
  ThreadStack stack;
  uint64_t caller_instruction = 0x1000 + 40, callee_instruction = 0x2000;
  FrameRecord caller{&caller_instruction, 0x1000, 3};
  FrameRecord callee{&callee_instruction, 0x2000, 10};
  for (int i = 0; i < 30; ++i) stack.push(caller, &caller, FunctionId::new_(1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(stack.push(callee, &caller, FunctionId::new_(2)));
    benchmark::ClobberMemory();
    benchmark::DoNotOptimize(stack.pop(&caller));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PushPop);

static void BM_ThreadStackAccess(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kestrovin::python::THREAD_STACK.try_get());
}
BENCHMARK(BM_ThreadStackAccess);

BENCHMARK_MAIN();
