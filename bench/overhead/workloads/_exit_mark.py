"""Imported first by every workload: when the runner asks for it (OVERHEAD_EXIT_MARK names a
file), the moment the program's own work ends is written there (time.monotonic, comparable
across processes), so the runner can tell the time spent after it, at interpreter exit.

Exit handlers run last-registered first, so this one runs before any handler registered
before the program started (a profiler's report writer among them).
"""

import atexit
import os
import time

_path = os.environ.get("OVERHEAD_EXIT_MARK")
if _path:
    _pid = os.getpid()

    def _mark():
        if os.getpid() == _pid:  # not in a forked child that happens to run exit handlers
            with open(_path, "w") as f:
                f.write(repr(time.monotonic()))

    atexit.register(_mark)
