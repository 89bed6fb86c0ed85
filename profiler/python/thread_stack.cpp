#include "python/thread_stack.h"

#include <limits>

#include "core/panics.h"
#include "core/thread_state.h"
#include "native_thread/native_thread.h"

namespace kestrovin::python {

using memory::memorytracking::CallSiteId;
using memory::memorytracking::LineNumberInfo;

std::optional<Callstack> ThreadStack::get_callstack(const MemoryReader& reader) const {
  uint16_t d = depth_.load(std::memory_order_acquire);
  if (d == 0) return std::nullopt;
  size_t taken = d < MAX_FRAMES ? d : MAX_FRAMES;
  std::vector<CallSiteId> calls;
  calls.reserve(taken);
  for (size_t i = 0; i < taken; ++i) {
    calls.push_back(CallSiteId::new_(FunctionId::new_(frames_[i].function_id.load(std::memory_order_relaxed)),
                                     LineNumberInfo::bytecode_index(frames_[i].value.load(std::memory_order_relaxed))));
  }
  // With every frame mirrored the last one is the top frame: its slot holds its first line (or
  // a stale call offset), so its live offset replaces it.
  if (taken == d) calls.back().line_number = LineNumberInfo::bytecode_index(get_current_bytecode_index(reader));
  return Callstack::from_vec(std::move(calls));
}

int32_t ThreadStack::get_current_bytecode_index(const MemoryReader& reader) const {
  const void* pointer = bytecode_index_pointer_.load(std::memory_order_relaxed);
  if (pointer == nullptr) return 0;
  uint64_t raw = reader.read_u64(reinterpret_cast<uintptr_t>(pointer)).value_or(0);
  int64_t value = raw > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(raw);
  const uintptr_t stored_start = code_start_.load(std::memory_order_relaxed);
  int64_t start = stored_start > static_cast<uintptr_t>(INT64_MAX) ? 0 : static_cast<int64_t>(stored_start);
  int64_t offset;
  if (__builtin_sub_overflow(value, start, &offset)) offset = start > 0 ? INT64_MIN : INT64_MAX;
  if (offset < INT32_MIN) return INT32_MIN;
  if (offset > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(offset);
}

int64_t get_bytecode_index(const _PyInterpreterFrame* frame) noexcept {
  FrameRecord record;
  kestrovin_frame_record_of(frame, &record);
  return ThreadStack::bytecode_offset(record);
}

// ---- the calling thread's stack ----------------------------------------------------------------

namespace detail {

__thread ThreadStack* CURRENT_THREAD_STACK = nullptr;

namespace {

pthread_key_t STACK_KEY;
pthread_once_t STACK_KEY_ONCE = PTHREAD_ONCE_INIT;

// Thread exit: the thread's own reference goes; a registry entry (a thread that ends while its
// outermost mirrored frame still runs) keeps the stack alive for readers.
void release_thread_stack(void* owner) {
  CURRENT_THREAD_STACK = TORN_DOWN;
  auto* shared = static_cast<std::shared_ptr<ThreadStack>*>(owner);
  if (memory::thread_state::current_state().has_value()) {
    auto guard = memory::thread_state::prevent_tracking();
    delete shared;
  } else {
    delete shared;  // the tracking slot is gone, so nothing of this thread is tracked any more
  }
}

void create_key() {
  if (pthread_key_create(&STACK_KEY, release_thread_stack) != 0) panic("Failed to create the thread stack key");
}

}  // namespace

ThreadStack* create_current_thread_stack() noexcept {
  if (CURRENT_THREAD_STACK == TORN_DOWN) return nullptr;
  // Without a tracking slot there is no guard to hold: the thread is at the end of its exit.
  if (!memory::thread_state::current_state().has_value()) return nullptr;
  // The slot array and the shared allocation are the profiler's own.
  auto guard = memory::thread_state::prevent_tracking();
  pthread_once(&STACK_KEY_ONCE, create_key);
  auto* owner = new std::shared_ptr<ThreadStack>(std::make_shared<ThreadStack>());
  pthread_setspecific(STACK_KEY, owner);
  CURRENT_THREAD_STACK = owner->get();
  return CURRENT_THREAD_STACK;
}

}  // namespace detail

ThreadStack& ThreadStackLocal::get() const {
  ThreadStack* s = try_get();
  if (s == nullptr) panic("cannot access a Thread Local Storage value during or after destruction");
  return *s;
}

std::shared_ptr<ThreadStack> ThreadStackLocal::shared() const {
  (void)get();
  auto* owner = static_cast<std::shared_ptr<ThreadStack>*>(pthread_getspecific(detail::STACK_KEY));
  KESTROVIN_ASSERT(owner != nullptr);
  return *owner;
}

void reinitialize_THREAD_STACK() {
  ThreadStack* stack = detail::CURRENT_THREAD_STACK;
  if (reinterpret_cast<uintptr_t>(stack) <= 1) return;  // no Python frame ran on this thread
  // With profiling broken the frame hook is gone or going, so the mirror no longer follows the
  // frames: emptied, it leaves the thread's allocations to its native call stack.
  if (panics::PROFILING_BROKEN.is_broken()) {
    stack->reset();
    return;
  }
  // Otherwise the mirror is exact: the child's one thread goes on running the frames that were
  // live at the fork, and their returns pop them through the frame hook as in the parent. Their
  // identities are content hashes, the same in the child, and the parent announced them. The
  // thread enters the child's registry (rebuilt empty before this row), so that the child's
  // sampler reads its call stack; the outermost frame's return takes it out again.
  if (stack->depth() > 0) ALL_THREAD_FRAMES->register_current_thread(THREAD_STACK.shared());
}
// After the registries it enters (the tid registry, ALL_THREAD_FRAMES).
KESTROVIN_REGISTER_THREAD_LOCAL_REBUILD(THREAD_STACK, 85);

// ---- the registry ------------------------------------------------------------------------------

namespace {
CurrentPythonFrames build_current_python_frames() { return CurrentPythonFrames::new_(); }
}  // namespace

KESTROVIN_DEFINE_REBUILDABLE_STATIC(CurrentPythonFrames, ALL_THREAD_FRAMES, build_current_python_frames, 80);

void CurrentPythonFrames::register_thread(performance::ThreadId id, std::shared_ptr<ThreadStack> stack) {
  std::lock_guard lock(mutex_);
  auto found = index_.find(id);
  if (found != index_.end()) {
    threads_[found->second].second = std::move(stack);
    return;
  }
  index_.emplace(id, threads_.size());
  threads_.emplace_back(id, std::move(stack));
}

void CurrentPythonFrames::unregister_thread(performance::ThreadId id) {
  std::lock_guard lock(mutex_);
  auto found = index_.find(id);
  if (found == index_.end()) return;
  size_t position = found->second;
  index_.erase(found);
  if (position + 1 != threads_.size()) {
    threads_[position] = std::move(threads_.back());
    index_[threads_[position].first] = position;
  }
  threads_.pop_back();
}

void CurrentPythonFrames::register_current_thread(std::shared_ptr<ThreadStack> stack) {
  native_thread::register_current_tid();
  register_thread(performance::current_thread_id(), std::move(stack));
}

void CurrentPythonFrames::unregister_current_thread() { unregister_thread(performance::current_thread_id()); }

std::vector<performance::ThreadId> CurrentPythonFrames::thread_ids() {
  std::lock_guard lock(mutex_);
  std::vector<performance::ThreadId> out;
  out.reserve(threads_.size());
  for (const auto& entry : threads_) out.push_back(entry.first);
  return out;
}

std::vector<std::pair<performance::ThreadId, Callstack>> CurrentPythonFrames::get_callstacks() {
  auto reader = MemoryReader::new_();
  if (!reader) return {};
  std::lock_guard lock(mutex_);
  std::vector<std::pair<performance::ThreadId, Callstack>> out;
  out.reserve(threads_.size());
  for (const auto& [id, stack] : threads_) {
    panics::failpoint("perf_get_callstacks");
    out.emplace_back(id, stack->get_callstack(*reader).value_or(Callstack()));
  }
  return out;
}

}  // namespace kestrovin::python
