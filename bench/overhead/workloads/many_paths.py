"""Twenty threads allocating through many call paths for a while: the shape of program whose
report is large (many distinct call stacks at the peak, a busy timeline for every thread).

    python3.12 many_paths.py [SECONDS] [THREADS] [DIR]     (defaults: 4 s, 20 threads)

Every thread walks a random path through 300 generated functions, eight calls deep, and
allocates at the end of it; each keeps its last 2,000 blocks, so memory and its call stacks
change all the time. The generated functions' source is written to DIR/many_paths_generated.py
(DIR must outlive the report: the report shows their source lines); without DIR they have none.
The last thing the program does is print "last line <time.monotonic()>"
to standard output (the same clock as in any other process of the machine).
"""

import os
import random
import sys
import threading
import time

FUNCTIONS = 300
FANOUT = 4
DEPTH = 8
KEPT = 2000

# Each function is a separate piece of source with its own lines: its own frames and labels.
_source = []
for i in range(FUNCTIONS):
    callees = ", ".join(f"f_{(i * 7 + k * 31 + 1) % FUNCTIONS}" for k in range(FANOUT))
    _source.append(
        f"def f_{i}(depth, rng, kept):\n"
        f"    if depth == 0:\n"
        f"        block = bytearray(rng.randrange(64, 16384))\n"
        f"        kept.append(block)\n"
        f"        return len(block)\n"
        f"    callees = ({callees},)\n"
        f"    return callees[rng.randrange({FANOUT})](depth - 1, rng, kept) + {i}\n"
    )
_filename = "many_paths_generated.py"
if len(sys.argv) > 3:
    _filename = os.path.join(sys.argv[3], _filename)
    with open(_filename, "w") as f:
        f.write("\n".join(_source))
exec(compile("\n".join(_source), _filename, "exec"), globals())


def worker(seed, deadline):
    rng = random.Random(seed)
    kept = []
    start = globals()
    while time.monotonic() < deadline:
        for _ in range(50):
            start[f"f_{rng.randrange(FUNCTIONS)}"](DEPTH, rng, kept)
        del kept[:-KEPT]


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 4.0
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    deadline = time.monotonic() + seconds
    threads = [threading.Thread(target=worker, args=(n, deadline)) for n in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"last line {time.monotonic()!r}", flush=True)


if __name__ == "__main__":
    main()
