/* RAR archives: marker search (also behind self-extractors), block search, listing, solid
 * chains, the refusals, the stored copy, and the Huffman tables and bit input that both
 * decoders share. */
#include "installer/archive/formats/rar.h"

#include <stdio.h>
#include <string.h>

#include "installer/archive/archive_util.h"

namespace {

const unsigned char kMarker[7] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
const uint8_t TYPE_MARKER = 0x72;
const uint8_t TYPE_MAIN = 0x73;
const uint8_t TYPE_FILE = 0x74;
const uint8_t TYPE_END = 0x7B;
const uint16_t FLAG_SPLIT_BEFORE = 0x0001, FLAG_SPLIT_AFTER = 0x0002, FLAG_ENCRYPTED = 0x0004,
               FLAG_SOLID = 0x0010, FLAG_LONG = 0x8000, FLAG_DIR_MASK = 0x00E0;
const uint16_t MAIN_SOLID = 0x0008, MAIN_HEADERS_ENCRYPTED = 0x0080;
const uint16_t END_REV_SPACE = 0x0004;
/* ArchiveEntry::method of the entry that stands for a damaged main header, and of the one
 * that stands for an archive cut short before its first block */
const uint32_t kMainDamaged = 1, kMainCut = 2;
/* ArchiveEntry::method of an entry whose name was longer than the 1023 bytes kept */
const uint32_t kNameCut = 3;

bool seekTo(void *file, uint64_t pos, const ArchiveFileOps *fops)
{
    return pos <= 0x7FFFFFFFu && FIO_fseek(file, static_cast<long>(pos), SEEK_SET, fops) == 0;
}

/* A symbolic link stored by a UNIX RAR (host 3, mode S_IFLNK in the attributes): its data
 * are the link's target, not a file's bytes. */
bool isUnixLink(const RarBlockHeader &h)
{
    return h.hostOs == 3 && (h.attr & 0170000) == 0120000;
}

void parseHeader(const unsigned char *b, RarBlockHeader *h)
{
    h->headCrc = static_cast<uint16_t>(getWordLE(b));
    h->headType = b[2];
    h->headFlags = static_cast<uint16_t>(getWordLE(b + 3));
    h->headSize = static_cast<uint16_t>(getWordLE(b + 5));
    h->packSize = getDwordLE(b + 7);
    h->unpSize = getDwordLE(b + 11);
    h->hostOs = b[15];
    h->fileCrc = getDwordLE(b + 16);
    h->ftime = getDwordLE(b + 20);
    h->unpVer = b[24];
    h->method = b[25];
    h->nameSize = static_cast<uint16_t>(getWordLE(b + 26));
    h->attr = getDwordLE(b + 28);
}

/* The header CRC of the block that starts at pos: the low 16 bits of the CRC-32 of its
 * first `length` bytes after the CRC field. The file position is left inside or at the end
 * of the header. */
bool headerCrcMatches(void *file, uint32_t pos, const RarBlockHeader &h, uint32_t length,
                      const ArchiveFileOps *fops)
{
    if (length < 7 || length > h.headSize || !seekTo(file, static_cast<uint64_t>(pos) + 2, fops))
        return false;
    unsigned char buf[4096];
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t left = length - 2u; left > 0;) {
        uint32_t n = left < sizeof buf ? left : static_cast<uint32_t>(sizeof buf);
        if (FIO_fread(buf, 1, n, file, fops) != n)
            return false;
        crc = updateCRC32_kspack(crc, buf, n);
        left -= n;
    }
    return ((crc ^ 0xFFFFFFFFu) & 0xFFFF) == h.headCrc;
}

/* The same over the whole header (a comment inside a main or file header included). */
bool headerCrcMatches(void *file, uint32_t pos, const RarBlockHeader &h,
                      const ArchiveFileOps *fops)
{
    return headerCrcMatches(file, pos, h, h.headSize, fops);
}

