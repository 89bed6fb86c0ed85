#pragma once
// Reads of the own process's memory that give an error, never a fault, for an address that is
// not mapped (any more). The stack mirror keeps the address of a field inside interpreter
// memory that may be released while another thread reads it.

#include <cstdint>

#include "util/result.h"

// GNU dialects predefine `linux` as 1, which would rename the namespace below.
#ifdef linux
#undef linux
#endif

namespace kestrovin::processmem::linux {

class MemoryReader {
 public:
  // A reader for this process. Fails with the OS error only when neither process_vm_readv nor
  // the pipe fallback can read a known-good address.
  static Result<MemoryReader> new_();

  MemoryReader(MemoryReader&& other) noexcept;
  MemoryReader& operator=(MemoryReader&& other) noexcept;
  MemoryReader(const MemoryReader&) = delete;
  MemoryReader& operator=(const MemoryReader&) = delete;
  ~MemoryReader();

  // The 8 bytes at `address` in native byte order; an unreadable address is an error.
  Result<uint64_t> read_u64(uintptr_t address) const;

  // Which way reads go; decided once per process.
  enum class Method : uint8_t { Undecided = 0, VmReadv = 1, Pipe = 2 };
  Method method() const { return method_; }

  // Tests: a reader that reads through the pipe whatever the process decided.
  static Result<MemoryReader> new_with_pipe_for_testing();

 private:
  MemoryReader(Method method, int read_fd, int write_fd) : method_(method), read_fd_(read_fd), write_fd_(write_fd) {}
  static Result<MemoryReader> with_pipe();
  void close_pipe() noexcept;

  Method method_;
  int read_fd_ = -1;
  int write_fd_ = -1;
};

}  // namespace kestrovin::processmem::linux
