/* Outlook personal folder files (32-bit layout): the block and node B-trees, heaps on
 * nodes with their property and table contexts, the folder tree, and the entries made of
 * each mail message's bodies and attachments. */
#include "installer/archive/formats/pst.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include "installer/archive/archive_util.h"

namespace {

/* The decode permutation of the compressible encryption. */
const unsigned char kDecode[256] = {
    0x47, 0xF1, 0xB4, 0xE6, 0x0B, 0x6A, 0x72, 0x48, 0x85, 0x4E, 0x9E, 0xEB, 0xE2, 0xF8, 0x94, 0x53,
    0xE0, 0xBB, 0xA0, 0x02, 0xE8, 0x5A, 0x09, 0xAB, 0xDB, 0xE3, 0xBA, 0xC6, 0x7C, 0xC3, 0x10, 0xDD,
    0x39, 0x05, 0x96, 0x30, 0xF5, 0x37, 0x60, 0x82, 0x8C, 0xC9, 0x13, 0x4A, 0x6B, 0x1D, 0xF3, 0xFB,
    0x8F, 0x26, 0x97, 0xCA, 0x91, 0x17, 0x01, 0xC4, 0x32, 0x2D, 0x6E, 0x31, 0x95, 0xFF, 0xD9, 0x23,
    0xD1, 0x00, 0x5E, 0x79, 0xDC, 0x44, 0x3B, 0x1A, 0x28, 0xC5, 0x61, 0x57, 0x20, 0x90, 0x3D, 0x83,
    0xB9, 0x43, 0xBE, 0x67, 0xD2, 0x46, 0x42, 0x76, 0xC0, 0x6D, 0x5B, 0x7E, 0xB2, 0x0F, 0x16, 0x29,
    0x3C, 0xA9, 0x03, 0x54, 0x0D, 0xDA, 0x5D, 0xDF, 0xF6, 0xB7, 0xC7, 0x62, 0xCD, 0x8D, 0x06, 0xD3,
    0x69, 0x5C, 0x86, 0xD6, 0x14, 0xF7, 0xA5, 0x66, 0x75, 0xAC, 0xB1, 0xE9, 0x45, 0x21, 0x70, 0x0C,
    0x87, 0x9F, 0x74, 0xA4, 0x22, 0x4C, 0x6F, 0xBF, 0x1F, 0x56, 0xAA, 0x2E, 0xB3, 0x78, 0x33, 0x50,
    0xB0, 0xA3, 0x92, 0xBC, 0xCF, 0x19, 0x1C, 0xA7, 0x63, 0xCB, 0x1E, 0x4D, 0x3E, 0x4B, 0x1B, 0x9B,
    0x4F, 0xE7, 0xF0, 0xEE, 0xAD, 0x3A, 0xB5, 0x59, 0x04, 0xEA, 0x40, 0x55, 0x25, 0x51, 0xE5, 0x7A,
    0x89, 0x38, 0x68, 0x52, 0x7B, 0xFC, 0x27, 0xAE, 0xD7, 0xBD, 0xFA, 0x07, 0xF4, 0xCC, 0x8E, 0x5F,
    0xEF, 0x35, 0x9C, 0x84, 0x2B, 0x15, 0xD5, 0x77, 0x34, 0x49, 0xB6, 0x12, 0x0A, 0x7F, 0x71, 0x88,
    0xFD, 0x9D, 0x18, 0x41, 0x7D, 0x93, 0xD8, 0x58, 0x2C, 0xCE, 0xFE, 0x24, 0xAF, 0xDE, 0xB8, 0x36,
    0xC8, 0xA1, 0x80, 0xA6, 0x99, 0x98, 0xA8, 0x2F, 0x0E, 0x81, 0x65, 0x73, 0xE4, 0xC2, 0xA2, 0x8A,
    0xD4, 0xE1, 0x11, 0xD0, 0x08, 0x8B, 0x2A, 0xF2, 0xED, 0x9A, 0x64, 0x3F, 0xC1, 0x6C, 0xF9, 0xEC,
};

const uint32_t kPage = 512;
const unsigned kMaxDepth = 16;
const uint32_t kBlockMax = 65535;
const uint32_t kNidStore = 0x21;
const uint32_t kNidAttachTable = 0x671;
const size_t kText = 1024;
/* ArchiveEntry::method of the entry that stands for a damaged B-tree: no heap id has any of
 * its low five bits set */
const uint32_t kDamaged = 1;

enum { PT_LONG = 3, PT_OBJECT = 13, PT_STRING8 = 30, PT_BINARY = 258 };

struct BlockRef {
    uint32_t bid, pos;
    uint16_t size;
};
/* A node-tree entry; in a message's subnode list `parent` names the owner instead (the
 * list index + 1 of the subnode whose block listed it, 0 for the message's own). */
struct NodeRef {
    uint32_t nid, bidData, bidSub, parent;
};

/* A growing array allocated through the file-operations table. */
template <typename T> struct Vec {
    T *items = nullptr;
    uint32_t count = 0, capacity = 0;
    bool push(const T &v, const ArchiveFileOps *fops)
    {
        if (count == capacity) {
            uint32_t cap = capacity ? capacity * 2 : 16;
            T *grown = static_cast<T *>(FIO_realloc(items, sizeof(T) * cap, fops));
            if (!grown)
                return false;
            items = grown;
            capacity = cap;
        }
        items[count++] = v;
        return true;
    }
    void release(const ArchiveFileOps *fops)
    {
        FIO_free(items, fops);
        items = nullptr;
        count = capacity = 0;
    }
};

struct PstAttachment {
    uint32_t size, dataBid, rowId, dataRef, heapId;
    char name[kText];
};

struct PstFolder {
    uint32_t nid, parent;
    bool named;
    char name[kText];
};

/* Where a body lies: a block (or data tree) and, for a heap allocation, its heap id. */
struct Place {
    bool present;
    uint32_t bid, heapId, size;
};

struct PstState {
    ArchiveCommonState common;
    void *file;
    /* listing */
    bool listed;
    int damage;          /* why the B-tree walk stopped early (AERR_*), 0 when it did not */
    bool damageListed;
    uint32_t fileLength;
    unsigned crypt;
    Vec<BlockRef> blocks;
    Vec<NodeRef> nodes;
    Vec<uint32_t> visited; /* open-addressed set of page positions + 1 */
    Vec<PstFolder> folders;
    bool haveTree;
    uint32_t rootNid;
    uint32_t nextNode;
    uint32_t counter;
    uint32_t curNid, curParent; /* the node being read */
    /* the current message */
    bool isMail;
    bool stop;
    char subject[kText], sender[kText];
    bool haveSubject, haveSender;
    Place body, html;
    Vec<PstAttachment> attachments;
    int32_t current; /* attachment being filled, -1 none */
    Vec<NodeRef> subnodes;
    const char *folder;
    unsigned pending; /* 0 body, 1 html, 2.. attachments */
    /* buffers */
    unsigned char heap[kBlockMax];
    unsigned char sub[kBlockMax];
    unsigned char data[kBlockMax];
    unsigned char tree[kBlockMax];
};

void releaseList(PstState *st)
{
    const ArchiveFileOps *fops = st->common.fops;
    st->blocks.release(fops);
    st->nodes.release(fops);
    st->visited.release(fops);
    st->folders.release(fops);
    st->attachments.release(fops);
    st->subnodes.release(fops);
    st->listed = false;
}

void releasePst(void *state, const ArchiveFileOps *) { releaseList(static_cast<PstState *>(state)); }

/* ---- blocks ---- */

const BlockRef *findBlock(const PstState *st, uint32_t bid)
{
    const BlockRef *b = st->blocks.items, *e = b + st->blocks.count;
    const BlockRef *it = std::lower_bound(b, e, bid, [](const BlockRef &r, uint32_t v) {
        return r.bid < v;
    });
    return it != e && it->bid == bid ? it : nullptr;
}

/* Reads a block into buf (kBlockMax bytes), decoded when it is an encrypted data block.
 * Returns its length, 0 when it is unknown or unreadable. */
uint32_t readBlock(PstState *st, uint32_t bid, unsigned char *buf)
{
    const BlockRef *b = findBlock(st, bid);
    if (!b || b->size == 0 || b->pos < kPage || b->pos >= st->fileLength)
        return 0;
    if (FIO_fseek(st->file, static_cast<long>(b->pos), SEEK_SET, st->common.fops) != 0 ||
        FIO_fread(buf, 1, b->size, st->file, st->common.fops) != b->size)
        return 0;
    if (st->crypt == 1 && !(bid & 2))
        pstDecodePermute(buf, b->size);
    return b->size;
}

/* ---- B-trees ---- */

/* Adds pos to the set of visited pages: false when it was there (or memory ran out). */
bool visitOnce(PstState *st, uint32_t pos)
{
    Vec<uint32_t> &set = st->visited;
    const ArchiveFileOps *fops = st->common.fops;
    if ((set.count + 1) * 2 > set.capacity) {
        uint32_t cap = set.capacity ? set.capacity * 2 : 64;
        uint32_t *grown = static_cast<uint32_t *>(FIO_calloc(cap, sizeof(uint32_t), fops));
        if (!grown)
            return false;
        for (uint32_t i = 0; i < set.capacity; i++) {
            uint32_t v = set.items[i];
            if (!v)
                continue;
            uint32_t h = (v * 2654435761u) & (cap - 1);
            while (grown[h])
                h = (h + 1) & (cap - 1);
            grown[h] = v;
        }
        FIO_free(set.items, fops);
        set.items = grown;
        set.capacity = cap;
    }
    uint32_t v = pos + 1, h = (v * 2654435761u) & (set.capacity - 1);
    while (set.items[h]) {
        if (set.items[h] == v)
            return false;
        h = (h + 1) & (set.capacity - 1);
    }
    set.items[h] = v;
    set.count++;
    return true;
}

/* Walks the B-tree below the page at pos, adding the leaves of type `type` (0x80 blocks,
 * 0x81 nodes) until a page is damaged. Returns 0, 8 for a page out of range or unreadable,
 * 11 for a page of another type, a bad count, a page met twice or a tree too deep, 1
 * without memory. */
int readBtree(PstState *st, uint32_t pos, unsigned type, unsigned depth)
{
    const ArchiveFileOps *fops = st->common.fops;
    if (depth > kMaxDepth)
        return AERR_BAD_DATA;
    if (pos < kPage || st->fileLength < kPage || pos > st->fileLength - kPage)
        return AERR_BAD_HEADER;
    if (!visitOnce(st, pos))
        return AERR_BAD_DATA;
    unsigned char p[kPage];
    if (FIO_fseek(st->file, static_cast<long>(pos), SEEK_SET, fops) != 0 ||
        FIO_fread(p, 1, kPage, st->file, fops) != kPage)
        return AERR_BAD_HEADER;
    const unsigned count = p[496], max = p[497], level = p[499], ptype = p[500];
    /* a page of the other tree (or of no tree) where this tree's page belongs, or a count
     * that the page cannot hold, is damage: what lies below it is lost */
    const unsigned room = level > 0 || type == 0x80 ? 496 / 12 : 496 / 16;
    if (ptype != type || p[501] != ptype || count == 0 || count > max || count > room)
        return AERR_BAD_DATA;
    if (level > 0) {
        for (unsigned i = 0; i < count; i++) {
            const unsigned char *e = p + 12 * i;
            if (getDwordLE(e) == 0)
                break;
            int rc = readBtree(st, getDwordLE(e + 8), type, depth + 1);
            if (rc != AERR_OK)
                return rc;
        }
        return AERR_OK;
    }
    if (type == 0x80) {
        for (unsigned i = 0; i < count; i++) {
            const unsigned char *e = p + 12 * i;
            BlockRef b = {getDwordLE(e), getDwordLE(e + 4), static_cast<uint16_t>(getWordLE(e + 8))};
            if (!st->blocks.push(b, fops))
                return AERR_MEMORY;
        }
    } else {
        for (unsigned i = 0; i < count; i++) {
            const unsigned char *e = p + 16 * i;
            NodeRef n = {getDwordLE(e), getDwordLE(e + 4), getDwordLE(e + 8), getDwordLE(e + 12)};
            if (!st->nodes.push(n, fops))
                return AERR_MEMORY;
        }
    }
    return AERR_OK;
}

/* Reads the header and both B-trees. False when the file is no personal folder file of the
 * 32-bit layout. A header cut short or a damaged B-tree page leaves its code in st->damage
 * and keeps what both trees gave up to the damage, so that the messages still reachable
 * are listed and the loss is reported after them. */
bool startListing(PstState *st)
{
    const ArchiveFileOps *fops = st->common.fops;
    releaseList(st);
    st->listed = true;
    st->damage = AERR_OK;
    st->damageListed = false;
    st->haveTree = false;
    st->rootNid = 0;
    st->nextNode = 0;
    st->counter = 0;
    unsigned char head[512];
    if (FIO_fseek(st->file, 0, SEEK_SET, fops) != 0)
        return false;
    size_t got = FIO_fread(head, 1, 512, st->file, fops);
    if (got < 512) {
        if (got < 4 || memcmp(head, "!BDN", 4) != 0)
            return false;
        st->damage = AERR_BAD_HEADER;
        return true;
    }
    /* versions 14 and 15 are the 32-bit layout, 23 and above the 64-bit one */
    if (head[10] != 14 && head[10] != 15)
        return false;
    st->crypt = head[461];
    st->fileLength = FIO_fgetfilesize(st->file, fops);
    int rc = readBtree(st, getDwordLE(head + 196), 0x80, 0);
    int nodes = readBtree(st, getDwordLE(head + 188), 0x81, 0);
    st->damage = rc != AERR_OK ? rc : nodes;
    std::stable_sort(st->blocks.items, st->blocks.items + st->blocks.count,
                     [](const BlockRef &a, const BlockRef &b) { return a.bid < b.bid; });
    return true;
}

/* ---- heaps ---- */

/* The allocation of heap id hid in the heap block: false unless it is a heap id of the
 * first block whose allocation is non-empty and inside the block. */
bool heapAlloc(const unsigned char *blk, uint32_t len, uint32_t hid, const unsigned char **p,
               uint32_t *n)
{
    if ((hid & 0x1F) != 0 || (hid >> 16) != 0 || len < 12)
        return false;
    uint32_t index = (hid >> 5) & 0x7FF;
    uint32_t map = getWordLE(blk);
    if (index == 0 || map + 4 > len)
        return false;
    uint32_t allocs = getWordLE(blk + map);
    if (index > allocs || map + 4 + 2 * (allocs + 1) > len)
        return false;
    uint32_t start = getWordLE(blk + map + 4 + 2 * (index - 1));
    uint32_t end = getWordLE(blk + map + 4 + 2 * index);
    if (start >= end || end > len)
        return false;
    *p = blk + start;
    *n = end - start;
    return true;
}

void copyText(char *dst, const unsigned char *src, uint32_t n)
{
    uint32_t k = 0;
    while (k < n && k < kText - 1 && src[k])
        k++;
    memcpy(dst, src, k);
    dst[k] = '\0';
}

/* A subnode of the message by id. The list is flat, yet the subnodes below one subnode
 * (an attachment's own) may reuse ids of others: those of owner (an index + 1 in the list,
 * 0 for the message's own) are searched first. */
const NodeRef *findSubnode(const PstState *st, uint32_t nid, uint32_t owner = 0)
{
    for (uint32_t i = 0; owner && i < st->subnodes.count; i++)
        if (st->subnodes.items[i].nid == nid && st->subnodes.items[i].parent == owner)
            return &st->subnodes.items[i];
    for (uint32_t i = 0; i < st->subnodes.count; i++)
        if (st->subnodes.items[i].nid == nid)
            return &st->subnodes.items[i];
    return nullptr;
}

/* A value given as a subnode: its data block and size (a data tree's total). */
void placeFromSubnode(PstState *st, uint32_t nid, Place *place)
{
    const NodeRef *n = findSubnode(st, nid);
    if (!n)
        return;
    place->present = true;
    place->bid = n->bidData;
    place->heapId = 0;
    place->size = 0;
    const BlockRef *b = findBlock(st, n->bidData);
    if (!b)
        return;
    if (!(n->bidData & 2)) {
        place->size = b->size;
    } else if (readBlock(st, n->bidData, st->tree) >= 8) {
        place->size = getDwordLE(st->tree + 4);
    }
}

/* The node being read becomes a folder below its parent, or names the tree's root. */
void addFolder(PstState *st, const unsigned char *name, uint32_t n)
{
    for (uint32_t i = 0; i < st->folders.count; i++) {
        if (st->folders.items[i].nid == st->curParent) {
            PstFolder f;
            memset(&f, 0, sizeof f);
            f.nid = st->curNid;
            f.parent = st->curParent;
            copyText(f.name, name, n);
            st->folders.push(f, st->common.fops);
            return;
        }
    }
    PstFolder &root = st->folders.items[0];
    if (st->curNid == root.nid && !root.named) {
        copyText(root.name, name, n);
        root.named = true;
    }
}

PstAttachment *currentAttachment(PstState *st)
{
    return st->current >= 0 ? &st->attachments.items[st->current] : nullptr;
}

/* Acts on one property of the node being read; heap is the block holding its heap. */
void handleProperty(PstState *st, const unsigned char *heap, uint32_t heapLen, uint32_t heapBid,
                    unsigned type, unsigned id, uint32_t value)
{
    const unsigned char *p = nullptr;
    uint32_t n = 0;
    const bool inHeap = heapAlloc(heap, heapLen, value, &p, &n);
    PstAttachment *att = currentAttachment(st);
    if (type == PT_LONG) {
        if (id == 0x0E20) {
            if (!att) {
                PstAttachment a;
                memset(&a, 0, sizeof a);
                if (!st->attachments.push(a, st->common.fops))
                    return;
                st->current = static_cast<int32_t>(st->attachments.count - 1);
                att = currentAttachment(st);
            }
            att->size = value;
        } else if (id == 0x67F2 && att) {
            att->rowId = value;
        }
        return;
    }
    if (type == PT_BINARY) {
        if (id == 0x35E0 && !st->haveTree && inHeap && n >= 24) {
            PstFolder root;
            memset(&root, 0, sizeof root);
            root.nid = getDwordLE(p + 20);
            if (st->folders.push(root, st->common.fops)) {
                st->haveTree = true;
                st->rootNid = root.nid;
            }
        } else if (id == 0x3701 && att) {
            att->dataRef = value;
            if (inHeap) {
                att->dataBid = heapBid;
                att->heapId = value;
            }
        }
        return;
    }
    if (type != PT_STRING8)
        return;
    switch (id) {
    case 0x001A: {
        char cls[kText];
        if (!inHeap)
            return;
        copyText(cls, p, n);
        if (strlen(cls) > 8 && strncasecmp(cls, "IPM.Note", 8) != 0) {
            st->isMail = false;
            st->stop = true;
        }
        return;
    }
    case 0x0037:
    case 0x0070:
        if (inHeap && (id == 0x0070 || !st->haveSubject)) {
            copyText(st->subject, p, n);
            st->haveSubject = true;
        }
        return;
    case 0x0065:
        if (inHeap && !st->haveSender) {
            copyText(st->sender, p, n);
            st->haveSender = true;
        }
        return;
    case 0x1000:
    case 0x1013: {
        Place *place = id == 0x1000 ? &st->body : &st->html;
        if (inHeap) {
            *place = {true, heapBid, value, n};
        } else if (value & 0x1F) {
            placeFromSubnode(st, value, place);
        }
        return;
    }
    case 0x3001:
        if (st->haveTree && !att && inHeap) {
            addFolder(st, p, n);
            st->isMail = false;
            st->stop = true;
        }
        return;
    case 0x3704:
    case 0x3707:
        if (att && inHeap && (id == 0x3707 || att->name[0] == '\0'))
            copyText(att->name, p, n);
        return;
    default:
        return;
    }
}

/* ---- contexts ---- */

/* Handles the records of a property context in heap (the data block bid). */
void readPropertyContext(PstState *st, const unsigned char *heap, uint32_t len, uint32_t bid)
{
    const unsigned char *bth = nullptr, *rec = nullptr;
    uint32_t n = 0, m = 0;
    if (!heapAlloc(heap, len, getDwordLE(heap + 4), &bth, &n) || n < 8 || bth[0] != 0xB5 ||
        bth[1] != 2 || bth[3] != 0)
        return;
    if (!heapAlloc(heap, len, getDwordLE(bth + 4), &rec, &m))
        return;
    for (uint32_t i = 0; i + 8 <= m && !st->stop; i += 8)
        handleProperty(st, heap, len, bid, getWordLE(rec + i + 2), getWordLE(rec + i),
                       getDwordLE(rec + i + 4));
}

/* Handles the rows of a table context column by column. */
void readTableContext(PstState *st, const unsigned char *heap, uint32_t len, uint32_t bid)
{
    const unsigned char *info = nullptr, *bth = nullptr, *index = nullptr, *rows = nullptr;
    uint32_t infoLen = 0, bthLen = 0, indexLen = 0, rowsLen = 0;
    if (!heapAlloc(heap, len, getDwordLE(heap + 4), &info, &infoLen) || infoLen < 22 ||
        info[0] != 0x7C || info[1] == 0 || infoLen < 22u + 8u * info[1])
        return;
    const unsigned cols = info[1];
    const uint32_t rowSize = getWordLE(info + 8);
    if (rowSize == 0 ||
        !heapAlloc(heap, len, getDwordLE(info + 10), &bth, &bthLen) || bthLen < 8 ||
        bth[0] != 0xB5 || bth[1] != 4)
        return;
    uint32_t rowCount = 0;
    if (getDwordLE(bth + 4) != 0) {
        if (!heapAlloc(heap, len, getDwordLE(bth + 4), &index, &indexLen))
            return;
        rowCount = indexLen / 6;
    }
    if (rowCount == 0 || !heapAlloc(heap, len, getDwordLE(info + 14), &rows, &rowsLen))
        return;
    for (uint32_t r = 0; r < rowCount && !st->stop; r++) {
        if (uint64_t{r + 1} * rowSize > rowsLen)
            break;
        const unsigned char *row = rows + r * rowSize;
        for (unsigned c = 0; c < cols && !st->stop; c++) {
            const unsigned char *d = info + 22 + 8 * c;
            uint32_t ib = getWordLE(d + 4), cb = d[6];
            if (cb != 4 || ib + cb > rowSize)
                continue;
            handleProperty(st, heap, len, bid, getWordLE(d), getWordLE(d + 2),
                           getDwordLE(row + ib));
        }
        st->current = -1;
    }
}

enum { ANY_CONTEXT = 0, PROPERTY_CONTEXT = 0xBC, TABLE_CONTEXT = 0x7C };

/* Reads the heap of a node's data block (the first block of a data tree) into st->heap
 * and handles it as a property or table context; `only` limits it to one kind. */
void readContext(PstState *st, uint32_t bid, unsigned only = ANY_CONTEXT)
{
    uint32_t len = readBlock(st, bid, st->heap);
    if (len >= 8 && (bid & 2)) {
        uint32_t first = st->heap[0] == 1 && getWordLE(st->heap + 2) > 0 ? getDwordLE(st->heap + 8) : 0;
        bid = first;
        len = first && !(first & 2) ? readBlock(st, first, st->heap) : 0;
    }
    if (len < 12 || st->heap[2] != 0xEC || (only != ANY_CONTEXT && st->heap[3] != only))
        return;
    if (st->heap[3] == 0xBC)
        readPropertyContext(st, st->heap, len, bid);
    else if (st->heap[3] == 0x7C)
        readTableContext(st, st->heap, len, bid);
}

/* Adds the entries of the subnode block bid (and of the blocks below it) to the list. */
bool readSubnodes(PstState *st, uint32_t bid, uint32_t owner, unsigned depth, Vec<uint32_t> *seen)
{
    if (depth > kMaxDepth)
        return false;
    for (uint32_t i = 0; i < seen->count; i++)
        if (seen->items[i] == bid)
            return false;
    if (!seen->push(bid, st->common.fops))
        return false;
    uint32_t len = readBlock(st, bid, st->sub);
    if (len < 4 || getWordLE(st->sub) != 0x0002)
        return true;
    /* this block's entries first, then the blocks below them (which reuse the buffer) */
    const uint32_t first = st->subnodes.count;
    uint32_t count = getWordLE(st->sub + 2);
    for (uint32_t i = 0; i < count && 4 + 12 * (i + 1) <= len; i++) {
        const unsigned char *e = st->sub + 4 + 12 * i;
        NodeRef n = {getDwordLE(e), getDwordLE(e + 4) & ~1u, getDwordLE(e + 8) & ~1u, owner};
        if (!st->subnodes.push(n, st->common.fops))
            return false;
    }
    const uint32_t last = st->subnodes.count;
    for (uint32_t i = first; i < last; i++) {
        uint32_t below = st->subnodes.items[i].bidSub;
        if (below && !readSubnodes(st, below, i + 1, depth + 1, seen))
            return false;
    }
    return true;
}

void clearMessage(PstState *st)
{
    st->isMail = true;
    st->stop = false;
    st->subject[0] = st->sender[0] = '\0';
    st->haveSubject = st->haveSender = false;
    st->body = Place{false, 0, 0, 0};
    st->html = Place{false, 0, 0, 0};
    st->attachments.count = 0;
    st->subnodes.count = 0;
    st->current = -1;
    st->pending = 0;
    st->folder = nullptr;
}

/* Reads one node as a message; true when it gave a body or an attachment. */
bool readMessage(PstState *st, const NodeRef &node)
{
    clearMessage(st);
    st->curNid = node.nid;
    st->curParent = node.parent;
    if (node.bidSub) {
        Vec<uint32_t> seen;
        bool ok = readSubnodes(st, node.bidSub, 0, 0, &seen);
        seen.release(st->common.fops);
        if (!ok)
            return false;
    }
    readContext(st, node.bidData);
    if (!st->isMail)
        return false;
    st->stop = false;
    const NodeRef *table = findSubnode(st, kNidAttachTable);
    if (table) {
        readContext(st, table->bidData, TABLE_CONTEXT);
        st->current = -1;
        for (uint32_t i = 0; i < st->attachments.count; i++) {
            const NodeRef *a = findSubnode(st, st->attachments.items[i].rowId);
            if (!a)
                continue;
            st->current = static_cast<int32_t>(i);
            st->stop = false;
            /* a property context: a table here could add attachments without end */
            readContext(st, a->bidData, PROPERTY_CONTEXT);
            PstAttachment &att = st->attachments.items[i];
            if ((att.dataRef & 0x1F) != 0) {
                const NodeRef *d =
                    findSubnode(st, att.dataRef, static_cast<uint32_t>(a - st->subnodes.items) + 1);
                if (d) {
                    att.dataBid = d->bidData;
                    att.heapId = 0;
                }
            }
        }
        st->current = -1;
    }
    for (uint32_t i = 0; i < st->folders.count; i++) {
        if (st->folders.items[i].nid == node.parent) {
            st->folder = st->folders.items[i].name;
            break;
        }
    }
    return st->body.present || st->html.present || st->attachments.count > 0;
}

/* ---- names ---- */

void makeEntryName(const PstState *st, const char *ext, char *out)
{
    char counter[16];
    snprintf(counter, sizeof counter, "%u", st->counter % 10000);
    const char *folder = st->folder;
    const char *subject = st->haveSubject ? st->subject : nullptr;
    const char *sender = st->haveSender ? st->sender : nullptr;
    unsigned parts = (folder != nullptr) + (subject != nullptr) + (sender != nullptr) + (ext != nullptr);
    size_t budget = 1010;
    if (folder)
        budget = 1001;
    if (subject)
        budget = folder ? 991 : 1000;
    if (sender)
        budget -= 7;
    if (parts == 0) {
        snprintf(out, 1024, "%s", counter);
        return;
    }
    const int cut = static_cast<int>(budget / parts);
    int n = snprintf(out, 1024, "Mailbox_");
    if (folder)
        n += snprintf(out + n, 1024 - n, "[Folder:%.*s]", cut, folder);
    if (subject)
        n += snprintf(out + n, 1024 - n, "[Subject:%.*s]", cut, subject);
    if (sender)
        n += snprintf(out + n, 1024 - n, "[From:%.*s]", cut, sender);
    n += snprintf(out + n, 1024 - n, "%s", counter);
    if (ext && ext[0])
        snprintf(out + n, 1024 - n, ".%.*s", cut, ext);
    for (char *p = out; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '/' || c == '\\' || c < 0x20 || c > 0x7E)
            *p = ' ';
    }
}

