#!/usr/bin/env python3
"""Keeps README.md and the programs' --help true; run by `make test` (ctest: docs_check).

README.md: every ```console block is a transcript. Lines starting with "$ " are commands, the
lines after one (up to the next command) what it prints. The check runs each command with bash,
standard output and standard error together, and compares:
  - a line "..." stands for any number of lines (none included);
  - "..." inside a line stands for any text;
  - a command without lines after it must only succeed (exit status 0).
Commands run in order, in a scratch directory, with the build's bin/ first on PATH (the README's
tour starts its simulator there itself); commands that run make run in the repository
with BUILD_DIR set to the build and VYXEL_RUN_DIR to a scratch state directory. Whatever the
commands left running (a simulator started with &) is killed at the end. An HTML comment on the line before a block changes how it is checked:
  <!-- check: timeout N -->    each command is interrupted (SIGINT) after N seconds, as a person
                                would press Ctrl+C; the output so far is compared
  <!-- check: test NAME -->     not run here: the test program NAME (a ctest name) runs the same
                                thing (an interactive terminal, say); the check only makes sure
                                that NAME exists
Every `make TARGET` the README names anywhere must be a target that `make help` lists.

--help: vyxel-host's and each of its subcommands' show an example ("Example:"); vyxel-sim's
documents the board connector's lines.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Block:
    def __init__(self, line, directive):
        self.line = line  # of the opening fence, 1-based
        self.directive = directive  # ("timeout", "5"), ("test", "NAME") or None
        self.commands = []  # (command, [expected lines])


def parse_readme(text):
    blocks = []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        if lines[i].strip() == "```console":
            directive = None
            if i > 0:
                m = re.match(r"<!-- check: (timeout|test) (\S+) -->", lines[i - 1].strip())
                if m:
                    directive = (m.group(1), m.group(2))
            block = Block(i + 1, directive)
            i += 1
            while i < len(lines) and lines[i].strip() != "```":
                if lines[i].startswith("$ "):
                    block.commands.append((lines[i][2:], []))
                elif block.commands:
                    block.commands[-1][1].append(lines[i])
                i += 1
            blocks.append(block)
        i += 1
    return blocks


def matches(expected, actual):
    """True if the output lines `actual` fit the pattern lines `expected`."""

    def line_re(pattern):
        return re.compile("^" + ".*".join(re.escape(p) for p in pattern.split("...")) + "$")

    # Dynamic programming over (pattern line, output line).
    patterns = [None if p == "..." else line_re(p.rstrip()) for p in expected]
    ok = [[False] * (len(actual) + 1) for _ in range(len(patterns) + 1)]
    ok[len(patterns)][len(actual)] = True
    for p in range(len(patterns) - 1, -1, -1):
        for a in range(len(actual), -1, -1):
            if patterns[p] is None:
                ok[p][a] = ok[p + 1][a] or (a < len(actual) and ok[p][a + 1])
            else:
                ok[p][a] = a < len(actual) and bool(patterns[p].match(actual[a].rstrip())) and ok[
                    p + 1][a + 1]
    return ok[0][0]


def run(command, cwd, env, timeout_s, groups):
    """Runs `command` with bash; returns (status, output). With `timeout_s`, SIGINT after it.
    The command's process group goes to `groups`, to be killed at the end."""
    process = subprocess.Popen(["bash", "-c", command], cwd=cwd, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                               start_new_session=True)
    groups.append(process.pid)
    interrupted = False
    try:
        output, _ = process.communicate(timeout=timeout_s if timeout_s else 300)
    except subprocess.TimeoutExpired:
        interrupted = True
        os.killpg(process.pid, signal.SIGINT)
        try:
            output, _ = process.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            output, _ = process.communicate()
    text = output.decode("utf-8", "replace")
    return (0 if interrupted and timeout_s else process.returncode), text


def known_tests(build_dir):
    listing = subprocess.run(["ctest", "-N"], cwd=build_dir, capture_output=True, text=True)
    return set(re.findall(r"Test +#\d+: (\S+)", listing.stdout))


