"""Standard-library C extensions at work: an in-memory sqlite database and zlib streams."""

import sqlite3
import zlib

import _exit_mark  # noqa: F401


def database(rows):
    db = sqlite3.connect(":memory:")
    db.execute("create table t (id integer primary key, name text, value real)")
    db.executemany("insert into t (name, value) values (?, ?)", ((f"name-{i % 997}", i * 0.5) for i in range(rows)))
    db.execute("create index t_name on t (name)")
    total = 0
    for i in range(0, 997, 7):
        total += db.execute("select count(*), sum(value) from t where name = ?", (f"name-{i}",)).fetchone()[0]
    total += db.execute("select count(*) from t where value > 1000 group by name").fetchall().__len__()
    db.close()
    return total


def compression(rounds):
    data = b"".join(b"line %d of some fairly repetitive text\n" % (i % 5000) for i in range(100_000))
    for _ in range(rounds):
        packed = zlib.compress(data, 6)
        assert zlib.decompress(packed) == data


if __name__ == "__main__":
    database(300_000)
    compression(8)
