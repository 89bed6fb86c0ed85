#pragma once
// One performance sample of one process: every Python thread's call stack and run state, and the
// other threads counted per native library and run state. The sampler takes one of its own
// process every tick; a child process takes one when its parent asks and sends it back in the
// binary form below.
//
// Binary form (util/codec.h):
//   ProcessPerformanceSample
//     pid                       8: u64
//     python_thread_callstacks  8: count n, then n entries:
//                                 thread id 8: u64 (pthread_t), call stack (callstack/callstack.h),
//                                 status 4: u32 0..3
//     native_threads            8: count m, then m entries:
//                                 library 8: FunctionId, then 4 × f32 counts (Running, Waiting,
//                                 Uninterruptible, Other) with no count in front
//   A sample with no threads at all is 24 bytes.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "callstack/callstack.h"
#include "python/thread_stack.h"
#include "svg/xml.h"
#include "util/codec.h"
#include "util/hash.h"
#include "util/result.h"

namespace kestrovin::performance {

using memory::memorytracking::Callstack;
using memory::memorytracking::FunctionId;

// A thread's run state. The values index per-status maps and are the binary variant index.
enum class ThreadStatus : uint32_t { Running = 0, Waiting = 1, Uninterruptible = 2, Other = 3 };

inline constexpr size_t THREAD_STATUS_COUNT = 4;
inline constexpr std::array<ThreadStatus, THREAD_STATUS_COUNT> ALL_THREAD_STATUSES = {
    ThreadStatus::Running, ThreadStatus::Waiting, ThreadStatus::Uninterruptible, ThreadStatus::Other};

// "CPU", "Waiting", "Uninterruptible wait", "Other".
std::string_view display_name(ThreadStatus status);
// The frame label that ends every sampled stack: "➤ CPU ➤", "⧗ Waiting ⧗", ...
std::string_view get_extended_name(ThreadStatus status);
// The variant's name, the key of a status in JSON: "Running", "Waiting", ...
std::string_view variant_name(ThreadStatus status);
svg::Rgb get_color(ThreadStatus status);
// "#b2b2ff" for Running, "#ffb264" for the others.
std::string get_css_color(ThreadStatus status);

// The process key of performance samples: the operating-system process id, widened.
struct ProcessUid {
  uint64_t value = 0;
  friend constexpr auto operator<=>(ProcessUid, ProcessUid) = default;
  template <class H>
  void hash_into(H& h) const { h.write_u64(value); }
};

// Per-status count map: one 32-bit float per status, in status order; new maps are all zero.
struct StatusCounts {
  std::array<float, THREAD_STATUS_COUNT> counts{};

  float& operator[](ThreadStatus s) { return counts[static_cast<size_t>(s)]; }
  float operator[](ThreadStatus s) const { return counts[static_cast<size_t>(s)]; }
  friend bool operator==(const StatusCounts&, const StatusCounts&) = default;

  // Both fill-ins of the native-thread timelines are all zeros.
  static StatusCounts unstarted() { return {}; }
  static StatusCounts dead() { return {}; }
};

struct PythonThreadSample {
  ThreadId thread = 0;
  Callstack callstack;
  ThreadStatus status = ThreadStatus::Other;
  friend bool operator==(const PythonThreadSample&, const PythonThreadSample&) = default;
};

// The system-information handle the sampler keeps between ticks: is a process visible? On Linux
// a process is visible while /proc/<pid> exists. Tests give one of their own.
class SystemInformation {
 public:
  virtual ~SystemInformation() = default;
  // Refreshes this one process and says whether it was found.
  virtual bool refresh_process(uint64_t pid);
};

struct ProcessPerformanceSample {
  ProcessUid pid;
  // One per registered Python thread, in registry order.
  std::vector<PythonThreadSample> python_thread_callstacks;
  // Non-Python threads per library; entry order is unspecified.
  util::HashMap<FunctionId, StatusCounts> native_threads;

  static constexpr std::string_view EXPECTING = "struct ProcessPerformanceSample with 3 elements";

  // The calling process's sample. Never fails: a failed run-state query leaves every Python
  // thread `Other` and counts no native thread.
  static ProcessPerformanceSample current_process(SystemInformation& system);

  template <class Sink>
  void encode(Sink& s) const {
    s.u64(pid.value);
    s.u64(python_thread_callstacks.size());
    for (const auto& t : python_thread_callstacks) {
      s.u64(t.thread);
      t.callstack.encode(s);
      s.u32(static_cast<uint32_t>(t.status));
    }
    s.u64(native_threads.size());
    for (const auto& [library, counts] : native_threads) {
      library.encode(s);
      for (float c : counts.counts) s.f32(c);
    }
  }
  // Reads untrusted bytes: a truncated sample is the error "invalid length N, expected struct
  // ProcessPerformanceSample with 3 elements" (N: fields read whole), a status index above 3
  // "invalid value: integer `I`, expected variant index 0 <= i < 4".
  static Result<ProcessPerformanceSample> decode(codec::Reader& r);

  friend bool operator==(const ProcessPerformanceSample&, const ProcessPerformanceSample&) = default;
};

}  // namespace kestrovin::performance
