// The seeded hasher gives a value's one hash wherever it is built: call-stack fingerprints,
// function identities and every hash map's buckets rest on it. A hasher lives on the stack, so
// it is built over whatever an earlier frame left there, among it the state of an earlier
// hasher with the same seed whose derived secret other frames have since overwritten.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "util/hash.h"

using namespace kestrovin;

namespace {

struct Input {
  std::string_view name;
  std::vector<uint64_t> words;
};

// Feeds `words` to a hasher built with `seed` in storage that holds `left_over` beforehand.
uint64_t hash_over(const XXH3_state_t& left_over, uint64_t seed, const std::vector<uint64_t>& words) {
  static_assert(sizeof(util::Hasher) == sizeof(XXH3_state_t));
  alignas(util::Hasher) unsigned char storage[sizeof(util::Hasher)];
  std::memcpy(storage, &left_over, sizeof left_over);
  // The bytes are there before the hasher's life starts, as an earlier frame's are: the compiler
  // must not drop the copy as stores to an object not yet built.
  asm volatile("" : : "r"(storage) : "memory");
  auto* hasher = new (storage) util::Hasher(seed);
  for (uint64_t word : words) hasher->write_u64(word);
  return hasher->finish();
}

// A state left by a finished hasher with `seed`, whose derived secret has since been written over.
XXH3_state_t stale_state(uint64_t seed, unsigned char scribble) {
  XXH3_state_t state;
  XXH3_INITSTATE(&state);
  XXH3_64bits_reset_withSeed(&state, seed);
  std::memset(state.customSecret, scribble, sizeof state.customSecret);
  return state;
}

}  // namespace

TEST(Hasher, SameValueSameHashWhateverTheStorageHeld) {
  // Up to 240 bytes are hashed with the seed alone; past that, with the secret derived from it
  // (a call stack of 12 frames or more, a function in a deep directory).
  const std::vector<Input> inputs = {
      {"nothing", {}},
      {"one word", {42}},
      {"240 bytes", std::vector<uint64_t>(30, 0x70146a6390391212ULL)},
      {"248 bytes", std::vector<uint64_t>(31, 0x70146a6390391212ULL)},
      {"past the internal buffer", std::vector<uint64_t>(100, 0x0123456789abcdefULL)},
  };
  // The fingerprints' two fixed seeds, a process's random one, and the default secret's 0.
  const std::vector<uint64_t> seeds = {0x9e37'79b9'7f4a'7c15ULL, 0xc2b2'ae3d'27d4'eb4fULL, util::process_random_seed(),
                                       0};
  XXH3_state_t zeroed;
  std::memset(&zeroed, 0, sizeof zeroed);
  for (uint64_t seed : seeds) {
    for (const Input& input : inputs) {
      SCOPED_TRACE(std::string(input.name) + ", seed " + std::to_string(seed));
      const uint64_t expected = XXH3_64bits_withSeed(input.words.data(), input.words.size() * sizeof(uint64_t), seed);
      EXPECT_EQ(hash_over(zeroed, seed, input.words), expected);
      for (unsigned char scribble : {0x00, 0x5a, 0xff}) {
        EXPECT_EQ(hash_over(stale_state(seed, scribble), seed, input.words), expected) << int{scribble};
      }
    }
  }
}
