"""kestrovin: a memory and performance profiler for Python 3.12 programs.

Run a program under the profiler with::

    python3.12 -m kestrovin run [options] script.py [args...]
    python3.12 -m kestrovin run [options] -m module [args...]

The profiler itself is a native library preloaded into the interpreter; this
package only launches it and gives it a few Python-side helpers (``kestrovin.api``).
"""