/* Fills entry with the next pending item of the current message: false when none. */
bool emitPending(PstState *st, ArchiveEntry *entry)
{
    for (;;) {
        unsigned k = st->pending;
        if (k >= 2 + st->attachments.count)
            return false;
        st->pending++;
        if (k < 2) {
            const Place &p = k == 0 ? st->body : st->html;
            if (!p.present)
                continue;
            makeEntryName(st, k == 0 ? "txt" : "html", entry->name);
            entry->offset = p.bid;
            entry->method = p.heapId;
            entry->size = entry->packedSize = p.size;
        } else {
            const PstAttachment &a = st->attachments.items[k - 2];
            makeEntryName(st, a.name, entry->name);
            entry->offset = a.dataBid;
            entry->method = a.heapId;
            entry->size = entry->packedSize = a.size;
        }
        entry->kind = ENTRY_FILE;
        st->counter++;
        return true;
    }
}

/* ---- output ---- */

int writeLimited(PstState *st, void *out, const unsigned char *data, uint32_t n)
{
    uint32_t room = archive_limit_room(&st->common, n);
    if (room && FIO_fwrite(data, 1, room, out, st->common.fops) != room)
        return AERR_WRITE;
    int rc = archive_progress_add(&st->common, room);
    if (rc != AERR_OK)
        return rc;
    return room < n ? AERR_SIZE_LIMIT : AERR_OK;
}

