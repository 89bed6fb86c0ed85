"""Threads the profiler never saw start, in the native-thread charts of a report."""

import glob
import json
import os
import unittest

import support

# A thread started through the C library's own pthread_create (looked up in libc itself, so the
# profiler's preloaded replacement is passed by, as it is for a helper thread glibc starts for
# itself): the profiler never sees it start. Its start routine is libc's sleep, so it waits.
UNSEEN_THREAD = """
import ctypes, time
libc = ctypes.CDLL("libc.so.6", use_errno=True)
UNSEEN = {unseen}
threads = []
for _ in range(UNSEEN):
    thread = ctypes.c_ulong()
    rc = libc.pthread_create(ctypes.byref(thread), None, ctypes.cast(libc.sleep, ctypes.c_void_p),
                             ctypes.c_void_p(60))
    assert rc == 0, rc
    threads.append(thread)
# Twenty sampling periods.
deadline = time.monotonic() + 20 * 0.047
while time.monotonic() < deadline:
    time.sleep(0.01)
for thread in threads:
    assert libc.pthread_cancel(thread) == 0
    assert libc.pthread_join(thread, None) == 0
print("done", flush=True)
"""


def native_charts(directory):
    """{shared_library: chart json} of a report's native-thread charts."""
    charts = {}
    for path in glob.glob(os.path.join(directory, "performance", "nativethreads-*.json")):
        with open(path, encoding="utf-8") as f:
            chart = json.load(f)
        charts[chart["shared_library"]] = chart
    return charts


class UnseenThreads(support.LauncherTestCase):

    def test_counted_under_the_unidentified_library_and_the_profilers_own_never(self):
        # With none, no chart at all: the profiler's own threads (state thread, sampler, channel)
        # are never counted, not even while they start.
        for unseen, expected in ((2, {"UNKNOWN"}), (0, set())):
            with self.subTest(unseen=unseen):
                program = self.write(f"unseen{unseen}.py", UNSEEN_THREAD.format(unseen=unseen))
                out = os.path.join(self.dir, f"out{unseen}")
                result = self.run_program(program, options=["-o", out])
                self.assertEqual(result.status, 0, result.stderr[-3000:])
                self.assertIn("done", result.stdout)
                charts = native_charts(out)
                self.assertEqual(set(charts), expected)
                if unseen:
                    chart = charts["UNKNOWN"]
                    self.assertEqual(chart["max_threads"], unseen, chart)
                    waiting = chart["status_counts"]["Waiting"]
                    # Both waited in libc's sleep through most of the job.
                    self.assertGreaterEqual(sum(1 for count in waiting if count == unseen), len(waiting) // 2, chart)
                    with open(os.path.join(out, "index.html"), encoding="utf-8") as f:
                        self.assertIn("UNKNOWN threads", f.read())


if __name__ == "__main__":
    unittest.main()
