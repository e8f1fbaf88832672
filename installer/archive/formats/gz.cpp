/* GZ archives: listing from the gzip header and trailer, extraction through the library's
 * own gzip stream reader (zlib raw inflate and CRC-32 over the file-operations layer). */
#include "installer/archive/formats/gz.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <zlib.h>

#include "installer/archive/archive_util.h"
#include "installer/archive/formats/tar.h"

namespace {

// Reads gzip data along two paths. Listing parses the header straight from the file and takes CRC
// and size from the last eight bytes, inflating at most a first block to choose a name. Extraction
// goes through a GzStream, which buffers input, inflates it, checks each member's trailer and
// moves on to the next member within the same read. The stream's error and why fields carry the
// outcome: once error is set, reads yield nothing more until a rewind, and gzExtract turns the
// pair into an archive code before it closes the stream.
const unsigned kBufSize = 16384;

// The values equal zlib's Z_OK, Z_STREAM_END, Z_ERRNO and Z_DATA_ERROR, which lets
// gzReaderErrorText pass them to zError unchanged.
enum { GZ_OK = 0, GZ_END = 1, GZ_FILE_ERROR = -1, GZ_DATA_ERROR = -3 };

/* Why a data error was set, to give the caller a precise archive code. */
enum { WHY_NONE, WHY_HEADER, WHY_DEFLATE, WHY_CRC, WHY_CUT, WHY_LENGTH, WHY_TRAILING };

// Bits of the header's flag byte. A member with either FL_RESERVED bit set is refused by
// parseMemberHeader, because the layout of what follows would be unknown.
enum { FL_HCRC = 0x02, FL_EXTRA = 0x04, FL_NAME = 0x08, FL_COMMENT = 0x10,
       FL_ENCRYPTED = 0x20, FL_RESERVED = 0xC0 };

// Per-archive state that gzExtract finds behind handle->formatState; kGzFormat publishes its size.
// The buffer receives inflated bytes and is separate from the stream's own input buffer.
struct GzState {
    ArchiveCommonState common;
    unsigned char buffer[kBufSize];
};

} // namespace

// Allocated zeroed, so a new stream starts with GZ_OK, WHY_NONE and null pointers. It owns the
// file and the buffers but keeps no pointer to the file operations, so every call must pass the
// same set that opened it.
struct GzStream {
    z_stream z;
    int error;
    // Set when a read returns no bytes, not on a short read. Unused input may still be buffered,
    // so the end tests look at z.avail_in as well.
    int atEof;
    void *file;
    unsigned char *inBuf;
    // CRC-32 of the current member's output so far; it starts afresh with each member.
    uint32_t crc;
    char *path;
    int transparent;
    char mode;
    // File offset of the first data byte after the first header, where a rewind goes.
    uint32_t startPos;
    char origName[1024];
    int encrypted;
    // Tells freeStream whether inflateEnd is due, since opening can fail before zlib is set up.
    int inflateReady;
    // Refines GZ_DATA_ERROR; WHY_TRAILING is the exception and goes with GZ_END, because the data
    // before it were complete.
    int why;
    unsigned char *outBuf;   /* scratch for forward seeks, made at the first one */
    char *msg;               /* the text gzReaderErrorText composed last */
    uint64_t position;       /* inflated bytes handed out since the start */
};

