/* LZX frames for cabinet folders and CHM sections: verbatim, aligned-offset and uncompressed
 * blocks decoded into the 2 MB ring, then the frame copied out and its E8 calls translated. */
#include "installer/archive/formats/cab_decoders.h"

#include <string.h>

namespace {

// The number of slots for the largest window, 21 bits; lzxReset picks fewer for smaller ones.
const unsigned kMaxSlots = 50;
// Length symbols 0 to 248 stand for matches of 9 to 257 bytes, since decodeSymbols adds 7 and then
// 2.
const unsigned kLengthSymbols = 249;

// Each slot covers a range of distances: base is where the range starts and extra is how many bits
// choose within it. Ranges join without gaps, as every base is the previous one plus 1 << extra.
struct SlotTables {
    uint8_t extra[kMaxSlots];
    uint32_t base[kMaxSlots];
    SlotTables()
    {
        uint32_t b = 0;
        for (unsigned s = 0; s < kMaxSlots; s++) {
            // Slots 0 to 3 take no extra bits, then each pair takes one more, up to 17 from slot
            // 36 on. Slot 5 has 1 bit and base 6, slot 6 has 2 bits and base 8. The 50 ranges
            // together end at 2^21.
            unsigned e = s < 4 ? 0 : s / 2 - 1;
            extra[s] = static_cast<uint8_t>(e > 17 ? 17 : e);
            base[s] = b;
            b += 1u << extra[s];
        }
    }
};
const SlotTables kSlots;

/* Most-significant-first bits from 16-bit little-endian words; words past the input read as
 * 0 and over() tells when any of their bits was consumed. */
struct Bits {
    // All reading state lives in the LzxState, so a Bits made anew for each frame goes on where
    // the last one stopped.
    LzxState *st;

