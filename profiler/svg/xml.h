#pragma once
// Small text helpers shared by the SVG writers: markup escaping that always yields valid
// UTF-8 XML, compact number formatting, and code-point aware truncation.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrovin::svg {

struct Rgb {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// "#rrggbb".
std::string css_hex(Rgb color);

// Appends `text` escaped for XML character data and attribute values (`<`, `>`, `&`, `"`,
// `'`). Bytes that are not valid UTF-8, and control characters that XML 1.0 forbids, become
// U+FFFD, so the result is always well-formed whatever the input.
void append_escaped(std::string& out, std::string_view text);
std::string escaped(std::string_view text);

// Appends `value` with at most `decimals` digits after the point, trailing zeros removed;
// non-finite values are written as 0 so attributes stay valid.
void append_number(std::string& out, double value, int decimals);

// Number of code points in `text` (invalid bytes count one each).
size_t code_point_count(std::string_view text);

// The first `count` code points of `text`.
std::string_view code_point_prefix(std::string_view text, size_t count);

}  // namespace kestrovin::svg
