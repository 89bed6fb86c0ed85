// The interposed allocation and mapping functions. Each performs the real operation and, on a
// thread that tracks, reports to the state thread: a sampled heap block when it is allocated,
// a block that may have been sampled when it is freed or reallocated (before the memory goes
// back, so the removal is queued before any reuse of the address can be reported), and every
// anonymous mapping and every unmapping.
//
// Every replacement is an entry point from foreign code: it never unwinds. Whatever the
// profiler's part of it throws becomes a panic (profiling is then broken) and the program still
// gets the result of its real call. An allocation or mapping that failed is never reported.
//
// On Linux the library's own allocations also come through here, so all of the profiler's own
// work that may allocate runs under a no-tracking guard.

#include "interpose/libc_overrides.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <optional>

#include "core/interposed.h"
#include "core/panics.h"
#include "core/real_functions.h"
#include "core/thread_state.h"
#include "memory/allocation.h"
#include "memory/api.h"
#include "native_thread/native_thread.h"

namespace kestrovin::libc_overrides {

std::atomic<bool> READY_TO_INTERPOSE{false};

namespace {

using memory::allocation::Allocation;
namespace ts = memory::thread_state;

void* real_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) noexcept {
  if (auto f = real_functions::mmap.load(std::memory_order_acquire)) return f(addr, len, prot, flags, fd, off);
  long r = syscall(SYS_mmap, addr, len, prot, flags, fd, off);
  return reinterpret_cast<void*>(r);
}

int real_munmap(void* addr, size_t len) noexcept {
  if (auto f = real_functions::munmap.load(std::memory_order_acquire)) return f(addr, len);
  return static_cast<int>(syscall(SYS_munmap, addr, len));
}

void* real_mremap(void* old_address, size_t old_size, size_t new_size, int flags, void* new_address) noexcept {
  if (auto f = real_functions::mremap.load(std::memory_order_acquire)) return f(old_address, old_size, new_size, flags, new_address);
  long r = syscall(SYS_mremap, old_address, old_size, new_size, flags, new_address);
  return reinterpret_cast<void*>(r);
}

bool ready() noexcept { return READY_TO_INTERPOSE.load(std::memory_order_relaxed); }

// Runs the profiler's part of a replacement (the reporting) as an entry point: whatever it
// throws becomes a panic and goes no further.
template <class F>
void report(F&& body) noexcept {
  panics::catch_at_entry(std::forward<F>(body), [] {});
}

// Free and realloc: a removal is due only on a tracking thread for a block large enough to have
// been sampled. The cheap thread-local test goes first so untracked threads and small blocks
// never touch the shared recursion counter.
bool removal_due(const Allocation& block) noexcept {
  auto state = ts::current_state();
  if (!state || !state->should_track()) return false;
  return block.is_probably_sampled() && ts::should_track();
}

// The sampled path shared by the allocation functions: the padded allocation and, when it
// succeeded, its report, under one guard. `allocate` makes the real call exactly once, unless
// the profiler fails before making it; then it is made without the profiler.
template <class Allocate>
void* sampled(uint64_t weight, Allocate allocate) noexcept {
  std::optional<Allocation> block;
  return panics::catch_at_entry(
      [&] {
        auto guard = ts::prevent_tracking();
        block = allocate();
        // A failed allocation (null) is not memory in use: the program gets its null pointer
        // and the tracker never hears of it.
        if (!block->is_none()) memory::api::UPDATE_STATE->add_allocation(guard, block->get_address(), weight);
        return block->as_ptr();
      },
      [&] { return (block ? *block : allocate()).as_ptr(); });
}

void report_removal(const Allocation& block) {
  auto guard = ts::prevent_tracking();
  memory::api::UPDATE_STATE->remove_allocation(guard, block.get_address());
}

// Runs when the library is loaded, on the loading thread.
__attribute__((constructor)) void initialize() {
  auto guard = ts::prevent_tracking();
  // Look up what glibc does not export under a __libc_ name before arming: dlsym may allocate.
  real_functions::resolve();
  READY_TO_INTERPOSE.store(true, std::memory_order_relaxed);
}

}  // namespace

}  // namespace kestrovin::libc_overrides

using namespace kestrovin;
using namespace kestrovin::libc_overrides;

