#pragma once
// Source lines through the interpreter's own line cache, for the frame labels of the reports.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "callstack/frame_text.h"

namespace kestrovin::python::linecache {

class LineCacher final : public memory::memorytracking::SourceLines {
 public:
  // linecache.getline(filename, line) with its line end; the empty text for line 0 (without
  // taking the interpreter lock) and on any Python error. Inside a `ReportLines` scope of the
  // calling thread each (file, line) is asked of Python once.
  std::string get_source_line(std::string_view filename, uint32_t line) const override;
};

// While one lives, the calling thread remembers every source line it looked up. A report shows
// the same lines in every graph and timeline, and each lookup otherwise takes the interpreter
// lock and runs Python code; the lines a report shows are those of one moment, so nothing goes
// stale within it. An inner scope leaves the outer one in charge.
class ReportLines {
 public:
  ReportLines();
  ~ReportLines();
  ReportLines(const ReportLines&) = delete;
  ReportLines& operator=(const ReportLines&) = delete;

 private:
  friend class LineCacher;
  // Looked up by a view of the file name: no copy of it for every frame.
  struct Key {
    std::string_view filename;
    uint32_t line;
  };
  struct StoredKey {
    std::string filename;
    uint32_t line;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const Key& key) const noexcept;
    size_t operator()(const StoredKey& key) const noexcept { return (*this)(Key{key.filename, key.line}); }
  };
  struct KeyEqual {
    using is_transparent = void;
    static Key view(const Key& key) { return key; }
    static Key view(const StoredKey& key) { return Key{key.filename, key.line}; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return view(a).line == view(b).line && view(a).filename == view(b).filename;
    }
  };
  bool active_ = false;
  std::unordered_map<StoredKey, std::string, KeyHash, KeyEqual> lines_;
  void* getline_ = nullptr;  // linecache.getline, looked up once (a PyObject*)
};

}  // namespace kestrovin::python::linecache
