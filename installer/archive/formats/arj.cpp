/* ARJ archives: main-header search, header reading, listing, extraction and the decoders
 * of methods 1 to 3 (LZ77 with per-block Huffman tables, 26,624-byte window) and method 4
 * (LZ77 with fixed variable-length codes). Of the UNIX special entries of ARJ for UNIX, a
 * hard link is written with the data of the file it names; symbolic links are listed and
 * not made, FIFOs and devices stepped over. */
#include "installer/archive/formats/arj.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "installer/archive/archive_util.h"

namespace {

const uint16_t kHeaderId = 0xEA60;
const unsigned kMaxHeader = 2600;
const long kSearchLimit = 500000;

const unsigned kWindow = 26624;
const unsigned kThreshold = 3;
const unsigned kNC = 255 + 256 + 2 - kThreshold; /* literal/length symbols: 510 */
const unsigned kNP = 17;                          /* position symbols */
const unsigned kNT = 19;                          /* code-length symbols */
const unsigned kTreeSize = 2 * kNC - 1;
const unsigned kInBuf = 4096;
/* Bytes the bit reader may fetch past the compressed data before the data count as
 * exhausted: the look-ahead of a sound stream stays well below this. */
const unsigned kOverrunSlack = 16;

enum { FILE_BINARY = 0, FILE_TEXT = 1, FILE_MAIN = 2, FILE_DIRECTORY = 3, FILE_VOLUME = 4,
       FILE_UNIX_SPECIAL = 6 };
/* ArchiveEntry::method of the entry that stands for a main header that was not found where
 * the archive's first header is a file's */
const uint32_t kMainLost = 1;
const uint8_t kHostUnix = 2;
const uint8_t kFlagGarbled = 0x01;
/* A file split over volumes: it goes on in the next volume, or began in an earlier one. */
const uint8_t kFlagVolume = 0x04;
const uint8_t kFlagExtFile = 0x08;

struct Decoder {
    void *file;
    const ArchiveFileOps *fops;
    ArjSink sink;
    void *context;
    int error;
    /* input */
    PackedInput input;
    uint32_t bitBuf;  /* 16 bits */
    uint32_t subBitBuf;
    int bitCount;
    uint32_t getBuf;  /* method 4: 16 bits */
    int getLen;
    /* tables of methods 1-3 */
    uint16_t left[kTreeSize], right[kTreeSize];
    unsigned char cLen[kNC], ptLen[kNT];
    uint16_t cTable[4096], ptTable[256];
    unsigned blockSize;
    /* output */
    unsigned char window[kWindow];
};

/* What a hard link finds under its target's name. */
enum { INDEXED_FILE, INDEXED_HARD_LINK, INDEXED_NOT_MADE, INDEXED_OTHER };

/* One entry of the archive as the hard links look their targets up. */
struct ArjIndexed {
    uint32_t offset; /* of its header */
    uint32_t hash;   /* of its name */
    int kind;        /* INDEXED_* */
};

struct ArjState {
    ArchiveCommonState common;
    void *out;
    int error;
    uint8_t hostOs, fileType;
    uint32_t crc; /* running CRC-32 of the entry's original bytes */
    unsigned char text[kInBuf];
    /* every entry of the archive, read once when the first hard link is extracted, in the
     * order of name hash and offset */
    ArjIndexed *index;
    size_t indexCount, indexCapacity;
    bool indexed;
};

unsigned nextByte(Decoder *d) { return d->input.next(&d->error); }

/* Shifts n (at most 16) bits out of the 16-bit buffer and refills it. */
void fillBuf(Decoder *d, int n)
{
    d->bitBuf = (d->bitBuf << n) & 0xFFFF;
    while (n > d->bitCount) {
        n -= d->bitCount;
        d->bitBuf |= (d->subBitBuf << n) & 0xFFFF;
        d->subBitBuf = nextByte(d);
        d->bitCount = 8;
    }
    d->bitCount -= n;
    d->bitBuf |= d->subBitBuf >> d->bitCount;
}

unsigned getBits(Decoder *d, int n)
{
    unsigned x = d->bitBuf >> (16 - n);
    fillBuf(d, n);
    return x;
}

void initBits(Decoder *d)
{
    d->bitBuf = d->subBitBuf = 0;
    d->bitCount = 0;
    fillBuf(d, 16);
    d->getBuf = 0;
    d->getLen = 0;
}

void fail(Decoder *d, int code)
{
    if (d->error == AERR_OK)
        d->error = code;
}

/* Follows a code longer than the table's bits through the tree. */
unsigned walkTree(Decoder *d, unsigned j, unsigned nsym, unsigned mask)
{
    while (j >= nsym) {
        if (mask == 0 || j >= kTreeSize) {
            fail(d, AERR_BAD_TABLE);
            return 0;
        }
        j = (d->bitBuf & mask) ? d->right[j] : d->left[j];
        mask >>= 1;
    }
    return j;
}

/* A table whose every entry is symbol c and whose codes take no bits. */
void singleCode(Decoder *d, unsigned c, unsigned nsym, unsigned char *lens, uint16_t *table,
                unsigned entries)
{
    if (c >= nsym) {
        fail(d, AERR_BAD_TABLE);
        return;
    }
    memset(lens, 0, nsym);
    for (unsigned i = 0; i < entries; i++)
        table[i] = static_cast<uint16_t>(c);
}

void readPtLen(Decoder *d, unsigned nn, int nbit, unsigned special)
{
    unsigned n = getBits(d, nbit);
    if (n == 0) {
        singleCode(d, getBits(d, nbit), nn, d->ptLen, d->ptTable, 256);
        return;
    }
    if (n > nn) {
        fail(d, AERR_BAD_TABLE);
        return;
    }
    unsigned i = 0;
    while (i < n && d->error == AERR_OK) {
        unsigned c = d->bitBuf >> 13;
        if (c == 7) {
            unsigned mask = 1u << 12;
            while ((mask & d->bitBuf) && c <= 16) {
                mask >>= 1;
                c++;
            }
            if (c > 16) {
                fail(d, AERR_BAD_TABLE);
                return;
            }
        }
        fillBuf(d, c < 7 ? 3 : static_cast<int>(c - 3));
        d->ptLen[i++] = static_cast<unsigned char>(c);
        if (i == special) {
            unsigned zeros = getBits(d, 2);
            if (i + zeros > nn) {
                fail(d, AERR_BAD_TABLE);
                return;
            }
            while (zeros-- > 0)
                d->ptLen[i++] = 0;
        }
    }
    while (i < nn)
        d->ptLen[i++] = 0;
    if (makeDecodeTable(d->left, d->right, kTreeSize, nn, d->ptLen, 8, d->ptTable,
                        sizeof d->ptTable) != 0)
        fail(d, AERR_BAD_TABLE);
}

void readCLen(Decoder *d)
{
    unsigned n = getBits(d, 9);
    if (n == 0) {
        singleCode(d, getBits(d, 9), kNC, d->cLen, d->cTable, 4096);
        return;
    }
    if (n > kNC) {
        fail(d, AERR_BAD_TABLE);
        return;
    }
    unsigned i = 0;
    while (i < n && d->error == AERR_OK) {
        unsigned c = walkTree(d, d->ptTable[d->bitBuf >> 8], kNT, 1u << 7);
        fillBuf(d, d->ptLen[c]);
        if (c <= 2) {
            unsigned zeros = c == 0 ? 1 : c == 1 ? getBits(d, 4) + 3 : getBits(d, 9) + 20;
            if (i + zeros > kNC) {
                fail(d, AERR_BAD_TABLE);
                return;
            }
            while (zeros-- > 0)
                d->cLen[i++] = 0;
        } else {
            d->cLen[i++] = static_cast<unsigned char>(c - 2);
        }
    }
    while (i < kNC)
        d->cLen[i++] = 0;
    if (makeDecodeTable(d->left, d->right, kTreeSize, kNC, d->cLen, 12, d->cTable,
                        sizeof d->cTable) != 0)
        fail(d, AERR_BAD_TABLE);
}

unsigned decodeC(Decoder *d)
{
    if (d->blockSize == 0) {
        /* a block whose size field alone would reach past the data: the zero bits there
         * could only describe symbols that take no bits at all */
        if (d->input.fetched * 8 - static_cast<unsigned>(d->bitCount) >
            uint64_t{d->input.size} * 8) {
            fail(d, AERR_BAD_DATA);
            return 0;
        }
        d->blockSize = getBits(d, 16);
        readPtLen(d, kNT, 5, 3);
        if (d->error == AERR_OK)
            readCLen(d);
        if (d->error == AERR_OK)
            readPtLen(d, kNP, 5, 0xFFFF);
        if (d->error != AERR_OK)
            return 0;
    }
    d->blockSize--;
    unsigned j = walkTree(d, d->cTable[d->bitBuf >> 4], kNC, 1u << 3);
    fillBuf(d, d->cLen[j]);
    return j;
}

unsigned decodeP(Decoder *d)
{
    unsigned j = walkTree(d, d->ptTable[d->bitBuf >> 8], kNP, 1u << 7);
    fillBuf(d, d->ptLen[j]);
    if (j != 0) {
        j--;
        j = (1u << j) + getBits(d, static_cast<int>(j));
    }
    return j;
}

/* The window is full (or the entry ended): hand its bytes on. */
void flushWindow(Decoder *d, uint32_t n)
{
    if (n == 0 || d->error != AERR_OK)
        return;
    int rc = d->sink(d->context, d->window, n);
    if (rc != AERR_OK)
        fail(d, rc);
}

/* Copies a match of len bytes from position src of the window; false when an error
 * stopped the output. */
bool copyMatch(Decoder *d, uint32_t *loc, uint32_t src, uint32_t len)
{
    while (len-- > 0) {
        d->window[*loc] = d->window[src];
        if (++*loc == kWindow) {
            *loc = 0;
            flushWindow(d, kWindow);
            if (d->error != AERR_OK)
                return false;
        }
        if (++src == kWindow)
            src = 0;
    }
    return true;
}

void decodeHuffman(Decoder *d, uint32_t origSize)
{
    d->blockSize = 0;
    uint32_t count = 0, loc = 0;
    while (count < origSize && d->error == AERR_OK) {
        unsigned c = decodeC(d);
        if (d->error != AERR_OK)
            break;
        if (c <= 255) {
            d->window[loc] = static_cast<unsigned char>(c);
            count++;
            if (++loc == kWindow) {
                loc = 0;
                flushWindow(d, kWindow);
            }
            continue;
        }
        uint32_t len = c - (256 - kThreshold);
        unsigned dist = decodeP(d);
        if (d->error != AERR_OK)
            break;
        long src = static_cast<long>(loc) - static_cast<long>(dist) - 1;
        if (src < 0)
            src += kWindow;
        if (src < 0) {
            fail(d, AERR_BAD_TABLE);
            break;
        }
        if (len > origSize - count)
            len = origSize - count;
        count += len;
        if (!copyMatch(d, &loc, static_cast<uint32_t>(src), len))
            break;
    }
    flushWindow(d, loc);
}

/* ---- method 4 ---- */

void refillGetBuf(Decoder *d)
{
    d->getBuf = (d->getBuf | (d->bitBuf >> d->getLen)) & 0xFFFF;
    fillBuf(d, 16 - d->getLen);
    d->getLen = 16;
}

unsigned getBit4(Decoder *d)
{
    if (d->getLen <= 0)
        refillGetBuf(d);
    unsigned c = (d->getBuf & 0x8000) != 0;
    d->getBuf = (d->getBuf << 1) & 0xFFFF;
    d->getLen--;
    return c;
}

unsigned getBits4(Decoder *d, int n)
{
    if (d->getLen < n)
        refillGetBuf(d);
    unsigned c = d->getBuf >> (16 - n);
    d->getBuf = (d->getBuf << n) & 0xFFFF;
    d->getLen -= n;
    return c;
}

/* A unary prefix from width `from` to `to` (exclusive) choosing how many bits follow. */
unsigned decodeVariable(Decoder *d, int from, int to)
{
    unsigned plus = 0, pwr = 1u << from;
    int width = from;
    for (; width < to; width++) {
        if (getBit4(d) == 0)
            break;
        plus += pwr;
        pwr <<= 1;
    }
    unsigned c = width != 0 ? getBits4(d, width) : 0;
    return c + plus;
}

void decodeFast(Decoder *d, uint32_t origSize)
{
    uint32_t count = 0, loc = 0;
    while (count < origSize && d->error == AERR_OK) {
        unsigned c = decodeVariable(d, 0, 7);
        if (c == 0) {
            d->window[loc] = static_cast<unsigned char>(getBits4(d, 8));
            count++;
            if (++loc == kWindow) {
                loc = 0;
                flushWindow(d, kWindow);
            }
            continue;
        }
        uint32_t len = c - 1 + kThreshold;
        unsigned dist = decodeVariable(d, 9, 13);
        long src = static_cast<long>(loc) - static_cast<long>(dist) - 1;
        if (src < 0)
            src += kWindow;
        if (len > origSize - count)
            len = origSize - count;
        count += len;
        if (!copyMatch(d, &loc, static_cast<uint32_t>(src), len))
            break;
    }
    flushWindow(d, loc);
}

/* ---- headers ---- */

bool readExact(void *file, void *buf, size_t n, const ArchiveFileOps *fops)
{
    return FIO_fread(buf, 1, n, file, fops) == n;
}

/* A CRC-matching basic header at p: size and the CRC that follows it. */
bool headerAt(void *file, long p, unsigned char *buf, const ArchiveFileOps *fops)
{
    unsigned char head[4];
    if (FIO_fseek(file, p, SEEK_SET, fops) != 0 || !readExact(file, head, 4, fops))
        return false;
    unsigned size = getWordLE(head + 2);
    if (size == 0 || size > kMaxHeader)
        return false;
    unsigned char crc[4];
    if (!readExact(file, buf, size, fops) || !readExact(file, crc, 4, fops))
        return false;
    return (updateCRC32_kspack(0xFFFFFFFFu, buf, size) ^ 0xFFFFFFFFu) == getDwordLE(crc);
}

void clearEntry(ArchiveEntry *entry)
{
    entry->crc = 0;
    entry->flags = 0;
    entry->size = entry->packedSize = 0;
    entry->kind = ENTRY_FILE;
    entry->method = 0;
}

/* ---- output ---- */

int writeOut(void *context, const unsigned char *data, uint32_t n)
{
    ArjState *st = static_cast<ArjState *>(context);
    const ArchiveFileOps *fops = st->common.fops;
    st->crc = updateCRC32_kspack(st->crc, data, n);
    uint32_t room = archive_limit_room(&st->common, n);
    const bool strip = st->fileType == FILE_TEXT && st->hostOs != kHostUnix;
    uint32_t done = 0;
    while (done < room) {
        uint32_t part = room - done;
        const unsigned char *from = data + done;
        if (strip) {
            if (part > kInBuf)
                part = kInBuf;
            for (uint32_t i = 0; i < part; i++)
                st->text[i] = from[i] & 0x7F;
            from = st->text;
        }
        if (FIO_fwrite(from, 1, part, st->out, fops) != part)
            return AERR_WRITE;
        int rc = archive_progress_add(&st->common, part);
        if (rc != AERR_OK)
            return rc;
        done += part;
    }
    return room < n ? AERR_SIZE_LIMIT : AERR_OK;
}

int copyStored(ArjState *st, void *archive, uint32_t count)
{
    const ArchiveFileOps *fops = st->common.fops;
    unsigned char buf[kInBuf];
    while (count > 0) {
        uint32_t want = count < kInBuf ? count : kInBuf;
        size_t got = FIO_fread(buf, 1, want, archive, fops);
        int rc = writeOut(st, buf, static_cast<uint32_t>(got));
        if (rc != AERR_OK)
            return rc;
        if (got != want)
            return AERR_READ;
        count -= want;
    }
    return AERR_OK;
}

int checkEntry(const ArjHeader &h)
{
    if (h.arjXNbr >= 4)
        return AERR_VERSION;
    if (h.arjFlags & kFlagGarbled)
        return AERR_ENCRYPTED;
    /* this volume holds only a piece of the file: refused before anything is written */
    if (h.arjFlags & (kFlagVolume | kFlagExtFile))
        return AERR_MULTIVOLUME;
    if (h.method >= 5)
        return AERR_METHOD;
    if (h.method == 4 && h.arjNbr == 1)
        return AERR_METHOD;
    if (h.fileType != FILE_BINARY && h.fileType != FILE_TEXT && h.fileType != FILE_DIRECTORY)
        return AERR_VERSION;
    return AERR_OK;
}

} // namespace

