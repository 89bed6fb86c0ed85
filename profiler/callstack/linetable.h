#pragma once
// A copy of a code object's location table (co_linetable, the format of Python 3.11 and later)
// with its first line, and the walk that turns a bytecode offset into a source line.
//
// Binary form: table as u64 byte count + bytes, then function_line_number as i32.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/codec.h"

namespace kestrovin::python {

struct Linetable {
  std::vector<uint8_t> table;
  int32_t function_line_number = 0;

  friend bool operator==(const Linetable&, const Linetable&) = default;

  // The line of the entry whose byte range holds `offset`; none on overflow or a varint that
  // runs past the table.
  std::optional<int32_t> get_line_number(int32_t offset) const { return get_line_number_311(offset); }
  std::optional<int32_t> get_line_number_311(int32_t offset) const;
  std::optional<uint64_t> read_varint(size_t& position) const;
  std::optional<int64_t> read_signed_varint(size_t& position) const;

  template <class Sink>
  void encode(Sink& s) const {
    s.bytes(table.data(), table.size());
    s.i32(function_line_number);
  }
  static Result<Linetable> decode(codec::Reader& r) {
    auto t = r.bytes();
    if (!t) return std::unexpected(t.error());
    auto l = r.i32();
    if (!l) return std::unexpected(l.error());
    return Linetable{std::move(*t), *l};
  }
  std::string debug() const;
};

}  // namespace kestrovin::python
