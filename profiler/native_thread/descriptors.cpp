// Descriptor tables of the profiler's own threads.
//
// The kernel is called directly here: tools that follow a process's descriptors by number
// (sanitizers, interposers loaded by the program) would take the numbers of a table of the
// thread's own for the program's.

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

#include "native_thread/native_thread.h"

namespace kestrovin::native_thread {

void for_each_entry(int directory, const std::function<void(const char*)>& each) noexcept {
  struct Entry {  // linux_dirent64
    uint64_t inode;
    int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
  };
  alignas(8) char buffer[4096];
  while (true) {
    const long n = syscall(SYS_getdents64, directory, buffer, sizeof buffer);
    if (n <= 0) return;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const Entry*>(buffer + at);
      at += entry->length;
      each(entry->name);
    }
  }
}

namespace {

// Whether the calling thread works in a descriptor table of its own (or in one it shares with
// the thread that made it, which had one). Plain data: no constructor runs for it.
constinit thread_local bool OWN_TABLE = false;

long sys_close(int fd) noexcept { return syscall(SYS_close, fd); }

// In a table of the calling thread's own: closes every descriptor from `first` on. Without
// close_range (kernels before 5.9), the table's entries are found in /proc/thread-self/fd, which
// lists this thread's table (/proc/self/fd would list the main thread's).
void close_from(unsigned first) noexcept {
  if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
  const int directory =
      static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/proc/thread-self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory < 0) return;
  for_each_entry(directory, [directory, first](const char* name) {
    if (*name < '0' || *name > '9') return;  // "." and ".."
    unsigned fd = 0;
    for (; *name >= '0' && *name <= '9'; ++name) fd = fd * 10 + static_cast<unsigned>(*name - '0');
    if (fd >= first && fd != static_cast<unsigned>(directory)) sys_close(static_cast<int>(fd));
  });
  sys_close(directory);
}

// Stands in for a descriptor of the program's below 3 that a thread does not keep: /dev/null, so
// that what is meant for standard input or output (a print of code that runs on the thread) goes
// nowhere rather than into a file of the thread's. Left free when /dev/null can't be opened.
void stand_in_for(int fd) noexcept {
  if (syscall(SYS_fcntl, fd, F_GETFD) >= 0) return;
  const int null = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR | O_CLOEXEC));
  if (null >= 0 && null != fd) {
    syscall(SYS_dup3, null, fd, O_CLOEXEC);
    sys_close(null);
  }
}

}  // namespace

bool take_own_descriptor_table(Descriptors kind) noexcept {
  if (kind == Descriptors::Shared) return false;
  // The program's signal handlers run on its other threads: a handler that writes to a
  // descriptor (the interpreter's wake-up descriptor, for one) would reach another file here.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  const unsigned kept = kind == Descriptors::OwnWithStderr ? STDERR_FILENO + 1 : 0;
  // A new table holding only the descriptors below `kept`: one call, with nothing else copied.
  if (syscall(SYS_close_range, kept, ~0U, CLOSE_RANGE_UNSHARE) != 0) {
    if (syscall(SYS_unshare, CLONE_FILES) != 0) return false;
    close_from(kept);
  }
  OWN_TABLE = true;
  if (kind == Descriptors::OwnWithStderr) {
    sys_close(STDIN_FILENO);
    sys_close(STDOUT_FILENO);
  }
  // Without a standard error of the program's, its number is taken all the same: no file of the
  // thread's ever gets the messages meant for it.
  if (kind == Descriptors::OwnWithStderr || kind == Descriptors::OwnWithNullStdio)
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) stand_in_for(fd);
  return true;
}

bool has_own_descriptor_table() noexcept { return OWN_TABLE; }

void shares_creators_descriptor_table(bool creators_is_own) noexcept { OWN_TABLE = creators_is_own; }

void run_with_own_descriptors(const std::function<void()>& body) {
  auto started = spawn_own_thread("", [&body] { body(); }, /*detached=*/false, Descriptors::OwnWithStderr);
  if (!started) {
    body();
    return;
  }
  pthread_join(*started, nullptr);
}

}  // namespace kestrovin::native_thread
