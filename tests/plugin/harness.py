# The plug-in's end-to-end harness: each scenario gets its own sandbox directory and runs the
# test host (tools/plugin-host) once inside it; the host loads libuxpls.so with dlopen and
# prints one JSON line per result, notice and caught exception.
import json
import os
import shutil
import subprocess
import tempfile

import sandbox

HERE = os.path.dirname(os.path.abspath(__file__))
LIBRARY = os.environ.get("UXPLS_LIBRARY", "")
HOST = os.environ.get("PLUGIN_HOST", "")

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "SUMMARY: UndefinedBehaviorSanitizer")


class HostRun:
    """What one run of the test host printed, parsed."""

    def __init__(self, proc):
        self.returncode = proc.returncode
        self.stderr = proc.stderr
        self.lines = [json.loads(line) for line in proc.stdout.splitlines() if line.strip()]

    def ops(self, name):
        return [line for line in self.lines if line.get("op") == name]

    def op(self, name):
        found = self.ops(name)
        assert len(found) == 1, "expected one %r line, got %r" % (name, found)
        return found[0]

    def notices(self, kind):
        return [line[kind] for line in self.lines if kind in line]


class Scenario:
    """One sandbox directory; files the plug-in writes to its fixed paths land below it."""

    def __init__(self):
        assert LIBRARY and HOST, "UXPLS_LIBRARY and PLUGIN_HOST must name the built files"
        self.dir = tempfile.mkdtemp(prefix="plugin-e2e-")
        self.runs = []

    def upper(self, path):
        """Where a file the plug-in wrote at the absolute path lies."""
        return os.path.join(self.dir, path.lstrip("/"))

    def sandbox(self, *command, timeout=120):
        """Runs command in the sandbox over the scenario's directory; the child this starts
        sets the sandbox up itself before it runs command (as sandbox.py would, without that
        program's start)."""
        directory = os.path.realpath(self.dir)
        why = sandbox.refusal(directory)
        assert not why, "sandbox: " + why
        return subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                              preexec_fn=lambda: sandbox.child_setup(directory))

    def host(self, *operations, timeout=120, setup="", teardown=""):
        """Runs the test host with the operations; a scenario runs it once. setup and teardown
        are shell lines run in the sandbox before and after the host."""
        assert not self.runs, "one test host per scenario"
        if setup or teardown:
            script = setup + '\n"$@"; rc=$?\n' + teardown + "\nexit $rc\n"
            proc = self.sandbox("/bin/sh", "-c", script, "sh", HOST, LIBRARY, *operations,
                                timeout=timeout)
        else:
            proc = self.sandbox(HOST, LIBRARY, *operations, timeout=timeout)
        run = HostRun(proc)
        self.runs.append(run)
        assert proc.returncode == 0, "plugin-host exited %d: %s" % (proc.returncode, proc.stderr)
        return run

    def sweep(self):
        """Sanitizer reports of the host runs, as texts."""
        return ["sanitizer report: " + run.stderr for run in self.runs
                if any(mark in run.stderr for mark in SANITIZER_MARKS)]

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)
