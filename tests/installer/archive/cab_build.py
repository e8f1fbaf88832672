# Cabinets written byte by byte for the CAB tests: CFHEADER, CFFOLDER, CFFILE and CFDATA
# records with optional reserve fields, any folder layout and MSZIP blocks from zlib.
import struct
import zlib


def mszip_blocks(data, chunk=32768):
    """MSZIP data blocks: each "CK" and a final Deflate stream that may refer back into the
    32 KB before it, as the folder's history."""
    blocks = []
    for i in range(0, len(data), chunk) or [0]:
        piece = data[i:i + chunk]
        history = data[max(0, i - 32768):i]
        c = zlib.compressobj(6, zlib.DEFLATED, -15, zdict=history) if history else \
            zlib.compressobj(6, zlib.DEFLATED, -15)
        blocks.append((b"CK" + c.compress(piece) + c.flush(), len(piece)))
    return blocks


def stored_blocks(data, chunk=32768):
    return [(data[i:i + chunk], len(data[i:i + chunk]))
            for i in range(0, len(data), chunk)] or [(b"", 0)]


def cabinet(folders, files, reserve=None, cfolders=None, cfiles=None, prefix_names=None):
    """folders: [(typeCompress, [(data bytes, cbUncomp)])]; files: [(name bytes, cbFile,
    uoffFolderStart, iFolder)]; reserve: (header bytes, per-folder, per-block) sizes.
    cfolders/cfiles override the counts written in the header."""
    flags = 0
    res = b""
    rf = rd = 0
    if reserve:
        flags |= 4
        rh, rf, rd = reserve
        res = struct.pack("<HBB", rh, rf, rd) + b"\xAA" * rh
    strings = b""
    if prefix_names:
        flags |= 1
        strings = b"prev.cab\0disk\0"
    head_len = 36 + len(res) + len(strings)
    folder_len = len(folders) * (8 + rf)
    files_at = head_len + folder_len
    file_recs = b"".join(struct.pack("<IIHHHH", size, uoff, ifolder, 0x5921, 0, 0x20) + name +
                         b"\0" for name, size, uoff, ifolder in files)
    data_at = files_at + len(file_recs)
    # Pieces are gathered in lists and joined once: growing one bytes object block by block
    # copies it each time, which takes minutes for a bomb's 32768 blocks.
    folder_recs = []
    data = []
    data_len = 0
    for type_compress, blocks in folders:
        folder_recs.append(struct.pack("<IHH", data_at + data_len, len(blocks), type_compress))
        folder_recs.append(b"\xBB" * rf)
        for payload, uncomp in blocks:
            data.append(struct.pack("<IHH", 0, len(payload), uncomp) + b"\xCC" * rd)
            data.append(payload)
            data_len += len(data[-2]) + len(payload)
    folder_recs = b"".join(folder_recs)
    data = b"".join(data)
    total = data_at + len(data)
    header = struct.pack("<4sIIIIIBBHHHHH", b"MSCF", 0, total, 0, files_at, 0, 3, 1,
                         len(folders) if cfolders is None else cfolders,
                         len(files) if cfiles is None else cfiles, flags, 1234, 0)
    return header + res + strings + folder_recs + file_recs + data


def pe_stub():
    """A 1 KB x86 PE32 executable image whose one section ends at 1024: what follows is
    its overlay."""
    mz = bytearray(64)
    mz[0:2] = b"MZ"
    struct.pack_into("<HHHHHH", mz, 2, 0x90, 3, 0, 4, 0, 0xFFFF)
    struct.pack_into("<H", mz, 24, 64)
    struct.pack_into("<I", mz, 60, 64)
    pe = b"PE\0\0" + struct.pack("<HHIIIHH", 0x14C, 1, 0, 0, 0, 224, 0x102)
    opt = bytearray(224)
    struct.pack_into("<H", opt, 0, 0x10B)
    section = bytearray(40)
    section[0:5] = b".text"
    struct.pack_into("<II", section, 16, 512, 512)
    stub = bytes(mz) + pe + bytes(opt) + bytes(section)
    return stub + bytes(1024 - len(stub))


def _encint(b, p):
    v = 0
    while True:
        c = b[p]
        p += 1
        v = (v << 7) | (c & 0x7F)
        if not c & 0x80:
            return v, p


def chm_directory(data):
    """{name: (section, offset, length)} of a CHM file, and its content offset."""
    sec1 = struct.unpack_from("<Q", data, 72)[0]
    content = struct.unpack_from("<Q", data, 88)[0]
    chunk, chunks = struct.unpack_from("<I", data, sec1 + 16)[0], \
        struct.unpack_from("<I", data, sec1 + 44)[0]
    entries = {}
    for c in range(chunks):
        at = sec1 + 84 + c * chunk
        if data[at:at + 4] != b"PMGL":
            continue
        count = struct.unpack_from("<H", data, at + chunk - 2)[0]
        p = at + 20
        for _ in range(count):
            n, p = _encint(data, p)
            name = data[p:p + n].decode("latin-1")
            p += n
            sec, p = _encint(data, p)
            off, p = _encint(data, p)
            length, p = _encint(data, p)
            entries[name] = (sec, off, length)
    return entries, content


def chm_lzx_section(data):
    """(window bits, frames per reset interval, uncompressed length, [compressed frame])
    of the CHM's MSCompressed section."""
    d, content = chm_directory(data)
    base = "::DataSpace/Storage/MSCompressed/"
    _, off, _ = d[base + "ControlData"]
    ctl = data[content + off:content + off + 28]
    version, interval, window, per_reset = struct.unpack_from("<IIII", ctl, 8)
    if version == 2:
        interval, window = interval * 32768, window * 32768
    _, off, length = d[base + "Transform/{7FC28940-9D31-11D0-9B27-00A0C91E9C7C}/InstanceData/"
                       "ResetTable"]
    table = data[content + off:content + off + length]
    count = struct.unpack_from("<I", table, 4)[0]
    uncompressed, compressed, block = struct.unpack_from("<QQQ", table, 16)
    offsets = list(struct.unpack_from("<%dQ" % count, table, 40)) + [compressed]
    _, coff, _ = d[base + "Content"]
    start = content + coff
    frames = [data[start + offsets[i]:start + offsets[i + 1]] for i in range(count)]
    return window.bit_length() - 1, interval // (window // 2) * per_reset, uncompressed, frames
