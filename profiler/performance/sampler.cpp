/*
 * Runs the per-job sampling thread and holds what it gathers. `PerformanceTracker::new_` builds a
 * `PerformanceTrackerInner` and a clock, then starts a thread that drives `run_schedule`. Each
 * tick calls `add_all_samples`: child samples come first when a `ChildSampler` is installed, then
 * this process's sample, and each feeds the flame counts and one slice of each timeline. `stop()`
 * marks the inner state finished and then stops the clock, so the sleeping thread wakes, sees the
 * flag and ends. `join()` waits for the thread at most once, and `dump_profile` then writes the
 * flame graphs before it takes and writes both timelines.
 */
#include "performance/sampler.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/panics.h"
#include "core/thread_state.h"
#include "native_thread/native_thread.h"
#include "performance/report/flamegraphs.h"
#include "python/eval_hook.h"

namespace kestrovin::performance {

namespace {

// Until `stop()` it reads CLOCK_MONOTONIC; the stop word and the jump counter are shared between
// the sampler thread and the stopping thread.
class MonotonicClock final : public SamplerClock {
 public:
  std::chrono::nanoseconds now() noexcept override {
    const std::chrono::nanoseconds real = real_now();
    if (stopped_.load(std::memory_order_acquire) == 0) return real;
    // Stopped: each reading is one more period ahead, so whatever due time the schedule holds
    // has come by its next reading; it then asks whether to go on (no) and ends.
    return real + SAMPLING_PERIOD * (jumps_.fetch_add(1, std::memory_order_relaxed) + 1);
  }
  // Sleeps on the stop word, so that stop() ends the sleep: a finished job need not wait for the
  // rest of a period (up to 47 ms) before its sampler can be joined.
  void sleep_for(std::chrono::nanoseconds duration) noexcept override {
    // The deadline is fixed once, so a wake-up from a signal or a spurious return sleeps only for
    // what is left and does not restart the full duration.
    const std::chrono::nanoseconds deadline = real_now() + duration;
    while (stopped_.load(std::memory_order_acquire) == 0) {
      const std::chrono::nanoseconds left = deadline - real_now();
      if (left.count() <= 0) return;
      // The futex time-out is relative and split into seconds and nanoseconds; 47,000,000 ns left
      // gives {0, 47000000}.
      timespec t{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
      // Returns when woken, at the time-out, on a signal, or at once if the word is already set.
      syscall(SYS_futex, &stopped_, FUTEX_WAIT_PRIVATE, 0, &t, nullptr, 0);
    }
  }
  void stop() noexcept override {
    // The store comes before the wake, so any waiter that is woken, or that waits later, finds the
    // word already set.
    stopped_.store(1, std::memory_order_release);
    // INT_MAX wakes every thread sleeping on the word.
    syscall(SYS_futex, &stopped_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }

 private:
  static std::chrono::nanoseconds real_now() noexcept {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  }
  // A futex word: 0 until stopped.
  std::atomic<uint32_t> stopped_{0};
  // The number of readings since the stop: the first stopped reading is one period ahead, the
  // second two, so each one passes the due time that the previous tick moved on.
  std::atomic<int64_t> jumps_{0};
};

// A process-wide pointer that this file does not own; null means a tick samples only this process.
std::atomic<ChildSampler*> CHILD_SAMPLER{nullptr};

}  // namespace

std::shared_ptr<SamplerClock> monotonic_clock() { return std::make_shared<MonotonicClock>(); }

// Release here pairs with the acquire below, so the sampler thread sees the installed sampler
// fully built.
void set_child_sampler(ChildSampler* sampler) noexcept { CHILD_SAMPLER.store(sampler, std::memory_order_release); }
ChildSampler* child_sampler() noexcept { return CHILD_SAMPLER.load(std::memory_order_acquire); }

// ---- PerformanceTrackerInner ---------------------------------------------------------------------

PerformanceTrackerInner::PerformanceTrackerInner(ProcessSampler own_process, std::shared_ptr<SystemInformation> system)
    : system_(system ? std::move(system) : std::make_shared<SystemInformation>()),
      own_process_(own_process ? std::move(own_process) : ProcessSampler(&ProcessPerformanceSample::current_process)) {}

void PerformanceTrackerInner::add_process_callstack_samples(ProcessUid pid, std::vector<PythonThreadSample> samples,
                                                            ThreadItems& items) {
  std::lock_guard lock(flame_mutex_);
  for (PythonThreadSample& sample : samples) {
    FlameKey key{std::make_shared<const Callstack>(std::move(sample.callstack)), sample.status};
    auto [entry, inserted] = flame_counts_.try_emplace(key, 0);
    // The count saturates at UINT64_MAX instead of wrapping to 0; a new entry starts at 0 and
    // becomes 1 here.
    if (entry->second != UINT64_MAX) ++entry->second;
    // An equal call stack seen before is stored once, shared by every entry that shows it.
    items.emplace_back(ThreadKey{pid, sample.thread},
                       CallstackWithStatus::sampled(inserted ? std::move(key.callstack) : entry->first.callstack,
                                                    sample.status));
  }
}

void PerformanceTrackerInner::add_all_samples() {
  ThreadItems thread_items;
  std::vector<std::pair<LibraryKey, StatusCounts>> native_items;
  const auto add_process = [&](ProcessPerformanceSample sample) {
    add_process_callstack_samples(sample.pid, std::move(sample.python_thread_callstacks), thread_items);
    // The pid is part of the library key, so the same library in two processes gets two separate
    // native timelines.
    for (const auto& [library, counts] : sample.native_threads) native_items.emplace_back(LibraryKey{sample.pid, library}, counts);
  };

  // Children are asked while none of this tracker's locks is held.
  if (ChildSampler* children = child_sampler()) {
    for (ProcessPerformanceSample& sample : children->run_sample_request_in_children()) add_process(std::move(sample));
  }
  ProcessPerformanceSample own;
  {
    // This lock covers both the system-information handle and the own-process sampler while the
    // sample is taken.
    std::lock_guard lock(system_mutex_);
    own = own_process_(*system_);
  }
  add_process(std::move(own));

  {
    std::lock_guard lock(threads_mutex_);
    // Every tick adds exactly one slice to each timeline, even an empty one, so both timelines
    // count the same slices.
    thread_timelines_.add_time_slice(std::move(thread_items));
  }
  {
    std::lock_guard lock(native_mutex_);
    native_timelines_.add_time_slice(std::move(native_items));
  }
}

Result<void> PerformanceTrackerInner::dump_flamegraphs(vornet_crypt::Archiver& archiver,
                                                       const memory::memorytracking::ReadFunctionLocations& functions,
                                                       const flamegraph::CallstackCleaner& cleaner) {
  std::lock_guard lock(flame_mutex_);
  return report::dump_flamegraphs(flame_counts_, archiver, functions, cleaner);
}

Result<std::vector<report::TimelineHTMLElement>> PerformanceTrackerInner::dump_timelines(
    vornet_crypt::Archiver& archiver, const memory::memorytracking::ReadFunctionLocations& functions,
    const flamegraph::CallstackCleaner& cleaner) {
  // Thread timelines are locked before native ones, the only nested order. The exchange leaves
  // fresh timelines in place for any later tick.
  std::lock_guard threads_lock(threads_mutex_);
  ThreadSamples threads = std::exchange(thread_timelines_, ThreadSamples(ALLOWED_SAMPLES));
  std::lock_guard native_lock(native_mutex_);
  NativeSamples native = std::exchange(native_timelines_, NativeSamples(ALLOWED_SAMPLES));

  // `finish` drops the incomplete last group, so the axis length counts only the complete entries.
  ThreadTimeline thread_timeline = std::move(threads).finish();
  uint64_t total_ms;
  // The axis length in milliseconds is slices times the 47 ms period, saturating; for example,
  // 1,000 slices gives 47,000 ms.
  if (__builtin_mul_overflow(thread_timeline.number_of_timeslices(), uint64_t{47}, &total_ms)) total_ms = UINT64_MAX;
  auto axis = report::dump_timeline_axis(total_ms);
  // An axis failure returns before anything is added to the archive.
  if (!axis) return std::unexpected(std::move(axis.error()).context("Failed to dump timeline axis"));
  NativeTimeline native_timeline = std::move(native).finish();
  if (auto added = archiver.add_file("performance/timeline_axis.svg", *axis); !added)
    return std::unexpected(std::move(added.error()));
  return report::dump_timelines(std::move(thread_timeline), std::move(native_timeline), archiver, functions, cleaner);
}

FlameCounts PerformanceTrackerInner::flame_counts_copy() {
  std::lock_guard lock(flame_mutex_);
  return flame_counts_;
}

ThreadTimeline PerformanceTrackerInner::thread_timeline_copy() {
  // The copy is built outside the lock and assigned inside it, so the lock is held only for the
  // copy; `finish` runs after the lock is released.
  ThreadSamples copy(ALLOWED_SAMPLES);
  {
    std::lock_guard lock(threads_mutex_);
    copy = thread_timelines_;
  }
  return std::move(copy).finish();
}

NativeTimeline PerformanceTrackerInner::native_timeline_copy() {
  NativeSamples copy(ALLOWED_SAMPLES);
  {
    std::lock_guard lock(native_mutex_);
    copy = native_timelines_;
  }
  return std::move(copy).finish();
}

// ---- PerformanceTracker --------------------------------------------------------------------------

PerformanceTracker PerformanceTracker::new_(SamplerOptions options) {
  auto guard = memory::thread_state::prevent_tracking();
  auto inner = std::make_shared<PerformanceTrackerInner>(std::move(options.own_process), std::move(options.system));
  std::shared_ptr<SamplerClock> clock = options.clock ? std::move(options.clock) : monotonic_clock();
  // The body keeps its own shared pointers to the inner state and the clock, so both outlive a
  // moved or dropped tracker for as long as the thread runs.
  auto body = [inner, clock]() noexcept {
    panics::catch_at_entry(
        [&] {
          run_schedule(
              *clock,
              [&] {
                panics::failpoint("performance_thread");
                // Broken profiling ends the loop the same way a stop does.
                if (panics::PROFILING_BROKEN.is_broken()) return false;
                // Timelines drawn after another tool replaced the frame hook miss frames: say so.
                python::check_eval_hook_still_installed();
                return inner->is_running();
              },
              [&] { inner->add_all_samples(); });
        },
        [] {});
  };
  // The thread is not detached, so `join()` can wait for it.
  auto thread = native_thread::spawn_own_thread("PerformanceTracker", std::move(body), /*detached=*/false);
  if (!thread) panic("Failed to start the PerformanceTracker thread: " + thread.error().display());
  auto handle = std::make_unique<JoinHandle>();
  handle->thread = *thread;
  // The clock is kept in the handle so that `stop()` can wake the sleeping thread.
  handle->clock = std::move(clock);
  return PerformanceTracker(std::move(inner), std::move(handle));
}

PerformanceTracker::~PerformanceTracker() {
  if (!handle_) return;  // moved from
  stop();
  join();
}

PerformanceTracker& PerformanceTracker::operator=(PerformanceTracker&& other) noexcept {
  if (this != &other) {
    // The thread of the tracker being replaced is stopped and joined before the other tracker's
    // state is taken over.
    if (handle_) {
      stop();
      join();
    }
    inner_ = std::move(other.inner_);
    handle_ = std::move(other.handle_);
  }
  return *this;
}

void PerformanceTracker::stop() noexcept {
  // If the clock were stopped first, every reading would already be past the due time while
  // `is_running()` still said yes, so the thread would tick back to back until the flag landed.
  inner_->finish();
  // After finish(): the schedule, once woken, finds the tracker finished.
  if (handle_->clock) handle_->clock->stop();
}

void PerformanceTracker::join() noexcept {
  std::optional<pthread_t> thread;
  {
    std::lock_guard lock(handle_->mutex);
    // Taking the id under the mutex lets only one caller find it, so `pthread_join` runs at most
    // once.
    thread = std::exchange(handle_->thread, std::nullopt);
  }
  if (thread) pthread_join(*thread, nullptr);
}

Result<std::vector<report::TimelineHTMLElement>> PerformanceTracker::dump_profile(
    vornet_crypt::Archiver& archiver, const memory::memorytracking::ReadFunctionLocations& functions,
    const flamegraph::CallstackCleaner& cleaner) {
  auto guard = memory::thread_state::prevent_tracking();
  // Flame graphs are written first; if they fail, the timelines are neither taken nor written.
  if (auto flamegraphs = inner_->dump_flamegraphs(archiver, functions, cleaner); !flamegraphs)
    return std::unexpected(std::move(flamegraphs.error()).context("Failed to dump flamegraphs"));
  auto timelines = inner_->dump_timelines(archiver, functions, cleaner);
  if (!timelines) return std::unexpected(std::move(timelines.error()).context("Failed to dump timelines"));
  return timelines;
}

}  // namespace kestrovin::performance
