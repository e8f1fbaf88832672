/* The ZIP reader's own Deflate and Deflate64 decoder: two-level Huffman tables over a
 * 64-bit bit buffer, a 64 KB window shared by both methods, output in whole windows. */
#include "installer/archive/formats/zip.h"

#include <string.h>

namespace {

// Indexed by the length symbol minus 257, with the extra bits from kLenExtra added: symbol 265
// gives index 8, base 11 and one extra bit, so length 11 or 12. Index 28 is a plain 258 in
// Deflate, while codes() treats it separately for Deflate64.
const uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Deflate accepts only the first 30 entries. The last two, with 14 extra bits each, extend the
// reach to 65536 and are let through by codes() for Deflate64 alone.
const uint16_t kDistBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,
                                17,   25,   33,   49,   65,   97,    129,   193,
                                257,  385,  513,  769,  1025, 1537,  2049,  3073,
                                4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
const uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The order in which a dynamic block sends the lengths of its code-length code. A block may stop
// early, and the lengths it leaves out stay 0, meaning unused.
const uint8_t kClOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

} // namespace

// Counts the lengths, assigns canonical codes, sizes the sub-tables, then fills the slots. The
// table's memory is reused when large enough, so one ZipTable can serve block after block. A
// rejected set of lengths returns before the old table is touched.
int zipBuildTable(ZipTable *t, const uint8_t *lengths, unsigned n, unsigned rootBits,
                  const ArchiveFileOps *fops)
{
    unsigned count[17] = {0};
    for (unsigned i = 0; i < n; i++) {
        if (lengths[i] > 16)
            return BUILD_BAD;
        count[lengths[i]]++;
    }
    // Unused symbols must not take part in the code assignment below, which starts from count[0].
    count[0] = 0;
    int left = 1;
    unsigned maxLen = 0;
    for (unsigned len = 1; len <= 16; len++) {
        // left is the number of codes of this length still free. Lengths {2,1,3,3} give 1, 1, 0, a
        // complete code; a negative value means more codes than the space holds, and a rest after
        // length 16 means an incomplete one.
        left = left * 2 - static_cast<int>(count[len]);
        if (left < 0)
            return BUILD_BAD;
        if (count[len])
            maxLen = len;
    }
    unsigned next[17];
    unsigned code = 0;
    for (unsigned len = 1; len <= 16; len++) {
        // First canonical code of each length. For lengths {2,1,3,3} these are 0, 2 and 6, so
        // symbol 1 gets 0, symbol 0 gets 10, and symbols 2 and 3 get 110 and 111.
        code = (code + count[len - 1]) << 1;
        next[len] = code;
    }
    // A short code gets a smaller first level, so no link is needed. With no code at all the full
    // rootBits stay and every slot remains invalid.
    unsigned root = maxLen != 0 && maxLen < rootBits ? maxLen : rootBits;
    unsigned rootSize = 1u << root;

    /* bit-reversed codes, and per first-level slot the widest sub-table it needs */
    uint16_t rev[288];
    uint8_t subBits[512];
    memset(subBits, 0, sizeof subBits);
    for (unsigned i = 0; i < n; i++) {
        unsigned len = lengths[i];
        if (!len)
            continue;
        // Codes arrive with their first bit lowest in the bit buffer, so they are reversed to
        // serve directly as an index: 110 becomes 011, slot 3.
        unsigned c = next[len]++, r = 0;
        for (unsigned b = 0; b < len; b++)
            r |= ((c >> b) & 1u) << (len - 1 - b);
        rev[i] = static_cast<uint16_t>(r);
        if (len > root) {
            // The low root bits are the ones read first, so all long codes sharing them go to the
            // same sub-table, which must be wide enough for the longest of them.
            unsigned p = r & (rootSize - 1);
            if (len - root > subBits[p])
                subBits[p] = static_cast<uint8_t>(len - root);
        }
    }
    uint32_t total = rootSize;
    uint16_t subStart[512];
    for (unsigned p = 0; p < rootSize; p++) {
        subStart[p] = static_cast<uint16_t>(total);
        if (subBits[p])
            total += 1u << subBits[p];
    }
    if (t->capacity < total) {
        FIO_free(t->slots, fops);
        t->slots = static_cast<ZipHuff *>(FIO_malloc(total * sizeof(ZipHuff), fops));
        // Capacity falls to 0 along with a failed allocation, so a later call allocates again
        // instead of writing through a null pointer.
        t->capacity = t->slots ? total : 0;
        if (!t->slots)
            return BUILD_MEMORY;
    }
    t->rootBits = root;
    const ZipHuff invalid = {0, 0, ZIPH_INVALID};
    // Slots no code reaches must fail in decode(), and a reused table still holds the previous
    // block's entries.
    for (uint32_t i = 0; i < total; i++)
        t->slots[i] = invalid;
    for (unsigned p = 0; p < rootSize; p++)
        if (subBits[p])
            t->slots[p] = ZipHuff{subStart[p], subBits[p], ZIPH_LINK};
    for (unsigned i = 0; i < n; i++) {
        unsigned len = lengths[i];
        if (!len)
            continue;
        unsigned r = rev[i];
        if (len <= root) {
            // A code shorter than the index leaves the upper bits free, so it is repeated in every
            // slot whose low len bits match.
            for (unsigned s = r; s < rootSize; s += 1u << len)
                t->slots[s] = ZipHuff{static_cast<uint16_t>(i), static_cast<uint8_t>(len),
                                      ZIPH_SYMBOL};
        } else {
            unsigned p = r & (rootSize - 1), sb = subBits[p];
            // Same repetition inside the sub-table. With root 9 and a 3-bit sub-table, an 11-bit
            // code has 2 bits left, so it fills two of the 8 slots, 4 apart.
            for (unsigned s = r >> root; s < (1u << sb); s += 1u << (len - root))
                t->slots[subStart[p] + s] = ZipHuff{
                    static_cast<uint16_t>(i), static_cast<uint8_t>(len - root), ZIPH_SYMBOL};
        }
    }
    return left > 0 ? BUILD_INCOMPLETE : BUILD_COMPLETE;
}

