/* LHA/LZH archives: the start search behind a self-extracting stub, listing of header levels
 * 0 to 2, the header read of an extraction with its UNIX mode, and the method dispatch with
 * the stored copy, the adaptive "-lh1-" decoder and the LArc decoders; "-lh2-" and "-lh3-"
 * live in lzh_legacy.cpp. */
#include "installer/archive/formats/lzh.h"

#include <stdio.h>
#include <string.h>

#include "installer/archive/archive_util.h"
#include "installer/archive/formats/lh_block.h"
#include "installer/archive/formats/lzh_legacy.h"

namespace {

const uint32_t kModeRegular = 0100000;
const uint32_t kModeDirectory = 0040000;
const uint32_t kModeSymlink = 0120000;
const uint32_t kModeTypeMask = 0170000;
const uint32_t kDefaultMode = 0100666;
const uint32_t kHeaderBuffer = 4096;
/* ArchiveEntry::method of an entry whose name could not be held whole */
const uint32_t kNameCut = 1;
/* ArchiveEntry::method of the entry that stands for a header that could not be read */
const uint32_t kDamaged = 2;

enum Decoding { STORED, ADAPTIVE, ADAPTIVE_8K, STATIC_8K, BLOCKS, LARC_S, LARC_5 };

struct Method {
    char id[6];
    Decoding decoding;
    unsigned dicbits;
};

const Method kMethods[] = {
    {"-lh0-", STORED, 0},  {"-lh1-", ADAPTIVE, 12}, {"-lh2-", ADAPTIVE_8K, 13},
    {"-lh3-", STATIC_8K, 13}, {"-lh4-", BLOCKS, 12},
    {"-lh5-", BLOCKS, 13}, {"-lzs-", LARC_S, 11},   {"-lz5-", LARC_5, 12},
    {"-lz4-", STORED, 0},
};

const Method *findMethod(const unsigned char *id)
{
    for (const Method &m : kMethods)
        if (memcmp(m.id, id, 5) == 0)
            return &m;
    return nullptr;
}

/* The method bytes and level of a header's first 21 bytes look like an entry. */
bool headerShape(const unsigned char *h)
{
    return h[2] == '-' && h[3] == 'l' && (h[4] == 'h' || h[4] == 'z') && h[6] == '-' &&
           h[5] != 0 && strchr("01234567sd", h[5]) && h[20] <= 2;
}

unsigned headerSum(const unsigned char *p, uint32_t n)
{
    int sum = 0;
    for (uint32_t i = 0; i < n; i++)
        sum += static_cast<signed char>(p[i]);
    return static_cast<unsigned>(sum) & 0xFF;
}

bool readExact(void *file, void *buf, uint32_t n, const ArchiveFileOps *fops)
{
    return FIO_fread(buf, 1, n, file, fops) == n;
}

bool readU16(void *file, uint32_t *v, const ArchiveFileOps *fops)
{
    unsigned char b[2];
    if (!readExact(file, b, 2, fops))
        return false;
    *v = getWordLE(b);
    return true;
}

bool skip(void *file, uint32_t n, const ArchiveFileOps *fops)
{
    return n == 0 || FIO_fseek(file, static_cast<long>(n), SEEK_CUR, fops) == 0;
}

/* At position 0: finds the first header of an archive that may sit behind a program, else
 * stays at 0 (also when a header starts there). A candidate whose header would run past
 * the bytes searched cannot be checked and is passed over: a small level-2 archive, whose
 * first byte is no header size, has one at its start. */
bool findStart(void *file, const ArchiveFileOps *fops)
{
    unsigned char *buf = static_cast<unsigned char *>(FIO_malloc(kHeaderBuffer, fops));
    if (!buf)
        return false;
    uint32_t n = static_cast<uint32_t>(FIO_fread(buf, 1, kHeaderBuffer, file, fops));
    long start = 0;
    /* an archive that starts with a header starts there, whatever its checksum: the search
     * would pass a damaged first header over for a later one and lose its entry unreported */
    bool atStart = n >= 21 && headerShape(buf);
    for (uint32_t i = 2; !atStart && i + 5 <= n; i++) {
        if (buf[i] != '-' || buf[i + 1] != 'l' || buf[i + 4] != '-')
            continue;
        uint32_t size = buf[i - 2];
        if (size <= 20 || i + size > n)
            continue;
        if (headerSum(buf + i, size) == buf[i - 1]) {
            start = static_cast<long>(i - 2);
            break;
        }
    }
    FIO_free(buf, fops);
    return FIO_fseek(file, start, SEEK_SET, fops) == 0;
}

/* An extended header's name data: '\' and 0xFF become '/', empty data "unknown"; *cut is
 * set when the name is longer than the 1023 characters kept. */
bool readExtName(void *file, uint32_t length, char *name, bool *cut, const ArchiveFileOps *fops)
{
    uint32_t keep = length < 1023 ? length : 1023;
    if (length > keep)
        *cut = true;
    if (!readExact(file, name, keep, fops) || !skip(file, length - keep, fops))
        return false;
    name[keep] = '\0';
    for (uint32_t i = 0; i < keep; i++)
        if (name[i] == '\\' || static_cast<unsigned char>(name[i]) == 0xFF)
            name[i] = '/';
    if (name[0] == '\0')
        strcpy(name, "unknown");
    return true;
}

/* A UNIX lha stores a symbolic link as a "-lhd-" entry with the link's mode, named
 * "name|target". */
bool isLinkEntry(const unsigned char *method, uint32_t mode)
{
    return memcmp(method, "-lhd-", 5) == 0 && (mode & kModeTypeMask) == kModeSymlink;
}

/* What an extraction needs of a header. */
struct Header {
    unsigned level;
    unsigned char method[5];
    uint32_t packed;
    uint32_t size;
    bool hasCrc;
    uint16_t crc;
    uint32_t mode;
    bool badSum;
};

/* Levels 0 and 1: the rest of the base header, the CRC and OS id by the header size, the
 * level-0 UNIX data and the level-1 extended headers read one by one. */
bool readLowLevel(void *file, unsigned char *hb, Header *hd, const ArchiveFileOps *fops)
{
    uint32_t size = hb[0];
    if (size + 2 < 22 || !readExact(file, hb + 21, size + 2 - 21, fops))
        return false;
    hd->badSum = headerSum(hb + 2, size) != hb[1];
    uint32_t nameLen = hb[21];
    if (22 + nameLen > size + 2)
        return false;
    int rest = static_cast<int>(size) - static_cast<int>(nameLen);
    uint32_t p = 22 + nameLen;
    unsigned os = 0;
    if (rest > 23) {
        hd->hasCrc = true;
        hd->crc = static_cast<uint16_t>(getWordLE(hb + p));
        os = hb[p + 2];
    } else if (rest == 22) {
        hd->hasCrc = true;
        hd->crc = static_cast<uint16_t>(getWordLE(hb + p));
    } else if (rest != 20) {
        return false;
    }
    if (hd->level == 0) {
        /* 'U': minor version, time, mode, user and group ids */
        if (rest > 23 && os == 'U' && p + 3 + 11 <= size + 2)
            hd->mode = getWordLE(hb + p + 3 + 5);
        return true;
    }
    if (rest <= 23)
        return false;
    uint32_t extTotal = 0;
    uint32_t extSize = getWordLE(hb + size);
    while (extSize != 0) {
        if (extSize < 3 || extSize > kHeaderBuffer || !readExact(file, hb, extSize, fops))
            return false;
        if (hb[0] == 0x50 && os == 'U' && extSize >= 5)
            hd->mode = getWordLE(hb + 1);
        extTotal += extSize;
        extSize = getWordLE(hb + extSize - 2);
    }
    if (extTotal > hd->packed)
        return false;
    hd->packed -= extTotal;
    return true;
}

/* Level 2: the whole header, its extended headers inside it. */
bool readLevel2(void *file, const unsigned char *first, Header *hd, const ArchiveFileOps *fops)
{
    uint32_t size = getWordLE(first);
    if (size < 26)
        return false;
    unsigned char *hb = static_cast<unsigned char *>(FIO_malloc(size, fops));
    if (!hb)
        return false;
    memcpy(hb, first, 21);
    bool ok = readExact(file, hb + 21, size - 21, fops);
    if (ok) {
        hd->hasCrc = true;
        hd->crc = static_cast<uint16_t>(getWordLE(hb + 21));
        unsigned os = hb[23];
        uint32_t extSize = getWordLE(hb + 24);
        uint32_t p = 26;
        while (ok && extSize != 0) {
            if (extSize < 3 || p + extSize > size) {
                ok = false;
                break;
            }
            if (hb[p] == 0x50 && os == 'U' && extSize >= 5)
                hd->mode = getWordLE(hb + p + 1);
            /* the header's CRC-16, taken over the whole header with this field as zeros */
            if (hb[p] == 0x00 && extSize >= 5) {
                uint16_t stored = static_cast<uint16_t>(getWordLE(hb + p + 1));
                hb[p + 1] = hb[p + 2] = 0;
                hd->badSum = static_cast<uint16_t>(updateCRC16_kspack(0, hb, size)) != stored;
                hb[p + 1] = static_cast<unsigned char>(stored & 0xFF);
                hb[p + 2] = static_cast<unsigned char>(stored >> 8);
            }
            p += extSize;
            extSize = getWordLE(hb + p - 2);
        }
    }
    FIO_free(hb, fops);
    return ok;
}

/* Reads the header at offset and leaves the file at the entry's data: false on any failure. */
bool readHeader(void *file, uint32_t offset, Header *hd, const ArchiveFileOps *fops)
{
    unsigned char hb[kHeaderBuffer];
    if (FIO_fseek(file, static_cast<long>(offset), SEEK_SET, fops) != 0 ||
        !readExact(file, hb, 21, fops) || !headerShape(hb) || (hb[20] < 2 && hb[0] == 0))
        return false;
    *hd = Header{};
    hd->level = hb[20];
    memcpy(hd->method, hb + 2, 5);
    hd->packed = getDwordLE(hb + 7);
    hd->size = getDwordLE(hb + 11);
    hd->mode = kDefaultMode;
    bool ok = hd->level == 2 ? readLevel2(file, hb, hd, fops) : readLowLevel(file, hb, hd, fops);
    /* an empty "-lhd-" entry is a directory whatever mode (if any) its system stored, unless
     * that mode makes it a symbolic link */
    if (ok && isLinkEntry(hd->method, hd->mode))
        return true;
    if (ok && memcmp(hd->method, "-lhd-", 5) == 0 && hd->size == 0 && hd->packed == 0)
        hd->mode = (hd->mode & ~kModeTypeMask) | kModeDirectory;
    return ok;
}

/* ---- output ---- */

int copyStored(LhOutput *st, void *archive, uint64_t count)
{
    unsigned char buf[2048];
    while (count > 0) {
        uint32_t n = count < sizeof buf ? static_cast<uint32_t>(count) : sizeof buf;
        if (!readExact(archive, buf, n, st->common.fops))
            return AERR_READ;
        int rc = lhOutputWrite(st, buf, n);
        if (rc != AERR_OK)
            return rc;
        count -= n;
    }
    return AERR_OK;
}

/* "-lz5-" starts from a fixed text rather than blanks: each byte value 13 times, the values
 * up, the values down, 128 zeros, blanks, and zeros in the last 18 positions. The decoder's
 * index 0 is the compressor's position 4078. */
void lz5InitialText(unsigned char *dic)
{
    unsigned char text[4096];
    uint32_t p = 0;
    for (unsigned i = 0; i < 256; i++)
        for (unsigned j = 0; j < 13; j++)
            text[p++] = static_cast<unsigned char>(i);
    for (unsigned i = 0; i < 256; i++)
        text[p++] = static_cast<unsigned char>(i);
    for (unsigned i = 0; i < 256; i++)
        text[p++] = static_cast<unsigned char>(255 - i);
    memset(text + p, 0, 128);
    p += 128;
    memset(text + p, ' ', 4078 - p);
    memset(text + 4078, 0, 18);
    for (uint32_t a = 0; a < 4096; a++)
        dic[(a + 18) & 4095] = text[a];
}

/* The LArc methods: "-lzs-" codes a flag bit, then a literal byte or an 11-bit position
 * and a 4-bit length; "-lz5-" groups eight flags in a byte ahead of literal bytes and
 * 12-bit positions with 4-bit lengths. Positions are absolute in the dictionary, counted
 * from where the original compressor started writing. */
int decodeLarc(LhBits *bits, Decoding decoding, uint64_t count, LhSink sink,
               const ArchiveFileOps *fops)
{
    LhWindow w;
    const bool lz5 = decoding == LARC_5;
    int rc = lhWindowOpen(&w, lz5 ? 12 : 11, sink, fops);
    if (rc != AERR_OK)
        return rc;
    if (lz5)
        lz5InitialText(w.dic);
    unsigned flags = 0, flagCount = 0;
    while (rc == AERR_OK && w.total < count) {
        if (lhBitsExhausted(bits)) {
            rc = AERR_BAD_TABLE;
            break;
        }
        bool literal;
        if (lz5) {
            if (flagCount == 0) {
                flags = lhGetBits(bits, 8);
                flagCount = 8;
            }
            flagCount--;
            literal = flags & 1;
            flags >>= 1;
        } else {
            literal = lhGetBits(bits, 1) == 1;
        }
        if (literal) {
            rc = lhWindowPut(&w, static_cast<unsigned char>(lhGetBits(bits, 8)));
            continue;
        }
        uint32_t pos, length;
        if (lz5) {
            uint32_t low = lhGetBits(bits, 8), high = lhGetBits(bits, 8);
            pos = low | ((high & 0xF0) << 4);
            length = (high & 0x0F) + 3;
        } else {
            pos = lhGetBits(bits, 11);
            length = lhGetBits(bits, 4) + 2;
        }
        /* the compressor wrote its first byte at position size - 18 (lz5) or size - 17 */
        rc = lhWindowCopy(&w, pos + (lz5 ? 18 : 17), length, count - w.total);
    }
    int flushed = lhWindowFlush(&w);
    if (rc == AERR_OK)
        rc = flushed;
    lhWindowClose(&w);
    return rc;
}

/* "-lh1-": literals and match lengths under an adaptive Huffman code of 314 symbols, whose
 * tree is rebuilt from halved counts when the root's count reaches 0x8000; positions under
 * a fixed code for their upper six bits, then six plain bits. */
const unsigned kAdChars = 314;
const unsigned kAdNodes = 2 * kAdChars - 1;
const unsigned kAdRoot = kAdNodes - 1;
const uint32_t kAdMaxFreq = 0x8000;

struct Adaptive {
    uint32_t freq[kAdNodes + 1];
    uint16_t prnt[kAdNodes + kAdChars];
    uint16_t son[kAdNodes];
    unsigned char posLen[64];
    uint16_t posTable[256];
    uint16_t left[127], right[127];
};

void adaptiveStart(Adaptive *a)
{
    for (unsigned i = 0; i < kAdChars; i++) {
        a->freq[i] = 1;
        a->son[i] = static_cast<uint16_t>(i + kAdNodes);
        a->prnt[i + kAdNodes] = static_cast<uint16_t>(i);
    }
    for (unsigned i = 0, j = kAdChars; j <= kAdRoot; i += 2, j++) {
        a->freq[j] = a->freq[i] + a->freq[i + 1];
        a->son[j] = static_cast<uint16_t>(i);
        a->prnt[i] = a->prnt[i + 1] = static_cast<uint16_t>(j);
    }
    a->freq[kAdNodes] = 0xFFFF; /* stops the search for a node to swap with */
    a->prnt[kAdRoot] = 0;
}

/* Halves the leaves' counts and builds the tree again, nodes kept in count order. */
void adaptiveRebuild(Adaptive *a)
{
    unsigned j = 0;
    for (unsigned i = 0; i < kAdNodes; i++) {
        if (a->son[i] >= kAdNodes) {
            a->freq[j] = (a->freq[i] + 1) / 2;
            a->son[j] = a->son[i];
            j++;
        }
    }
    for (unsigned i = 0, n = kAdChars; n < kAdNodes; i += 2, n++) {
        uint32_t f = a->freq[i] + a->freq[i + 1];
        unsigned k = n;
        while (k > 0 && f < a->freq[k - 1])
            k--;
        memmove(&a->freq[k + 1], &a->freq[k], (n - k) * sizeof a->freq[0]);
        memmove(&a->son[k + 1], &a->son[k], (n - k) * sizeof a->son[0]);
        a->freq[k] = f;
        a->son[k] = static_cast<uint16_t>(i);
    }
    for (unsigned i = 0; i < kAdNodes; i++) {
        unsigned k = a->son[i];
        if (k >= kAdNodes)
            a->prnt[k] = static_cast<uint16_t>(i);
        else
            a->prnt[k] = a->prnt[k + 1] = static_cast<uint16_t>(i);
    }
}

/* Counts symbol c once more, moving nodes up so that counts stay in order. */
void adaptiveUpdate(Adaptive *a, unsigned c)
{
    if (a->freq[kAdRoot] == kAdMaxFreq)
        adaptiveRebuild(a);
    c = a->prnt[c + kAdNodes];
    do {
        uint32_t k = ++a->freq[c];
        unsigned l = c + 1;
        if (k > a->freq[l]) {
            while (k > a->freq[++l]) {
            }
            l--;
            a->freq[c] = a->freq[l];
            a->freq[l] = k;
            unsigned i = a->son[c];
            a->prnt[i] = static_cast<uint16_t>(l);
            if (i < kAdNodes)
                a->prnt[i + 1] = static_cast<uint16_t>(l);
            unsigned j = a->son[l];
            a->son[l] = static_cast<uint16_t>(i);
            a->prnt[j] = static_cast<uint16_t>(c);
            if (j < kAdNodes)
                a->prnt[j + 1] = static_cast<uint16_t>(c);
            a->son[c] = static_cast<uint16_t>(j);
            c = l;
        }
        c = a->prnt[c];
    } while (c != 0);
}

/* The next symbol, or -1 when a path leaves the tree. */
int adaptiveSymbol(Adaptive *a, LhBits *bits)
{
    unsigned c = a->son[kAdRoot];
    for (unsigned depth = 0; c < kAdNodes; depth++) {
        c += lhGetBits(bits, 1);
        if (c >= kAdNodes || depth > kAdNodes)
            return -1;
        c = a->son[c];
    }
    c -= kAdNodes;
    if (c >= kAdChars)
        return -1;
    adaptiveUpdate(a, c);
    return static_cast<int>(c);
}

int decodeAdaptive(LhBits *bits, uint64_t count, LhSink sink, const ArchiveFileOps *fops)
{
    Adaptive *a = static_cast<Adaptive *>(FIO_calloc(1, sizeof(Adaptive), fops));
    if (!a)
        return AERR_MEMORY;
    adaptiveStart(a);
    /* position codes: 1 of 3 bits, 3 of 4, 8 of 5, 12 of 6, 24 of 7 and 16 of 8 bits */
    static const unsigned char kPosCounts[6] = {1, 3, 8, 12, 24, 16};
    for (unsigned len = 0, p = 0; len < 6; len++)
        for (unsigned n = 0; n < kPosCounts[len]; n++)
            a->posLen[p++] = static_cast<unsigned char>(len + 3);
    int rc = makeDecodeTable(a->left, a->right, 127, 64, a->posLen, 8, a->posTable,
                             sizeof a->posTable) == 0
                 ? AERR_OK
                 : AERR_BAD_TABLE;
    LhWindow w;
    if (rc == AERR_OK)
        rc = lhWindowOpen(&w, 12, sink, fops);
    if (rc != AERR_OK) {
        FIO_free(a, fops);
        return rc;
    }
    while (rc == AERR_OK && w.total < count) {
        int c = lhBitsExhausted(bits) ? -1 : adaptiveSymbol(a, bits);
        if (c < 0) {
            rc = AERR_BAD_TABLE;
        } else if (c < 256) {
            rc = lhWindowPut(&w, static_cast<unsigned char>(c));
        } else {
            unsigned upper = a->posTable[lhPeekBits(bits, 8)];
            lhSkipBits(bits, a->posLen[upper]);
            uint32_t back = (upper << 6) | lhGetBits(bits, 6);
            rc = lhWindowCopy(&w, w.loc - back - 1, static_cast<uint32_t>(c) - 256 + 3,
                              count - w.total);
        }
    }
    int flushed = lhWindowFlush(&w);
    if (rc == AERR_OK)
        rc = flushed;
    lhWindowClose(&w);
    FIO_free(a, fops);
    return rc;
}

int decodeEntry(LhOutput *st, void *archive, const Method *m, const Header &hd, uint64_t count)
{
    /* never past the entry's own packed bytes into the headers and data after it, which a
     * header without a CRC-16 would let pass as the file */
    if (m->decoding == STORED && count > hd.packed) {
        int rc = copyStored(st, archive, hd.packed);
        return rc == AERR_OK ? AERR_READ : rc;
    }
    if (m->decoding == STORED)
        return copyStored(st, archive, count);
    LhBits *bits = static_cast<LhBits *>(FIO_malloc(sizeof(LhBits), st->common.fops));
    if (!bits)
        return AERR_MEMORY;
    lhBitsInit(bits, archive, hd.packed, st->common.fops);
    LhSink sink = {lhOutputWrite, st};
    int rc;
    if (m->decoding == BLOCKS)
        rc = lhDecodeBlocks(bits, m->dicbits, count, sink, st->common.fops);
    else if (m->decoding == ADAPTIVE)
        rc = decodeAdaptive(bits, count, sink, st->common.fops);
    else if (m->decoding == ADAPTIVE_8K)
        rc = lhDecodeAdaptive8k(bits, count, sink, st->common.fops);
    else if (m->decoding == STATIC_8K)
        rc = lhDecodeStatic8k(bits, count, sink, st->common.fops);
    else
        rc = decodeLarc(bits, m->decoding, count, sink, st->common.fops);
    FIO_free(bits, st->common.fops);
    return rc;
}

int extractFile(LhOutput *st, void *archive, const Header &hd, const char *path)
{
    const Method *m = findMethod(hd.method);
    if (!m)
        return AERR_METHOD;
    const ArchiveFileOps *fops = st->common.fops;
    st->out = openCreatingDirs(path, "wb", fops);
    if (!st->out)
        return AERR_CREATE;
    st->crc = 0;
    uint64_t count = hd.size;
    bool limited = st->common.sizeLimit != 0 && st->common.sizeLimit < hd.size;
    if (limited)
        count = st->common.sizeLimit;
    int rc = decodeEntry(st, archive, m, hd, count);
    if (FIO_fclose(st->out, fops) != 0 && rc == AERR_OK)
        rc = AERR_WRITE;
    st->out = nullptr;
    if (rc == AERR_OK && limited)
        return AERR_SIZE_LIMIT;
    if (rc == AERR_OK && hd.hasCrc && st->crc != hd.crc)
        return AERR_FILE_CRC;
    return rc;
}

/* Lists the entry whose header starts at pos: false when that is no readable header. */
bool listHeader(void *file, uint32_t pos, ArchiveEntry *entry, const ArchiveFileOps *fops)
{
    unsigned char h[21];
    if (!readExact(file, h, 21, fops) || !headerShape(h))
        return false;
    const unsigned level = h[20];
    uint32_t packed = getDwordLE(h + 7);
    const uint32_t size = getDwordLE(h + 11);
    char fileName[1024] = "", dirName[1024] = "";
    bool cut = false;
    uint32_t headerSize = 0, nameLen = 0, crc = 0, mode = 0;
    if (level < 2) {
        headerSize = h[0];
        if (headerSize >= 23) {
            unsigned char rest[256];
            if (!readExact(file, rest, headerSize - 19, fops) ||
                FIO_fseek(file, static_cast<long>(pos + 21), SEEK_SET, fops) != 0)
                return false;
            /* level 0 with UNIX data after the CRC and OS id: minor version, time, mode */
            uint32_t n = rest[0];
            if (level == 0 && headerSize >= n + 34 && rest[n + 3] == 'U')
                mode = getWordLE(rest + n + 9);
        }
        unsigned char len;
        if (!readExact(file, &len, 1, fops) || !readExact(file, fileName, len, fops))
            return false;
        nameLen = len;
        /* a name longer than its header would hold bytes of what follows the header: only
         * the part inside is shown (the extraction refuses such a header) */
        uint32_t shown = nameLen;
        if (20 + nameLen > headerSize)
            shown = headerSize > 20 ? headerSize - 20 : 0;
        fileName[shown] = '\0';
        if (level == 1 || static_cast<int>(headerSize) - static_cast<int>(nameLen) >= 22) {
            if (!readU16(file, &crc, fops))
                return false;
        }
    } else {
        headerSize = getWordLE(h);
        if (!readU16(file, &crc, fops))
            return false;
    }
    entry->crc = crc;
    if (level == 0) {
        if (FIO_fseek(file, static_cast<long>(pos + 2 + headerSize), SEEK_SET, fops) != 0)
            return false;
    } else {
        unsigned char os;
        if (!readExact(file, &os, 1, fops))
            return false;
        if (level == 1 && headerSize > nameLen + 25 &&
            !skip(file, headerSize - nameLen - 25, fops))
            return false;
        uint32_t extSize = 0, extTotal = 0;
        if (!readU16(file, &extSize, fops))
            return false;
        /* an extension of 3 bytes holds its type only: directory entries carry an empty
         * file name so */
        while (extSize != 0) {
            if (extSize < 3)
                return false;
            extTotal += extSize;
            if (level == 2 && 21 + extTotal > headerSize)
                return false;
            unsigned char type;
            if (!readExact(file, &type, 1, fops))
                return false;
            if (type == 1 && extSize == 3) {
                fileName[0] = '\0';
            } else if (type == 1 || type == 2) {
                if (!readExtName(file, extSize - 3, type == 1 ? fileName : dirName, &cut, fops))
                    return false;
            } else if (type > 0x54) {
                return false;
            } else if (type == 0x50 && os == 'U' && extSize >= 5) {
                if (!readU16(file, &mode, fops) || !skip(file, extSize - 5, fops))
                    return false;
            } else if (!skip(file, extSize - 3, fops)) {
                return false;
            }
            if (!readU16(file, &extSize, fops))
                return false;
        }
        if (level == 1)
            packed = extTotal < packed ? packed - extTotal : 0;
    }
    if (!skip(file, packed, fops))
        return false;
    if (memcmp(h + 2, "-lhd-", 5) == 0)
        entry->kind = isLinkEntry(h + 2, mode) ? ENTRY_LINK : ENTRY_DIRECTORY;
    entry->size = size;
    entry->packedSize = packed;
    size_t dirLen = strlen(dirName), fileLen = strlen(fileName);
    if (dirLen + fileLen < sizeof entry->name) {
        memcpy(entry->name, dirName, dirLen);
        memcpy(entry->name + dirLen, fileName, fileLen + 1);
    } else {
        memcpy(entry->name, fileName, fileLen + 1);
        cut = true;
    }
    /* a link is listed under its own name, without "|" and its target */
    if (entry->kind == ENTRY_LINK) {
        if (char *bar = strchr(entry->name, '|'))
            *bar = '\0';
    }
    entry->method = cut ? kNameCut : 0;
    return true;
}

/* What follows the last entry where no header could be read: the end of the file, the
 * end-of-archive byte 0 or a padding of 0x1A bytes end the listing (0). Anything else is a
 * damaged header: one entry without a name is listed, whose extraction fails with 19, and
 * the listing ends at the end of the file, so the entries lost behind it do not go
 * unreported (1). */
int listDamage(void *file, uint32_t pos, ArchiveEntry *entry, const ArchiveFileOps *fops)
{
    unsigned char b[21];
    if (FIO_fseek(file, static_cast<long>(pos), SEEK_SET, fops) != 0)
        return 0;
    size_t got = FIO_fread(b, 1, sizeof b, file, fops);
    if (got == 0 || b[0] == 0)
        return 0;
    size_t pad = 0;
    while (pad < got && b[pad] == 0x1A)
        pad++;
    if (pad == got)
        return 0;
    lhListStart(entry, file, fops);
    entry->name[0] = '\0';
    entry->offset = pos;
    entry->method = kDamaged;
    return FIO_fseek(file, 0, SEEK_END, fops) == 0 ? 1 : 0;
}

} // namespace

