#pragma once
// The only window onto the interpreter's internal structures. Everything that reads a field of
// a thread state, interpreter frame or code object lives in native.c, which is compiled as C
// against the interpreter's internal headers (they do not compile as C++). Callers see opaque
// pointers and plain values only.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _object PyObject;
typedef struct _ts PyThreadState;
struct _PyInterpreterFrame;

// What the stack mirror needs from one interpreter frame.
typedef struct kestrovin_frame_record {
  // Address of the frame's current-instruction field (the field itself, not its value).
  const void* bytecode_index_pointer;
  // Address of the frame's code object's first instruction.
  uintptr_t code_start;
  // The code object's first line.
  int32_t first_line;
} kestrovin_frame_record;

// The interpreter frame of the calling thread's current Python frame, or null when the thread
// runs no Python code. Requires the interpreter lock.
struct _PyInterpreterFrame* get_current_python_frame(void);

// A new code-object extra index (no free function), or -1 when the interpreter has none left.
int64_t get_python_code_index(void);

// The value in the code object's extra slot `index`, or 0 when it has none there.
uintptr_t PyCode_GetExtraFast(PyObject* code, int64_t index);

// The value PyCode_GetExtraFast gives, read straight from the code object's extras (the frame
// hook reads it for every frame: no call into the interpreter). The code object must be one.
uintptr_t kestrovin_code_extra(PyObject* code, int64_t index);
// The same for a frame's code object.
uintptr_t kestrovin_code_extra_of_frame(const struct _PyInterpreterFrame* frame, int64_t index);

// 1 exactly when (major, minor) is the version of the interpreter headers this file was
// compiled with.
int c_code_check_python_version(int major, int minor);

// ---- field accessors -------------------------------------------------------------------------

// The frame a thread state is executing (its cframe's current frame); null without a cframe.
struct _PyInterpreterFrame* kestrovin_thread_current_frame(PyThreadState* tstate);

// The frame below `frame` on its thread's frame stack (its caller), passing over the
// interpreter's own entry frames; null at the bottom.
struct _PyInterpreterFrame* kestrovin_frame_caller(const struct _PyInterpreterFrame* frame);

// The frame's code object (borrowed).
PyObject* kestrovin_frame_code(const struct _PyInterpreterFrame* frame);

// Fills `out` from `frame`; the frame must be live.
void kestrovin_frame_record_of(const struct _PyInterpreterFrame* frame, kestrovin_frame_record* out);

// The evaluator's per-frame facts in one call (it runs for every frame): the extra slot `index`
// of the frame's code object (as PyCode_GetExtraFast), the record of the frame, and the thread
// state's current frame (the caller), or null when there is none. `tstate` is evaluating.
uintptr_t kestrovin_eval_facts(PyThreadState* tstate, const struct _PyInterpreterFrame* frame, int64_t index,
                               kestrovin_frame_record* record, const struct _PyInterpreterFrame** previous);

// co_firstlineno, co_filename and co_name of a code object (the last two borrowed).
int32_t kestrovin_code_first_line(PyObject* code);
PyObject* kestrovin_code_filename(PyObject* code);
PyObject* kestrovin_code_name(PyObject* code);
// co_linetable as raw bytes (borrowed storage, valid while the code object lives).
const uint8_t* kestrovin_code_linetable(PyObject* code, size_t* size);

#ifdef __cplusplus
}
#endif
