"""JSON round trips: a nested document of about 2 MB encoded and decoded again and again."""

import json

import _exit_mark  # noqa: F401


def document(n):
    return {
        "items": [
            {"id": i, "name": f"item-{i}", "tags": ["a", "b", str(i % 7)], "price": i * 0.25,
             "stock": {"here": i % 13, "there": None, "ok": i % 2 == 0}}
            for i in range(n)
        ]
    }


if __name__ == "__main__":
    doc = document(15_000)
    for _ in range(12):
        text = json.dumps(doc)
        doc = json.loads(text)
    assert len(doc["items"]) == 15_000
