/* ZOO archives: directory entries with the repair of broken links, listing with a guard
 * against directories that loop, and extraction of stored, LZW and "-lh5-" entries. */
#include "installer/archive/formats/zoo.h"

#include <stdio.h>
#include <string.h>

#include "installer/archive/archive_util.h"
#include "installer/archive/formats/lh_block.h"

namespace {

const unsigned char kTag[4] = {0xDC, 0xA7, 0xC4, 0xFD};
const uint32_t kDirSize = 51;
const uint32_t kHeaderSize = 34;
const uint32_t kBlock = 8192;

struct ZooDir {
    uint8_t method;
    uint32_t next;
    uint32_t data;
    uint16_t crc;
    uint32_t size;
    uint32_t stored;
    uint8_t major, minor;
    uint32_t commentOffset;
    uint16_t commentSize;
    char name[14];
};

/* The first tag at or after the file position, as a file offset: -2 when the file ends
 * without one, -1 when no buffer could be had. Windows overlap by 3 bytes. */
long findTag(void *file, const ArchiveFileOps *fops)
{
    unsigned char *buf = static_cast<unsigned char *>(FIO_malloc(1024, fops));
    if (!buf)
        return -1;
    long found = -2;
    uint32_t start = FIO_ftell(file, fops);
    while (start != 0xFFFFFFFFu) {
        size_t got = FIO_fread(buf, 1, 1024, file, fops);
        for (size_t i = 0; i + 4 <= got; i++) {
            if (memcmp(buf + i, kTag, 4) == 0) {
                found = static_cast<long>(start + i);
                break;
            }
        }
        if (found >= 0 || got < 1024)
            break;
        start += static_cast<uint32_t>(got - 3);
        if (FIO_fseek(file, static_cast<long>(start), SEEK_SET, fops) != 0)
            break;
    }
    FIO_free(buf, fops);
    return found;
}

void parseDir(const unsigned char *b, ZooDir *d)
{
    d->method = b[5];
    d->next = getDwordLE(b + 6);
    d->data = getDwordLE(b + 10);
    d->crc = static_cast<uint16_t>(getWordLE(b + 18));
    d->size = getDwordLE(b + 20);
    d->stored = getDwordLE(b + 24);
    d->major = b[28];
    d->minor = b[29];
    d->commentOffset = getDwordLE(b + 32);
    d->commentSize = static_cast<uint16_t>(getWordLE(b + 36));
    memcpy(d->name, b + 38, 13);
    d->name[13] = '\0';
}

/* The directory entry at the file position, its links repaired: 1, 0 at the end of the
 * archive, -1 on failure. */
int readDir(void *file, ZooDir *d, const ArchiveFileOps *fops)
{
    unsigned char b[kDirSize];
    uint32_t start = FIO_ftell(file, fops);
    if (start == 0xFFFFFFFFu || FIO_fread(b, 1, kDirSize, file, fops) != kDirSize)
        return -1;
    if (memcmp(b, kTag, 4) != 0) {
        if (FIO_fseek(file, static_cast<long>(start), SEEK_SET, fops) != 0)
            return -1;
        long at = findTag(file, fops);
        if (at < 0 || FIO_fseek(file, at, SEEK_SET, fops) != 0 ||
            FIO_fread(b, 1, kDirSize, file, fops) != kDirSize)
            return -1;
    }
    parseDir(b, d);
    if (d->next == 0)
        return 0;
    uint32_t p = FIO_ftell(file, fops);
    if (p == 0xFFFFFFFFu)
        return -1;
    if (d->data >= p && static_cast<uint64_t>(d->data) + d->stored <= d->next)
        return 1;
    unsigned char tag[4];
    if (FIO_fseek(file, static_cast<long>(d->next), SEEK_SET, fops) != 0 ||
        FIO_fread(tag, 1, 4, file, fops) != 4 || memcmp(tag, kTag, 4) != 0) {
        long at = findTag(file, fops);
        if (at < 0)
            return -1;
        d->next = static_cast<uint32_t>(at);
    }
    if (d->data >= p) {
        if (static_cast<uint64_t>(d->data) + d->stored > d->next)
            d->stored = d->next > d->data ? d->next - d->data : 0;
    } else {
        d->data = p + (d->commentOffset != 0 && d->commentSize != 0 ? d->commentSize : 0);
        if (d->next > d->data)
            d->stored = d->next - d->data;
    }
    return 1;
}

/* ---- the loop guard: an open-addressing set of listed offsets in the scan state ---- */

struct Seen {
    uint32_t count;
    uint32_t capacity; /* a power of two */
    uint32_t slots[1]; /* capacity entries; kEmpty marks a free one */
};
const uint32_t kEmpty = 0xFFFFFFFFu;

size_t seenBytes(uint32_t capacity) { return sizeof(Seen) + (capacity - 1) * sizeof(uint32_t); }

uint32_t *seenSlot(Seen *s, uint32_t offset)
{
    uint32_t mask = s->capacity - 1;
    uint32_t i = (offset * 2654435761u) & mask;
    while (s->slots[i] != kEmpty && s->slots[i] != offset)
        i = (i + 1) & mask;
    return &s->slots[i];
}

Seen *seenNew(uint32_t capacity, const ArchiveFileOps *fops)
{
    Seen *s = static_cast<Seen *>(FIO_malloc(seenBytes(capacity), fops));
    if (!s)
        return nullptr;
    s->count = 0;
    s->capacity = capacity;
    for (uint32_t i = 0; i < capacity; i++)
        s->slots[i] = kEmpty;
    return s;
}

/* 1 when the offset is new (and now recorded), 0 when it was seen, -1 without memory. */
int seenAdd(ArchiveScanState *scan, uint32_t offset, const ArchiveFileOps *fops)
{
    Seen *s = static_cast<Seen *>(scan->buffer3);
    if (!s) {
        s = seenNew(64, fops);
        if (!s)
            return -1;
        scan->buffer3 = s;
    }
    uint32_t *slot = seenSlot(s, offset);
    if (*slot == offset)
        return 0;
    if ((s->count + 1) * 2 > s->capacity) {
        if (s->capacity > 0x40000000u)
            return -1;
        Seen *grown = seenNew(s->capacity * 2, fops);
        if (!grown)
            return -1;
        for (uint32_t i = 0; i < s->capacity; i++)
            if (s->slots[i] != kEmpty)
                *seenSlot(grown, s->slots[i]) = s->slots[i];
        grown->count = s->count;
        FIO_free(s, fops);
        scan->buffer3 = s = grown;
        slot = seenSlot(s, offset);
    }
    *slot = offset;
    s->count++;
    return 1;
}

/* ---- output ---- */

/* The stored bytes; fewer than the original size (a size cut by the directory repair) are
 * written and reported as damage. */
int copyStored(LhOutput *st, void *archive, uint32_t stored, uint32_t original)
{
    bool limited = st->common.sizeLimit != 0 && st->common.sizeLimit < stored;
    uint32_t count = limited ? st->common.sizeLimit : stored;
    unsigned char *buf = static_cast<unsigned char *>(FIO_malloc(kBlock, st->common.fops));
    if (!buf)
        return AERR_MEMORY;
    int rc = AERR_OK;
    while (rc == AERR_OK && count > 0) {
        uint32_t n = count < kBlock ? count : kBlock;
        if (FIO_fread(buf, 1, n, archive, st->common.fops) != n)
            rc = AERR_READ;
        else
            rc = lhOutputWrite(st, buf, n);
        count -= n;
    }
    FIO_free(buf, st->common.fops);
    if (rc == AERR_OK && limited)
        return AERR_SIZE_LIMIT;
    return rc == AERR_OK && stored < original ? AERR_BAD_DATA : rc;
}

/* ---- LZW: 9- to 13-bit codes, least significant bit first ---- */

const unsigned kClear = 256, kEnd = 257, kFirstFree = 258, kMaxCodes = 8192;
const unsigned kMaxChain = 1999;

struct Lzw {
    uint16_t prefix[kMaxCodes];
    unsigned char suffix[kMaxCodes];
    unsigned char stack[kMaxChain + 1];
    unsigned char in[4096];
    unsigned char out[kBlock];
    uint32_t inPos, inLen, toRead;
    uint32_t acc;
    unsigned avail;
    uint32_t outLen;
    uint64_t produced, count;
};

/* The next code of `bits` bits, or -1 when the data ended first. */
int lzwCode(Lzw *z, void *archive, unsigned bits, const ArchiveFileOps *fops)
{
    while (z->avail < bits) {
        if (z->inPos == z->inLen) {
            uint32_t want = z->toRead < sizeof z->in ? z->toRead : sizeof z->in;
            size_t got = want ? FIO_fread(z->in, 1, want, archive, fops) : 0;
            z->toRead = got == want ? z->toRead - want : 0;
            if (got == 0)
                return -1;
            z->inPos = 0;
            z->inLen = static_cast<uint32_t>(got);
        }
        z->acc |= static_cast<uint32_t>(z->in[z->inPos++]) << z->avail;
        z->avail += 8;
    }
    int code = static_cast<int>(z->acc & ((1u << bits) - 1));
    z->acc >>= bits;
    z->avail -= bits;
    return code;
}

/* Puts the chain's bytes (stored last first) out; stops at the entry's byte count. */
int lzwEmit(LhOutput *st, Lzw *z, unsigned depth)
{
    while (depth > 0) {
        if (z->produced == z->count)
            return AERR_BAD_DATA; /* more bytes than the entry holds */
        z->out[z->outLen++] = z->stack[--depth];
        z->produced++;
        if (z->outLen == kBlock) {
            int rc = lhOutputWrite(st, z->out, z->outLen);
            z->outLen = 0;
            if (rc != AERR_OK)
                return rc;
        }
    }
    return AERR_OK;
}

int lzwDecode(LhOutput *st, Lzw *z, void *archive)
{
    const ArchiveFileOps *fops = st->common.fops;
    unsigned bits = 9, freeCode = kFirstFree;
    int old = -1;
    unsigned first = 0;
    for (;;) {
        int code = lzwCode(z, archive, bits, fops);
        if (code < 0)
            return AERR_BAD_DATA;
        unsigned c = static_cast<unsigned>(code);
        if (c == kEnd)
            return z->produced == z->count ? AERR_OK : AERR_BAD_DATA;
        if (c == kClear) {
            bits = 9;
            freeCode = kFirstFree;
            old = -1;
            continue;
        }
        if (c >= kMaxCodes || c > freeCode)
            return AERR_BAD_TABLE;
        if (old < 0) {
            if (c >= 256)
                return AERR_BAD_TABLE;
            first = c;
            old = code;
            z->stack[0] = static_cast<unsigned char>(c);
            int rc = lzwEmit(st, z, 1);
            if (rc != AERR_OK)
                return rc;
            continue;
        }
        unsigned depth = 0;
        unsigned walk = c;
        if (c == freeCode) {
            z->stack[depth++] = static_cast<unsigned char>(first);
            walk = static_cast<unsigned>(old);
        }
        while (walk >= 256) {
            if (walk >= freeCode || depth >= kMaxChain)
                return AERR_BAD_TABLE;
            z->stack[depth++] = z->suffix[walk];
            walk = z->prefix[walk];
        }
        if (depth >= kMaxChain)
            return AERR_BAD_TABLE;
        first = walk;
        z->stack[depth++] = static_cast<unsigned char>(walk);
        int rc = lzwEmit(st, z, depth);
        if (rc != AERR_OK)
            return rc;
        if (freeCode >= kMaxCodes)
            return AERR_BAD_TABLE;
        z->prefix[freeCode] = static_cast<uint16_t>(old);
        z->suffix[freeCode] = static_cast<unsigned char>(first);
        freeCode++;
        if (freeCode >= (1u << bits) && bits < 13)
            bits++;
        old = code;
    }
}

int decodeLzw(LhOutput *st, void *archive, const ZooDir &d, uint64_t count)
{
    const ArchiveFileOps *fops = st->common.fops;
    Lzw *z = static_cast<Lzw *>(FIO_calloc(1, sizeof(Lzw), fops));
    if (!z)
        return AERR_MEMORY;
    z->toRead = d.stored;
    z->count = count;
    int rc = lzwDecode(st, z, archive);
    /* at the size limit the data go on: that is the limit, not damage */
    if (rc == AERR_BAD_DATA && z->produced == count && count < d.size)
        rc = AERR_SIZE_LIMIT;
    /* what was decoded is written whatever ended the data */
    int flushed = z->outLen > 0 ? lhOutputWrite(st, z->out, z->outLen) : AERR_OK;
    if (flushed != AERR_OK && (rc == AERR_OK || rc == AERR_SIZE_LIMIT))
        rc = flushed;
    FIO_free(z, fops);
    return rc;
}

int decodeEntry(LhOutput *st, void *archive, const ZooDir &d)
{
    if (d.method == 0)
        return copyStored(st, archive, d.stored, d.size);
    uint64_t count = d.size;
    bool limited = st->common.sizeLimit != 0 && st->common.sizeLimit < d.size;
    if (limited)
        count = st->common.sizeLimit;
    int rc;
    if (d.method == 1) {
        rc = decodeLzw(st, archive, d, count);
    } else {
        LhBits *bits = static_cast<LhBits *>(FIO_malloc(sizeof(LhBits), st->common.fops));
        if (!bits)
            return AERR_MEMORY;
        lhBitsInit(bits, archive, d.stored, st->common.fops);
        rc = lhDecodeBlocks(bits, 13, count, LhSink{lhOutputWrite, st}, st->common.fops);
        FIO_free(bits, st->common.fops);
    }
    return rc == AERR_OK && limited ? AERR_SIZE_LIMIT : rc;
}

} // namespace

