#pragma once
// The one form in which an operating-system error number is shown.

#include <string>
#include <system_error>

namespace kestrovin::util {

// "No such file or directory (os error 2)".
inline std::string os_error_text(int err) {
  return std::error_code(err, std::generic_category()).message() + " (os error " + std::to_string(err) + ")";
}

}  // namespace kestrovin::util
