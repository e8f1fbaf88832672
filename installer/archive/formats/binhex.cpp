/* BinHex 4.0 (type 23): the data fork of a BinHex text as the one entry, decoded from the
 * 64-character alphabet, run-length expanded and checked with the BinHex CRC-16. */
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "installer/archive/archive_util.h"
#include "installer/archive/formats/textenc.h"

namespace {

struct BinHexState {
    ArchiveCommonState common;
};

/* The longest name a BinHex header may carry. */
const unsigned kMaxName = 63;

struct BinHexDecoder {
    void *file;
    const ArchiveFileOps *fops;
    unsigned char out[3];
    int outPos, outCount;
    bool ended;
    int repeat;   /* copies of last still to give */
    int last;     /* the byte before, -1 none */
    uint16_t crc;
};

int sixBits(int c)
{
    static const char alphabet[] =
        "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
    if (c <= 0)
        return -1;
    const char *p = strchr(alphabet, c);
    return p ? static_cast<int>(p - alphabet) : -1;
}

void crcByte(BinHexDecoder *d, unsigned byte)
{
    uint32_t crc = d->crc;
    for (int i = 7; i >= 0; i--) {
        bool top = crc & 0x8000;
        crc = ((crc << 1) | ((byte >> i) & 1)) & 0xFFFF;
        if (top)
            crc ^= 0x1021;
    }
    d->crc = static_cast<uint16_t>(crc);
}

/* The next byte of the 6-bit stream before run-length expansion, -1 at the end. */
int rawByte(BinHexDecoder *d)
{
    if (d->outPos < d->outCount)
        return d->out[d->outPos++];
    if (d->ended)
        return -1;
    int v[4], got = 0;
    while (got < 4) {
        int c = FIO_getc(d->file, d->fops);
        if (c == '\r' || c == '\n')
            continue;
        int six = c == EOF || c == ':' ? -1 : sixBits(c);
        if (six < 0) {
            d->ended = true;
            break;
        }
        v[got++] = six;
    }
    for (int i = got; i < 4; i++)
        v[i] = 0;
    d->out[0] = static_cast<unsigned char>(v[0] << 2 | v[1] >> 4);
    d->out[1] = static_cast<unsigned char>(v[1] << 4 | v[2] >> 2);
    d->out[2] = static_cast<unsigned char>(v[2] << 6 | v[3]);
    d->outCount = got == 4 ? 3 : got > 1 ? got - 1 : 0;
    d->outPos = 0;
    if (d->outCount == 0)
        return -1;
    return d->out[d->outPos++];
}

/* The next byte after run-length expansion, entered into the CRC; -1 at the end. */
int nextByte(BinHexDecoder *d)
{
    int b;
    for (;;) {
        if (d->repeat > 0) {
            d->repeat--;
            b = d->last;
            break;
        }
        b = rawByte(d);
        if (b < 0)
            return -1;
        if (b != 0x90) {
            d->last = b;
            break;
        }
        int n = rawByte(d);
        if (n < 0)
            return -1;
        if (n == 0) {
            d->last = b = 0x90;
            break;
        }
        if (d->last < 0)
            continue; /* nothing to repeat */
        d->repeat = n - 1;
    }
    crcByte(d, static_cast<unsigned>(b));
    return b;
}

bool readBytes(BinHexDecoder *d, unsigned char *buf, unsigned n)
{
    for (unsigned i = 0; i < n; i++) {
        int b = nextByte(d);
        if (b < 0)
            return false;
        buf[i] = static_cast<unsigned char>(b);
    }
    return true;
}

/* Feeds the two zero bytes and compares with the stored CRC that follows. */
bool crcMatches(BinHexDecoder *d)
{
    crcByte(d, 0);
    crcByte(d, 0);
    uint16_t expect = d->crc;
    unsigned char stored[2];
    if (!readBytes(d, stored, 2))
        return false;
    return ((stored[0] << 8) | stored[1]) == expect;
}

uint32_t be32(const unsigned char *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

/* Positions the file after the ':' that opens the data: 1, or 0 when there is none. */
int binhexFindStart(void *file, const ArchiveFileOps *fops)
{
    char line[1024];
    for (;;) {
        if (readTextLine(file, line, sizeof line, fops) < 0)
            return 0;
        if (strncasecmp(line, "(This file", 10) == 0)
            break;
    }
    bool lineStart = true;
    for (int c; (c = FIO_getc(file, fops)) != EOF;) {
        if (c == ':' && lineStart)
            return 1;
        lineStart = c == '\r' || c == '\n';
    }
    return 0;
}

void decoderReset(BinHexDecoder *d, void *file, const ArchiveFileOps *fops)
{
    memset(d, 0, sizeof *d);
    d->file = file;
    d->fops = fops;
    d->last = -1;
}

/* Reads the header into entry: 1 when its CRC matches and the name fits the format. */
int binhexReadHeader(BinHexDecoder *d, ArchiveEntry *entry)
{
    int len = nextByte(d);
    if (len <= 0 || static_cast<unsigned>(len) > kMaxName)
        return 0;
    unsigned char name[kMaxName + 1];
    if (!readBytes(d, name, static_cast<unsigned>(len) + 1))
        return 0;
    memcpy(entry->name, name, static_cast<size_t>(len));
    entry->name[len] = '\0';
    unsigned char fields[18];
    if (!readBytes(d, fields, sizeof fields))
        return 0;
    entry->size = be32(fields + 10);
    if (!crcMatches(d))
        return 0;
    entry->offset = FIO_ftell(d->file, d->fops);
    d->crc = 0;
    return 1;
}

int binhexList(void *file, ArchiveScanState *, ArchiveEntry *entry, const ArchiveFileOps *fops)
{
    if (FIO_ftell(file, fops) != 0)
        return 0;
    memset(entry->name, 0, sizeof entry->name);
    entry->kind = ENTRY_FILE;
    entry->size = entry->packedSize = entry->crc = entry->flags = entry->method = 0;
    if (!binhexFindStart(file, fops))
        return 0;
    BinHexDecoder d;
    decoderReset(&d, file, fops);
    if (!binhexReadHeader(&d, entry)) {
        /* a header cut short or damaged after the start line: one entry without a name,
         * whose extraction meets the same header and fails, never an empty listing */
        memset(entry->name, 0, sizeof entry->name);
        entry->size = entry->packedSize = entry->crc = 0;
    }
    FIO_fseek(file, 0, SEEK_END, fops);
    return 1;
}

int binhexExtract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
                  const char *outName)
{
    int rc = archive_extract_checks(handle, entry);
    if (rc != AERR_OK)
        return rc;
    const ArchiveFileOps *fops = handle->fops;
    BinHexState *st = static_cast<BinHexState *>(handle->formatState);
    BinHexDecoder d;
    decoderReset(&d, handle->file, fops);
    ArchiveEntry header;
    if (FIO_fseek(handle->file, 0, SEEK_SET, fops) != 0 || !binhexFindStart(handle->file, fops) ||
        !binhexReadHeader(&d, &header))
        return AERR_BAD_HEADER;
    void *out = nullptr;
    rc = textOutputBegin(handle, entry, destDir, outName, &out);
    if (rc != AERR_OK)
        return rc;
    unsigned char buf[4096];
    uint32_t left = header.size;
    while (rc == AERR_OK && left > 0) {
        uint32_t n = left < sizeof buf ? left : static_cast<uint32_t>(sizeof buf);
        uint32_t got = 0;
        for (int b; got < n && (b = nextByte(&d)) >= 0; got++)
            buf[got] = static_cast<unsigned char>(b);
        rc = textOutputWrite(&st->common, out, buf, got, fops);
        if (rc == AERR_OK && got < n)
            rc = AERR_EOF;
        left -= got;
    }
    if (rc == AERR_OK && !crcMatches(&d))
        rc = AERR_FILE_CRC;
    return textOutputEnd(&st->common, out, rc, fops);
}

} // namespace

const ArchiveFormat kBinHexFormat = {binhexList, binhexExtract, sizeof(BinHexState), nullptr};
