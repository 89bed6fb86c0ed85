"""The report written at exit: its peak memory and its time, against a baseline build.

Budget: an empty program's report adds at most 16 MiB to the process's peak resident memory
(against the same program run with --no-report), and no more time after the program's end than
the baseline's report; the report of a 60 s job with 20 threads takes no more peak memory and no
more time than the baseline's.

    scripts/build && $(scripts/find-python) bench/overhead/report_exit.py [--baseline DIR]
        [--rounds N] [--workloads empty,json_roundtrip,threads] [--job-runs N] [--job-args ARGS]

DIR holds the baseline build: DIR/lib and DIR/python as for run.py --baseline, and
DIR/bench_report_job; e.g. copies of build/lib, python/ and build/bench_report_job taken before a
change. Without --baseline only this build is measured.

Whole programs (workloads/): each run with --no-report and with the report (-o TMP), with this
build and the baseline's, interleaved in an order that rotates from round to round. Peak RSS is
ru_maxrss of wait4 (the largest process of the tree); "exit" is the time from the end of the
program's own work to the reaping of the process (see run.py), so the report's time is the
difference between the two exits.

The 60 s, 20-thread job: build/bench_report_job --runs 1 (a fresh process per run, this build and
the baseline's alternating), which builds that job's report in-process as the state thread does:
into the archive, finished, unpacked. Its peak RSS (ru_maxrss of wait4, the job's own data
included, the same in both builds) and the report's time (compression + generation + finish +
unpack as it prints them). Each run takes a few seconds, or about a minute for a build that
compresses every archive at zstd level 19 (65 MiB of report); --job-runs 0 skips them. (bench_report_job --phase-memory 1 splits the memory by phase.)

Medians of all rounds; the machine is shared and noisy: differences under about 10 % are noise.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

import run as overhead  # the whole-program runner beside this file

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

EMPTY_BUDGET_MIB = 16.0
JOB_TIMES = re.compile(r"run 1: compression ([\d.]+) s, generation ([\d.]+) s, finish ([\d.]+) s, unpack ([\d.]+) s")


def median(values):
    values = [v for v in values if v == v]
    return statistics.median(values) if values else float("nan")


def programs(workloads, builds, rounds, py):
    """{(workload, build, report?): [(exit s, max RSS KiB)]}"""
    configs = [(b, report) for b in builds for report in (False, True)]
    results = {(w, b, r): [] for w in workloads for b, r in configs}
    with tempfile.TemporaryDirectory(prefix="kestrovin-report-exit-") as scratch:
        for n in range(rounds):
            shift = n % len(configs)
            for w in workloads:
                script = os.path.join(overhead.WORKLOADS_DIR, w + ".py")
                for b, report in configs[shift:] + configs[:shift]:
                    cmd = overhead.command("report" if report else "kestrovin", py, script, scratch, False)
                    _, exit_time, rss = overhead.run_once(cmd, builds[b]["env"], scratch)
                    results[(w, b, report)].append((exit_time, rss))
                    overhead.clean(scratch)
            print(f"round {n + 1}/{rounds} done", file=sys.stderr, flush=True)
    return results


def program_table(results, workloads, builds, rounds):
    lines = [f"whole programs, medians of {rounds} interleaved rounds (peak RSS in MiB, exit in ms)",
             f"{'workload':<16} {'build':<9} {'RSS no-report':>13} {'RSS report':>10} {'report adds':>11} "
             f"{'exit no-report':>14} {'exit report':>11} {'report adds':>11}"]
    for w in workloads:
        for b in builds:
            plain = results[(w, b, False)]
            report = results[(w, b, True)]
            rss0, rss1 = median([m for _, m in plain]) / 1024, median([m for _, m in report]) / 1024
            exit0, exit1 = median([e for e, _ in plain]) * 1000, median([e for e, _ in report]) * 1000
            lines.append(f"{w:<16} {b:<9} {rss0:>13.1f} {rss1:>10.1f} {rss1 - rss0:>+11.1f} "
                         f"{exit0:>14.0f} {exit1:>11.0f} {exit1 - exit0:>+11.0f}")
    if "empty" in workloads:
        adds = median([m for _, m in results[("empty", "this", True)]]) / 1024 - \
            median([m for _, m in results[("empty", "this", False)]]) / 1024
        lines.append(f"empty program: the report adds {adds:.1f} MiB to the peak RSS; budget {EMPTY_BUDGET_MIB:.0f} MiB: "
                     + ("within" if adds <= EMPTY_BUDGET_MIB else "OVER"))
    return "\n".join(lines)


def job(builds, runs, job_args, env):
    """{build: [(report s, max RSS KiB)]}"""
    results = {b: [] for b in builds}
    order = list(builds)
    for n in range(runs):
        for b in (order if n % 2 == 0 else order[::-1]):
            cmd = [builds[b]["job"], "--runs", "1"] + job_args
            process = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, text=True)
            out = process.stdout.read()
            _, status, usage = os.wait4(process.pid, 0)
            if os.waitstatus_to_exitcode(status) != 0:
                raise SystemExit(f"failed: {' '.join(cmd)}\n{out}")
            times = JOB_TIMES.search(out)
            if times is None:
                raise SystemExit(f"no times in the output of {' '.join(cmd)}:\n{out}")
            results[b].append((sum(float(t) for t in times.groups()), usage.ru_maxrss))
        print(f"job run {n + 1}/{runs} done", file=sys.stderr, flush=True)
    return results


def job_table(results, runs, job_args):
    lines = [f"report of the job (bench_report_job {' '.join(job_args) or 'defaults: 60 s, 20 threads, 5,000 stacks'}), "
             f"medians of {runs} alternating runs"]
    for b, runs_of in results.items():
        lines.append(f"{b:<9} peak RSS {median([m for _, m in runs_of]) / 1024:7.1f} MiB, "
                     f"report {median([t for t, _ in runs_of]):7.2f} s   (each run: "
                     + ", ".join(f"{m / 1024:.0f} MiB {t:.1f} s" for t, m in runs_of) + ")")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline", metavar="DIR", help="DIR/lib, DIR/python and DIR/bench_report_job")
    parser.add_argument("--rounds", type=int, default=7, help="whole-program rounds (default 7)")
    parser.add_argument("--workloads", default="empty,json_roundtrip,threads")
    parser.add_argument("--job-runs", type=int, default=5, help="bench_report_job runs per build (default 5)")
    parser.add_argument("--job-args", default="", help="more options for bench_report_job, e.g. '--seconds 10'")
    parser.add_argument("--build", default=os.path.join(REPO, "build"), help="build directory (default: <repo>/build)")
    args = parser.parse_args()

    py = overhead.find_python()
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROVIN_")}
    builds = {"this": {"env": dict(env, PYTHONPATH=os.path.join(REPO, "python"),
                                   KESTROVIN_LIBRARY_DIR=os.path.join(os.path.abspath(args.build), "lib")),
                       "job": os.path.join(os.path.abspath(args.build), "bench_report_job")}}
    if args.baseline:
        base = os.path.abspath(args.baseline)
        builds["baseline"] = {"env": dict(env, PYTHONPATH=os.path.join(base, "python"),
                                          KESTROVIN_LIBRARY_DIR=os.path.join(base, "lib")),
                              "job": os.path.join(base, "bench_report_job")}
    workloads = [w for w in args.workloads.split(",") if w]
    for w in workloads:
        if w not in overhead.WORKLOADS:
            parser.error(f"unknown workload {w!r}")

    started = time.monotonic()
    if workloads and args.rounds > 0:
        print(program_table(programs(workloads, builds, args.rounds, py), workloads, builds, args.rounds), flush=True)
    if args.job_runs > 0:
        job_args = args.job_args.split()
        print(job_table(job(builds, args.job_runs, job_args, env), args.job_runs, job_args), flush=True)
    print(f"({time.monotonic() - started:.0f} s)", file=sys.stderr)


if __name__ == "__main__":
    main()
