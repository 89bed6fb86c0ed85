#pragma once
// The record of the profiler's descriptors in the program's descriptor table.
//
// The channel's descriptors live in a table of the channel thread's own, where the program never
// meets them. Where the kernel gives a thread no table of its own (see take_own_descriptor_table),
// they are made in the program's table instead. There the program may close any of them and get
// the number again for a file of its own, and a child it forks inherits them all. So each is
// recorded with the file it holds (device and inode): the profiler closes such a number only
// while it still holds that file, and a forked child closes exactly the ones it inherited.
//
// Everything here works without a lock and without allocating, so that a child forked while
// another thread was recording can still read the record.

#include <functional>

namespace kestrovin::native_thread {

// Records `fd`, made by the calling thread, when that thread works in the program's table
// (nothing to record otherwise).
void record_descriptor(int fd) noexcept;

// Runs `make` and records every descriptor that appeared in the calling thread's table meanwhile
// (those a library makes without handing out their numbers), when that table is the program's.
// Only where no other thread of the process makes descriptors meanwhile (start-up).
void record_descriptors_made_by(const std::function<void()>& make);

// Whether the number `fd` still holds the file the profiler made there: always in a table of the
// profiler's own, and for a number that was never recorded; for a recorded one, while the file
// there is the one recorded.
bool still_holds(int fd) noexcept;

// The profiler closes `fd` itself: it leaves the record.
void forget_descriptor(int fd) noexcept;

// In a child forked without exec: closes every recorded descriptor that still holds its file
// (those of the parent's threads, which do not exist here), and empties the record.
void close_recorded_descriptors() noexcept;

}  // namespace kestrovin::native_thread
