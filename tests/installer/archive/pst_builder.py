# A small writer of Outlook personal folder files in the 32-bit ("ANSI") layout for the
# tests (nothing in Debian creates them): a node database of two B-trees and blocks, heaps
# with property and table contexts, data trees for large values, and the compressible
# encryption. The files it writes are checked with readpst.
import struct

BLOCK_MAX = 8180          # data bytes of one block
PAGE = 512
PAGE_LEAF_BLOCKS = 41     # block B-tree entries of 12 bytes in one page
PAGE_LEAF_NODES = 31      # node B-tree entries of 16 bytes in one page
PAGE_INNER = 41

PT_LONG, PT_BOOLEAN, PT_STRING8, PT_BINARY = 0x0003, 0x000B, 0x001E, 0x0102
NID_STORE, NID_ROOT, NID_ATTACH_TABLE = 0x21, 0x122, 0x671
PROVIDER = bytes(range(0x10, 0x20))


class Heap:
    """Allocations of one heap-on-node block; hid n << 5 is allocation n."""

    def __init__(self, client):
        self.client = client
        self.allocs = []
        self.root = 0

    def alloc(self, data):
        self.allocs.append(bytes(data))
        return len(self.allocs) << 5

    def build(self):
        out = bytearray(12)
        offsets = []
        for a in self.allocs:
            offsets.append(len(out))
            out += a
        offsets.append(len(out))
        if len(out) % 2:
            out += b"\0"
        pagemap = len(out)
        out += struct.pack("<HH", len(self.allocs), 0)
        out += b"".join(struct.pack("<H", o) for o in offsets)
        struct.pack_into("<HBBI", out, 0, pagemap, 0xEC, self.client, self.root)
        assert len(out) <= BLOCK_MAX
        return bytes(out)


class Pst:
    def __init__(self, crypt=0, chunk=BLOCK_MAX):
        self.crypt = crypt
        self.chunk = chunk
        self.blocks = []   # (bid, stored bytes)
        self.nodes = []    # (nid, bid data, bid sub, parent)
        self.next_bid = 4

    def _bid(self, internal):
        bid = self.next_bid | (2 if internal else 0)
        self.next_bid += 4
        return bid

    def block(self, data):
        bid = self._bid(False)
        self.blocks.append((bid, encode(data) if self.crypt == 1 else bytes(data)))
        return bid

    def tree(self, data):
        """A data block, or a one-level data tree of blocks of self.chunk bytes."""
        chunk = self.chunk
        if len(data) <= chunk:
            return self.block(data)
        bids = [self.block(data[i:i + chunk]) for i in range(0, len(data), chunk)]
        xb = struct.pack("<BBHI", 1, 1, len(bids), len(data)) + \
            b"".join(struct.pack("<I", b) for b in bids)
        bid = self._bid(True)
        self.blocks.append((bid, xb))
        return bid

    def subnodes(self, entries):
        """An SLBLOCK of (nid, bid data, bid sub) entries."""
        sl = struct.pack("<BBH", 2, 0, len(entries)) + b"".join(
            struct.pack("<III", *e) for e in sorted(entries))
        bid = self._bid(True)
        self.blocks.append((bid, sl))
        return bid

    def node(self, nid, parent, heap, subs=()):
        self.nodes.append((nid, self.block(heap), self.subnodes(list(subs)) if subs else 0,
                           parent))

    def write(self, version=14):
        body = bytearray(b"\0" * 1024)
        refs = {}
        for bid, data in sorted(self.blocks):
            refs[bid] = (len(body), len(data))
            trailer = struct.pack("<HHII", len(data), 0, bid, 0)
            size = (len(data) + 12 + 63) // 64 * 64
            body += data + b"\0" * (size - len(data) - 12) + trailer
        page_bid = [self.next_bid]

        def page(entries, entry_size, level, ptype):
            body.extend(b"\0" * (-len(body) % PAGE))
            at = len(body)
            raw = b"".join(entries)
            bid = page_bid[0]
            page_bid[0] += 4
            body.extend(raw + b"\0" * (496 - len(raw)) +
                        struct.pack("<BBBB", len(entries), 496 // entry_size, entry_size,
                                    level) +
                        struct.pack("<BBHII", ptype, ptype, 0, bid, 0))
            return at, bid

        def btree(leaf_entries, entry_size, per_leaf, ptype):
            level_refs = []
            for i in range(0, len(leaf_entries), per_leaf):
                chunk = leaf_entries[i:i + per_leaf]
                at, bid = page([e for _, e in chunk], entry_size, 0, ptype)
                level_refs.append((chunk[0][0], bid, at))
            level = 0
            while len(level_refs) > 1:
                level += 1
                up = []
                for i in range(0, len(level_refs), PAGE_INNER):
                    chunk = level_refs[i:i + PAGE_INNER]
                    at, bid = page([struct.pack("<III", *r) for r in chunk], 12, level, ptype)
                    up.append((chunk[0][0], bid, at))
                level_refs = up
            return level_refs[0][1], level_refs[0][2]

        bbt = btree([(bid, struct.pack("<IIHH", bid, refs[bid][0], refs[bid][1], 2))
                     for bid in sorted(refs)], 12, PAGE_LEAF_BLOCKS, 0x80)
        nbt = btree([(n[0], struct.pack("<IIII", *n)) for n in sorted(self.nodes)], 16,
                    PAGE_LEAF_NODES, 0x81)
        body.extend(b"\0" * PAGE)  # room after the last page
        head = bytearray(512)
        head[0:4] = b"!BDN"
        struct.pack_into("<HHHBB", head, 8, 0x4D53, version, 19, 1, 1)
        struct.pack_into("<II", head, 24, self.next_bid, page_bid[0])
        struct.pack_into("<II", head, 168, len(body), 0)
        struct.pack_into("<IIII", head, 184, nbt[0], nbt[1], bbt[0], bbt[1])
        head[460] = 0x80
        head[461] = self.crypt
        body[0:512] = head
        return bytes(body)


