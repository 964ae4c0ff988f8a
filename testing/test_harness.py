"""Tests of the test harness (harness/): the fake backend's context, the loud checks,
process stops, the registry from apt's configuration and the cached Debian roots.
Run: /usr/bin/python3 -m unittest discover -s testing
"""
import contextlib
import io
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
import http.client

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from harness import PYTHON  # noqa: E402
from harness.backend import BackendFailed, FakeBackend  # noqa: E402
from harness.checks import CheckFailed, Failures, Interrupted, check, fail, report, run  # noqa: E402
from harness.debian_root import cached_root, debian_mirror  # noqa: E402
from harness.package import built_port  # noqa: E402
from harness.processes import ChildContext, stop_process  # noqa: E402


def temporary_dir(test):
    path = tempfile.mkdtemp(prefix="harness-")
    test.addCleanup(shutil.rmtree, path, True)
    return path


def get(backend, path):
    context = ssl.create_default_context(cafile=backend.ca)
    connection = http.client.HTTPSConnection("127.0.0.1", backend.port, context=context, timeout=30)
    try:
        connection.request("GET", path)
        answer = connection.getresponse()
        return answer.status, answer.read()
    finally:
        connection.close()


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class FakeBackendContextTest(unittest.TestCase):
    def setUp(self):
        self.dir = temporary_dir(self)

    def test_two_backends_take_free_ports_of_their_own_and_answer(self):
        with FakeBackend(os.path.join(self.dir, "a")) as a, FakeBackend(os.path.join(self.dir, "b")) as b:
            self.assertNotEqual(a.port, 0)
            self.assertNotEqual(a.port, b.port)
            self.assertEqual(a.url, f"https://127.0.0.1:{a.port}")
            self.assertEqual(get(a, "/x"), (404, b"no route for GET /x\n"))
            b.write_routes([{"path": "/y", "body": "why"}])
            self.assertEqual(get(b, "/y"), (200, b"why"))
            self.assertEqual([r["path"] for r in b.requests()], ["/y"])
            self.assertEqual(b.requests(since=1), [])

    def test_leaving_the_context_stops_the_backend_even_after_a_failure(self):
        ready = os.path.join(self.dir, "ready.json")
        with self.assertRaises(CheckFailed), contextlib.redirect_stderr(io.StringIO()) as err:
            with FakeBackend(self.dir) as backend:
                process = backend.process
                self.assertTrue(os.path.exists(ready))
                fail("a check inside")
        self.assertEqual(process.returncode, 0)
        self.assertFalse(os.path.exists(ready))
        self.assertIsNone(backend.process)
        self.assertEqual(err.getvalue(), "FAIL: a check inside\n")

    def test_a_backend_that_ends_before_it_is_ready_fails_with_its_output(self):
        backend = FakeBackend(self.dir, "--no-such-option")
        with self.assertRaises(BackendFailed) as caught:
            backend.start()
        self.assertIn("the fake backend ended with status 2 before it was ready", str(caught.exception))
        self.assertIn("unrecognized arguments: --no-such-option", str(caught.exception))

    def test_a_backend_that_never_gets_ready_is_stopped_and_fails(self):
        # Stands in for a backend that hangs before it listens: records its pid, never writes ready.json.
        hanging = (PYTHON, "-c", "import os, sys, time; open(sys.argv[2] + '.pid', 'w').write(str(os.getpid()));"
                   " time.sleep(120)")
        backend = FakeBackend(self.dir, ready_seconds=1, program=hanging)
        with self.assertRaises(BackendFailed) as caught:
            backend.start()
        self.assertIn("the fake backend was not ready within 1 s", str(caught.exception))
        with open(self.dir + ".pid") as f:
            self.assertFalse(alive(int(f.read())))
        os.remove(self.dir + ".pid")

    def test_a_taken_port_fails_when_asked_for_and_is_left_when_only_preferred(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            with self.assertRaises(BackendFailed) as caught:
                FakeBackend(self.dir, port=port).start()
            self.assertIn(f"fake_backend: cannot listen on 127.0.0.1:{port}: ", str(caught.exception))
            with FakeBackend(self.dir, prefer_port=port) as backend:
                self.assertNotIn(backend.port, (0, port))
                self.assertEqual(get(backend, "/z")[0], 404)

    def test_a_free_preferred_port_is_taken(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        with FakeBackend(self.dir, prefer_port=port) as backend:
            self.assertEqual(backend.port, port)


class ChecksTest(unittest.TestCase):
    def test_check_and_fail_raise_with_the_message(self):
        check(True, "never")
        for call in (lambda: check(False, "the timer is not active"), lambda: fail("the timer is not active")):
            with self.assertRaises(CheckFailed) as caught:
                call()
            self.assertEqual(str(caught.exception), "the timer is not active")

    def test_failures_are_reported_as_they_happen_and_counted(self):
        out = io.StringIO()
        failures = Failures(out)
        self.assertTrue(failures.check(True, "fine"))
        self.assertFalse(failures.check(False, "empty: a program was downloaded"))
        failures.add("pki: -version printed ''")
        self.assertEqual(len(failures), 2)
        self.assertEqual(out.getvalue(), "FAIL: empty: a program was downloaded\nFAIL: pki: -version printed ''\n")

    def test_run_turns_outcomes_into_exit_statuses(self):
        def failing():
            fail("no client certificate")

        def interrupted():
            raise Interrupted(143)

        for main, status, said in [(lambda: None, 0, ""), (lambda: 2, 2, ""), (failing, 1, "FAIL: no client certificate\n"),
                                   (interrupted, 143, "")]:
            with self.subTest(status=status), contextlib.redirect_stderr(io.StringIO()) as err:
                self.assertEqual(run(main, signals=()), status)
                self.assertEqual(err.getvalue(), said)

    def test_a_failure_is_reported_once(self):
        failure = CheckFailed("dpkg -r")
        with contextlib.redirect_stderr(io.StringIO()) as err:
            report(failure)
            self.assertEqual(run(lambda: (_ for _ in ()).throw(failure), signals=()), 1)
        self.assertEqual(err.getvalue(), "FAIL: dpkg -r\n")

    def test_sigterm_ends_the_run_through_its_clean_up(self):
        previous = signal.getsignal(signal.SIGTERM)
        self.addCleanup(signal.signal, signal.SIGTERM, previous)
        cleaned = []

        def main():
            try:
                os.kill(os.getpid(), signal.SIGTERM)
                time.sleep(30)
                return 0
            finally:
                cleaned.append(True)

        self.assertEqual(run(main, signals=(signal.SIGTERM,)), 143)
        self.assertEqual(cleaned, [True])


class StopProcessTest(unittest.TestCase):
    def test_a_process_that_ignores_sigterm_is_killed(self):
        ignoring = subprocess.Popen([PYTHON, "-c", "import signal, sys, time; signal.signal(signal.SIGTERM, "
                                     "signal.SIG_IGN); print('ready', flush=True); time.sleep(120)"],
                                    stdout=subprocess.PIPE, text=True)
        self.assertEqual(ignoring.stdout.readline(), "ready\n")
        self.assertEqual(stop_process(ignoring, resend_seconds=0.2, give_up_seconds=1, poll_seconds=0.1),
                         -signal.SIGKILL)
        ignoring.stdout.close()

    def test_a_process_ends_on_sigterm(self):
        sleeping = subprocess.Popen(["sleep", "120"])
        self.assertEqual(stop_process(sleeping, poll_seconds=0.1), -signal.SIGTERM)


class SleeperThatFailsToStart(ChildContext):
    """Starts a child, then finds it unusable, as a container that boots into a failed state."""

    def start(self):
        self.process = subprocess.Popen(["sleep", "120"])
        fail("the container's systemd is 'maintenance'")

    def stop(self):
        stop_process(self.process, poll_seconds=0.1)


class ChildContextTest(unittest.TestCase):
    def test_a_failed_start_still_stops_the_child_and_is_reported_once(self):
        child = SleeperThatFailsToStart()

        def main():
            with child:
                self.fail("the body ran after a failed start")

        with contextlib.redirect_stderr(io.StringIO()) as err:
            self.assertEqual(run(main, signals=()), 1)
        self.assertEqual(child.process.returncode, -signal.SIGTERM)
        self.assertEqual(err.getvalue(), "FAIL: the container's systemd is 'maintenance'\n")


class DebianMirrorTest(unittest.TestCase):
    def fixture(self, files):
        apt = temporary_dir(self)
        os.makedirs(os.path.join(apt, "sources.list.d"))
        for name, text in files.items():
            with open(os.path.join(apt, name), "w") as f:
                f.write(textwrap.dedent(text))
        with open(os.path.join(apt, "os-release"), "w") as f:
            f.write('NAME="Debian GNU/Linux"\nVERSION_CODENAME=bookworm\n')
        return debian_mirror(apt, os.path.join(apt, "os-release"))

    def test_the_first_deb_source_of_this_release(self):
        cases = [
            ({"sources.list": "deb-src http://src.test/debian bookworm main\n"
                              "deb http://other.test/debian bullseye main\n"
                              "deb [arch=amd64 signed-by=/k.gpg] http://one.test/debian bookworm main\n"
                              "deb http://two.test/debian bookworm main\n"}, "http://one.test/debian"),
            ({"sources.list.d/debian.sources": """\
                Types: deb-src
                URIs: http://src.test/debian
                Suites: bookworm

                Types: deb deb-src
                URIs: http://three.test/debian http://four.test/debian
                Suites: bookworm bookworm-updates
                Components: main
                """}, "http://three.test/debian"),
            ({"sources.list": "# nothing\n", "sources.list.d/a.list": "deb http://five.test/debian bookworm main\n",
              "sources.list.d/b.sources": "Types: deb\nURIs: http://six.test/debian\nSuites: bookworm\n"},
             "http://five.test/debian"),
            ({"sources.list": "deb http://other.test/debian bullseye main\n"}, None),
        ]
        for files, mirror in cases:
            with self.subTest(mirror=mirror):
                self.assertEqual(self.fixture(files), mirror)


class CachedRootTest(unittest.TestCase):
    def setUp(self):
        self.dir = temporary_dir(self)
        self.calls = os.path.join(self.dir, "calls")
        # Stands in for debootstrap: records its arguments, fills the target, or fails when asked.
        self.debootstrap = os.path.join(self.dir, "debootstrap")
        with open(self.debootstrap, "w") as f:
            f.write('#!/bin/sh\necho "$*" >>"%s"\n[ ! -e "%s.fail" ] || { echo "E: no release"; exit 1; }\n'
                    'for target; do :; done\nshift $(($# - 2)); mkdir -p "$1/etc"; echo made >"$1/etc/marker"\n'
                    % (self.calls, self.calls))
        os.chmod(self.debootstrap, 0o755)
        self.cache = os.path.join(self.dir, "roots")

    def root(self, include=(), name="minbase"):
        with contextlib.redirect_stdout(io.StringIO()):
            return cached_root("bullseye", include, name=name, cache=self.cache, mirror="http://m.test/debian",
                               debootstrap=self.debootstrap)

    def calls_made(self):
        with open(self.calls) as f:
            return f.read().splitlines()

    def test_made_once_and_kept_while_the_same_packages_are_asked_for(self):
        root = self.root(["libnss-systemd"], name="nss")
        self.assertEqual(root, os.path.join(self.cache, "bullseye-nss"))
        self.assertTrue(os.path.isfile(os.path.join(root, "etc/marker")))
        self.assertEqual(self.root(["libnss-systemd"], name="nss"), root)
        self.assertEqual(self.calls_made(), ["--variant=minbase --include=libnss-systemd bullseye %s.tmp "
                                             "http://m.test/debian" % root])
        self.root(["libnss-systemd", "libnss-myhostname"], name="nss")
        self.assertEqual(len(self.calls_made()), 2)
        self.assertEqual(self.calls_made()[1].split()[1], "--include=libnss-systemd,libnss-myhostname")

    def test_a_failed_debootstrap_fails_loudly_and_leaves_no_root(self):
        open(self.calls + ".fail", "w").close()
        with self.assertRaises(CheckFailed) as caught, contextlib.redirect_stderr(io.StringIO()) as err:
            self.root()
        self.assertEqual(str(caught.exception), "debootstrap")
        self.assertIn("E: no release", err.getvalue())
        self.assertFalse(os.path.exists(os.path.join(self.cache, "bullseye-minbase")))
        os.remove(self.calls + ".fail")
        self.assertTrue(os.path.isfile(os.path.join(self.root(), "etc/marker")))


class BuiltPortTest(unittest.TestCase):
    def test_the_port_of_the_last_package_or_none(self):
        build = temporary_dir(self)
        self.assertIsNone(built_port(build))
        with open(os.path.join(build, "CMakeCache.txt"), "w") as f:
            f.write("TOVAK_UPDATE_URL:STRING=https://updates.gate.test:40001\n"
                    "TOVAK_BACKEND_URL:STRING=https://updates.gate.test:40002\n")
        self.assertEqual(built_port(build), 40002)


if __name__ == "__main__":
    unittest.main()
