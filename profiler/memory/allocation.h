#pragma once
// The thin layer through which the allocator hooks call the system allocator. Sampled blocks are
// padded to at least 16,384 usable bytes, so that free and realloc can tell from the usable size
// alone that a smaller block was never sampled.

#include <cstddef>
#include <cstdint>

namespace kestrovin::memory::allocation {

inline constexpr size_t SAMPLED_BLOCK_THRESHOLD = 16384;

// The system allocator itself (glibc's own entry points, never our replacements).
void* real_malloc(size_t size) noexcept;
void* real_calloc(size_t nmemb, size_t size) noexcept;
void* real_realloc(void* ptr, size_t size) noexcept;
void real_free(void* ptr) noexcept;
void* real_aligned_alloc(size_t alignment, size_t size) noexcept;
int real_posix_memalign(void** memptr, size_t alignment, size_t size) noexcept;
// Resolves the functions glibc does not export under a __libc_ name; before this the fallbacks
// above implement them on __libc_memalign.
void resolve_real_functions() noexcept;

// A block of the system allocator, or none (a null pointer). Does not own the block.
class Allocation {
 public:
  static Allocation wrap(void* ptr) noexcept { return Allocation(ptr); }
  void* as_ptr() const noexcept { return ptr_; }
  uintptr_t get_address() const noexcept { return reinterpret_cast<uintptr_t>(ptr_); }
  bool is_none() const noexcept { return ptr_ == nullptr; }
  size_t usable_size() const noexcept;
  void free() const noexcept;
  bool is_probably_sampled() const noexcept { return usable_size() >= SAMPLED_BLOCK_THRESHOLD; }

  static Allocation malloc(size_t size);
  static Allocation calloc(size_t nmemb, size_t size);
  static Allocation realloc(Allocation ptr, size_t new_size);
  static Allocation aligned_alloc(size_t alignment, size_t size);

  static Allocation malloc_sampled(size_t size);
  static Allocation calloc_sampled(size_t nmemb, size_t size);
  static Allocation realloc_sampled(Allocation ptr, size_t size);
  static Allocation aligned_alloc_sampled(size_t alignment, size_t size);

  // Post-condition checks of the debug deliverable.
  bool validate(size_t size, bool sampled, bool write_check) const noexcept;
  bool is_zeroed(size_t size) const noexcept;

 private:
  explicit Allocation(void* ptr) : ptr_(ptr) {}
  void* ptr_;
};

int posix_memalign_sampled(void** memptr, size_t alignment, size_t size);

// nmemb × size, saturating at the largest size value.
inline size_t saturating_product(size_t a, size_t b) {
  size_t out;
  return __builtin_mul_overflow(a, b, &out) ? SIZE_MAX : out;
}

// Takes one no-tracking guard and releases it at once: creates the calling thread's tracking
// state if it had none.
void startup_environment_check();

}  // namespace kestrovin::memory::allocation