namespace {

/* Refills the input buffer; false when nothing more could be read. */
bool refill(GzStream *s, const ArchiveFileOps *fops)
{
    if (s->atEof)
        return false;
    size_t n = FIO_fread(s->inBuf, 1, kBufSize, s->file, fops);
    // A read that fails after delivering some bytes still counts as data; the failure shows at the
    // next refill, when nothing arrives.
    if (n == 0) {
        s->atEof = 1;
        if (FIO_ferror(s->file, fops))
            s->error = GZ_FILE_ERROR;
        return false;
    }
    s->z.next_in = s->inBuf;
    s->z.avail_in = static_cast<uInt>(n);
    return true;
}

// Returns -1 both at the end of the file and on a read error; s->error tells the two apart.
int getByteIn(GzStream *s, const ArchiveFileOps *fops)
{
    if (s->z.avail_in == 0 && !refill(s, fops))
        return -1;
    s->z.avail_in--;
    return *s->z.next_in++;
}

/* A little-endian 32-bit value of the trailer; false when the input ended inside it. */
bool getLong(GzStream *s, uint32_t *value, const ArchiveFileOps *fops)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        int c = getByteIn(s, fops);
        if (c < 0)
            return false;
        // The bytes 78 56 34 12 give 0x12345678. The cast matters: an int shifted left by 24 could
        // overflow into the sign bit.
        v |= static_cast<uint32_t>(c) << (8 * i);
    }
    *value = v;
    return true;
}

/* What follows a member when it is not another member's header: nothing, or zeros (tape
 * padding), end the data quietly; a lone first magic byte is a member cut short; anything
 * else is trailing garbage, which ends the data too but is reported (gzip: "decompression
 * OK, trailing garbage ignored"), as bytes no reader accounts for. */
void endAfterMember(GzStream *s, const ArchiveFileOps *fops)
{
    s->error = GZ_END;
    // With a single byte left, the file has already ended, so no second magic byte can follow.
    if (s->z.avail_in == 1 && s->z.next_in[0] == 0x1F && s->atEof) {
        s->error = GZ_DATA_ERROR;
        s->why = WHY_CUT;
    }
    // A failed refill may have changed error to GZ_FILE_ERROR, which is kept. For the bytes 00 00
    // 41, the zeros are skipped and 41 sets WHY_TRAILING while error stays GZ_END.
    while (s->error == GZ_END) {
        for (; s->z.avail_in > 0; s->z.avail_in--, s->z.next_in++) {
            if (*s->z.next_in != 0) {
                s->why = WHY_TRAILING;
                s->z.avail_in = 0;
                return;
            }
        }
        if (!refill(s, fops))
            break;
    }
    s->z.avail_in = 0;
}

/* Parses a member header. For the first member, input without the gzip magic is passed
 * through (transparent); after a member, anything but another member ends the data. */