int writeEntry(PstState *st, const ArchiveEntry *entry, void *out)
{
    const uint32_t bid = entry->offset;
    if (!(bid & 2)) {
        uint32_t len = readBlock(st, bid, st->data);
        if (len == 0)
            return findBlock(st, bid) ? AERR_READ : AERR_NOT_FOUND;
        if (entry->method == 0)
            return writeLimited(st, out, st->data, len);
        const unsigned char *p = nullptr;
        uint32_t n = 0;
        if (!heapAlloc(st->data, len, entry->method, &p, &n))
            return AERR_BAD_DATA;
        return writeLimited(st, out, p, n);
    }
    uint32_t len = readBlock(st, bid, st->tree);
    if (len < 8)
        return AERR_READ;
    if (st->tree[0] != 1 || st->tree[1] != 1)
        return AERR_METHOD;
    uint32_t count = getWordLE(st->tree + 2);
    for (uint32_t i = 0; i < count; i++) {
        if (8 + 4 * (i + 1) > len)
            return AERR_BAD_DATA;
        uint32_t child = getDwordLE(st->tree + 8 + 4 * i);
        if (child & 2)
            return AERR_METHOD;
        uint32_t n = readBlock(st, child, st->data);
        if (n == 0)
            continue;
        int rc = writeLimited(st, out, st->data, n);
        if (rc != AERR_OK)
            return rc;
    }
    return AERR_OK;
}

} // namespace

