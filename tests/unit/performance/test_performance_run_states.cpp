// The sampler on a real interpreter with the frame hook installed: a pure-Python CPU-bound thread,
// two threads hashing large buffers (outside the interpreter lock), four sleepers, the main
// thread asleep, and threads of the native fixture library (one spinning, three blocked), sampled
// for about three seconds. How much of that time each Python thread was running is told by the
// kernel's own figures for the same threads over the same interval, not by a share that a busy
// machine would cross.

#include <Python.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "memory/function_locations.h"
#include "perf_support.h"
#include "performance/sampler.h"
#include "pyapi/pyapi.h"
#include "python/eval_hook.h"
#include "python/function_id.h"
#include "python_env.h"

using namespace kestrovin;
using namespace kestrovin::performance;
using kestrovin::testing::MemoryArchiver;

namespace {

std::optional<PerformanceTracker> TRACKER;

// _perf.start() / _perf.stop(): the job's sampler, started and stopped from Python so that the
// main thread stays a Python thread the whole time it is sampled.
PyObject* perf_start(PyObject*, PyObject*) {
  TRACKER.emplace(PerformanceTracker::new_());
  Py_RETURN_NONE;
}

PyObject* perf_stop(PyObject*, PyObject*) {
  Py_BEGIN_ALLOW_THREADS
  TRACKER->stop();
  TRACKER->join();
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef PERF_METHODS[] = {
    {"start", perf_start, METH_NOARGS, nullptr},
    {"stop", perf_stop, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyModuleDef PERF_MODULE = {PyModuleDef_HEAD_INIT, "_perf", nullptr, -1, PERF_METHODS,
                           nullptr, nullptr, nullptr, nullptr};

// `kernel_running` holds, for each thread, the share of the sampled interval that the kernel
// counts it runnable (on a CPU, or waiting in a run queue for one: the state the sampler reads as
// running), from the thread's schedstat: nanoseconds on a CPU, nanoseconds in a run queue.
const char* PROGRAM = R"(
import hashlib, threading, time, _perf
stop = threading.Event()
roles = {'cpu': [], 'hash': [], 'sleep': [], 'main': []}
native_ids = {}
ready = threading.Barrier(8)

def remember(role):
    roles[role].append(threading.get_ident())
    native_ids[threading.get_ident()] = threading.get_native_id()

def runnable_ns():
    now = time.monotonic_ns()
    times = {}
    for ident, tid in native_ids.items():
        with open(f'/proc/self/task/{tid}/schedstat') as f:
            on_cpu, queued = f.read().split()[:2]
        times[ident] = int(on_cpu) + int(queued)
    return now, times

def cpu():
    remember('cpu')
    ready.wait()
    x = 0
    while not stop.is_set():
        for i in range(20000):
            x += i * i

def hasher():
    remember('hash')
    data = b'k' * (32 << 20)
    ready.wait()
    while not stop.is_set():
        hashlib.sha256(data).digest()

def sleeper():
    remember('sleep')
    ready.wait()
    while not stop.is_set():
        time.sleep(0.25)

threads = ([threading.Thread(target=cpu)] + [threading.Thread(target=hasher) for _ in range(2)] +
           [threading.Thread(target=sleeper) for _ in range(4)])
for t in threads:
    t.start()
ready.wait()
remember('main')
start, before = runnable_ns()
_perf.start()
time.sleep(3)
_perf.stop()
end, after = runnable_ns()
kernel_running = {ident: (after[ident] - before[ident]) / (end - start) for ident in before}
sampled_ms = (end - start) / 1e6
stop.set()
for t in threads:
    t.join()
)";

struct Ran {
  std::map<std::string, std::vector<ThreadId>> roles;
  // The kernel's runnable share of the sampled interval, per thread.
  std::map<ThreadId, double> kernel_running;
  double sampled_ms = 0;
};

Ran run_program() {
  pyapi::Gil gil;
  PyObject* module = PyModule_Create(&PERF_MODULE);
  PyDict_SetItemString(PyImport_GetModuleDict(), "_perf", module);
  Py_DECREF(module);
  pyapi::Owned globals = pyapi::Owned::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  pyapi::Owned code = pyapi::Owned::steal(Py_CompileString(PROGRAM, "run_states.py", Py_file_input));
  EXPECT_TRUE(code) << pyapi::take_error_text();
  pyapi::Owned result = pyapi::Owned::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
  EXPECT_TRUE(result) << pyapi::take_error_text();
  Ran ran;
  PyObject* roles = PyDict_GetItemString(globals.get(), "roles");
  PyObject* kernel = PyDict_GetItemString(globals.get(), "kernel_running");
  PyObject* sampled_ms = PyDict_GetItemString(globals.get(), "sampled_ms");
  if (roles == nullptr || kernel == nullptr || sampled_ms == nullptr) return ran;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(roles, &pos, &key, &value)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i)
      ran.roles[PyUnicode_AsUTF8(key)].push_back(PyLong_AsUnsignedLongLong(PyList_GET_ITEM(value, i)));
  }
  pos = 0;
  while (PyDict_Next(kernel, &pos, &key, &value)) ran.kernel_running[PyLong_AsUnsignedLongLong(key)] = PyFloat_AsDouble(value);
  ran.sampled_ms = PyFloat_AsDouble(sampled_ms);
  return ran;
}

struct Shares {
  size_t sampled = 0;
  std::map<ThreadStatus, size_t> by_status;
  double of(ThreadStatus s) const { return sampled == 0 ? 0 : static_cast<double>(by_status.at(s)) / sampled; }
};

}  // namespace

