/*
 * Forwards allocation requests to glibc's own allocator through real_functions and wraps each
 * result in an Allocation. Each public operation makes its call under util::assert_panic_free. In
 * the debug deliverable, it then checks the block through check_postconditions inside
 * panics::catch_at_entry, where a violation panics without unwinding. The _sampled variants pass
 * small requests through padded so the block reaches SAMPLED_BLOCK_THRESHOLD. Their
 * post-conditions check the caller's size, not the padded one, and require is_probably_sampled to
 * hold.
 */
#include "memory/allocation.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "core/panics.h"
#include "core/real_functions.h"
#include "core/thread_state.h"
#include "util/util.h"

namespace kestrovin::memory::allocation {

void* real_malloc(size_t size) noexcept { return real_functions::malloc(size); }
void* real_calloc(size_t nmemb, size_t size) noexcept { return real_functions::calloc(nmemb, size); }
void* real_realloc(void* ptr, size_t size) noexcept { return real_functions::realloc(ptr, size); }
void real_free(void* ptr) noexcept { real_functions::free(ptr); }

void* real_aligned_alloc(size_t alignment, size_t size) noexcept {
  // The acquire load pairs with whatever publishes the looked-up pointer; while it is still null,
  // glibc's memalign stands in.
  if (auto f = real_functions::aligned_alloc.load(std::memory_order_acquire)) return f(alignment, size);
  return real_functions::memalign(alignment, size);
}

int real_posix_memalign(void** memptr, size_t alignment, size_t size) noexcept {
  if (auto f = real_functions::posix_memalign.load(std::memory_order_acquire)) return f(memptr, alignment, size);
  // The fallback keeps posix_memalign's rule: a nonzero power of two that is a multiple of
  // sizeof(void*). With 8-byte pointers, 16 passes, while 12 fails because 12 & 11 is 8. An
  // alignment of 0 passes both bit tests, so it needs its own check. On any failure *memptr is
  // left untouched.
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) return EINVAL;
  void* p = real_functions::memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *memptr = p;
  return 0;
}

void* real_memalign(size_t alignment, size_t size) noexcept { return real_functions::memalign(alignment, size); }
void* real_valloc(size_t size) noexcept { return real_functions::valloc(size); }
void* real_pvalloc(size_t size) noexcept { return real_functions::pvalloc(size); }

size_t Allocation::usable_size() const noexcept { return malloc_usable_size(ptr_); }

void Allocation::free() const noexcept {
  if (ptr_ != nullptr) real_free(ptr_);
}

// A null block passes every check, so a failed allocation is never reported as a violation.
bool Allocation::validate(size_t size, bool sampled, bool write_check) const noexcept {
  if (ptr_ == nullptr) return true;
  if (usable_size() < size) return false;
  if (sampled && !is_probably_sampled()) return false;
  if (write_check && size > 0) {
    // Volatile access keeps the compiler from dropping the test writes and read-backs as dead
    // stores.
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(ptr_);
    bytes[0] = 0x37;
    if (bytes[0] != 0x37) return false;
    if (size > 1) {
      bytes[size - 1] = 0x58;
      if (bytes[size - 1] != 0x58) return false;
    }
    // With size 1 both lines clear the same byte. Either way the caller gets the tested bytes back
    // as zero.
    bytes[0] = 0;
    bytes[size - 1] = 0;
  }
  // The usable size is read again after the writes, so the check also covers the block after it
  // was touched.
  return usable_size() >= size;
}

bool Allocation::is_zeroed(size_t size) const noexcept {
  if (ptr_ == nullptr) return true;
  const volatile unsigned char* bytes = static_cast<const volatile unsigned char*>(ptr_);
  // Large blocks are sampled rather than scanned. For size 4096 only offsets 0, 64, …, 4032 are
  // read, which is 64 reads instead of 4096.
  size_t step = size < 1024 ? 1 : 64;
  for (size_t i = 0; i < size; i += step)
    if (bytes[i] != 0) return false;
  return true;
}

#ifdef KESTROVIN_DEBUG
void check_postconditions(const Allocation& block, const Postconditions& expected) {
  auto violated = [&](const std::string& check) {
    panic(std::string("Post-condition of ") + expected.operation + " violated: " + check);
  };
  auto flag = [](bool b) { return b ? "true" : "false"; };
  if (!block.validate(expected.size, expected.sampled, expected.write_check)) {
    violated("validate(" + std::to_string(expected.size) + ", " + flag(expected.sampled) + ", " +
             flag(expected.write_check) + ")");
  }
  if (expected.zeroed && !block.is_zeroed(expected.size)) violated("is_zeroed(" + std::to_string(expected.size) + ")");
  // A zero alignment in Postconditions means no address check.
  if (expected.alignment != 0 && block.get_address() % expected.alignment != 0) {
    violated("address % " + std::to_string(expected.alignment) + " == 0");
  }
}
#endif

namespace {

// Runs the post-conditions of the debug deliverable. A violation panics here and goes no
// further: the panic hook marks profiling broken and prints it, and the caller still gets its
// block, since unwinding out of an allocator into foreign code would be worse than the fault.
#ifdef KESTROVIN_DEBUG
#define POSTCONDITIONS(block, ...)                                                                  \
  panics::catch_at_entry([&] { check_postconditions(block, Postconditions{__VA_ARGS__}); }, [] {})
#else
// The empty do-while keeps `POSTCONDITIONS(...);` a single statement in the release build.
#define POSTCONDITIONS(block, ...) \
  do {                             \
  } while (0)
#endif

// A request of 100 bytes becomes 16,384, while 20,000 stays 20,000. Every padded block therefore
// satisfies is_probably_sampled.
size_t padded(size_t size) noexcept { return size < SAMPLED_BLOCK_THRESHOLD ? SAMPLED_BLOCK_THRESHOLD : size; }

// Only the debug post-conditions call it, hence maybe_unused.
[[maybe_unused]] size_t page_size() noexcept { return static_cast<size_t>(::getpagesize()); }

}  // namespace

