#pragma once
// Per-thread mirrors of the Python call stack, and the registry of threads whose mirror is not
// empty.
//
// A thread's mirror is written only by that thread (from the frame hook) and read by any thread
// without a lock: slot and pointer stores are relaxed, the depth store that follows them is a
// release, and readers load the depth with acquire before reading slots. The one value that is
// not copied is the top frame's current instruction: the mirror keeps the address of that
// interpreter field and reads it on demand through a MemoryReader, since the interpreter may
// free the frame while another thread holds the address.

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "callstack/callstack.h"
#include "core/safe_lazy.h"
#include "processmem/linux.h"
#include "python/native.h"
#include "util/hash.h"

namespace kestrovin::python {

using memory::memorytracking::Callstack;
using memory::memorytracking::FunctionId;
using processmem::linux::MemoryReader;

// What the mirror keeps of one interpreter frame: see native.h.
using FrameRecord = kestrovin_frame_record;

class ThreadStack {
 public:
  static constexpr size_t MAX_FRAMES = 2000;

  struct Slot {
    std::atomic<uint64_t> function_id{UINT64_MAX};
    // The frame's first line when pushed, then the offset at which it called deeper.
    std::atomic<int32_t> value{0};
  };

  // All slots live inside the stack object, allocated at once; the caller holds a no-tracking
  // guard.
  ThreadStack() = default;
  ThreadStack(const ThreadStack&) = delete;
  ThreadStack& operator=(const ThreadStack&) = delete;

  // `frame` is being entered; `previous` is the frame that was current when it was (its
  // caller), or null. The previous frame is live and belongs to this thread, so its current
  // instruction is read directly. Returns whether the mirror was empty before.
  bool push(const FrameRecord& frame, const FrameRecord* previous, FunctionId function) noexcept {
    int32_t first_line = frame.first_line < 0 ? 0 : frame.first_line;
    uint16_t d = depth_.load(std::memory_order_relaxed);
    // Slot d (the new frame's) and d - 1 (its caller's), addressed once; only the ones below
    // MAX_FRAMES are touched.
    Slot* slot = frames_ + d;
    // d > 0 and d - 1 < MAX_FRAMES in one unsigned comparison.
    if (static_cast<unsigned>(d) - 1u < MAX_FRAMES && previous != nullptr) [[likely]] {
      slot[-1].value.store(static_cast<int32_t>(bytecode_offset(*previous)), std::memory_order_relaxed);
    }
    if (d < MAX_FRAMES) [[likely]] {
      slot->function_id.store(function.as_u64(), std::memory_order_relaxed);
      slot->value.store(first_line, std::memory_order_relaxed);
    }
    update_bytecode_index_pointer(frame);
    depth_.store(d == UINT16_MAX ? d : static_cast<uint16_t>(d + 1), std::memory_order_release);
    return d == 0;
  }

  // push() for the usual frame, in fewer steps: a caller given and the mirror holding 1 to
  // MAX_FRAMES - 1 frames, so that both slots are stored and the mirror was not empty. Otherwise
  // returns false and changes nothing (push() is for those frames).
  bool push_within(const FrameRecord& frame, const FrameRecord& previous, FunctionId function) noexcept {
    uint16_t d = depth_.load(std::memory_order_relaxed);
    if (static_cast<unsigned>(d) - 1u >= MAX_FRAMES - 1) [[unlikely]]
      return false;
    Slot* slot = frames_ + d;
    slot[-1].value.store(static_cast<int32_t>(bytecode_offset(previous)), std::memory_order_relaxed);
    slot->function_id.store(function.as_u64(), std::memory_order_relaxed);
    slot->value.store(frame.first_line < 0 ? 0 : frame.first_line, std::memory_order_relaxed);
    update_bytecode_index_pointer(frame);
    depth_.store(static_cast<uint16_t>(d + 1), std::memory_order_release);
    return true;
  }

  // `previous` is the same frame the matching push received. Returns whether the mirror became
  // empty.
  bool pop(const FrameRecord* previous) noexcept {
    uint16_t d = depth_.load(std::memory_order_relaxed);
    if (d > 1 && previous != nullptr) [[likely]]
      update_bytecode_index_pointer(*previous);
    depth_.store(d == 0 ? 0 : static_cast<uint16_t>(d - 1), std::memory_order_release);
    return d == 1;
  }

  // pop() for a frame whose evaluation unwinds instead of returning: its thread ends under it
  // (pthread_exit, as the interpreter ends a daemon thread at exit, or cancellation). Nothing of
  // the interpreter's frames is read: the interpreter may have freed them already. The new top
  // frame's offset is unknown from here on (0). Returns whether the mirror became empty.
  bool pop_unwound() noexcept {
    uint16_t d = depth_.load(std::memory_order_relaxed);
    bytecode_index_pointer_.store(nullptr, std::memory_order_relaxed);
    code_start_.store(0, std::memory_order_relaxed);
    depth_.store(d == 0 ? 0 : static_cast<uint16_t>(d - 1), std::memory_order_release);
    return d == 1;
  }

  void update_bytecode_index_pointer(const FrameRecord& frame) noexcept {
    bytecode_index_pointer_.store(frame.bytecode_index_pointer, std::memory_order_relaxed);
    // Kept as given (this runs twice per frame); readers take an address past the signed 64-bit
    // range as 0.
    code_start_.store(frame.code_start, std::memory_order_relaxed);
  }

