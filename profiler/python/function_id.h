#pragma once
// The identity of a function: a fixed-seed hash of where it is defined, so the same function
// has the same identity in every process of a profiled tree.

#include <cstdint>
#include <string_view>

#include "callstack/callstack.h"

namespace kestrovin::python {

// Hashes (file name, function name, first line) in that order. Each text is followed by a
// 0xFF terminator byte (never part of UTF-8), so moving characters from one text to the other
// changes the identity.
memory::memorytracking::FunctionId calculate_function_id(std::string_view filename, std::string_view function,
                                                         int32_t first_line);

}  // namespace kestrovin::python
