#pragma once
// The values by which the whole profiler names code and places: function identities, call
// sites, call stacks, process and thread ids, with their compact binary form (see
// util/codec.h) and the order in which they feed a hash. The tracker, the sampler, the
// timelines and the channel messages all share them; nothing here knows the interpreter.
//
// Binary form:
//   FunctionId       8: u64
//   LineNumberInfo   4: variant (0 LineNumber, 1 BytecodeIndex), 4: u32 line / i32 offset
//   CallSiteId       function (8), line_number (8)
//   Callstack        8: count n, then n call sites, outermost first
//   ProcessUid       4: u32 pid

#include <pthread.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/codec.h"

namespace kestrovin::performance {
// A thread's pthread_t value.
using ThreadId = uint64_t;
// The calling thread's ThreadId.
inline ThreadId current_thread_id() noexcept { return static_cast<ThreadId>(pthread_self()); }
}  // namespace kestrovin::performance

namespace kestrovin::memory::memorytracking {

class ReadFunctionLocations;
class SourceLines;

struct FunctionId {
  uint64_t value = 0;

  static constexpr FunctionId new_(uint64_t v) { return FunctionId{v}; }
  // Stands for a function or library whose identity could not be assigned.
  static constexpr FunctionId unknown() { return FunctionId{UINT64_MAX}; }
  constexpr uint64_t as_u64() const { return value; }
  friend constexpr bool operator==(FunctionId, FunctionId) = default;

  template <class H>
  void hash_into(H& h) const { h.write_u64(value); }
  template <class Sink>
  void encode(Sink& s) const { s.u64(value); }
  static Result<FunctionId> decode(codec::Reader& r) {
    auto v = r.u64();
    if (!v) return std::unexpected(v.error());
    return FunctionId{*v};
  }
  std::string debug() const;
};

// Where in a function a call site is: a resolved line, or a bytecode offset in bytes that the
// state thread resolves later with the function's line table.
struct LineNumberInfo {
  enum class Kind : uint32_t { LineNumber = 0, BytecodeIndex = 1 };
  Kind kind = Kind::LineNumber;
  uint32_t raw = 0;  // the u32 line, or the i32 offset's bits

  static constexpr LineNumberInfo line_number(uint32_t line) { return {Kind::LineNumber, line}; }
  static constexpr LineNumberInfo bytecode_index(int32_t offset) {
    return {Kind::BytecodeIndex, static_cast<uint32_t>(offset)};
  }
  constexpr bool is_line_number() const { return kind == Kind::LineNumber; }
  constexpr int32_t bytecode_offset() const { return static_cast<int32_t>(raw); }
  // The resolved line; a panic ("This should never happen.") for an unresolved offset.
  uint32_t get_line_number() const;
  friend constexpr bool operator==(LineNumberInfo, LineNumberInfo) = default;

  template <class H>
  void hash_into(H& h) const {
    h.write_u64(static_cast<uint64_t>(kind));
    h.write_u32(raw);
  }
  template <class Sink>
  void encode(Sink& s) const {
    s.u32(static_cast<uint32_t>(kind));
    s.u32(raw);
  }
  static Result<LineNumberInfo> decode(codec::Reader& r) {
    auto k = r.variant_index(2);
    if (!k) return std::unexpected(k.error());
    auto v = r.u32();
    if (!v) return std::unexpected(v.error());
    return LineNumberInfo{static_cast<Kind>(*k), *v};
  }
  std::string debug() const;
};

struct CallSiteId {
  FunctionId function;
  LineNumberInfo line_number;

  static constexpr CallSiteId new_(FunctionId f, LineNumberInfo l) { return CallSiteId{f, l}; }
  friend constexpr bool operator==(const CallSiteId&, const CallSiteId&) = default;

  template <class H>
  void hash_into(H& h) const {
    function.hash_into(h);
    line_number.hash_into(h);
  }
  template <class Sink>
  void encode(Sink& s) const {
    function.encode(s);
    line_number.encode(s);
  }
  static Result<CallSiteId> decode(codec::Reader& r) {
    auto f = FunctionId::decode(r);
    if (!f) return std::unexpected(f.error());
    auto l = LineNumberInfo::decode(r);
    if (!l) return std::unexpected(l.error());
    return CallSiteId{*f, *l};
  }
  std::string debug() const;
};

// One thread's call sites, outermost first. An empty call stack is valid.
struct Callstack {
  std::vector<CallSiteId> calls;

  Callstack() = default;
  static Callstack from_vec(std::vector<CallSiteId> v) {
    Callstack c;
    c.calls = std::move(v);
    return c;
  }
  std::vector<CallSiteId> to_vec() const { return calls; }

  // The text shared by every flame graph and timeline (callstack/frame_text.h): "[No Python
  // stack]" when empty, else one text per frame joined by `separator`; with
  // `to_be_post_processed` the source line is added as a child frame, written with placeholder
  // characters that `turn_back_placeholders` turns back.
  std::string as_string(bool to_be_post_processed, const ReadFunctionLocations& functions,
                        std::string_view separator, const SourceLines& lines) const;
  friend bool operator==(const Callstack&, const Callstack&) = default;

  template <class H>
  void hash_into(H& h) const {
    h.write_u64(calls.size());
    for (const auto& c : calls) c.hash_into(h);
  }
  template <class Sink>
  void encode(Sink& s) const {
    s.u64(calls.size());
    for (const auto& c : calls) c.encode(s);
  }
  static Result<Callstack> decode(codec::Reader& r) {
    auto n = r.count(16);
    if (!n) return std::unexpected(n.error());
    Callstack out;
    out.calls.reserve(*n);
    for (uint64_t i = 0; i < *n; ++i) {
      auto c = CallSiteId::decode(r);
      if (!c) return std::unexpected(c.error());
      out.calls.push_back(*c);
    }
    return out;
  }
  std::string debug() const;
};

// The operating-system process id that tags allocation and mapping commands.
struct ProcessUid {
  uint32_t value = 0;
  friend constexpr auto operator<=>(ProcessUid, ProcessUid) = default;

  template <class Sink>
  void encode(Sink& s) const { s.u32(value); }
  static Result<ProcessUid> decode(codec::Reader& r) {
    auto v = r.u32();
    if (!v) return std::unexpected(v.error());
    return ProcessUid{*v};
  }
  std::string debug() const { return "ProcessUid(" + std::to_string(value) + ")"; }
};

}  // namespace kestrovin::memory::memorytracking
