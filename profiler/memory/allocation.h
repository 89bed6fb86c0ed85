#pragma once
// The thin layer through which the allocator hooks call the system allocator. Sampled blocks are
// padded to at least 16,384 usable bytes, so that free and realloc can tell from the usable size
// alone that a smaller block was never sampled.
//
// No operation here throws. In the debug deliverable every allocation is followed by its
// post-condition checks; a violated one is a panic (profiling is then broken and the message is
// printed) that does not unwind: the block still goes back to the program that asked for it.

#include <cstddef>
#include <cstdint>

namespace kestrovin::memory::allocation {

inline constexpr size_t SAMPLED_BLOCK_THRESHOLD = 16384;

// The system allocator itself (glibc's own entry points, never our replacements; see
// core/real_functions.h). Until the real aligned_alloc and posix_memalign are looked up, those
// two are implemented on glibc's memalign.
void* real_malloc(size_t size) noexcept;
void* real_calloc(size_t nmemb, size_t size) noexcept;
void* real_realloc(void* ptr, size_t size) noexcept;
void real_free(void* ptr) noexcept;
void* real_aligned_alloc(size_t alignment, size_t size) noexcept;
int real_posix_memalign(void** memptr, size_t alignment, size_t size) noexcept;
void* real_memalign(size_t alignment, size_t size) noexcept;
void* real_valloc(size_t size) noexcept;
void* real_pvalloc(size_t size) noexcept;

// A block of the system allocator, or none (a null pointer). Does not own the block.
class Allocation {
 public:
  constexpr Allocation() noexcept = default;
  static Allocation wrap(void* ptr) noexcept { return Allocation(ptr); }
  void* as_ptr() const noexcept { return ptr_; }
  uintptr_t get_address() const noexcept { return reinterpret_cast<uintptr_t>(ptr_); }
  bool is_none() const noexcept { return ptr_ == nullptr; }
  size_t usable_size() const noexcept;
  void free() const noexcept;
  bool is_probably_sampled() const noexcept { return usable_size() >= SAMPLED_BLOCK_THRESHOLD; }

  static Allocation malloc(size_t size) noexcept;
  static Allocation calloc(size_t nmemb, size_t size) noexcept;
  static Allocation realloc(Allocation ptr, size_t new_size) noexcept;
  static Allocation aligned_alloc(size_t alignment, size_t size) noexcept;
  // glibc's older aligned allocators; each is sampled and reported like aligned_alloc.
  static Allocation memalign(size_t alignment, size_t size) noexcept;
  static Allocation valloc(size_t size) noexcept;
  static Allocation pvalloc(size_t size) noexcept;

  static Allocation malloc_sampled(size_t size) noexcept;
  static Allocation calloc_sampled(size_t nmemb, size_t size) noexcept;
  static Allocation realloc_sampled(Allocation ptr, size_t size) noexcept;
  static Allocation aligned_alloc_sampled(size_t alignment, size_t size) noexcept;
  static Allocation memalign_sampled(size_t alignment, size_t size) noexcept;
  static Allocation valloc_sampled(size_t size) noexcept;
  static Allocation pvalloc_sampled(size_t size) noexcept;

  // The checks behind the post-conditions. `validate`: none passes; otherwise the usable size
  // covers `size`, a `sampled` block is probably sampled, and with `write_check` the first and
  // last of the `size` bytes can be written and read back (they are left zero).
  bool validate(size_t size, bool sampled, bool write_check) const noexcept;
  // Every byte below `size` reads zero (every 64th byte from 1,024 bytes on); none passes.
  bool is_zeroed(size_t size) const noexcept;

 private:
  constexpr explicit Allocation(void* ptr) noexcept : ptr_(ptr) {}
  void* ptr_ = nullptr;
};

int posix_memalign_sampled(void** memptr, size_t alignment, size_t size) noexcept;

// nmemb × size, saturating at the largest size value.
inline size_t saturating_product(size_t a, size_t b) noexcept {
  size_t out;
  return __builtin_mul_overflow(a, b, &out) ? SIZE_MAX : out;
}

#ifdef KESTROVIN_DEBUG
// What the debug deliverable expects of a fresh block: `operation` names it in the message, and
// the checks run in this order: validate(size, sampled, write_check), then is_zeroed(size) when
// `zeroed`, then the address is a multiple of `alignment` (0 checks nothing).
struct Postconditions {
  const char* operation;
  size_t size;
  bool sampled = false;
  bool write_check = true;
  bool zeroed = false;
  size_t alignment = 0;
};
// Panics with "Post-condition of <operation> violated: <check>" at the first check that fails.
// The operations above run it and stop the panic there; tests run it on hand-made blocks.
void check_postconditions(const Allocation& block, const Postconditions& expected);
#endif

// Takes one no-tracking guard and releases it at once: creates the calling thread's tracking
// state if it had none.
void startup_environment_check();

}  // namespace kestrovin::memory::allocation
