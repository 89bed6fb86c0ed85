#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/panics.h"
#include "perf_support.h"
#include "performance/report/flamegraphs.h"
#include "performance/sampler.h"
#include "util/util.h"

#include "byte_and_child_helpers.h"

using namespace kestrovin;
using namespace kestrovin::performance;
using namespace std::chrono_literals;
using kestrovin::testing::FakeFunctions;
using kestrovin::testing::MemoryArchiver;
using kestrovin::testing::OffsetAsLineCleaner;
using kestrovin::testing::stack_of;
using kestrovin::testing::xml_error;

using kestrovin::testing::child_exit_status;

namespace {

// ---- clocks ------------------------------------------------------------------------------------

// Single-threaded: a sleep moves time by exactly the time asked for.
class SteppingClock final : public SamplerClock {
 public:
  std::chrono::nanoseconds now() noexcept override { return now_; }
  void sleep_for(std::chrono::nanoseconds d) noexcept override {
    ++sleeps;
    now_ += d;
  }
  void spend(std::chrono::nanoseconds d) { now_ += d; }
  int sleeps = 0;

 private:
  std::chrono::nanoseconds now_{5s};
};

// Time moves only when the test says so; the sampler's sleeps wait (briefly, in real time) for it.
class ManualClock final : public SamplerClock {
 public:
  std::chrono::nanoseconds now() noexcept override {
    std::lock_guard lock(mutex_);
    ++reads_;
    changed_.notify_all();
    return now_;
  }
  void sleep_for(std::chrono::nanoseconds) noexcept override {
    std::unique_lock lock(mutex_);
    const auto start = now_;
    changed_.wait_for(lock, 1ms, [&] { return now_ != start; });
  }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    changed_.notify_all();
  }
  // Handshake: the sampler has read the clock, so its schedule started at the current time.
  void wait_until_read() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reads_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::nanoseconds now_{1s};
  uint64_t reads_ = 0;
};

// The own process as the test describes it, one scripted sample per tick; counts its ticks.
class ScriptedProcess {
 public:
  explicit ScriptedProcess(std::vector<ProcessPerformanceSample> script = {}) : script_(std::move(script)) {}
  ProcessSampler sampler() {
    return [this](SystemInformation&) {
      std::lock_guard lock(mutex_);
      ProcessPerformanceSample out;
      out.pid = ProcessUid{999};
      if (ticks_ < script_.size()) out = script_[ticks_];
      ++ticks_;
      changed_.notify_all();
      return out;
    };
  }
  void wait_for_ticks(size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ticks_ >= n; });
  }
  size_t ticks() {
    std::lock_guard lock(mutex_);
    return ticks_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ProcessPerformanceSample> script_;
  size_t ticks_ = 0;
};

class ScriptedChildren final : public ChildSampler {
 public:
  explicit ScriptedChildren(std::vector<std::vector<ProcessPerformanceSample>> script) : script_(std::move(script)) {}
  std::vector<ProcessPerformanceSample> run_sample_request_in_children() override {
    return tick_ < script_.size() ? script_[tick_++] : std::vector<ProcessPerformanceSample>();
  }

 private:
  std::vector<std::vector<ProcessPerformanceSample>> script_;
  size_t tick_ = 0;
};

ProcessPerformanceSample sample(uint64_t pid, std::vector<PythonThreadSample> threads,
                                std::vector<std::pair<uint64_t, StatusCounts>> libraries = {}) {
  ProcessPerformanceSample s;
  s.pid = ProcessUid{pid};
  s.python_thread_callstacks = std::move(threads);
  for (auto& [id, counts] : libraries) s.native_threads[FunctionId{id}] = counts;
  return s;
}

}  // namespace

// ---- the schedule --------------------------------------------------------------------------------

TEST(SamplerSchedule, FixedDueTimesWithCatchUpAndNoSkippedTick) {
  struct Case {
    const char* what;
    int slow_tick;  // 1-based tick that takes 120 ms; 0 for none
    std::vector<int> expected_ms;
    int sleeps;     // one per due time that had to be waited for, the last (refused) one included
  };
  const Case cases[] = {
      {"on time", 0, {47, 94, 141, 188, 235, 282, 329}, 8},
      // Due at 188 and 235 while the third tick ran until 261: both run at once, then back on time.
      {"one slow tick", 3, {47, 94, 141, 261, 261, 282, 329}, 6},
      {"slow first tick", 1, {47, 167, 167, 188, 235, 282, 329}, 6},
  };
  for (const Case& c : cases) {
    SteppingClock clock;
    const auto start = clock.now();
    std::vector<int> ticks;
    run_schedule(
        clock, [&] { return ticks.size() < c.expected_ms.size(); },
        [&] {
          ticks.push_back(static_cast<int>((clock.now() - start) / 1ms));
          if (static_cast<int>(ticks.size()) == c.slow_tick) clock.spend(120ms);
        });
    EXPECT_EQ(ticks, c.expected_ms) << c.what;
    EXPECT_EQ(clock.sleeps, c.sleeps) << c.what << ": the sampler sleeps until the due time, once";
  }
}

