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


def extract_each(work, cases, *extra, ok=(0, 1)):
    """Extracts each input of cases (bytes) as extract_raw does, all in one archive-tool
    process (under the sanitizers a process's start and exit cost more than most of these
    extractions), and checks that each exit status is in ok."""
    d = tempfile.mkdtemp(prefix="each-", dir=work)
    paths = []
    for i, data in enumerate(cases):
        # each alone in its folder, as extract_raw has it: no other file looks like a volume
        os.makedirs(os.path.join(d, str(i)))
        paths.append(write(os.path.join(d, str(i), "input"), data))
    out = os.path.join(d, "out")
    os.makedirs(out)
    proc = subprocess.run([TOOL, "extract-each", *extra, out, *paths], capture_output=True,
                          timeout=600)
    done = [int(line.split(b"\t")[2]) for line in proc.stdout.splitlines()
            if line.startswith(b"#\t")]
    # After a crash, the input it happened on is the first one not done.
    at = paths[len(done)] if len(done) < len(paths) else None
    assert not any(m.encode() in proc.stderr for m in SANITIZER_MARKS), (at, proc.stderr)
    assert proc.returncode == 0 and len(done) == len(paths), (at, proc.returncode, proc.stderr)
    wrong = [(paths[i], code) for i, code in enumerate(done) if code not in ok]
    assert not wrong, (extra, wrong)
