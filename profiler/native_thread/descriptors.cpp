// Descriptor tables of the profiler's own threads, and the record of its descriptors in the
// program's table.
//
// The kernel is called directly here: tools that follow a process's descriptors by number
// (sanitizers, interposers loaded by the program) would take the numbers of a table of the
// thread's own for the program's.

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <vector>

#include "native_thread/descriptors.h"
#include "native_thread/native_thread.h"
#include "util/startup_stderr.h"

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

constinit std::atomic<bool> OWN_TABLES_WORK{false};

}  // namespace

bool own_tables_work() noexcept { return OWN_TABLES_WORK.load(std::memory_order_relaxed); }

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
    if (syscall(SYS_unshare, CLONE_FILES) != 0) {
      OWN_TABLES_WORK.store(false, std::memory_order_relaxed);
      return false;
    }
    close_from(kept);
  }
  OWN_TABLE = true;
  startup_stderr::set_thread_in_own_table(true);
  OWN_TABLES_WORK.store(true, std::memory_order_relaxed);
  if (kind == Descriptors::OwnWithStderr) {
    sys_close(STDIN_FILENO);
    sys_close(STDOUT_FILENO);
  }
  // Without a standard error of the program's, its number is taken all the same: no file of the
  // thread's ever gets the messages meant for it.
  if (kind == Descriptors::OwnWithStderr || kind == Descriptors::OwnWithNullStdio)
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) startup_stderr::stand_in_at(fd);
  return true;
}

bool has_own_descriptor_table() noexcept { return OWN_TABLE; }

void shares_creators_descriptor_table(bool creators_is_own) noexcept {
  OWN_TABLE = creators_is_own;
  startup_stderr::set_thread_in_own_table(creators_is_own);
}

namespace {

// A recorded descriptor: its number (FREE when the slot is free, CLAIMED while it is being filled)
// and the file it held when recorded.
constexpr int FREE = -1;
constexpr int CLAIMED = -2;
struct Slot {
  std::atomic<int> fd{FREE};
  std::atomic<uint64_t> device{0};
  std::atomic<uint64_t> inode{0};
};
// The parent's listening socket, a runtime's four, and at most 256 connections.
constexpr size_t SLOTS = 512;
constinit Slot RECORD[SLOTS];

bool identity(int fd, uint64_t& device, uint64_t& inode) noexcept {
  struct stat seen {};
  if (syscall(SYS_fstat, fd, &seen) != 0) return false;
  device = static_cast<uint64_t>(seen.st_dev);
  inode = static_cast<uint64_t>(seen.st_ino);
  return true;
}

Slot* recorded(int fd) noexcept {
  for (Slot& slot : RECORD)
    if (slot.fd.load(std::memory_order_acquire) == fd) return &slot;
  return nullptr;
}

bool holds(const Slot& slot, int fd) noexcept {
  uint64_t device = 0;
  uint64_t inode = 0;
  return identity(fd, device, inode) && device == slot.device.load(std::memory_order_relaxed) &&
         inode == slot.inode.load(std::memory_order_relaxed);
}

// The numbers open in the calling thread's table.
std::vector<int> open_numbers() {
  std::vector<int> numbers;
  const int directory =
      static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/proc/thread-self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory < 0) return numbers;
  for_each_entry(directory, [&numbers, directory](const char* name) {
    if (*name < '0' || *name > '9') return;
    int fd = 0;
    for (; *name >= '0' && *name <= '9'; ++name) fd = fd * 10 + (*name - '0');
    if (fd == directory) return;
    try {
      numbers.push_back(fd);
    } catch (...) {
      // Out of memory: that one goes unrecorded, and is closed in a forked child as before.
    }
  });
  sys_close(directory);
  return numbers;
}

}  // namespace

void record_descriptor(int fd) noexcept {
  if (fd < 0 || has_own_descriptor_table()) return;
  uint64_t device = 0;
  uint64_t inode = 0;
  if (!identity(fd, device, inode)) return;
  for (Slot& slot : RECORD) {
    int expected = FREE;
    if (!slot.fd.compare_exchange_strong(expected, CLAIMED, std::memory_order_acquire)) continue;
    slot.device.store(device, std::memory_order_relaxed);
    slot.inode.store(inode, std::memory_order_relaxed);
    slot.fd.store(fd, std::memory_order_release);
    return;
  }
}

void record_descriptors_made_by(const std::function<void()>& make) {
  if (has_own_descriptor_table()) {
    make();
    return;
  }
  const std::vector<int> before = open_numbers();
  make();
  for (const int fd : open_numbers())
    if (std::find(before.begin(), before.end(), fd) == before.end()) record_descriptor(fd);
}

bool still_holds(int fd) noexcept {
  if (has_own_descriptor_table()) return true;
  Slot* slot = recorded(fd);
  return slot == nullptr || holds(*slot, fd);
}

void forget_descriptor(int fd) noexcept {
  if (fd < 0) return;
  if (Slot* slot = recorded(fd)) slot->fd.store(FREE, std::memory_order_release);
}

void close_recorded_descriptors() noexcept {
  for (Slot& slot : RECORD) {
    const int fd = slot.fd.load(std::memory_order_acquire);
    if (fd >= 0 && holds(slot, fd)) sys_close(fd);
    slot.fd.store(FREE, std::memory_order_release);  // also one a vanished thread was filling
  }
}

void run_with_own_descriptors(const std::function<void()>& body) {
  auto started = spawn_own_thread("", [&body] { body(); }, /*detached=*/false, Descriptors::OwnWithStderr);
  if (!started) {
    body();
    return;
  }
  pthread_join(*started, nullptr);
}

}  // namespace kestrovin::native_thread
