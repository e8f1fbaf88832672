# Helpers of the format tests: writing an input and running archive-tool extract into a
# directory of its own.
import os
import subprocess
import tempfile

from test_archive_tool import SANITIZER_MARKS, TOOL, entries, run_tool


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def extract_rows(work, path, *extra, ok=(0, 1)):
    """(output directory, archive-tool's entry rows) of one extraction."""
    out = tempfile.mkdtemp(prefix="x-", dir=work)
    return out, entries(run_tool("extract", *extra, path, out, ok=ok).stdout)


def extract_raw(work, data, *extra, ok=(0, 1)):
    """Writes data to a file and extracts it: (output directory, [(name bytes, code)]), for
    names that are not UTF-8."""
    d = tempfile.mkdtemp(prefix="r-", dir=work)
    path = write(os.path.join(d, "input"), data)
    out = os.path.join(d, "out")
    os.makedirs(out)
    proc = subprocess.run([TOOL, "extract", *extra, path, out], capture_output=True, timeout=120)
    assert not any(m.encode() in proc.stderr for m in SANITIZER_MARKS), proc.stderr
    assert proc.returncode in ok, (extra, proc.returncode, proc.stdout, proc.stderr)
    rows = [line.split(b"\t") for line in proc.stdout.splitlines()]
    return out, [(r[6], r[7].decode()) for r in rows]
