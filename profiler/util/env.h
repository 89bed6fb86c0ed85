#pragma once
// Environment variables as the profiler reads them: a variable counts as set only when it is
// present and its value is valid UTF-8 text.

#include <cstdlib>
#include <optional>
#include <string>

#include "util/utf8.h"

namespace kestrovin::util {

inline std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!utf8::is_valid(s)) return std::nullopt;
  return s;
}

}  // namespace kestrovin::util
