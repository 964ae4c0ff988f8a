"""Times whole processes side by side: two commands run in turn (A B, then
B A, ...), each run's wall time from here and its CPU time and peak resident
memory from the kernel's own accounting (wait4: the process and the children
it waited for; the memory is the largest single process). The peak memory
comes through GNU time, which forks the command: a process started from
this one directly would count this interpreter's own peak as its own (the
kernel keeps the largest memory of a process across its exec). Medians are quoted,
and ratios are the median of the per-pair ratios, so a machine whose speed
drifts during the run still compares like with like."""

import os
import statistics
import tempfile
import time


class Command:
    """One side of a comparison: argv, environment, and an untimed step run
    before every timed run (for example a fresh copy of a directory)."""

    def __init__(self, argv, env=None, prepare=None, stdout="/dev/null"):
        self.argv = list(argv)
        self.env = dict(os.environ if env is None else env)
        self.prepare = prepare
        self.stdout = stdout

    def run(self, errors_path):
        if self.prepare:
            self.prepare()
        actions = [
            (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
            (os.POSIX_SPAWN_OPEN, 1, self.stdout, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
            (os.POSIX_SPAWN_OPEN, 2, errors_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644),
        ]
        fd, rss_path = tempfile.mkstemp(prefix="bench-rss-")
        os.close(fd)
        argv = ["/usr/bin/time", "--quiet", "-f", "%M", "-o", rss_path, *self.argv]
        try:
            start = time.perf_counter()
            pid = os.posix_spawnp(argv[0], argv, self.env, file_actions=actions)
            _, status, usage = os.wait4(pid, 0)
            wall = time.perf_counter() - start
            rss = open(rss_path).read().split()
        finally:
            os.unlink(rss_path)
        return {
            "wall": wall,
            "cpu": usage.ru_utime + usage.ru_stime,
            "rss_kib": int(rss[-1]) if rss and rss[-1].isdigit() else 0,
            "status": os.waitstatus_to_exitcode(status),
        }


class Failure(Exception):
    pass


def _checked(command, errors_path, label):
    result = command.run(errors_path)
    if result["status"] != 0:
        raise Failure(f"{label} exited with status {result['status']}: {' '.join(command.argv)} "
                      f"(standard error in {errors_path})")
    return result


def measure(a, b, runs, warmup, errors_path):
    """Returns {"a": [...], "b": [...]} lists of run results, runs of each."""
    for _ in range(warmup):
        _checked(a, errors_path, "A")
        _checked(b, errors_path, "B")
    results = {"a": [], "b": []}
    for i in range(runs):
        order = (("a", a), ("b", b)) if i % 2 == 0 else (("b", b), ("a", a))
        for side, command in order:
            results[side].append(_checked(command, errors_path, side.upper()))
    return results


def measure_one(a, runs, warmup, errors_path):
    for _ in range(warmup):
        _checked(a, errors_path, "A")
    return [_checked(a, errors_path, "A") for _ in range(runs)]


def median(results, key):
    return statistics.median(r[key] for r in results)


def pair_ratios(results, key):
    return [x[key] / y[key] for x, y in zip(results["a"], results["b"]) if y[key] > 0]


def ratio(results, key):
    """Median of the per-pair ratios A/B."""
    return statistics.median(pair_ratios(results, key))


def spread(results, key):
    """The lowest and highest per-pair ratio: the run-to-run spread."""
    ratios = pair_ratios(results, key)
    return min(ratios), max(ratios)
