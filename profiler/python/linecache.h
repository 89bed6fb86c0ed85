#pragma once
// Source lines through the interpreter's own line cache, for the frame labels of the reports.

#include <cstdint>
#include <string>
#include <string_view>

#include "callstack/frame_text.h"

namespace kestrovin::python::linecache {

class LineCacher final : public memory::memorytracking::SourceLines {
 public:
  // linecache.getline(filename, line) with its line end; the empty text for line 0 (without
  // taking the interpreter lock) and on any Python error.
  std::string get_source_line(std::string_view filename, uint32_t line) const override;
};

}  // namespace kestrovin::python::linecache
