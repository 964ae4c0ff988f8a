"""Checks that fail loudly: a failed check says what was wrong on standard error, and
the run ends with status 1; a run that tries every case counts its failures first."""
import signal
import sys
import time


class CheckFailed(Exception):
    """A check did not hold; the text says what was expected and what was found."""


class Interrupted(BaseException):
    """A signal ends the run through its clean-up, with the shell's status for it."""

    def __init__(self, status):
        super().__init__(status)
        self.status = status


def report(failure, prefix="FAIL: "):
    """Prints a failed check once: where it is first caught (before a clean-up that may
    take a while), not again further out."""
    if not getattr(failure, "reported", False):
        print(f"{prefix}{failure}", file=sys.stderr, flush=True)
        failure.reported = True


def fail(message):
    raise CheckFailed(message)


def check(condition, message):
    if not condition:
        raise CheckFailed(message)


class Failures:
    """Failed checks of a run that goes on to its other cases, each reported when it happens."""

    def __init__(self, out=None):
        self.out = out
        self.messages = []

    def add(self, message):
        print(f"FAIL: {message}", file=self.out or sys.stderr, flush=True)
        self.messages.append(message)

    def check(self, condition, message):
        if not condition:
            self.add(message)
        return bool(condition)

    def __len__(self):
        return len(self.messages)


class Steps:
    """'== what (at N s)' lines, N counted from the run's start."""

    def __init__(self, clock=time.monotonic, out=None):
        self.clock = clock
        self.start = clock()
        self.out = out

    def __call__(self, text):
        print(f"== {text} (at {int(self.clock() - self.start)} s)", file=self.out or sys.stdout, flush=True)


step = Steps()

SIGNAL_STATUS = {signal.SIGINT: 130, signal.SIGTERM: 143, signal.SIGHUP: 129}


def _interrupt(signum, _frame):
    raise Interrupted(SIGNAL_STATUS[signum])


def run(main, prefix="FAIL: ", signals=(signal.SIGINT, signal.SIGTERM)):
    """Runs main() and returns the process's exit status: main's own, 1 after a failed
    check (its text on standard error), or the shell's status for a signal, every
    clean-up on the way out done."""
    for signum in signals:
        signal.signal(signum, _interrupt)
    try:
        status = main()
    except CheckFailed as failure:
        report(failure, prefix)
        return 1
    except Interrupted as interrupted:
        return interrupted.status
    return status or 0
