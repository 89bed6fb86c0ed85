#pragma once
// The per-job performance sampler. Its own thread, "PerformanceTracker", samples the whole
// process tree every 47 ms: first every connected child process (through the parent side of the
// parent/child channel, when there is one), then this process. Each sample feeds the flame counts
// (how often each call stack was seen in each run state), the thread timelines (what each Python
// thread did in each slice) and the native-thread timelines (how many threads of each library
// were in each run state). When the job finishes, the tracker is stopped and joined; the report
// writer then calls `dump_profile` once.
//
// Locks: the system-information lock only while this process's sample is taken, the flame-count
// lock while one process's Python samples are added (and during the flame-graph dump), each
// timeline lock while one slice is added. A tick never holds two of them; the only nesting is in
// the timeline dump, thread timelines before native-thread timelines. A tick never takes the
// interpreter lock, so joining the sampler never waits for it.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "callstack/frame_text.h"
#include "flamegraph/flamegraph.h"
#include "performance/items.h"
#include "performance/report/timelines.h"
#include "performance/sample.h"
#include "util/result.h"
#include "vornet_crypt/archiver.h"

namespace kestrovin::performance {

inline constexpr std::chrono::milliseconds SAMPLING_PERIOD{47};

// The sampler's time: a monotonic clock and a sleep. Tests give a clock of their own.
class SamplerClock {
 public:
  virtual ~SamplerClock() = default;
  virtual std::chrono::nanoseconds now() noexcept = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) noexcept = 0;
  // Called when the tracker stops: a clock may end the current sleep and move its time on to
  // the next due time, so that the schedule asks at once (and ends) instead of after up to a
  // period. None by default.
  virtual void stop() noexcept {}
};

// CLOCK_MONOTONIC and a sleep; once stopped, its sleep ends and its time stands past every
// due time.
std::shared_ptr<SamplerClock> monotonic_clock();

// The fixed schedule: ticks are due at start + k × 47 ms, however long a tick takes; a late tick
// is followed at once by the next until the schedule is caught up, and none is skipped. At each
// due time `keep_going()` is asked first; the loop ends when it says no, so a stop is noticed
// at the next due time. Between due times the thread sleeps until the next one: waking every
// millisecond to look would cost a few percent of a core (measured on a shared one) and start no
// tick sooner.
template <class KeepGoing, class Tick>
void run_schedule(SamplerClock& clock, KeepGoing&& keep_going, Tick&& tick) {
  std::chrono::nanoseconds due = clock.now() + SAMPLING_PERIOD;
  while (true) {
    const std::chrono::nanoseconds now = clock.now();
    if (now >= due) {
      if (!keep_going()) return;
      tick();
      due += SAMPLING_PERIOD;
    } else {
      clock.sleep_for(due - now);
    }
  }
}

// The parent side of the parent/child channel, as the sampler sees it: asks every connected
// child for its sample and returns the samples that arrived in time (children that miss the
// time limit are simply absent). The channel's parent side installs itself here at start-up in a
// parent process; with none installed a tick samples this process only.
class ChildSampler {
 public:
  virtual ~ChildSampler() = default;
  virtual std::vector<ProcessPerformanceSample> run_sample_request_in_children() = 0;
};

void set_child_sampler(ChildSampler* sampler) noexcept;
ChildSampler* child_sampler() noexcept;

// How the own process is sampled; `ProcessPerformanceSample::current_process` unless a test says
// otherwise.
using ProcessSampler = std::function<ProcessPerformanceSample(SystemInformation&)>;

struct SamplerOptions {
  std::shared_ptr<SamplerClock> clock;                  // none: the monotonic clock
  ProcessSampler own_process;                           // none: current_process
  std::shared_ptr<SystemInformation> system;            // none: /proc
};

class PerformanceTrackerInner {
 public:
  explicit PerformanceTrackerInner(ProcessSampler own_process, std::shared_ptr<SystemInformation> system);

  bool is_running() const noexcept { return !finished_.load(std::memory_order_acquire); }
  void finish() noexcept { finished_.store(true, std::memory_order_release); }

  // One tick: children (if any), then this process; one slice for each timeline.
  void add_all_samples();

  using ThreadItems = std::vector<std::pair<ThreadKey, CallstackWithStatus>>;
  // Adds one process's Python-thread samples to the flame counts and `items`.
  void add_process_callstack_samples(ProcessUid pid, std::vector<PythonThreadSample> samples, ThreadItems& items);

  Result<void> dump_flamegraphs(vornet_crypt::Archiver& archiver,
                                const memory::memorytracking::ReadFunctionLocations& functions,
                                const flamegraph::CallstackCleaner& cleaner);
  // Takes both timelines (fresh ones take their place), then writes the axis and the charts.
  Result<std::vector<report::TimelineHTMLElement>> dump_timelines(
      vornet_crypt::Archiver& archiver, const memory::memorytracking::ReadFunctionLocations& functions,
      const flamegraph::CallstackCleaner& cleaner);

  // Copies of what has been gathered so far, for tests and read-outs; the state is unchanged.
  FlameCounts flame_counts_copy();
  ThreadTimeline thread_timeline_copy();
  NativeTimeline native_timeline_copy();

 private:
  std::mutex flame_mutex_;
  FlameCounts flame_counts_ = util::new_hashmap<FlameKey, uint64_t>();
  std::mutex threads_mutex_;
  ThreadSamples thread_timelines_{ALLOWED_SAMPLES};
  std::mutex native_mutex_;
  NativeSamples native_timelines_{ALLOWED_SAMPLES};
  std::atomic<bool> finished_{false};
  std::mutex system_mutex_;
  std::shared_ptr<SystemInformation> system_;
  ProcessSampler own_process_;
};

class PerformanceTracker {
 public:
  // Starts the sampler thread; failing to start it is a panic.
  static PerformanceTracker new_(SamplerOptions options = {});

  PerformanceTracker(PerformanceTracker&&) noexcept = default;
  // The tracker assigned over is stopped and joined first, as when it is dropped.
  PerformanceTracker& operator=(PerformanceTracker&& other) noexcept;
  // Stops and joins a sampler that was never joined, so its thread is not left behind.
  ~PerformanceTracker();

  // Asks the thread to end at its next due tick (with the real clock: at once, unless a tick
  // runs); returns at once.
  void stop() noexcept;
  // Waits for the thread to end (however it ended). A second call returns at once.
  void join() noexcept;
  // After `join`: writes the performance flame graphs, the time axis, the thread charts and the
  // native-thread charts, and returns the page's timeline entries.
  Result<std::vector<report::TimelineHTMLElement>> dump_profile(
      vornet_crypt::Archiver& archiver, const memory::memorytracking::ReadFunctionLocations& functions,
      const flamegraph::CallstackCleaner& cleaner);

  PerformanceTrackerInner& inner() const { return *inner_; }

 private:
  struct JoinHandle {
    std::mutex mutex;
    std::optional<pthread_t> thread;
    std::shared_ptr<SamplerClock> clock;
  };
  PerformanceTracker(std::shared_ptr<PerformanceTrackerInner> inner, std::unique_ptr<JoinHandle> handle)
      : inner_(std::move(inner)), handle_(std::move(handle)) {}

  std::shared_ptr<PerformanceTrackerInner> inner_;
  std::unique_ptr<JoinHandle> handle_;
};

}  // namespace kestrovin::performance
