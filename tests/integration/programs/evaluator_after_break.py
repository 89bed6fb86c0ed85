"""Reports whether the interpreter runs its default frame evaluator.

"now": prints the state at once. "wait": keeps working (new code objects, sampled allocations:
either may be where profiling breaks) until the default evaluator is back, then prints it; gives
up after a minute, which only a profiler that never puts the evaluator back reaches.
"""

import sys
import time

import evaluator as _evaluator


def evaluator():
    return "default" if _evaluator.is_default() else "replaced"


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
