"""Whether the interpreter runs its default frame evaluator, read through the interpreter's own
functions: the profiler's hook replaces it, and puts it back once profiling has broken."""

import ctypes

_API = ctypes.pythonapi
_API.PyInterpreterState_Main.restype = ctypes.c_void_p
_API._PyInterpreterState_GetEvalFrameFunc.argtypes = [ctypes.c_void_p]
_API._PyInterpreterState_GetEvalFrameFunc.restype = ctypes.c_void_p
_DEFAULT = ctypes.cast(_API._PyEval_EvalFrameDefault, ctypes.c_void_p).value


def is_default():
    return _API._PyInterpreterState_GetEvalFrameFunc(_API.PyInterpreterState_Main()) == _DEFAULT