Allocation Allocation::malloc(size_t size) noexcept {
  Allocation a = util::assert_panic_free([&] { return wrap(real_malloc(size)); });
  // The fields after the name follow Postconditions' order: size, sampled, write_check, zeroed,
  // alignment. Here only the size is given, so write_check keeps its default of true.
  POSTCONDITIONS(a, "malloc", size);
  return a;
}

Allocation Allocation::calloc(size_t nmemb, size_t size) noexcept {
  Allocation a = util::assert_panic_free([&] { return wrap(real_calloc(nmemb, size)); });
  // The saturating product keeps an overflowing request from wrapping to a small size. Such a call
  // returns null anyway, and null passes.
  POSTCONDITIONS(a, "calloc", saturating_product(nmemb, size), false, true, true);
  return a;
}

Allocation Allocation::realloc(Allocation ptr, size_t new_size) noexcept {
  Allocation a = util::assert_panic_free([&] { return wrap(real_realloc(ptr.ptr_, new_size)); });
  // write_check is off because validate would zero the first and last bytes, destroying contents
  // that realloc has just carried over.
  POSTCONDITIONS(a, "realloc", new_size, false, false);
  return a;
}

Allocation Allocation::aligned_alloc(size_t alignment, size_t size) noexcept {
  Allocation a = util::assert_panic_free([&] { return wrap(real_aligned_alloc(alignment, size)); });
  POSTCONDITIONS(a, "aligned_alloc", size, false, true, false, alignment);
  return a;
}

Allocation Allocation::memalign(size_t alignment, size_t size) noexcept {
  Allocation a = util::assert_panic_free([&] { return wrap(real_memalign(alignment, size)); });
  POSTCONDITIONS(a, "memalign", size, false, true, false, alignment);
  return a;
}

Allocation Allocation::valloc(size_t size) noexcept {
  Allocation a = util::assert_panic_free([&] { return wrap(real_valloc(size)); });
  POSTCONDITIONS(a, "valloc", size, false, true, false, page_size());
  return a;
}

Allocation Allocation::pvalloc(size_t size) noexcept {
  Allocation a = util::assert_panic_free([&] { return wrap(real_pvalloc(size)); });
  POSTCONDITIONS(a, "pvalloc", size, false, true, false, page_size());
  return a;
}

Allocation Allocation::malloc_sampled(size_t size) noexcept {
  // The block is asked for at the padded size but checked against the caller's size, with sampled
  // set.
  Allocation a = malloc(padded(size));
  POSTCONDITIONS(a, "malloc_sampled", size, true);
  return a;
}

Allocation Allocation::calloc_sampled(size_t nmemb, size_t size) noexcept {
  // For nmemb 3 and size 10 the total is 30, so the call becomes calloc(1, 16384).
  size_t total = saturating_product(nmemb, size);
  // A small request becomes one padded element; a large one keeps the caller's arguments, so
  // that calloc's own overflow check still sees them.
  Allocation a = total < SAMPLED_BLOCK_THRESHOLD ? calloc(1, SAMPLED_BLOCK_THRESHOLD) : calloc(nmemb, size);
  POSTCONDITIONS(a, "calloc_sampled", total, true, true, true);
  return a;
}

Allocation Allocation::realloc_sampled(Allocation ptr, size_t size) noexcept {
  Allocation a = realloc(ptr, padded(size));
  // As with realloc, write_check stays off to preserve the moved contents.
  POSTCONDITIONS(a, "realloc_sampled", size, true, false);
  return a;
}

Allocation Allocation::aligned_alloc_sampled(size_t alignment, size_t size) noexcept {
  Allocation a = aligned_alloc(alignment, padded(size));
  POSTCONDITIONS(a, "aligned_alloc_sampled", size, true, true, false, alignment);
  return a;
}

Allocation Allocation::memalign_sampled(size_t alignment, size_t size) noexcept {
  Allocation a = memalign(alignment, padded(size));
  POSTCONDITIONS(a, "memalign_sampled", size, true, true, false, alignment);
  return a;
}

Allocation Allocation::valloc_sampled(size_t size) noexcept {
  Allocation a = valloc(padded(size));
  POSTCONDITIONS(a, "valloc_sampled", size, true, true, false, page_size());
  return a;
}

Allocation Allocation::pvalloc_sampled(size_t size) noexcept {
  Allocation a = pvalloc(padded(size));
  POSTCONDITIONS(a, "pvalloc_sampled", size, true, true, false, page_size());
  return a;
}

int posix_memalign_sampled(void** memptr, size_t alignment, size_t size) noexcept {
  // No post-conditions run here; only the size is padded before glibc's posix_memalign or its
  // memalign fallback.
  return util::assert_panic_free([&] { return real_posix_memalign(memptr, alignment, padded(size)); });
}

// The guard lives until the function returns, so its only effect is the construction and
// destruction of the thread's tracking state.
void startup_environment_check() { auto guard = thread_state::prevent_tracking(); }

}  // namespace kestrovin::memory::allocation
