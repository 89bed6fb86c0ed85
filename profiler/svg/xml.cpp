/*
 * Text helpers for the SVG writers: colour to hex, XML escaping that checks UTF-8 through
 * utf8::step, fixed-point numbers trimmed of trailing zeros, and counting or truncating by code
 * point. All UTF-8 decisions go through utf8_sequence_length, which rejects U+FFFE and U+FFFF.
 * Escaping therefore replaces them, and counting treats their bytes one by one.
 */
#include "svg/xml.h"

#include "util/utf8.h"

#include <charconv>
#include <cmath>

namespace kestrovin::svg {

namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0 when it is not valid.
size_t utf8_sequence_length(std::string_view text, size_t i) {
  const utf8::Step next = utf8::step(text, i);
  if (!next.valid) return 0;
  // U+FFFE and U+FFFF are not XML characters.
  if (next.code_point == 0xFFFE || next.code_point == 0xFFFF) return 0;
  return next.length;
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

}  // namespace

std::string css_hex(Rgb color) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out = "#";
  // Each channel gives its high nibble, then its low one; for example, 200 becomes c8.
  for (uint8_t c : {color.red, color.green, color.blue}) {
    out += DIGITS[c >> 4];
    out += DIGITS[c & 15];
  }
  return out;
}

void append_escaped(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    switch (c) {
      case '<': out += "&lt;"; ++i; continue;
      case '>': out += "&gt;"; ++i; continue;
      case '&': out += "&amp;"; ++i; continue;
      case '"': out += "&quot;"; ++i; continue;
      case '\'': out += "&#39;"; ++i; continue;
      default: break;
    }
    const auto u = static_cast<unsigned char>(c);
    // Each byte below 0x20 other than tab, LF and CR becomes one replacement.
    if (u < 0x20) {
      if (c == '\t' || c == '\n' || c == '\r') {
        out += c;
      } else {
        out += REPLACEMENT;
      }
      ++i;
      continue;
    }
    if (u < 0x80) {
      out += c;
      ++i;
      continue;
    }
    const size_t length = utf8_sequence_length(text, i);
    // Only one bad byte is consumed, so the next byte is tried as a fresh sequence start.
    if (length == 0) {
      out += REPLACEMENT;
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
}

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

void append_number(std::string& out, double value, int decimals) {
  // Rounds to fixed notation, then trims: 3.10 at two decimals prints 3.10 and becomes 3.1, and
  // 2.00 becomes 2.
  if (!std::isfinite(value)) value = 0;
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (ec != std::errc()) {
    out += '0';
    return;
  }
  std::string_view text(buffer, static_cast<size_t>(end - buffer));
  // Trims only when a point is present, so 100 keeps its zeros.
  if (text.find('.') != std::string_view::npos) {
    while (text.back() == '0') text.remove_suffix(1);
    if (text.back() == '.') text.remove_suffix(1);
  }
  // A small negative such as -0.001 at two decimals prints -0.00, trims to -0, and is written as
  // 0.
  if (text == "-0") text = "0";
  out.append(text);
}

size_t code_point_count(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t length = utf8_sequence_length(text, i);
    // An invalid byte counts as one code point and advances one byte, the same rule
    // code_point_prefix uses, so the two agree on where characters fall.
    i += length == 0 ? 1 : length;
    ++count;
  }
  return count;
}

std::string_view code_point_prefix(std::string_view text, size_t count) {
  size_t i = 0;
  for (size_t n = 0; n < count && i < text.size(); ++n) {
    const size_t length = utf8_sequence_length(text, i);
    i += length == 0 ? 1 : length;
  }
  return text.substr(0, i);
}

}  // namespace kestrovin::svg
