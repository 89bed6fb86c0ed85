/*
 * Builds a half-open Range from a start and length, panicking on zero length and clamping the end
 * rather than letting it wrap.
 */
#include "memory/rangemap.h"

#include <limits>

#include "core/panics.h"

namespace kestrovin::memory::rangemap {

Range Range::new_(uintptr_t start, uintptr_t length) {
  KESTROVIN_ASSERT(length > 0);
  // For example, start = max - 3 with length 10 gives end = max, not a wrapped end of 6.
  uintptr_t end = start > std::numeric_limits<uintptr_t>::max() - length ? std::numeric_limits<uintptr_t>::max()
                                                                          : start + length;
  return Range{start, end};
}

}  // namespace kestrovin::memory::rangemap