namespace {

// Decoding state of one entry. bits holds count unread bits, the next one lowest; wpos is the next
// window position to write and is below ZIP_WINDOW between symbols, since a full window is passed
// on at once.
struct Inflater {
    ZipState *st;
    uint64_t bits;
    unsigned count;
    uint32_t wpos;
    bool deflate64;

    /* Keeps at least 32 bits in the buffer. */
    void fill()
    {
        // Stopping above 56 keeps the shift below 64 and leaves room for a whole byte. Reading
        // ahead this way may fetch bytes past the entry's data, which is why overran() subtracts
        // the unread bits.
        while (count <= 56) {
            bits |= static_cast<uint64_t>(zipFetchByte(st)) << count;
            count += 8;
        }
    }
    // Used here for at most 16 bits at a time. n may be 0, which yields 0 and consumes nothing, as
    // the symbols without extra bits need.
    unsigned take(unsigned n)
    {
        if (count < n)
            fill();
        unsigned v = static_cast<unsigned>(bits & ((1ull << n) - 1));
        bits >>= n;
        count -= n;
        return v;
    }
    /* More than 16 bytes past the entry's data consumed: the data are cut short. */
    bool overran() const { return st->overrun > 16 && (st->overrun - 16) * 8 > count; }

    /* The next symbol of t, or -1 for an invalid code. */
    int decode(const ZipTable &t)
    {
        // The longest code has 16 bits, so 32 cover both table levels without another fill.
        if (count < 32)
            fill();
        unsigned root = t.rootBits;
        ZipHuff e = t.slots[bits & ((1u << root) - 1)];
        if (e.op == ZIPH_LINK) {
            unsigned base = e.value;
            e = t.slots[base + ((bits >> root) & ((1u << e.bits) - 1))];
            if (e.op != ZIPH_SYMBOL)
                return -1;
            // The link's root bits are dropped here; the sub-table slot's own bits count only the
            // rest of the code.
            bits >>= root;
            count -= root;
        }
        if (e.op != ZIPH_SYMBOL)
            return -1;
        bits >>= e.bits;
        count -= e.bits;
        return e.value;
    }

    /* Passes the full window on: false when the limit is reached or output failed. */
    bool windowFull()
    {
        // Only the write position restarts. The window's bytes stay in place, because later
        // matches still refer back to them.
        wpos = 0;
        return zipPassWindow(st, ZIP_WINDOW);
    }

    // Keeps the first error, so a status already set by the output functions is not replaced. The
    // false result lets callers write "return fail(...)".
    bool fail(int code)
    {
        if (st->status == AERR_OK)
            st->status = code;
        return false;
    }

    bool storedBlock()
    {
        // Input enters the buffer in whole bytes, so count modulo 8 is what remains of the current
        // byte, and dropping it reaches the byte boundary where the stored length begins.
        take(count & 7);
        unsigned len = take(16), nlen = take(16);
        if ((len ^ 0xFFFFu) != nlen)
            return fail(AERR_BAD_DATA);
        while (len-- > 0) {
            // Data go through take() rather than straight from the input, since fill() may already
            // have moved some of these bytes into the bit buffer.
            st->window[wpos++] = static_cast<unsigned char>(take(8));
            if (overran())
                return fail(AERR_BAD_DATA);
            if (wpos == ZIP_WINDOW && !windowFull())
                return false;
        }
        return true;
    }

