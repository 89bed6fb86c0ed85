#pragma once
// Source lines for the frame labels of the reports, as the interpreter's line cache
// (linecache.getline) gives them.
//
// Reports are written on a thread with a descriptor table of its own (the files it opens must not
// take numbers the program may have found free). No code of the program may run there: a
// finalizer or weakref callback run by the collector, an audit hook, an import hook or a loader
// would find none of the program's descriptors. So the source files are read here, without the
// interpreter, the way the line cache reads them; what only the interpreter knows (lines it holds
// for files that aren't on disk, such as notebook cells, and the module search path for relative
// file names) is copied beforehand, on a thread in the program's table (`InterpreterLines`).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "callstack/frame_text.h"

namespace kestrovin::python::linecache {

// A file's lines, each with its line end, as the line cache reads a file it does not hold:
// `filename` itself, or for a relative name that doesn't exist, its first match in
// `search_path`; decoded by its byte-order mark or coding declaration (UTF-8 by default), line
// ends of every kind made "\n", and a line end added to the last line. Empty for a name in angle
// brackets, a file that is not a regular file or can't be read, and text that doesn't decode.
std::vector<std::string> read_source_lines(std::string_view filename, const std::vector<std::string>& search_path);

class StringHash {
 public:
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept;
};
using LinesByFile = std::unordered_map<std::string, std::vector<std::string>, StringHash, std::equal_to<>>;

// What the interpreter knows about the source of a report's files, copied with the interpreter
// lock held: the entries of its line cache for those files (which it gives instead of the file on
// disk, whatever that holds now) and the module search path (sys.path, its text entries). Only
// the interpreter's objects are read, with no Python code run; entries that would need a loader
// to run are left out.
class InterpreterLines {
 public:
  InterpreterLines() = default;
  // Takes the interpreter lock; nothing when the interpreter isn't running.
  static InterpreterLines take(const std::vector<std::string_view>& filenames);

  const std::vector<std::string>* cached(std::string_view filename) const;
  const std::vector<std::string>& search_path() const { return search_path_; }

 private:
  LinesByFile cached_;
  std::vector<std::string> search_path_;
};

class LineCacher final : public memory::memorytracking::SourceLines {
 public:
  // Line `line` (counting from 1) with its line end; the empty text for line 0, past the end and
  // for a file without lines. Inside a `ReportLines` scope of the calling thread, the scope's
  // interpreter lines come first and each file is read once; without one, the file is read every
  // time. Never takes the interpreter lock.
  std::string get_source_line(std::string_view filename, uint32_t line) const override;
};

// While one lives, the calling thread remembers the lines of every file it read. A report shows
// the same lines in every graph and timeline; the lines a report shows are those of one moment,
// so nothing goes stale within it. An inner scope leaves the outer one in charge.
class ReportLines {
 public:
  // `interpreter` must outlive the scope; the default knows nothing of the interpreter's.
  explicit ReportLines(const InterpreterLines& interpreter);
  ReportLines();
  ~ReportLines();
  ReportLines(const ReportLines&) = delete;
  ReportLines& operator=(const ReportLines&) = delete;

 private:
  friend class LineCacher;
  const std::vector<std::string>& lines_of(std::string_view filename);

  const InterpreterLines* interpreter_;
  bool active_ = false;
  LinesByFile read_;
};

}  // namespace kestrovin::python::linecache