TEST(RunStates, PythonAndNativeThreadsOfARealProgram) {
  kestrovin::testing::ensure_python();
  {
    pyapi::Gil gil;
    python::startup_environment_check();
    python::install_custom_eval_function();
  }
  auto fixture = kestrovin::testing::HeldThreadsFixture::load();
  ASSERT_TRUE(fixture.start && fixture.release);
  ASSERT_EQ(fixture.start(1, 1), 0);
  ASSERT_EQ(fixture.start(3, 0), 0);
  const Ran ran = run_program();
  const auto& roles = ran.roles;
  fixture.release();
  ASSERT_TRUE(TRACKER.has_value());
  ASSERT_EQ(roles.size(), 4u);
  ASSERT_EQ(ran.kernel_running.size(), 8u);

  const ProcessUid pid{static_cast<uint64_t>(getpid())};
  ThreadTimeline threads = TRACKER->inner().thread_timeline_copy();
  NativeTimeline native = TRACKER->inner().native_timeline_copy();
  const uint64_t slices = threads.number_of_timeslices();
  // A sampler held up on a busy machine catches up on its schedule, short of at most the ticks
  // still due when it was stopped.
  EXPECT_GE(static_cast<double>(slices), ran.sampled_ms / 47 / 2) << "47 ms slices of " << ran.sampled_ms << " ms";

  // Every Python thread has its own timeline; no other thread has one.
  std::map<ThreadId, Shares> shares;
  std::vector<ThreadId> timeline_order;
  for (const auto& [key, entries] : threads.samples) {
    EXPECT_EQ(key.pid, pid);
    timeline_order.push_back(key.thread);
    Shares& s = shares[key.thread];
    for (ThreadStatus status : ALL_THREAD_STATUSES) s.by_status[status] = 0;
    for (const auto& e : entries) {
      if (e.kind != CallstackWithStatus::Kind::Sampled) continue;
      ++s.sampled;
      ++s.by_status[e.status];
    }
  }
  std::set<ThreadId> expected_threads;
  for (const auto& [role, ids] : roles) expected_threads.insert(ids.begin(), ids.end());
  EXPECT_EQ(std::set<ThreadId>(timeline_order.begin(), timeline_order.end()), expected_threads);
  EXPECT_EQ(timeline_order.size(), 8u);

  // Each Python thread's sampled running share against the kernel's: a sample is a draw of the
  // thread's state at one moment, so the two agree within the spread of that many draws (four
  // standard deviations of the sampled share, never less than that of a share of one tenth) and a
  // little for the interval's edges. A state read for the wrong thread, or a thread always
  // reported in one state, misses by far more.
  const auto report = [&](const std::string& role, ThreadId id) {
    const Shares& s = shares[id];
    return role + " thread: " + std::to_string(s.sampled) + " samples, running " +
           std::to_string(s.of(ThreadStatus::Running)) + ", waiting " + std::to_string(s.of(ThreadStatus::Waiting)) +
           "; runnable by the kernel's figures " + std::to_string(ran.kernel_running.at(id));
  };
  const auto tolerance = [&](ThreadId id) {
    const double kernel = ran.kernel_running.at(id);
    return 4 * std::sqrt(std::max(kernel * (1 - kernel), 0.09) / static_cast<double>(shares[id].sampled)) + 0.05;
  };
  for (const auto& [role, ids] : roles) {
    for (ThreadId id : ids) {
      ASSERT_GT(shares[id].sampled, 0u) << report(role, id);
      EXPECT_NEAR(shares[id].of(ThreadStatus::Running), ran.kernel_running.at(id), tolerance(id)) << report(role, id);
      std::cerr << report(role, id) << "\n";
    }
  }
  // That tells running from waiting only if the computing threads were runnable far more than the
  // sleeping ones: no sampled share fits both a computing and a sleeping thread.
  for (const char* computing : {"cpu", "hash"}) {
    for (ThreadId busy : roles.at(computing)) {
      for (const char* sleeping : {"sleep", "main"}) {
        for (ThreadId idle : roles.at(sleeping)) {
          EXPECT_GT(ran.kernel_running.at(busy) - tolerance(busy), ran.kernel_running.at(idle) + tolerance(idle))
              << report(computing, busy) << " against " << report(sleeping, idle);
        }
      }
    }
  }

  // Native threads: only the fixture library's, counted by state in every slice; neither the
  // sampler nor any other thread of the profiler is counted.
  const FunctionId library = python::calculate_function_id(fixture.path, "non-python-thread", 0);
  size_t groups_with_threads = 0;
  for (const auto& [key, entries] : native.samples) {
    bool any = false;
    for (const auto& e : entries) any = any || e != StatusCounts{};
    if (!any) continue;
    ++groups_with_threads;
    EXPECT_EQ(key, (LibraryKey{pid, library})) << "a group of library " << key.library.as_u64();
    for (const auto& e : entries) EXPECT_EQ(e, (StatusCounts{{1, 3, 0, 0}}));
  }
  EXPECT_EQ(groups_with_threads, 1u);

  // The report: thread charts in first-seen order, the fixture's chart, every SVG well-formed.
  MemoryArchiver archive;
  kestrovin::testing::FakeFunctions functions;
  functions.add(library.as_u64(), "non-python-thread", fixture.path, fixture.path);
  auto entries = TRACKER->dump_profile(archive, functions, memory::api::CallstackCleanup::new_());
  ASSERT_TRUE(entries.has_value()) << entries.error().display();
  ASSERT_EQ(entries->size(), 1u + 8u + 1u);
  *entries = kestrovin::testing::thread_heights_checked(*entries, archive);
  EXPECT_EQ((*entries)[0], report::TimelineHTMLElement::process("Process " + std::to_string(pid.value)));
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ((*entries)[1 + i],
              report::TimelineHTMLElement::thread("Thread " + std::to_string(timeline_order[i]) + " timeline",
                                                  "performance/thread-" + std::to_string(i + 1) + ".svg"));
  }
  EXPECT_EQ((*entries)[9].kind, report::TimelineHTMLElement::Kind::NativeThreads);
  EXPECT_EQ((*entries)[9].headline, "libnativethreads_fixture.so threads");
  for (const auto& [path, contents] : archive.files()) {
    if (path.ends_with(".svg")) {
      EXPECT_EQ(kestrovin::testing::xml_error(contents), std::nullopt) << path;
    }
  }
  const std::string json = archive.file((*entries)[9].svg_path.substr(0, (*entries)[9].svg_path.size() - 4) + ".json");
  EXPECT_TRUE(json.starts_with("{\"max_threads\":4,\"status_counts\":{\"Running\":[1.0,1.0,")) << json;
  EXPECT_NE(json.find("\"Uninterruptible\":null,\"Other\":null},"), std::string::npos) << json;
  TRACKER.reset();
}
