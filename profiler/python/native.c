// Frame access for the evaluation hook and the stack mirror. Compiled as C with Py_BUILD_CORE so
// the interpreter's internal frame and thread-state layouts are visible; every read of those
// structures happens here, in small functions.

#define Py_BUILD_CORE 1
#include <Python.h>
#include <frameobject.h>
#include "internal/pycore_frame.h"

#include "python/native.h"

struct _PyInterpreterFrame* get_current_python_frame(void) {
  PyFrameObject* frame = PyEval_GetFrame();  // borrowed
  if (frame == NULL) return NULL;
  return frame->f_frame;
}

// No free function: the slot holds a number (an identity plus one), never a pointer. The
// interpreter calls every registered free function for every slot of a code object's extras,
// the empty ones included (with NULL), so one here would also have to accept NULL.
int64_t get_python_code_index(void) { return (int64_t)_PyEval_RequestCodeExtraIndex(NULL); }

uintptr_t PyCode_GetExtraFast(PyObject* code, int64_t index) {
  void* extra = NULL;
  // A code object without that slot leaves `extra` at 0, which is what we want; the result of
  // the call itself adds nothing.
  (void)_PyCode_GetExtra(code, (Py_ssize_t)index, &extra);
  return (uintptr_t)extra;
}

// The interpreter's own (private) layout of a code object's extras, as PyUnstable_Code_GetExtra
// reads them. The frame hook's self-test compares the two readings at start-up.
typedef struct {
  Py_ssize_t ce_size;
  void* ce_extras[1];
} kestrovin_code_extras;

uintptr_t kestrovin_code_extra(PyObject* code, int64_t index) {
  const kestrovin_code_extras* extras = (const kestrovin_code_extras*)((PyCodeObject*)code)->co_extra;
  // One unsigned compare covers a negative index too.
  if (extras == NULL || (uint64_t)index >= (uint64_t)extras->ce_size) return 0;
  return (uintptr_t)extras->ce_extras[index];
}

uintptr_t kestrovin_code_extra_of_frame(const struct _PyInterpreterFrame* frame, int64_t index) {
  return kestrovin_code_extra((PyObject*)frame->f_code, index);
}

int c_code_check_python_version(int major, int minor) {
  return major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION;
}

struct _PyInterpreterFrame* kestrovin_thread_current_frame(PyThreadState* tstate) {
  if (tstate->cframe == NULL) return NULL;
  return tstate->cframe->current_frame;
}

struct _PyInterpreterFrame* kestrovin_frame_caller(const struct _PyInterpreterFrame* frame) {
  struct _PyInterpreterFrame* caller = frame->previous;
  while (caller != NULL && caller->owner == FRAME_OWNED_BY_CSTACK) caller = caller->previous;
  return caller;
}

PyObject* kestrovin_frame_code(const struct _PyInterpreterFrame* frame) { return (PyObject*)frame->f_code; }

void kestrovin_frame_record_of(const struct _PyInterpreterFrame* frame, kestrovin_frame_record* out) {
  PyCodeObject* code = frame->f_code;
  out->bytecode_index_pointer = (const void*)&frame->prev_instr;
  out->code_start = (uintptr_t)code->co_code_adaptive;
  out->first_line = code->co_firstlineno;
}

uintptr_t kestrovin_eval_facts(PyThreadState* tstate, const struct _PyInterpreterFrame* frame, int64_t index,
                               kestrovin_frame_record* record, const struct _PyInterpreterFrame** previous) {
  kestrovin_frame_record_of(frame, record);
  // A thread state that evaluates a frame always has a C frame: the evaluator itself reads it
  // without a check.
  *previous = tstate->cframe->current_frame;
  return kestrovin_code_extra_of_frame(frame, index);
}

int32_t kestrovin_code_first_line(PyObject* code) { return ((PyCodeObject*)code)->co_firstlineno; }

PyObject* kestrovin_code_filename(PyObject* code) { return ((PyCodeObject*)code)->co_filename; }

PyObject* kestrovin_code_name(PyObject* code) { return ((PyCodeObject*)code)->co_name; }

const uint8_t* kestrovin_code_linetable(PyObject* code, size_t* size) {
  PyObject* table = ((PyCodeObject*)code)->co_linetable;
  if (table == NULL || !PyBytes_Check(table)) {
    *size = 0;
    return NULL;
  }
  *size = (size_t)PyBytes_GET_SIZE(table);
  return (const uint8_t*)PyBytes_AS_STRING(table);
}
