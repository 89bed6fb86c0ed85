#pragma once
// Start-up: the one entry point through which the profiler is switched on in a Python process.

#include <Python.h>

#include <cstdint>
#include <string>

namespace kestrovin {

enum class InitializationMode : uint8_t {
  ParentProcessSingleJob = 0,
  ParentProcessMultipleJobs = 1,
  ChildProcessPostFork = 2,
};

// Runs every subsystem's start-up step in order on the calling thread. Returns false with a
// Python error set (RuntimeError) when the automatic job cannot start; a panic escapes as
// kestrovin::Panic.
bool kestrovin_initialize(InitializationMode mode);

}  // namespace kestrovin