    // Tops the buffer up to more than 48 bits. inPos advances by 2 even past the end of the input,
    // because over() and the rewind in readBlockHeader count on every buffered word standing for
    // two bytes.
    void fill()
    {
        while (st->bitCount <= 48) {
            uint32_t w = 0;
            if (st->inPos + 1 < st->inLen)
                w = st->in[st->inPos] | (static_cast<uint32_t>(st->in[st->inPos + 1]) << 8);
            else if (st->inPos < st->inLen)
                w = st->in[st->inPos];
            st->inPos += 2;
            st->bitBuf = (st->bitBuf << 16) | w;
            st->bitCount += 16;
        }
    }
    bool over() const
    {
        // Bits loaded minus bits still buffered are the bits consumed. With 4 bytes of input and
        // four words loaded, 64 - 31 = 33 exceeds 32, so one invented bit was used.
        return static_cast<uint64_t>(st->inPos) * 8 - st->bitCount >
               static_cast<uint64_t>(st->inLen) * 8;
    }
    // Reads n bits, 17 at most in this code, so one refill is enough. Past the end it returns
    // zeros without an error; callers have to ask over() before relying on the result.
    uint32_t get(unsigned n)
    {
        if (n == 0)
            return 0;
        if (st->bitCount < n)
            fill();
        st->bitCount -= n;
        return static_cast<uint32_t>(st->bitBuf >> st->bitCount) & ((1u << n) - 1);
    }
    int symbol(const CabHuff *h)
    {
        if (st->bitCount < 16)
            fill();
        unsigned len = 0;
        // Code lengths are kept modulo 17 and so reach 16 at most: 16 bits of lookahead hold any
        // code. Only the code's own length is consumed, and nothing when decoding fails.
        uint32_t peek = static_cast<uint32_t>(st->bitBuf >> (st->bitCount - 16)) & 0xFFFF;
        int s = huffDecode(h, peek, true, &len);
        if (s >= 0)
            st->bitCount -= len;
        return s;
    }
};

/* Reads lengths[first..last) through a fresh pretree, as deltas against their old values. */
int readLengths(LzxState *st, Bits &bits, uint8_t *lengths, unsigned first, unsigned last)
{
    for (unsigned i = 0; i < 20; i++)
        st->preLen[i] = static_cast<uint8_t>(bits.get(4));
    if (bits.over() || huffBuild(&st->pre, st->preLen, 20, 6, true) != 0)
        return AERR_BAD_TABLE;
    unsigned x = first;
    while (x < last) {
        int z = bits.symbol(&st->pre);
        if (z < 0 || bits.over())
            return AERR_BAD_TABLE;
        if (z <= 16) {
            // The delta is subtracted modulo 17: an old length of 5 with z = 3 gives 2, an old 2
            // with z = 5 gives 14. The old value is the one left by the previous block, or 0 after
            // lzxReset.
            lengths[x] = static_cast<uint8_t>((lengths[x] + 17 - z) % 17);
            x++;
            continue;
        }
        unsigned run;
        uint8_t value = 0;
        // Symbols 17 and 18 write runs of 4 to 19 and 20 to 51 zero lengths. Symbol 19 repeats one
        // new length 4 or 5 times, its delta taken against the old length at the start of the run
        // only.
        if (z == 17) {
            run = bits.get(4) + 4;
        } else if (z == 18) {
            run = bits.get(5) + 20;
        } else {
            run = bits.get(1) + 4;
            int d = bits.symbol(&st->pre);
            if (d < 0 || d > 16)
                return AERR_BAD_TABLE;
            value = static_cast<uint8_t>((lengths[x] + 17 - d) % 17);
        }
        // A run has to end within this call's range, so it can't cross from the literals into the
        // match symbols at 256, which have a pretree of their own.
        if (bits.over() || run > last - x)
            return AERR_BAD_TABLE;
        memset(lengths + x, value, run);
        x += run;
    }
    return AERR_OK;
}

/* Starts the next block: its type, size, trees or uncompressed header. */
int readBlockHeader(LzxState *st, Bits &bits)
{
    st->blockType = static_cast<int>(bits.get(3));
    // The 24-bit size arrives high part first. The first read needs its own statement, as C++
    // doesn't fix the order in which the operands of | are evaluated.
    uint32_t hi = bits.get(16);
    st->blockLeft = (hi << 8) | bits.get(8);
    if (bits.over())
        return AERR_BAD_TABLE;
    // 256 literals, then eight length headers for each distance slot.
    unsigned mainSymbols = 256 + st->slots * 8;
    switch (st->blockType) {
    case 2:
        for (unsigned i = 0; i < 8; i++)
            st->alignLen[i] = static_cast<uint8_t>(bits.get(3));
        if (bits.over() || huffBuild(&st->align, st->alignLen, 8, 7, true) != 0)
            return AERR_BAD_TABLE;
        /* the rest is read as for a verbatim block */
        [[fallthrough]];
    case 1: {
        int rc = readLengths(st, bits, st->mainLen, 0, 256);
        if (rc == AERR_OK)
            rc = readLengths(st, bits, st->mainLen, 256, mainSymbols);
        if (rc == AERR_OK)
            rc = readLengths(st, bits, st->lenLen, 0, kLengthSymbols);
        if (rc != AERR_OK)
            return rc;
        if (st->mainLen[0xE8] != 0)
            st->e8Started = true;
        if (huffBuild(&st->main, st->mainLen, mainSymbols, 12, true) != 0 ||
            huffBuild(&st->length, st->lenLen, kLengthSymbols, 12, true) != 0)
            return AERR_BAD_TABLE;
        return AERR_OK;
    }
    case 3: {
        /* 1 to 16 bits of padding up to the next 16-bit boundary, then bytes */
        unsigned words = st->bitCount / 16;
        // Buffered whole words are handed back to the byte position; a partly used word is dropped
        // as padding. With 36 bits left and inPos at 8, two words go back and inPos becomes 4. On
        // an exact boundary a full word is padding: one buffered word is kept back, or two bytes
        // are skipped if none is buffered.
        if (st->bitCount % 16 != 0)
            st->inPos -= 2 * words;
        else if (words > 0)
            st->inPos -= 2 * (words - 1);
        else
            st->inPos += 2;
        st->bitBuf = 0;
        st->bitCount = 0;
        if (st->inPos > st->inLen || st->inLen - st->inPos < 12)
            return AERR_BAD_TABLE;
        const unsigned char *p = st->in + st->inPos;
        // The block carries its own three recent distances, little-endian, replacing those of the
        // blocks before. They are not checked here; decodeSymbols rejects 0 or too large a value
        // on use.
        st->r0 = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
        st->r1 = p[4] | (p[5] << 8) | (p[6] << 16) | (static_cast<uint32_t>(p[7]) << 24);
        st->r2 = p[8] | (p[9] << 8) | (p[10] << 16) | (static_cast<uint32_t>(p[11]) << 24);
        st->inPos += 12;
        // A block of odd size is followed by one pad byte, which may only come with the next
        // input, so the debt is remembered in the state.
        st->oddPadPending = (st->blockLeft & 1) != 0;
        st->e8Started = true;
        return AERR_OK;
    }
    default:
        return AERR_BAD_TABLE;
    }
}

/* Decodes symbols of a verbatim or aligned block until run bytes are out; *done receives
 * the bytes produced, which a last match may take beyond run. */
int decodeSymbols(LzxState *st, Bits &bits, uint32_t run, uint32_t *done)
{
    OutputRing *ring = st->ring;
    bool aligned = st->blockType == 2;
    uint32_t out = 0;
    while (out < run) {
        int sym = bits.symbol(&st->main);
        if (sym < 0)
            return AERR_BAD_DATA;
        if (sym < 256) {
            ringPutByte(ring, static_cast<unsigned char>(sym));
            out++;
            continue;
        }
        sym -= 256;
        // Upper bits give the slot, the low three the length header. Symbol 291 is 35 after the
        // subtraction: slot 4, header 3, length 5, and distance 2 or 3 depending on one extra bit.
        unsigned slot = static_cast<unsigned>(sym) >> 3;
        uint32_t length = static_cast<uint32_t>(sym & 7);
        if (length == 7) {
            int extra = bits.symbol(&st->length);
            if (extra < 0)
                return AERR_BAD_DATA;
            length += static_cast<uint32_t>(extra);
        }
        length += 2;
        uint32_t offset;
        if (slot == 0) {
            offset = st->r0;
        } else if (slot == 1) {
            offset = st->r1;
            st->r1 = st->r0;
            st->r0 = offset;
        } else if (slot == 2) {
            // Slot 2 trades r2 with r0 and leaves r1 in place; it is a swap, not a move to the
            // front.
            offset = st->r2;
            st->r2 = st->r0;
            st->r0 = offset;
        } else {
            unsigned extra = kSlots.extra[slot];
            offset = kSlots.base[slot] - 2;
            if (aligned && extra >= 3) {
                // In aligned blocks the low three bits of the distance come from the aligned tree
                // and just the bits above them are plain. Slot 8 has base 16 and 3 extra bits: no
                // plain bits, and distances 14 to 21.
                offset += bits.get(extra - 3) << 3;
                int a = bits.symbol(&st->align);
                if (a < 0)
                    return AERR_BAD_DATA;
                offset += static_cast<uint32_t>(a);
            } else {
                offset += bits.get(extra);
            }
            st->r2 = st->r1;
            st->r1 = st->r0;
            st->r0 = offset;
        }
        if (bits.over() || offset == 0 || offset > st->windowSize ||
            ringCopyMatch(ring, offset, length) != 0)
            return AERR_BAD_DATA;
        out += length;
    }
    // Literals aren't checked one by one in the loop, so a run ending in literals read past the
    // input is caught here.
    if (bits.over())
        return AERR_BAD_DATA;
    *done = out;
    return AERR_OK;
}

// Turns the absolute targets after E8 bytes back into relative ones, in the frame copy only: later
// matches must find the untranslated bytes in the ring. E8 bytes in the frame's last 10 bytes are
// left alone.
void translateE8(LzxState *st, uint32_t n)
{
    unsigned char *f = st->frame;
    int64_t size = st->e8Size;
    int64_t start = st->e8Pos;
    for (uint32_t i = 0; i + 10 < n;) {
        if (f[i] != 0xE8) {
            i++;
            continue;
        }
        int64_t pos = start + i;
        int32_t abs = static_cast<int32_t>(f[i + 1] | (f[i + 2] << 8) | (f[i + 3] << 16) |
                                           (static_cast<uint32_t>(f[i + 4]) << 24));
        // Values from -pos up to size - 1 count as translated. At position 1000 a stored 1500
        // becomes 500; a negative value has size added instead. The four bytes are skipped either
        // way, so an E8 among them starts no new call.
        if (abs >= -pos && abs < size) {
            int64_t rel = abs >= 0 ? abs - pos : abs + size;
            uint32_t v = static_cast<uint32_t>(rel);
            f[i + 1] = static_cast<unsigned char>(v);
            f[i + 2] = static_cast<unsigned char>(v >> 8);
            f[i + 3] = static_cast<unsigned char>(v >> 16);
            f[i + 4] = static_cast<unsigned char>(v >> 24);
        }
        i += 5;
    }
}

} // namespace

