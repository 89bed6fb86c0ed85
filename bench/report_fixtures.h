#pragma once
// A large job's memory side for the report benchmarks: 5,000 distinct allocation stacks (or as
// many as asked) of 12 to 40 frames over 2,000 functions in 97 real source files, sharing
// prefixes as a program's call tree does, all live at the peak.

#include <Python.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "memory/tracker_state.h"
#include "vornet_crypt/archiver.h"

namespace kestrovin::bench {

using memory::memorytracking::Callstack;
using memory::memorytracking::CallSiteId;
using memory::memorytracking::FunctionId;
using memory::memorytracking::LineNumberInfo;
using memory::memorytracking::ProcessUid;

inline constexpr uint64_t FUNCTIONS = 2000;

// Counts what is added; keeps nothing.
class CountingArchiver : public vornet_crypt::Archiver {
 public:
  Result<void> add_file(std::string_view, std::string_view contents) override {
    bytes += contents.size();
    return {};
  }
  Result<void> finish() override { return {}; }
  uint64_t bytes = 0;
};

inline void ensure_python() {
  static bool started = [] {
    Py_InitializeEx(0);
    PyEval_SaveThread();
    return true;
  }();
  (void)started;
}

// Source files for the frames' source lines, written once per run and removed at exit.
inline std::string& source_directory_path() {
  static std::string path;
  return path;
}

inline std::string source_directory() {
  static const std::string dir = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "kestrovin-bench-report-XXXXXX").string();
    std::string made = ::mkdtemp(templ.data());
    for (int m = 0; m < 97; ++m) {
      std::ofstream out(made + "/module_" + std::to_string(m) + ".py");
      for (int line = 1; line <= 400; ++line) out << "    value_" << line << " = compute(value, " << line << ")\n";
    }
    source_directory_path() = made;
    std::atexit([] { std::filesystem::remove_all(source_directory_path()); });
    return made;
  }();
  return dir;
}

inline memory::api::TrackerState large_job(size_t count) {
  memory::api::TrackerState state;
  std::mt19937_64 random(7);
  const std::string dir = source_directory();
  for (uint64_t f = 0; f < FUNCTIONS; ++f) {
    state.tracker.functions.add_function(FunctionId{f}, dir + "/module_" + std::to_string(f % 97) + ".py",
                                         "function_" + std::to_string(f));
  }
  const auto frame = [&] {
    return CallSiteId{FunctionId{random() % FUNCTIONS},
                      LineNumberInfo::line_number(static_cast<uint32_t>(1 + random() % 400))};
  };
  std::vector<std::vector<CallSiteId>> stacks;
  while (stacks.size() < count) {
    std::vector<CallSiteId> calls;
    if (!stacks.empty()) {  // a branch off an earlier stack
      const auto& parent = stacks[random() % stacks.size()];
      calls.assign(parent.begin(), parent.begin() + static_cast<long>(1 + random() % (parent.size() - 1)));
    }
    const size_t depth = 12 + random() % 29;
    while (calls.size() < depth) calls.push_back(frame());
    stacks.push_back(calls);
    const uint32_t id = state.tracker.get_callstack_id(Callstack::from_vec(std::move(calls)));
    state.tracker.add_allocation(ProcessUid{1}, 0x100000 + stacks.size() * 0x10000, 16384 + random() % (4 << 20), id);
  }
  return state;
}

}  // namespace kestrovin::bench
