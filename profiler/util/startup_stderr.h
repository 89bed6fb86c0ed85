#pragma once
// The standard error a run started with, and the one way the profiler writes its own lines to
// it. Start-up records which stream descriptor 2 is (device and inode: a terminal, a pipe, a
// socket, a file); a line is written only while the program's descriptor 2 is still that stream.
// A program that closed it, put another file onto its number (os.close(2) and open(), or dup2) or
// closed it gets none of the profiler's lines in its own files: they are not written at all.
//
// Lines can be written from any thread, also one working in a descriptor table of its own
// (native_thread::Descriptors): there a copy of the program's descriptor 2 is taken for the write
// and closed again, so no such thread keeps the program's standard error open.

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace kestrovin::startup_stderr {

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// Records what descriptor 2 is now (nothing: it was closed). Start-up calls it once, before the
// program runs; a forked child keeps its parent's record.
void record() noexcept;

// What was recorded; none when descriptor 2 was closed then or nothing was recorded yet.
std::optional<Identity> recorded() noexcept;

// Whether the calling thread works in a descriptor table of its own (native_thread says so as the
// thread takes one, or starts in its creator's). Where that table has no number free for the copy
// of the program's descriptor 2 (the line may be about just that), the copy takes the thread's own
// number 2 for the write, and a stand-in (/dev/null) goes back there after it.
void set_thread_in_own_table(bool own) noexcept;

// Where `fd` (a standard stream's number) is free in the calling thread's table, which is one of
// its own, puts /dev/null there, so that what is meant for that stream (a print of code that runs
// on the thread, a message for standard error) goes nowhere rather than into a file of the
// thread's. Left free when /dev/null can't be opened. The kernel is called directly: tools that
// follow descriptors by number would take this table's for the program's.
void stand_in_at(int fd) noexcept;

// Writes `text` whole to the program's descriptor 2 while it is the recorded stream. False when it
// was not written (in full). Before anything is recorded (code that runs without start-up, such
// as unit tests) it writes to descriptor 2 as any program would.
bool write(std::string_view text) noexcept;

}  // namespace kestrovin::startup_stderr
