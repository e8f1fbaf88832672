/* MSZIP data blocks: "CK" and Deflate blocks up to the final one, decoded into the folder's
 * 32 KB ring, which keeps the history that later blocks refer back into. */
#include "installer/archive/formats/cab_decoders.h"

#include <string.h>

namespace {

// Indexed by the length symbol minus 257, and added to the extra bits that kLenExtra gives for the
// same index. Symbol 266 is index 9: base 13 and one extra bit, so a length of 13 or 14.
const uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                1025, 1537, 2049, 3073, 4097, 6145,  8193,  12289, 16385, 24577};
const uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block sends the lengths of its code-length code; those it leaves
// off the end stay 0.
const uint8_t kCodeOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

/* Least-significant-first bit reader over one block; bits past the input read as 0 and make
 * the block fail once they are consumed. */
struct Bits {
    MszipState *st;

    void fill()
    {
        // Stops above 56 bits, since one more byte would not fit in 64. inPos keeps counting past
        // inLen, because over() needs the padding bytes counted.
        while (st->bitCount <= 56) {
            uint64_t b = st->inPos < st->inLen ? st->in[st->inPos] : 0;
            st->inPos++;
            st->bitBuf |= b << st->bitCount;
            st->bitCount += 8;
        }
    }
    bool over() const
    {
        // Bytes loaded minus bits still buffered gives the bits consumed. With inLen 10, inPos 12
        // and bitCount 20, 76 of 80 bits are used, which is fine; at bitCount 10 it is 86, so
        // padding was consumed.
        return static_cast<uint64_t>(st->inPos) * 8 - st->bitCount >
               static_cast<uint64_t>(st->inLen) * 8;
    }
    uint32_t get(unsigned n)
    {
        if (st->bitCount < n)
            fill();
        uint32_t v = static_cast<uint32_t>(st->bitBuf & ((1ull << n) - 1));
        st->bitBuf >>= n;
        st->bitCount -= n;
        return v;
    }
    int symbol(const CabHuff *h)
    {
        // The decoder is handed 16 bits even when the code is shorter. Near the end some may be
        // padding, so callers test over() after the code's real length is taken off.
        if (st->bitCount < 16)
            fill();
        unsigned len = 0;
        int s = huffDecode(h, static_cast<uint32_t>(st->bitBuf & 0xFFFF), false, &len);
        if (s < 0)
            return -1;
        st->bitBuf >>= len;
        st->bitCount -= len;
        return s;
    }
};

// Builds the tables of a type 1 block. Symbols 286 and 287 get lengths too, but inflateCodes
// rejects them.
int fixedTables(MszipState *st)
{
    uint8_t *l = st->lengths;
    memset(l, 8, 144);
    memset(l + 144, 9, 112);
    memset(l + 256, 7, 24);
    memset(l + 280, 8, 8);
    if (huffBuild(&st->lit, l, 288, 9, false) != 0)
        return AERR_BAD_DATA;
    memset(l, 5, 30);
    return huffBuild(&st->dist, l, 30, 7, false) != 0 ? AERR_BAD_DATA : AERR_OK;
}

int dynamicTables(MszipState *st, Bits &bits)
{
    unsigned hlit = bits.get(5) + 257, hdist = bits.get(5) + 1, hclen = bits.get(4) + 4;
    if (hlit > 286 || hdist > 30)
        return AERR_BAD_DATA;
    uint8_t codeLen[19] = {0};
    for (unsigned i = 0; i < hclen; i++)
        codeLen[kCodeOrder[i]] = static_cast<uint8_t>(bits.get(3));
    if (bits.over() || huffBuild(&st->codes, codeLen, 19, 7, false) != 0 || st->codes.empty)
        return AERR_BAD_DATA;
    uint8_t *l = st->lengths;
    // Literal and distance lengths form one sequence, so a repeat may run from the first set into
    // the second.
    unsigned total = hlit + hdist, i = 0;
    while (i < total) {
        int s = bits.symbol(&st->codes);
        if (s < 0 || bits.over())
            return AERR_BAD_DATA;
        if (s < 16) {
            l[i++] = static_cast<uint8_t>(s);
            continue;
        }
        unsigned repeat;
        uint8_t value = 0;
        if (s == 16) {
            // Symbol 16 repeats the previous length, so it cannot come first.
            if (i == 0)
                return AERR_BAD_DATA;
            value = l[i - 1];
            repeat = 3 + bits.get(2);
        } else if (s == 17) {
            repeat = 3 + bits.get(3);
        } else {
            repeat = 11 + bits.get(7);
        }
        // i never passes total, so the subtraction cannot wrap and the memset stays inside the
        // lengths just announced.
        if (repeat > total - i)
            return AERR_BAD_DATA;
        memset(l + i, value, repeat);
        i += repeat;
    }
    // Without a code for symbol 256 the block could never end.
    if (l[256] == 0)
        return AERR_BAD_DATA;
    if (huffBuild(&st->lit, l, hlit, 9, false) != 0 ||
        huffBuild(&st->dist, l + hlit, hdist, 7, false) != 0)
        return AERR_BAD_DATA;
    return AERR_OK;
}

