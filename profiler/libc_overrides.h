#pragma once
// The replacements of the system allocator and mapping functions, preloaded for every image of
// the process. Until the load-time initialiser has run, every replacement only forwards.

#include <atomic>

namespace kestrovin::libc_overrides {

// Set once by the load-time initialiser, never cleared (a forked child inherits it).
extern std::atomic<bool> READY_TO_INTERPOSE;

}  // namespace kestrovin::libc_overrides
