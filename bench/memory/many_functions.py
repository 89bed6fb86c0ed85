"""Defines and calls N distinct functions (200 per file name), the way a large test suite meets
code: what the profiler keeps per function shows as peak RSS growth per function. Prints this
process's peak resident size at exit (MAXRSS_KIB)."""

import resource, sys
n = int(sys.argv[1])
per_file = 200
total = 0
for f in range(n // per_file):
    src = "\n".join(f"def function_number_{i}(x):\n    y = x + {i}\n    return y * 2\n" for i in range(per_file))
    ns = {}
    code = compile(src, f"/some/fairly/long/path/to/a/package/module_{f}.py", "exec")
    exec(code, ns)
    for i in range(per_file):
        total += ns[f"function_number_{i}"](i)
    del ns, code
print(f"MAXRSS_KIB {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}", file=sys.stderr)
