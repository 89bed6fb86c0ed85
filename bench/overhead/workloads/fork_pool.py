"""A program that forks a pool: multiprocessing with the fork start method, four workers."""

import multiprocessing

import _exit_mark  # noqa: F401
from _pool_task import task

if __name__ == "__main__":
    with multiprocessing.get_context("fork").Pool(4) as pool:
        results = pool.map(task, [50_000] * 64, chunksize=2)
    assert len(results) == 64
