#include "util/hash.h"

#include <sys/random.h>

namespace kestrovin::util {

uint64_t process_random_seed() {
  static const uint64_t SEED = [] {
    uint64_t seed = 0x9e3779b97f4a7c15ULL;
    // getrandom never allocates; a failure leaves the fixed fallback.
    (void)getrandom(&seed, sizeof seed, 0);
    return seed;
  }();
  return SEED;
}

}  // namespace kestrovin::util