/* Whether a block that is no file header passes its header CRC, as RAR sets it: over the
 * 13 fixed bytes of an old-style comment (0x75) and of a main header that holds one (the
 * whole header is accepted too); not at all in old authenticity (0x76) and signature
 * (0x79) blocks, which carry no added data, so that one that does is a damaged header (a
 * file header's type byte, say) and must match over its whole header. The marker's CRC is
 * a fixed value; the end block of a rebuilt volume may hold zeros where its CRC was. */
bool blockCrcSound(void *file, uint32_t pos, const RarBlockHeader &h, const ArchiveFileOps *fops)
{
    const uint16_t mainComment = 0x0002;
    if (h.headType == TYPE_MARKER || (h.headType == TYPE_END && (h.headFlags & END_REV_SPACE)))
        return true;
    if ((h.headType == 0x76 || h.headType == 0x79) && !(h.headFlags & FLAG_LONG))
        return true;
    bool fixedPart = h.headType == 0x75 || (h.headType == TYPE_MAIN && (h.headFlags & mainComment));
    if (fixedPart && h.headSize > 13 && headerCrcMatches(file, pos, h, 13, fops))
        return true;
    return headerCrcMatches(file, pos, h, fops);
}

/* The 13-byte main header at the current position: its flags, or -1 on a short read, -2
 * when its header CRC does not match. The file is left after the 13 bytes. */
int readMainHeader(void *file, uint16_t *headSize, const ArchiveFileOps *fops)
{
    unsigned char b[32];
    uint32_t pos = FIO_ftell(file, fops);
    if (pos == 0xFFFFFFFFu || FIO_fread(b, 1, 13, file, fops) != 13)
        return -1;
    RarBlockHeader h;
    memset(b + 13, 0, sizeof b - 13);
    parseHeader(b, &h);
    /* its type byte is not tested: the CRC is checked whatever it says */
    h.headType = TYPE_MAIN;
    if (!blockCrcSound(file, pos, h, fops) ||
        !seekTo(file, static_cast<uint64_t>(pos) + 13, fops))
        return -2;
    *headSize = h.headSize;
    return h.headFlags;
}

void closeOutput(RarState *st)
{
    if (st->out) {
        if (FIO_fclose(st->out, st->common.fops) != 0 && st->error == AERR_OK)
            st->error = AERR_WRITE;
        st->out = nullptr;
    }
}

/* The stored method: copies unpSize bytes (or what the size limit lets through). */
bool copyStored(RarState *st)
{
    uint8_t buf[4096];
    uint32_t left = st->unpSize;
    while (left > 0) {
        uint32_t want = left < sizeof buf ? left : static_cast<uint32_t>(sizeof buf);
        int got = rarReadPacked(st, buf, want);
        if (got < 0) {
            st->error = AERR_READ;
            return false;
        }
        int rc = rarWriteOut(st, buf, static_cast<uint32_t>(got), false);
        if (rc == AERR_SIZE_LIMIT) {
            /* the file is closed by the caller and the limit reported */
            st->error = rc;
            return true;
        }
        if (rc != AERR_OK) {
            st->error = rc;
            return false;
        }
        if (static_cast<uint32_t>(got) < want) {
            st->error = AERR_INCOMPLETE;
            return false;
        }
        left -= want;
    }
    return true;
}

/* Opens the requested entry's output: a directory for a directory header, else a file. */
int openOutput(RarState *st, const ArchiveEntry *entry, const RarBlockHeader &h,
               const char *outDir, const char *outName)
{
    const ArchiveFileOps *fops = st->common.fops;
    char path[1024];
    if (archive_output_path(outDir, entry->name, outName, path) != AERR_OK)
        return AERR_OPEN;
    if ((h.headFlags & FLAG_DIR_MASK) == FLAG_DIR_MASK && h.packSize == 0 && h.unpSize == 0)
        return makeDirPath(path, fops) ? AERR_OK : AERR_OPEN;
    st->out = openCreatingDirs(path, "wb", fops);
    return st->out ? AERR_OK : AERR_OPEN;
}