void PackedInput::start(void *f, const ArchiveFileOps *o, uint32_t n)
{
    file = f;
    fops = o;
    size = left = n;
    overrun = 0;
    fetched = 0;
    pos = len = 0;
}

unsigned PackedInput::next(int *error)
{
    fetched++;
    if (pos == len && left > 0) {
        uint32_t want = left < sizeof buf ? left : static_cast<uint32_t>(sizeof buf);
        size_t got = FIO_fread(buf, 1, want, file, fops);
        pos = 0;
        len = static_cast<uint32_t>(got);
        left = got == want ? left - want : 0;
    }
    if (pos < len)
        return buf[pos++];
    if (++overrun > kOverrunSlack && *error == AERR_OK)
        *error = AERR_BAD_DATA;
    return 0;
}

long arjFindMainHeader(void *file, const ArchiveFileOps *fops)
{
    uint32_t fileSize = FIO_fgetfilesize(file, fops);
    uint32_t pos = FIO_ftell(file, fops);
    if (fileSize < 2 || pos == 0xFFFFFFFFu)
        return -1;
    long limit = static_cast<long>(fileSize) - 2;
    if (limit > kSearchLimit)
        limit = kSearchLimit;
    unsigned char *chunk = static_cast<unsigned char *>(FIO_malloc(65536 + 1, fops));
    unsigned char *hdr = static_cast<unsigned char *>(FIO_malloc(kMaxHeader, fops));
    long found = -1;
    long p = static_cast<long>(pos);
    while (chunk && hdr && found < 0 && p < limit) {
        if (FIO_fseek(file, p, SEEK_SET, fops) != 0)
            break;
        size_t got = FIO_fread(chunk, 1, 65536 + 1, file, fops);
        if (got < 2)
            break;
        /* the last byte only completes a pair that starts before it */
        size_t span = got - 1;
        long next = p + static_cast<long>(span);
        for (size_t i = 0; i < span && found < 0; i++) {
            long at = p + static_cast<long>(i);
            if (at >= limit)
                break;
            if (chunk[i] == 0x60 && chunk[i + 1] == 0xEA && headerAt(file, at, hdr, fops))
                found = at;
        }
        p = next;
    }
    FIO_free(hdr, fops);
    FIO_free(chunk, fops);
    if (found >= 0 && FIO_fseek(file, found, SEEK_SET, fops) != 0)
        found = -1;
    return found;
}

