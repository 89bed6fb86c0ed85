#include "processmem/linux.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "util/os_error.h"

namespace kestrovin::processmem::linux {

struct MemoryReader::SharedPipe {
  pid_t owner;  // a forked child has a copy of its parent's, which it must not use
  int read_fd;
  int write_fd;
  std::mutex mutex;  // one read at a time: each writes its bytes and reads them back
};

namespace {

std::atomic<MemoryReader::Method> DECIDED{MemoryReader::Method::Undecided};
// Made by prepare_for_process; one per process, never freed (a reader may still use it).
std::atomic<MemoryReader::SharedPipe*> SHARED_PIPE{nullptr};

Error os_error(int code) { return Error(util::os_error_text(code)); }

// One read through process_vm_readv; errno on failure, -1 for a short read.
int vm_read(uintptr_t address, uint64_t& out) {
  struct iovec local = {&out, sizeof out};
  struct iovec remote = {reinterpret_cast<void*>(address), sizeof out};
  ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
  if (n < 0) return errno;
  return n == static_cast<ssize_t>(sizeof out) ? 0 : -1;
}

// The kernel copies from `address` into the pipe and reports EFAULT instead of faulting when
// the address is not mapped; the bytes are then read back out of the pipe.
int pipe_read(int read_fd, int write_fd, uintptr_t address, uint64_t& out) {
  ssize_t w;
  do {
    w = ::write(write_fd, reinterpret_cast<const void*>(address), sizeof out);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return errno;
  size_t got = 0;
  auto* dst = reinterpret_cast<unsigned char*>(&out);
  while (got < static_cast<size_t>(w)) {
    ssize_t r = ::read(read_fd, dst + got, static_cast<size_t>(w) - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r < 0 ? errno : EIO;
    got += static_cast<size_t>(r);
  }
  return w == static_cast<ssize_t>(sizeof out) ? 0 : -1;
}

}  // namespace

Result<MemoryReader> MemoryReader::with_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  return MemoryReader(Method::Pipe, fds[0], fds[1]);
}

Result<MemoryReader> MemoryReader::new_with_pipe_for_testing() { return with_pipe(); }

Result<MemoryReader> MemoryReader::new_() {
  Method method = DECIDED.load(std::memory_order_acquire);
  if (method == Method::VmReadv) return MemoryReader(Method::VmReadv, -1, -1);
  if (method == Method::Pipe) {
    SharedPipe* shared = SHARED_PIPE.load(std::memory_order_acquire);
    if (shared != nullptr && shared->owner == ::getpid()) return MemoryReader(shared);
    return with_pipe();
  }

  // First reader of the process: try both ways on a value we know.
  static const uint64_t KNOWN = 0x6b65737472766e31ULL;
  uint64_t value = 0;
  int vm_errno = vm_read(reinterpret_cast<uintptr_t>(&KNOWN), value);
  if (vm_errno == 0 && value == KNOWN) {
    DECIDED.store(Method::VmReadv, std::memory_order_release);
    return MemoryReader(Method::VmReadv, -1, -1);
  }
  auto reader = with_pipe();
  if (!reader) return reader;
  value = 0;
  int pipe_errno = pipe_read(reader->read_fd_, reader->write_fd_, reinterpret_cast<uintptr_t>(&KNOWN), value);
  if (pipe_errno == 0 && value == KNOWN) {
    DECIDED.store(Method::Pipe, std::memory_order_release);
    return reader;
  }
  return std::unexpected(os_error(vm_errno > 0 ? vm_errno : pipe_errno > 0 ? pipe_errno : EIO));
}

void MemoryReader::prepare_for_process() noexcept {
  // The first reader decides the way.
  if (!new_() || DECIDED.load(std::memory_order_acquire) != Method::Pipe) return;
  SharedPipe* inherited = SHARED_PIPE.load(std::memory_order_acquire);
  if (inherited != nullptr && inherited->owner == ::getpid()) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  auto* made = new (std::nothrow) SharedPipe{::getpid(), fds[0], fds[1], {}};
  if (made == nullptr) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  SHARED_PIPE.store(made, std::memory_order_release);
  // A forked child's copies of its parent's pipe: the parent's readers go on using the pipe, and
  // bytes this process wrote into it could reach them. (Its lock may be held by a thread that
  // does not exist here: it is left as it is.)
  if (inherited != nullptr) {
    ::close(inherited->read_fd);
    ::close(inherited->write_fd);
  }
}

MemoryReader::MemoryReader(MemoryReader&& other) noexcept
    : method_(other.method_),
      read_fd_(std::exchange(other.read_fd_, -1)),
      write_fd_(std::exchange(other.write_fd_, -1)),
      shared_(std::exchange(other.shared_, nullptr)) {}

MemoryReader& MemoryReader::operator=(MemoryReader&& other) noexcept {
  if (this != &other) {
    close_pipe();
    method_ = other.method_;
    read_fd_ = std::exchange(other.read_fd_, -1);
    write_fd_ = std::exchange(other.write_fd_, -1);
    shared_ = std::exchange(other.shared_, nullptr);
  }
  return *this;
}

MemoryReader::~MemoryReader() { close_pipe(); }

void MemoryReader::close_pipe() noexcept {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
  read_fd_ = write_fd_ = -1;
}

Result<uint64_t> MemoryReader::read_u64(uintptr_t address) const {
  uint64_t value = 0;
  int rc;
  if (shared_ != nullptr) {
    std::lock_guard lock(shared_->mutex);
    rc = pipe_read(shared_->read_fd, shared_->write_fd, address, value);
  } else {
    rc = method_ == Method::Pipe ? pipe_read(read_fd_, write_fd_, address, value) : vm_read(address, value);
  }
  if (rc == 0) return value;
  if (rc < 0) return make_error("failed to read 8 bytes: short read");
  return std::unexpected(os_error(rc));
}

}  // namespace kestrovin::processmem::linux
