/*
 * Maps function ids to function and file names for reports, and strips launcher frames from call
 * stacks. `HashingFunctionLocations` collects the locations. Its `look_up_display_filenames` asks
 * a notebook shell, through a Python snippet run under the interpreter lock, for display names of
 * its distinct files and stores them as a shared map. `to_reader` then moves the functions into a
 * `FunctionLocationsReader`, together with a copy of that map. Reader lookups fall back to
 * "UNKNOWN" for ids it does not know, and to the plain file name when a file has no display name.
 */
#include "memory/function_locations.h"

#include <Python.h>

#include <algorithm>
#include <vector>

#include "pyapi/pyapi.h"
#include "util/log.h"

namespace kestrovin::memory::api {

namespace {

// Returned for all three parts when an id is unknown.
constexpr std::string_view UNKNOWN = "UNKNOWN";

// Asks an interactive notebook shell, if the program runs in one, for the display names of the
// files in `files`; leaves `result` empty otherwise.
constexpr std::string_view DISPLAY_NAMES_SNIPPET =
    "\n"
    "result = {}\n"
    "try:\n"
    "    ishell = get_ipython()\n"
    "except NameError:\n"
    "    # Not in Jupyter\n"
    "    ishell = None\n"
    "if ishell is not None:\n"
    "    for filename in files:\n"
    "        updated = ishell.compile.format_code_name(filename)\n"
    "        if updated is not None:\n"
    "            result[filename] = \" \".join(map(str, updated))\n";

// Runs the snippet over `filenames`; false with the Python error pending on failure. Requires
// the interpreter lock.
bool lookup_display_filenames(const std::vector<std::string_view>& filenames,
                              util::HashMap<std::string, std::string>& out) {
  using pyapi::Owned;
  // `steal` takes the new reference. A null result means Python has set an error, so returning
  // false leaves that error pending for the caller.
  Owned locals = Owned::steal(PyDict_New());
  if (!locals) return false;
  Owned files = Owned::steal(PySet_New(nullptr));
  if (!files) return false;
  for (auto name : filenames) {
    // "replace" turns invalid UTF-8 in a name into replacement characters instead of failing, so
    // such a name is looked up under its decoded form.
    Owned text = Owned::steal(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace"));
    if (!text || PySet_Add(files.get(), text.get()) != 0) return false;
  }
  if (PyDict_SetItemString(locals.get(), "files", files.get()) != 0) return false;
  // The snippet reads `files` from this namespace and leaves its answer in `result` there.
  if (!pyapi::run_snippet(DISPLAY_NAMES_SNIPPET, locals.get())) return false;

  // A borrowed reference, which stays valid because `locals` holds it until the function returns.
  PyObject* result = PyDict_GetItemString(locals.get(), "result");  // borrowed
  if (result == nullptr) {
    // Sets an error so that every false return carries a pending Python error for the caller to
    // turn into text.
    PyErr_SetString(PyExc_KeyError, "not found");
    return false;
  }
  if (!PyDict_Check(result)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'dict'", Py_TYPE(result)->tp_name);
    return false;
  }
  util::HashMap<std::string, std::string> names;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(result, &pos, &key, &value)) {
    // Both the key and the value must be `str`; anything else is reported as a type error.
    for (PyObject* item : {key, value}) {
      if (!PyUnicode_Check(item)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'str'", Py_TYPE(item)->tp_name);
        return false;
      }
    }
    Py_ssize_t key_size = 0, value_size = 0;
    const char* key_text = PyUnicode_AsUTF8AndSize(key, &key_size);
    if (key_text == nullptr) return false;
    const char* value_text = PyUnicode_AsUTF8AndSize(value, &value_size);
    if (value_text == nullptr) return false;
    names.insert_or_assign(std::string(key_text, static_cast<size_t>(key_size)),
                           std::string(value_text, static_cast<size_t>(value_size)));
  }
  // `out` is replaced only after every entry has converted, so a partial map never escapes.
  out = std::move(names);
  return true;
}

}  // namespace

std::tuple<std::string_view, std::string_view, std::string_view>
FunctionLocationsReader::get_function_and_filename_and_display_filename(FunctionId id) const {
  const auto* entry = functions_.find(id);
  if (entry == nullptr) return {UNKNOWN, UNKNOWN, UNKNOWN};
  const std::string& filename = *entry->filename;
  const std::string& function = *entry->function;
  std::string_view display = filename;
  // Outside a notebook there are no display names: no file name to hash for every frame.
  if (display_filenames.empty()) return {function, filename, display};
  if (auto it = display_filenames.find(filename); it != display_filenames.end()) display = it->second;
  return {function, filename, display};
}

// Keeps each file name once, in the order of first appearance. The views point into the stored
// name strings and stay valid only while `functions_` is unchanged.
std::vector<std::string_view> HashingFunctionLocations::filenames() const {
  std::vector<std::string_view> filenames;
  auto seen = util::HashSet<std::string_view>();
  functions_.for_each([&](const FunctionId&, const FunctionLocation& location) {
    if (seen.insert(*location.filename).second) filenames.push_back(*location.filename);
  });
  return filenames;
}

void HashingFunctionLocations::look_up_display_filenames() {
  auto display = util::new_hashmap<std::string, std::string>();
  std::string failure;
  // Without a running interpreter there is no notebook shell to ask.
  if (Py_IsInitialized()) {
    pyapi::Gil gil;
    // The lock is held for the lookup and for taking the error text. Taking the text also clears
    // the pending Python error.
    if (!lookup_display_filenames(filenames(), display)) failure = pyapi::take_error_text();
  }
  // A failure is logged and leaves no display names at all.
  if (!failure.empty()) {
    log::error("kestrovin::memory::api", "=kestrovin=: {}", failure);
    display.clear();
  }
  // Stored as a shared immutable map.
  display_filenames_ = std::make_shared<const util::HashMap<std::string, std::string>>(std::move(display));
}

FunctionLocationsReader HashingFunctionLocations::to_reader() && {
  // Copies the map because it is shared. If the lookup never ran, the map is empty and the reader
  // takes its fast path.
  auto display = display_filenames_ ? *display_filenames_ : util::new_hashmap<std::string, std::string>();
  return FunctionLocationsReader(std::move(functions_), names_, std::move(display));
}

Callstack CallstackCleanup::cleanup(const Callstack& callstack) const {
  const auto& calls = callstack.calls;
  auto entry = std::find_if(calls.begin(), calls.end(),
                            [&](const auto& call) { return entrypoint_functions.contains(call.function); });
  // Everything outside the launcher's entry-point frame is the launcher itself.
  std::vector<memorytracking::CallSiteId> shown(entry == calls.end() ? calls.begin() : entry, calls.end());
  for (auto& call : shown) {
    // Frames that already hold a line number are kept as they are.
    if (call.line_number.is_line_number()) continue;
    uint32_t line = 0;
    if (auto table = linetables.find(call.function); table != linetables.end()) {
      if (auto found = table->second.get_line_number(call.line_number.bytecode_offset()); found && *found > 0) {
        line = static_cast<uint32_t>(*found);
      }
    }
    call.line_number = memorytracking::LineNumberInfo::line_number(line);
  }
  return Callstack::from_vec(std::move(shown));
}

}  // namespace kestrovin::memory::api
