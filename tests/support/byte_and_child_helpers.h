#pragma once
// Small helpers shared by unit tests of every layer: they depend on nothing of the profiler.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovin::testing {

// Bytes from hex text: two digits per byte, with any spaces between bytes or groups of bytes
// ("0a 1b" and "0a1b" are the same two bytes).
inline std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == '\n') continue;
    digits += c;
    if (digits.size() == 2) {
      out.push_back(static_cast<uint8_t>(std::stoul(digits, nullptr, 16)));
      digits.clear();
    }
  }
  return out;
}

// Runs `body` in a forked child that exits with what it returns; the child's exit status, or -1
// when it did not exit (a signal).
template <class F>
int child_exit_status(F body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kestrovin::testing