namespace {

/* Reads one extended header of size bytes and its CRC; when it is a "U" header, fills
 * special: 'U', a byte, then the kind in the top 3 bits of the next byte and the length of
 * what follows in its low 5 bits (31: the length follows as 16 bits), then a link's target.
 * A header that does not parse so leaves special's kind ARJ_UNIX_NONE. */
int readUnixSpecial(void *file, const ArchiveFileOps *fops, unsigned size, ArjUnixSpecial *special)
{
    unsigned char head[5 + ARJ_NAME_MAX + 1];
    unsigned char rest[1024];
    unsigned kept = size < sizeof head ? size : static_cast<unsigned>(sizeof head);
    if (!readExact(file, head, kept, fops))
        return AERR_BAD_HEADER;
    uint32_t crc = updateCRC32_kspack(0xFFFFFFFFu, head, kept);
    for (unsigned left = size - kept; left > 0;) {
        unsigned n = left < sizeof rest ? left : static_cast<unsigned>(sizeof rest);
        if (!readExact(file, rest, n, fops))
            return AERR_BAD_HEADER;
        crc = updateCRC32_kspack(crc, rest, n);
        left -= n;
    }
    unsigned char stored[4];
    if (!readExact(file, stored, 4, fops))
        return AERR_BAD_HEADER;
    if ((crc ^ 0xFFFFFFFFu) != getDwordLE(stored))
        return AERR_HEADER_CRC;
    if (kept < 3 || head[0] != 'U')
        return AERR_OK;
    int kind = head[2] >> 5;
    unsigned length = head[2] & 0x1F, at = 3;
    if (length == 0x1F) {
        if (kept < 5)
            return AERR_OK;
        length = getWordLE(head + 3);
        at = 5;
    }
    if (at + length != size || kind > ARJ_UNIX_CHAR)
        return AERR_OK;
    if (kind == ARJ_UNIX_HARD_LINK || kind == ARJ_UNIX_SYMLINK) {
        unsigned n = length < unsigned{ARJ_NAME_MAX} ? length : unsigned{ARJ_NAME_MAX};
        memcpy(special->target, head + at, n);
        special->target[n] = '\0';
        /* a name cut, or with a NUL inside, names no entry */
        special->cut = length > ARJ_NAME_MAX || strlen(special->target) != length;
    }
    special->kind = kind;
    return AERR_OK;
}

} // namespace

