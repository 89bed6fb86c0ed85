// The interposed allocation and mapping functions. Each performs the real operation and, on a
// thread that tracks, reports to the state thread: a sampled heap block when it is allocated,
// a block that may have been sampled when it is freed or reallocated (before the memory goes
// back, so the removal is queued before any reuse of the address can be reported), and every
// anonymous mapping and every unmapping.
//
// On Linux the library's own allocations also come through here, so all of the profiler's own
// work that may allocate runs under a no-tracking guard.

#include "libc_overrides.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "memory/allocation.h"
#include "memory/api.h"
#include "memory/thread_state.h"
#include "native_thread.h"

namespace kestrovin::libc_overrides {

std::atomic<bool> READY_TO_INTERPOSE{false};

namespace {

using memory::allocation::Allocation;
namespace ts = memory::thread_state;

using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);
using MunmapFn = int (*)(void*, size_t);
std::atomic<MmapFn> REAL_MMAP{nullptr};
std::atomic<MunmapFn> REAL_MUNMAP{nullptr};

void* real_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  if (auto f = REAL_MMAP.load(std::memory_order_acquire)) return f(addr, len, prot, flags, fd, off);
  long r = syscall(SYS_mmap, addr, len, prot, flags, fd, off);
  return reinterpret_cast<void*>(r);
}

int real_munmap(void* addr, size_t len) {
  if (auto f = REAL_MUNMAP.load(std::memory_order_acquire)) return f(addr, len);
  return static_cast<int>(syscall(SYS_munmap, addr, len));
}

bool ready() { return READY_TO_INTERPOSE.load(std::memory_order_relaxed); }

// Free and realloc: a removal is due only on a tracking thread for a block large enough to have
// been sampled. The cheap thread-local test goes first so untracked threads and small blocks
// never touch the shared recursion counter.
bool removal_due(const Allocation& block) {
  auto state = ts::current_state();
  if (!state || !state->should_track()) return false;
  return block.is_probably_sampled() && ts::should_track();
}

// The sampled path shared by the allocation functions: the padded allocation and its report,
// under one guard.
template <class Allocate>
void* sampled(uint64_t weight, Allocate allocate) {
  auto guard = ts::prevent_tracking();
  Allocation block = allocate();
  memory::api::UPDATE_STATE->add_allocation(guard, block.get_address(), weight);
  return block.as_ptr();
}

void report_removal(const Allocation& block) {
  auto guard = ts::prevent_tracking();
  memory::api::UPDATE_STATE->remove_allocation(guard, block.get_address());
}

// Runs when the library is loaded, on the loading thread.
__attribute__((constructor)) void initialize() {
  auto guard = ts::prevent_tracking();
  // Resolve what glibc does not export under a __libc_ name before arming: dlsym may allocate.
  memory::allocation::resolve_real_functions();
  REAL_MMAP.store(reinterpret_cast<MmapFn>(dlsym(RTLD_NEXT, "mmap")), std::memory_order_release);
  REAL_MUNMAP.store(reinterpret_cast<MunmapFn>(dlsym(RTLD_NEXT, "munmap")), std::memory_order_release);
  native_thread::startup_environment_check_noexcept();
  READY_TO_INTERPOSE.store(true, std::memory_order_relaxed);
}

}  // namespace

}  // namespace kestrovin::libc_overrides

using namespace kestrovin;
using namespace kestrovin::libc_overrides;

#define KESTROVIN_EXPORT extern "C" __attribute__((visibility("default")))

KESTROVIN_EXPORT void* malloc(size_t size) {
  if (!ready()) return memory::allocation::real_malloc(size);
  auto weight = ts::should_sample_allocation(size);
  if (!weight) [[likely]]
    return Allocation::malloc(size).as_ptr();
  return sampled(*weight, [&] { return Allocation::malloc_sampled(size); });
}

KESTROVIN_EXPORT void* calloc(size_t nmemb, size_t size) {
  if (!ready()) return memory::allocation::real_calloc(nmemb, size);
  auto weight = ts::should_sample_allocation(memory::allocation::saturating_product(nmemb, size));
  if (!weight) [[likely]]
    return Allocation::calloc(nmemb, size).as_ptr();
  return sampled(*weight, [&] { return Allocation::calloc_sampled(nmemb, size); });
}

KESTROVIN_EXPORT void* realloc(void* ptr, size_t new_size) {
  if (!ready()) return memory::allocation::real_realloc(ptr, new_size);
  Allocation old = Allocation::wrap(ptr);
  if (removal_due(old)) report_removal(old);
  auto weight = ts::should_sample_allocation(new_size);
  if (!weight) [[likely]]
    return Allocation::realloc(old, new_size).as_ptr();
  return sampled(*weight, [&] { return Allocation::realloc_sampled(old, new_size); });
}

KESTROVIN_EXPORT void free(void* ptr) {
  if (!ready()) return memory::allocation::real_free(ptr);
  Allocation block = Allocation::wrap(ptr);
  if (removal_due(block)) report_removal(block);
  block.free();
}

KESTROVIN_EXPORT int posix_memalign(void** memptr, size_t alignment, size_t size) {
  if (!ready()) return memory::allocation::real_posix_memalign(memptr, alignment, size);
  auto weight = ts::should_sample_allocation(size);
  if (!weight) [[likely]]
    return memory::allocation::real_posix_memalign(memptr, alignment, size);
  auto guard = ts::prevent_tracking();
  int rc = memory::allocation::posix_memalign_sampled(memptr, alignment, size);
  // A failed call leaves *memptr unwritten: report nothing then.
  if (rc == 0) memory::api::UPDATE_STATE->add_allocation(guard, reinterpret_cast<uintptr_t>(*memptr), *weight);
  return rc;
}

KESTROVIN_EXPORT void* aligned_alloc(size_t alignment, size_t size) {
  if (!ready()) return memory::allocation::real_aligned_alloc(alignment, size);
  auto weight = ts::should_sample_allocation(size);
  if (!weight) [[likely]]
    return Allocation::aligned_alloc(alignment, size).as_ptr();
  return sampled(*weight, [&] { return Allocation::aligned_alloc_sampled(alignment, size); });
}

KESTROVIN_EXPORT void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  void* result = real_mmap(addr, len, prot, flags, fd, off);
  if (!ready()) return result;
  if (result != MAP_FAILED && (flags & MAP_ANONYMOUS) != 0 && ts::should_track()) {
    auto guard = ts::prevent_tracking();
    memory::api::UPDATE_STATE->add_mmap(guard, reinterpret_cast<uintptr_t>(result), len);
  }
  return result;
}

KESTROVIN_EXPORT void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off_t off)
    __attribute__((alias("mmap")));

KESTROVIN_EXPORT int munmap(void* addr, size_t len) {
  if (ready() && ts::should_track()) {
    auto guard = ts::prevent_tracking();
    memory::api::UPDATE_STATE->remove_mmap(guard, reinterpret_cast<uintptr_t>(addr), len);
  }
  return real_munmap(addr, len);
}

KESTROVIN_EXPORT int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start_routine)(void*),
                                    void* argument) {
  return native_thread::interposed_pthread_create(thread, attr, start_routine, argument);
}