void parseMemberHeader(GzStream *s, bool first, const ArchiveFileOps *fops)
{
    s->encrypted = 0;
    // The two magic bytes may straddle two reads. If the buffer ends in 1F, that byte moves to
    // inBuf[0], the next read lands at inBuf + 1, and both bytes can then be compared side by
    // side.
    for (int have = static_cast<int>(s->z.avail_in); have < 2; have = static_cast<int>(s->z.avail_in)) {
        /* keep a lone byte in front of the next read */
        if (have == 1)
            s->inBuf[0] = *s->z.next_in;
        size_t n = s->atEof ? 0 : FIO_fread(s->inBuf + have, 1, kBufSize - have, s->file, fops);
        if (n == 0) {
            s->atEof = 1;
            if (FIO_ferror(s->file, fops)) {
                s->error = GZ_FILE_ERROR;
                return;
            }
            s->z.next_in = s->inBuf;
            break;
        }
        s->z.next_in = s->inBuf;
        s->z.avail_in = static_cast<uInt>(have + n);
    }
    if (s->z.avail_in < 2 || s->z.next_in[0] != 0x1F || s->z.next_in[1] != 0x8B) {
        // A first header without the magic still opens, even for a one-byte file; gzExtract
        // refuses such a stream through gzReaderIsCompressed. An empty file is simply at its end.
        if (first && s->z.avail_in != 0) {
            s->transparent = 1;
            s->error = GZ_OK;
        } else if (first) {
            s->error = GZ_END;
        } else {
            endAfterMember(s, fops);
        }
        return;
    }
    s->z.next_in += 2;
    s->z.avail_in -= 2;
    /* every header byte up to FHCRC enters the CRC-32 whose low 16 bits FHCRC holds */
    uLong hcrc = crc32(0L, reinterpret_cast<const Bytef *>("\x1f\x8b"), 2);
    // Reads a header byte and adds it to the header CRC. The two FHCRC bytes are fetched with
    // getByteIn instead, because they are not part of the sum they hold.
    auto next = [&]() {
        int c = getByteIn(s, fops);
        if (c >= 0) {
            Bytef b = static_cast<Bytef>(c);
            hcrc = crc32(hcrc, &b, 1);
        }
        return c;
    };
    int method = next();
    int flags = next();
    // At the end of input next() gives -1, which fails the method test or the flags < 0 test, so a
    // header cut here is refused too.
    if (method != Z_DEFLATED || flags < 0 || (flags & FL_RESERVED)) {
        s->error = GZ_DATA_ERROR;
        s->why = WHY_HEADER;
        return;
    }
    // Modification time, extra flags and operating system are not used. An end of input among them
    // is caught by the last test of this function.
    for (int i = 0; i < 6; i++)
        next();
    if (flags & FL_EXTRA) {
        // The low byte comes first: 06 00 means six bytes to skip. The declarators are evaluated
        // left to right, so lo is read before hi.
        int lo = next(), hi = next();
        unsigned len = (lo < 0 || hi < 0) ? 0 : static_cast<unsigned>(lo | (hi << 8));
        while (len-- != 0 && next() >= 0) {
        }
    }
    s->origName[0] = '\0';
    if (flags & FL_NAME) {
        size_t n = 0;
        int c;
        // Bytes beyond 512 are read but dropped, because the input must still advance to the
        // terminating zero. The loop also stops at the end of input, where c is -1.
        while ((c = next()) > 0)
            if (n < 512)
                s->origName[n++] = static_cast<char>(c);
        s->origName[n] = '\0';
    }
    if (flags & FL_COMMENT) {
        while (next() > 0) {
        }
    }
    if (flags & FL_HCRC) {
        /* a damaged header (its name, say) is refused as gzip refuses it */
        int lo = getByteIn(s, fops), hi = getByteIn(s, fops);
        if (lo >= 0 && hi >= 0 && static_cast<uLong>(lo | (hi << 8)) != (hcrc & 0xFFFF)) {
            s->error = GZ_DATA_ERROR;
            s->why = WHY_HEADER;
            return;
        }
    }
    if (flags & FL_ENCRYPTED)
        s->encrypted = 1;
    // Catches input that ran out inside the header. A file that ends exactly after its header
    // usually passes, as no read has come back empty yet; the first inflate then reports WHY_CUT.
    if (s->atEof && s->z.avail_in == 0) {
        s->error = GZ_DATA_ERROR;
        s->why = WHY_HEADER;
    } else {
        s->error = GZ_OK;
    }
}

// Also used for a partly built stream, hence the tests on inflateReady and file. The stream itself
// is freed last, since the other pointers are read from it.
void freeStream(GzStream *s, const ArchiveFileOps *fops)
{
    if (s->inflateReady)
        inflateEnd(&s->z);
    if (s->file)
        FIO_fclose(s->file, fops);
    FIO_free(s->inBuf, fops);
    FIO_free(s->outBuf, fops);
    FIO_free(s->msg, fops);
    FIO_free(s->path, fops);
    FIO_free(s, fops);
}

} // namespace