  // Empties the mirror; slots keep their contents.
  void reset() noexcept {
    bytecode_index_pointer_.store(nullptr, std::memory_order_relaxed);
    code_start_.store(0, std::memory_order_relaxed);
    depth_.store(0, std::memory_order_relaxed);
  }

  // The mirrored call stack, outermost first, at most MAX_FRAMES long; none when empty. Any
  // thread.
  std::optional<Callstack> get_callstack(const MemoryReader& reader) const;
  // The top frame's live offset, clamped to 32 bits; 0 without a top frame. A failed read of
  // the instruction field counts as the value 0. Any thread.
  int32_t get_current_bytecode_index(const MemoryReader& reader) const;
  // The top frame's identity; none when empty or deeper than MAX_FRAMES. Owning thread.
  std::optional<FunctionId> current_function_id() const noexcept {
    uint16_t d = depth_.load(std::memory_order_relaxed);
    if (d == 0 || d > MAX_FRAMES) return std::nullopt;
    return FunctionId::new_(frames_[d - 1].function_id.load(std::memory_order_relaxed));
  }

  uint16_t depth() const noexcept { return depth_.load(std::memory_order_acquire); }

  // The bytecode offset a live frame record's current-instruction field gives, wrapping.
  static int64_t bytecode_offset(const FrameRecord& frame) noexcept {
    uint64_t instruction = *static_cast<const uint64_t*>(frame.bytecode_index_pointer);
    return static_cast<int64_t>(instruction - static_cast<uint64_t>(frame.code_start));
  }

 private:
  Slot frames_[MAX_FRAMES];
  std::atomic<const void*> bytecode_index_pointer_{nullptr};
  std::atomic<uintptr_t> code_start_{0};
  std::atomic<uint16_t> depth_{0};

 public:
  // The lowest stack address at which the frame hook lets the owning thread run a frame on its
  // usual path (below it, or before it is known, the hook takes its careful path, which learns
  // and sets it). Kept here, beside the depth, so that the hook's usual path reads one
  // thread-local pointer for both. Owning thread only.
  uintptr_t hook_stack_limit = UINTPTR_MAX;
};

// The bytecode offset of a live interpreter frame (its current instruction minus its code's
// first instruction), computed with wrapping arithmetic.
int64_t get_bytecode_index(const _PyInterpreterFrame* frame) noexcept;

// ---- the calling thread's stack ----------------------------------------------------------------

namespace detail {
// Plain thread-local pointer (no constructor or destructor, so nothing is registered at thread
// start and the access is one %fs-relative load). Null before first use; TORN_DOWN once the
// thread's exit has released it.
extern __thread ThreadStack* CURRENT_THREAD_STACK;
inline ThreadStack* const TORN_DOWN = reinterpret_cast<ThreadStack*>(uintptr_t{1});
// Creates the calling thread's stack (null if its thread-local storage is already torn down).
ThreadStack* create_current_thread_stack() noexcept;
}  // namespace detail

// The calling thread's stack: created on first use, held by the thread (released at thread
// exit through a pthread key) and by the registry while the thread has mirrored frames.
struct ThreadStackLocal {
  // Null once the thread's storage is torn down, late in its exit; never panics.
  ThreadStack* try_get() const noexcept {
    ThreadStack* s = detail::CURRENT_THREAD_STACK;
    if (reinterpret_cast<uintptr_t>(s) <= 1) [[unlikely]]
      return s == detail::TORN_DOWN ? nullptr : detail::create_current_thread_stack();
    return s;
  }
  // As try_get; a torn-down thread is a panic.
  ThreadStack& get() const;
  // A shared reference to the calling thread's stack (the same one get() gives).
  std::shared_ptr<ThreadStack> shared() const;
};
inline constexpr ThreadStackLocal THREAD_STACK{};

// In a forked child, for its one thread (the forking one): keeps the mirror, which is still
// exact, and enters the thread in the rebuilt registry; empties it when profiling is broken.
void reinitialize_THREAD_STACK();

// ---- the registry of threads with mirrored frames --------------------------------------------

class CurrentPythonFrames {
 public:
  static CurrentPythonFrames new_() { return CurrentPythonFrames(); }
  CurrentPythonFrames() = default;

  // The calling thread now has mirrored frames.
  void register_current_thread(std::shared_ptr<ThreadStack> stack);
  // The calling thread's mirror became empty.
  void unregister_current_thread();
  // Every registered thread's call stack (empty when its mirror is), in registry order.
  std::vector<std::pair<performance::ThreadId, Callstack>> get_callstacks();

  // The same, keyed by any thread id.
  void register_thread(performance::ThreadId id, std::shared_ptr<ThreadStack> stack);
  void unregister_thread(performance::ThreadId id);
  std::vector<performance::ThreadId> thread_ids();

 private:
  std::mutex mutex_;
  // Insertion-ordered: removal moves the last entry into the freed place.
  std::vector<std::pair<performance::ThreadId, std::shared_ptr<ThreadStack>>> threads_;
  util::HashMap<performance::ThreadId, size_t> index_;
};

// Rebuilt empty in a forked child: the threads it lists are gone there, but for the forking
// thread, which reinitialize_THREAD_STACK enters again.
KESTROVIN_DECLARE_REBUILDABLE_STATIC(CurrentPythonFrames, ALL_THREAD_FRAMES);

}  // namespace kestrovin::python