    // Built at the first fixed block of each method and kept in the ZipState. A non-null fixedLit
    // marks both tables as ready.
    bool fixedTables(const ZipTable **lit, const ZipTable **dist)
    {
        int m = deflate64 ? 1 : 0;
        if (!st->fixedLit[m].slots) {
            uint8_t l[288];
            memset(l, 8, 144);
            memset(l + 144, 9, 112);
            memset(l + 256, 7, 24);
            memset(l + 280, 8, 8);
            uint8_t d[32];
            memset(d, 5, sizeof d);
            if (zipBuildTable(&st->fixedLit[m], l, 288, 9, st->common.fops) == BUILD_MEMORY ||
                zipBuildTable(&st->fixedDist[m], d, 32, 5, st->common.fops) == BUILD_MEMORY) {
                // Without this, the next fixed block would find fixedLit present and use a
                // distance table that was never built.
                zipFreeTable(&st->fixedLit[m], st->common.fops);
                return fail(AERR_MEMORY);
            }
        }
        *lit = &st->fixedLit[m];
        *dist = &st->fixedDist[m];
        return true;
    }

    // Reads a block's own tables: first the code-length code, then with it the literal and
    // distance lengths as one sequence, which is split at hlit.
    bool dynamicTables()
    {
        unsigned hlit = take(5) + 257, hdist = take(5) + 1, hclen = take(4) + 4;
        if (hlit > 286 || hdist > 32)
            return fail(AERR_BAD_DATA);
        uint8_t cl[19] = {0};
        for (unsigned i = 0; i < hclen; i++)
            cl[kClOrder[i]] = static_cast<uint8_t>(take(3));
        const ArchiveFileOps *fops = st->common.fops;
        int rc = zipBuildTable(&st->lens, cl, 19, 7, fops);
        if (rc == BUILD_MEMORY)
            return fail(AERR_MEMORY);
        if (rc != BUILD_COMPLETE)
            return fail(AERR_BAD_DATA);
        uint8_t lengths[286 + 32];
        unsigned n = 0;
        while (n < hlit + hdist) {
            int sym = decode(st->lens);
            if (sym < 0 || overran())
                return fail(AERR_BAD_DATA);
            if (sym < 16) {
                lengths[n++] = static_cast<uint8_t>(sym);
                continue;
            }
            unsigned repeat;
            uint8_t value = 0;
            if (sym == 16) {
                if (n == 0)
                    return fail(AERR_BAD_DATA);
                // The previous length may belong to the literal part while the repeat runs on into
                // the distance part, as both form one sequence.
                value = lengths[n - 1];
                repeat = 3 + take(2);
            } else if (sym == 17) {
                repeat = 3 + take(3);
            } else {
                repeat = 11 + take(7);
            }
            // Also keeps the memset within lengths, whose 318 bytes match the largest hlit + hdist
            // let through above.
            if (n + repeat > hlit + hdist)
                return fail(AERR_BAD_DATA);
            memset(lengths + n, value, repeat);
            n += repeat;
        }
        // Symbol 256 ends the block; without a code for it the block could not end properly. hlit
        // is at least 257, so this element has always been set.
        if (lengths[256] == 0)
            return fail(AERR_BAD_DATA);
        rc = zipBuildTable(&st->lit, lengths, hlit, 9, fops);
        if (rc == BUILD_MEMORY)
            return fail(AERR_MEMORY);
        if (rc != BUILD_COMPLETE)
            return fail(AERR_BAD_DATA);
        /* a distance code of one symbol, or none in a block of literals, is what
         * deflaters write for such blocks; anything else must fill the code space */
        unsigned used = 0;
        for (unsigned i = 0; i < hdist; i++)
            used += lengths[hlit + i] != 0;
        rc = zipBuildTable(&st->dist, lengths + hlit, hdist, 6, fops);
        if (rc == BUILD_MEMORY)
            return fail(AERR_MEMORY);
        if (rc == BUILD_BAD || (rc == BUILD_INCOMPLETE && used > 1))
            return fail(AERR_BAD_DATA);
        return true;
    }

