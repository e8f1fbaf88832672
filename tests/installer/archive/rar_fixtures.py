#!/usr/bin/python3
# Writes the RAR fixtures (stored, solid, behind a PE32 stub, RAR 2.0 LZ and audio, RAR 2.9 LZ,
# a solid RAR 2.9 chain and an interpreted filter program) into the directory given, checks
# each with unar and, where it reads the method, unrar-free, and records unar's extraction
# beside it as "<fixture>.reader". Any disagreement with the bytes the builder meant stops it.
import hashlib
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rar_build import (ADD_ONE, archive, file_header, filter_definition, rar20_stream,  # noqa: E402
                       rar29_stream, stored, vm_program)

TEXT = b"".join(b"line %d of the setup text, with some words repeated\r\n" % i
                for i in range(80))
WAVE = bytes((int(128 + 90 * math.sin(i / 7.0) + 20 * math.sin(i / 2.3)) & 0xFF)
             for i in range(700))


def pe32_stub():
    """A DOS header, a PE32 header with one section of 0x200 raw bytes at 0x200: the data
    appended to it start at 0x400."""
    dos = bytearray(64)
    dos[0:2] = b"MZ"
    struct.pack_into("<HHHHHH", dos, 2, 0x90, 3, 0, 4, 0, 0xFFFF)
    struct.pack_into("<H", dos, 24, 0x40)
    struct.pack_into("<I", dos, 60, 0x40)
    pe = b"PE\0\0" + struct.pack("<HHIIIHH", 0x14C, 1, 0, 0, 0, 224, 0x0102)
    opt = bytearray(224)
    struct.pack_into("<H", opt, 0, 0x10B)
    section = struct.pack("<8sIIIIIIHHI", b".text", 0x200, 0x1000, 0x200, 0x200, 0, 0, 0, 0,
                          0x60000020)
    head = bytes(dos) + pe + bytes(opt) + section
    return head + b"\0" * (0x200 - len(head)) + b"\xC3" * 0x200


def one_entry(name, packed, data, ver, **kw):
    """An archive of one compressed entry."""
    return archive([file_header(name, packed, len(data), unp_ver=ver, method=0x33,
                                data_crc_of=data, **kw)])


def filtered(payload, definition, result):
    """A RAR 2.9 entry whose literals a filter defined first turns into result."""
    flags, body = definition
    ops = [("filter", flags, body)] + [("lit", b) for b in payload] + [("end", False)]
    packed, _, _ = rar29_stream(ops)
    return one_entry("added.bin", packed, result, 29), {"added.bin": result}, False


def lz_ops(text):
    """Literals for the first occurrence of each line, matches for what repeats."""
    ops = []
    i = 0
    while i < len(text):
        best = (0, 0)
        lo = max(0, i - 4000)
        for j in range(lo, i):
            n = 0
            while i + n < len(text) and text[j + n] == text[i + n] and n < 200:
                n += 1
            if n > best[0]:
                best = (n, i - j)
        if best[0] >= 4:
            ops.append(("match", best[0], best[1]))
            i += best[0]
        else:
            ops.append(("lit", text[i]))
            i += 1
    return ops


