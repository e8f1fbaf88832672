/* Readers that recover files from text-safe or Macintosh wrappings: UUE (type 8), Base64
 * (27), BinHex 4.0 (23) and MacBinary I-III (29); and the pieces they share with the mail
 * readers: the output of one entry under the size limit, line reading and base64. */
#ifndef INSTALLER_ARCHIVE_FORMATS_TEXTENC_H
#define INSTALLER_ARCHIVE_FORMATS_TEXTENC_H

#include <stddef.h>

#include "installer/archive/archive_internal.h"

/* The output of one entry: the checks every extraction makes, the start of progress, the
 * output path and the opened file. Returns 0 with *out set, or the archive error code. */
int textOutputBegin(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
                    const char *outName, void **out);
/* Writes n bytes, cut at the size limit: 0, AERR_SIZE_LIMIT once the limit is reached,
 * AERR_WRITE or AERR_ABORTED. */
int textOutputWrite(ArchiveCommonState *state, void *out, const void *data, uint32_t n,
                    const ArchiveFileOps *fops);
/* Closes the output (a failed close makes an OK result AERR_WRITE) and, on success, reports
 * the end of progress. Returns the final code. */
int textOutputEnd(ArchiveCommonState *state, void *out, int rc, const ArchiveFileOps *fops);

/* Extracts length stored bytes from offset (the whole output path: checks, progress, the
 * size limit): AERR_READ when the data are shorter, AERR_SIZE_LIMIT when the limit cut
 * them. */
int textCopyRange(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
                  const char *outName, uint32_t offset, uint32_t length);

/* The extraction of entries stored as they are: size bytes from offset. */
int textExtractStored(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
                      const char *outName);

/* Decodes the n bytes of a uuencoded line (the count character first, len characters) into
 * bytes (at least 66); missing characters count as blanks. */
void uueDecodeLine(const char *line, size_t len, unsigned n, unsigned char *bytes);

/* Line decoders for uuencoded and XXE-encoded data from the file's position (after the
 * "begin" line) into out through textOutputWrite: lines of up to 79 characters, a short
 * line padded with blanks. uuDecodeLines ends at a line "end" or one whose count is 0,
 * xxeDecodeLines (alphabet "+-0-9A-Za-z" for 0 to 63) at a line whose count is 0. 0, or
 * AERR_INCOMPLETE when the file ends first, or the output's error. */
int uuDecodeLines(void *file, void *out, ArchiveCommonState *state, const ArchiveFileOps *fops);
int xxeDecodeLines(void *file, void *out, ArchiveCommonState *state, const ArchiveFileOps *fops);

/* Buffers single bytes for textOutputWrite. */
class TextOutput {
public:
    TextOutput(ArchiveCommonState *st, void *out, const ArchiveFileOps *fops)
        : st_(st), out_(out), fops_(fops) {}
    int put(unsigned char c)
    {
        buf_[n_++] = c;
        return n_ == sizeof buf_ ? flush() : AERR_OK;
    }
    int put(const void *p, size_t n)
    {
        const unsigned char *b = static_cast<const unsigned char *>(p);
        for (size_t i = 0; i < n; i++) {
            int rc = put(b[i]);
            if (rc != AERR_OK)
                return rc;
        }
        return AERR_OK;
    }
    int flush()
    {
        int rc = n_ ? textOutputWrite(st_, out_, buf_, static_cast<uint32_t>(n_), fops_) : AERR_OK;
        n_ = 0;
        return rc;
    }

private:
    ArchiveCommonState *st_;
    void *out_;
    const ArchiveFileOps *fops_;
    unsigned char buf_[8192];
    size_t n_ = 0;
};

/* Reads one line (without its line break) into buf, keeping at most size - 1 characters and
 * dropping the rest: the full length of the line, or -1 at the end of the file. */
long readTextLine(void *file, char *buf, size_t size, const ArchiveFileOps *fops);

/* Lenient base64: characters outside the alphabet are skipped, the data end at the first
 * '='. feed returns the bytes decoded into out, which holds at least n * 3 / 4 + 3. */
struct Base64Decoder {
    uint32_t bits;
    int count;
    bool ended;
};
size_t base64Feed(Base64Decoder *d, const unsigned char *in, size_t n, unsigned char *out);

/* 1 when the bytes look like a block of base64 lines, else 0. */
int base64LooksLikeBlock(const unsigned char *buffer, uint32_t length);

extern const ArchiveFormat kUueFormat;
extern const ArchiveFormat kBase64Format;
extern const ArchiveFormat kBinHexFormat;
extern const ArchiveFormat kMacBinaryFormat;

#endif