// Stop is noticed at the next due time and nothing runs after it.
TEST(SamplerSchedule, StopEndsTheLoopAtTheNextDueTime) {
  SteppingClock clock;
  const auto start = clock.now();
  int ticks = 0;
  std::chrono::nanoseconds asked_at{0};
  run_schedule(
      clock,
      [&] {
        asked_at = clock.now() - start;
        return clock.now() - start < 100ms;
      },
      [&] { ++ticks; });
  EXPECT_EQ(ticks, 2);
  EXPECT_EQ(asked_at, 141ms) << "stopped at 100 ms, noticed at the next due time";
}

// The real clock: stopping it ends a sleep in progress (an hour here: the test would hang without
// the wake-up) and puts its time past every due time, so the schedule ends without a tick.
TEST(SamplerSchedule, StoppingTheRealClockEndsItsSleepAndTheSchedule) {
  auto clock = monotonic_clock();
  std::mutex mutex;
  std::condition_variable changed;
  bool asleep = false;
  int ticks = 0;
  int asked = 0;
  std::thread sampler([&] {
    run_schedule(
        *clock,
        [&] {
          ++asked;
          return false;
        },
        [&] { ++ticks; });
  });
  // Sleep an hour, on another thread, so the sampler's one sleep above is not the only one.
  std::thread sleeper([&] {
    {
      std::lock_guard lock(mutex);
      asleep = true;
    }
    changed.notify_all();
    clock->sleep_for(1h);
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return asleep; });
  }
  clock->stop();
  sleeper.join();
  sampler.join();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(ticks, 0);
  clock->sleep_for(1h);  // returns at once once stopped
}

// ---- the tracker's thread ------------------------------------------------------------------------

// Stopped before the first due time: no sample at all, an empty report with an axis of 0.
TEST(PerformanceTracker, AJobShorterThanOnePeriodHasNoSample) {
  auto clock = std::make_shared<ManualClock>();
  ScriptedProcess own;
  auto tracker = PerformanceTracker::new_({clock, own.sampler(), nullptr});
  auto unblock = util::drop_guard([&] { clock->advance(1h); });
  clock->wait_until_read();
  clock->advance(46ms);
  tracker.stop();
  clock->advance(1ms);
  tracker.join();
  tracker.join();  // a second join returns at once
  EXPECT_EQ(own.ticks(), 0u);

  MemoryArchiver archive;
  FakeFunctions functions;
  auto entries = tracker.dump_profile(archive, functions, OffsetAsLineCleaner());
  ASSERT_TRUE(entries.has_value()) << entries.error().display();
  EXPECT_TRUE(entries->empty());
  std::vector<std::string> paths;
  for (const auto& [path, contents] : archive.files()) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"performance.prof", "performance.svg", "performance-reversed.svg",
                                             "performance/timeline_axis.svg"}));
  EXPECT_EQ(archive.file("performance.prof"), report::NO_RUNTIME_DATA_LINE);
  EXPECT_EQ(kestrovin::testing::count_of(archive.file("performance/timeline_axis.svg"), "\">\n 0.000s\n</text>"), 11u);
}

// Ticks come when due, on the sampler's own thread; stop then join ends it at the next due time.
TEST(PerformanceTracker, TicksWhenDueAndStopsAtTheNextDueTime) {
  auto clock = std::make_shared<ManualClock>();
  ScriptedProcess own;
  auto tracker = PerformanceTracker::new_({clock, own.sampler(), nullptr});
  auto unblock = util::drop_guard([&] { clock->advance(1h); });
  clock->wait_until_read();
  clock->advance(47ms);
  own.wait_for_ticks(1);
  clock->advance(3 * 47ms);  // three due times at once: three ticks
  own.wait_for_ticks(4);
  tracker.stop();
  clock->advance(47ms);
  tracker.join();
  EXPECT_EQ(own.ticks(), 4u);
  EXPECT_EQ(tracker.inner().thread_timeline_copy().period, 1u);
}