def fixtures():
    """name -> (archive bytes, {entry name: bytes}, unrar-free reads it)."""
    out = {}
    entries = {"setup.txt": TEXT, "notes.txt": b"notes\n", "empty.txt": b""}
    out["rar-stored.rar"] = (archive([stored(n, d) for n, d in entries.items()]), entries, True)

    solid = [stored("s%d.txt" % i, TEXT[i * 100:(i + 1) * 100], flags=0x10 if i else 0)
             for i in range(5)]
    out["rar-solid-stored.rar"] = (
        archive(solid, main_flags=0x0008),
        {"s%d.txt" % i: TEXT[i * 100:(i + 1) * 100] for i in range(5)}, False)

    inner = archive([stored("setup.txt", TEXT)])
    out["rar-sfx.exe"] = (pe32_stub() + inner, {"setup.txt": TEXT}, False)
    out["rar-sfx-messages.exe"] = (
        pe32_stub() + b"***messages***" + b"Extracting setup files.\r\n" * 40 + inner,
        {"setup.txt": TEXT}, False)

    ops = [("lit", b) for b in b"abcdefgh"] + [("match", 8, 8), ("short", 3), ("old", 1, 4),
                                               ("last",), ("match", 20, 5)]
    ops += lz_ops(TEXT) + [("old", 2, 5), ("match", 250, 1)]
    packed, data = rar20_stream([("lz", ops)])
    out["rar20-lz.rar"] = (one_entry("lz.txt", packed, data, 20),
                           {"lz.txt": data}, False)

    packed, data = rar20_stream([("lz", lz_ops(TEXT[:600])), ("audio", WAVE, 1),
                                 ("lz", [("lit", b) for b in b"tail"] + [("match", 30, 4)])])
    out["rar20-audio.rar"] = (one_entry("sound.raw", packed, data, 20),
                              {"sound.raw": data}, False)

    # a second LZ block whose table is sent as differences to the first one's
    packed, data = rar20_stream([("lz", lz_ops(TEXT[:800])),
                                 ("lz", lz_ops(TEXT[800:1500]) + [("match", 40, 900)], "keep")])
    out["rar20-kept-table.rar"] = (one_entry("kept.txt", packed, data, 20),
                                   {"kept.txt": data}, False)

    # three channels, and audio blocks on both sides of an LZ block
    packed, data = rar20_stream([("audio", WAVE, 3), ("lz", lz_ops(TEXT[:200])),
                                 ("audio", WAVE[:300], 3)])
    out["rar20-audio3.rar"] = (one_entry("three.raw", packed, data, 20),
                               {"three.raw": data}, False)

    ops = lz_ops(TEXT) + [("short", 3), ("old", 1, 4), ("last",), ("match", 200, 3000),
                          ("old", 3, 10), ("end", False)]
    packed, data, _ = rar29_stream(ops)
    out["rar29-lz.rar"] = (one_entry("lz.txt", packed, data, 29),
                           {"lz.txt": data}, True)

    # a solid chain: entry 1 keeps entry 0's tables, later entries match into earlier ones
    chain, files, enc = [], {}, None
    parts = [TEXT[:700], TEXT[:700], TEXT[700:1500], TEXT[200:900], TEXT[1500:2500]]
    seen = b""
    for i, part in enumerate(parts):
        if i == 1:
            ops = lz_ops(part) + [("end", True)]
            packed, data, enc = rar29_stream(ops, enc, tables=False)
        else:
            ops = lz_ops_with_history(seen, part) + [("end", i > 0)]
            packed, data, enc = rar29_stream(ops, enc)
        assert data == part
        seen += part
        name = "c%d.txt" % i
        chain.append(file_header(name, packed, len(data), unp_ver=29, method=0x33,
                                 flags=0x10 if i else 0, data_crc_of=data))
        files[name] = data
    out["rar29-solid.rar"] = (archive(chain, main_flags=0x0008), files, False)

    # 6 MB of one byte from a few kilobytes, alone and as a solid entry
    ops = [("lit", 0x61), ("match", 258, 1)] + [("last",)] * 24000 + [("end", False)]
    packed, run, _ = rar29_stream(ops)
    out["rar29-run.rar"] = (one_entry("run.bin", packed, run, 29),
                            {"run.bin": run}, True)
    first, small, enc = rar29_stream(lz_ops(TEXT[:300]) + [("end", True)])
    second, _, _ = rar29_stream(ops, enc)
    out["rar29-solid-run.rar"] = (
        archive([file_header("small.txt", first, len(small), unp_ver=29, method=0x33,
                             data_crc_of=small),
                 file_header("run.bin", second, len(run), unp_ver=29, method=0x33,
                             flags=0x10, data_crc_of=run)], main_flags=0x0008),
        {"small.txt": small, "run.bin": run}, False)

    # a solid entry whose tables are sent as differences to the previous entry's
    first, one, enc = rar29_stream(lz_ops(TEXT[:800]) + [("end", True)])
    second, two, _ = rar29_stream(lz_ops(TEXT[800:1600]) + [("match", 30, 700), ("end", False)],
                                  enc, keep_old=True)
    out["rar29-kept-table.rar"] = (
        archive([file_header("one.txt", first, len(one), unp_ver=29, method=0x33,
                             data_crc_of=one),
                 file_header("two.txt", second, len(two), unp_ver=29, method=0x33, flags=0x10,
                             data_crc_of=two)], main_flags=0x0008),
        {"one.txt": one, "two.txt": two}, False)

    payload = TEXT[:1000]
    out["rar29-vm-add.rar"] = filtered(
        payload, filter_definition(0x80 | 0x20, number=0, start=0, length=len(payload),
                                   code=vm_program(ADD_ONE)),
        bytes((b + 1) & 0xFF for b in payload))
    # the same kind of program adding R0, whose value the definition sets
    add_r0 = [("mov", ("r", 1), ("i", 0)), ("add.b", ("m", 1), ("r", 0)), ("inc", ("r", 1)),
              ("cmp", ("r", 1), ("r", 4)), ("jb", ("j", 1)), ("ret",)]
    out["rar29-vm-regs.rar"] = filtered(
        payload, filter_definition(0x80 | 0x20 | 0x10, number=0, start=0,
                                   length=len(payload), init_regs={0: 5},
                                   code=vm_program(add_r0)),
        bytes((b + 5) & 0xFF for b in payload))
    return out


def lz_ops_with_history(history, part):
    """Like lz_ops, with matches allowed into the bytes of earlier solid entries."""
    ops = lz_ops(history + part)
    # drop the ops that produce the history
    produced, i = 0, 0
    while produced < len(history):
        op = ops[i]
        produced += 1 if op[0] == "lit" else op[1]
        i += 1
    if produced != len(history):
        return lz_ops(part)
    return ops[i:]


def extract_with(tool, archive_path, dest):
    if tool == "unar":
        cmd = ["unar", "-q", "-f", "-D", "-o", dest, archive_path]
    else:
        cmd = ["unrar-free", "-x", archive_path, dest + "/"]
    subprocess.run(cmd, capture_output=True, check=True)


def main():
    dest = sys.argv[1]
    work = tempfile.mkdtemp()
    try:
        for name, (data, files, unrar_free) in sorted(fixtures().items()):
            path = os.path.join(dest, name)
            with open(path, "wb") as f:
                f.write(data)
            tools = ["unar"] + (["unrar-free"] if unrar_free else [])
            for tool in tools:
                x = os.path.join(work, tool + "-" + name)
                os.makedirs(x)
                extract_with(tool, path, x)
                for entry, want in files.items():
                    with open(os.path.join(x, entry), "rb") as f:
                        got = f.read()
                    if got != want:
                        sys.exit("%s: %s extracts %s differently" % (name, tool, entry))
            x = os.path.join(work, "unar-" + name)
            with open(path + ".reader", "w") as f:
                for entry in files:
                    with open(os.path.join(x, entry), "rb") as g:
                        f.write("%s\t%s\n" % (entry, hashlib.md5(g.read()).hexdigest()))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
