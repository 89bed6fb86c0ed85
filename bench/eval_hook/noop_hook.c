/* The baseline for the frame-hook benchmark: a frame-evaluation hook that does nothing but call
 * the default evaluator. Installing any hook stops the interpreter from inlining Python-to-Python
 * calls, so this isolates what the profiler's own hook adds on top. */

#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject* noop_eval(PyThreadState* tstate, struct _PyInterpreterFrame* frame, int throw_flag) {
  return _PyEval_EvalFrameDefault(tstate, frame, throw_flag);
}

static PyObject* install(PyObject* self, PyObject* unused) {
  (void)self;
  (void)unused;
  _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), noop_eval);
  Py_RETURN_NONE;
}

static PyMethodDef METHODS[] = {
    {"install", install, METH_NOARGS, "install()\n--\n\nInstall the do-nothing frame hook."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef MODULE = {PyModuleDef_HEAD_INIT, "_noop_eval_hook", NULL, -1, METHODS};

PyMODINIT_FUNC PyInit__noop_eval_hook(void) { return PyModule_Create(&MODULE); }
