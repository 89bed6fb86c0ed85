"""Puts a file of its own, again and again, onto the lowest descriptor number it finds free (as a
program that hands a descriptor to a child at a number of its choosing does), and prints how often
that number turned out busy (dup2 failing with EBUSY), how often the descriptor it made there was
no longer its own a moment later, and whether anything read from its file meanwhile.

usage: descriptor_race.py SECONDS forks N       the process races for half the time, then N
                                                children forked one after the other share the
                                                other half, each racing from its first moment
       descriptor_race.py SECONDS allocating-forks N  the same, the children allocating and
                                                freeing a block of 100 kB every 20 rounds (so
                                                that their channel has commands to forward, in
                                                blocks the C library keeps in its arenas)
       descriptor_race.py SECONDS jobs DIRECTORY  while the main thread races, a second thread
                                                starts and finishes jobs through the jobs API, each
                                                writing its report under DIRECTORY
       descriptor_race.py SECONDS threads -     while the main thread races, a second thread
                                                starts short threads one after the other

One line per racing process: "RACE <who> busy=<n> lost=<n> read=<bool> rounds=<n>".
"""

import errno
import os
import sys
import tempfile
import threading
import time


def own_file():
    """A file of the program's own, open at the lowest free number."""
    fd, path = tempfile.mkstemp()
    os.write(fd, b"x" * 4096)
    os.lseek(fd, 0, os.SEEK_SET)
    os.unlink(path)
    return fd


def race(seconds, fd, until=lambda: True, allocating=False):
    """Races for `seconds`, and on until `until()` is true."""
    mine = os.fstat(fd)
    busy = lost = rounds = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end or not until():
        rounds += 1
        if allocating and rounds % 20 == 0:
            block = bytearray(100_000)
            del block
        number = os.dup(fd)
        os.close(number)
        try:
            os.dup2(fd, number, inheritable=False)
        except OSError as error:
            if error.errno != errno.EBUSY:
                raise
            busy += 1
            continue
        kept = True
        for _ in range(20):  # a moment in which the number stays the program's
            try:
                seen = os.fstat(number)
            except OSError:
                kept = False
                break
            if (seen.st_dev, seen.st_ino) != (mine.st_dev, mine.st_ino):
                kept = False
                break
        if kept:
            os.close(number)
        else:
            lost += 1  # and the number is someone else's now: left alone
    read = os.lseek(fd, 0, os.SEEK_CUR) != 0
    os.close(fd)
    return f"busy={busy} lost={lost} read={read} rounds={rounds}"


def forks(seconds, children, allocating=False):
    # The parent alone first: while a child connects, the parent's table takes the connection.
    print(f"RACE parent {race(seconds / 2, own_file())}", flush=True)
    for i in range(children):
        fd = own_file()  # ready before the fork: the child races from its first moment
        pid = os.fork()
        if pid == 0:
            print(f"RACE child{i} {race(seconds / 2 / children, fd, allocating=allocating)}", flush=True)
            os._exit(0)
        os.close(fd)
        os.waitpid(pid, 0)


def race_beside(seconds, step, at_least):
    """Races on the main thread while a second thread runs `step` again and again, for `seconds`
    and on until `at_least` steps have finished, however slowly a loaded machine lets them go;
    returns how many steps it finished."""
    stop = threading.Event()
    finished = []

    def steps():
        while not stop.is_set():
            step(len(finished))
            finished.append(True)

    worker = threading.Thread(target=steps)
    worker.start()
    try:
        print(f"RACE main {race(seconds, own_file(), until=lambda: len(finished) >= at_least)}", flush=True)
    finally:
        stop.set()
        worker.join()
    return len(finished)


def jobs(seconds, directory):
    from kestrovin.api import _load_module
    api = _load_module("_kestrovin_jobs")

    def run_job(number):
        api.start_job(f"race-{number}", os.path.join(directory, str(number)))
        held = [bytearray(1 << 20) for _ in range(4)]
        time.sleep(0.05)
        del held
        api.finish_job()

    # One job at least finishes while the next starts.
    print(f"JOBS {race_beside(seconds, run_job, at_least=2)}", flush=True)


def threads(seconds):
    def start_thread(_):
        thread = threading.Thread(target=int)
        thread.start()
        thread.join()

    # Enough threads for the registry to look for ended ones now and then.
    print(f"THREADS {race_beside(seconds, start_thread, at_least=1001)}", flush=True)


if __name__ == "__main__":
    seconds, scenario, argument = float(sys.argv[1]), sys.argv[2], sys.argv[3]
    if scenario in ("forks", "allocating-forks"):
        forks(seconds, int(argument), allocating=scenario == "allocating-forks")
    elif scenario == "threads":
        threads(seconds)
    else:
        jobs(seconds, argument)
