#include "performance/timeline.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

namespace kestrovin::performance::timeline {

namespace {

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

SmallRng SmallRng::from_seed(uint64_t seed) {
  SmallRng rng;
  for (uint64_t& word : rng.s_) word = splitmix64(seed);
  return rng;
}

SmallRng SmallRng::from_entropy() {
  uint64_t seed[4] = {};
  size_t got = 0;
  while (got < sizeof seed) {
    const ssize_t n = getrandom(reinterpret_cast<char*>(seed) + got, sizeof seed - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof seed) {
    // No entropy source: the choice only needs to be unpredictable enough not to alias with
    // the program's own periods.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t state = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
                     static_cast<uint64_t>(getpid());
    for (uint64_t& word : seed) word ^= splitmix64(state);
  }
  SmallRng rng;
  for (int i = 0; i < 4; ++i) rng.s_[i] = seed[i];
  if (rng.s_[0] == 0 && rng.s_[1] == 0 && rng.s_[2] == 0 && rng.s_[3] == 0) rng.s_[0] = 1;  // the one dead state
  return rng;
}

}  // namespace kestrovin::performance::timeline
