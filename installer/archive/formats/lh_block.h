/* The LZH family's shared pieces: a bit reader over an entry's packed bytes, the sliding
 * dictionary that hands full windows to an output sink, and the static-Huffman block
 * decoder ("-lh4-" and "-lh5-") that LZH and ZOO archives both use. */
#ifndef INSTALLER_ARCHIVE_FORMATS_LH_BLOCK_H
#define INSTALLER_ARCHIVE_FORMATS_LH_BLOCK_H

#include <stddef.h>
#include <stdint.h>

#include "installer/archive/archive_internal.h"

/* Reads bits most significant first from the file's current position, at most `remaining`
 * bytes; past them every bit is zero and `overrun` counts the bytes so supplied. */
struct LhBits {
    void *file;
    const ArchiveFileOps *fops;
    uint32_t remaining;
    uint32_t overrun;
    uint32_t acc;   /* bits not used yet, left-aligned */
    unsigned avail; /* valid bits in acc */
    uint32_t bufPos, bufLen;
    unsigned char buf[4096];
};

/* How many bytes past the packed data a decoder may lean on before the entry is damaged. */
const uint32_t LH_MAX_OVERRUN = 17;

void lhBitsInit(LhBits *b, void *file, uint32_t packed, const ArchiveFileOps *fops);
/* The next n (1..16) bits without using them. */
unsigned lhPeekBits(LhBits *b, unsigned n);
void lhSkipBits(LhBits *b, unsigned n);
/* The next n (0..16) bits. */
unsigned lhGetBits(LhBits *b, unsigned n);
/* True once the reader supplied more zero bytes past the data than any decoder needs. */
bool lhBitsExhausted(const LhBits *b);

/* What the LZH and ZOO readers keep per handle: the output file of the entry being
 * extracted and the CRC-16 of the bytes written to it. */
struct LhOutput {
    ArchiveCommonState common;
    void *out;
    uint16_t crc;
};

/* Writes n bytes to output->out, updating the CRC-16 and the progress count: 0, AERR_WRITE
 * or AERR_ABORTED. output is an LhOutput (the signature of an LhSink). */
int lhOutputWrite(void *output, const unsigned char *data, uint32_t n);
/* Closes an output file that an interrupted extraction left open (a format's release). */
void lhOutputRelease(void *state, const ArchiveFileOps *fops);

/* Starts a listing call: the entry becomes a file of size 0 without CRC or flags; returns
 * the file position, 0xFFFFFFFF when it cannot be told. */
uint32_t lhListStart(ArchiveEntry *entry, void *file, const ArchiveFileOps *fops);

/* Where decoded bytes go: returns 0, or an archive error code that ends the entry. */
struct LhSink {
    int (*write)(void *context, const unsigned char *data, uint32_t n);
    void *context;
};

/* The sliding dictionary of one entry: bytes go in one at a time, and each time it is
 * full, and at the end, the window is handed to the sink. */
struct LhWindow {
    unsigned char *dic;
    uint32_t size;    /* a power of two */
    uint32_t loc;     /* next position to write */
    uint64_t total;   /* bytes produced so far */
    LhSink sink;
    const ArchiveFileOps *fops;
};

/* Allocates a window of 2^bits bytes filled with blanks: 0, or AERR_MEMORY. */
int lhWindowOpen(LhWindow *w, unsigned bits, LhSink sink, const ArchiveFileOps *fops);
void lhWindowClose(LhWindow *w);
/* Puts one byte; 0 or the sink's error. */
int lhWindowPut(LhWindow *w, unsigned char c);
/* Copies length bytes starting at dictionary position `from` (taken modulo the size),
 * stopping after `room` bytes at most; 0 or the sink's error. */
int lhWindowCopy(LhWindow *w, uint32_t from, uint32_t length, uint64_t room);
/* Hands what the window still holds to the sink: 0 or its error. */
int lhWindowFlush(LhWindow *w);

/* The static-Huffman block decoder's tables. */
const unsigned LH_NC = 510; /* literals 0-255, lengths 3-256 */
const unsigned LH_NT = 19;  /* codes of the code-length table */
const unsigned LH_NPT = 19; /* the larger of NT and the position codes */

struct LhBlock {
    unsigned np;        /* position codes: dictionary bits + 1 */
    unsigned pbit;      /* bits of the position-code count */
    uint32_t blockLeft; /* codes left in the current block */
    unsigned char cLen[LH_NC];
    unsigned char ptLen[LH_NPT];
    uint16_t cTable[4096];
    uint16_t ptTable[256];
    uint16_t left[2 * LH_NC - 1];
    uint16_t right[2 * LH_NC - 1];
};

/* Decodes a static-Huffman stream with a dictionary of 2^dicbits bytes (13 for "-lh5-", 12
 * for "-lh4-") until `count` bytes were produced. A block of size 0 ends the data early.
 * Returns 0 when count bytes were produced, AERR_BAD_DATA when the data ended first,
 * AERR_BAD_TABLE for a damaged table, a code that leads nowhere or input that ran out,
 * AERR_MEMORY, or the sink's error. */
int lhDecodeBlocks(LhBits *bits, unsigned dicbits, uint64_t count, LhSink sink,
                   const ArchiveFileOps *fops);

#endif
