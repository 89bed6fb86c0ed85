#pragma once
// Seeded fast hashing. Values that are keys describe how they feed a hash with
// `template <class H> void hash_into(H&) const`; the hasher below takes those words.

// The streaming state is declared only for static linking users.
#ifndef XXH_STATIC_LINKING_ONLY
#define XXH_STATIC_LINKING_ONLY
#endif
#include <xxhash.h>

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

namespace kestrovin::util {

// Streaming XXH3-64 with an explicit seed. Plain data: no allocation.
class Hasher {
 public:
  // The reset skips deriving the seed's secret when the state already names that seed, so the
  // state is cleared first: left as it was found on the stack, an earlier hasher's seed with a
  // secret overwritten since would give the same value another hash.
  explicit Hasher(uint64_t seed) {
    XXH3_INITSTATE(&state_);
    XXH3_64bits_reset_withSeed(&state_, seed);
  }
  void write_u64(uint64_t v) { XXH3_64bits_update(&state_, &v, sizeof v); }
  void write_u32(uint32_t v) { XXH3_64bits_update(&state_, &v, sizeof v); }
  void write_i32(int32_t v) { XXH3_64bits_update(&state_, &v, sizeof v); }
  void write_u8(uint8_t v) { XXH3_64bits_update(&state_, &v, sizeof v); }
  void write_bytes(std::string_view s) { XXH3_64bits_update(&state_, s.data(), s.size()); }
  uint64_t finish() const { return XXH3_64bits_digest(&state_); }

 private:
  XXH3_state_t state_;
};

// A seed drawn once per process from the OS random source.
uint64_t process_random_seed();

// Hash functor for hash maps: per-process random seed, values fed through `hash_into`,
// integers as their 64-bit value.
template <class K>
struct SeededHash {
  size_t operator()(const K& key) const {
    if constexpr (std::is_integral_v<K> || std::is_enum_v<K>) {
      uint64_t v = static_cast<uint64_t>(key);
      return XXH3_64bits_withSeed(&v, sizeof v, process_random_seed());
    } else if constexpr (std::is_convertible_v<const K&, std::string_view>) {
      std::string_view s = key;
      return XXH3_64bits_withSeed(s.data(), s.size(), process_random_seed());
    } else {
      Hasher h(process_random_seed());
      key.hash_into(h);
      return h.finish();
    }
  }
};

template <class K, class V>
using HashMap = std::unordered_map<K, V, SeededHash<K>>;
template <class K>
using HashSet = std::unordered_set<K, SeededHash<K>>;

// An empty hash map keyed through the fast hash with per-process random seeds.
template <class K, class V>
HashMap<K, V> new_hashmap() {
  return HashMap<K, V>();
}

}  // namespace kestrovin::util