// A damaged header does not make this return null: the stream comes back with error set, so
// callers check gzReaderErrorCode. Null means a bad argument or mode, no memory, a zlib failure or
// a file that did not open.
GzStream *gzReaderOpen(const char *path, const char *mode, const ArchiveFileOps *fops)
{
    if (!path || !mode || !fops)
        return nullptr;
    char m = 0;
    // The last of the letters r, w and a decides: "rb" is accepted, while "rw" ends as 'w' and is
    // refused.
    for (const char *p = mode; *p; p++) {
        if (*p == 'r')
            m = 'r';
        else if (*p == 'w' || *p == 'a')
            m = 'w';
    }
    if (m != 'r')
        return nullptr;
    GzStream *s = static_cast<GzStream *>(FIO_calloc(1, sizeof(GzStream), fops));
    if (!s)
        return nullptr;
    s->mode = 'r';
    s->crc = crc32(0L, Z_NULL, 0);
    s->inBuf = static_cast<unsigned char *>(FIO_malloc(kBufSize, fops));
    size_t len = strlen(path);
    s->path = static_cast<char *>(FIO_malloc(len + 1, fops));
    // Negative window bits select raw deflate, because the header and trailer are parsed here and
    // not by zlib. The zeroed z gives zlib its default allocator.
    if (!s->inBuf || !s->path || inflateInit2(&s->z, -MAX_WBITS) != Z_OK) {
        freeStream(s, fops);
        return nullptr;
    }
    s->inflateReady = 1;
    memcpy(s->path, path, len + 1);
    s->z.next_in = s->inBuf;
    s->file = FIO_fopen(path, "rb", fops);
    if (!s->file) {
        freeStream(s, fops);
        return nullptr;
    }
    parseMemberHeader(s, true, fops);
    uint32_t pos = FIO_ftell(s->file, fops);
    // The file position is ahead of the parser by whatever is still buffered. For a 5000-byte file
    // with a 10-byte header, one read leaves the position at 5000 and avail_in at 4990, so
    // startPos is 10.
    s->startPos = pos == 0xFFFFFFFFu ? 0 : pos - s->z.avail_in;
    return s;
}

namespace {

int readInflated(GzStream *s, void *buf, unsigned len, const ArchiveFileOps *fops);

} // namespace

// The one place where position advances on reading; gzReaderGetc, gzReaderGets and gzReaderSeek
// all read through it, so calling readInflated directly would break tell and seek.
int gzReaderRead(GzStream *s, void *buf, unsigned len, const ArchiveFileOps *fops)
{
    int n = readInflated(s, buf, len, fops);
    if (n > 0)
        s->position += static_cast<uint64_t>(n);
    return n;
}

int gzReaderGetc(GzStream *s, const ArchiveFileOps *fops)
{
    unsigned char c;
    return gzReaderRead(s, &c, 1, fops) == 1 ? c : -1;
}

