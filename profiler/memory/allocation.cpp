#include "memory/allocation.h"

#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "memory/thread_state.h"
#include "panics.h"
#include "util/util.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace kestrovin::memory::allocation {

namespace {

using AlignedAllocFn = void* (*)(size_t, size_t);
using PosixMemalignFn = int (*)(void**, size_t, size_t);
std::atomic<AlignedAllocFn> REAL_ALIGNED_ALLOC{nullptr};
std::atomic<PosixMemalignFn> REAL_POSIX_MEMALIGN{nullptr};

}  // namespace

void* real_malloc(size_t size) noexcept { return __libc_malloc(size); }
void* real_calloc(size_t nmemb, size_t size) noexcept { return __libc_calloc(nmemb, size); }
void* real_realloc(void* ptr, size_t size) noexcept { return __libc_realloc(ptr, size); }
void real_free(void* ptr) noexcept { __libc_free(ptr); }

void* real_aligned_alloc(size_t alignment, size_t size) noexcept {
  if (auto f = REAL_ALIGNED_ALLOC.load(std::memory_order_acquire)) return f(alignment, size);
  return __libc_memalign(alignment, size);
}

int real_posix_memalign(void** memptr, size_t alignment, size_t size) noexcept {
  if (auto f = REAL_POSIX_MEMALIGN.load(std::memory_order_acquire)) return f(memptr, alignment, size);
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) return EINVAL;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *memptr = p;
  return 0;
}

void resolve_real_functions() noexcept {
  REAL_ALIGNED_ALLOC.store(reinterpret_cast<AlignedAllocFn>(dlsym(RTLD_NEXT, "aligned_alloc")),
                           std::memory_order_release);
  REAL_POSIX_MEMALIGN.store(reinterpret_cast<PosixMemalignFn>(dlsym(RTLD_NEXT, "posix_memalign")),
                            std::memory_order_release);
}

size_t Allocation::usable_size() const noexcept { return malloc_usable_size(ptr_); }

void Allocation::free() const noexcept {
  if (ptr_ != nullptr) real_free(ptr_);
}

bool Allocation::validate(size_t size, bool sampled, bool write_check) const noexcept {
  if (ptr_ == nullptr) return true;
  if (usable_size() < size) return false;
  if (sampled && !is_probably_sampled()) return false;
  if (write_check && size > 0) {
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(ptr_);
    bytes[0] = 0x37;
    if (bytes[0] != 0x37) return false;
    if (size > 1) {
      bytes[size - 1] = 0x58;
      if (bytes[size - 1] != 0x58) return false;
    }
    bytes[0] = 0;
    bytes[size - 1] = 0;
  }
  return usable_size() >= size;
}

bool Allocation::is_zeroed(size_t size) const noexcept {
  if (ptr_ == nullptr) return true;
  const volatile unsigned char* bytes = static_cast<const volatile unsigned char*>(ptr_);
  size_t step = size < 1024 ? 1 : 64;
  for (size_t i = 0; i < size; i += step)
    if (bytes[i] != 0) return false;
  return true;
}

namespace {

#ifdef KESTROVIN_DEBUG
void check(bool ok, const char* name, const char* what) {
  if (!ok) panic(std::string("Post-condition of ") + name + " violated: " + what);
}
void check_aligned(const Allocation& a, size_t alignment, const char* name) {
  check(alignment == 0 || a.get_address() % alignment == 0, name, "address % alignment == 0");
}
#define POSTCONDITION(expr, name) check((expr), name, #expr)
#else
#define POSTCONDITION(expr, name) \
  do {                            \
  } while (0)
#endif

size_t padded(size_t size) { return size < SAMPLED_BLOCK_THRESHOLD ? SAMPLED_BLOCK_THRESHOLD : size; }

}  // namespace

Allocation Allocation::malloc(size_t size) {
  Allocation a = util::assert_panic_free([&] { return wrap(real_malloc(size)); });
  POSTCONDITION(a.validate(size, false, true), "malloc");
  return a;
}

Allocation Allocation::calloc(size_t nmemb, size_t size) {
  Allocation a = util::assert_panic_free([&] { return wrap(real_calloc(nmemb, size)); });
  [[maybe_unused]] size_t total = saturating_product(nmemb, size);
  POSTCONDITION(a.validate(total, false, true), "calloc");
  POSTCONDITION(a.is_zeroed(total), "calloc");
  return a;
}

Allocation Allocation::realloc(Allocation ptr, size_t new_size) {
  Allocation a = util::assert_panic_free([&] { return wrap(real_realloc(ptr.ptr_, new_size)); });
  POSTCONDITION(a.validate(new_size, false, false), "realloc");
  return a;
}

Allocation Allocation::aligned_alloc(size_t alignment, size_t size) {
  Allocation a = util::assert_panic_free([&] { return wrap(real_aligned_alloc(alignment, size)); });
  POSTCONDITION(a.validate(size, false, true), "aligned_alloc");
#ifdef KESTROVIN_DEBUG
  check_aligned(a, alignment, "aligned_alloc");
#endif
  return a;
}

Allocation Allocation::malloc_sampled(size_t size) {
  Allocation a = malloc(padded(size));
  POSTCONDITION(a.validate(size, true, true), "malloc_sampled");
  return a;
}

Allocation Allocation::calloc_sampled(size_t nmemb, size_t size) {
  size_t total = saturating_product(nmemb, size);
  Allocation a = total < SAMPLED_BLOCK_THRESHOLD ? calloc(1, SAMPLED_BLOCK_THRESHOLD) : calloc(nmemb, size);
  POSTCONDITION(a.validate(total, true, true), "calloc_sampled");
  POSTCONDITION(a.is_zeroed(total), "calloc_sampled");
  return a;
}

Allocation Allocation::realloc_sampled(Allocation ptr, size_t size) {
  Allocation a = realloc(ptr, padded(size));
  POSTCONDITION(a.validate(size, true, false), "realloc_sampled");
  return a;
}

Allocation Allocation::aligned_alloc_sampled(size_t alignment, size_t size) {
  Allocation a = aligned_alloc(alignment, padded(size));
  POSTCONDITION(a.validate(size, true, true), "aligned_alloc_sampled");
#ifdef KESTROVIN_DEBUG
  check_aligned(a, alignment, "aligned_alloc_sampled");
#endif
  return a;
}

int posix_memalign_sampled(void** memptr, size_t alignment, size_t size) {
  return util::assert_panic_free([&] { return real_posix_memalign(memptr, alignment, padded(size)); });
}

void startup_environment_check() { auto guard = thread_state::prevent_tracking(); }

}  // namespace kestrovin::memory::allocation