int arjReadHeader(void *file, const ArchiveFileOps *fops, ArjHeader *h, char *name,
                  ArjUnixSpecial *special)
{
    if (name)
        name[0] = '\0';
    unsigned char head[4];
    h->id = 0;
    h->size = 0;
    size_t got = FIO_fread(head, 1, 4, file, fops);
    if (got == 0)
        return AERR_EOF;
    /* a header cut short is damage: an archive ends with the end-of-archive header */
    if (got < 4)
        return AERR_BAD_HEADER;
    h->id = static_cast<uint16_t>(getWordLE(head));
    if (h->id != kHeaderId)
        return AERR_BAD_HEADER;
    h->size = static_cast<uint16_t>(getWordLE(head + 2));
    if (h->size == 0)
        return AERR_EOF;
    if (h->size > kMaxHeader)
        return AERR_BAD_HEADER;
    unsigned char basic[kMaxHeader + 4];
    memset(basic, 0, sizeof basic);
    if (!readExact(file, basic, h->size + 4u, fops))
        return AERR_BAD_HEADER;
    if ((updateCRC32_kspack(0xFFFFFFFFu, basic, h->size) ^ 0xFFFFFFFFu) !=
        getDwordLE(basic + h->size))
        return AERR_HEADER_CRC;
    memset(basic + h->size, 0, 4);
    h->firstHdrSize = basic[0];
    h->arjNbr = basic[1];
    h->arjXNbr = basic[2];
    h->hostOs = basic[3];
    h->arjFlags = basic[4];
    h->method = basic[5];
    h->fileType = basic[6];
    h->reserved = basic[7];
    h->dateTime = getDwordLE(basic + 8);
    h->compressedSize = getDwordLE(basic + 12);
    h->origSize = getDwordLE(basic + 16);
    h->origCrc = getDwordLE(basic + 20);
    h->specPos = static_cast<uint16_t>(getWordLE(basic + 24));
    h->accessMode = static_cast<uint16_t>(getWordLE(basic + 26));
    h->hostData = static_cast<uint16_t>(getWordLE(basic + 28));
    if (name) {
        size_t n = 0;
        for (unsigned i = h->firstHdrSize; i < h->size && n < ARJ_NAME_MAX && basic[i]; i++)
            name[n++] = static_cast<char>(basic[i]);
        name[n] = '\0';
    }
    if (special) {
        special->kind = ARJ_UNIX_NONE;
        special->cut = false;
        special->target[0] = '\0';
    }
    for (;;) {
        unsigned char ext[2];
        if (!readExact(file, ext, 2, fops))
            return AERR_BAD_HEADER;
        unsigned size = getWordLE(ext);
        if (size == 0)
            return AERR_OK;
        if (special && h->fileType == FILE_UNIX_SPECIAL && special->kind == ARJ_UNIX_NONE) {
            int rc = readUnixSpecial(file, fops, size, special);
            if (rc != AERR_OK)
                return rc;
            continue;
        }
        if (FIO_fseek(file, static_cast<long>(size) + 4, SEEK_CUR, fops) != 0)
            return AERR_BAD_HEADER;
    }
}

