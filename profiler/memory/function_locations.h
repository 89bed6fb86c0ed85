#pragma once
// What the memory state thread keeps to show call stacks: the store of function locations
// (file name and name per function id), its reader with the notebook display names of files,
// and the call-stack clean-up (launcher frames cut, bytecode offsets turned into lines).
// State thread only.

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "callstack/callstack.h"
#include "callstack/linetable.h"
#include "flamegraph/flamegraph.h"
#include "memory/memorytracking.h"
#include "util/hash.h"
#include "util/persistent_map.h"

namespace kestrovin::memory::api {

using memorytracking::Callstack;
using memorytracking::FunctionId;

// The file and function names of all functions, each distinct text kept once: a program has
// many functions per file and many functions of the same name, and the store lives as long as
// the process. Append-only; a text's address never changes, so copies of the store and their
// readers share the pool and point into it.
class NamePool {
 public:
  const std::string* intern(std::string text) { return &*texts_.insert(std::move(text)).first; }
  size_t size() const { return texts_.size(); }

 private:
  util::HashSet<std::string> texts_;
};

// Both in the store's pool.
struct FunctionLocation {
  const std::string* filename;
  const std::string* function;
};

using FunctionLocationMap = util::PersistentHashMap<FunctionId, FunctionLocation>;

// The name of the function that the launcher wraps the profiled program in.
inline constexpr std::string_view ENTRYPOINT_FUNCTION_NAME = "__magic_kestrovin_profile";

class FunctionLocationsReader final : public memorytracking::ReadFunctionLocations {
 public:
  FunctionLocationsReader(FunctionLocationMap functions, std::shared_ptr<const NamePool> names,
                          util::HashMap<std::string, std::string> display_filenames_)
      : display_filenames(std::move(display_filenames_)), functions_(std::move(functions)), names_(std::move(names)) {}

  // "UNKNOWN" three times for an id without an entry; the display file name falls back to the
  // file name.
  std::tuple<std::string_view, std::string_view, std::string_view>
  get_function_and_filename_and_display_filename(FunctionId id) const override;

  util::HashMap<std::string, std::string> display_filenames;

 private:
  FunctionLocationMap functions_;
  std::shared_ptr<const NamePool> names_;  // keeps the entries' names alive
};

// Persistent: `cheap_clone` is a constant-time copy that later insertions into either side do
// not affect.
class HashingFunctionLocations {
 public:
  using Reader = FunctionLocationsReader;

  HashingFunctionLocations() = default;
  static HashingFunctionLocations new_() { return HashingFunctionLocations(); }

  // Replaces an earlier entry for the id.
  void add_function(FunctionId id, std::string filename, std::string function_name) {
    functions_.insert(id,
                      FunctionLocation{names_->intern(std::move(filename)), names_->intern(std::move(function_name))});
  }

  HashingFunctionLocations cheap_clone() const { return *this; }

  // Asks the notebook shell, if the program runs in one, for the display names of all files, and
  // keeps them for the readers of this store and of copies made afterwards. Takes the interpreter
  // lock and runs code of the program (the shell's): only on a thread that works in the program's
  // descriptor table. A Python error there is logged and leaves every file without a display
  // name.
  void look_up_display_filenames();

  // The reader, with the display names last looked up. Never takes the interpreter lock.
  FunctionLocationsReader to_reader() &&;

  // Every file name once, in no particular order; borrowed from the store's pool.
  std::vector<std::string_view> filenames() const;

  size_t size() const { return functions_.size(); }

 private:
  FunctionLocationMap functions_;
  // Shared with every copy: interning a name changes no copy's entries.
  std::shared_ptr<NamePool> names_ = std::make_shared<NamePool>();
  std::shared_ptr<const util::HashMap<std::string, std::string>> display_filenames_;
};

static_assert(memorytracking::WriteFunctionLocations<HashingFunctionLocations>);

// The call-stack cleaner of the reports. Holds the line tables and entry-point functions of
// every function announced to the state thread; both only grow.
class CallstackCleanup final : public flamegraph::CallstackCleaner {
 public:
  CallstackCleanup() = default;
  static CallstackCleanup new_() { return CallstackCleanup(); }

  void insert_function_linetable(FunctionId id, python::Linetable linetable) {
    linetables.insert_or_assign(id, std::move(linetable));
  }
  void insert_entrypoint_function(FunctionId id) { entrypoint_functions.insert(id); }

  // Drops the frames outside the outermost entry-point frame and resolves bytecode offsets to
  // lines (0 when there is no table or no line for the offset).
  Callstack cleanup(const Callstack& callstack) const override;

  util::HashMap<FunctionId, python::Linetable> linetables = util::new_hashmap<FunctionId, python::Linetable>();
  util::HashSet<FunctionId> entrypoint_functions;
};

}  // namespace kestrovin::memory::api