/* Decodes one entry of a chain (the requested one when output is wanted). */
void decodeOne(RarState *st, const RarBlockHeader &h)
{
    st->packedLeft = h.packSize;
    st->unpSize = h.unpSize;
    st->solid = (h.headFlags & FLAG_SOLID) != 0;
    st->inputShort = false;
    if (h.packSize == 0 && h.unpSize == 0)
        return;
    if (h.method == 0x30) {
        copyStored(st);
        return;
    }
    if (h.unpVer <= 28) {
        if (!st->window20) {
            st->window20 = static_cast<uint8_t *>(FIO_calloc(1, RAR20_WINDOW, st->common.fops));
            if (!st->window20) {
                st->error = AERR_MEMORY;
                return;
            }
        }
        rarUnpack20(st);
        return;
    }
    int rc = rarUnpack29(st, st->solid);
    if (rc != AERR_OK)
        st->error = rc;
}

const ArchiveKept *keptWithIndex(const ArchiveHandle *handle, uint32_t index)
{
    for (const ArchiveKept *k = handle->keptHead; k; k = k->next)
        if (k->entry.index == index)
            return k;
    return nullptr;
}

void releaseRar(void *state, const ArchiveFileOps *fops)
{
    RarState *st = static_cast<RarState *>(state);
    FIO_free(st->window20, fops);
    st->window20 = nullptr;
    rarFree29(st);
}

} // namespace

/* ---- Huffman tables and bit input ---- */

void rarMakeTable(RarHuff *t, const uint8_t *lengths, uint32_t n)
{
    uint32_t count[16] = {0};
    uint32_t next[16];
    if (n > 300)
        n = 300;
    for (uint32_t i = 0; i < n; i++)
        count[lengths[i] & 0xF]++;
    count[0] = 0;
    t->decodeLen[0] = 0;
    t->decodePos[0] = 0;
    next[0] = 0;
    uint32_t upper = 0;
    for (unsigned len = 1; len < 16; len++) {
        upper = 2 * (upper + count[len]);
        uint32_t limit = upper << (15 - len);
        t->decodeLen[len] = limit > 0xFFFF ? 0xFFFF : limit;
        next[len] = t->decodePos[len] = t->decodePos[len - 1] + count[len - 1];
        if (upper > 0x10000)
            upper = 0x10000; /* over-full lengths: keep the limits capped */
    }
    memset(t->decodeNum, 0, sizeof t->decodeNum);
    for (uint32_t i = 0; i < n; i++) {
        unsigned len = lengths[i] & 0xF;
        if (len != 0 && next[len] < 300)
            t->decodeNum[next[len]++] = static_cast<uint16_t>(i);
    }
    t->maxNum = n;
}

unsigned rarBitsPeek(const RarBits *b)
{
    uint32_t a = b->addr;
    uint32_t v = 0;
    for (int i = 0; i < 3; i++)
        v = (v << 8) | (a + i < b->readTop ? b->buf[a + i] : 0u);
    return (v >> (8 - b->bit)) & 0xFFFF;
}

void rarBitsSkip(RarBits *b, unsigned n)
{
    n += b->bit;
    b->addr += n >> 3;
    b->bit = n & 7;
}

unsigned rarDecodeSymbol(RarBits *b, const RarHuff *t)
{
    uint32_t field = rarBitsPeek(b) & 0xFFFE;
    unsigned bits = 15;
    for (unsigned len = 1; len < 15; len++) {
        if (field < t->decodeLen[len]) {
            bits = len;
            break;
        }
    }
    rarBitsSkip(b, bits);
    uint32_t pos = t->decodePos[bits] + ((field - t->decodeLen[bits - 1]) >> (16 - bits));
    if (pos >= t->maxNum || pos >= 300)
        pos = 0;
    return t->decodeNum[pos];
}

unsigned rarBitsRead(RarBits *b, unsigned n)
{
    unsigned v = rarBitsPeek(b) >> (16 - n);
    rarBitsSkip(b, n);
    return v;
}