namespace {

/* A main header at `at` that is damaged (rc, its CRC or its bytes), or a file's header found
 * where the main header belongs (rc 0): one entry without a name stands for it, whose
 * extraction fails, and the listing goes on at the first file header behind it, so that
 * neither the damage nor the entries are lost unreported. */
int listMainDamage(void *file, long at, int rc, ArchiveEntry *entry, const ArchiveFileOps *fops)
{
    entry->name[0] = '\0';
    entry->offset = static_cast<uint32_t>(at);
    /* a damaged header meets the same damage when it is read again; a file's header does
     * not, so its entry carries the mark */
    entry->method = rc == AERR_OK ? kMainLost : 0;
    long first = at;
    if (rc != AERR_OK) {
        /* the damaged header's sizes are not trusted: its successor is searched for */
        first = FIO_fseek(file, at + 1, SEEK_SET, fops) == 0 ? arjFindMainHeader(file, fops) : -1;
    }
    if (first <= 0 || FIO_fseek(file, first, SEEK_SET, fops) != 0)
        return FIO_fseek(file, 0, SEEK_END, fops) == 0 ? 1 : 0;
    return 1;
}

} // namespace

int arjListEntry(void *file, ArchiveScanState *scan, ArchiveEntry *entry,
                 const ArchiveFileOps *fops)
{
    clearEntry(entry);
    ArjHeader h;
    uint32_t pos = FIO_ftell(file, fops);
    if (pos == 0xFFFFFFFFu)
        return 0;
    /* word 0 of the scan state: the damage that ends this listing was listed */
    if (scan && pos == 0)
        scan->word0 = 0;
    if (scan && scan->word0)
        return 0;
    if (pos == 0) {
        /* an archive that starts with a header id starts there, whatever its CRC: the search
         * would pass a damaged main header over and take the first file's header for it */
        unsigned char id[2];
        const bool atStart = FIO_fread(id, 1, 2, file, fops) == 2 && getWordLE(id) == kHeaderId;
        if (FIO_fseek(file, 0, SEEK_SET, fops) != 0)
            return 0;
        long found = atStart ? 0 : arjFindMainHeader(file, fops);
        if (found < 0)
            return 0;
        int rc = arjReadHeader(file, fops, &h, nullptr);
        if (rc == AERR_HEADER_CRC || rc == AERR_BAD_HEADER ||
            (rc == AERR_OK && h.fileType != FILE_MAIN))
            return listMainDamage(file, found, rc, entry, fops);
        if (rc != AERR_OK)
            return 0;
        pos = FIO_ftell(file, fops);
    }
    char name[ARJ_NAME_MAX + 1];
    ArjUnixSpecial special;
    int rc = arjReadHeader(file, fops, &h, name, &special);
    /* FIFOs and devices are stepped over, as tar and cpio entries of these kinds are */
    while (rc == AERR_OK && h.fileType == FILE_UNIX_SPECIAL &&
           (special.kind == ARJ_UNIX_FIFO || special.kind == ARJ_UNIX_BLOCK ||
            special.kind == ARJ_UNIX_CHAR)) {
        if (FIO_fseek(file, static_cast<long>(h.compressedSize), SEEK_CUR, fops) != 0)
            return 0;
        pos = FIO_ftell(file, fops);
        if (pos == 0xFFFFFFFFu)
            return 0;
        rc = arjReadHeader(file, fops, &h, name, &special);
    }
    if (rc == AERR_EOF && ((h.id == kHeaderId && h.size == 0) || !scan))
        return 0; /* the end-of-archive header */
    if (rc != AERR_OK) {
        /* a damaged header, or none (arj: "unexpected end of file"), where an entry or the
         * end-of-archive header belongs: one entry without a name is listed, whose
         * extraction meets the same header and fails, and the listing ends at the end of
         * the file; the entries behind it are not lost unreported */
        entry->name[0] = '\0';
        entry->offset = pos;
        if (scan)
            scan->word0 = 1;
        return FIO_fseek(file, 0, SEEK_END, fops) == 0 ? 1 : 0;
    }
    memcpy(entry->name, name, strlen(name) + 1);
    entry->offset = pos;
    if (h.arjFlags & kFlagGarbled)
        entry->flags |= ENTRY_ENCRYPTED;
    entry->kind = h.fileType == FILE_DIRECTORY ? ENTRY_DIRECTORY : ENTRY_FILE;
    if (h.fileType == FILE_UNIX_SPECIAL &&
        (special.kind == ARJ_UNIX_HARD_LINK || special.kind == ARJ_UNIX_SYMLINK))
        entry->kind = ENTRY_LINK;
    entry->crc = h.origCrc;
    entry->size = h.origSize;
    entry->packedSize = h.compressedSize;
    uint32_t dataAt = FIO_ftell(file, fops);
    /* a file's data cut short: its extraction reports it, and the listing ends after it */
    if (scan && entry->kind == ENTRY_FILE &&
        static_cast<uint64_t>(dataAt) + h.compressedSize > FIO_fgetfilesize(file, fops))
        scan->word0 = 1;
    if (FIO_fseek(file, static_cast<long>(h.compressedSize), SEEK_CUR, fops) != 0)
        return 0;
    return 1;
}