void pstDecodePermute(unsigned char *buffer, size_t n)
{
    for (size_t i = 0; i < n; i++)
        buffer[i] = kDecode[buffer[i]];
}

int pstListNext(void *file, ArchiveScanState *scan, ArchiveEntry *entry, const ArchiveFileOps *fops)
{
    if (!scan || !scan->handle || !scan->handle->formatState)
        return 0;
    PstState *st = static_cast<PstState *>(scan->handle->formatState);
    st->file = file;
    memset(entry->name, 0, sizeof entry->name);
    entry->crc = entry->flags = 0;
    if (FIO_ftell(file, fops) == 0 && !startListing(st)) {
        releaseList(st);
        return 0;
    }
    if (!st->listed)
        return 0;
    for (;;) {
        if (emitPending(st, entry)) {
            /* the listing keeps its place in the state; a non-zero position tells the next
             * call that it continues */
            FIO_fseek(file, 1, SEEK_SET, fops);
            return 1;
        }
        if (st->nextNode >= st->nodes.count) {
            clearMessage(st);
            if (st->damage == AERR_OK || st->damageListed)
                return 0;
            /* the messages lost to the damage: one entry without a name, whose extraction
             * fails with the damage's code */
            st->damageListed = true;
            entry->name[0] = '\0';
            entry->kind = ENTRY_FILE;
            entry->offset = 0;
            entry->method = kDamaged;
            entry->size = entry->packedSize = 0;
            FIO_fseek(file, 1, SEEK_SET, fops);
            return 1;
        }
        const NodeRef node = st->nodes.items[st->nextNode++];
        if (node.nid != kNidStore && node.parent == 0)
            continue;
        if (!readMessage(st, node))
            st->pending = 2 + st->attachments.count;
    }
}

int pstExtract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir, const char *outName)
{
    int rc = archive_extract_checks(handle, entry);
    if (rc != AERR_OK)
        return rc;
    PstState *st = static_cast<PstState *>(handle->formatState);
    if (!st->listed)
        return AERR_NOT_FOUND;
    if (entry->method == kDamaged)
        return st->damage != AERR_OK ? st->damage : AERR_BAD_DATA;
    st->file = handle->file;
    rc = archive_progress_start(&st->common, entry->size);
    if (rc != AERR_OK)
        return rc;
    char path[1024];
    if (archive_output_path(destDir, entry->name, outName, path) != AERR_OK)
        return AERR_CREATE;
    void *out = openCreatingDirs(path, "wb", handle->fops);
    if (!out)
        return AERR_CREATE;
    rc = writeEntry(st, entry, out);
    if (FIO_fclose(out, handle->fops) != 0 && rc == AERR_OK)
        rc = AERR_WRITE;
    if (rc == AERR_OK)
        rc = archive_progress_done(&st->common);
    return rc;
}

const ArchiveFormat kPstFormat = {pstListNext, pstExtract, sizeof(PstState), releasePst};
