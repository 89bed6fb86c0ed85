"""A small program to profile: it builds some data, holds about 100 MiB for a moment,
and keeps two threads busy with CPU work.

    scripts/kestrovin run examples/demo.py
"""

import collections
import hashlib
import random
import threading
import time


def make_orders(count):
    """A list of order records, like rows read from a file."""
    rng = random.Random(42)
    products = [f"product-{n:04d}" for n in range(500)]
    return [
        {"id": n, "product": rng.choice(products), "quantity": rng.randint(1, 20), "price": rng.uniform(1, 100)}
        for n in range(count)
    ]


def revenue_by_product(orders):
    totals = collections.defaultdict(float)
    for order in orders:
        totals[order["product"]] += order["quantity"] * order["price"]
    return totals


def load_image_tiles():
    """About 60 MiB of raw pixel buffers, held while they are summarised."""
    tiles = [bytearray(4 * 1024 * 1024) for _ in range(15)]
    for tile in tiles:
        tile[::4096] = b"\x7f" * len(tile[::4096])
    brightness = sum(tile[0] for tile in tiles)
    time.sleep(0.5)
    return brightness


def build_index(orders):
    """About 40 MiB of small strings and tuples in a dictionary, held for a moment."""
    index = {f"order-{order['id']}-{i}": (order["product"], i) for order in orders[:50_000] for i in range(6)}
    time.sleep(0.5)
    return len(index)


def count_primes(limit):
    primes = 0
    for n in range(2, limit):
        if all(n % d for d in range(2, int(n ** 0.5) + 1)):
            primes += 1
    return primes


def hash_chain(rounds):
    digest = b"kestrovin"
    for _ in range(rounds):
        digest = hashlib.sha256(digest).digest()
    return digest.hex()[:16]


def main():
    started = time.monotonic()
    orders = make_orders(200_000)
    top = sorted(revenue_by_product(orders).items(), key=lambda item: -item[1])[:3]
    print("top products:", ", ".join(f"{name} ({total:,.0f})" for name, total in top))

    print("tile brightness:", load_image_tiles())
    print("index entries:", build_index(orders))

    results = {}
    workers = [
        threading.Thread(target=lambda: results.__setitem__("primes", count_primes(150_000)), name="primes"),
        threading.Thread(target=lambda: results.__setitem__("hash", hash_chain(400_000)), name="hashing"),
    ]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    print(f"primes below 150,000: {results['primes']}; hash chain: {results['hash']}")
    print(f"done in {time.monotonic() - started:.1f} s")


if __name__ == "__main__":
    main()
