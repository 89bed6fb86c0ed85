#include "util/utf8.h"

#include <fmt/format.h>

namespace kestrovin::utf8 {

Step step(std::string_view text, size_t i) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const unsigned char c = s[i];
  if (c < 0x80) return Step{true, 1, c, false};
  size_t width = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    width = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    width = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    width = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return Step{};
  }
  size_t good = 1;
  for (; good < width; ++good) {
    if (i + good >= n) return Step{false, good, 0, true};
    const unsigned char b = s[i + good];
    const bool ok = good == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return Step{false, good, 0, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return Step{true, width, cp, false};
}

bool is_valid(std::string_view text) noexcept {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Step next = step(text, i);
    if (!next.valid) return false;
    i += next.length;
  }
  return true;
}

std::optional<Error> check(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const Step next = step(text, i);
    if (!next.valid) {
      if (next.incomplete) return Error(fmt::format("incomplete utf-8 byte sequence from index {}", i));
      return Error(fmt::format("invalid utf-8 sequence of {} bytes from index {}", next.length, i));
    }
    i += next.length;
  }
  return std::nullopt;
}

std::string replace_invalid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Step next = step(text, i);
    if (next.valid) {
      out.append(text.substr(i, next.length));
    } else {
      out += "\uFFFD";
    }
    i += next.length;
  }
  return out;
}

}  // namespace kestrovin::utf8
