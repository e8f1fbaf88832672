/* The RAR 2.0 method: LZ with a 1 MB window and the multi-channel audio predictor. */
#include "installer/archive/formats/rar.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Positions and differences wrap with & MASK, which works only while RAR20_WINDOW is a power of
// two.
const uint32_t MASK = RAR20_WINDOW - 1;
// Without audio, one table description covers NC + DC + RC = 374 code lengths. With audio it
// covers MC = 257 for each channel, up to 1028.
const unsigned NC = 298, DC = 48, RC = 28, BC = 19, MC = 257;

// Each entry is the previous one plus 2 to the power of its kDistBits. The distance is base + 1 +
// extra bits: slot 5 (base 6, 1 bit) gives 7 or 8, and slot 47 reaches at most 1048576.
const uint32_t kDistBase[48] = {
    0,      1,      2,      3,      4,      6,      8,      12,     16,     24,
    32,     48,     64,     96,     128,    192,    256,    384,    512,    768,
    1024,   1536,   2048,   3072,   4096,   6144,   8192,   12288,  16384,  24576,
    32768,  49152,  65536,  98304,  131072, 196608, 262144, 327680, 393216, 458752,
    524288, 589824, 655360, 720896, 786432, 851968, 917504, 983040};
const uint8_t kDistBits[48] = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                               7,  7,  8,  8,  9,  9,  10, 10, 11, 11, 12, 12, 13, 13, 14, 14,
                               15, 15, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};

struct Unpacker {
    RarState *st;
    Rar20Decoder &d;
    uint8_t *win;
    // Starts at the entry's size minus 1, so decoding runs while it is 0 or more and an empty
    // entry decodes nothing. A match can push it below -1.
    int64_t left; /* symbols' bytes still wanted, minus one */
};

/* Keeps at least 30 unread bytes in the buffer while packed data remain. */
void fill(RarState *st)
{
    RarBits &in = st->d20.in;
    if (st->packedLeft == 0 || in.addr + 30 <= in.readTop)
        return;
    // The unread tail moves to the front and addr restarts at 0. The bit offset is left alone
    // because it counts within the current byte.
    uint32_t keep = in.addr < in.readTop ? in.readTop - in.addr : 0;
    memmove(st->d20.inBuf, st->d20.inBuf + in.addr, keep);
    in.addr = 0;
    in.readTop = keep;
    int got = rarReadPacked(st, st->d20.inBuf + keep, RAR20_INBUF - keep);
    if (got > 0)
        in.readTop += static_cast<uint32_t>(got);
}

/* True once the decoder has consumed bits that the entry's packed data do not hold. */
bool exhausted(const RarState *st)
{
    const RarBits &in = st->d20.in;
    return st->packedLeft == 0 &&
           (in.addr > in.readTop || (in.addr == in.readTop && in.bit > 0));
}

// On failure oldTable isn't replaced by the partial lengths, but d.audio and d.bd may already have
// changed, so the decoding loop stops.
bool readTables(RarState *st)
{
    Rar20Decoder &d = st->d20;
    RarBits &in = d.in;
    fill(st);
    if (exhausted(st))
        return false;
    unsigned head = rarBitsPeek(&in);
    // Bit 15 selects audio, bit 14 keeps the old lengths, and in audio mode the next two bits hold
    // the channel count minus 1. For example, 0xE000 means audio, lengths kept, 3 channels.
    d.audio = (head & 0x8000) != 0;
    if (!(head & 0x4000))
        memset(d.oldTable, 0, sizeof d.oldTable);
    rarBitsSkip(&in, 2);
    unsigned size = NC + DC + RC;
    if (d.audio) {
        d.channels = ((head >> 12) & 3) + 1;
        // The new block may have fewer channels than the last one, and curChannel indexes the
        // tables built below.
        if (d.curChannel >= d.channels)
            d.curChannel = 0;
        rarBitsSkip(&in, 2);
        size = MC * d.channels;
    }
    uint8_t lengths[BC];
    for (unsigned i = 0; i < BC; i++)
        lengths[i] = static_cast<uint8_t>(rarBitsRead(&in, 4));
    rarMakeTable(&d.bd, lengths, BC);
    uint8_t table[MC * 4];
    memset(table, 0, sizeof table);
    for (unsigned i = 0; i < size;) {
        fill(st);
        if (exhausted(st))
            return false;
        unsigned sym = rarDecodeSymbol(&in, &d.bd);
        if (sym < 16) {
            // Lengths are coded as differences from the previous table, modulo 16: old 14 with
            // symbol 5 gives 3.
            table[i] = static_cast<uint8_t>((sym + d.oldTable[i]) & 0xF);
            i++;
        } else if (sym == 16) {
            // Repeats the preceding length 3 to 6 times, so it can't come first. Runs are cut off
            // at size.
            unsigned n = rarBitsRead(&in, 2) + 3;
            if (i == 0)
                return false;
            for (; n > 0 && i < size; n--, i++)
                table[i] = table[i - 1];
        } else {
            // Symbol 17 gives 3 to 10 zero lengths and 18 gives 11 to 138. These are final values,
            // not differences from oldTable.
            unsigned n = sym == 17 ? rarBitsRead(&in, 3) + 3 : rarBitsRead(&in, 7) + 11;
            for (; n > 0 && i < size; n--)
                table[i++] = 0;
        }
    }
    if (exhausted(st))
        return false;
    if (d.audio) {
        for (unsigned c = 0; c < d.channels; c++)
            rarMakeTable(&d.md[c], table + c * MC, MC);
    } else {
        rarMakeTable(&d.ld, table, NC);
        rarMakeTable(&d.dd, table + NC, DC);
        rarMakeTable(&d.rd, table + NC + DC, RC);
    }
    memcpy(d.oldTable, table, size);
    return true;
}

