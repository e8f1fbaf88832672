/* The LZH family's bit reader, sliding dictionary and static-Huffman block decoder. */
#include "installer/archive/formats/lh_block.h"

#include <string.h>

#include "installer/archive/archive.h"
#include "installer/archive/archive_util.h"

namespace {

// Decodes blocks of Huffman-coded literals and matches from an LhBits source into a caller's sink.
// lhDecodeBlocks drives the loop: decodeC yields a literal or a match length, reading new tables
// whenever a block is used up, and decodeP yields the distance. Both results pass through the
// LhWindow, which serves as match history and output buffer. The code-length codes and the
// position codes use the same ptLen and ptTable in turn, so the order in which tables are read is
// fixed.
const int LH_END = -1;  /* a block of size 0 */
const unsigned kCBits = 9;
const unsigned kTBits = 5;
const size_t kTreeSize = 2 * LH_NC - 1;

unsigned nextByte(LhBits *b)
{
    if (b->bufPos < b->bufLen)
        return b->buf[b->bufPos++];
    if (b->remaining > 0) {
        uint32_t want = b->remaining < sizeof b->buf ? b->remaining : sizeof b->buf;
        size_t got = FIO_fread(b->buf, 1, want, b->file, b->fops);
        /* a short read ends the data where it stopped */
        b->remaining = got == want ? b->remaining - want : 0;
        b->bufLen = static_cast<uint32_t>(got);
        b->bufPos = 0;
        if (got > 0)
            return b->buf[b->bufPos++];
    }
    // Past the end, zero bits are supplied and counted rather than failing at once, since
    // look-ahead may run beyond the last code. lhBitsExhausted judges the count.
    b->overrun++;
    return 0;
}

void refill(LhBits *b)
{
    // Unread bits sit at the top of acc. With 20 available, the next byte is shifted by 4 and 28
    // are available; at least 25 are after each call.
    while (b->avail <= 24) {
        b->acc |= nextByte(b) << (24 - b->avail);
        b->avail += 8;
    }
}

/* Follows the tree below a table slot whose value is a node (>= nchar); `mask` is the first
 * bit of the 16-bit lookahead after the table's bits. -1 when the code leads nowhere. */
int walkTree(const LhBlock *blk, unsigned j, unsigned nchar, unsigned peek16, unsigned mask)
{
    while (j >= nchar) {
        // The mask runs out after the sixteenth bit, so no longer code is followed; the bound on j
        // keeps the tree arrays from being read past their end.
        if (mask == 0 || j >= kTreeSize)
            return -1;
        j = (peek16 & mask) ? blk->right[j] : blk->left[j];
        mask >>= 1;
    }
    return static_cast<int>(j);
}

/* A table of a single code, sent as nbit bits and then read with no bits at all. */
int singleCode(LhBits *b, unsigned nbit, unsigned nchar, unsigned char *lens, size_t nlens,
               uint16_t *table, size_t slots)
{
    unsigned c = lhGetBits(b, nbit);
    if (c >= nchar)
        return AERR_BAD_TABLE;
    // Zero lengths make the later skip consume no bits, while each table slot yields the same
    // code.
    memset(lens, 0, nlens);
    for (size_t i = 0; i < slots; i++)
        table[i] = static_cast<uint16_t>(c);
    return AERR_OK;
}

/* Zero lengths from `from` to nchar, then the decoding table. */
int finishTable(LhBlock *blk, unsigned nchar, unsigned char *lens, unsigned from,
                unsigned tablebits, uint16_t *table, size_t tableBytes)
{
    while (from < nchar)
        lens[from++] = 0;
    return makeDecodeTable(blk->left, blk->right, kTreeSize, nchar, lens, tablebits, table,
                           tableBytes) == 0
               ? AERR_OK
               : AERR_BAD_TABLE;
}

/* Code lengths of the code-length table (nn = NT, special = 3) or of the position table
 * (nn = np, special none). */
int readPtLen(LhBlock *blk, LhBits *b, unsigned nn, unsigned nbit, int special)
{
    unsigned n = lhGetBits(b, nbit);
    if (n == 0)
        return singleCode(b, nbit, nn, blk->ptLen, sizeof blk->ptLen, blk->ptTable, 256);
    if (n > nn)
        return AERR_BAD_TABLE;
    unsigned i = 0;
    while (i < n) {
        unsigned c = lhGetBits(b, 3);
        // Seven is extended by one for each 1 bit until a 0: the bits 111 1 1 0 mean length 9.
        // More than 16 is refused.
        if (c == 7) {
            while (lhGetBits(b, 1) == 1) {
                if (++c > 16)
                    return AERR_BAD_TABLE;
            }
        }
        blk->ptLen[i++] = static_cast<unsigned char>(c);
        // After the third length, two bits tell how many of the next lengths are zero. The
        // position table passes -1, which i cannot equal.
        if (static_cast<int>(i) == special) {
            unsigned zeros = lhGetBits(b, 2);
            if (i + zeros > nn)
                return AERR_BAD_TABLE;
            while (zeros-- > 0)
                blk->ptLen[i++] = 0;
        }
    }
    return finishTable(blk, nn, blk->ptLen, i, 8, blk->ptTable, sizeof blk->ptTable);
}

int readCLen(LhBlock *blk, LhBits *b)
{
    unsigned n = lhGetBits(b, kCBits);
    if (n == 0)
        return singleCode(b, kCBits, LH_NC, blk->cLen, sizeof blk->cLen, blk->cTable, 4096);
    if (n > LH_NC)
        return AERR_BAD_TABLE;
    unsigned i = 0;
    while (i < n) {
        unsigned peek = lhPeekBits(b, 16);
        // The top eight bits index the table; longer codes go on from bit 7 of the lookahead.
        int c = walkTree(blk, blk->ptTable[peek >> 8], LH_NT, peek, 1u << 7);
        if (c < 0)
            return AERR_BAD_TABLE;
        lhSkipBits(b, blk->ptLen[c]);
        if (c <= 2) {
            // Codes 0 to 2 are runs of zero lengths: one, 3 to 18, or 20 to 531. Higher codes give
            // length c - 2, so 3 means length 1. The run is checked against LH_NC before anything
            // is stored.
            unsigned zeros = c == 0 ? 1 : c == 1 ? lhGetBits(b, 4) + 3 : lhGetBits(b, kCBits) + 20;
            if (i + zeros > LH_NC)
                return AERR_BAD_TABLE;
            while (zeros-- > 0)
                blk->cLen[i++] = 0;
        } else {
            blk->cLen[i++] = static_cast<unsigned char>(c - 2);
        }
    }
    return finishTable(blk, LH_NC, blk->cLen, i, 12, blk->cTable, sizeof blk->cTable);
}

/* The next literal-or-length code, LH_END, or -AERR_BAD_TABLE. */
int decodeC(LhBlock *blk, LhBits *b)
{
    if (blk->blockLeft == 0) {
        blk->blockLeft = lhGetBits(b, 16);
        if (blk->blockLeft == 0)
            return LH_END;
        // readCLen decodes with the table read first, and the position table then overwrites it,
        // so these three calls cannot be reordered.
        int rc = readPtLen(blk, b, LH_NT, kTBits, 3);
        if (rc == AERR_OK)
            rc = readCLen(blk, b);
        if (rc == AERR_OK)
            rc = readPtLen(blk, b, blk->np, blk->pbit, -1);
        if (rc != AERR_OK)
            return -rc;
    }
    blk->blockLeft--;
    unsigned peek = lhPeekBits(b, 16);
    int c = walkTree(blk, blk->cTable[peek >> 4], LH_NC, peek, 1u << 3);
    if (c < 0)
        return -AERR_BAD_TABLE;
    lhSkipBits(b, blk->cLen[c]);
    return c;
}

/* The distance minus one of a match, or -AERR_BAD_TABLE. */
int32_t decodeP(LhBlock *blk, LhBits *b)
{
    unsigned peek = lhPeekBits(b, 16);
    int j = walkTree(blk, blk->ptTable[peek >> 8], blk->np, peek, 1u << 7);
    if (j < 0)
        return -AERR_BAD_TABLE;
    lhSkipBits(b, blk->ptLen[j]);
    if (j == 0)
        return 0;
    // For j = 5 the base is 16 and four more bits follow; 0011 gives 19, a distance of 20. For j =
    // 1 no extra bits are read.
    return static_cast<int32_t>((1u << (j - 1)) + lhGetBits(b, static_cast<unsigned>(j - 1)));
}

} // namespace