// A tracker assigned over a running one stops and joins it first; the assigned one carries on.
TEST(PerformanceTracker, AssigningOverARunningTrackerJoinsIt) {
  ScriptedProcess first_own;
  auto tracker = PerformanceTracker::new_({nullptr, first_own.sampler(), nullptr});  // real time
  auto clock = std::make_shared<ManualClock>();
  ScriptedProcess second_own;
  tracker = PerformanceTracker::new_({clock, second_own.sampler(), nullptr});
  auto unblock = util::drop_guard([&] { clock->advance(1h); });
  const size_t first_ticks = first_own.ticks();  // its thread is joined: this stays
  clock->wait_until_read();
  clock->advance(47ms);
  second_own.wait_for_ticks(1);
  tracker.stop();
  clock->advance(47ms);
  tracker.join();
  EXPECT_EQ(second_own.ticks(), 1u);
  EXPECT_EQ(first_own.ticks(), first_ticks);
}

// Profiling broken: no further tick, but stop, join and the dump still work on what was gathered.
TEST(PerformanceTracker, BrokenProfilingEndsTheSamplerAtItsNextDueTick) {
  int status = child_exit_status([] {
    auto clock = std::make_shared<ManualClock>();
    ScriptedProcess own({sample(999, {{1, stack_of({{1, 1}}), ThreadStatus::Running}})});
    auto tracker = PerformanceTracker::new_({clock, own.sampler(), nullptr});
    auto unblock = util::drop_guard([&] { clock->advance(1h); });
    clock->wait_until_read();
    clock->advance(47ms);
    own.wait_for_ticks(1);
    panics::PROFILING_BROKEN.set_broken();
    clock->advance(10 * 47ms);
    tracker.join();  // the thread ended by itself
    if (own.ticks() != 1) return 1;
    tracker.stop();
    tracker.join();
    MemoryArchiver archive;
    FakeFunctions functions;
    auto entries = tracker.dump_profile(archive, functions, OffsetAsLineCleaner());
    if (!entries || entries->size() != 2) return 2;  // the process and its one thread
    return archive.has("performance/thread-1.svg") ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
}

// ---- one tick over a process tree ------------------------------------------------------------

// Children first, then this process; equal call stacks share one flame count and one stored
// value; a child that misses a slice gets dead entries and zero counts for it; the dump empties
// the timelines and leaves the flame counts.
TEST(PerformanceTracker, TicksOverChildrenAndThisProcess) {
  const Callstack a = stack_of({{1, 2}, {2, 4}});
  const Callstack b = stack_of({{1, 3}});
  const StatusCounts one_running{{1, 0, 0, 0}};
  const StatusCounts two_waiting{{0, 2, 0, 0}};
  ScriptedChildren children({
      {sample(100, {{1, a, ThreadStatus::Running}}, {{50, one_running}}), sample(200, {{2, a, ThreadStatus::Running}})},
      {sample(100, {{1, b, ThreadStatus::Waiting}}, {{50, one_running}})},  // child 200 too late
      {sample(200, {{2, b, ThreadStatus::Running}}), sample(100, {{1, a, ThreadStatus::Running}})},
  });
  const auto own_tick = sample(999, {{3, a, ThreadStatus::Running}, {4, b, ThreadStatus::Waiting}}, {{60, two_waiting}});
  ScriptedProcess own({own_tick, own_tick, own_tick});

  auto clock = std::make_shared<ManualClock>();  // never advanced: the test ticks by itself
  set_child_sampler(&children);
  auto reset = util::drop_guard([] { set_child_sampler(nullptr); });
  auto tracker = PerformanceTracker::new_({clock, own.sampler(), nullptr});
  auto unblock = util::drop_guard([&] { clock->advance(1h); });
  clock->wait_until_read();

  tracker.inner().add_all_samples();
  FlameCounts after_one = tracker.inner().flame_counts_copy();
  const auto key = [](const Callstack& c, ThreadStatus s) { return FlameKey{std::make_shared<const Callstack>(c), s}; };
  EXPECT_EQ(after_one[key(a, ThreadStatus::Running)], 3u) << "three threads in two processes, one entry";
  EXPECT_EQ(after_one[key(b, ThreadStatus::Waiting)], 1u);
  EXPECT_EQ(after_one.size(), 2u);

  tracker.inner().add_all_samples();
  tracker.inner().add_all_samples();
  const FlameCounts counts = tracker.inner().flame_counts_copy();

  ThreadTimeline threads = tracker.inner().thread_timeline_copy();
  std::vector<std::pair<uint64_t, ThreadId>> order;
  for (const auto& [k, entries] : threads.samples) order.emplace_back(k.pid.value, k.thread);
  EXPECT_EQ(order, (std::vector<std::pair<uint64_t, ThreadId>>{{100, 1}, {200, 2}, {999, 3}, {999, 4}}));
  const auto& late_child = threads.samples[1].second;
  ASSERT_EQ(late_child.size(), 3u);
  EXPECT_EQ(late_child[0].kind, CallstackWithStatus::Kind::Sampled);
  EXPECT_EQ(late_child[1].kind, CallstackWithStatus::Kind::Dead);
  EXPECT_EQ(late_child[2].kind, CallstackWithStatus::Kind::Sampled);
  EXPECT_EQ(*late_child[2].callstack, b);
  // Every entry showing call stack `a` holds the one stored value.
  const Callstack* stored = threads.samples[0].second[0].callstack.get();
  EXPECT_EQ(threads.samples[2].second[1].callstack.get(), stored);
  EXPECT_EQ(threads.samples[0].second[2].callstack.get(), stored);

  NativeTimeline native = tracker.inner().native_timeline_copy();
  ASSERT_EQ(native.samples.size(), 2u);
  EXPECT_EQ(native.samples[0].first, (LibraryKey{ProcessUid{100}, FunctionId{50}}));
  EXPECT_EQ(native.samples[1].first, (LibraryKey{ProcessUid{999}, FunctionId{60}}));
  // Its third sample named no thread of the library: zero for that slice.
  EXPECT_EQ(native.samples[0].second, (std::vector<StatusCounts>{one_running, one_running, StatusCounts{}}));

  tracker.stop();
  clock->advance(47ms);
  tracker.join();
  EXPECT_EQ(own.ticks(), 3u) << "the sampler's thread itself never ticked";

  MemoryArchiver archive;
  FakeFunctions functions;
  functions.add(1, "main", "/nowhere/app.py", "app.py");
  functions.add(2, "work", "/nowhere/app.py", "app.py");
  functions.add(50, "non-python-thread", "/usr/lib/libchild.so", "/usr/lib/libchild.so");
  auto entries = tracker.dump_profile(archive, functions, OffsetAsLineCleaner());
  ASSERT_TRUE(entries.has_value()) << entries.error().display();
  using E = report::TimelineHTMLElement;
  EXPECT_EQ(kestrovin::testing::thread_heights_checked(*entries, archive), (std::vector<E>{
                          E::process("Process 100"),
                          E::thread("Thread 1 timeline", "performance/thread-1.svg"),
                          E::native_threads("libchild.so threads", "performance/nativethreads-1.svg"),
                          E::process("Process 200"),
                          E::thread("Thread 2 timeline", "performance/thread-2.svg"),
                          E::process("Process 999"),
                          E::thread("Thread 3 timeline", "performance/thread-3.svg"),
                          E::thread("Thread 4 timeline", "performance/thread-4.svg"),
                          E::native_threads("UNKNOWN threads", "performance/nativethreads-2.svg"),
                      }));
  for (const auto& [path, contents] : archive.files()) {
    if (path.ends_with(".svg")) {
      EXPECT_EQ(xml_error(contents), std::nullopt) << path;
    }
  }
  // 3 slices of 47 ms.
  EXPECT_NE(archive.file("performance/timeline_axis.svg").find("\">\n 0.141s\n</text>"), std::string::npos);

  EXPECT_TRUE(tracker.inner().thread_timeline_copy().samples.empty());
  EXPECT_TRUE(tracker.inner().native_timeline_copy().samples.empty());
  EXPECT_EQ(tracker.inner().flame_counts_copy(), counts);
}

TEST(PerformanceTracker, DumpErrorsCarryTheirContexts) {
  struct Case {
    size_t fail_at;
    const char* message;
  };
  const Case cases[] = {
      {1, "Failed to dump flamegraphs: disk full"},
      {3, "Failed to dump flamegraphs: disk full"},
      {4, "Failed to dump timelines: disk full"},  // the axis
      {5, "Failed to dump timelines: disk full"},  // the first thread chart
  };
  for (const Case& c : cases) {
    auto clock = std::make_shared<ManualClock>();
    ScriptedProcess own({sample(999, {{1, stack_of({{1, 1}}), ThreadStatus::Running}})});
    auto tracker = PerformanceTracker::new_({clock, own.sampler(), nullptr});
    auto unblock = util::drop_guard([&] { clock->advance(1h); });
    clock->wait_until_read();
    tracker.inner().add_all_samples();
    tracker.stop();
    clock->advance(47ms);
    tracker.join();
    kestrovin::testing::FailingArchiver archive(c.fail_at);
    FakeFunctions functions;
    auto result = tracker.dump_profile(archive, functions, OffsetAsLineCleaner());
    ASSERT_FALSE(result.has_value()) << c.fail_at;
    EXPECT_EQ(result.error().display(), c.message) << c.fail_at;
    EXPECT_EQ(archive.kept.files().size(), c.fail_at - 1);
  }
}
