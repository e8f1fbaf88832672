/* ZIP archives (types 2 and 6): the central-directory reader and the state its method
 * decoders (zip_inflate.cpp) work on. */
#ifndef INSTALLER_ARCHIVE_FORMATS_ZIP_H
#define INSTALLER_ARCHIVE_FORMATS_ZIP_H

#include "installer/archive/archive_internal.h"

const uint32_t ZIP_WINDOW = 65536;
const uint32_t ZIP_IOBUF = 8192;

/* One slot of a two-level Huffman decoding table. */
struct ZipHuff {
    uint16_t value; /* symbol, or first slot of the sub-table for a link */
    uint8_t bits;   /* bits the slot consumes (a link: the sub-table's index width) */
    uint8_t op;     /* ZIPH_SYMBOL, ZIPH_LINK or ZIPH_INVALID */
};
enum { ZIPH_SYMBOL = 0, ZIPH_LINK = 1, ZIPH_INVALID = 2 };

/* A decoding table allocated through the file-operations layer. */
struct ZipTable {
    ZipHuff *slots;
    uint32_t capacity;
    unsigned rootBits;
};

struct ZipState {
    ArchiveCommonState common;
    void *archive;
    void *out;
    unsigned char *window;   /* 64 KB, from the first extraction until close */
    unsigned char *inBuf;    /* ZIP_IOBUF + 1 */
    unsigned char *outBuf;   /* ZIP_IOBUF + 1 */
    int status;              /* error code of the current entry, 0 while all is well */
    uint16_t flags;          /* central general-purpose flags */
    uint16_t method;         /* local method */
    uint32_t packedSize;
    uint32_t size;
    uint32_t crc;            /* running CRC-32 of the bytes written */
    uint32_t expectedCrc;    /* the central header's */
    /* input: bytes waiting in inBuf, bytes of the entry not yet read from the file, and
     * the bytes fetched past the end of the entry's data */
    const unsigned char *inPtr;
    uint32_t inLeft;
    uint32_t toRead;
    uint32_t overrun;
    unsigned char lastByte;
    uint32_t outLen;         /* bytes waiting in outBuf */
    uint64_t flushed;        /* bytes the decoder passed on from its window */
    int32_t prefixLength;    /* type 6: real central position minus the recorded one */
    uint16_t endDisk;        /* the end record's disk number: not 0 in a split archive's
                                last part, set at the first extraction */
    /* decoding tables: the current block's and the cached fixed ones per method */
    ZipTable lit, dist, lens;
    ZipTable fixedLit[2], fixedDist[2];
    /* the legacy decoders' own arrays, made at their first use */
    int16_t *shrinkParent;       /* 8192 */
    unsigned char *shrinkValue;  /* 8192 */
    unsigned char *shrinkStack;  /* 8192 */
};

/* Backward search for the end record and the central directory it names. lastBufferOnly
 * limits the search to the last 8192 bytes. Returns 1 with the three positions set, else 0. */
int zipFindCentralDir(void *file, int lastBufferOnly, uint32_t *endPos, uint32_t *centralPos,
                      int32_t *prefixLength, const ArchiveFileOps *fops);
/* Reads a name field of length bytes into buffer (1024 bytes), keeping at most 1023, '\'
 * turned into '/', cut at the first byte 1-31; the file is left after the whole field.
 * Returns the bytes kept, -1 for a null buffer or file, -2 when nothing could be read. */
int zipReadName(char *buffer, uint32_t length, void *file, const ArchiveFileOps *fops);

/* 1 when the file ends in the end record of the last part of a split or spanned archive
 * (its disk number is not 0) whose central directory is in the file, else 0. Such a part is
 * listed as a ZIP archive whose entries stored on other parts fail with AERR_MULTIVOLUME. */
int zipSplitLastPartProbe(void *file, const ArchiveFileOps *fops);
int zipListNext(void *file, ArchiveScanState *scan, ArchiveEntry *entry,
                const ArchiveFileOps *fops);
int zipExtract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
               const char *outName);
/* The detection test for a ZIP behind an executable: 1 when the last 8192 bytes hold an
 * end record whose central directory is found. */
int zipEndRecordProbe(void *file, uint32_t window, const ArchiveFileOps *fops);

/* ---- for the method decoders ---- */
/* Hands n decoded bytes to the output buffer, writing it out when full: false (with the
 * status set to 4 or 101) when writing or the progress callback failed. */
bool zipPutOutput(ZipState *st, const unsigned char *data, uint32_t n);
/* Passes a decoder's full window of n bytes on: counted as flushed, then refused with the
 * status 29 when the flushed bytes reach the size limit, else handed to zipPutOutput. */
bool zipPassWindow(ZipState *st, uint32_t n);
/* Writes what waits in the output buffer: false with the status set on failure. */
bool zipFlushOutput(ZipState *st);
/* The next compressed byte. Past the entry's data the last byte comes again and overrun
 * counts it; callers stop with 11 once they rely on more than 16 such bytes. */
unsigned zipFetchByte(ZipState *st);

/* Method 8 (isDeflate64 0) and 9 (1): 0, or the failure code also left in the status. */
int zipInflate(ZipState *st, int isDeflate64);
void zipFreeTable(ZipTable *t, const ArchiveFileOps *fops);
/* Methods 6, 1 and 2-5: 0, or the failure code also left in the status. */
int zipExplode(ZipState *st);
int zipUnshrink(ZipState *st);
int zipUnreduce(ZipState *st);

enum { BUILD_COMPLETE = 0, BUILD_INCOMPLETE = 1, BUILD_BAD = 2, BUILD_MEMORY = 3 };
/* Builds t from n (at most 288) code lengths, 0 meaning unused, with a first level of at
 * most rootBits (at most 9): BUILD_COMPLETE, BUILD_INCOMPLETE, BUILD_BAD (a length over 16
 * or an over-full code) or BUILD_MEMORY. */
int zipBuildTable(ZipTable *t, const uint8_t *lengths, unsigned n, unsigned rootBits,
                  const ArchiveFileOps *fops);

extern const ArchiveFormat kZipFormat;

#endif