// The sink function for an LhOutput context. The CRC takes only bytes written in full, and a
// nonzero progress result stops the decoder.
int lhOutputWrite(void *output, const unsigned char *data, uint32_t n)
{
    LhOutput *o = static_cast<LhOutput *>(output);
    if (FIO_fwrite(data, 1, n, o->out, o->common.fops) != n)
        return AERR_WRITE;
    o->crc = static_cast<uint16_t>(updateCRC16_kspack(o->crc, data, n));
    return archive_progress_add(&o->common, n);
}

uint32_t lhListStart(ArchiveEntry *entry, void *file, const ArchiveFileOps *fops)
{
    entry->size = 0;
    entry->packedSize = 0;
    entry->kind = ENTRY_FILE;
    entry->crc = 0;
    entry->flags = 0;
    return FIO_ftell(file, fops);
}

void lhOutputRelease(void *state, const ArchiveFileOps *fops)
{
    LhOutput *o = static_cast<LhOutput *>(state);
    if (o->out)
        FIO_fclose(o->out, fops);
    o->out = nullptr;
}

void lhBitsInit(LhBits *b, void *file, uint32_t packed, const ArchiveFileOps *fops)
{
    b->file = file;
    b->fops = fops;
    b->remaining = packed;
    b->overrun = 0;
    b->acc = 0;
    b->avail = 0;
    b->bufPos = b->bufLen = 0;
}

