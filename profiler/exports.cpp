// The three functions the library exports for callers that load it directly (tests of the
// profiled program through ctypes.PyDLL): a check of the frame mirror against the interpreter,
// the current call stack's fingerprint and the current line.
//
// None of them recovers from a panic: after the panic hook has printed the message the process
// aborts rather than unwinding through the caller's C frames. Any other exception is made a
// panic first, so it is printed the same way.

#include <Python.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "callstack/callstack.h"
#include "core/panics.h"
#include "core/thread_state.h"
#include "processmem/linux.h"
#include "python/current_fingerprint.h"
#include "python/eval_hook.h"
#include "python/native.h"
#include "python/thread_stack.h"

namespace {

using kestrovin::memory::memorytracking::FunctionId;

std::string debug(const std::optional<FunctionId>& id) { return id ? "Some(" + id->debug() + ")" : "None"; }

// Runs an exported function's body; an exception ends the process after the panic hook.
template <class F>
auto exported(F&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    kestrovin::panics::panic_from_current_exception();
    std::abort();
  }
}

template <class T>
[[noreturn]] void assert_equal_failed(const T& left, const T& right) {
  kestrovin::panic("assertion `left == right` failed\n  left: " + left + "\n right: " + right);
}

}  // namespace

extern "C" {

// Requires the interpreter lock and a running Python frame on the calling thread.
__attribute__((visibility("default"))) void kestrovin_assert_frame_correct() noexcept {
  exported([] {
    using namespace kestrovin;
    python::ThreadStack& stack = python::THREAD_STACK.get();
    std::optional<FunctionId> expected = stack.current_function_id();
    _PyInterpreterFrame* frame = get_current_python_frame();
    KESTROVIN_ASSERT(frame != nullptr);
    PyObject* code = kestrovin_frame_code(frame);
    std::optional<FunctionId> actual = python::get_code_object_function_id(code);
    if (expected != actual) assert_equal_failed(debug(expected), debug(actual));

    auto reader = processmem::linux::MemoryReader::new_();
    if (!reader) panic("Failed to create a memory reader: " + reader.error().display());
    int32_t offset = stack.get_current_bytecode_index(*reader);
    std::optional<int32_t> mirrored_line = python::code_linetable(code).get_line_number(offset);
    if (!mirrored_line) panic("No line number for bytecode offset " + std::to_string(offset));
    int interpreter_line = PyFrame_GetLineNumber(PyEval_GetFrame());
    if (*mirrored_line != interpreter_line) {
      assert_equal_failed(std::to_string(*mirrored_line), std::to_string(interpreter_line));
    }
  });
}

__attribute__((visibility("default"))) uint64_t kestrovin_get_callstack_fingerprint() noexcept {
  return exported([] {
    using namespace kestrovin;
    auto guard = memory::thread_state::prevent_tracking();
    python::CallstackFingerprint fingerprint = python::get_current_thread_callstack_fingerprint(guard);
    return fingerprint.hash1 ^ fingerprint.hash2;
  });
}

// Requires the interpreter lock.
__attribute__((visibility("default"))) int kestrovin_get_current_line_number() noexcept {
  return exported([] {
    using namespace kestrovin;
    _PyInterpreterFrame* frame = get_current_python_frame();
    if (frame == nullptr) return -1;
    auto offset = static_cast<int32_t>(python::get_bytecode_index(frame));
    std::optional<int32_t> line = python::code_linetable(kestrovin_frame_code(frame)).get_line_number(offset);
    return line ? *line : -1;
  });
}

}  // extern "C"