// The state comes without a ring: one has to be attached, and lzxReset and lzxSetInput called,
// before lzxDecodeFrame. lzxDestroy frees the state and its frame buffer, not the ring.
LzxState *lzxCreate(const ArchiveFileOps *fops)
{
    LzxState *st = static_cast<LzxState *>(FIO_calloc(1, sizeof(LzxState), fops));
    if (!st)
        return nullptr;
    st->frame = static_cast<unsigned char *>(FIO_calloc(1, CAB_FRAME, fops));
    if (!st->frame) {
        FIO_free(st, fops);
        return nullptr;
    }
    return st;
}

void lzxDestroy(LzxState *st, const ArchiveFileOps *fops)
{
    if (!st)
        return;
    FIO_free(st->frame, fops);
    FIO_free(st, fops);
}

int lzxReset(LzxState *st, unsigned windowBits, uint32_t e8Pos)
{
    if (windowBits < 15 || windowBits > 21)
        return AERR_BAD_DATA;
    st->windowSize = 1u << windowBits;
    // Just enough slots to span the window: 30 for 15 bits, 42 for 20, 50 for 21.
    st->slots = windowBits == 21 ? 50 : windowBits == 20 ? 42 : 2 * windowBits;
    memset(st->mainLen, 0, sizeof st->mainLen);
    memset(st->lenLen, 0, sizeof st->lenLen);
    st->r0 = st->r1 = st->r2 = 1;
    st->e8HeaderArmed = true;
    st->e8Started = false;
    st->e8Size = 0;
    st->e8Pos = e8Pos;
    st->blockType = 0;
    st->blockLeft = 0;
    st->ahead = 0;
    st->oddPadPending = false;
    st->frameLen = 0;
    st->frameRead = 0;
    return AERR_OK;
}

