/* PPMd variant H as the RAR 2.9 method uses it: the range decoder, the context model with
 * its SEE and binary contexts, and the sub-allocator (at most 25 MB) the model lives in. */
#ifndef INSTALLER_ARCHIVE_FORMATS_RAR_PPMD_H
#define INSTALLER_ARCHIVE_FORMATS_RAR_PPMD_H

#include <stddef.h>
#include <stdint.h>

#include "installer/archive/fio.h"

/* The next packed byte (0 to 255), or -1 once the input is used up (read as 0 bytes; the
 * symbol being decoded is finished and rarPpmdDecodeChar then reports the end). */
typedef int (*RarPpmdGetByte)(void *ctx);

struct RarPpmd;

/* A decoder without a model, allocated through fops (kept for the model's memory too);
 * null when allocation failed. rarPpmdFree releases it with its model; null is ignored. */
RarPpmd *rarPpmdNew(const ArchiveFileOps *fops);
void rarPpmdFree(RarPpmd *p);

/* Starts a PPMd block: reads the flags byte (model order in the low 5 bits, 0x20 reset with
 * the memory size in MB minus 1 following, limited to 25 MB, 0x40 a new escape character
 * following), then starts the range decoder on the next 4 bytes. *escChar is updated when
 * the block names one. Returns 1 when ready, 0 when refused: no model from an earlier block,
 * order 1 (the model is freed), or the memory could not be had. */
int rarPpmdInit(RarPpmd *p, RarPpmdGetByte get, void *ctx, int *escChar);

/* The next byte (0 to 255); -1 when the model is damaged (a context outside the
 * sub-allocator's memory; the caller may then call rarPpmdCleanUp), -2 when the byte source
 * has reported the end of the input. */
int rarPpmdDecodeChar(RarPpmd *p);

/* After a damaged model: a fresh model of 1 MB and order 2. */
void rarPpmdCleanUp(RarPpmd *p);

/* Drops the model (the next block must reset it). */
void rarPpmdReset(RarPpmd *p);

/* Bytes the sub-allocator holds now (0 without a model). */
size_t rarPpmdMemorySize(const RarPpmd *p);

/* ---- The model itself, shared by the decoder and the tests' encoder ---- */

const int RARPPMD_MAX_O = 64;
const uint32_t RARPPMD_UNIT = 12;
const int RARPPMD_N_INDEXES = 38;
const int RARPPMD_PERIOD_BITS = 7;
const int RARPPMD_TOT_BITS = 14;
const int RARPPMD_INTERVAL = 1 << 7;
const int RARPPMD_BIN_SCALE = 1 << 14;
const int RARPPMD_MAX_FREQ = 124;

/* A symbol of a context: 6 bytes in the sub-allocator's memory. */
struct __attribute__((packed)) RarPpmdState {
    uint8_t symbol;
    uint8_t freq;
    uint32_t successor; /* context offset, or a text position */
};

/* A context, one 12-byte unit; with one symbol the state sits at offset 2. */
struct __attribute__((packed)) RarPpmdContext {
    uint16_t numStats;
    uint16_t summFreq;
    uint32_t stats;
    uint32_t suffix;
};

/* Secondary escape estimation. */
struct RarPpmdSee {
    uint16_t summ;
    uint8_t shift;
    uint8_t count;
    void init(int value);
    unsigned mean();
    void update();
};

struct RarPpmdModel {
    /* sub-allocator: offsets into base, 0 means none */
    uint8_t *base;
    size_t allocSize;
    uint32_t subAllocatorSize;
    uint32_t heapStart, heapEnd, text, unitsStart, fakeUnitsStart, loUnit, hiUnit;
    uint32_t freeList[RARPPMD_N_INDEXES];
    int glueCount;
    uint8_t indx2Units[RARPPMD_N_INDEXES];
    uint8_t units2Indx[128];
    /* model */
    RarPpmdContext *minContext, *maxContext;
    RarPpmdState *foundState;
    int orderFall, initEsc, prevSuccess, maxOrder, hiBitsFlag, runLength, initRL;
    uint8_t charMask[256], ns2Indx[256], ns2BSIndx[256], hb2Flag[256];
    uint8_t escCount;
    int numMasked;
    RarPpmdSee see2Cont[25][16], dummySee2;
    uint16_t binSumm[128][64];
    const ArchiveFileOps *fops;

    void setup(const ArchiveFileOps *ops);
    /* Memory of mb megabytes (reused when the size is the same): false on failure. */
    bool startSubAllocator(int mb);
    void stopSubAllocator();
    void startModelRare(int order);

    uint8_t *ptr(uint32_t off) const { return base + off; }
    uint32_t off(const void *p) const
    {
        return static_cast<uint32_t>(static_cast<const uint8_t *>(p) - base);
    }
    RarPpmdContext *ctx(uint32_t off) const { return reinterpret_cast<RarPpmdContext *>(base + off); }
    RarPpmdState *states(uint32_t off) const { return reinterpret_cast<RarPpmdState *>(base + off); }
    static RarPpmdState *oneState(RarPpmdContext *c)
    {
        return reinterpret_cast<RarPpmdState *>(reinterpret_cast<uint8_t *>(c) + 2);
    }
    /* The context lies inside the units area, and so do its states. */
    bool validContext(const RarPpmdContext *c) const
    {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(c);
        if (p <= base + text || p + RARPPMD_UNIT > base + heapEnd)
            return false;
        uint32_t n = c->numStats;
        if (n == 1)
            return true;
        return n != 0 && n <= 256 && c->stats > text && c->stats < heapEnd &&
               heapEnd - c->stats >= 6 * n;
    }
    /* The state of symbol in a many-symbol context, or null. */
    RarPpmdState *findState(RarPpmdContext *c, uint8_t symbol) const;

    /* The bin-summ slot of the current binary context. */
    uint16_t &binSlot();
    /* Updates after the binary context's symbol was coded (hit) or escaped (miss). */
    void binHit(uint16_t &bs);
    void binMiss(uint16_t &bs);
    /* The first symbol of a many-symbol context was coded, with the context's scale. */
    void update1First(RarPpmdState *p, unsigned scale);
    void update1(RarPpmdState *p);
    /* Every symbol of the many-symbol context escaped. */
    void escape1();
    RarPpmdSee *makeEscFreq2(int diff, unsigned *scale);
    void update2(RarPpmdState *p);
    void rescale();
    /* After a symbol was found: moves to the next context, growing the model. */
    void afterSymbol();
    void clearMask();

private:
    void initSubAllocator();
    void insertNode(uint32_t p, int indx);
    uint32_t removeNode(int indx);
    void splitBlock(uint32_t p, int oldIndx, int newIndx);
    void glueFreeBlocks();
    uint32_t allocUnitsRare(int indx);
    uint32_t allocUnits(int nu);
    uint32_t allocContext();
    uint32_t expandUnits(uint32_t old, int oldNU);
    uint32_t shrinkUnits(uint32_t old, int oldNU, int newNU);
    void freeUnits(uint32_t p, int oldNU);
    void restartModelRare();
    RarPpmdContext *createSuccessors(bool skip, RarPpmdState *p1);
    void updateModel();
};

#endif
