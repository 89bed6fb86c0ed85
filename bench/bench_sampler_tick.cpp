// One sampler tick on a process with 50 Python threads (ten frames deep, blocked) and 50 native
// threads of the fixture library (blocked), with the frame hook installed in an embedded
// interpreter. Budget: one tick within 1 ms. The parts of a tick are measured too: the run-state
// query from /proc and the whole own-process sample.
//
//   scripts/build && build/bench_sampler_tick [--benchmark_repetitions=5]
//
// The fixture library is looked up beside the executable (tests/fixtures/) unless
// KESTROVIN_FIXTURE_DIR names its directory.

#include <Python.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "performance/linux.h"
#include "performance/sampler.h"
#include "python/eval_hook.h"

using namespace kestrovin;
using namespace kestrovin::performance;

namespace {

constexpr int PYTHON_THREADS = 50;
constexpr int NATIVE_THREADS = 50;

const char* START_PYTHON_THREADS = R"(
import threading
_release = threading.Event()
_ready = threading.Barrier(51)
def _deep(n):
    if n == 0:
        _ready.wait()
        _release.wait()
        return
    _deep(n - 1)
_threads = [threading.Thread(target=_deep, args=(8,)) for _ in range(50)]
for _t in _threads:
    _t.start()
_ready.wait()
)";

std::string fixture_path() {
  if (const char* dir = std::getenv("KESTROVIN_FIXTURE_DIR")) return std::string(dir) + "/libnativethreads_fixture.so";
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string path(exe, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.rfind('/')) + "/tests/fixtures/libnativethreads_fixture.so";
}

// Sets up the process once: interpreter, hook, threads. Nothing is torn down: the threads stay
// blocked until the process exits.
bool set_up() {
  static const bool ready = [] {
    Py_InitializeEx(0);
    python::startup_environment_check();
    python::install_custom_eval_function();
    if (PyRun_SimpleString(START_PYTHON_THREADS) != 0) return false;
    PyEval_SaveThread();
    void* handle = dlopen(fixture_path().c_str(), RTLD_NOW);
    if (handle == nullptr) {
      std::fprintf(stderr, "cannot load the fixture library: %s\n", dlerror());
      return false;
    }
    auto start = reinterpret_cast<int (*)(int, int)>(dlsym(handle, "fixture_start_held_threads"));
    return start != nullptr && start(NATIVE_THREADS, 0) == 0;
  }();
  return ready;
}

void counters(benchmark::State& state, const ProcessPerformanceSample& sample) {
  double native = 0;
  for (const auto& [library, counts] : sample.native_threads)
    for (float c : counts.counts) native += c;
  state.counters["python_threads"] = static_cast<double>(sample.python_thread_callstacks.size());
  state.counters["native_threads"] = native;
}

void BM_Tick(benchmark::State& state) {
  if (!set_up()) {
    state.SkipWithError("set-up failed");
    return;
  }
  PerformanceTrackerInner inner(nullptr, nullptr);
  for (auto _ : state) inner.add_all_samples();
  SystemInformation system;
  counters(state, ProcessPerformanceSample::current_process(system));
}
BENCHMARK(BM_Tick)->Unit(benchmark::kMicrosecond);

void BM_OwnProcessSample(benchmark::State& state) {
  if (!set_up()) {
    state.SkipWithError("set-up failed");
    return;
  }
  SystemInformation system;
  for (auto _ : state) benchmark::DoNotOptimize(ProcessPerformanceSample::current_process(system));
}
BENCHMARK(BM_OwnProcessSample)->Unit(benchmark::kMicrosecond);

void BM_RunStates(benchmark::State& state) {
  if (!set_up()) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(performance::linux::get_thread_statuses());
}
BENCHMARK(BM_RunStates)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
