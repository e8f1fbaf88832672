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
    folder_recs = b""
    data = b""
    for type_compress, blocks in folders:
        folder_recs += struct.pack("<IHH", data_at + len(data), len(blocks), type_compress)
        folder_recs += b"\xBB" * rf
        for payload, uncomp in blocks:
            data += struct.pack("<IHH", 0, len(payload), uncomp) + b"\xCC" * rd + payload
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