int arjDecodeStream(void *file, const ArchiveFileOps *fops, int method, uint32_t packedSize,
                    uint32_t origSize, ArjSink sink, void *context)
{
    Decoder *d = static_cast<Decoder *>(FIO_calloc(1, sizeof(Decoder), fops));
    if (!d)
        return AERR_MEMORY;
    d->file = file;
    d->fops = fops;
    d->sink = sink;
    d->context = context;
    d->input.start(file, fops, packedSize);
    initBits(d);
    if (method == 4)
        decodeFast(d, origSize);
    else
        decodeHuffman(d, origSize);
    int rc = d->error;
    FIO_free(d, fops);
    return rc;
}

namespace {

/* A name as the file it is written to is named: relative, with '/' between its parts; a
 * link's target and an entry's name that come out the same name the same file. */
void outputName(char *name)
{
    sanitizeEntryName(name);
    toForwardSlashes(name);
}

uint32_t nameHash(const char *name)
{
    uint32_t h = 2166136261u; /* FNV-1a */
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
        h = (h ^ *p) * 16777619u;
    return h;
}

/* The position of the first header behind the main header, as the listing finds it, or -1. */
long firstEntryHeader(void *file, const ArchiveFileOps *fops)
{
    unsigned char id[2];
    if (FIO_fseek(file, 0, SEEK_SET, fops) != 0)
        return -1;
    const bool atStart = FIO_fread(id, 1, 2, file, fops) == 2 && getWordLE(id) == kHeaderId;
    if (FIO_fseek(file, 0, SEEK_SET, fops) != 0)
        return -1;
    if (!atStart && arjFindMainHeader(file, fops) < 0)
        return -1;
    ArjHeader h;
    if (arjReadHeader(file, fops, &h, nullptr) != AERR_OK || h.fileType != FILE_MAIN)
        return -1;
    uint32_t pos = FIO_ftell(file, fops);
    return pos == 0xFFFFFFFFu ? -1 : static_cast<long>(pos);
}

int compareIndexed(const void *a, const void *b)
{
    const ArjIndexed *x = static_cast<const ArjIndexed *>(a);
    const ArjIndexed *y = static_cast<const ArjIndexed *>(b);
    if (x->hash != y->hash)
        return x->hash < y->hash ? -1 : 1;
    return x->offset < y->offset ? -1 : x->offset > y->offset ? 1 : 0;
}

int indexedKind(const ArjHeader &h, const ArjUnixSpecial &special)
{
    if (h.fileType == FILE_BINARY || h.fileType == FILE_TEXT)
        return INDEXED_FILE;
    if (h.fileType != FILE_UNIX_SPECIAL || special.kind == ARJ_UNIX_NONE)
        return INDEXED_OTHER;
    return special.kind == ARJ_UNIX_HARD_LINK ? INDEXED_HARD_LINK : INDEXED_NOT_MADE;
}

/* Notes every entry of the archive, in order, up to the first header that cannot be read;
 * a failed allocation notes no more. */
void indexArchive(ArjState *st, void *file, const ArchiveFileOps *fops)
{
    st->indexed = true;
    if (firstEntryHeader(file, fops) < 0)
        return;
    for (;;) {
        uint32_t pos = FIO_ftell(file, fops);
        ArjHeader h;
        ArjUnixSpecial special;
        char name[ARJ_NAME_MAX + 1];
        if (pos == 0xFFFFFFFFu || arjReadHeader(file, fops, &h, name, &special) != AERR_OK)
            break;
        if (st->indexCount == st->indexCapacity) {
            size_t capacity = st->indexCapacity ? st->indexCapacity * 2 : 64;
            void *grown = FIO_realloc(st->index, capacity * sizeof(ArjIndexed), fops);
            if (!grown)
                break;
            st->index = static_cast<ArjIndexed *>(grown);
            st->indexCapacity = capacity;
        }
        outputName(name);
        st->index[st->indexCount++] = {pos, nameHash(name), indexedKind(h, special)};
        if (FIO_fseek(file, static_cast<long>(h.compressedSize), SEEK_CUR, fops) != 0)
            break;
    }
    if (st->indexCount > 1)
        qsort(st->index, st->indexCount, sizeof(ArjIndexed), compareIndexed);
}

/* Where the data of a hard link (its header at linkAt) lie: the header of the last entry
 * before it that is written where the name it points at would be (ARJ stores the target as
 * it was given, "./data" or "/tmp/data", and the entry as "data" or "tmp/data"), followed
 * through hard links to hard links. Returns AERR_OK with *at = that header's offset, or -1
 * when the name is a symbolic link, FIFO or device (nothing is made, as for them);
 * AERR_NOT_FOUND when no entry before the link holds a file of that name. */
int findLinkData(ArjState *st, void *file, const ArchiveFileOps *fops, uint32_t linkAt,
                 const ArjUnixSpecial &link, long *at)
{
    if (!st->indexed)
        indexArchive(st, file, fops);
    ArjUnixSpecial want = link;
    uint32_t before = linkAt;
    /* each step goes back in the archive, so the walk ends */
    for (;;) {
        if (want.cut)
            return AERR_NOT_FOUND;
        outputName(want.target);
        if (want.target[0] == '\0')
            return AERR_NOT_FOUND;
        const uint32_t hash = nameHash(want.target);
        /* the first entry past those of this hash before the link */
        size_t lo = 0, hi = st->indexCount;
        while (lo < hi) {
            size_t mid = lo + (hi - lo) / 2;
            const ArjIndexed &e = st->index[mid];
            if (e.hash < hash || (e.hash == hash && e.offset < before))
                lo = mid + 1;
            else
                hi = mid;
        }
        size_t i = lo;
        ArjHeader h;
        ArjUnixSpecial special;
        char name[ARJ_NAME_MAX + 1];
        bool found = false;
        while (!found && i-- > 0 && st->index[i].hash == hash) {
            const ArjIndexed &e = st->index[i];
            found = FIO_fseek(file, static_cast<long>(e.offset), SEEK_SET, fops) == 0 &&
                    arjReadHeader(file, fops, &h, name, &special) == AERR_OK;
            if (found) {
                outputName(name);
                found = strcmp(name, want.target) == 0;
            }
        }
        if (!found)
            return AERR_NOT_FOUND;
        const ArjIndexed &e = st->index[i];
        switch (e.kind) {
        case INDEXED_FILE:
            *at = static_cast<long>(e.offset);
            return AERR_OK;
        case INDEXED_HARD_LINK:
            want = special;
            before = e.offset;
            break;
        case INDEXED_NOT_MADE:
            *at = -1;
            return AERR_OK;
        default:
            return AERR_NOT_FOUND; /* a folder, or an entry of no known kind */
        }
    }
}

void releaseArj(void *state, const ArchiveFileOps *fops)
{
    ArjState *st = static_cast<ArjState *>(state);
    FIO_free(st->index, fops);
    st->index = nullptr;
    st->indexCount = st->indexCapacity = 0;
    st->indexed = false;
}

} // namespace

