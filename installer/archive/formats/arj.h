/* ARJ archives (types 1 and 7): the main-header search that also finds archives inside
 * self-extractors, header reading with CRC checks, and the decoders of methods 0 to 4. */
#ifndef INSTALLER_ARCHIVE_FORMATS_ARJ_H
#define INSTALLER_ARCHIVE_FORMATS_ARJ_H

#include "installer/archive/archive_internal.h"

/* One basic header as read from the archive. */
struct ArjHeader {
    uint16_t id;
    uint16_t size;
    uint8_t firstHdrSize;
    uint8_t arjNbr;
    uint8_t arjXNbr;
    uint8_t hostOs;
    uint8_t arjFlags;
    uint8_t method;
    uint8_t fileType;
    uint8_t reserved;
    uint32_t dateTime;
    uint32_t compressedSize;
    uint32_t origSize;
    uint32_t origCrc;
    uint16_t specPos;
    uint16_t accessMode;
    uint16_t hostData;
};

enum { ARJ_NAME_MAX = 512 };

/* A UNIX special entry (FILE_TYPE 6: hard and symbolic links, FIFOs and devices, as ARJ for
 * UNIX stores them) as its "U" extended header describes it. */
enum { ARJ_UNIX_NONE = -1, ARJ_UNIX_FIFO = 0, ARJ_UNIX_HARD_LINK = 1, ARJ_UNIX_SYMLINK = 2,
       ARJ_UNIX_BLOCK = 3, ARJ_UNIX_CHAR = 4 };
struct ArjUnixSpecial {
    int kind;  /* ARJ_UNIX_*; ARJ_UNIX_NONE without such a header or with one that does not parse */
    bool cut;  /* a link's target longer than ARJ_NAME_MAX */
    char target[ARJ_NAME_MAX + 1]; /* what a link points at, as the archive names it */
};

/* Searches from the current position (up to 500,000 bytes into the file) for a header id
 * followed by a size and a matching CRC-32. Returns its offset with the file left there,
 * or -1. */
long arjFindMainHeader(void *file, const ArchiveFileOps *fops);

/* Reads the header at the current position and steps over its extended headers, leaving
 * the file at the entry's data. name (ARJ_NAME_MAX + 1 bytes) may be null. With special,
 * the "U" header of a FILE_TYPE 6 entry is read into it (its CRC checked). Returns 0,
 * AERR_EOF (nothing left to read, or the end-of-archive header: header->id is the header id
 * and header->size 0), AERR_BAD_HEADER (also a header cut short) or AERR_HEADER_CRC. */
int arjReadHeader(void *file, const ArchiveFileOps *fops, ArjHeader *header, char *name,
                  ArjUnixSpecial *special = nullptr);

int arjListEntry(void *file, ArchiveScanState *scan, ArchiveEntry *entry,
                 const ArchiveFileOps *fops);
int arjExtractEntry(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
                    const char *outName);

/* Decodes a method 1-3 (fast 0: LZ77 with Huffman tables) or method 4 (fast 1) stream of
 * packedSize bytes read from file at its position into origSize bytes handed to sink.
 * Returns 0 or the first error: 11 when the data run out, 17 for a bad table or an
 * impossible match, 1 without memory, or what sink returned (non-zero stops decoding). */
typedef int (*ArjSink)(void *context, const unsigned char *data, uint32_t n);
int arjDecodeStream(void *file, const ArchiveFileOps *fops, int method, uint32_t packedSize,
                    uint32_t origSize, ArjSink sink, void *context);

/* The packed bytes of one entry as a bit reader takes them (the ARJ and ACE decoders):
 * read in 4,096-byte pieces, then zeros. Once more than 16 bytes past the end are asked
 * for, the data count as exhausted and *error becomes AERR_BAD_DATA. */
struct PackedInput {
    void *file;
    const ArchiveFileOps *fops;
    uint32_t size;    /* packed bytes of the entry */
    uint32_t left;    /* not read yet */
    uint32_t overrun; /* zeros handed out past the end */
    uint64_t fetched; /* bytes handed out, zeros included */
    uint32_t pos, len;
    unsigned char buf[4096];

    void start(void *f, const ArchiveFileOps *o, uint32_t n);
    unsigned next(int *error);
};

extern const ArchiveFormat kArjFormat;

#endif