int zooListNext(void *file, ArchiveScanState *scan, ArchiveEntry *entry,
                const ArchiveFileOps *fops)
{
    uint32_t pos = lhListStart(entry, file, fops);
    if (pos == 0xFFFFFFFFu)
        return 0;
    if (pos == 0) {
        unsigned char h[kHeaderSize];
        if (FIO_fread(h, 1, kHeaderSize, file, fops) != kHeaderSize ||
            FIO_fseek(file, static_cast<long>(getDwordLE(h + 24)), SEEK_SET, fops) != 0)
            return 0;
        FIO_free(scan->buffer3, fops);
        scan->buffer3 = nullptr;
        pos = FIO_ftell(file, fops);
        if (pos == 0xFFFFFFFFu)
            return 0;
    }
    entry->offset = pos;
    ZooDir d;
    int read = readDir(file, &d, fops);
    if (read == 0)
        return 0;
    if (read < 0) {
        /* no directory entry where the chain leads, and none after it, before the end
         * entry: one entry without a name stands for the damage (its extraction fails with
         * AERR_BAD_HEADER) and the listing ends at the end of the file, so that the entries
         * lost there do not go unreported; at the end of the file the listing just ends */
        if (pos >= FIO_fgetfilesize(file, fops))
            return 0;
        entry->name[0] = '\0';
        return FIO_fseek(file, 0, SEEK_END, fops) == 0 ? 1 : 0;
    }
    if (seenAdd(scan, pos, fops) != 1)
        return 0;
    if (FIO_fseek(file, static_cast<long>(d.next), SEEK_SET, fops) != 0)
        return 0;
    memcpy(entry->name, d.name, sizeof d.name);
    entry->crc = d.crc;
    entry->size = d.size;
    entry->packedSize = d.stored;
    return 1;
}

