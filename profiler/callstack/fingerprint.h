#pragma once
// Call-stack fingerprints: two fixed-seed 64-bit hashes of a call stack, equal in every process
// of a profiled tree. Binary form: hash1 (u64) then hash2 (u64).

#include <cstdint>
#include <string>

#include "callstack/callstack.h"
#include "util/codec.h"
#include "util/hash.h"

namespace kestrovin::python {

struct CallstackFingerprint {
  uint64_t hash1 = 0;
  uint64_t hash2 = 0;

  friend constexpr bool operator==(const CallstackFingerprint&, const CallstackFingerprint&) = default;

  template <class H>
  void hash_into(H& h) const {
    h.write_u64(hash1);
    h.write_u64(hash2);
  }
  template <class Sink>
  void encode(Sink& s) const {
    s.u64(hash1);
    s.u64(hash2);
  }
  static Result<CallstackFingerprint> decode(codec::Reader& r) {
    auto a = r.u64();
    if (!a) return std::unexpected(a.error());
    auto b = r.u64();
    if (!b) return std::unexpected(b.error());
    return CallstackFingerprint{*a, *b};
  }
  std::string debug() const {
    return "CallstackFingerprint { hash1: " + std::to_string(hash1) + ", hash2: " + std::to_string(hash2) + " }";
  }
};

// Two hashes of the call stack with two different seed sets, both fixed at build time.
CallstackFingerprint callstack_fingerprint(const memory::memorytracking::Callstack& callstack);

}  // namespace kestrovin::python