// Predicts the channel's next byte and subtracts the coded delta. With lastChar 100, zero weights
// and delta 3, the prediction is 800 >> 3 = 100, the result 97 and lastDelta -3. channelDelta is
// shared, so it carries the change of whichever channel was decoded just before.
uint8_t decodeAudio(Rar20Decoder &d, int delta)
{
    Rar20Audio &v = d.aud[d.curChannel];
    v.byteCount++;
    v.d[3] = v.d[2];
    v.d[2] = v.d[1];
    v.d[1] = v.lastDelta - v.d[0];
    v.d[0] = v.lastDelta;
    int predicted = 8 * v.lastChar + v.k[0] * v.d[0] + v.k[1] * v.d[1] + v.k[2] * v.d[2] +
                    v.k[3] * v.d[3] + v.k[4] * d.channelDelta;
    predicted = (predicted >> 3) & 0xFF;
    unsigned ch = static_cast<unsigned>(predicted - delta) & 0xFF;
    // The delta is reread as signed and scaled by 8 to match the weights, which count in eighths:
    // 0xFF becomes -8.
    int sd = static_cast<int>(static_cast<int8_t>(delta)) * 8;
    // Entry 0 is the error with the weights as they are. Each following pair shows the error with
    // one term subtracted, then added.
    const int cand[11] = {sd,        sd - v.d[0], sd + v.d[0], sd - v.d[1],
                          sd + v.d[1], sd - v.d[2], sd + v.d[2], sd - v.d[3],
                          sd + v.d[3], sd - d.channelDelta, sd + d.channelDelta};
    for (int i = 0; i < 11; i++)
        v.dif[i] += static_cast<uint32_t>(abs(cand[i]));
    d.channelDelta = v.lastDelta = static_cast<int8_t>(ch - static_cast<unsigned>(v.lastChar));
    v.lastChar = static_cast<int>(ch);
    // Every 32 bytes of a channel, the candidate with the smallest summed error adjusts one weight
    // by one step. Ties go to the lower index, so unchanged weights win over equal rivals.
    if ((v.byteCount & 0x1F) == 0) {
        uint32_t minDif = v.dif[0];
        int best = 0;
        v.dif[0] = 0;
        for (int i = 1; i < 11; i++) {
            if (v.dif[i] < minDif) {
                minDif = v.dif[i];
                best = i;
            }
            v.dif[i] = 0;
        }
        if (best > 0) {
            // An odd best lowers the weight and an even one raises it: best 4 raises k[1], best 9
            // lowers k[4]. Weights stay within -17 to 16.
            int &k = v.k[(best - 1) / 2];
            if (best % 2 == 1) {
                if (k >= -16)
                    k--;
            } else if (k < 16) {
                k++;
            }
        }
    }
    return static_cast<uint8_t>(ch);
}

/* Passes the window's bytes from the write position to the decode position on. False
 * (with the error set) when they would exceed the entry's size or the output failed. */
bool flush(Unpacker &u)
{
    RarState *st = u.st;
    // Equal pointers mean nothing is pending, so a completely full window would look empty; the
    // main loop flushes before that happens.
    uint32_t n = (st->unpPtr - st->wrPtr) & MASK;
    if (n == 0)
        return true;
    if (st->out) {
        if (u.d.flushed + n > st->unpSize) {
            st->error = AERR_BAD_DATA;
            return false;
        }
        // Pending bytes that cross the window's end take two writes: from 1048570 to 10, first 6
        // bytes, then 10.
        uint32_t first = RAR20_WINDOW - st->wrPtr;
        if (first > n)
            first = n;
        int rc = rarWriteOut(st, u.win + st->wrPtr, first, false);
        if (rc == AERR_OK && first < n)
            rc = rarWriteOut(st, u.win, n - first, false);
        if (rc != AERR_OK) {
            st->error = rc;
            return false;
        }
    }
    u.d.flushed += n;
    st->wrPtr = st->unpPtr;
    return true;
}

void copyString(Unpacker &u, uint32_t length, uint32_t distance)
{
    Rar20Decoder &d = u.d;
    // oldDist is a ring of the last four distances, and repeated matches are entered again too.
    d.oldDist[d.oldDistPtr++ & 3] = distance;
    d.oldDistPtr &= 3;
    d.lastDist = distance;
    d.lastLength = length;
    u.left -= length;
    uint32_t p = u.st->unpPtr;
    // Copying byte by byte matters when source and target overlap: distance 1 repeats the previous
    // byte length times.
    for (; length > 0; length--, p = (p + 1) & MASK)
        u.win[p] = u.win[(p - distance) & MASK];
    u.st->unpPtr = p;
}

