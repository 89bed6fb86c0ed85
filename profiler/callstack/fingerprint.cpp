#include "callstack/fingerprint.h"

namespace kestrovin::python {

namespace {
// Fixed at build time and different from each other: the same call stack must give the same
// fingerprint in every process of a profiled tree.
constexpr uint64_t FINGERPRINT_SEED_1 = 0x9e37'79b9'7f4a'7c15ULL;
constexpr uint64_t FINGERPRINT_SEED_2 = 0xc2b2'ae3d'27d4'eb4fULL;

uint64_t hash_with(uint64_t seed, const memory::memorytracking::Callstack& callstack) {
  util::Hasher h(seed);
  callstack.hash_into(h);
  return h.finish();
}

}  // namespace

CallstackFingerprint callstack_fingerprint(const memory::memorytracking::Callstack& callstack) {
  return CallstackFingerprint{hash_with(FINGERPRINT_SEED_1, callstack), hash_with(FINGERPRINT_SEED_2, callstack)};
}

}  // namespace kestrovin::python