// The replacements, declared from the one list (core/interposed.h) with the system's own
// signatures: exported, and never throwing.
namespace {
template <class R, class... A>
constexpr bool is_noexcept(R (*)(A...)) { return false; }
template <class R, class... A>
constexpr bool is_noexcept(R (*)(A...) noexcept) { return true; }
template <class R, class... A>
constexpr bool is_noexcept(R (*)(A..., ...)) { return false; }
template <class R, class... A>
constexpr bool is_noexcept(R (*)(A..., ...) noexcept) { return true; }
}  // namespace

#define KESTROVIN_DECLARE_REPLACEMENT(name, how)                                         \
  extern "C" __attribute__((visibility("default"))) decltype(::name) name;               \
  static_assert(is_noexcept(&::name), #name " must be noexcept");
KESTROVIN_INTERPOSED_FUNCTIONS(KESTROVIN_DECLARE_REPLACEMENT)
#undef KESTROVIN_DECLARE_REPLACEMENT

void* malloc(size_t size) noexcept {
  if (!ready()) return memory::allocation::real_malloc(size);
  auto weight = ts::should_sample_allocation(size);
  if (!weight) [[likely]]
    return Allocation::malloc(size).as_ptr();
  return sampled(*weight, [&] { return Allocation::malloc_sampled(size); });
}

void* calloc(size_t nmemb, size_t size) noexcept {
  if (!ready()) return memory::allocation::real_calloc(nmemb, size);
  auto weight = ts::should_sample_allocation(memory::allocation::saturating_product(nmemb, size));
  if (!weight) [[likely]]
    return Allocation::calloc(nmemb, size).as_ptr();
  return sampled(*weight, [&] { return Allocation::calloc_sampled(nmemb, size); });
}

// The old block's removal is queued only when the real call has released it, with the handle's
// mutex held across the call so that no other thread can report a reuse of its address first.
// So a realloc that fails leaves the tracker as it was: the old block is still valid, and if it
// was sampled it stays recorded with its weight and call stack until it is freed. When it
// succeeds, the old block is removed and the new one recorded only if this call was sampled,
// as for a free followed by a malloc.
void* realloc(void* ptr, size_t new_size) noexcept {
  if (!ready()) return memory::allocation::real_realloc(ptr, new_size);
  Allocation old = Allocation::wrap(ptr);
  const bool old_may_be_sampled = removal_due(old);
  auto weight = ts::should_sample_allocation(new_size);
  if (!old_may_be_sampled && !weight) [[likely]]
    return Allocation::realloc(old, new_size).as_ptr();

  std::optional<Allocation> block;
  auto reallocate = [&]() noexcept {
    block = weight ? Allocation::realloc_sampled(old, new_size) : Allocation::realloc(old, new_size);
    return *block;
  };
  // glibc's realloc(ptr, 0) frees the block and returns null; any other null is a failure.
  auto released = [&](const Allocation& result) noexcept { return !result.is_none() || (new_size == 0 && !weight); };
  return panics::catch_at_entry(
      [&] {
        auto guard = ts::prevent_tracking();
        Allocation result =
            old_may_be_sampled
                ? memory::api::UPDATE_STATE->remove_allocation_around(guard, old.get_address(), reallocate, released)
                : reallocate();
        if (weight && !result.is_none()) {
          memory::api::UPDATE_STATE->add_allocation(guard, result.get_address(), *weight);
        }
        return result.as_ptr();
      },
      [&] { return (block ? *block : reallocate()).as_ptr(); });
}

void free(void* ptr) noexcept {
  if (!ready()) return memory::allocation::real_free(ptr);
  Allocation block = Allocation::wrap(ptr);
  if (removal_due(block)) report([&] { report_removal(block); });
  block.free();
}

int posix_memalign(void** memptr, size_t alignment, size_t size) noexcept {
  if (!ready()) return memory::allocation::real_posix_memalign(memptr, alignment, size);
  auto weight = ts::should_sample_allocation(size);
  if (!weight) [[likely]]
    return memory::allocation::real_posix_memalign(memptr, alignment, size);
  int rc = 0;
  sampled(*weight, [&] {
    rc = memory::allocation::posix_memalign_sampled(memptr, alignment, size);
    // A failed call leaves *memptr unwritten.
    return rc == 0 ? Allocation::wrap(*memptr) : Allocation();
  });
  return rc;
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
  if (!ready()) return memory::allocation::real_aligned_alloc(alignment, size);
  auto weight = ts::should_sample_allocation(size);
  if (!weight) [[likely]]
    return Allocation::aligned_alloc(alignment, size).as_ptr();
  return sampled(*weight, [&] { return Allocation::aligned_alloc_sampled(alignment, size); });
}

void* memalign(size_t alignment, size_t size) noexcept {
  if (!ready()) return memory::allocation::real_memalign(alignment, size);
  auto weight = ts::should_sample_allocation(size);
  if (!weight) [[likely]]
    return Allocation::memalign(alignment, size).as_ptr();
  return sampled(*weight, [&] { return Allocation::memalign_sampled(alignment, size); });
}

void* valloc(size_t size) noexcept {
  if (!ready()) return memory::allocation::real_valloc(size);
  auto weight = ts::should_sample_allocation(size);
  if (!weight) [[likely]]
    return Allocation::valloc(size).as_ptr();
  return sampled(*weight, [&] { return Allocation::valloc_sampled(size); });
}

void* pvalloc(size_t size) noexcept {
  if (!ready()) return memory::allocation::real_pvalloc(size);
  auto weight = ts::should_sample_allocation(size);
  if (!weight) [[likely]]
    return Allocation::pvalloc(size).as_ptr();
  return sampled(*weight, [&] { return Allocation::pvalloc_sampled(size); });
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) noexcept {
  void* result = real_mmap(addr, len, prot, flags, fd, off);
  if (!ready() || result == MAP_FAILED) return result;
  // A fixed mapping replaced whatever the kernel had in its range (with MAP_FIXED_NOREPLACE
  // nothing was there, so anything recorded there is stale): that part goes first, exactly as
  // an unmapping of it would.
  const bool replaces = (flags & (MAP_FIXED | MAP_FIXED_NOREPLACE)) != 0;
  const bool anonymous = (flags & MAP_ANONYMOUS) != 0;
  if ((replaces || anonymous) && ts::should_track()) {
    report([&] {
      auto guard = ts::prevent_tracking();
      const auto address = reinterpret_cast<uintptr_t>(result);
      if (replaces) memory::api::UPDATE_STATE->remove_mmap(guard, address, len);
      if (anonymous) memory::api::UPDATE_STATE->add_mmap(guard, address, len);
    });
  }
  return result;
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off_t off) noexcept
    __attribute__((alias("mmap")));

int munmap(void* addr, size_t len) noexcept {
  if (ready() && ts::should_track()) {
    report([&] {
      auto guard = ts::prevent_tracking();
      memory::api::UPDATE_STATE->remove_mmap(guard, reinterpret_cast<uintptr_t>(addr), len);
    });
  }
  return real_munmap(addr, len);
}

// Reported as an unmapping of the old range followed by an anonymous mapping of the new one
// would be, the new range charged to the caller's call stack and only when the old one was a
// recorded anonymous mapping: the state thread decides that. The report is queued with the
// handle's mutex held across the call, so that a reuse of the old range by another thread
// cannot be reported first; a failed call reports nothing.
void* mremap(void* old_address, size_t old_size, size_t new_size, int flags, ...) noexcept {
  void* new_address = nullptr;
  if ((flags & MREMAP_FIXED) != 0) {
    va_list arguments;
    va_start(arguments, flags);
    new_address = va_arg(arguments, void*);
    va_end(arguments);
  }
  auto remap = [&]() noexcept { return real_mremap(old_address, old_size, new_size, flags, new_address); };
  if (!ready() || !ts::should_track()) return remap();
  std::optional<void*> result;
  auto remap_once = [&]() noexcept {
    result = remap();
    return *result;
  };
  return panics::catch_at_entry(
      [&] {
        auto guard = ts::prevent_tracking();
        return memory::api::UPDATE_STATE->remap_mmap(guard, reinterpret_cast<uintptr_t>(old_address), old_size,
                                                     new_size, remap_once);
      },
      [&] { return result ? *result : remap(); });
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start_routine)(void*),
                                    void* argument) noexcept {
  return native_thread::interposed_pthread_create(thread, attr, start_routine, argument);
}