/* One symbol of the LZ alphabet; false when the tables could not be re-read. */
bool lzSymbol(Unpacker &u)
{
    Rar20Decoder &d = u.d;
    RarBits &in = d.in;
    RarState *st = u.st;
    // Below 256 is a literal, 256 repeats the last match, 257 to 260 reuse an old distance, 261 to
    // 268 are two-byte matches, 269 announces new tables, and higher symbols are length slots.
    unsigned sym = rarDecodeSymbol(&in, &d.ld);
    if (sym < 256) {
        u.win[st->unpPtr] = static_cast<uint8_t>(sym);
        st->unpPtr = (st->unpPtr + 1) & MASK;
        u.left--;
        return true;
    }
    if (sym > 269) {
        unsigned length = rarReadLength(&in, sym - 270, 3);
        unsigned slot = rarDecodeSymbol(&in, &d.dd);
        if (slot >= DC)
            slot = 0;
        uint32_t distance = kDistBase[slot] + 1;
        if (kDistBits[slot])
            distance += rarBitsRead(&in, kDistBits[slot]);
        copyString(u, length + rarFarBonus(distance), distance);
        return true;
    }
    if (sym == 269)
        return readTables(st);
    if (sym == 256) {
        copyString(u, d.lastLength, d.lastDist);
        return true;
    }
    if (sym < 261) {
        // 257 picks the newest distance and 260 the oldest. With oldDistPtr 1, symbol 258 reads
        // index 3.
        uint32_t distance = d.oldDist[(d.oldDistPtr - (sym - 256)) & 3];
        unsigned slot = rarDecodeSymbol(&in, &d.rd);
        if (slot >= RC)
            slot = 0;
        unsigned length = rarReadLength(&in, slot, 2);
        if (distance >= 0x101)
            length++;
        copyString(u, length + rarFarBonus(distance), distance);
        return true;
    }
    unsigned slot = sym - 261;
    uint32_t distance = rarReadShortDistance(&in, slot);
    copyString(u, 2, distance);
    return true;
}

} // namespace

void rarUnpack20(RarState *st)
{
    Rar20Decoder &d = st->d20;
    Unpacker u = {st, d, st->window20, static_cast<int64_t>(st->unpSize) - 1};
    d.in.buf = d.inBuf;
    d.in.addr = d.in.bit = d.in.readTop = 0;
    d.flushed = 0;
    // A solid entry continues with the previous entry's window, tables, distances and audio state;
    // only the input buffer and flushed count start afresh.
    if (!st->solid) {
        d.audio = false;
        d.channels = 1;
        d.curChannel = 0;
        d.channelDelta = 0;
        memset(d.aud, 0, sizeof d.aud);
        memset(d.oldDist, 0, sizeof d.oldDist);
        d.oldDistPtr = 0;
        d.lastDist = d.lastLength = 0;
        memset(d.oldTable, 0, sizeof d.oldTable);
        st->unpPtr = st->wrPtr = 0;
        memset(u.win, 0, RAR20_WINDOW);
    }
    fill(st);
    if (!st->solid && !readTables(st)) {
        st->error = AERR_BAD_DATA;
        return;
    }
    while (u.left >= 0) {
        st->unpPtr &= MASK;
        fill(st);
        if (exhausted(st)) {
            /* the packed data ended before the entry's size was reached */
            if (flush(u))
                st->error = AERR_BAD_DATA;
            return;
        }
        // Flushes when fewer than 270 bytes remain before the decode position would catch up with
        // unwritten data.
        if (((st->wrPtr - st->unpPtr) & MASK) < 270 && st->wrPtr != st->unpPtr && !flush(u))
            return;
        if (d.audio) {
            unsigned sym = rarDecodeSymbol(&d.in, &d.md[d.curChannel]);
            if (sym == 256) {
                if (!readTables(st))
                    break;
                continue;
            }
            u.win[st->unpPtr] = decodeAudio(d, static_cast<int>(sym));
            st->unpPtr = (st->unpPtr + 1) & MASK;
            if (++d.curChannel >= d.channels)
                d.curChannel = 0;
            u.left--;
            continue;
        }
        if (!lzSymbol(u))
            break;
    }
    if (u.left >= 0) {
        /* the tables could not be read again */
        if (flush(u))
            st->error = AERR_BAD_DATA;
        return;
    }
    // New tables may follow the entry's last byte. They are read here because a solid successor
    // starts decoding without reading any.
    if (d.in.readTop >= d.in.addr + 5) {
        unsigned sym = d.audio ? rarDecodeSymbol(&d.in, &d.md[d.curChannel])
                               : rarDecodeSymbol(&d.in, &d.ld);
        if (sym == (d.audio ? 256u : 269u))
            readTables(st);
    }
    flush(u);
}
