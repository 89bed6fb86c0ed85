#pragma once
// The text form of call stacks shared by every flame graph and timeline, and the placeholder
// characters it uses. A frame is "<display file name>:<line> (<function>)". In the form meant
// for the flame-graph renderer, each frame's source line follows as a child frame, and the
// characters the renderer would split on or trim are written as placeholders, which
// `turn_back_placeholders` turns back in the rendered document:
//   U+FF1B  a ";" of a source line              -> ";"
//   U+12E4  a blank (eight for a tab)           -> U+00A0, the no-break space
//   U+2800  start of a source-line frame        -> removed

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "callstack/callstack.h"

namespace kestrovin::memory::memorytracking {

// The reading side of function locations: names for the frames of flame graphs and timelines.
class ReadFunctionLocations {
 public:
  virtual ~ReadFunctionLocations() = default;
  // (function name, file name, display file name), borrowed from the reader.
  virtual std::tuple<std::string_view, std::string_view, std::string_view>
  get_function_and_filename_and_display_filename(FunctionId id) const = 0;
};

// Where the source lines of the post-processed form come from (the interpreter's line cache in
// the profiler, a table in tests).
class SourceLines {
 public:
  virtual ~SourceLines() = default;
  // The line with its line end; the empty text when there is none.
  virtual std::string get_source_line(std::string_view filename, uint32_t line) const = 0;
};

// The placeholders, as UTF-8.
inline constexpr std::string_view SEMICOLON_PLACEHOLDER = "\uFF1B";
inline constexpr std::string_view BLANK_PLACEHOLDER = "\u12E4";
inline constexpr std::string_view SOURCE_LINE_MARK = "\u2800";

// A source line made into a frame name: trailing white space (Unicode White_Space) gone,
// blanks and tabs as blank placeholders and ";" as the semicolon placeholder.
std::string source_line_frame(std::string line);

// Turns every placeholder in `text` back, wherever it occurs.
void turn_back_placeholders(std::string& text);

// Replaces every occurrence of `from` in `text` by `to`.
void replace_all(std::string& text, std::string_view from, std::string_view to);

}  // namespace kestrovin::memory::memorytracking
