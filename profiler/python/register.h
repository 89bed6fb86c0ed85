#pragma once
// Function identities announced to the state thread.

#include <cstdint>
#include <string>

#include "callstack/callstack.h"
#include "callstack/linetable.h"
#include "core/thread_state.h"

namespace kestrovin::python {

// Computes the fixed-seed identity of (file name, function name, first line) and announces the
// function to the state thread. Every call sends; callers call once per code object or library.
memory::memorytracking::FunctionId calculate_and_register_function_id(const memory::thread_state::NoTracking& guard,
                                                                      std::string filename, std::string function,
                                                                      int32_t first_line, Linetable linetable);

}  // namespace kestrovin::python
