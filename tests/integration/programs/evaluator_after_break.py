"""Reports whether the interpreter runs its default frame evaluator.

"now": prints the state at once. "wait": keeps working (new code objects, sampled allocations:
either may be where profiling breaks) until the default evaluator is back, then prints it; gives
up after a minute, which only a profiler that never puts the evaluator back reaches.
"""

import ctypes
import sys
import time

_api = ctypes.pythonapi
_api.PyInterpreterState_Get.restype = ctypes.c_void_p
_api._PyInterpreterState_GetEvalFrameFunc.restype = ctypes.c_void_p
_api._PyInterpreterState_GetEvalFrameFunc.argtypes = [ctypes.c_void_p]
DEFAULT = ctypes.cast(_api._PyEval_EvalFrameDefault, ctypes.c_void_p).value


def evaluator():
    current = _api._PyInterpreterState_GetEvalFrameFunc(_api.PyInterpreterState_Get())
    return "default" if current == DEFAULT else "replaced"


def work(round_number):
    namespace = {}
    exec(compile(f"def fresh():\n    return {round_number}\n", f"<round {round_number}>", "exec"), namespace)
    blocks = [bytearray(1 << 20) for _ in range(3)]
    return namespace["fresh"]() + len(blocks)


if sys.argv[1] == "wait":
    deadline = time.monotonic() + 60
    round_number = 0
    while evaluator() != "default" and time.monotonic() < deadline:
        work(round_number)
        round_number += 1
        time.sleep(0.001)  # lets the thread that puts the evaluator back take the interpreter lock
print("EVALUATOR", evaluator())
