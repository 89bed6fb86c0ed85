"""Fails when an include runs upward between the profiler's layers.

All layers share the include root profiler/, so the compiler cannot stop a layer from including
a header of a layer above it. The build writes the table of layers (its layers.txt): each
layer's folders or files and the layers it builds on. A file may include its own layer's headers
and those of every layer below it, directly or through the layers in between, and nothing else
of the project. The profiler and the report-delivery libraries also start no thread of their own
(std::thread, std::jthread, std::async, Asio's thread pool or system executor): their threads go
through the own-thread helper.

Usage: check_layers.py <layers.txt> <source root>
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
# Asio's pool, its system executor and `use_future` (whose completions run on the system
# executor) start threads by themselves.
OWN_THREAD = re.compile(r"(std::(thread|jthread|async)|asio::(thread_pool|system_executor|system_context|use_future))"
                        r"([^a-z_]|$)")
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cpp")


def read_layers(path):
    """{layer: (roots, lower layers)}; roots are paths relative to profiler/, a folder ends in
    "/", a single file's stem in "."."""
    layers = {}
    with open(path, encoding="utf-8") as table:
        for line in table:
            line = line.strip()
            if not line.startswith("layer "):
                continue
            name, rest = line[len("layer "):].split(":", 1)
            roots, lower = rest.split("|", 1)
            layers[name.strip()] = (roots.split(), lower.split())
    return layers


def reachable(layers, name):
    """The layer itself and every layer below it."""
    seen, todo = set(), [name]
    while todo:
        layer = todo.pop()
        if layer in seen or layer not in layers:
            continue
        seen.add(layer)
        todo.extend(layers[layer][1])
    return seen


def layer_of(layers, relative):
    """The layer that holds `relative` (a path relative to profiler/), or None."""
    best, best_length = None, -1
    for name, (roots, _) in layers.items():
        for root in roots:
            if relative.startswith(root) and len(root) > best_length:
                best, best_length = name, len(root)
    return best


def resolve(profiler, including, header):
    """The project file that `#include "header"` names, relative to profiler/, or None for a
    header from outside the project."""
    candidates = [os.path.join(profiler, header), os.path.join(profiler, "..", "backend", header),
                  os.path.join(os.path.dirname(including), header)]
    for candidate in candidates:
        if os.path.isfile(candidate):
            return os.path.relpath(os.path.realpath(candidate), os.path.realpath(profiler))
    return None


def check(layers, root):
    profiler = os.path.join(root, "profiler")
    faults = []
    for top in ("profiler", "backend"):
        for directory, _, files in os.walk(os.path.join(root, top)):
            for file in sorted(files):
                if not file.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(directory, file)
                relative = os.path.relpath(path, profiler)
                shown = os.path.relpath(path, root)
                layer = layer_of(layers, relative)
                if layer is None:
                    faults.append(f"{shown}: belongs to no layer (add its folder to a layer in CMakeLists.txt)")
                    continue
                allowed = reachable(layers, layer)
                with open(path, encoding="utf-8", errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        if OWN_THREAD.search(line) and not line.lstrip().startswith("//"):
                            faults.append(f"{shown}:{number}: starts a thread of its own")
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        target = resolve(profiler, path, match.group(1))
                        if target is None:
                            continue
                        target_layer = layer_of(layers, target)
                        if target_layer not in allowed:
                            faults.append(f'{shown}:{number}: layer {layer} includes "{match.group(1)}" '
                                          f"of layer {target_layer}")
    return faults


def main():
    layers = read_layers(sys.argv[1])
    faults = check(layers, sys.argv[2])
    for fault in faults:
        print(fault, flush=True)
    if faults:
        print(f"{len(faults)} include(s) or thread start(s) reach beyond their layer", file=sys.stderr)
        return 1
    print(f"{len(layers)} layers, no include runs upward")
    return 0


if __name__ == "__main__":
    sys.exit(main())
