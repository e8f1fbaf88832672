/* ACE archives: the archive start (plain or behind an executable), headers with their
 * checksums, listing, and extraction with the stored method and the ACE 1.0 LZ77 method
 * (Huffman blocks over 32-bit words, four repeated distances, up to a 4 MiB dictionary). In
 * a solid archive an entry is decoded after the entries before it, whose bytes stay in the
 * dictionary. */
#include "installer/archive/formats/ace.h"

#include <stdio.h>
#include <string.h>

#include "installer/archive/archive_util.h"
#include "installer/archive/formats/arj.h"

namespace {

const unsigned kHeadRead = 1024;   /* header bytes kept; the rest only enters the checksum */
const unsigned kBlock = 2048;      /* bytes produced per block at most */
const unsigned kMaxLength = 259;
const unsigned kMaxDictBits = 22;
const unsigned kMinDictBits = 15;

const unsigned kMaxWdMain = 11;
const unsigned kMaxWdLen = 11;
const unsigned kMaxWdWidths = 7;
const unsigned kMaxMain = 282;     /* last main symbol: 256 literals, 4 repeats, 23 widths */
const unsigned kMaxLen = 255;      /* last length symbol */
const unsigned kMaxWidthSyms = 15; /* last width-tree symbol at most */

enum { HEAD_MAIN = 0, HEAD_FILE = 1 };
enum : unsigned {
    FLAG_ADDSIZE = 0x0001,
    FLAG_MULTIVOLUME = 0x0800,
    FLAG_SPLIT_BEFORE = 0x1000,
    FLAG_SPLIT_AFTER = 0x2000,
    FLAG_PASSWORD = 0x4000,
    FLAG_SOLID = 0x8000
};
const uint32_t kAttrDirectory = 0x10;
/* ArchiveEntry::method of an entry whose name was longer than the 1023 bytes kept */
const uint32_t kAceNameCut = 1;

/* One header: the first kHeadRead bytes after the size field, zero-padded. */
struct AceHeader {
    unsigned char body[2040];
    uint32_t bodyRead;
    uint32_t size; /* the header's whole length after the size field */
    unsigned type;
    unsigned flags;
    uint32_t addSize;
};

/* The file-header fields, offsets within the body (the header less its first four bytes). */
uint32_t packSize(const AceHeader &h) { return getDwordLE(h.body + 3); }
uint32_t origSize(const AceHeader &h) { return getDwordLE(h.body + 7); }
uint32_t attributes(const AceHeader &h) { return getDwordLE(h.body + 15); }
uint32_t dataCrc(const AceHeader &h) { return getDwordLE(h.body + 19); }
unsigned compType(const AceHeader &h) { return h.body[23]; }
unsigned dictBits(const AceHeader &h) { return (getWordLE(h.body + 25) & 0x0F) + 10; }

struct Decoder {
    void *file;
    const ArchiveFileOps *fops;
    int error;
    /* input: packed bytes of the entry, then zeros */
    PackedInput input;
    uint32_t storedLeft; /* packed bytes of a stored entry not read yet */
    uint64_t bits; /* left-aligned */
    int avail;
    /* tables */
    uint16_t codeMain[1u << kMaxWdMain];
    uint8_t widthMain[kMaxMain + 2];
    uint16_t codeLen[1u << kMaxWdLen];
    uint8_t widthLen[kMaxLen + 2];
    uint32_t blockSize;
    uint8_t sortFreq[kMaxMain + 2];
    uint16_t sortOrg[kMaxMain + 2];
    /* the entry */
    unsigned type;
    uint32_t left; /* bytes still to produce */
    uint32_t oldDist[4];
    unsigned oldNum;
    /* dictionary */
    unsigned char *dict;
    unsigned dictBits;
    uint32_t dictMask;
    uint32_t dpos;
};

struct AceState {
    ArchiveCommonState common;
    Decoder *dec;
    bool initialised;
    bool solid;
    bool multiVolume;
    uint8_t volume;
    uint32_t created;
    int error;         /* what the previous call ended with */
    int chainError;    /* a cut entry whose remainder could not be decoded */
    int64_t lastIndex; /* -1: none since the buffers were made */
    bool decodedSinceAlloc;
    void *out;
};

/* ---- bit input ---- */

unsigned nextByte(Decoder *d) { return d->input.next(&d->error); }

void refill(Decoder *d)
{
    while (d->avail <= 32) {
        uint32_t word = nextByte(d);
        word |= nextByte(d) << 8;
        word |= nextByte(d) << 16;
        word |= static_cast<uint32_t>(nextByte(d)) << 24;
        d->bits |= static_cast<uint64_t>(word) << (32 - d->avail);
        d->avail += 32;
    }
}

/* The next n (at most 32) bits without taking them. */
uint32_t peek(const Decoder *d, unsigned n)
{
    return n == 0 ? 0 : static_cast<uint32_t>(d->bits >> (64 - n));
}

void skip(Decoder *d, unsigned n)
{
    d->bits <<= n;
    d->avail -= static_cast<int>(n);
    refill(d);
}

uint32_t take(Decoder *d, unsigned n)
{
    uint32_t v = peek(d, n);
    skip(d, n);
    return v;
}

void startInput(Decoder *d, uint32_t packedSize)
{
    d->input.start(d->file, d->fops, packedSize);
    d->bits = 0;
    d->avail = 0;
    refill(d);
}

void fail(Decoder *d, int code)
{
    if (d->error == AERR_OK)
        d->error = code;
}

/* ---- tables ---- */

void swapAt(Decoder *d, int a, int b)
{
    uint8_t f = d->sortFreq[a];
    d->sortFreq[a] = d->sortFreq[b];
    d->sortFreq[b] = f;
    uint16_t o = d->sortOrg[a];
    d->sortOrg[a] = d->sortOrg[b];
    d->sortOrg[b] = o;
}

/* Sorts the widths in [left, right] by decreasing width. Codes are handed out in the order
 * this particular sort leaves equal widths in, so its exact steps are part of the format. */
void sortRange(Decoder *d, int left, int right)
{
    int zl = left, zr = right;
    const uint8_t pivot = d->sortFreq[right];
    do {
        while (zl < right && d->sortFreq[zl] > pivot)
            zl++;
        while (zr > left && d->sortFreq[zr] < pivot)
            zr--;
        if (zl <= zr) {
            swapAt(d, zl, zr);
            zl++;
            zr--;
        }
    } while (zl < zr);
    if (left < zr) {
        if (left < zr - 1)
            sortRange(d, left, zr);
        else if (d->sortFreq[left] < d->sortFreq[zr])
            swapAt(d, left, zr);
    }
    if (right > zl) {
        if (zl < right - 1)
            sortRange(d, zl, right);
        else if (d->sortFreq[zl] < d->sortFreq[right])
            swapAt(d, zl, right);
    }
}

/* Fills code (2^maxwd entries) from the widths of symbols 0..last: the shortest codes
 * first, each width w taking 2^(maxwd - w) entries. A lone symbol gets width 1. */
bool makeCode(Decoder *d, unsigned maxwd, unsigned last, uint8_t *width, uint16_t *code)
{
    for (unsigned i = 0; i <= last; i++) {
        d->sortFreq[i] = width[i];
        d->sortOrg[i] = static_cast<uint16_t>(i);
    }
    d->sortFreq[last + 1] = 0;
    if (last > 0)
        sortRange(d, 0, static_cast<int>(last));
    unsigned used = 0;
    while (used <= last && d->sortFreq[used])
        used++;
    if (used < 2) {
        width[d->sortOrg[0]] = 1;
        if (used == 0)
            used = 1;
    }
    const uint32_t size = 1u << maxwd;
    uint32_t c = 0;
    for (unsigned i = used; i-- > 0 && c < size;) {
        if (d->sortFreq[i] > maxwd)
            return false;
        uint32_t step = 1u << (maxwd - d->sortFreq[i]);
        if (c + step > size)
            return false;
        for (uint32_t k = 0; k < step; k++)
            code[c + k] = d->sortOrg[i];
        c += step;
    }
    return true;
}

/* Reads the code widths of one table (symbols 0..maxEl) and builds its code. */
bool readWidths(Decoder *d, unsigned maxwd, uint16_t *code, uint8_t *width, unsigned maxEl)
{
    memset(width, 0, maxEl + 1);
    memset(code, 0, sizeof(uint16_t) << maxwd);
    unsigned last = take(d, 9);
    if (last > maxEl)
        last = maxEl;
    const unsigned lolim = take(d, 4);
    const unsigned uplim = take(d, 4);
    uint8_t svWidth[kMaxWidthSyms + 2];
    uint16_t svCode[1u << kMaxWdWidths];
    memset(svCode, 0, sizeof svCode);
    for (unsigned i = 0; i <= uplim; i++)
        svWidth[i] = static_cast<uint8_t>(take(d, 3));
    if (!makeCode(d, kMaxWdWidths, uplim, svWidth, svCode))
        return false;
    unsigned j = 0;
    while (j <= last && d->error == AERR_OK) {
        unsigned c = svCode[peek(d, kMaxWdWidths)];
        skip(d, svWidth[c]);
        if (c < uplim) {
            width[j++] = static_cast<uint8_t>(c);
        } else {
            unsigned run = take(d, 4) + 4;
            while (run-- > 0 && j <= last)
                width[j++] = 0;
        }
    }
    if (d->error != AERR_OK)
        return false;
    if (uplim)
        for (unsigned i = 1; i <= last; i++)
            width[i] = static_cast<uint8_t>((width[i] + width[i - 1]) % uplim);
    for (unsigned i = 0; i <= last; i++) {
        if (width[i]) {
            width[i] = static_cast<uint8_t>(width[i] + lolim);
            if (width[i] > maxwd)
                return false;
        }
    }
    return makeCode(d, maxwd, last, width, code);
}

bool readTables(Decoder *d)
{
    /* a block whose tables would begin past the packed data can only be made of zeros */
    if (d->input.fetched * 8 - static_cast<unsigned>(d->avail) >= uint64_t{d->input.size} * 8)
        return false;
    if (!readWidths(d, kMaxWdMain, d->codeMain, d->widthMain, kMaxMain) ||
        !readWidths(d, kMaxWdLen, d->codeLen, d->widthLen, kMaxLen))
        return false;
    d->blockSize = take(d, 15);
    return d->error == AERR_OK;
}

/* ---- block production ---- */

void putDict(Decoder *d, unsigned char c)
{
    d->dict[d->dpos] = c;
    d->dpos = (d->dpos + 1) & d->dictMask;
}

/* Decodes at least kBlock - kMaxLength bytes (fewer at the entry's end) into the dictionary.
 * Returns the bytes produced; an error leaves d->error set. */
uint32_t decodeLz(Decoder *d)
{
    uint32_t target = kBlock - kMaxLength;
    if (target > d->left)
        target = d->left;
    uint32_t produced = 0;
    while (produced < target && d->error == AERR_OK) {
        if (d->blockSize == 0) {
            if (!readTables(d)) {
                fail(d, AERR_BAD_DATA);
                break;
            }
            continue;
        }
        d->blockSize--;
        unsigned c = d->codeMain[peek(d, kMaxWdMain)];
        skip(d, d->widthMain[c]);
        if (c < 256) {
            putDict(d, static_cast<unsigned char>(c));
            produced++;
            continue;
        }
        uint32_t dist;
        uint32_t minLength;
        if (c > 259) {
            unsigned n = c - 260;
            if (n > 1) {
                dist = take(d, n - 1) + (1u << (n - 1));
            } else {
                dist = n;
            }
            d->oldNum = (d->oldNum + 1) & 3;
            d->oldDist[d->oldNum] = dist;
            minLength = 2 + (dist > 255) + (dist > 8191);
        } else {
            unsigned k = c - 256;
            dist = d->oldDist[(d->oldNum - k) & 3];
            for (unsigned i = k + 1; i-- > 0;)
                d->oldDist[(d->oldNum - i) & 3] = d->oldDist[(d->oldNum - i + 1) & 3];
            d->oldDist[d->oldNum] = dist;
            minLength = 2 + (k > 1);
        }
        unsigned l = d->codeLen[peek(d, kMaxWdLen)];
        skip(d, d->widthLen[l]);
        uint32_t length = l + minLength;
        if (length > d->left - produced)
            length = d->left - produced;
        uint32_t src = (d->dpos - dist - 1) & d->dictMask;
        for (uint32_t i = 0; i < length; i++) {
            d->dict[d->dpos] = d->dict[src];
            d->dpos = (d->dpos + 1) & d->dictMask;
            src = (src + 1) & d->dictMask;
        }
        produced += length;
    }
    return produced;
}

/* Produces the entry's next block into out (kBlock bytes): the count, 0 at the end or on
 * an error. */
uint32_t decodeBlock(Decoder *d, unsigned char *out)
{
    if (d->left == 0 || d->error != AERR_OK)
        return 0;
    uint32_t n = 0;
    uint32_t start = d->dpos;
    if (d->type == 0) {
        uint32_t want = d->left < kHeadRead ? d->left : kHeadRead;
        if (want > d->storedLeft)
            want = d->storedLeft;
        n = want ? static_cast<uint32_t>(FIO_fread(out, 1, want, d->file, d->fops)) : 0;
        d->storedLeft -= n;
        if (n < want || n == 0) {
            fail(d, n < want ? AERR_READ : AERR_BAD_DATA);
            if (n == 0)
                return 0;
        }
        for (uint32_t i = 0; i < n; i++)
            putDict(d, out[i]);
    } else if (d->type == 1) {
        n = decodeLz(d);
        for (uint32_t i = 0; i < n; i++)
            out[i] = d->dict[(start + i) & d->dictMask];
    } else {
        fail(d, AERR_METHOD);
        return 0;
    }
    d->left -= n;
    return n;
}

/* ---- headers ---- */

/* Reads a header at the current position: 1 when read with a matching checksum, 0 when
 * the file ends inside it, -1 when the checksum does not match. */
int readHeader(void *file, const ArchiveFileOps *fops, AceHeader *h)
{
    unsigned char head[4];
    if (FIO_fread(head, 1, 4, file, fops) != 4)
        return 0;
    const unsigned stored = getWordLE(head);
    const unsigned size = getWordLE(head + 2);
    memset(h->body, 0, sizeof h->body);
    h->size = size;
    h->bodyRead = size < kHeadRead ? size : kHeadRead;
    if (FIO_fread(h->body, 1, h->bodyRead, file, fops) != h->bodyRead)
        return 0;
    uint32_t crc = updateCRC32_kspack(0xFFFFFFFFu, h->body, h->bodyRead);
    unsigned char rest[kHeadRead];
    for (unsigned left = size - h->bodyRead; left > 0;) {
        unsigned n = left < kHeadRead ? left : kHeadRead;
        if (FIO_fread(rest, 1, n, file, fops) != n)
            return 0;
        crc = updateCRC32_kspack(crc, rest, n);
        left -= n;
    }
    h->type = h->body[0];
    h->flags = getWordLE(h->body + 1);
    h->addSize = (h->flags & FLAG_ADDSIZE) ? getDwordLE(h->body + 3) : 0;
    return (crc & 0xFFFF) == stored ? 1 : -1;
}

/* Where the archive begins: at 0 when the signature is there, else after an executable. */
bool findStart(void *file, const ArchiveFileOps *fops, uint32_t *start)
{
    unsigned char first[14];
    if (FIO_fseek(file, 0, SEEK_SET, fops) != 0 || FIO_fread(first, 1, 14, file, fops) != 14)
        return false;
    if (memcmp(first + 7, "**ACE**", 7) == 0) {
        *start = 0;
    } else {
        uint32_t overlay = exeOverlayOffset(file, fops);
        if (overlay == 0 || !findAceSignature(file, overlay, start, fops))
            return false;
    }
    return FIO_fseek(file, static_cast<long>(*start), SEEK_SET, fops) == 0;
}

/* ---- output and state ---- */

void freeDecoder(AceState *st)
{
    const ArchiveFileOps *fops = st->common.fops;
    if (st->dec) {
        FIO_free(st->dec->dict, fops);
        FIO_free(st->dec, fops);
        st->dec = nullptr;
    }
}

int allocDecoder(AceState *st)
{
    const ArchiveFileOps *fops = st->common.fops;
    freeDecoder(st);
    Decoder *d = static_cast<Decoder *>(FIO_calloc(1, sizeof(Decoder), fops));
    if (!d)
        return AERR_MEMORY;
    for (unsigned bits = kMaxDictBits; bits >= kMinDictBits && !d->dict; bits--) {
        d->dict = static_cast<unsigned char *>(FIO_calloc(1, size_t{1} << bits, fops));
        d->dictBits = bits;
    }
    if (!d->dict) {
        FIO_free(d, fops);
        return AERR_MEMORY;
    }
    d->dictMask = (1u << d->dictBits) - 1;
    d->fops = fops;
    st->dec = d;
    st->lastIndex = -1;
    st->decodedSinceAlloc = false;
    return AERR_OK;
}

void releaseAce(void *state, const ArchiveFileOps *)
{
    freeDecoder(static_cast<AceState *>(state));
}

/* Decodes one entry of a chain: written to the output path when out is requested, else
 * only into the dictionary. */
/* The entry's output path; never the part of a name that fitted, which is another file's
 * name. */
bool outputPath(const char *destDir, const ArchiveEntry *e, const char *outName, char *path)
{
    if ((e->method & kAceNameCut) && !(outName && *outName))
        return false;
    return archive_output_path(destDir, e->name, outName, path) == AERR_OK;
}

int decodeEntry(AceState *st, void *archive, const ArchiveEntry *e, bool requested,
                const char *destDir, const char *outName)
{
    const ArchiveFileOps *fops = st->common.fops;
    AceHeader h;
    if (FIO_fseek(archive, static_cast<long>(e->offset), SEEK_SET, fops) != 0 ||
        readHeader(archive, fops, &h) != 1 || h.type != HEAD_FILE)
        return AERR_BAD_HEADER;
    if (requested) {
        int rc = archive_progress_start(&st->common, e->size);
        if (rc != AERR_OK)
            return rc;
    }
    if (attributes(h) & kAttrDirectory) {
        if (!requested)
            return AERR_OK;
        char path[1024];
        return outputPath(destDir, e, outName, path) && makeDirPath(path, fops)
                   ? AERR_OK
                   : AERR_CREATE;
    }
    if (h.flags & (FLAG_SPLIT_BEFORE | FLAG_SPLIT_AFTER))
        return AERR_NOT_FOUND;
    if (h.flags & FLAG_PASSWORD)
        return AERR_ENCRYPTED;
    const unsigned type = compType(h);
    if (type > 1)
        return AERR_METHOD;
    Decoder *d = st->dec;
    if (type == 1 && dictBits(h) > d->dictBits)
        return AERR_MEMORY;
    d->file = archive;
    d->error = AERR_OK;
    d->type = type;
    d->left = origSize(h);
    d->blockSize = 0;
    memset(d->oldDist, 0, sizeof d->oldDist);
    d->oldNum = 0;
    if (!(st->solid && st->decodedSinceAlloc))
        d->dpos = 0;
    st->decodedSinceAlloc = true;
    if (type == 1) {
        startInput(d, h.addSize);
    } else {
        d->storedLeft = h.addSize;
    }
    void *out = nullptr;
    bool refused = false;
    if (requested) {
        char path[1024];
        if (outputPath(destDir, e, outName, path))
            out = openCreatingDirs(path, "wb", fops);
        /* in a solid archive the data still feed the dictionary of the entries after it */
        if (!out && !st->solid)
            return AERR_CREATE;
        refused = !out;
    }
    unsigned char block[kBlock];
    int rc = AERR_OK;
    bool writing = out != nullptr;
    /* ACE keeps the CRC-32 register as it stands, without the final inversion */
    uint32_t crc = 0xFFFFFFFFu;
    for (;;) {
        uint32_t n = decodeBlock(d, block);
        if (n == 0)
            break;
        if (!writing)
            continue;
        crc = updateCRC32_kspack(crc, block, n);
        uint32_t room = archive_limit_room(&st->common, n);
        if (FIO_fwrite(block, 1, room, out, fops) != room) {
            rc = AERR_WRITE;
            break;
        }
        rc = archive_progress_add(&st->common, room);
        if (rc != AERR_OK)
            break;
        if (room < n) {
            rc = AERR_SIZE_LIMIT;
            /* in a solid archive the rest still feeds the dictionary of the entries after
             * it; its length is bounded by its packed data */
            if (!st->solid)
                break;
            writing = false;
        }
    }
    const int decoded = d->error != AERR_OK ? d->error : d->left != 0 ? AERR_BAD_DATA : AERR_OK;
    if (refused) {
        if (decoded != AERR_OK)
            st->chainError = decoded;
        return AERR_CREATE;
    }
    if (rc == AERR_OK)
        rc = decoded;
    else if (rc == AERR_SIZE_LIMIT && decoded != AERR_OK)
        st->chainError = decoded; /* the entry is cut either way; the chain is lost */
    if (out && FIO_fclose(out, fops) != 0 && rc == AERR_OK)
        rc = AERR_WRITE;
    /* the whole file was written: it must be the data the header's CRC-32 is of */
    if (rc == AERR_OK && out && crc != dataCrc(h))
        rc = AERR_FILE_CRC;
    return rc;
}

int initialise(AceState *st, void *archive)
{
    const ArchiveFileOps *fops = st->common.fops;
    int rc = allocDecoder(st);
    if (rc != AERR_OK)
        return rc;
    uint32_t start = 0;
    AceHeader h;
    if (!findStart(archive, fops, &start) || readHeader(archive, fops, &h) != 1 ||
        h.type != HEAD_MAIN)
        return AERR_BAD_HEADER;
    st->solid = (h.flags & FLAG_SOLID) != 0;
    st->multiVolume = (h.flags & FLAG_MULTIVOLUME) != 0;
    st->volume = h.body[13];
    st->created = getDwordLE(h.body + 14);
    st->initialised = true;
    return AERR_OK;
}

int extract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir, const char *outName)
{
    AceState *st = static_cast<AceState *>(handle->formatState);
    void *archive = handle->file;
    const bool first = !st->initialised;
    if (first) {
        if (entry->index == 0 && (entry->flags & ENTRY_ENCRYPTED))
            return AERR_ALL_ENCRYPTED;
        int rc = initialise(st, archive);
        if (rc != AERR_OK)
            return rc;
    }
    const ArchiveEntry *chainStart = entry;
    if (st->solid) {
        if (!first && static_cast<int64_t>(entry->index) <= st->lastIndex) {
            int rc = allocDecoder(st);
            if (rc != AERR_OK)
                return rc;
        }
        if (entry->index > 0 && st->lastIndex != static_cast<int64_t>(entry->index) - 1) {
            if (!handle->keptHead)
                return AERR_HANDLE;
            const ArchiveKept *k = handle->keptHead;
            while (k && static_cast<int64_t>(k->entry.index) <= st->lastIndex)
                k = k->next;
            if (!k)
                return AERR_NOT_FOUND;
            for (; k && k->entry.index < entry->index; k = k->next) {
                int rc = decodeEntry(st, archive, &k->entry, false, destDir, outName);
                if (rc != AERR_OK)
                    return rc;
                st->lastIndex = k->entry.index;
            }
            if (!k || k->entry.index != entry->index)
                return AERR_NOT_FOUND;
        }
    }
    int rc = decodeEntry(st, archive, chainStart, true, destDir, outName);
    st->lastIndex = entry->index;
    if (rc == AERR_OK)
        rc = archive_progress_done(&st->common);
    return rc;
}

