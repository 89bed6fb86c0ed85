#include "util/startup_stderr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kestrovin::startup_stderr {

namespace {

enum State : int { UNRECORDED, CLOSED, RECORDED };

std::atomic<int> STATE{UNRECORDED};
// Written before STATE becomes RECORDED; atomics, since a test may record again while the
// profiler's threads write.
std::atomic<dev_t> DEVICE{0};
std::atomic<ino_t> INODE{0};

constinit thread_local bool OWN_TABLE = false;

// The program's descriptor 2 as the kernel names it, whichever table the calling thread works in:
// /proc/self is the process, whose descriptors are those of its main thread.
constexpr const char* PROGRAM_STDERR = "/proc/self/fd/2";

Identity identity() noexcept {
  return Identity{DEVICE.load(std::memory_order_relaxed), INODE.load(std::memory_order_relaxed)};
}

bool is_recorded(const struct stat& status) noexcept { return Identity{status.st_dev, status.st_ino} == identity(); }

bool write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A descriptor of the calling thread's table for the program's descriptor 2, or -1. The same open
// file (its offset and flags) through pidfd_getfd; where that is missing or refused (a container's
// seccomp profile), the file opened anew through /proc, which works for terminals, pipes and files
// (written at their end) but not for sockets.
int copy_of_program_stderr() noexcept {
  const int process = static_cast<int>(syscall(SYS_pidfd_open, ::getpid(), 0));
  if (process >= 0) {
    const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, process, STDERR_FILENO, 0));
    ::close(process);
    if (copy >= 0) return copy;
  }
  // Not blocking on a pipe that nobody reads any more; writes then block as they would on 2.
  const int opened = ::open(PROGRAM_STDERR, O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (opened >= 0) {
    const int flags = ::fcntl(opened, F_GETFL);
    if (flags >= 0) (void)::fcntl(opened, F_SETFL, flags & ~O_NONBLOCK);
  }
  return opened;
}

}  // namespace

void stand_in_at(int fd) noexcept {
  if (syscall(SYS_fcntl, fd, F_GETFD) >= 0) return;
  const int null = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR | O_CLOEXEC));
  if (null >= 0 && null != fd) {
    syscall(SYS_dup3, null, fd, O_CLOEXEC);
    syscall(SYS_close, null);
  }
}

void set_thread_in_own_table(bool own) noexcept { OWN_TABLE = own; }

void record() noexcept {
  struct stat status {};
  if (::fstat(STDERR_FILENO, &status) != 0) {
    STATE.store(CLOSED, std::memory_order_release);
    return;
  }
  DEVICE.store(status.st_dev, std::memory_order_relaxed);
  INODE.store(status.st_ino, std::memory_order_relaxed);
  STATE.store(RECORDED, std::memory_order_release);
}

std::optional<Identity> recorded() noexcept {
  if (STATE.load(std::memory_order_acquire) != RECORDED) return std::nullopt;
  return identity();
}

bool write(std::string_view text) noexcept {
  const int state = STATE.load(std::memory_order_acquire);
  if (state == UNRECORDED) return write_all(STDERR_FILENO, text);
  if (state == CLOSED) return false;
  struct stat status {};
  if (::fstat(STDERR_FILENO, &status) == 0 && is_recorded(status)) return write_all(STDERR_FILENO, text);
  // Either the program's descriptor 2 is another file now, or this thread works in a table of its
  // own (whose 2 is /dev/null, or one of its own files). Asked without opening anything, so that a
  // thread in the program's table never takes a number there.
  if (::stat(PROGRAM_STDERR, &status) != 0 || !is_recorded(status)) return false;
  int copy = copy_of_program_stderr();
  bool lent = false;
  if (copy < 0 && (errno == EMFILE || errno == ENFILE) && OWN_TABLE) {
    // The lowest free number is the one just given up: the copy lands at 2 for the write.
    ::close(STDERR_FILENO);
    copy = copy_of_program_stderr();
    lent = true;
  }
  const bool written =
      copy >= 0 && ::fstat(copy, &status) == 0 && is_recorded(status) && write_all(copy, text);
  if (copy >= 0) ::close(copy);
  if (lent) stand_in_at(STDERR_FILENO);
  return written;
}

}  // namespace kestrovin::startup_stderr