char *gzReaderGets(GzStream *s, char *buf, int len, const ArchiveFileOps *fops)
{
    if (!s || !buf || len <= 0)
        return nullptr;
    int n = 0;
    // One byte is kept for the terminator. With len 1 the loop does not run, so buf becomes an
    // empty string and the result is null.
    while (n < len - 1) {
        int c = gzReaderGetc(s, fops);
        if (c < 0)
            break;
        buf[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    buf[n] = '\0';
    return n > 0 ? buf : nullptr;
}

// Clears the error and end marks, without which refill and readInflated would refuse to go on, and
// drops buffered input. The header is not parsed again, so the name and encryption mark stay those
// of the member parsed last.
int gzReaderRewind(GzStream *s, const ArchiveFileOps *fops)
{
    if (!s)
        return -1;
    s->error = GZ_OK;
    s->why = WHY_NONE;
    s->atEof = 0;
    s->z.avail_in = 0;
    s->z.next_in = s->inBuf;
    s->crc = crc32(0L, Z_NULL, 0);
    if (!s->transparent)
        inflateReset(&s->z);
    s->position = 0;
    return FIO_fseek(s->file, static_cast<long>(s->startPos), SEEK_SET, fops) == 0 ? 0 : -1;
}

long gzReaderSeek(GzStream *s, long offset, int whence, const ArchiveFileOps *fops)
{
    // GZ_END is let through, so a caller can seek back after reading everything.
    if (!s || s->error == GZ_DATA_ERROR || s->error == GZ_FILE_ERROR)
        return -1;
    // At position 100, an offset of -30 gives target 70: the stream rewinds and inflates 70 bytes
    // again.
    if (whence == SEEK_CUR)
        offset += static_cast<long>(s->position);
    else if (whence != SEEK_SET)
        return -1; /* the end of inflated data is not known without reading it all */
    if (offset < 0)
        return -1;
    uint64_t target = static_cast<uint64_t>(offset);
    /* backwards: from the start of the data again */
    if (target < s->position && gzReaderRewind(s, fops) != 0)
        return -1;
    if (target > s->position && !s->outBuf) {
        s->outBuf = static_cast<unsigned char *>(FIO_malloc(kBufSize, fops));
        if (!s->outBuf)
            return -1;
    }
    // Skipping means inflating into scratch: 40000 bytes ahead takes reads of 16384, 16384 and
    // 7232. If the data end first, the result is -1 and the position stays where reading stopped.
    while (s->position < target) {
        uint64_t left = target - s->position;
        unsigned want = left < kBufSize ? static_cast<unsigned>(left) : kBufSize;
        if (gzReaderRead(s, s->outBuf, want, fops) <= 0)
            return -1;
    }
    return static_cast<long>(s->position);
}

long gzReaderTell(GzStream *s) { return s ? static_cast<long>(s->position) : -1; }

int gzReaderEof(GzStream *s)
{
    return s && (s->error == GZ_END || (s->atEof && s->z.avail_in == 0)) ? 1 : 0;
}

const char *gzReaderErrorText(GzStream *s, const ArchiveFileOps *fops)
{
    if (!s || s->error == GZ_OK)
        return "";
    const char *m = s->error == GZ_DATA_ERROR && s->z.msg ? s->z.msg : zError(s->error);
    size_t pl = strlen(s->path), ml = strlen(m);
    // The three extra bytes are the colon, the space and the terminator. Without memory for the
    // joined text, the bare message is returned and the earlier text is kept.
    char *text = static_cast<char *>(FIO_malloc(pl + ml + 3, fops));
    if (!text)
        return m;
    memcpy(text, s->path, pl);
    memcpy(text + pl, ": ", 2);
    memcpy(text + pl + 2, m, ml + 1);
    // Frees the text of the previous call, so a pointer from that call is invalid from here on.
    FIO_free(s->msg, fops);
    s->msg = text;
    return text;
}

// Moves only the file: buffered input, inflate state and position are left as they are.
int gzReaderSeekFile(GzStream *s, long offset, int whence, const ArchiveFileOps *fops)
{
    return s && FIO_fseek(s->file, offset, whence, fops) == 0 ? 0 : -1;
}

namespace {

// An error met after some output does not discard it: this call returns the count and the next
// returns -1. When the output fills exactly at a member's end, the trailer may not be checked
// until a later call, so callers must read until 0 or -1 to have it verified.
int readInflated(GzStream *s, void *buf, unsigned len, const ArchiveFileOps *fops)
{
    if (!s || s->error == GZ_DATA_ERROR || s->error == GZ_FILE_ERROR)
        return -1;
    if (s->error == GZ_END || len == 0)
        return 0;
    unsigned char *out = static_cast<unsigned char *>(buf);
    if (s->transparent) {
        // Buffered bytes go first; the rest is read straight into the caller's buffer.
        unsigned n = s->z.avail_in < len ? s->z.avail_in : len;
        memcpy(out, s->z.next_in, n);
        s->z.next_in += n;
        s->z.avail_in -= n;
        if (n < len)
            n += static_cast<unsigned>(FIO_fread(out + n, 1, len - n, s->file, fops));
        if (n == 0)
            s->error = GZ_END;
        return static_cast<int>(n);
    }
    s->z.next_out = out;
    s->z.avail_out = len;
    // Marks where the output not yet included in crc begins. If a member ends after 60 of 100
    // bytes, its CRC takes bytes 0 to 59 and the next member's starts at byte 60.
    unsigned char *start = out;
    while (s->z.avail_out != 0) {
        // Reaching the end of the file is not fatal yet, because inflate may still hold output it
        // can deliver without more input.
        if (s->z.avail_in == 0 && !refill(s, fops)) {
            if (s->error == GZ_FILE_ERROR)
                break;
        }
        int rc = inflate(&s->z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            s->crc = crc32(s->crc, start, static_cast<uInt>(s->z.next_out - start));
            start = s->z.next_out;
            uint32_t stored = 0, isize = 0;
            if (!getLong(s, &stored, fops) || !getLong(s, &isize, fops)) {
                s->error = GZ_DATA_ERROR;
                s->why = WHY_CUT;
                break;
            }
            if (stored != s->crc) {
                s->error = GZ_DATA_ERROR;
                s->why = WHY_CRC;
                break;
            }
            /* ISIZE is the member's length modulo 2^32; a mismatch is a damaged trailer,
             * which gzip rejects too (inflateReset zeroes total_out for each member) */
            if (isize != static_cast<uint32_t>(s->z.total_out)) {
                s->error = GZ_DATA_ERROR;
                s->why = WHY_LENGTH;
                break;
            }
            parseMemberHeader(s, false, fops);
            // GZ_OK means another member follows and inflating goes on into the same buffer;
            // otherwise the data have ended or failed.
            if (s->error != GZ_OK)
                break;
            inflateReset(&s->z);
            s->crc = crc32(0L, Z_NULL, 0);
            continue;
        }
        // Output space remains here, so a lack of progress with no input left means the deflate
        // data were cut short. With more input to come, Z_BUF_ERROR is harmless and the loop
        // refills.
        if (rc == Z_BUF_ERROR && s->z.avail_in == 0 && s->atEof) {
            s->error = GZ_DATA_ERROR;
            s->why = WHY_CUT;
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            s->error = GZ_DATA_ERROR;
            s->why = WHY_DEFLATE;
            break;
        }
    }
    s->crc = crc32(s->crc, start, static_cast<uInt>(s->z.next_out - start));
    return static_cast<int>(len - s->z.avail_out);
}

} // namespace

int gzReaderClose(GzStream *s, const ArchiveFileOps *fops)
{
    if (!s)
        return -1;
    int result = s->error < 0 ? s->error : 0;
    freeStream(s, fops);
    return result;
}

int gzReaderErrorCode(GzStream *s, const ArchiveFileOps *)
{
    return s ? s->error : 0;
}

// The stream must not be null. The WHY_TRAILING test has to precede the general one, since error
// is GZ_END there and would otherwise map to AERR_OK.
int gzReaderArchiveError(GzStream *s)
{
    if (s->error == GZ_FILE_ERROR)
        return AERR_INCOMPLETE;
    if (s->error == GZ_END && s->why == WHY_TRAILING)
        return AERR_MALFORMED_HEADER;
    if (s->error != GZ_DATA_ERROR)
        return AERR_OK;
    switch (s->why) {
    case WHY_HEADER:
        return AERR_BAD_HEADER;
    case WHY_CRC:
        return AERR_FILE_CRC;
    case WHY_CUT:
        return AERR_EOF;
    // WHY_DEFLATE and WHY_LENGTH both end up here.
    default:
        return AERR_BAD_DATA;
    }
}

int gzReaderIsEncrypted(GzStream *s) { return s && s->encrypted ? 1 : 0; }
int gzReaderIsCompressed(GzStream *s) { return s && !s->transparent ? 1 : 0; }

int gzReaderStoredName(GzStream *s, char *name, size_t size)
{
    if (!s || !name || size == 0)
        return 0;
    snprintf(name, size, "%s", s->origName);
    return s->origName[0] ? 1 : 0;
}

void gzDeriveMemberName(void *, const char *archivePath, char *name, const ArchiveFileOps *fops)
{
    char base[1024];
    snprintf(base, sizeof base, "%s", baseName(archivePath));
    const char *dot = strrchr(base, '.');
    if (!dot) {
        strcpy(name, "unkwn");
    } else {
        // Only the last extension is dropped: "notes.txt.gz" gives "notes.txt". A name whose only
        // dot comes first, such as ".gz", gives "gz".
        size_t d = static_cast<size_t>(dot - base);
        if (d == 0)
            snprintf(name, 1024, "%s", base + 1);
        else
            snprintf(name, 1024, "%.*s", static_cast<int>(d), base);
        // "docs.tgz" becomes "docs.tar" without opening the file.
        if (strlen(dot) == 4 && strcasecmp(dot, ".tgz") == 0) {
            if (strlen(name) + 4 <= 1023)
                strcat(name, ".tar");
            return;
        }
        // For "data.tar.gz", d is 8 and the comparison starts at index 4; the name is already
        // "data.tar", so no probing is needed.
        if (d > 3 && strncasecmp(base + d - 4, ".tar.gz", 7) == 0)
            return;
    }
    // Otherwise the first 512 bytes, one tar block, are inflated and tested. This uses a stream of
    // its own, so the caller's file position is not disturbed; if it cannot be opened, the name
    // stays as derived.
    GzStream *s = gzReaderOpen(archivePath, "rb", fops);
    if (!s)
        return;
    unsigned char head[512];
    int n = gzReaderRead(s, head, sizeof head, fops);
    gzReaderClose(s, fops);
    if (n > 0 && tarHeaderCheck(head, static_cast<uint32_t>(n)) && strlen(name) + 4 <= 1023)
        strcat(name, ".tar");
}

// Returns 1 with an entry filled in, or 0 when there is none. A successful call leaves the file at
// its end, so the next call finds no header; concatenated members therefore appear as one entry
// with the last one's CRC and size.
int gzList(void *file, ArchiveScanState *scan, ArchiveEntry *entry, const ArchiveFileOps *fops)
{
    entry->name[0] = '\0';
    entry->size = entry->crc = entry->flags = 0;
    unsigned char h[10];
    uint32_t pos = FIO_ftell(file, fops);
    size_t got = FIO_fread(h, 1, 10, file, fops);
    if (got < 2 || h[0] != 0x1F || h[1] != 0x8B)
        return 0;
    if (got < 10 || h[2] != Z_DEFLATED) {
        /* the first member's header cut short or of another method: one entry is listed,
         * whose extraction fails on the same header (gzip: "unexpected end of file",
         * "unknown method"), never an empty listing */
        if (pos != 0)
            return 0;
        const char *path = (scan && scan->handle) ? scan->handle->path : "";
        gzDeriveMemberName(file, path, entry->name, fops);
        entry->kind = ENTRY_FILE;
        FIO_fseek(file, 0, SEEK_END, fops);
        return 1;
    }
    int flags = h[3];
    if (flags & FL_EXTRA) {
        /* e.g. the block sizes of BGZF; skipped as gzip does */
        unsigned char x[2];
        if (FIO_fread(x, 1, 2, file, fops) != 2 ||
            FIO_fseek(file, static_cast<long>(getWordLE(x)), SEEK_CUR, fops) != 0)
            return 0;
    }
    bool stored = false;
    if (flags & FL_NAME) {
        size_t n = 0;
        int c;
        while ((c = FIO_getc(file, fops)) > 0)
            if (n < 1023)
                entry->name[n++] = static_cast<char>(c);
        entry->name[n] = '\0';
        stored = n > 0;
    }
    if (!stored) {
        const char *path = (scan && scan->handle) ? scan->handle->path : "";
        gzDeriveMemberName(file, path, entry->name, fops);
    }
    if (flags & FL_ENCRYPTED)
        entry->flags |= ENTRY_ENCRYPTED;
    size_t len = strlen(entry->name);
    // Only a stored name can mark a directory; a derived one stays a file.
    entry->kind = (stored && len > 0 && entry->name[len - 1] == '/') ? ENTRY_DIRECTORY
                                                                     : ENTRY_FILE;
    if (flags & FL_COMMENT) {
        while (FIO_getc(file, fops) > 0) {
        }
    }
    // The header CRC is only stepped over here; the stream reader verifies it at extraction.
    if ((flags & FL_HCRC) && FIO_fseek(file, 2, SEEK_CUR, fops) != 0)
        return 0;
    uint32_t headerEnd = FIO_ftell(file, fops);
    if (FIO_fseek(file, -8, SEEK_END, fops) == 0) {
        uint32_t trailer = FIO_ftell(file, fops);
        // With a header ending at offset 18 in a 1000-byte file, the trailer starts at 992 and
        // packedSize is 974. Headers and trailers between concatenated members are counted in.
        if (headerEnd != 0xFFFFFFFFu && trailer != 0xFFFFFFFFu && trailer >= headerEnd)
            entry->packedSize = trailer - headerEnd;
        unsigned char t[8];
        if (FIO_fread(t, 1, 8, file, fops) == 8) {
            entry->crc = getDwordLE(t);
            entry->size = getDwordLE(t + 4);
        }
    } else {
        FIO_fseek(file, 0, SEEK_END, fops);
    }
    return 1;
}

int gzExtract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
              const char *outName)
{
    int rc = archive_extract_checks(handle, entry);
    if (rc != AERR_OK)
        return rc;
    GzState *st = static_cast<GzState *>(handle->formatState);
    const ArchiveFileOps *fops = handle->fops;
    char path[1024];
    if (entry->kind == ENTRY_DIRECTORY) {
        /* a stored name ending in '/' names a directory */
        if (archive_output_path(destDir, entry->name, outName, path) != AERR_OK)
            return AERR_CREATE;
        return makeDirPath(path, fops) ? AERR_OK : AERR_CREATE;
    }

    GzStream *s = gzReaderOpen(handle->path, "rb", fops);
    if (!s)
        return AERR_OPEN;
    rc = AERR_OK;
    // These checks come before the output is opened, so a refused header creates no file. The
    // encryption test goes first to give that case its own code.
    if (gzReaderIsEncrypted(s))
        rc = AERR_ENCRYPTED;
    else if (gzReaderErrorCode(s, fops) != 0 || !gzReaderIsCompressed(s))
        rc = AERR_BAD_HEADER;
    if (rc == AERR_OK)
        rc = archive_progress_start(&st->common, entry->size);
    if (rc == AERR_OK && archive_output_path(destDir, entry->name, outName, path) != AERR_OK)
        rc = AERR_CREATE;
    void *out = nullptr;
    if (rc == AERR_OK && !(out = openCreatingDirs(path, "wb", fops)))
        rc = AERR_CREATE;
    while (rc == AERR_OK) {
        // The end of data and an error both leave the loop; gzReaderArchiveError tells them apart
        // afterwards.
        int n = gzReaderRead(s, st->buffer, kBufSize, fops);
        if (n <= 0)
            break;
        uint32_t room = archive_limit_room(&st->common, static_cast<uint32_t>(n));
        if (room > 0 && FIO_fwrite(st->buffer, 1, room, out, fops) != room) {
            rc = AERR_WRITE;
            break;
        }
        rc = archive_progress_add(&st->common, room);
        // The comparison is >=, so reaching the limit exactly also stops the extraction.
        if (rc == AERR_OK && st->common.sizeLimit != 0 &&
            st->common.written >= st->common.sizeLimit)
            rc = AERR_SIZE_LIMIT;
    }
    // Closing can flush buffered output, so its failure counts as a write error unless an earlier
    // error is already set.
    if (out && FIO_fclose(out, fops) != 0 && rc == AERR_OK)
        rc = AERR_WRITE;
    // Must run before gzReaderClose frees the stream. Trailing bytes give an error code here
    // although the output was written in full.
    if (rc == AERR_OK)
        rc = gzReaderArchiveError(s);
    gzReaderClose(s, fops);
    if (rc == AERR_OK)
        rc = archive_progress_done(&st->common);
    return rc;
}

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// const would otherwise be private to its source file.
const ArchiveFormat kGzFormat = {gzList, gzExtract, sizeof(GzState), nullptr};