// Keeps the pointer, so the input must outlive the decoding of its frames. Buffered bits are
// dropped, while trees, recent distances and an unfinished block carry over.
void lzxSetInput(LzxState *st, const unsigned char *in, uint32_t len)
{
    st->in = in;
    st->inLen = len;
    st->inPos = 0;
    st->bitBuf = 0;
    st->bitCount = 0;
    // The last uncompressed block ended exactly with the previous input, so its pad byte is the
    // first byte of this one.
    if (st->oddPadPending && st->blockType == 3 && st->blockLeft == 0 && len > 0) {
        st->inPos = 1;
        st->oddPadPending = false;
    }
}

int lzxDecodeFrame(LzxState *st, uint32_t n)
{
    if (n > CAB_FRAME || !st->ring || !st->ring->buf)
        return AERR_BAD_DATA;
    OutputRing *ring = st->ring;
    Bits bits{st};
    // The E8 header is read once after each reset: a flag bit, then, if it is set, the 32-bit size
    // with its high half first.
    if (st->e8HeaderArmed) {
        st->e8HeaderArmed = false;
        if (bits.get(1)) {
            uint32_t hi = bits.get(16);
            st->e8Size = (hi << 16) | bits.get(16);
        }
    }
    // A match may have run past the previous frame, leaving the first bytes of this one in the
    // ring already. With ahead = 10 and pos = 32778, the frame starts at 32768 and decoding begins
    // with 10 bytes produced. The start has to be taken before decoding moves pos.
    uint32_t ahead = st->ahead < n ? st->ahead : n;
    uint32_t frameStart = ring->pos >= st->ahead ? ring->pos - st->ahead
                                                 : ring->pos + ring->size - st->ahead;
    uint32_t produced = ahead;
    while (produced < n) {
        if (st->blockLeft == 0) {
            if (st->blockType == 3 && st->oddPadPending) {
                if (st->inPos < st->inLen)
                    st->inPos++;
                st->oddPadPending = false;
            }
            int rc = readBlockHeader(st, bits);
            if (rc != AERR_OK)
                return rc;
            continue;
        }
        uint32_t run = n - produced < st->blockLeft ? n - produced : st->blockLeft;
        uint32_t done = 0;
        if (st->blockType == 3) {
            if (st->inPos > st->inLen || st->inLen - st->inPos < run)
                return AERR_BAD_DATA;
            ringPut(ring, st->in + st->inPos, run);
            st->inPos += run;
            done = run;
        } else {
            int rc = decodeSymbols(st, bits, run, &done);
            if (rc != AERR_OK)
                return rc;
            /* a match may end beyond the frame, never beyond its block */
            if (done > st->blockLeft)
                return AERR_BAD_DATA;
        }
        st->blockLeft -= done;
        produced += done;
        if (st->blockType == 3 && st->blockLeft == 0 && st->oddPadPending &&
            st->inPos < st->inLen) {
            st->inPos++;
            st->oddPadPending = false;
        }
    }
    // What was decoded beyond n belongs to the next frame. If the earlier surplus alone exceeded
    // n, nothing was decoded now and the rest of it stays.
    st->ahead = st->ahead > n ? st->ahead - n : produced - n;
    /* the next frame starts on a 16-bit boundary */
    st->bitCount -= st->bitCount % 16;
    if (ringCopyOut(ring, frameStart, st->frame, n) != 0)
        return AERR_BAD_DATA;
    st->frameLen = n;
    st->frameRead = 0;
    if (st->e8Size != 0 && n > 10)
        translateE8(st, n);
    // The position advances for untranslated frames too, as later calls are computed from it.
    st->e8Pos += n;
    return AERR_OK;
}