void clearEntry(ArchiveEntry *entry)
{
    entry->flags = ENTRY_KEEP;
    entry->size = entry->packedSize = 0;
    entry->kind = ENTRY_FILE;
    entry->crc = 0;
}

} // namespace

int aceListEntry(void *file, ArchiveScanState *, ArchiveEntry *entry, const ArchiveFileOps *fops)
{
    clearEntry(entry);
    uint32_t pos = FIO_ftell(file, fops);
    if (pos == 0xFFFFFFFFu)
        return 0;
    if (pos == 0 && !findStart(file, fops, &pos))
        return 0;
    AceHeader h;
    for (;;) {
        uint32_t offset = FIO_ftell(file, fops);
        int read = readHeader(file, fops, &h);
        if (read == 0 && offset >= FIO_fgetfilesize(file, fops))
            return 0; /* the archive's end: ACE has no end-of-archive header */
        if (read != 1) {
            /* a header cut short or with a wrong checksum: one entry without a name is
             * listed, whose extraction meets the same header and fails, and the listing
             * ends at the end of the file, so that the entries lost behind it do not go
             * unreported */
            entry->name[0] = '\0';
            entry->offset = offset;
            return FIO_fseek(file, 0, SEEK_END, fops) == 0 ? 1 : 0;
        }
        if (h.type == HEAD_MAIN) {
            /* a later volume of a solid multi-volume set cannot be read on its own */
            if ((h.flags & FLAG_SOLID) && (h.flags & FLAG_MULTIVOLUME) && h.body[13] != 0)
                return 0;
            continue;
        }
        if (h.type != HEAD_FILE) {
            if (FIO_fseek(file, static_cast<long>(h.addSize), SEEK_CUR, fops) != 0)
                return 0;
            continue;
        }
        /* the name only as far as it lies within the header bytes read */
        const uint32_t declared = getWordLE(h.body + 29);
        uint32_t nameLen = declared;
        uint32_t room = h.bodyRead > 31 ? h.bodyRead - 31 : 0;
        if (nameLen > room)
            nameLen = room;
        if (nameLen > sizeof entry->name - 1)
            nameLen = sizeof entry->name - 1;
        /* a name that lies within its header, yet longer than what was kept of it */
        if (declared > nameLen && 31 + declared <= h.size)
            entry->method = kAceNameCut;
        memcpy(entry->name, h.body + 31, nameLen);
        entry->name[nameLen] = '\0';
        entry->size = origSize(h);
        entry->packedSize = packSize(h);
        /* the attribute tells a folder, as extraction reads it; an empty file is a file */
        entry->kind = (attributes(h) & kAttrDirectory) ? ENTRY_DIRECTORY : ENTRY_FILE;
        entry->offset = offset;
        entry->crc = dataCrc(h);
        if (h.flags & FLAG_PASSWORD)
            entry->flags |= ENTRY_ENCRYPTED;
        if (FIO_fseek(file, static_cast<long>(h.addSize), SEEK_CUR, fops) != 0)
            return 0;
        return 1;
    }
}

int aceExtractEntry(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
                    const char *outName)
{
    int rc = archive_extract_checks(handle, entry);
    if (rc != AERR_OK)
        return rc;
    AceState *st = static_cast<AceState *>(handle->formatState);
    /* a cut entry, one whose CRC is wrong or one that could not be written was decoded to
     * its end, so the dictionary the rest of a solid chain builds on is whole */
    if (st->error != AERR_OK && st->error != AERR_SIZE_LIMIT && st->error != AERR_FILE_CRC &&
        st->error != AERR_CREATE && st->solid)
        return st->error = AERR_TOTAL_LOSS;
    st->chainError = AERR_OK;
    rc = extract(handle, entry, destDir, outName);
    st->error = st->chainError != AERR_OK ? st->chainError : rc;
    return rc;
}

const ArchiveFormat kAceFormat = {aceListEntry, aceExtractEntry, sizeof(AceState), releaseAce};
