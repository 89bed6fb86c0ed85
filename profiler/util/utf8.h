#pragma once
// The one UTF-8 walker. Valid means: no overlong form, no surrogate, nothing above U+10FFFF,
// every sequence complete. Everything that checks, repairs or walks UTF-8 text steps through it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kestrovin::utf8 {

// The sequence that starts at text[i] (i < text.size()).
struct Step {
  // Whether it is one valid character; then `length` is its byte count and `code_point` its value.
  bool valid = false;
  // For an invalid sequence: how many of its bytes form a valid start of a character (1 for a
  // byte that starts none), and whether the text ends inside that start.
  size_t length = 1;
  char32_t code_point = 0;
  bool incomplete = false;
};
Step step(std::string_view text, size_t i) noexcept;

bool is_valid(std::string_view text) noexcept;

// None for valid text, else the error that describes the first bad sequence: "invalid utf-8
// sequence of N bytes from index I" (N bytes of it were a valid start) or "incomplete utf-8
// byte sequence from index I".
std::optional<Error> check(std::string_view text);

// `text` with every invalid part replaced by U+FFFD: one for each byte that starts no
// character, or for each valid start of a cut character.
std::string replace_invalid(std::string_view text);

}  // namespace kestrovin::utf8
