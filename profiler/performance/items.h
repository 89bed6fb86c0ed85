#pragma once
// What the sampler keeps per time slice: one entry per Python thread (its sampled call stack and
// run state) and one per native library (its threads counted per run state), with the keys and
// summarizers of the two timelines.

#include <cstdint>
#include <memory>
#include <span>

#include "performance/sample.h"
#include "performance/timeline.h"

namespace kestrovin::performance {

// One Python thread's entry in one time slice.
struct CallstackWithStatus {
  enum class Kind : uint8_t { Unstarted, Sampled, Dead };
  Kind kind = Kind::Unstarted;
  // Sampled only: the same shared value that keys the flame counts.
  std::shared_ptr<const Callstack> callstack;
  ThreadStatus status = ThreadStatus::Other;

  static CallstackWithStatus unstarted() { return {}; }
  static CallstackWithStatus dead() { return {Kind::Dead, nullptr, ThreadStatus::Other}; }
  static CallstackWithStatus sampled(std::shared_ptr<const Callstack> callstack, ThreadStatus status) {
    return {Kind::Sampled, std::move(callstack), status};
  }
};

// (process, thread): the key of the thread timelines.
struct ThreadKey {
  ProcessUid pid;
  ThreadId thread = 0;
  friend bool operator==(const ThreadKey&, const ThreadKey&) = default;
  template <class H>
  void hash_into(H& h) const {
    h.write_u64(pid.value);
    h.write_u64(thread);
  }
};

// (process, library): the key of the native-thread timelines.
struct LibraryKey {
  ProcessUid pid;
  FunctionId library;
  friend bool operator==(const LibraryKey&, const LibraryKey&) = default;
  template <class H>
  void hash_into(H& h) const {
    h.write_u64(pid.value);
    h.write_u64(library.as_u64());
  }
};

// The key of the flame counts: a call stack (compared and hashed by value, so equal call stacks
// of different threads and processes share one entry) in one run state.
struct FlameKey {
  std::shared_ptr<const Callstack> callstack;
  ThreadStatus status = ThreadStatus::Other;
  friend bool operator==(const FlameKey& a, const FlameKey& b) {
    return a.status == b.status && (a.callstack == b.callstack || *a.callstack == *b.callstack);
  }
  template <class H>
  void hash_into(H& h) const {
    callstack->hash_into(h);
    h.write_u32(static_cast<uint32_t>(status));
  }
};

// How often each call stack was seen in each run state.
using FlameCounts = util::HashMap<FlameKey, uint64_t>;

// The mean count of each status over a run of entries. Ignores the generator.
struct MeanThreadStatusCount {
  StatusCounts summarize(std::span<StatusCounts> samples, timeline::SmallRng&) const {
    StatusCounts sum;
    for (const StatusCounts& s : samples) {
      for (size_t i = 0; i < THREAD_STATUS_COUNT; ++i) sum.counts[i] += s.counts[i];
    }
    const float n = static_cast<float>(samples.size());
    for (float& c : sum.counts) c /= n;
    return sum;
  }
};

using ThreadSamples = timeline::JobSamples<ThreadKey, CallstackWithStatus, timeline::RandomChoice>;
using NativeSamples = timeline::JobSamples<LibraryKey, StatusCounts, MeanThreadStatusCount>;
using ThreadTimeline = timeline::Timeline<ThreadKey, CallstackWithStatus>;
using NativeTimeline = timeline::Timeline<LibraryKey, StatusCounts>;

// Both timelines of a tracker keep at most this many entries per key.
inline constexpr uint32_t ALLOWED_SAMPLES = 1000;

}  // namespace kestrovin::performance