    // Decodes symbols into the window until the end-of-block symbol (true) or an error (false,
    // with the status set).
    bool codes(const ZipTable &lit, const ZipTable &dist)
    {
        unsigned char *w = st->window;
        for (;;) {
            // flushed grows by whole windows, so output beyond the declared size is noticed at the
            // next window boundary, not at the exact byte.
            if (st->flushed > st->size || overran())
                return fail(AERR_BAD_DATA);
            int sym = decode(lit);
            if (sym < 0)
                return fail(AERR_BAD_DATA);
            if (sym < 256) {
                w[wpos++] = static_cast<unsigned char>(sym);
                if (wpos == ZIP_WINDOW && !windowFull())
                    return false;
                continue;
            }
            if (sym == 256)
                return true;
            sym -= 257;
            // The fixed table also has codes for symbols 286 and 287, which would index past the
            // end of kLenBase.
            if (sym >= 29)
                return fail(AERR_BAD_DATA);
            uint32_t length;
            // Deflate64 reads 16 extra bits here, for lengths from 3 to 65538. Such a match can be
            // longer than the window, so the copy below must be able to pass windows on midway.
            if (sym == 28 && deflate64)
                length = 3 + take(16);
            else
                length = kLenBase[sym] + take(kLenExtra[sym]);
            int dsym = decode(dist);
            if (dsym < 0 || (dsym >= 30 && !deflate64))
                return fail(AERR_BAD_DATA);
            uint32_t distance = kDistBase[dsym] + take(kDistExtra[dsym]);
            /* nothing before the entry's first byte may be referred to */
            if (distance > st->flushed + wpos || overran())
                return fail(AERR_BAD_DATA);
            // Unsigned wrap-around and the mask find sources in the previous window: wpos 2 and
            // distance 5 give 65533.
            uint32_t src = (wpos - distance) & (ZIP_WINDOW - 1);
            while (length > 0) {
                // Each piece stops at the window's end on either side. With wpos 65534, distance 3
                // and length 5, two bytes are copied from 65531, the window is passed on, and
                // three more go from 65533 to position 0.
                uint32_t chunk = length;
                if (chunk > ZIP_WINDOW - wpos)
                    chunk = ZIP_WINDOW - wpos;
                if (chunk > ZIP_WINDOW - src)
                    chunk = ZIP_WINDOW - src;
                if (chunk <= distance) {
                    /* no byte is read after it is written, but a source that wrapped
                     * round the window can still overlap (distance 65536 is the byte
                     * itself), so the ranges may not be handed to memcpy */
                    memmove(w + wpos, w + src, chunk);
                } else {
                    // The match overlaps its own output, so it must run forward byte by byte:
                    // distance 1 and length 5 repeat the last byte five times.
                    for (uint32_t i = 0; i < chunk; i++)
                        w[wpos + i] = w[src + i];
                }
                wpos += chunk;
                src = (src + chunk) & (ZIP_WINDOW - 1);
                length -= chunk;
                if (wpos == ZIP_WINDOW && !windowFull())
                    return false;
            }
        }
    }
};

} // namespace

void zipFreeTable(ZipTable *t, const ArchiveFileOps *fops)
{
    FIO_free(t->slots, fops);
    t->slots = nullptr;
    t->capacity = 0;
}

int zipInflate(ZipState *st, int isDeflate64)
{
    Inflater in{st, 0, 0, 0, isDeflate64 != 0};
    // The distance check relies on this count starting at 0; otherwise a match could reach window
    // bytes that do not belong to this entry.
    st->flushed = 0;
    bool last = false;
    while (!last) {
        // Checked before each block too, since a run of empty blocks produces no output that could
        // stop the loop.
        if (in.overran() || st->flushed > 0xFFFFFFFFull) {
            in.fail(AERR_BAD_DATA);
            break;
        }
        last = in.take(1) != 0;
        unsigned type = in.take(2);
        bool ok;
        if (type == 0) {
            ok = in.storedBlock();
        } else if (type == 1) {
            const ZipTable *lit = nullptr, *dist = nullptr;
            ok = in.fixedTables(&lit, &dist) && in.codes(*lit, *dist);
        } else if (type == 2) {
            ok = in.dynamicTables() && in.codes(st->lit, st->dist);
        } else {
            ok = in.fail(AERR_BAD_DATA);
        }
        if (!ok)
            return st->status != AERR_OK ? st->status : AERR_BAD_DATA;
    }
    // Reached with an error set when the check at the top of the loop broke out.
    if (st->status != AERR_OK)
        return st->status;
    /* the limit holds for the last, partial window too: nothing beyond it is written */
    if (st->common.sizeLimit != 0 && st->flushed + in.wpos > st->common.sizeLimit)
        return st->status = AERR_SIZE_LIMIT;
    if (in.wpos > 0 && !zipPutOutput(st, st->window, in.wpos))
        return st->status;
    return AERR_OK;
}
