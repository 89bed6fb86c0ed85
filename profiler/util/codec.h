#pragma once
// The compact binary form shared by every value that crosses the parent/child channel:
// fixed-width little-endian integers, pointer-sized integers as 8 bytes, booleans as one byte,
// f32 as IEEE 754, text and sequences as a u64 count followed by their items, structures as
// their fields in order with no tags or padding, enumerations as a u32 variant index followed
// by the variant's fields. A decoder ignores bytes left after the value.
//
// Encoding is written once per type as `template <class Sink> void encode(Sink&) const`, so the
// same code computes the exact size (SizeCounter) and writes the bytes (Writer).

#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.h"
#include "util/utf8.h"

namespace kestrovin::codec {

static_assert(std::endian::native == std::endian::little, "the binary form is little-endian");

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
  void u8(uint8_t v) { out_.push_back(v); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void u32(uint32_t v) { raw(&v, 4); }
  void i32(int32_t v) { raw(&v, 4); }
  void u64(uint64_t v) { raw(&v, 8); }
  void i64(int64_t v) { raw(&v, 8); }
  void f32(float v) { raw(&v, 4); }
  void text(std::string_view s) {
    u64(s.size());
    raw(s.data(), s.size());
  }
  void bytes(const uint8_t* data, size_t n) {
    u64(n);
    raw(data, n);
  }
  void raw(const void* p, size_t n) {
    auto b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }

 private:
  std::vector<uint8_t>& out_;
};

// Same interface as Writer; only counts.
class SizeCounter {
 public:
  void u8(uint8_t) { n_ += 1; }
  void boolean(bool) { n_ += 1; }
  void u32(uint32_t) { n_ += 4; }
  void i32(int32_t) { n_ += 4; }
  void u64(uint64_t) { n_ += 8; }
  void i64(int64_t) { n_ += 8; }
  void f32(float) { n_ += 4; }
  void text(std::string_view s) { n_ += 8 + s.size(); }
  void bytes(const uint8_t*, size_t n) { n_ += 8 + n; }
  void raw(const void*, size_t n) { n_ += n; }
  size_t size() const { return n_; }

 private:
  size_t n_ = 0;
};

// Reads untrusted bytes: every failure is an error value, never a crash, and no count read
// from the input can make it reserve more than the input could hold.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  explicit Reader(const std::vector<uint8_t>& v) : Reader(v.data(), v.size()) {}

  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

  Result<uint8_t> u8() { return fixed<uint8_t>(); }
  Result<uint32_t> u32() { return fixed<uint32_t>(); }
  Result<int32_t> i32() { return fixed<int32_t>(); }
  Result<uint64_t> u64() { return fixed<uint64_t>(); }
  Result<int64_t> i64() { return fixed<int64_t>(); }
  Result<float> f32() { return fixed<float>(); }
  Result<bool> boolean() {
    auto v = u8();
    if (!v) return std::unexpected(v.error());
    if (*v > 1) return make_error("invalid value: integer `" + std::to_string(*v) + "`, expected a boolean");
    return *v == 1;
  }

  // A u64 count of items of at least `min_item_size` bytes each; a count that the remaining
  // input cannot hold is an error before anything is reserved.
  Result<uint64_t> count(size_t min_item_size) {
    auto n = u64();
    if (!n) return n;
    if (min_item_size > 0 && *n > remaining() / min_item_size) return end_of_input();
    return n;
  }

  Result<std::vector<uint8_t>> bytes() {
    auto n = count(1);
    if (!n) return std::unexpected(n.error());
    std::vector<uint8_t> out(p_, p_ + *n);
    p_ += *n;
    return out;
  }

  Result<std::string> text() {
    auto n = count(1);
    if (!n) return std::unexpected(n.error());
    std::string out(reinterpret_cast<const char*>(p_), static_cast<size_t>(*n));
    if (!utf8::is_valid(out)) return make_error("invalid value: byte array, expected a string (invalid UTF-8)");
    p_ += *n;
    return out;
  }

  // The enumeration tag check shared by every decoder: "variant index 0 <= i < N".
  Result<uint32_t> variant_index(uint32_t variants) {
    auto v = u32();
    if (!v) return v;
    if (*v >= variants)
      return make_error("invalid value: integer `" + std::to_string(*v) + "`, expected variant index 0 <= i < " +
                        std::to_string(variants));
    return v;
  }

  static std::unexpected<Error> end_of_input() { return make_error("io error: unexpected end of file"); }