# ---- property and table contexts ----

def value_bytes(ptype, value):
    if ptype == PT_STRING8:
        return value if isinstance(value, bytes) else value.encode()
    return bytes(value)


def property_context(pst, props, subs):
    """A property context heap of (id, type, value) props; large values become subnodes
    appended to subs as (nid, bid, 0)."""
    heap = Heap(0xBC)
    records = []
    for pid, ptype, value in sorted(props, key=lambda p: p[0]):
        if ptype in (PT_LONG, PT_BOOLEAN):
            ref = value
        else:
            data = value_bytes(ptype, value)
            if len(data) <= 3000:
                ref = heap.alloc(data)
            else:
                ref = (0x100 + len(subs)) << 5 | 0x1F
                subs.append((ref, pst.tree(data), 0))
        records.append(struct.pack("<HHI", pid, ptype, ref))
    root = heap.alloc(b"".join(records))
    heap.root = heap.alloc(struct.pack("<BBBBI", 0xB5, 2, 6, 0, root))
    return heap.build()


def attachment_table(rows):
    """A table context of (row id, size) rows with the row id, row version and size columns."""
    heap = Heap(0x7C)
    cols = [(0x0E20, PT_LONG, 8, 2), (0x67F2, PT_LONG, 0, 0), (0x67F3, PT_LONG, 4, 1)]
    width = 12 + 1
    data = b""
    index = b""
    for i, (rowid, size) in enumerate(rows):
        data += struct.pack("<III", rowid, 0, size) + bytes([0xE0])
        index += struct.pack("<IH", rowid, i)
    hid_rows = heap.alloc(data) if data else 0
    index_root = heap.alloc(index) if index else 0
    hid_index = heap.alloc(struct.pack("<BBBBI", 0xB5, 4, 2, 0, index_root))
    info = struct.pack("<BBHHHHII I", 0x7C, len(cols), 12, 12, 12, width, hid_index, hid_rows, 0)
    info += b"".join(struct.pack("<HHHBB", ptype, pid, ib, 4, bit)
                     for pid, ptype, ib, bit in sorted(cols, key=lambda c: c[0]))
    heap.root = heap.alloc(info)
    return heap.build()


def entry_id(nid):
    return struct.pack("<I", 0) + PROVIDER + struct.pack("<I", nid)


