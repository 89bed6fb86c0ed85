#pragma once
// The running interpreter's version, recorded at start-up for the report.

#include <string>

namespace kestrovin {

// The running interpreter's full version text, computed once under the interpreter lock.
const std::string& PYTHON_VERSION();

}  // namespace kestrovin