namespace {

const uint8_t kLengthBase[28] = {0,  1,  2,  3,  4,  5,  6,   7,   8,   10,  12,  14,  16,  20,
                                 24, 28, 32, 40, 48, 56, 64,  80,  96,  112, 128, 160, 192, 224};
const uint8_t kLengthBits[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
const uint8_t kShortBase[8] = {0, 4, 8, 16, 32, 64, 128, 192};
const uint8_t kShortBits[8] = {2, 2, 3, 4, 5, 6, 6, 6};

} // namespace

unsigned rarReadLength(RarBits *b, unsigned slot, unsigned base)
{
    unsigned length = kLengthBase[slot] + base;
    if (kLengthBits[slot])
        length += rarBitsRead(b, kLengthBits[slot]);
    return length;
}

uint32_t rarReadShortDistance(RarBits *b, unsigned slot)
{
    return kShortBase[slot] + 1 + rarBitsRead(b, kShortBits[slot]);
}

/* ---- reader ---- */

int rarFindMarker(void *file, uint32_t start, uint32_t *pos, const ArchiveFileOps *fops)
{
    unsigned char head[32];
    if (!seekTo(file, start, fops))
        return 0;
    size_t n = FIO_fread(head, 1, sizeof head, file, fops);
    if (n < sizeof head)
        return 0;
    if (start == 0 && ((head[0] == 'M' && head[1] == 'Z') || (head[0] == 'Z' && head[1] == 'M'))) {
        start = exeOverlayOffset(file, fops);
        if (!seekTo(file, start, fops) || FIO_fread(head, 1, sizeof head, file, fops) < sizeof head)
            return 0;
    }
    const unsigned char *scan = head;
    unsigned char *big = nullptr;
    if (start != 0 && memcmp(head, "***messages***", 14) == 0) {
        big = static_cast<unsigned char *>(FIO_malloc(4096, fops));
        if (!big)
            return 0;
        if (!seekTo(file, start, fops)) {
            FIO_free(big, fops);
            return 0;
        }
        n = FIO_fread(big, 1, 4096, file, fops);
        scan = big;
    }
    int found = 0;
    for (size_t p = 0; n >= 7 && p <= n - 7; p++) {
        if (memcmp(scan + p, kMarker, 7) == 0) {
            *pos = start + static_cast<uint32_t>(p);
            found = 1;
            break;
        }
    }
    FIO_free(big, fops);
    return found;
}

int rarSignatureProbe(void *file, uint32_t start, const ArchiveFileOps *fops)
{
    uint32_t pos = 0;
    return rarFindMarker(file, start, &pos, fops);
}

int rarNextBlock(RarBlockHeader *header, char *nameBuf, uint32_t *next, void *file,
                 const ArchiveFileOps *fops)
{
    const uint32_t fileSize = FIO_fgetfilesize(file, fops);
    for (;;) {
        uint32_t pos = FIO_ftell(file, fops);
        unsigned char b[32];
        memset(b, 0, sizeof b);
        if (pos == 0xFFFFFFFFu)
            return 0;
        size_t got = FIO_fread(b, 1, sizeof b, file, fops);
        /* the file ends between blocks: the archive's end; inside a block's common header:
         * damage */
        if (got == 0)
            return 0;
        if (got < 7)
            return -1;
        RarBlockHeader read;
        parseHeader(b, &read);
        /* a block header whose sizes cannot be, that runs past the end of the file or
         * whose CRC does not match: damage (-1, -2 for the CRC), not the archive's end */
        if (read.headSize < 7 || static_cast<uint64_t>(pos) + read.headSize > fileSize)
            return -1;
        if (read.headType != TYPE_FILE && !blockCrcSound(file, pos, read, fops))
            return -2;
        *header = read;
        if (header->headType == TYPE_END && !(b[25] >= 0x30 && b[25] <= 0x35)) {
            header->headFlags = 0;
            return 0;
        }
        uint64_t after = static_cast<uint64_t>(pos) + header->headSize;
        if (header->headFlags & FLAG_LONG)
            after += header->packSize;
        if (after <= pos || after > 0xFFFFFFFFu)
            return -1;
        /* old-style sub-blocks (0x77) are passed over like every other block; one that
         * runs past the end of the file was cut off, and the entries after it with it.
         * A file header's own CRC is checked by its extraction, so that a damaged header
         * still lists and the entries after it stay readable. */
        if (header->headType != TYPE_FILE) {
            if (after > fileSize)
                return -1;
            if (!seekTo(file, after, fops))
                return 0;
            continue;
        }
        *next = static_cast<uint32_t>(after);
        if (nameBuf) {
            /* the name only as far as it lies within the header: a longer name size would
             * take bytes of the entry's data into it */
            uint32_t room = header->headSize > 32 ? header->headSize - 32u : 0;
            uint32_t want = header->nameSize < room ? header->nameSize : room;
            if (want > 1023)
                want = 1023;
            size_t got = 0;
            if (want > 0)
                got = FIO_fread(nameBuf, 1, want, file, fops);
            nameBuf[got] = '\0';
        }
        if (!seekTo(file, static_cast<uint64_t>(pos) + header->headSize, fops))
            return 0;
        return header->headSize;
    }
}

int rarListEntry(void *file, ArchiveScanState *, ArchiveEntry *entry, const ArchiveFileOps *fops)
{
    entry->name[0] = '\0';
    entry->method = 0;
    entry->size = entry->packedSize = 0;
    entry->kind = ENTRY_FILE;
    entry->flags = 0;
    entry->crc = 0;
    uint32_t pos = FIO_ftell(file, fops);
    if (pos == 0xFFFFFFFFu)
        return 0;
    if (pos == 0) {
        uint32_t marker = 0;
        if (!rarFindMarker(file, 0, &marker, fops)) {
            /* the marker block alone, or with part of the main header: too short to
             * search, and an archive cut short (unrar-free refuses it) */
            unsigned char head[7];
            if (!seekTo(file, 0, fops) || FIO_fread(head, 1, 7, file, fops) != 7 ||
                memcmp(head, kMarker, 7) != 0)
                return 0;
            entry->offset = 7;
            entry->method = kMainCut;
            return FIO_fseek(file, 0, SEEK_END, fops) == 0 ? 1 : 0;
        }
        if (!seekTo(file, static_cast<uint64_t>(marker) + 7, fops))
            return 0;
        uint16_t mainSize = 0;
        int mainFlags = readMainHeader(file, &mainSize, fops);
        if (mainFlags == -2) {
            /* a damaged main header: its flags (solid, encrypted headers) and size cannot
             * be trusted, so the archive is one entry that stands for the damage */
            entry->offset = marker + 7;
            entry->method = kMainDamaged;
            return FIO_fseek(file, 0, SEEK_END, fops) == 0 ? 1 : 0;
        }
        if (mainFlags < 0 ||
            static_cast<uint64_t>(marker) + 7 + mainSize >= FIO_fgetfilesize(file, fops)) {
            /* the main header cut short, or nothing after it */
            entry->offset = marker + 7;
            entry->method = kMainCut;
            return FIO_fseek(file, 0, SEEK_END, fops) == 0 ? 1 : 0;
        }
        if (mainFlags & MAIN_SOLID)
            entry->flags |= ENTRY_KEEP;
        if (mainFlags & MAIN_HEADERS_ENCRYPTED) {
            FIO_fseek(file, 0, SEEK_END, fops);
            entry->flags |= ENTRY_ENCRYPTED;
            return 1;
        }
        if (mainSize > 13 && FIO_fseek(file, mainSize - 13, SEEK_CUR, fops) != 0)
            return 0;
    }
    entry->offset = FIO_ftell(file, fops);
    RarBlockHeader h;
    memset(&h, 0, sizeof h);
    uint32_t next = 0;
    int got = rarNextBlock(&h, entry->name, &next, file, fops);
    if (got > 0) {
        if (!seekTo(file, next, fops))
            return 0;
        if (h.headFlags & FLAG_ENCRYPTED)
            entry->flags |= ENTRY_ENCRYPTED;
        if (h.headFlags & FLAG_SOLID)
            entry->flags |= ENTRY_KEEP;
        entry->size = h.unpSize;
        entry->packedSize = h.packSize;
        entry->crc = h.fileCrc;
        /* the name field (within the header) goes on past the bytes kept, with no NUL
         * among them that ends the name before its Unicode form */
        uint32_t room = h.headSize > 32 ? h.headSize - 32u : 0;
        if ((h.nameSize < room ? h.nameSize : room) > 1023 && strlen(entry->name) == 1023)
            entry->method = kNameCut;
        /* a folder as extraction makes one: marked so in its flags, without data; an
         * empty file is a file */
        if ((h.headFlags & FLAG_DIR_MASK) == FLAG_DIR_MASK && h.unpSize == 0 && h.packSize == 0)
            entry->kind = ENTRY_DIRECTORY;
        if (isUnixLink(h))
            entry->kind = ENTRY_LINK;
        return 1;
    }
    entry->name[0] = '\0';
    if (got < 0) {
        /* one entry without a name stands for the damage (its extraction meets the same
         * block and fails), and the listing ends at the end of the file, so that the
         * entries lost behind it do not go unreported */
        entry->flags &= ~ENTRY_ENCRYPTED;
        return FIO_fseek(file, 0, SEEK_END, fops) == 0 ? 1 : 0;
    }
    if (h.headFlags & FLAG_ENCRYPTED) {
        entry->flags |= ENTRY_ENCRYPTED;
        return 1;
    }
    return 0;
}

int rarReadPacked(RarState *st, uint8_t *buf, uint32_t n)
{
    if (!st->file)
        return 0;
    if (n > st->packedLeft)
        n = st->packedLeft;
    if (n == 0)
        return 0;
    size_t got = FIO_fread(buf, 1, n, st->file, st->common.fops);
    if (got < n) {
        st->packedLeft = 0;
        st->inputShort = true;
        if (got == 0 && FIO_ferror(st->file, st->common.fops))
            return -1;
    } else {
        st->packedLeft -= n;
    }
    return static_cast<int>(got);
}

int rarWriteOut(RarState *st, const uint8_t *data, uint32_t n, bool ignoreAbort)
{
    if (!st->out || n == 0)
        return AERR_OK;
    st->crc = updateCRC32_kspack(st->crc, data, n);
    uint32_t room = archive_limit_room(&st->common, n);
    if (room > 0 && FIO_fwrite(data, 1, room, st->out, st->common.fops) != room)
        return AERR_WRITE;
    int rc = archive_progress_add(&st->common, room);
    if (rc != AERR_OK && !ignoreAbort)
        return rc;
    return room < n ? AERR_SIZE_LIMIT : AERR_OK;
}

int rarExtractEntry(ArchiveHandle *handle, ArchiveEntry *entry, const char *outDir,
                    const char *outName)
{
    if (!handle || !handle->formatState || !handle->fops)
        return AERR_HANDLE;
    if (!entry)
        return AERR_NOT_FOUND;
    RarState *st = static_cast<RarState *>(handle->formatState);
    if (entry->method == kMainDamaged)
        return st->error = AERR_HEADER_CRC;
    if (entry->method == kMainCut)
        return st->error = AERR_EOF;
    /* never written under the part of a name that fitted: that is another file's name */
    if (entry->method == kNameCut && (!outName || !outName[0]))
        return st->error = AERR_CREATE;
    if (st->totalLoss)
        return st->error = AERR_TOTAL_LOSS;
    st->error = AERR_OK;
    st->file = handle->file;
    if (!st->file)
        return st->error = AERR_OPEN;
    if (!outDir)
        outDir = "";
    if (!outName)
        outName = "";
    if (!st->started) {
        if (entry->index == 0 && (entry->flags & ENTRY_ENCRYPTED)) {
            st->totalLoss = true;
            return st->error = AERR_ALL_ENCRYPTED;
        }
    } else {
        if (entry->flags & ENTRY_ENCRYPTED)
            return st->error = AERR_ENCRYPTED;
        if (static_cast<int64_t>(entry->index) <= st->chainPosition)
            st->chainPosition = -1;
    }
    bool chainSolid = (entry->flags & ENTRY_KEEP) != 0;
    if (!st->started)
        st->chainPosition = -1;
    const ArchiveKept *k = nullptr;
    if (chainSolid && entry->index > 0 &&
        st->chainPosition != static_cast<int64_t>(entry->index) - 1) {
        k = st->chainPosition < 0 ? handle->keptHead
                                  : keptWithIndex(handle, static_cast<uint32_t>(st->chainPosition + 1));
        if (!k || k->entry.index > entry->index)
            return st->error = AERR_NOT_FOUND;
    }
    st->started = true;

    for (;;) {
        const ArchiveEntry *cur = k ? &k->entry : entry;
        bool requested = cur->index == entry->index;
        RarBlockHeader h;
        memset(&h, 0, sizeof h);
        uint32_t next = 0;
        int found = seekTo(st->file, cur->offset, st->common.fops)
                        ? rarNextBlock(&h, nullptr, &next, st->file, st->common.fops)
                        : 0;
        if (found < 1) {
            st->error = found == -2 ? AERR_HEADER_CRC : AERR_BAD_HEADER;
            break;
        }
        /* a damaged header (its name, sizes or flags) is not trusted for the entry */
        uint32_t headerEnd = FIO_ftell(st->file, st->common.fops);
        if (headerEnd == 0xFFFFFFFFu || headerEnd < h.headSize ||
            !headerCrcMatches(st->file, headerEnd - h.headSize, h, st->common.fops)) {
            st->error = AERR_HEADER_CRC;
            break;
        }
        if (h.headFlags & FLAG_SOLID)
            chainSolid = true;
        if (h.headFlags & (FLAG_SPLIT_BEFORE | FLAG_SPLIT_AFTER)) {
            st->error = AERR_MULTIVOLUME;
            if (chainSolid)
                st->totalLoss = true;
            break;
        }
        if (h.headFlags & FLAG_ENCRYPTED) {
            st->error = AERR_ENCRYPTED;
            break;
        }
        if (h.unpVer < 13 || h.unpVer > 36) {
            st->error = AERR_VERSION;
            break;
        }
        int rc = archive_progress_start(&st->common, requested ? cur->size : 0);
        if (chainSolid && st->common.callback)
            st->common.progress.phase = PROGRESS_RUNNING | 8;
        if (rc != AERR_OK) {
            st->error = rc;
            break;
        }
        /* links are listed, not made: a link's data are decoded only to keep a solid
         * chain going */
        if (requested && !isUnixLink(h) && openOutput(st, entry, h, outDir, outName) != AERR_OK) {
            st->error = AERR_OPEN;
            break;
        }
        bool toFile = st->out != nullptr;
        st->crc = 0xFFFFFFFFu;
        decodeOne(st, h);
        closeOutput(st);
        /* the bytes written are those the archive stored */
        if (st->error == AERR_OK && toFile && (st->crc ^ 0xFFFFFFFFu) != h.fileCrc)
            st->error = AERR_FILE_CRC;
        if (st->error != AERR_OK)
            break;
        st->chainPosition = cur->index;
        if (requested)
            break;
        k = k->next;
        if (!k || k->entry.index > entry->index) {
            /* the kept list lost the requested entry */
            st->error = AERR_NOT_FOUND;
            break;
        }
    }
    if (st->error != AERR_OK) {
        /* a broken chain starts again from its first entry */
        st->chainPosition = -1;
        if (st->error == AERR_ABORTED && chainSolid)
            st->totalLoss = true;
        return st->error;
    }
    if (st->common.callback) {
        st->common.progress.phase =
            static_cast<uint8_t>(st->common.progress.phase & ~8);
        st->error = archive_progress_done(&st->common);
    }
    return st->error;
}

const ArchiveFormat kRarFormat = {rarListEntry, rarExtractEntry, sizeof(RarState), releaseRar};