class Mailbox:
    """Folders under the top of the personal folders, and messages in them."""

    def __init__(self, crypt=0, chunk=BLOCK_MAX):
        self.pst = Pst(crypt, chunk)
        self.top = 0x8022
        self.next_folder = 0x8042
        self.next_message = 0x200024
        self.folder_messages = {}
        store = property_context(self.pst, [(0x35E0, PT_BINARY, entry_id(self.top)),
                                            (0x3001, PT_STRING8, "Personal Folders"),
                                            (0x0FF9, PT_BINARY, PROVIDER)], [])
        self.pst.node(NID_STORE, 0, store)
        root = property_context(self.pst, [(0x3001, PT_STRING8, "Root"),
                                           (0x360A, PT_BOOLEAN, 1)], [])
        self.pst.node(NID_ROOT, NID_ROOT, root)
        self.folders = {}
        self._folder(self.top, NID_ROOT, "Top of Personal Folders")

    def _folder(self, nid, parent, name):
        self.folders[nid] = (parent, name)
        self.folder_messages[nid] = 0

    def folder(self, name, parent=None):
        nid = self.next_folder
        self.next_folder += 0x20
        self._folder(nid, parent or self.top, name)
        return nid

    def message(self, folder, subject=None, sender=None, body=None, html=None,
                attachments=(), cls="IPM.Note", extra=()):
        """attachments: (file name, long file name or None, data)."""
        nid = self.next_message
        self.next_message += 0x20
        subs = []
        props = [(0x001A, PT_STRING8, cls)] + list(extra)
        if subject is not None:
            props.append((0x0037, PT_STRING8, subject))
        if sender is not None:
            props.append((0x0065, PT_STRING8, sender))
            props.append((0x0C1F, PT_STRING8, sender))
        if body is not None:
            props.append((0x1000, PT_STRING8, body))
        if html is not None:
            props.append((0x1013, PT_STRING8, html))
        rows = []
        for i, (short, long_name, data) in enumerate(attachments):
            rowid = 0x8025 + 0x20 * i
            rows.append((rowid, len(data)))
            asubs = []
            aprops = [(0x0E20, PT_LONG, len(data)), (0x3705, PT_LONG, 1),
                      (0x3701, PT_BINARY, data), (0x3704, PT_STRING8, short)]
            if long_name is not None:
                aprops.append((0x3707, PT_STRING8, long_name))
            heap = property_context(self.pst, aprops, asubs)
            subs.append((rowid, self.pst.block(heap),
                         self.pst.subnodes(asubs) if asubs else 0))
        if rows:
            subs.append((NID_ATTACH_TABLE, self.pst.block(attachment_table(rows)), 0))
            props.append((0x0E1B, PT_BOOLEAN, 1))
        heap = property_context(self.pst, props, subs)
        self.pst.node(nid, folder, heap, subs)
        self.folder_messages[folder] = self.folder_messages.get(folder, 0) + 1
        return nid

    def write(self, version=14):
        for nid, (parent, name) in self.folders.items():
            props = [(0x3001, PT_STRING8, name), (0x3602, PT_LONG, self.folder_messages[nid]),
                     (0x3603, PT_LONG, 0),
                     (0x360A, PT_BOOLEAN, int(any(p == nid for p, _ in self.folders.values()))),
                     (0x3613, PT_STRING8, "IPF.Note")]
            self.pst.node(nid, parent, property_context(self.pst, props, []))
        return self.pst.write(version)


# The compressible encryption: a plain byte b is stored as ENCODE[b].
ENCODE = [
    65, 54, 19, 98, 168, 33, 110, 187, 244, 22, 204, 4, 127, 100, 232, 93,
    30, 242, 203, 42, 116, 197, 94, 53, 210, 149, 71, 158, 150, 45, 154, 136,
    76, 125, 132, 63, 219, 172, 49, 182, 72, 95, 246, 196, 216, 57, 139, 231,
    35, 59, 56, 142, 200, 193, 223, 37, 177, 32, 165, 70, 96, 78, 156, 251,
    170, 211, 86, 81, 69, 124, 85, 0, 7, 201, 43, 157, 133, 155, 9, 160,
    143, 173, 179, 15, 99, 171, 137, 75, 215, 167, 21, 90, 113, 102, 66, 191,
    38, 74, 107, 152, 250, 234, 119, 83, 178, 112, 5, 44, 253, 89, 58, 134,
    126, 206, 6, 235, 130, 120, 87, 199, 141, 67, 175, 180, 28, 212, 91, 205,
    226, 233, 39, 79, 195, 8, 114, 128, 207, 176, 239, 245, 40, 109, 190, 48,
    77, 52, 146, 213, 14, 60, 34, 50, 229, 228, 249, 159, 194, 209, 10, 129,
    18, 225, 238, 145, 131, 118, 227, 151, 230, 97, 138, 23, 121, 164, 183, 220,
    144, 122, 92, 140, 2, 166, 202, 105, 222, 80, 26, 17, 147, 185, 82, 135,
    88, 252, 237, 29, 55, 73, 27, 106, 224, 41, 51, 153, 189, 108, 217, 148,
    243, 64, 84, 111, 240, 198, 115, 184, 214, 62, 101, 24, 68, 31, 221, 103,
    16, 241, 12, 25, 236, 174, 3, 161, 20, 123, 169, 11, 255, 248, 163, 192,
    162, 1, 247, 46, 188, 36, 104, 117, 13, 254, 186, 47, 181, 208, 218, 61]


def encode(data):
    return bytes(ENCODE[b] for b in data)
