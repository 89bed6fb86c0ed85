#pragma once
// Where the Python layer announces what it meets for the first time: a function (when the frame
// hook first evaluates its code, or a library that starts a thread) and a call stack (the first
// time this process reports memory from it). The memory layer implements the interface with the
// handle to its state thread and installs it when the library loads; until then, and in
// programs that link no memory layer, announcements go nowhere.

#include <string>

#include "callstack/callstack.h"
#include "callstack/fingerprint.h"
#include "callstack/linetable.h"
#include "core/thread_state.h"

namespace kestrovin::python {

class Announcements {
 public:
  // Both are called with tracking switched off on the calling thread and never throw.
  virtual void register_function(const memory::thread_state::NoTracking& guard, memory::memorytracking::FunctionId id,
                                 std::string filename, std::string function, Linetable linetable) noexcept = 0;
  virtual void register_callstack(const memory::thread_state::NoTracking& guard, CallstackFingerprint fingerprint,
                                  memory::memorytracking::Callstack callstack) noexcept = 0;

 protected:
  ~Announcements() = default;
};

// Installs the receiver of every later announcement (a static object that outlives them).
void set_announcements(Announcements* receiver) noexcept;

void announce_function(const memory::thread_state::NoTracking& guard, memory::memorytracking::FunctionId id,
                       std::string filename, std::string function, Linetable linetable) noexcept;
void announce_callstack(const memory::thread_state::NoTracking& guard, CallstackFingerprint fingerprint,
                        memory::memorytracking::Callstack callstack) noexcept;

}  // namespace kestrovin::python
