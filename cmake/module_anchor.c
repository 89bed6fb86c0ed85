/* The deliverable is the whole profiler library linked in full; this file only anchors the target. */
