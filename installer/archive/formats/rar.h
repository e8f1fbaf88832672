/* RAR archives (types 20 and 21): the block reader, listing, solid chains and the stored copy,
 * and the state that the RAR 2.0 and RAR 2.9 decoders (rar_unpack20.cpp, rar_unpack29.cpp)
 * work on. */
#ifndef INSTALLER_ARCHIVE_FORMATS_RAR_H
#define INSTALLER_ARCHIVE_FORMATS_RAR_H

#include "installer/archive/archive_internal.h"

const uint32_t RAR20_WINDOW = 0x100000;
const uint32_t RAR29_WINDOW = 0x400000;
const uint32_t RAR20_INBUF = 8192;

/* The fixed fields of a block header; for a file header, everything before the name. */
struct RarBlockHeader {
    uint16_t headCrc;
    uint8_t headType;
    uint16_t headFlags;
    uint16_t headSize;
    uint32_t packSize;
    uint32_t unpSize;
    uint8_t hostOs;
    uint32_t fileCrc;
    uint32_t ftime;
    uint8_t unpVer;
    uint8_t method;
    uint16_t nameSize;
    uint32_t attr;
};

/* A canonical Huffman decoding table: per code length the left-justified upper limit of its
 * codes and the position of its first symbol, and the symbols sorted by code length. */
struct RarHuff {
    uint32_t maxNum;
    uint32_t decodeLen[16];
    uint32_t decodePos[16];
    uint16_t decodeNum[300];
};

/* Most-significant-bit-first input over a byte buffer; bytes at or past readTop read as 0. */
struct RarBits {
    uint8_t *buf;
    uint32_t addr;
    uint32_t bit;
    uint32_t readTop;
};

/* Builds t from n (at most 300) code lengths, 0 meaning unused. */
void rarMakeTable(RarHuff *t, const uint8_t *lengths, uint32_t n);
/* The next 16 bits, without consuming them. */
unsigned rarBitsPeek(const RarBits *b);
void rarBitsSkip(RarBits *b, unsigned n);
/* The next symbol of t; a code beyond the table's symbols gives its first symbol. */
unsigned rarDecodeSymbol(RarBits *b, const RarHuff *t);
/* The next n bits (1 to 16) as a number. */
unsigned rarBitsRead(RarBits *b, unsigned n);
/* A match length from its slot (0 to 27) and extra bits, plus base. */
unsigned rarReadLength(RarBits *b, unsigned slot, unsigned base);
/* The distance of a short match from its slot (0 to 7) and extra bits. */
uint32_t rarReadShortDistance(RarBits *b, unsigned slot);
/* What both methods add to a match length for far distances. */
inline unsigned rarFarBonus(uint32_t distance)
{
    return (distance >= 0x2000 ? 1u : 0u) + (distance >= 0x40000 ? 1u : 0u);
}

struct Rar20Audio {
    int k[5];
    int d[4];
    int lastDelta;
    uint32_t dif[11];
    uint32_t byteCount;
    int lastChar;
};

/* The RAR 2.0 decoder's state, carried from one solid entry to the next. */
struct Rar20Decoder {
    bool audio;
    unsigned channels;
    unsigned curChannel;
    int channelDelta;
    RarHuff ld, dd, rd, bd;
    RarHuff md[4];
    Rar20Audio aud[4];
    uint8_t oldTable[1028];
    uint8_t inBuf[RAR20_INBUF];
    RarBits in;
    uint32_t lastDist;
    uint32_t lastLength;
    uint32_t oldDist[4];
    unsigned oldDistPtr;
    uint64_t flushed; /* bytes of the entry passed on from the window */
};

struct Rar29State;

struct RarState {
    ArchiveCommonState common;
    Rar20Decoder d20;
    uint8_t *window20;       /* 1 MB, made by the first RAR 2.0 entry */
    void *file;
    uint32_t packedLeft;
    uint32_t unpSize;
    uint32_t unpPtr, wrPtr;  /* RAR 2.0 positions in window20 */
    int32_t error;
    Rar29State *state29;     /* made by the first RAR 2.9 entry */
    int64_t chainPosition;   /* index of the last entry of the solid chain decoded, -1 none */
    bool solid;              /* the entry being decoded continues the previous one's data */
    bool started;            /* an extraction has passed its first checks */
    bool totalLoss;
    bool inputShort;         /* the archive ended inside the entry's packed data */
    void *out;               /* the output file, null for a solid predecessor */
    uint32_t crc;            /* running CRC-32 of the bytes given to the output file */
};

/* Finds the 7-byte marker from start (an executable's overlay when start is 0 and the file
 * is one); 1 with *pos set, else 0. */
int rarFindMarker(void *file, uint32_t start, uint32_t *pos, const ArchiveFileOps *fops);
/* Searches from the current position for the next file header (type 0x74): its HEAD_SIZE
 * with *next set to the block after it and the file positioned after the header; 0 at the
 * end (end block, end of file between blocks); damage: -1 at a block header whose sizes
 * cannot be or that the end of the file cuts, -2 at a block passed over (or the end block)
 * whose header CRC does not match. A file header's own CRC is left to the caller.
 * With nameBuf (1024 bytes), the name is read (at most 1023 bytes, no further than the
 * header's end) and terminated. */
int rarNextBlock(RarBlockHeader *header, char *nameBuf, uint32_t *next, void *file,
                 const ArchiveFileOps *fops);
int rarListEntry(void *file, ArchiveScanState *scan, ArchiveEntry *entry,
                 const ArchiveFileOps *fops);
int rarExtractEntry(ArchiveHandle *handle, ArchiveEntry *entry, const char *outDir,
                    const char *outName);
/* Detection's test for a RAR behind an executable: 1 when the marker is found from start. */
int rarSignatureProbe(void *file, uint32_t start, const ArchiveFileOps *fops);

/* At most n packed bytes of the current entry: the count (0 at its end), -1 on a read error.
 * A short read marks the data as ended. */
int rarReadPacked(RarState *st, uint8_t *buf, uint32_t n);
/* Passes n decoded bytes to the entry's output (nothing without one) under the size limit:
 * 0, AERR_WRITE, AERR_SIZE_LIMIT (the bytes that fit were written) or AERR_ABORTED (not when
 * ignoreAbort). */
int rarWriteOut(RarState *st, const uint8_t *data, uint32_t n, bool ignoreAbort);

/* Decodes one RAR 2.0 entry of unpSize bytes into st->error (0 or an AERR code). */
void rarUnpack20(RarState *st);
/* Decodes one RAR 2.9 entry: 0 or an AERR code. */
int rarUnpack29(RarState *st, bool solid);
/* Frees state29 and everything it owns. */
void rarFree29(RarState *st);

extern const ArchiveFormat kRarFormat;

#endif