 private:
  template <class T>
  Result<T> fixed() {
    if (remaining() < sizeof(T)) return end_of_input();
    T v;
    std::memcpy(&v, p_, sizeof(T));
    p_ += sizeof(T);
    return v;
  }

  const uint8_t* p_;
  const uint8_t* end_;
};

// Encodes a value that has `encode(Sink&)`: size first, then the bytes, exactly that many.
template <class T>
std::vector<uint8_t> to_bytes(const T& value) {
  SizeCounter counter;
  value.encode(counter);
  std::vector<uint8_t> out;
  out.reserve(counter.size());
  Writer w(out);
  value.encode(w);
  return out;
}

// ---- tagged unions -------------------------------------------------------------------------

// A value with a binary form: `encode(Sink&)` and `static Result<T> decode(Reader&)`.
template <class T>
concept HasBinaryForm = requires(const T& value, SizeCounter& counter, Reader& reader) {
  value.encode(counter);
  { T::decode(reader) } -> std::same_as<Result<T>>;
};

// The codec of a tagged union, a std::variant whose alternatives each name themselves
// (`static constexpr std::string_view NAME`). Its binary form is the u32 index of the
// alternative, then the alternative's own form. The alternatives with a binary form come first;
// those after them (values that hold a reply channel and the like) cannot be encoded, and the
// decoder knows only the first ones. Adding an alternative to the variant is all it takes.
template <class Variant>
struct TaggedUnion;

template <class... Alternatives>
struct TaggedUnion<std::variant<Alternatives...>> {
  using Variant = std::variant<Alternatives...>;

  static constexpr std::array<std::string_view, sizeof...(Alternatives)> NAMES = {Alternatives::NAME...};

  // How many alternatives, from the first, have a binary form.
  static constexpr uint32_t ENCODABLE = [] {
    constexpr bool encodable[] = {HasBinaryForm<Alternatives>...};
    uint32_t n = 0;
    while (n < sizeof...(Alternatives) && encodable[n]) ++n;
    for (uint32_t i = n; i < sizeof...(Alternatives); ++i)
      if (encodable[i]) throw "the alternatives with a binary form must come first";
    return n;
  }();

  // Writes the index and the alternative into `sink`; an alternative without a binary form
  // fails before anything is written, with "the enum variant <union>::<alternative> cannot be
  // serialized". An alternative whose own `encode` returns a Result (one that wraps another
  // union) passes its failure on; counting the size first finds it before any byte is written.
  template <class Sink>
  static Result<void> encode(const Variant& value, Sink& sink, std::string_view union_name) {
    if (value.index() >= ENCODABLE) {
      return make_error("the enum variant " + std::string(union_name) + "::" + std::string(NAMES[value.index()]) +
                        " cannot be serialized");
    }
    sink.u32(static_cast<uint32_t>(value.index()));
    return std::visit(
        [&](const auto& alternative) -> Result<void> {
          using Alternative = std::remove_cvref_t<decltype(alternative)>;
          if constexpr (HasBinaryForm<Alternative>) {
            if constexpr (std::same_as<decltype(alternative.encode(sink)), Result<void>>) {
              return alternative.encode(sink);
            } else {
              alternative.encode(sink);
            }
          }
          return {};
        },
        value);
  }

  // Reads the index ("variant index 0 <= i < N" for N encodable alternatives), then that
  // alternative; bytes after it stay in the reader.
  static Result<Variant> decode(Reader& r) {
    auto index = r.variant_index(ENCODABLE);
    if (!index) return std::unexpected(std::move(index).error());
    return DECODERS[*index](r);
  }

 private:
  template <size_t I>
  static Result<Variant> decode_alternative(Reader& r) {
    using Alternative = std::variant_alternative_t<I, Variant>;
    auto decoded = Alternative::decode(r);
    if (!decoded) return std::unexpected(std::move(decoded).error());
    return Variant(std::in_place_index<I>, std::move(*decoded));
  }

  template <size_t... I>
  static constexpr auto decoders(std::index_sequence<I...>) {
    return std::array<Result<Variant> (*)(Reader&), sizeof...(I)>{&decode_alternative<I>...};
  }

  static constexpr auto DECODERS = decoders(std::make_index_sequence<ENCODABLE>());
};

// Whether T is one of the alternatives of a std::variant.
template <class T, class Variant>
inline constexpr bool IS_ALTERNATIVE = false;
template <class T, class... Alternatives>
inline constexpr bool IS_ALTERNATIVE<T, std::variant<Alternatives...>> = (std::same_as<T, Alternatives> || ...);

}  // namespace kestrovin::codec
