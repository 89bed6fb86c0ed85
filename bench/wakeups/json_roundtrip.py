"""JSON round trips: many mid-sized allocations and frees, the kind of steady stream of tracking
commands that a real program sends to the memory state thread."""

import json
import sys


def document(i):
    return {
        "id": i,
        "name": f"item-{i}",
        "tags": [f"t{j}" for j in range(20)],
        "values": list(range(i % 50, i % 50 + 400)),
        "nested": {"a": [1.5] * 200, "b": "x" * (i % 4000)},
    }


def main(rounds):
    total = 0
    for i in range(rounds):
        text = json.dumps([document(i + k) for k in range(8)])
        total += len(json.loads(text))
    print(total)


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 4000)
