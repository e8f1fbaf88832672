# archive-tool on cabinets with Quantum folders made by the test encoder, checked against
# cabextract: window bits 15 and 21, folders of different windows, files taken in reverse
# order within one handle (Quantum and LZX), the size limit on a bomb, and damaged blocks.
import os
import random
import struct

import pytest

import cab_build  # beside this file
import quantum_encoder
from test_cab_chm import cabextract, make_chm, put, work  # noqa: F401 (work is a fixture)
from format_cases import extract_each
from test_zip_tool import extract, run_tool, tree


def sample(window_bits):
    """Text, random bytes and repeats whose distances reach the window's far end."""
    rnd = random.Random(window_bits)
    words = ["alpha", "beta", "gamma", "delta", "epsilon"]
    text = "".join("line %d: %s\n" % (i, " ".join(rnd.choice(words) for _ in range(6)))
                   for i in range(3000)).encode()
    noise = bytes(rnd.randrange(256) for _ in range(20000))
    # filler that codes to few symbols, so the second copy of noise lies far behind
    filler = bytes(rnd.randrange(4) for _ in range(3000)) * ((1 << window_bits) // 3000 - 8)
    return text + noise + filler + noise + text[:9000] + b"end"


def quantum_cabinet(folders, files):
    """folders: [(window bits, data)]; files as cab_build.cabinet takes them."""
    return cab_build.cabinet(
        [(quantum_encoder.quantum_type(bits), quantum_encoder.quantum_blocks(data, bits))
         for bits, data in folders], files)


@pytest.mark.parametrize("bits", [15, 21])
def test_quantum_folders_extract_like_cabextract(work, bits):
    data = sample(bits)
    cut = 70001
    path = put(work, "q.cab", quantum_cabinet(
        [(bits, data)], [(b"one", cut, 0, 0), (b"two", len(data) - cut, cut, 0)]))
    want = {"one": data[:cut], "two": data[cut:]}
    assert cabextract(work, path) == want
    out = os.path.join(work, "o")
    assert extract(path, out) == [("one", 0, cut), ("two", 0, len(data) - cut)]
    assert tree(out) == want
    # the second file alone: its folder is decoded from the start
    out = os.path.join(work, "second")
    run_tool("extract", path, out, "two")
    assert tree(out) == {"two": want["two"]}


def test_folders_of_different_windows_each_use_their_own(work):
    big, small = sample(21), sample(15)
    path = put(work, "mixed.cab", quantum_cabinet(
        [(15, small), (21, big), (16, small)],
        [(b"a", len(small), 0, 0), (b"b", len(big), 0, 1), (b"c", len(small), 0, 2)]))
    want = {"a": small, "b": big, "c": small}
    assert cabextract(work, path) == want
    out = os.path.join(work, "o")
    assert [c for _, c, _ in extract(path, out)] == [0, 0, 0]
    assert tree(out) == want


def lzx_folder(work):
    """An LZX folder: the first reset interval of a chmcmd CHM file, its frames as blocks."""
    with open(make_chm(work), "rb") as f:
        bits, per_reset, total, frames = cab_build.chm_lzx_section(f.read())
    size = min(total, 32768 * per_reset)
    blocks = [(fr, min(32768, size - 32768 * i)) for i, fr in enumerate(frames[:per_reset])]
    return 3 | (bits << 8), blocks, size


def test_files_of_one_folder_in_reverse_order_within_one_handle(work):
    """The second file of a folder is listed first: the first file then lies before the
    decoded position and its folder is decoded again from the start."""
    data = sample(15)
    lzx_type, lzx_blocks, lzx_size = lzx_folder(work)
    qcut, lcut = 50000, 40000
    cab = cab_build.cabinet(
        [(quantum_encoder.quantum_type(15), quantum_encoder.quantum_blocks(data, 15)),
         (lzx_type, lzx_blocks)],
        [(b"q2", len(data) - qcut, qcut, 0), (b"q1", qcut, 0, 0),
         (b"l2", lzx_size - lcut, lcut, 1), (b"l1", lcut, 0, 1)])
    path = put(work, "rev.cab", cab)
    ref = cabextract(work, path)
    assert ref["q1"] + ref["q2"] == data and len(ref["l1"]) + len(ref["l2"]) == lzx_size
    out = os.path.join(work, "o")
    assert [(n, c) for n, c, _ in extract(path, out)] == \
        [("q2", 0), ("q1", 0), ("l2", 0), ("l1", 0)]
    assert tree(out) == ref


def test_quantum_bomb_stops_at_the_limit(work):
    # a folder declaring 1 GiB of zeros: the first 513 blocks are coded, the rest repeat
    # the last one and are never reached
    blocks = quantum_encoder.quantum_blocks(bytes(513 * 32768), 21)
    blocks += [blocks[-1]] * (32768 - len(blocks))
    cab = cab_build.cabinet([(quantum_encoder.quantum_type(21), blocks)],
                            [(b"bomb", 1 << 30, 0, 0)])
    path = put(work, "bomb.cab", cab)
    out = os.path.join(work, "o")
    assert [(n, c) for n, c, _ in extract("--limit", str(16 << 20), path, out)] == \
        [("bomb", 29)]
    assert os.path.getsize(os.path.join(out, "bomb")) == 16 << 20


def coded(data, bits=15):
    return quantum_encoder.quantum_blocks(data, bits)


def half_block():
    payload, size = coded(sample(15)[:30000])[0]
    return [(payload[:len(payload) // 2], size)]


CODES = [
    # window bits outside 15..21
    ("bits-14", 2 | (14 << 8), coded(b"abc" * 100), 300, 11),
    ("bits-22", 2 | (22 << 8), coded(b"abc" * 100), 300, 11),
    # a block declaring fewer bytes than its match runs to
    ("match-past-block", quantum_encoder.quantum_type(15),
     [(coded(b"x" * 300)[0][0], 100)], 100, 11),
    # a block declaring more than 32 KB
    ("block-too-large", quantum_encoder.quantum_type(15),
     [(coded(b"x" * 300)[0][0], 40000)], 40000, 11),
    # a block whose data stop half-way
    ("cut-block", quantum_encoder.quantum_type(15),
     half_block(), 30000, 11),
    # the size limit on a 5000-byte file
    ("limit", quantum_encoder.quantum_type(21), coded(b"0123456789" * 500, 21), 5000, 29),
]


@pytest.mark.parametrize("name,type_compress,blocks,size,code", CODES,
                         ids=[c[0] for c in CODES])
def test_quantum_cases_give_their_codes(work, name, type_compress, blocks, size, code):
    path = put(work, name + ".cab", cab_build.cabinet([(type_compress, blocks)],
                                                      [(b"f", size, 0, 0)]))
    out = os.path.join(work, "o")
    opts = ["--limit", "1000"] if name == "limit" else []
    assert [(n, c) for n, c, _ in extract(*opts, path, out)] == [("f", code)]
    if name == "limit":
        assert tree(out) == {"f": (b"0123456789" * 500)[:1000]}


def test_damaged_and_truncated_quantum_cabinets_give_codes(work):
    data = sample(15)
    cut = 60000
    good = quantum_cabinet([(15, data)], [(b"one", cut, 0, 0), (b"two", len(data) - cut,
                                                                cut, 0)])
    rnd = random.Random(11)
    cases = []
    for i in range(40):
        damaged = bytearray(good)
        for _ in range(8):
            at = rnd.randrange(100, len(damaged))   # the blocks, not the header
            damaged[at] = rnd.randrange(256)
        cases.append(bytes(damaged))
    # the folder's data, block headers included, replaced by noise
    noisy = bytearray(good)
    first = struct.unpack_from("<I", noisy, 36)[0]
    noisy[first:] = bytes(rnd.randrange(256) for _ in range(len(noisy) - first))
    cases.append(bytes(noisy))
    extract_each(work, cases, ok=(0, 1))
    # cut inside the last block, down to its last byte
    for size in (len(good) // 2, len(good) - 40, len(good) - 3, len(good) - 1):
        p = put(work, "t%d.cab" % size, good[:size])
        rows = extract(p, os.path.join(work, "t%d" % size))
        # the file whose data were cut off never reports success
        assert [c for n, c, _ in rows if n == "two"] != [0]