def check_readme(bin_dir, build_dir, failures):
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    plain = {k: v for k, v in os.environ.items()
             if k not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS", "MAKEOVERRIDES")}
    help_out = subprocess.run(["make", "help", "BUILD_DIR=" + build_dir], cwd=ROOT, env=plain,
                              capture_output=True, text=True).stdout
    targets = set(re.findall(r"^  (\S+)", help_out, re.M))
    for target in sorted(set(re.findall(r"`make ([a-z-]+)", text))):
        if target not in targets:
            failures.append("README names `make %s`, which make help does not list" % target)
    tests = known_tests(build_dir)
    scratch = tempfile.mkdtemp(prefix="vyxel-docs-")
    env = dict(os.environ)
    env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "")
    env["BUILD_DIR"] = build_dir
    env["VYXEL_RUN_DIR"] = os.path.join(scratch, "run-make")
    env["TERM"] = "dumb"
    # Run from `make test`, the outer make's settings would reach the README's make commands
    # (and make them print "Entering directory" lines): they run as a person's would.
    for name in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS", "MAKEOVERRIDES"):
        env.pop(name, None)
    groups = []
    commands = 0
    try:
        for block in parse_readme(text):
            if block.directive and block.directive[0] == "test":
                if block.directive[1] not in tests:
                    failures.append("README.md:%d: no test named %s" % (block.line,
                                                                        block.directive[1]))
                continue
            timeout_s = int(block.directive[1]) if block.directive else None
            for command, expected in block.commands:
                commands += 1
                cwd = ROOT if re.search(r"(^|\| )make ", command) else scratch
                status, output = run(command, cwd, env, timeout_s, groups)
                lines = output.split("\n")
                if lines and lines[-1] == "":
                    lines.pop()
                while expected and expected[-1] == "":
                    expected.pop()
                if status != 0:
                    failures.append("README.md:%d: `%s` exited with %d:\n%s" %
                                    (block.line, command, status, output))
                elif expected and not matches(expected, lines):
                    failures.append("README.md:%d: `%s` printed:\n%s\nwhere the README shows:\n%s"
                                    % (block.line, command, output, "\n".join(expected)))
    finally:
        for group in groups:
            try:
                os.killpg(group, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(scratch, ignore_errors=True)
    return commands


def subcommands(help_text):
    """The subcommand names a CLI11 --help lists."""
    names = []
    section = False
    for line in help_text.split("\n"):
        if line.startswith("Subcommands:") or line.startswith("SUBCOMMANDS:"):
            section = True
            continue
        if section:
            m = re.match(r"^  (\S+)", line)
            if m:
                names.append(m.group(1))
            elif line.strip() == "" or not line.startswith(" "):
                section = False
    return names


def check_help(bin_dir, failures):
    host = os.path.join(bin_dir, "vyxel-host")
    pending = [[]]
    checked = 0
    while pending:
        words = pending.pop()
        out = subprocess.run([host] + words + ["--help"], capture_output=True, text=True)
        checked += 1
        name = " ".join(["vyxel-host"] + words)
        if out.returncode != 0:
            failures.append("%s --help exited with %d" % (name, out.returncode))
            continue
        # A subcommand's own example (CLI11 would otherwise show the program's "Examples:").
        wanted = "\nExample:\n" if words else "\nExamples:\n"
        if wanted not in out.stdout:
            failures.append("%s --help shows no example of its own" % name)
        pending.extend(words + [sub] for sub in subcommands(out.stdout))
    sim = subprocess.run([os.path.join(bin_dir, "vyxel-sim"), "--help"], capture_output=True,
                         text=True)
    for wanted in ("Lines a client sends", "sync low | sync release", "world add", "Example:"):
        if wanted not in sim.stdout:
            failures.append("vyxel-sim --help does not say %r" % wanted)
    return checked


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin", required=True, help="the build's bin/ (vyxel-sim, vyxel-host)")
    args = parser.parse_args()
    bin_dir = os.path.abspath(args.bin)
    build_dir = os.path.dirname(bin_dir)
    failures = []
    helps = check_help(bin_dir, failures)
    commands = check_readme(bin_dir, build_dir, failures)
    for failure in failures:
        print("FAIL " + failure + "\n")
    print("docs check: %d --help texts, %d README commands" % (helps, commands))
    print("%d passed, %d failed" % (max(0, helps + commands - len(failures)), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
