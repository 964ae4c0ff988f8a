"""Measures the benchmark figures and prints them as a markdown table.
Started by bench/run.sh, which builds the programs and starts the servers."""

import argparse
import gzip
import json
import os
import platform
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

from pairing import Command, Failure, measure, measure_one, median, ratio, spread
from release_bytes import release_bytes_figure

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
PROGRAM = "/opt/tovakagent/bin/tovakagent-updater.bin"
# A pass records the installed program's MD5 only once its last change is this old.
SETTLE_S = 2.1
SENTRY_KEY = "0123456789abcdef0123456789abcdef"


def parse_args():
    p = argparse.ArgumentParser(description=__doc__)
    for name in ("--src", "--build", "--work", "--nginx-url"):
        p.add_argument(name, required=True)
    p.add_argument("--runs", type=int, default=7)
    p.add_argument("--big-runs", type=int, default=5)
    p.add_argument("--size-mib", type=int, default=1024)
    p.add_argument("--log-entries", type=int, default=200000)
    p.add_argument("--smoke", action="store_true")
    return p.parse_args()


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = args.work
        self.warmup = 0 if args.smoke else 1
        self.errors = os.path.join(self.work, "stderr.log")
        ready = json.load(open(os.path.join(self.work, "backend", "ready.json")))
        self.url = ready["url"]
        self.port = ready["port"]
        self.ca = ready["ca"]
        self.agent_build = os.path.join(args.build, "tovakagent-updater.bin")
        self.drivers = os.path.join(args.build, "bench")
        # The machines a pass starts from: "enabled" (all six modules on) and
        # "inactive" (enrolled, not yet activated, nothing due).
        self.templates = {kind: os.path.join(self.work, f"template-{kind}") for kind in ("enabled", "inactive", "big")}
        self.root = os.path.join(self.work, "root")
        self.big_root = os.path.join(self.work, "root-big")
        self.big_program = os.path.join(self.work, "files", "program.bin")
        self.recorded = {}
        self.rows = []
        self.trust = {"system": self.trust_file("system", [SYSTEM_BUNDLE, self.ca]),
                      "test": self.trust_file("test", [self.ca])}

    # --- set-up -------------------------------------------------------------

    def trust_file(self, name, parts):
        path = os.path.join(self.work, f"trust-{name}.pem")
        with open(path, "wb") as out:
            for part in parts:
                data = open(part, "rb").read()
                out.write(data if data.endswith(b"\n") else data + b"\n")
        return path

    def host(self, root, absolute):
        return os.path.join(root, absolute.lstrip("/"))

    def make_templates(self):
        """An enabled machine with a valid certificate, its program current,
        inventory due and all six modules switched on; beside it an inactive
        one with the same program, enrolled but not yet activated (no
        certificate), its inventory submitted just now."""
        t = self.templates["enabled"]
        for d in ("/opt/tovakagent/bin", "/opt/tovakagent/etc", "/etc"):
            os.makedirs(self.host(t, d), exist_ok=True)
        program = self.host(t, PROGRAM)
        shutil.copy2(self.agent_build, program)
        shutil.copy2("/etc/os-release", self.host(t, "/etc/os-release"))
        with open(self.host(t, "/opt/tovakagent/etc/.machine_state"), "w") as f:
            f.write('{"MachineID":"m-1","Enabled":true,"Name":"web01","UpdateChannel":"beta"}')
        # Without a state file the agent back-dates its first submission by 0 to
        # 11 whole hours at random; 0 hours within the same second is not yet
        # due, so every pass would be a draw. A last submission at the epoch
        # makes the inventory due in every pass, recorded and timed alike.
        os.makedirs(self.host(t, "/opt/tovakagent/etc/startup"), exist_ok=True)
        with open(self.host(t, "/opt/tovakagent/etc/startup/.startup_state"), "w") as f:
            f.write('{"LastStartupSubmit":0,"Software":"","IP":"","KB":"","Roles":""}')
        etc = self.host(t, "/opt/tovakagent/etc")
        subprocess.run(["/usr/bin/python3", os.path.join(self.args.src, "testing", "pki.py"), "machine",
                        os.path.dirname(self.ca), "--cn", "12345", "--key-type", "ec", "--with-chain",
                        "--out-cert", os.path.join(etc, "agent.pem"), "--out-key", os.path.join(etc, "agent.key")],
                       check=True, stdout=subprocess.DEVNULL)
        self.machine_cert = (os.path.join(etc, "agent.pem"), os.path.join(etc, "agent.key"))
        md5 = subprocess.run(["md5sum", program], check=True, capture_output=True, text=True).stdout.split()[0]
        monitor_conf = "eJyrVkrOSE3OLlayilZKLihV0lFKySzOVoqtBQBsOAhH"  # {"checks":["cpu","disk"]}, zlib, base64
        names = ["hello-world", "marvolin-agent", "system-monitor", "nsclient", "pmd", "winrm"]
        conf = {"machine_id": "m-1", "corvanta_id": 12345, "enabled": True, "agent_channel": "beta",
                "submit_startup_minute": 0,
                "active_modules": [{"name": n, "description": "d", "config_url": f"{self.url}/modules/{n}/"}
                                   for n in names]}
        routes = [
            {"method": ["HEAD", "GET"], "path_regex": r".*\.md5", "body_json": {"FileName": "tovakagent-updater.bin",
                                                                               "MD5": md5}},
            {"path": "/agent/agent/conf/", "require_client_cert": True, "body_json": conf},
            {"path": "/modules/hello-world/", "require_client_cert": True,
             "body_json": {"data": {"message": "from the bench"}}},
            {"path": "/modules/marvolin-agent/", "require_client_cert": True,
             "body_json": {"data": {"klenkconf": monitor_conf}}},
            {"path": "/modules/system-monitor/", "require_client_cert": True,
             "body_json": {"data": {"systemmonitorconf": monitor_conf}}},
            {"method": "POST", "path": "/agent/agent/m-1/log/", "body_json": {}},
            {"method": "PUT", "path_prefix": "/agent/agent/m-1/startupinfo/", "body_json": {}},
            {"method": "GET", "path": "/agent/agent/m-1/enabled/", "body_json": {"enabled": True}},
            {"method": "GET", "path": "/agent/agent/m-1/certs/latest/", "status": 404, "body_text": "not yet"},
        ]
        with open(os.path.join(self.work, "backend", "routes.json"), "w") as f:
            json.dump(routes, f)

        i = self.templates["inactive"]
        shutil.copytree(t, i, symlinks=True)
        os.unlink(self.host(i, "/opt/tovakagent/etc/agent.pem"))
        with open(self.host(i, "/opt/tovakagent/etc/.machine_state"), "w") as f:
            f.write('{"MachineID":"m-1","Enabled":false,"Name":"web01","UpdateChannel":"beta"}')
        with open(self.host(i, "/opt/tovakagent/etc/startup/.startup_state"), "w") as f:
            f.write('{"LastStartupSubmit":%d,"Software":"","IP":"","KB":"","Roles":""}' % int(time.time()))
        # The same inactive machine on channel "big", whose installed program is
        # the large file of the checksum and download figures (linked in by fresh_root).
        g = self.templates["big"]
        shutil.copytree(i, g, symlinks=True, ignore=lambda d, names: [n for n in names
                                                                    if os.path.join(d, n) == self.host(i, PROGRAM)])
        with open(self.host(g, "/opt/tovakagent/etc/.machine_state"), "w") as f:
            f.write('{"MachineID":"m-1","Enabled":false,"Name":"web01","UpdateChannel":"big"}')

    def fresh_root(self, kind="enabled", root=None):
        """A fresh copy of a template machine, but for its installed program:
        that stays the same file from run to run, as on a machine between
        passes, with the MD5 a pass records beside it (a copy would be
        another file, hashed again). A program put there afresh is left to
        settle, so that the first pass records its MD5."""
        root = root or self.root
        program = self.host(root, PROGRAM)
        kept = {program, program + ".digest"}
        if os.path.isdir(root):
            for dirpath, dirnames, filenames in os.walk(root, topdown=False):
                for name in filenames + [d for d in dirnames if os.path.islink(os.path.join(dirpath, d))]:
                    if os.path.join(dirpath, name) not in kept:
                        os.unlink(os.path.join(dirpath, name))
                for name in dirnames:
                    path = os.path.join(dirpath, name)
                    if not os.path.islink(path) and not os.listdir(path):
                        os.rmdir(path)
        template_program = self.host(self.templates[kind], PROGRAM)
        placed = not os.path.exists(program)
        shutil.copytree(self.templates[kind], root, symlinks=True, dirs_exist_ok=True,
                        ignore=lambda d, names: [n for n in names if os.path.join(d, n) == template_program])
        if placed:
            source = self.big_program if kind == "big" else template_program
            (os.link if kind == "big" else shutil.copy2)(source, program)
            time.sleep(SETTLE_S)

    def agent_env(self, trust):
        env = dict(os.environ)
        for key in list(env):
            if key.startswith("TOVAK_TEST_") or key in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
                del env[key]
        env.update({
            "TOVAK_TEST_ROOT": self.root,
            "TOVAK_TEST_BACKEND_URL": self.url,
            "TOVAK_TEST_UPDATE_URL": self.url,
            "TOVAK_TEST_SENTRY_DSN": f"https://{SENTRY_KEY}@127.0.0.1:{self.port}/1",
            "PATH": os.path.join(self.args.src, "testing", "fake_tools") + ":" + env.get("PATH", ""),
        })
        if trust:
            env["SSL_CERT_FILE"] = self.trust[trust]
        return env

    def agent(self, trust, args=(), kind="enabled"):
        if kind == "big":
            # The installed program is the large file: the agent runs from the build.
            env = self.agent_env(trust)
            env["TOVAK_TEST_ROOT"] = self.big_root
            return Command([self.agent_build, *args], env, prepare=lambda: self.fresh_root(kind, self.big_root))
        program = self.host(self.root, PROGRAM)
        return Command([program, *args], self.agent_env(trust), prepare=lambda: self.fresh_root(kind))

    # --- the recorded pass and its baseline ---------------------------------

    def record_pass(self, kind, needed):
        """Runs one pass of the kind of machine under strace: the requests it
        sent (from the backend's record, which must hold the needed ones) and
        the commands it gave /bin/bash -c."""
        requests_path = os.path.join(self.work, "backend", "requests.jsonl")
        open(requests_path, "w").close()
        self.fresh_root(kind)
        trace = os.path.join(self.work, f"pass-{kind}.strace")
        cmd = self.agent("test", kind=kind)
        done = subprocess.run(["strace", "-f", "-qq", "-s", "1000000", "-e", "trace=execve", "-o", trace,
                               *cmd.argv], env=cmd.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            raise Failure(f"the recorded pass exited with status {done.returncode}: {done.stderr[-2000:]}")
        requests = [json.loads(line) for line in open(requests_path)]
        paths = [(r["method"], r["path"]) for r in requests]
        for method, path in needed:
            if (method, path) not in paths:
                raise Failure(f"the recorded {kind} pass did not send {method} {path}: {paths}")
        pattern = re.compile(r'execve\("/bin/bash", \["/bin/bash", "-c", "((?:[^"\\]|\\.)*)"')
        commands = []
        for line in open(trace, encoding="latin-1"):
            m = pattern.search(line)
            if m:
                commands.append(m.group(1).encode("latin-1").decode("unicode_escape"))
        self.recorded[kind] = {"requests": requests, "commands": commands}

    def baseline_script(self, trust, kind="enabled"):
        """One curl process sending the pass's requests, each on a fresh
        connection, then the pass's host commands, each through /bin/bash -c."""
        base = os.path.join(self.work, "baseline")
        os.makedirs(base, exist_ok=True)

        def quoted(text):
            return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'

        skip = {"host", "content-length", "connection", "accept-encoding", "content-encoding", "transfer-encoding",
                "user-agent"}
        blocks = []
        recorded = self.recorded[kind]
        for i, r in enumerate(recorded["requests"]):
            url = f"{self.url}{r['path']}" + (f"?{r['query']}" if r["query"] else "")
            lines = [f"url = {quoted(url)}", "output = /dev/null", f"cacert = {quoted(self.trust[trust])}",
                     "header = \"Connection: close\"", "silent", "show-error"]
            lines.append("head" if r["method"] == "HEAD" else f"request = {r['method']}")
            for name, value in r["headers"].items():
                if name.lower() == "user-agent":
                    lines.append(f"user-agent = {quoted(value)}")
                elif name.lower() == "accept-encoding":
                    lines.append("compressed")
                elif name.lower() not in skip:
                    lines.append(f"header = {quoted(name + ': ' + value)}")
            if r.get("body"):
                body = os.path.join(base, f"body{i}")
                with open(body, "w") as f:
                    f.write(r["body"])
                lines.append(f"data-binary = {quoted('@' + body)}")
            if r["client_cert_verified"]:
                lines += [f"cert = {quoted(self.machine_cert[0])}", f"key = {quoted(self.machine_cert[1])}"]
            blocks.append("\n".join(lines))
        config = os.path.join(base, f"curl-{kind}-{trust}.conf")
        with open(config, "w") as f:
            f.write("\nnext\n".join(blocks) + "\n")
        script = os.path.join(base, f"baseline-{kind}-{trust}.sh")
        with open(script, "w") as f:
            f.write(f"curl --config {shlex.quote(config)} || exit 1\n")
            for c in recorded["commands"]:
                f.write(f"/bin/bash -c {shlex.quote(c)} >/dev/null 2>&1\n")
            f.write("exit 0\n")
        return Command(["/bin/sh", script], self.agent_env(None))

    # --- figures ------------------------------------------------------------

    def row(self, number, figure, agent, baseline, ratio_text, goal, met):
        self.rows.append((number, figure, agent, baseline, ratio_text, goal,
                          "met" if met else "**missed**"))

    def pass_figures(self):
        runs = self.args.runs
        self.make_templates()
        self.record_pass("enabled", (("PUT", "/agent/agent/m-1/startupinfo/linux/"), ("POST", "/agent/agent/m-1/log/")))
        for number, trust, label in (("1", "system", "system CA bundle + test CA"),
                                     ("2", "test", "one-certificate trust file")):
            r = measure(self.agent(trust), self.baseline_script(trust), runs, self.warmup, self.errors)
            wall, cpu = ratio(r, "wall"), ratio(r, "cpu")
            a, b = r["a"], r["b"]
            self.row(number, f"enabled pass, six modules, {label}: wall", ms(median(a, "wall")),
                     ms(median(b, "wall")), times(wall, r, "wall"), "≤ 0.6×" if number == "1" else "≤ 1.2×",
                     wall <= (0.6 if number == "1" else 1.2))
            if number == "1":
                self.row(number, f"enabled pass, {label}: CPU", ms(median(a, "cpu")), ms(median(b, "cpu")),
                         times(cpu, r, "cpu"), "≤ 0.5×", cpu <= 0.5)
            else:
                self.row(number, f"enabled pass, {label}: CPU", ms(median(a, "cpu")), ms(median(b, "cpu")),
                         times(cpu, r, "cpu"), "(shown)", True)
        small = f"{self.url}/linux/tovakagent/beta/tovakagent-updater.bin.md5"
        for trust, label in (("system", "system CA bundle + test CA"), ("test", "one-certificate trust file")):
            curl = Command(["curl", "-sS", "--cacert", self.trust[trust], "-o", "/dev/null", small],
                           self.agent_env(None))
            r = measure(self.agent(trust), curl, runs, self.warmup, self.errors)
            rss = ratio(r, "rss_kib")
            self.row("3", f"peak RSS of the pass vs curl, one small file ({label})", mib(median(r["a"], "rss_kib")),
                     mib(median(r["b"], "rss_kib")), times(rss, r, "rss_kib"), "≤ 1.1×", rss <= 1.1)

    def inactive_figure(self):
        """A machine waiting for activation: the update check finds its program
        current and nothing else is due, so the pass is four small exchanges
        (the checksum's HEAD and GET, enabled, the latest certificate)."""
        self.record_pass("inactive", (("GET", "/agent/agent/m-1/enabled/"), ("GET", "/agent/agent/m-1/certs/latest/")))
        sent = [(r["method"], r["path"]) for r in self.recorded["inactive"]["requests"]]
        if any(method in ("PUT", "POST") for method, _ in sent):
            raise Failure(f"the inactive pass had something to send: {sent}")
        for trust, label in (("system", "system CA bundle + test CA"), ("test", "one-certificate trust file")):
            r = measure(self.agent(trust, kind="inactive"), self.baseline_script(trust, "inactive"), self.args.runs,
                        self.warmup, self.errors)
            wall = ratio(r, "wall")
            self.row("9", f"inactive pass, {len(sent)} exchanges, nothing to download, {label}: wall",
                     ms(median(r["a"], "wall")), ms(median(r["b"], "wall")), times(wall, r, "wall"), "≤ 1.2×", wall <= 1.2)
        # Its peak memory (with its one inventory command) beside curl fetching one small file.
        small = f"{self.url}/linux/tovakagent/beta/tovakagent-updater.bin.md5"
        curl = Command(["curl", "-sS", "--cacert", self.trust["system"], "-o", "/dev/null", small], self.agent_env(None))
        r = measure(self.agent("system", kind="inactive"), curl, self.args.runs, self.warmup, self.errors)
        rss = ratio(r, "rss_kib")
        self.row("10", "peak RSS of the inactive pass vs curl, one small file (system CA bundle + test CA)",
                 mib(median(r["a"], "rss_kib")), mib(median(r["b"], "rss_kib")), times(rss, r, "rss_kib"), "≤ 0.5×",
                 rss <= 0.5)

    def big_program_figure(self):
        """An inactive pass with nothing to download whose installed program is
        the large file, beside md5sum of that file: the pass takes the MD5
        recorded beside the program instead of reading it."""
        md5 = subprocess.run(["md5sum", self.big_program], check=True, capture_output=True, text=True).stdout.split()[0]
        routes_path = os.path.join(self.work, "backend", "routes.json")
        routes = json.load(open(routes_path))
        routes.insert(0, {"method": ["HEAD", "GET"], "path_regex": r"/linux/tovakagent/big/.*\.md5",
                          "body_json": {"FileName": "tovakagent-updater.bin", "MD5": md5}})
        with open(routes_path, "w") as f:
            json.dump(routes, f)
        # One warm-up at least: the first pass hashes the program and records its MD5.
        r = measure(self.agent("system", kind="big"), Command(["md5sum", self.big_program]), self.args.big_runs,
                    max(1, self.warmup), self.errors)
        digest = self.host(self.big_root, PROGRAM) + ".digest"
        if not os.path.exists(digest) or json.load(open(digest))["MD5"] != md5:
            raise Failure(f"the pass did not record the MD5 {md5} of the installed program in {digest}")
        if os.path.exists(self.host(self.big_root, PROGRAM) + ".new"):
            raise Failure("the pass whose program is the published one downloaded a program")
        w = ratio(r, "wall")
        self.row("11", f"pass whose installed program is {self.args.size_mib} MiB, nothing to download, vs md5sum "
                 "of that program: wall", ms(median(r["a"], "wall")), ms(median(r["b"], "wall")), times(w, r, "wall"),
                 "≤ 0.5×", w <= 0.5)

    def instructions(self, command):
        """Instructions run by a command and every process it starts (callgrind),
        which the machine's other load does not change."""
        out = tempfile.mkdtemp(dir=self.work)
        if command.prepare:
            command.prepare()
        subprocess.run(["valgrind", "--tool=callgrind", "--trace-children=yes", f"--callgrind-out-file={out}/cg.%p",
                        *command.argv], env=command.env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        total = 0
        for name in os.listdir(out):
            for line in open(os.path.join(out, name), encoding="latin-1"):
                if line.startswith("summary:"):
                    total += int(line.split()[1])
        shutil.rmtree(out)
        return total

    def instruction_figures(self):
        for number, kind in (("12", "enabled"), ("13", "inactive")):
            agent = self.instructions(self.agent("system", kind=kind))
            baseline = self.instructions(self.baseline_script("system", kind))
            self.row(number, f"{kind} pass (system CA bundle + test CA): instructions of all its processes "
                     "(callgrind; baseline: the curl replay with the host commands)", f"{agent / 1e6:.0f} M",
                     f"{baseline / 1e6:.0f} M", times(agent / baseline), "(shown)", True)

    def md5_figure(self):
        big = os.path.join(self.work, "files", "program.bin")
        ours = Command([os.path.join(self.drivers, "bench_md5_file"), big])
        theirs = Command(["md5sum", big])
        same = [subprocess.run(c.argv, check=True, capture_output=True, text=True).stdout.split()[0]
                for c in (ours, theirs)]
        if same[0] != same[1]:
            raise Failure(f"the agent's MD5 {same[0]} differs from md5sum's {same[1]}")
        r = measure(ours, theirs, self.args.big_runs, self.warmup, self.errors)
        w = ratio(r, "wall")
        self.row("4", f"MD5 of a {self.args.size_mib} MiB program: wall", ms(median(r["a"], "wall")),
                 ms(median(r["b"], "wall")), times(w, r, "wall"), "≤ 0.92×", w <= 0.92)

    def download_figure(self):
        url = self.args.nginx_url + "/program.bin"
        dest = os.path.join(self.work, "download.bin")
        size = self.args.size_mib * 1024 * 1024

        def clear():
            if os.path.exists(dest):
                os.unlink(dest)

        env = self.agent_env(None)
        env["SSL_CERT_FILE"] = self.trust["system"]
        ours = Command([os.path.join(self.drivers, "bench_download_file"), url, dest], env, prepare=clear)
        theirs = Command(["curl", "-sS", "--http2", "--cacert", self.trust["system"], "-o", dest, url],
                         env, prepare=clear)
        r = measure(ours, theirs, self.args.big_runs, self.warmup, self.errors)
        if os.path.getsize(dest) != size:
            raise Failure(f"the downloaded file has {os.path.getsize(dest)} bytes, not {size}")
        access = open(os.path.join(self.work, "nginx", "access.log")).read().splitlines()
        gets = [line for line in access if line.startswith("HTTP/") and f" {size} " in line]
        if not gets or any(not line.startswith("HTTP/2.0 200") for line in gets):
            raise Failure(f"the downloads were not all HTTP/2: {gets[:4]}")
        throughput = 1 / ratio(r, "wall") if ratio(r, "wall") > 0 else 0
        mem = ratio(r, "rss_kib")
        mibs = self.args.size_mib
        self.row("5", f"download {mibs} MiB from nginx (HTTPS, HTTP/2): throughput",
                 f"{mibs / median(r['a'], 'wall'):.0f} MiB/s", f"{mibs / median(r['b'], 'wall'):.0f} MiB/s",
                 times(throughput), "≥ 1.0×", throughput >= 1.0)
        self.row("5", "download: peak RSS", mib(median(r["a"], "rss_kib")), mib(median(r["b"], "rss_kib")),
                 times(mem, r, "rss_kib"), "≤ 1.2×", mem <= 1.2)

    def log_figure(self):
        root = os.path.join(self.work, "logroot")
        result_path = os.path.join(self.work, "log-result.json")

        def fresh():
            shutil.rmtree(root, ignore_errors=True)
            os.makedirs(root)

        env = self.agent_env(None)
        env["TOVAK_TEST_ROOT"] = root
        driver = Command([os.path.join(self.drivers, "bench_log_throughput"), str(self.args.log_entries), result_path],
                         env, prepare=fresh)
        results = []
        for _ in range(self.warmup + self.args.big_runs):
            measure_one(driver, 1, 0, self.errors)
            results.append(json.load(open(result_path)))
        results = results[self.warmup:]

        def middle(key):
            return sorted(r[key] for r in results)[len(results) // 2]

        rate, elapsed_rate = middle("entries_per_cpu_s"), middle("entries_per_s")
        block = max(r["rotation_block_us"] for r in results)
        elapsed_block = max(r["rotation_elapsed_us"] for r in results)
        rotations = min(r["rotations"] for r in results)
        self.row("6", "agent log: entries per second of the writer's CPU time (file + stdout to /dev/null, "
                 "rotation, gzip)", f"{rate:,.0f}/s", f"elapsed: {elapsed_rate:,.0f}/s", "", "≥ 200,000/s",
                 rate >= 200000)
        self.row("6", f"agent log: longest write that rotated, less run-queue wait (worst of {rotations}+ "
                 "rotations per run)", f"{block / 1000:.3f} ms", f"elapsed: {elapsed_block / 1000:.3f} ms", "",
                 "≤ 1 ms", block <= 1000)

    def version_figure(self):
        self.fresh_root()
        env = self.agent_env(None)
        program = self.host(self.root, "/opt/tovakagent/bin/tovakagent-updater.bin")
        # Short runs: three times as many pairs.
        r = measure(Command([program, "-version"], env), Command(["curl", "--version"], env),
                    3 * self.args.runs, self.warmup, self.errors)
        w = ratio(r, "wall")
        self.row("7", "-version, start to exit", ms(median(r["a"], "wall")), ms(median(r["b"], "wall")),
                 times(w, r, "wall"), "≤ 1.0×", w <= 1.0)

    def size_figure(self):
        # What a machine keeps and downloads per release: the program stripped
        # as the package ships it, on disk and gzip-compressed; beside it curl
        # with every shared object it loads.
        program = self.host(self.root, "/opt/tovakagent/bin/tovakagent-updater.bin")
        stripped = os.path.join(self.work, "stripped.bin")
        subprocess.run(["strip", "-o", stripped, program], check=True)
        curl = shutil.which("curl")
        ldd = subprocess.run(["ldd", curl], capture_output=True, text=True, check=True).stdout
        closure = [curl] + re.findall(r"(/\S+) \(0x", ldd)

        def sizes(paths):
            data = b"".join(open(os.path.realpath(p), "rb").read() for p in paths)
            return len(data), len(gzip.compress(data, 9))
        agent, baseline = sizes([stripped]), sizes(closure)
        self.row("8", "program size on disk (stripped; baseline: curl and the %d shared objects it loads)"
                 % (len(closure) - 1), mib(agent[0] / 1024), mib(baseline[0] / 1024), times(agent[0] / baseline[0]),
                 "(shown)", True)
        self.row("8", "program size gzip-compressed (what a machine downloads per release)",
                 mib(agent[1] / 1024), mib(baseline[1] / 1024), times(agent[1] / baseline[1]), "(shown)", True)

    def table(self):
        out = [machine_line(self.args), pass_line("enabled", self.recorded["enabled"]),
               pass_line("inactive", self.recorded["inactive"]), "",
               "| # | figure | agent | baseline | ratio | goal | |", "|---|---|---|---|---|---|---|"]
        out += ["| " + " | ".join(row) + " |" for row in self.rows]
        return "\n".join(out)


def ms(seconds):
    return f"{seconds * 1000:.1f} ms" if seconds < 10 else f"{seconds:.2f} s"


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def times(x, results=None, key=None):
    """A ratio, with the range of the per-pair ratios when it was measured in pairs."""
    if results is None:
        return f"{x:.2f}×"
    low, high = spread(results, key)
    return f"{x:.2f}× ({low:.2f}–{high:.2f})"


def machine_line(args):
    model = "unknown CPU"
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    load = open("/proc/loadavg").read().split()[:3]
    curl = subprocess.run(["curl", "--version"], capture_output=True, text=True).stdout.split("\n")[0].split()[:2]
    return (f"Machine: {os.cpu_count()} CPUs ({model}), Linux {platform.release()}, load average "
            f"{' '.join(load)} at the end; {' '.join(curl)}. Medians of {args.runs} runs "
            f"({args.big_runs} for the {args.size_mib} MiB figures and the log, {3 * args.runs} for -version) after {0 if args.smoke else 1} warm-up; "
            f"ratio = median of the per-pair ratios agent/baseline, runs alternated.")


def pass_line(kind, recorded):
    requests = recorded["requests"]
    mutual = sum(1 for r in requests if r["client_cert_verified"])
    return (f"The {kind} pass: {len(requests)} HTTPS requests ({mutual} with the machine certificate), "
            f"{len(recorded['commands'])} host commands through /bin/bash -c.")


def main():
    args = parse_args()
    bench = Bench(args)
    try:
        bench.pass_figures()
        bench.md5_figure()
        bench.download_figure()
        bench.log_figure()
        bench.version_figure()
        bench.size_figure()
        bench.inactive_figure()
        bench.big_program_figure()
        release_bytes_figure(bench, "14")
        if not args.smoke:
            # Not under the sanitizers a smoke run's test build may have.
            bench.instruction_figures()
    except Failure as failure:
        print("bench: " + str(failure), file=sys.stderr)
        return 1
    print(bench.table())
    return 0


if __name__ == "__main__":
    sys.exit(main())