int zooExtract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
               const char *outName)
{
    int rc = archive_extract_checks(handle, entry);
    if (rc != AERR_OK)
        return rc;
    LhOutput *st = static_cast<LhOutput *>(handle->formatState);
    const ArchiveFileOps *fops = handle->fops;
    void *archive = handle->file;
    ZooDir d;
    if (FIO_fseek(archive, static_cast<long>(entry->offset), SEEK_SET, fops) != 0 ||
        readDir(archive, &d, fops) != 1)
        return AERR_BAD_HEADER;
    if (d.major > 2 || (d.major == 2 && d.minor > 1))
        return AERR_VERSION;
    rc = archive_progress_start(&st->common, d.size);
    if (rc != AERR_OK)
        return rc;
    /* an unknown method is refused before an output file exists */
    if (d.method > 2)
        return AERR_METHOD;
    char path[1024];
    if (archive_output_path(destDir, entry->name, outName, path) != AERR_OK)
        return AERR_CREATE;
    st->out = openCreatingDirs(path, "wb", fops);
    if (!st->out)
        return AERR_CREATE;
    st->crc = 0;
    if (FIO_fseek(archive, static_cast<long>(d.data), SEEK_SET, fops) != 0)
        rc = AERR_EOF;
    else
        rc = decodeEntry(st, archive, d);
    if (FIO_fclose(st->out, fops) != 0 && rc == AERR_OK)
        rc = AERR_WRITE;
    st->out = nullptr;
    /* the whole file was written: it must be the data the entry's CRC-16 is of */
    if (rc == AERR_OK && st->crc != d.crc)
        rc = AERR_FILE_CRC;
    if (rc == AERR_OK)
        rc = archive_progress_done(&st->common);
    return rc;
}

const ArchiveFormat kZooFormat = {zooListNext, zooExtract, sizeof(LhOutput), lhOutputRelease};
