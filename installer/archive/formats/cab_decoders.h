/* The folder decoders of cabinets (MSZIP, Quantum, LZX), the output ring they decode into and
 * the canonical Huffman tables MSZIP and LZX share. The LZX decoder also serves CHM files. */
#ifndef INSTALLER_ARCHIVE_FORMATS_CAB_DECODERS_H
#define INSTALLER_ARCHIVE_FORMATS_CAB_DECODERS_H

#include "installer/archive/archive_internal.h"

const uint32_t CAB_INBUF = 38912;     /* input buffer of one data block or CHM block */
const uint32_t CAB_FRAME = 32768;     /* largest output of one block or frame */
const uint32_t LZX_RING = 2097152;    /* one ring serves every LZX window up to 21 bits */

/* ---- output ring ---- */
struct OutputRing {
    uint32_t size;
    uint32_t pos;     /* write position */
    uint32_t wraps;   /* times the write position went back to 0 */
    unsigned char *buf;
};

/* 0, -1 (no size or no table), -2 (no memory). The buffer starts zeroed. */
int ringCreate(OutputRing *r, uint32_t size, const ArchiveFileOps *fops);
void ringDestroy(OutputRing *r, const ArchiveFileOps *fops);
/* Makes the ring exactly size bytes, zeroed, writing from 0: re-created when its size
 * differs. 0, -1 or -2 as ringCreate. */
int ringReset(OutputRing *r, uint32_t size, const ArchiveFileOps *fops);
void ringPut(OutputRing *r, const unsigned char *bytes, uint32_t n);
/* Appends one byte: the decoders' literal path. */
inline void ringPutByte(OutputRing *r, unsigned char b)
{
    r->buf[r->pos] = b;
    if (++r->pos == r->size) {
        r->pos = 0;
        r->wraps++;
    }
}
/* Copies length bytes from distance bytes behind the write position: 0, or -1 for a
 * distance of 0 or beyond the ring, or a length larger than the ring. */
int ringCopyMatch(OutputRing *r, uint32_t distance, uint32_t length);
/* The n bytes written last into out (max bytes): 0, -1 when n exceeds max or the ring. */
int ringLast(const OutputRing *r, unsigned char *out, uint32_t n, uint32_t max);
/* Writes n bytes from position: 0, -2 (n larger than the ring), -3 (write failure). */
int ringWrite(const OutputRing *r, uint32_t position, uint32_t n, void *file,
              const ArchiveFileOps *fops);
/* Copies n bytes from position into out, wrapping: 0, -1 when n exceeds the ring. */
int ringCopyOut(const OutputRing *r, uint32_t position, unsigned char *out, uint32_t n);

/* ---- canonical Huffman tables ---- */
const unsigned HUFF_MAX_SYMBOLS = 656;
const unsigned HUFF_MAX_FAST = 12;

/* Codes up to fastBits long are looked up in fast (symbol << 4 | length, 0 = longer or
 * unused); longer ones are found by walking count and symbols code length by code length. */
struct CabHuff {
    unsigned fastBits;
    unsigned n;
    bool empty;           /* no symbol has a code */
    uint16_t count[17];
    uint16_t symbols[HUFF_MAX_SYMBOLS];
    uint16_t fast[1u << HUFF_MAX_FAST];
};

/* Builds the table for n lengths (each 0-16) with codes read most significant bit first
 * (msbFirst) or least significant first: 0, or -1 for an over-full code or a bad argument.
 * An incomplete code is accepted; its unused codes fail when decoded. */
int huffBuild(CabHuff *h, const uint8_t *lengths, unsigned n, unsigned fastBits, bool msbFirst);
/* Decodes one symbol from 16 pending bits: returns the symbol and sets *len, or -1. For
 * msbFirst tables the next bit is bit 15 of bits; otherwise it is bit 0. */
int huffDecode(const CabHuff *h, uint32_t bits, bool msbFirst, unsigned *len);

/* ---- MSZIP ---- */
struct MszipState {
    uint64_t bitBuf;
    unsigned bitCount;
    const unsigned char *in;
    uint32_t inLen;
    uint32_t inPos;       /* bytes fetched, past inLen when the input ran out */
    uint32_t produced;    /* bytes of the current block */
    OutputRing ring;
    int error;
    const ArchiveFileOps *fops;
    uint8_t lengths[320];
    CabHuff lit, dist, codes;
};

/* Decodes one data block (in, len) into the 32 KB ring: 0 or 11. *produced receives the
 * block's output size, which never exceeds CAB_FRAME. */
int mszipDecodeBlock(MszipState *st, const unsigned char *in, uint32_t len, uint32_t *produced);

/* ---- LZX ---- */
struct LzxState {
    const unsigned char *in;   /* the caller's input buffer */
    uint32_t inLen;
    uint32_t inPos;            /* bytes fetched; past inLen when the input ran out */
    uint64_t bitBuf;
    unsigned bitCount;
    unsigned char *frame;      /* CAB_FRAME bytes of translated output */
    uint32_t frameLen;         /* bytes produced by the last frame */
    uint32_t frameRead;
    OutputRing *ring;
    uint32_t windowSize;
    unsigned slots;
    int blockType;             /* 0 when no block is open */
    uint32_t blockLeft;
    uint32_t r0, r1, r2;
    uint32_t ahead;            /* bytes a match decoded beyond the previous frame's end */
    uint32_t e8Size;
    uint32_t e8Pos;
    bool e8HeaderArmed;
    bool e8Started;
    bool oddPadPending;        /* an uncompressed block of odd size still owes its pad byte */
    uint8_t preLen[20];
    uint8_t mainLen[HUFF_MAX_SYMBOLS];
    uint8_t lenLen[249];
    uint8_t alignLen[8];
    CabHuff pre, main, length, align;
};

/* Allocates a state with its frame buffer (null without memory). */
LzxState *lzxCreate(const ArchiveFileOps *fops);
void lzxDestroy(LzxState *st, const ArchiveFileOps *fops);
/* Starts a new stream: window bits 15-21 (else 11), lengths cleared, R0 = R1 = R2 = 1, the
 * E8 header armed, translation position e8Pos. */
int lzxReset(LzxState *st, unsigned windowBits, uint32_t e8Pos);
/* Points the decoder at the next input and clears its bit buffer. */
void lzxSetInput(LzxState *st, const unsigned char *in, uint32_t len);
/* Decodes n (at most CAB_FRAME) bytes into st->frame: 0, 11 or 17. */
int lzxDecodeFrame(LzxState *st, uint32_t n);

/* ---- Quantum ---- */
struct QuantumState;
/* Allocates a state for window bits 15-21: 0, 1 (memory), 11 (bits). */
int quantumCreate(QuantumState **out, unsigned windowBits, const ArchiveFileOps *fops);
void quantumDestroy(QuantumState *st, const ArchiveFileOps *fops);
/* Starts a folder of window bits 15-21 (else 11): models reset, the ring made the window's
 * size and cleared. 0, 1 or 11. */
int quantumReset(QuantumState *st, unsigned windowBits);
/* Decodes one data block into out (n = its uncompressed size, at most CAB_FRAME): 0 or 11. */
int quantumDecodeBlock(QuantumState *st, const unsigned char *in, uint32_t len,
                       unsigned char *out, uint32_t n);

#endif
