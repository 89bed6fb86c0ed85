#include "callstack/linetable.h"

#include <limits>

namespace kestrovin::python {

namespace {
constexpr uint8_t VARINT_CONTINUE = 0x40;
constexpr uint8_t VARINT_BITS = 0x3F;

// Location-table entry kinds (bits 3 to 6 of an entry's first byte).
constexpr int KIND_SHORT_LAST = 9;       // 0..9: one byte of columns
constexpr int KIND_ONE_LINE_FIRST = 10;  // 10..12: two bytes of columns, line delta kind - 10
constexpr int KIND_ONE_LINE_LAST = 12;
constexpr int KIND_NO_COLUMNS = 13;      // signed varint line delta
constexpr int KIND_LONG = 14;            // signed varint line delta, then three varints
// 15 (no location): nothing follows, line unchanged.
}  // namespace

std::optional<uint64_t> Linetable::read_varint(size_t& position) const {
  if (position >= table.size()) return std::nullopt;
  uint8_t byte = table[position++];
  uint64_t value = byte & VARINT_BITS;
  unsigned shift = 0;
  while (byte & VARINT_CONTINUE) {
    shift += 6;
    if (shift >= 64) return std::nullopt;
    if (position >= table.size()) return std::nullopt;
    byte = table[position++];
    // Bits shifted past the top are dropped; only the addition is checked.
    uint64_t group = static_cast<uint64_t>(byte & VARINT_BITS) << shift;
    uint64_t sum;
    if (__builtin_add_overflow(value, group, &sum)) return std::nullopt;
    value = sum;
  }
  return value;
}

std::optional<int64_t> Linetable::read_signed_varint(size_t& position) const {
  auto v = read_varint(position);
  if (!v) return std::nullopt;
  auto magnitude = static_cast<int64_t>(*v >> 1);
  return (*v & 1) ? -magnitude : magnitude;
}

std::optional<int32_t> Linetable::get_line_number_311(int32_t offset) const {
  int32_t line = function_line_number;
  int32_t end = 0;
  size_t position = 0;
  while (position < table.size()) {
    uint8_t first = table[position++];
    if (__builtin_add_overflow(end, ((first & 7) + 1) * 2, &end)) return std::nullopt;
    int kind = (first >> 3) & 15;
    int32_t delta = 0;
    if (kind <= KIND_SHORT_LAST) {
      position += 1;  // columns, not needed for the line
    } else if (kind <= KIND_ONE_LINE_LAST) {
      position += 2;
      delta = kind - KIND_ONE_LINE_FIRST;
    } else if (kind == KIND_NO_COLUMNS || kind == KIND_LONG) {
      auto d = read_signed_varint(position);
      if (!d) return std::nullopt;
      delta = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*d)));
      if (kind == KIND_LONG) {
        for (int i = 0; i < 3; ++i) {  // end-line delta, start column + 1, end column + 1
          if (!read_varint(position)) return std::nullopt;
        }
      }
    }
    // Kind 15 (no location): nothing follows and the line stays as it was.
    if (__builtin_add_overflow(line, delta, &line)) return std::nullopt;
    if (end > offset) return line;
  }
  return line;
}

std::string Linetable::debug() const {
  std::string out = "Linetable { table: [";
  for (size_t i = 0; i < table.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(table[i]);
  }
  out += "], function_line_number: " + std::to_string(function_line_number) + " }";
  return out;
}

}  // namespace kestrovin::python
