#pragma once
// How the report-service client starts its threads. The library starts none by itself: the
// profiler, at start-up, hands in a spawner backed by its own-thread helper (threads that never
// track allocations and that the sampler leaves out); tests hand in one of their own. Without a
// spawner, starting a thread is an error.

#include <functional>

#include "util/result.h"

namespace vornet_client {

// The descriptor table a thread works in.
enum class ThreadTable : unsigned char {
  // One of its own, holding none of the caller's descriptors: for a thread that starts while the
  // program runs and opens its own files and connections.
  Own,
  // The caller's: for a thread that uses a descriptor its caller made for it.
  Callers,
};

// Starts `body` on a new detached thread in the table `table` asks for, or says why it couldn't.
using ThreadSpawner = std::function<kestrovin::Result<void>(std::function<void()> body, ThreadTable table)>;

// Replaces the process-wide spawner; an empty one removes it.
void set_thread_spawner(ThreadSpawner spawner);

// Starts `body` through the spawner. The body must not throw.
kestrovin::Result<void> spawn_thread(std::function<void()> body, ThreadTable table = ThreadTable::Own);

}  // namespace vornet_client