int inflateCodes(MszipState *st, Bits &bits)
{
    OutputRing *r = &st->ring;
    for (;;) {
        int s = bits.symbol(&st->lit);
        if (s < 0 || bits.over())
            return AERR_BAD_DATA;
        if (s < 256) {
            if (st->produced >= CAB_FRAME)
                return AERR_BAD_DATA;
            ringPutByte(r, static_cast<unsigned char>(s));
            st->produced++;
            continue;
        }
        if (s == 256)
            return AERR_OK;
        s -= 257;
        if (s >= 29)
            return AERR_BAD_DATA;
        uint32_t length = kLenBase[s] + bits.get(kLenExtra[s]);
        int d = bits.symbol(&st->dist);
        if (d < 0 || d >= 30)
            return AERR_BAD_DATA;
        uint32_t distance = kDistBase[d] + bits.get(kDistExtra[d]);
        // Tested before the ring is touched, so a match that overruns the frame copies nothing.
        // This over() also covers the distance symbol and both sets of extra bits.
        if (bits.over() || st->produced + length > CAB_FRAME ||
            ringCopyMatch(r, distance, length) != 0)
            return AERR_BAD_DATA;
        st->produced += length;
    }
}

int storedBlock(MszipState *st, Bits &bits)
{
    // Bytes are loaded whole, so the low three bits of bitCount are what is left of the current
    // byte. After a 3-bit header from a full buffer, 61 bits remain and 5 are dropped.
    bits.get(st->bitCount & 7);
    uint32_t len = bits.get(16), nlen = bits.get(16);
    if (bits.over() || (len ^ 0xFFFF) != nlen)
        return AERR_BAD_DATA;
    /* hand the whole bytes still buffered back to the input */
    st->inPos -= st->bitCount / 8;
    // The bytes handed back will be loaded again, so their buffered copies must go.
    st->bitBuf = 0;
    st->bitCount = 0;
    // The first test keeps inLen - inPos from wrapping.
    if (st->inPos > st->inLen || len > st->inLen - st->inPos ||
        st->produced + len > CAB_FRAME)
        return AERR_BAD_DATA;
    ringPut(&st->ring, st->in + st->inPos, len);
    st->inPos += len;
    st->produced += len;
    return AERR_OK;
}

} // namespace

// Resets the reader and the count for each block but leaves the ring alone, so matches can reach
// into earlier blocks; blocks must therefore be decoded in order. On failure, *produced still
// reports the bytes already put in the ring.
int mszipDecodeBlock(MszipState *st, const unsigned char *in, uint32_t len, uint32_t *produced)
{
    *produced = 0;
    st->error = 0;
    if (!st->ring.buf || len < 2 || in[0] != 0x43 || in[1] != 0x4B)
        return AERR_BAD_DATA;
    st->in = in;
    st->inLen = len;
    st->inPos = 2;
    st->bitBuf = 0;
    st->bitCount = 0;
    st->produced = 0;
    Bits bits{st};
    int rc = AERR_OK;
    bool last = false;
    while (!last && rc == AERR_OK) {
        last = bits.get(1) != 0;
        unsigned type = bits.get(2);
        if (bits.over())
            rc = AERR_BAD_DATA;
        else if (type == 0)
            rc = storedBlock(st, bits);
        else if (type == 1)
            rc = fixedTables(st);
        else if (type == 2)
            rc = dynamicTables(st, bits);
        else
            rc = AERR_BAD_DATA;
        // Types 1 and 2 have only built their tables so far; a stored block has already copied its
        // data.
        if (rc == AERR_OK && type != 0)
            rc = inflateCodes(st, bits);
    }
    *produced = st->produced;
    st->error = rc;
    return rc;
}