int lzhListNext(void *file, ArchiveScanState *, ArchiveEntry *entry, const ArchiveFileOps *fops)
{
    uint32_t pos = lhListStart(entry, file, fops);
    if (pos == 0xFFFFFFFFu)
        return 0;
    if (pos == 0) {
        if (!findStart(file, fops))
            return 0;
        pos = FIO_ftell(file, fops);
    }
    entry->offset = pos;
    if (listHeader(file, pos, entry, fops))
        return 1;
    return listDamage(file, pos, entry, fops);
}

int lzhExtract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
               const char *outName)
{
    if (!handle || !handle->formatState)
        return AERR_HANDLE;
    if (!entry || !handle->file)
        return AERR_NOT_FOUND;
    if (!handle->fops)
        return AERR_HANDLE;
    LhOutput *st = static_cast<LhOutput *>(handle->formatState);
    if (entry->method & kDamaged)
        return AERR_EOF;
    /* never written under a name that is not the entry's whole name */
    if ((entry->method & kNameCut) && !(outName && *outName))
        return AERR_CREATE;
    char path[1024];
    if (archive_output_path(destDir, entry->name, outName, path) != AERR_OK)
        return AERR_CREATE;
    int rc = archive_progress_start(&st->common, entry->size);
    if (rc != AERR_OK)
        return rc;
    Header hd;
    if (!readHeader(handle->file, entry->offset, &hd, handle->fops))
        return AERR_EOF;
    switch (hd.mode & kModeTypeMask) {
    case kModeRegular:
        rc = extractFile(st, handle->file, hd, path);
        break;
    case kModeDirectory:
        rc = makeDirPath(path, handle->fops) ? AERR_OK : AERR_CREATE;
        break;
    case kModeSymlink:
        /* links are listed, not made, as in the other formats; a link with data is no
         * entry a UNIX lha writes */
        rc = isLinkEntry(hd.method, hd.mode) ? AERR_OK : AERR_BAD_HEADER;
        break;
    default:
        rc = AERR_BAD_HEADER;
        break;
    }
    if (rc == AERR_OK && hd.badSum)
        return AERR_HEADER_CRC;
    if (rc == AERR_OK)
        rc = archive_progress_done(&st->common);
    return rc;
}

const ArchiveFormat kLzhFormat = {lzhListNext, lzhExtract, sizeof(LhOutput), lhOutputRelease};
