#!/usr/bin/python3
"""Compares the host tools the agent's code runs with the package's fields.

Usage: check_dependencies.py PACKAGE.deb SOURCE_DIR

The tools are read from the code: in every source file that starts a program
(RunProgram, the shell helpers), each string literal that is a command line
gives the first word of each of its commands; a word counts when it names a
program of this host or one of the fake tools the tests put on PATH, and an
absolute program path counts as its last element. Each tool's package is the
one dpkg says owns it here, or, for a tool this host lacks, the package of
the same name. Every such package must be Essential or named in Depends,
Recommends or Suggests; every package in Recommends and Suggests must be one
of them, or one of READERS: packages that read a file the agent writes.
"""
import glob
import os
import re
import shutil
import subprocess
import sys

RUNNERS = ("RunProgram(", "ExecuteShell(", "ExecuteShellCMD(", "executeShellCMD(")
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
WORD = re.compile(r"[a-z][a-z0-9.+-]*")
# Run no tool of ours but read what the agent writes.
READERS = {"prometheus-node-exporter": "serves the metrics file tovakagent.prom"}


def fail(text):
    print("FAIL: " + text)
    return 1


def tools_run(source_dir):
    fakes = set(os.listdir(os.path.join(source_dir, "testing", "fake_tools")))
    tools = {}
    for path in glob.glob(os.path.join(source_dir, "src", "**", "*.cpp"), recursive=True):
        text = open(path, encoding="utf-8").read()
        if not any(runner in text for runner in RUNNERS):
            continue
        for match in LITERAL.finditer(text):
            literal = match.group(1)
            # A failure text ("write " + path) or a fragment joined into one
            # (" as ") names no program.
            if re.search(r"Error\(\s*$", text[max(0, match.start() - 40):match.start()]) or literal[:1].isspace():
                continue
            for command in re.split(r"\|\||&&|[|;]", literal):
                words = command.split()
                if not words:
                    continue
                word = words[0]
                if word.startswith("/") and os.access(word, os.X_OK) and not os.path.isdir(word):
                    word = os.path.basename(word)
                elif not WORD.fullmatch(word):
                    continue
                if word in fakes or shutil.which(word):
                    tools.setdefault(word, os.path.relpath(path, source_dir))
    return tools


def owner(tool):
    for directory in ("/usr/bin", "/bin", "/usr/sbin", "/sbin"):
        run = subprocess.run(["dpkg-query", "-S", os.path.join(directory, tool)], capture_output=True, text=True)
        # "diversion by dash from: /bin/sh" lines name no owner.
        owners = [line.split(":")[0].strip() for line in run.stdout.splitlines() if not line.startswith("diversion ")]
        if run.returncode == 0 and owners:
            return owners[0]
    return tool


def essential(package):
    run = subprocess.run(["dpkg-query", "-W", "-f=${Essential}", package], capture_output=True, text=True)
    return run.returncode == 0 and run.stdout.strip() == "yes"


def names(field):
    return {re.split(r"[\s(:]", alternative.strip())[0]
            for relation in field.split(",") for alternative in relation.split("|") if alternative.strip()}


def main():
    deb, source_dir = sys.argv[1:3]
    fields = {}
    for name in ("Depends", "Recommends", "Suggests"):
        run = subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True, check=True)
        fields[name] = names(run.stdout)
    tools = tools_run(source_dir)
    print("tools the code runs: " + ", ".join("%s (%s)" % item for item in sorted(tools.items())))
    failures = 0
    # The tools behind the fakes are certainly run; finding none means the reading above broke.
    for fake in os.listdir(os.path.join(source_dir, "testing", "fake_tools")):
        if fake not in tools:
            failures += fail("the code runs %s (a fake tool of the tests), not found in the sources" % fake)
    wanted = {}
    for tool in tools:
        wanted.setdefault(owner(tool), []).append(tool)
    named = fields["Depends"] | fields["Recommends"] | fields["Suggests"]
    for package, its_tools in sorted(wanted.items()):
        if essential(package):
            continue
        if package not in named:
            failures += fail("%s (runs %s) is in none of Depends, Recommends, Suggests" % (package, ", ".join(its_tools)))
    for field in ("Recommends", "Suggests"):
        for package in sorted(fields[field] - set(wanted) - set(READERS)):
            failures += fail("%s names %s, a package of no tool the code runs" % (field, package))
    print("Depends: %s; Recommends: %s; Suggests: %s" % tuple(", ".join(sorted(fields[f])) for f in fields))
    if failures:
        return 1
    print("dependency check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