int arjExtractEntry(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
                    const char *outName)
{
    int rc = archive_extract_checks(handle, entry);
    if (rc != AERR_OK)
        return rc;
    ArjState *st = static_cast<ArjState *>(handle->formatState);
    const ArchiveFileOps *fops = handle->fops;
    void *archive = handle->file;
    st->error = AERR_OK;
    st->out = nullptr;
    if (entry->index == 0 && (entry->flags & ENTRY_ENCRYPTED))
        return AERR_ALL_ENCRYPTED;
    if (entry->method == kMainLost)
        return AERR_BAD_HEADER;
    char path[1024];
    int pathRc = archive_output_path(destDir, entry->name, outName, path);
    rc = archive_progress_start(&st->common, entry->size);
    if (rc != AERR_OK)
        return rc;
    ArjHeader h;
    ArjUnixSpecial special;
    if (FIO_fseek(archive, static_cast<long>(entry->offset), SEEK_SET, fops) != 0)
        return AERR_EOF;
    rc = arjReadHeader(archive, fops, &h, nullptr, &special);
    if (rc != AERR_OK)
        return rc;
    if (h.fileType == FILE_UNIX_SPECIAL && special.kind != ARJ_UNIX_NONE) {
        if (pathRc != AERR_OK)
            return AERR_CREATE;
        /* symbolic links, FIFOs and devices are not made */
        if (special.kind != ARJ_UNIX_HARD_LINK)
            return AERR_OK;
        /* a hard link is written with the data of the file it shares them with, which the
         * archive holds under that file's name before the link */
        long at = -1;
        rc = findLinkData(st, archive, fops, entry->offset, special, &at);
        if (rc != AERR_OK || at < 0)
            return rc;
        if (FIO_fseek(archive, at, SEEK_SET, fops) != 0)
            return AERR_EOF;
        rc = arjReadHeader(archive, fops, &h, nullptr);
        if (rc != AERR_OK)
            return rc;
    }
    st->hostOs = h.hostOs;
    st->fileType = h.fileType;
    rc = checkEntry(h);
    if (rc != AERR_OK)
        return rc;
    if (pathRc != AERR_OK)
        return AERR_CREATE;
    if (h.fileType == FILE_DIRECTORY)
        return makeDirPath(path, fops) ? AERR_OK : AERR_CREATE;
    st->out = openCreatingDirs(path, "wb", fops);
    if (!st->out)
        return AERR_CREATE;
    st->crc = 0xFFFFFFFFu;
    if (h.method == 0)
        rc = copyStored(st, archive, h.compressedSize);
    else
        rc = arjDecodeStream(archive, fops, h.method, h.compressedSize, h.origSize, writeOut,
                             st);
    if (FIO_fclose(st->out, fops) != 0 && rc == AERR_OK)
        rc = AERR_WRITE;
    st->out = nullptr;
    /* the bytes decoded are those the archive stored */
    if (rc == AERR_OK && (st->crc ^ 0xFFFFFFFFu) != h.origCrc)
        rc = AERR_FILE_CRC;
    if (rc == AERR_OK)
        rc = archive_progress_done(&st->common);
    return rc;
}

const ArchiveFormat kArjFormat = {arjListEntry, arjExtractEntry, sizeof(ArjState), releaseArj};
