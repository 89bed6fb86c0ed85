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

  // Decides the way for this process and, when it is the pipe, makes the one pipe that every
  // reader of this process made later shares (one read at a time). Start-up calls it, in a forked
  // child too (the pipe it inherited is its parent's): readers are made while the program runs,
  // on its threads and the sampler's, and a pipe of their own would take numbers in the
  // program's descriptor table each time. Before it, or when the pipe can't be made, each reader
  // makes its own.
  static void prepare_for_process() noexcept;

  struct SharedPipe;

 private:
  MemoryReader(Method method, int read_fd, int write_fd) : method_(method), read_fd_(read_fd), write_fd_(write_fd) {}
  explicit MemoryReader(SharedPipe* shared) : method_(Method::Pipe), shared_(shared) {}
  static Result<MemoryReader> with_pipe();
  void close_pipe() noexcept;

  Method method_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  SharedPipe* shared_ = nullptr;  // the process's pipe, never closed by a reader
};

}  // namespace kestrovin::processmem::linux