// n must be 1 to 25: zero would shift by 32, which is undefined, and more than 25 bits may not be
// loaded. lhGetBits handles zero itself.
unsigned lhPeekBits(LhBits *b, unsigned n)
{
    refill(b);
    return b->acc >> (32 - n);
}

void lhSkipBits(LhBits *b, unsigned n)
{
    refill(b);
    b->acc <<= n;
    b->avail -= n;
}

unsigned lhGetBits(LhBits *b, unsigned n)
{
    if (n == 0)
        return 0;
    unsigned v = lhPeekBits(b, n);
    lhSkipBits(b, n);
    return v;
}

bool lhBitsExhausted(const LhBits *b)
{
    /* the reader keeps up to four bytes ahead; only those already used count */
    return b->overrun > LH_MAX_OVERRUN + b->avail / 8;
}

int lhWindowOpen(LhWindow *w, unsigned bits, LhSink sink, const ArchiveFileOps *fops)
{
    w->size = 1u << bits;
    w->loc = 0;
    w->total = 0;
    w->sink = sink;
    w->fops = fops;
    w->dic = static_cast<unsigned char *>(FIO_malloc(w->size, fops));
    if (!w->dic)
        return AERR_MEMORY;
    // A match may reach back before the first output byte, and then reads spaces.
    memset(w->dic, ' ', w->size);
    return AERR_OK;
}

void lhWindowClose(LhWindow *w)
{
    FIO_free(w->dic, w->fops);
    w->dic = nullptr;
}

int lhWindowPut(LhWindow *w, unsigned char c)
{
    w->dic[w->loc++] = c;
    w->total++;
    if (w->loc < w->size)
        return AERR_OK;
    // The full window goes to the sink, but its bytes stay in place as history for later matches.
    // loc is reset before the write, so a flush after a failed write sends nothing again.
    w->loc = 0;
    return w->sink.write(w->sink.context, w->dic, w->size);
}

int lhWindowCopy(LhWindow *w, uint32_t from, uint32_t length, uint64_t room)
{
    const uint32_t mask = w->size - 1;
    // Wraps positions before the window's start: with 8192 bytes, loc 2 and back 4 give -3, which
    // becomes 8189. This needs a power-of-two size.
    from &= mask;
    if (room < length)
        length = static_cast<uint32_t>(room);
    // Copying byte by byte lets a match overlap its own output: distance 1 repeats the last byte.
    while (length-- > 0) {
        int rc = lhWindowPut(w, w->dic[from]);
        if (rc != AERR_OK)
            return rc;
        from = (from + 1) & mask;
    }
    return AERR_OK;
}

int lhWindowFlush(LhWindow *w)
{
    uint32_t n = w->loc;
    w->loc = 0;
    return n ? w->sink.write(w->sink.context, w->dic, n) : AERR_OK;
}

int lhDecodeBlocks(LhBits *bits, unsigned dicbits, uint64_t count, LhSink sink,
                   const ArchiveFileOps *fops)
{
    LhBlock *blk = static_cast<LhBlock *>(FIO_calloc(1, sizeof(LhBlock), fops));
    if (!blk)
        return AERR_MEMORY;
    blk->np = dicbits + 1;
    // A dicbits of 13 gives 14 position codes and a 4-bit count; 14 gives 15 codes and a 5-bit
    // count.
    blk->pbit = dicbits + 1 > 14 ? 5 : 4;
    LhWindow w;
    int rc = lhWindowOpen(&w, dicbits, sink, fops);
    if (rc != AERR_OK) {
        FIO_free(blk, fops);
        return rc;
    }
    while (rc == AERR_OK && w.total < count) {
        // Stops damaged input from being decoded endlessly out of the supplied zeros.
        if (lhBitsExhausted(bits)) {
            rc = AERR_BAD_TABLE;
            break;
        }
        int c = decodeC(blk, bits);
        if (c == LH_END) {
            rc = AERR_BAD_DATA;
        } else if (c < 0) {
            rc = -c;
        } else if (c < 256) {
            rc = lhWindowPut(&w, static_cast<unsigned char>(c));
        } else {
            int32_t back = decodeP(blk, bits);
            // Code 256 means length 3. The room passed last keeps a final match from exceeding
            // count.
            rc = back < 0 ? -back
                          : lhWindowCopy(&w, w.loc - static_cast<uint32_t>(back) - 1,
                                         static_cast<uint32_t>(c) - 256 + 3, count - w.total);
        }
    }
    // Runs after an error too, so bytes decoded before it reach the sink; the first error is the
    // one returned.
    int flushed = lhWindowFlush(&w);
    if (rc == AERR_OK)
        rc = flushed;
    lhWindowClose(&w);
    FIO_free(blk, fops);
    return rc;
}
