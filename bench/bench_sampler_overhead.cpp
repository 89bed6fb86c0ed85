// Whole-program cost of the sampler: a single-threaded CPU-bound Python program
// (bench/sampler_overhead_program.py) runs in an embedded interpreter with the frame hook installed,
// alternately without and with a PerformanceTracker sampling the process (budget: the sampler adds
// at most 2 % wall time). On a shared machine wall times are noisy, so the figure is the median
// of the ratios of neighbouring runs. The CPU time of the sampler's own thread per second is
// printed beside it (the kernel's per-thread CPU time; where it is accounted by timer tick, as on
// many virtual machines, it is only a rough figure for a thread that wakes briefly). Then a 10 s run of the
// same program under the sampler counts its slices against 10,000 / 47 (budget: within 1 %: the
// schedule does not drift).
//
//   scripts/build && build/bench_sampler_overhead [--rounds 21] [--work 50] [--drift-seconds 10]
//                                                 [--program bench/sampler_overhead_program.py]
//
// The release library is linked, as in the profiled process.

#include <Python.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "performance/sampler.h"
#include "python/eval_hook.h"

using namespace kestrovin;
using Clock = std::chrono::steady_clock;

namespace {

std::string default_program() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string path(exe, n > 0 ? static_cast<size_t>(n) : 0);
  // <repo>/build/bench_sampler_overhead -> <repo>/bench/sampler_overhead_program.py
  std::string build = path.substr(0, path.rfind('/'));
  return build.substr(0, build.rfind('/')) + "/bench/sampler_overhead_program.py";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs the program's top level (not as __main__) and returns its `work` function (a new reference).
PyObject* load_work(const std::string& program) {
  PyObject* runpy = PyImport_ImportModule("runpy");
  if (runpy == nullptr) return nullptr;
  PyObject* globals = PyObject_CallMethod(runpy, "run_path", "sOs", program.c_str(), Py_None, "cpu_bound");
  if (globals == nullptr) return nullptr;
  PyObject* work = PyDict_GetItemString(globals, "work");
  Py_XINCREF(work);
  return work;
}

double cpu_seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// CPU time spent by threads other than this one while sampled runs were timed.
double OTHER_THREADS_CPU = 0;
double SAMPLED_WALL = 0;

double timed_work(PyObject* work, long rounds) {
  const auto start = Clock::now();
  PyObject* result = PyObject_CallFunction(work, "l", rounds);
  const auto end = Clock::now();
  if (result == nullptr) {
    PyErr_Print();
    std::exit(1);
  }
  Py_DECREF(result);
  return std::chrono::duration<double>(end - start).count();
}

double sampled_work(PyObject* work, long rounds) {
  auto tracker = performance::PerformanceTracker::new_();
  const double process_before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const double thread_before = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  const double seconds = timed_work(work, rounds);
  OTHER_THREADS_CPU += (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_before) -
                       (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - thread_before);
  SAMPLED_WALL += seconds;
  Py_BEGIN_ALLOW_THREADS
  tracker.stop();
  tracker.join();
  Py_END_ALLOW_THREADS
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 21;
  long work_rounds = 50;
  double drift_seconds = 10;
  std::string program = default_program();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (arg == "--work") work_rounds = std::atol(argv[i + 1]);
    else if (arg == "--drift-seconds") drift_seconds = std::atof(argv[i + 1]);
    else if (arg == "--program") program = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return 2;
    }
  }

  Py_InitializeEx(0);
  python::startup_environment_check();
  python::install_custom_eval_function();
  PyObject* work = load_work(program);
  if (work == nullptr) {
    PyErr_Print();
    std::fprintf(stderr, "cannot load %s\n", program.c_str());
    return 1;
  }
  timed_work(work, work_rounds);  // warm-up

  // Alternating order (plain, sampled, sampled, plain, ...) so slow phases of a shared machine
  // fall on both sides alike.
  std::vector<double> plain, sampled, ratios;
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      plain.push_back(timed_work(work, work_rounds));
      sampled.push_back(sampled_work(work, work_rounds));
    } else {
      sampled.push_back(sampled_work(work, work_rounds));
      plain.push_back(timed_work(work, work_rounds));
    }
    ratios.push_back(sampled.back() / plain.back());
    std::printf("round %d: plain %.3f s, sampled %.3f s\n", r + 1, plain.back(), sampled.back());
  }
  std::printf("plain   %.3f s (median of %d)\nsampled %.3f s (median of %d)\n", median(plain), rounds,
              median(sampled), rounds);
  std::printf("overhead %+.2f %% (median of the %d paired ratios)\n", (median(ratios) - 1) * 100, rounds);
  std::printf("sampler thread CPU: %.2f ms per second sampled\n", OTHER_THREADS_CPU / SAMPLED_WALL * 1000);

  if (drift_seconds > 0) {
    auto tracker = performance::PerformanceTracker::new_();
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration<double>(drift_seconds);
    while (Clock::now() < until) timed_work(work, 1);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    Py_BEGIN_ALLOW_THREADS
    tracker.stop();
    tracker.join();
    Py_END_ALLOW_THREADS
    const uint64_t slices = tracker.inner().thread_timeline_copy().number_of_timeslices();
    const double expected = elapsed * 1000 / 47;
    std::printf("drift: %llu slices in %.3f s of sampling, %.2f expected (%+.2f %%)\n",
                static_cast<unsigned long long>(slices), elapsed, expected, (slices / expected - 1) * 100);
  }
  return 0;
}
