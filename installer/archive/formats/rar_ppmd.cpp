/* PPMd variant H for the RAR 2.9 method: sub-allocator, context model and range decoder.
 * The model keeps 32-bit offsets into one block of memory; every context the decoder steps
 * to is checked against that block before it is used. */
#include "installer/archive/formats/rar_ppmd.h"

#include <string.h>

namespace {

// Indexed by binSumm >> 10 after a miss in binMiss. The result, initEsc, becomes the escape share
// of summFreq when updateModel later turns a one-symbol context into a larger one. A slot at 8192
// gives index 8 and so 4; the less likely the hit was, the larger the value.
const uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};
// Starting escape weights for the binary contexts; restartModelRare divides them by (i + 2), so
// 0x3CDD (15581) takes 7790 off the scale at i = 0 but only 120 at i = 127.
const uint16_t kInitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3,
                                 0x64A1, 0x5ABC, 0x6632, 0x6051};
const uint32_t UNIT = RARPPMD_UNIT;
// normalize shifts out a byte once low and low + range agree in their top 8 bits (kTop), and
// forces that when range has fallen below kBot.
const uint32_t kTop = 1u << 24, kBot = 1u << 15;

// Offsets into the block need not be aligned for the type, so the accesses go through memcpy. The
// values stay in host byte order because only this model writes and reads them.
inline uint32_t rd32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline void wr32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
inline uint16_t rd16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
inline void wr16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }

inline void swapStates(RarPpmdState *a, RarPpmdState *b)
{
    RarPpmdState t = *a;
    *a = *b;
    *b = t;
}

} // namespace

/* ---- secondary escape estimation ---- */

void RarPpmdSee::init(int value)
{
    // With summ set to value << shift, the first mean() gives back value itself. The low starting
    // shift lets the estimate move quickly at first; update() raises it step by step.
    shift = RARPPMD_PERIOD_BITS - 4;
    summ = static_cast<uint16_t>(value << shift);
    count = 4;
}

// Takes the mean out of the sum as it reads it, and decodeSymbol2 adds the scale back on an
// escape, so summ follows a running average. The result is at least 1, which keeps the escape
// range from being empty.
unsigned RarPpmdSee::mean()
{
    unsigned r = static_cast<uint16_t>(summ) >> shift;
    summ = static_cast<uint16_t>(summ - r);
    return r + (r == 0);
}

void RarPpmdSee::update()
{
    // Once shift reaches the limit the count is left alone. Doubling summ together with the extra
    // shift keeps the mean the same and only makes later changes weigh half as much.
    if (shift < RARPPMD_PERIOD_BITS && --count == 0) {
        summ = static_cast<uint16_t>(summ + summ);
        count = static_cast<uint8_t>(3 << shift++);
    }
}

/* ---- sub-allocator ---- */

void RarPpmdModel::setup(const ArchiveFileOps *ops)
{
    // Clearing everything also leaves base null, which startSubAllocator and stopSubAllocator rely
    // on. The tables filled below depend on no model data and outlive every restart.
    memset(this, 0, sizeof(*this));
    fops = ops;
    // Block sizes in units grow in steps of 1, 2, 3 and then 4: 1 2 3 4, 6 8 10 12, 15 18 21 24,
    // 28 32 and so on. The extra k++ between loops moves to the first size of the next step.
    int i = 0, k = 1;
    for (; i < 4; i++, k += 1)
        indx2Units[i] = static_cast<uint8_t>(k);
    for (k++; i < 8; i++, k += 2)
        indx2Units[i] = static_cast<uint8_t>(k);
    for (k++; i < 12; i++, k += 3)
        indx2Units[i] = static_cast<uint8_t>(k);
    for (k++; i < RARPPMD_N_INDEXES; i++, k += 4)
        indx2Units[i] = static_cast<uint8_t>(k);
    // Maps a unit count minus one to the smallest block size that holds it: a request for 5 units
    // (k = 4) gives index 4, a block of 6.
    for (k = 0, i = 0; k < 128; k++) {
        i += (indx2Units[i] < k + 1);
        units2Indx[k] = static_cast<uint8_t>(i);
    }
    // Groups the suffix context's symbol count for binSlot: 1 symbol gives 0, 2 give 2, 3 to 11
    // give 4, more give 6. The values are even because prevSuccess takes the lowest bit.
    ns2BSIndx[0] = 0;
    ns2BSIndx[1] = 2;
    memset(ns2BSIndx + 2, 4, 9);
    memset(ns2BSIndx + 11, 6, 256 - 11);
    for (i = 0; i < 3; i++)
        ns2Indx[i] = static_cast<uint8_t>(i);
    // After 0, 1, 2 the values come in runs of growing length: 3 once, 4 twice, 5 three times. The
    // last run ends at index 255 with value 24, which fits the 25 rows of see2Cont.
    for (int m = i, step = 1, left = 1; i < 256; i++) {
        ns2Indx[i] = static_cast<uint8_t>(m);
        if (--left == 0) {
            left = ++step;
            m++;
        }
    }
    memset(hb2Flag, 0, 0x40);
    memset(hb2Flag + 0x40, 0x08, 0x100 - 0x40);
    // A shift at the limit makes update() do nothing, so this entry can stand in for contexts that
    // need no escape estimate.
    dummySee2.shift = RARPPMD_PERIOD_BITS;
    dummySee2.summ = 0;
    dummySee2.count = 64;
}

// Keeps a block of the same size with its old contents, so the caller has to follow with
// startModelRare to lay it out anew. False means no memory, and the former block is gone by then.
bool RarPpmdModel::startSubAllocator(int mb)
{
    uint32_t size = static_cast<uint32_t>(mb) << 20;
    if (base && subAllocatorSize == size)
        return true;
    stopSubAllocator();
    /* One unit in front keeps offset 0 free as "none"; the zeroed tail behind the units
     * area ends the merging of free blocks. */
    size_t total = UNIT + static_cast<size_t>(size) + 2 * UNIT;
    base = static_cast<uint8_t *>(FIO_calloc(1, total, fops));
    if (!base)
        return false;
    allocSize = total;
    subAllocatorSize = size;
    heapStart = UNIT;
    heapEnd = heapStart + size;
    return true;
}

void RarPpmdModel::stopSubAllocator()
{
    if (base)
        FIO_free(base, fops);
    base = nullptr;
    allocSize = 0;
    subAllocatorSize = 0;
    // These pointers lead into the block just freed; a null minContext is also how rarPpmdInit
    // sees that there is no model.
    minContext = maxContext = nullptr;
    foundState = nullptr;
}

// Splits the heap in two: roughly the lowest eighth takes the raw text, growing up from heapStart,
// and the rest takes the units. Inside the units area blocks are cut from loUnit upwards and
// contexts from hiUnit downwards until the two meet.
void RarPpmdModel::initSubAllocator()
{
    memset(freeList, 0, sizeof(freeList));
    text = heapStart;
    uint32_t size2 = UNIT * (subAllocatorSize / 8 / UNIT * 7);
    uint32_t size1 = subAllocatorSize - size2;
    hiUnit = heapStart + subAllocatorSize;
    loUnit = unitsStart = fakeUnitsStart = heapStart + size1;
    // Zero makes the first call that reaches allocUnitsRare glue the free blocks before it tries
    // anything else.
    glueCount = 0;
}

// A free block's first four bytes hold the offset of the next one in its list, so whatever a
// caller still needs from the block must be copied out before this.
void RarPpmdModel::insertNode(uint32_t p, int indx)
{
    wr32(base + p, freeList[indx]);
    freeList[indx] = p;
}

// The caller must have checked that the list is not empty, since offset 0 means none.
uint32_t RarPpmdModel::removeNode(int indx)
{
    uint32_t r = freeList[indx];
    freeList[indx] = rd32(base + r);
    return r;
}

// Cuts a block down to the size of newIndx and puts the rest into the free lists. When no list has
// exactly the size of the rest, it goes in as two blocks: 8 units cut to 1 leave 7, stored as 6
// and 1.
void RarPpmdModel::splitBlock(uint32_t p, int oldIndx, int newIndx)
{
    int diff = indx2Units[oldIndx] - indx2Units[newIndx];
    p += UNIT * indx2Units[newIndx];
    int i = units2Indx[diff - 1];
    if (indx2Units[i] != diff) {
        insertNode(p, --i);
        p += UNIT * indx2Units[i];
        diff -= indx2Units[i];
    }
    insertNode(p, units2Indx[diff - 1]);
}

/* Free blocks are gathered into one list (stamp 0xFFFF, size in units), each merged with the
 * free blocks right behind it, and the merged blocks are cut back into the free lists. The
 * list's head lives in the unused unit at offset 0. */
void RarPpmdModel::glueFreeBlocks()
{
    auto stamp = [this](uint32_t n) { return rd16(base + n); };
    auto nu = [this](uint32_t n) { return rd16(base + n + 2); };
    auto next = [this](uint32_t n) { return rd32(base + n + 4); };
    auto prev = [this](uint32_t n) { return rd32(base + n + 8); };
    auto setNext = [this](uint32_t n, uint32_t v) { wr32(base + n + 4, v); };
    auto setPrev = [this](uint32_t n, uint32_t v) { wr32(base + n + 8, v); };
    const uint32_t head = 0;

    // The gap between loUnit and hiUnit may hold old bytes; clearing the first one keeps a block
    // that ends there from merging into the gap.
    if (loUnit != hiUnit)
        base[loUnit] = 0;
    setNext(head, head);
    setPrev(head, head);
    // Empties every free list into the one doubly linked list. The stamp and size are written
    // after removeNode has read the link that shares their bytes.
    for (int i = 0; i < RARPPMD_N_INDEXES; i++)
        while (freeList[i]) {
            uint32_t p = removeNode(i);
            uint32_t after = next(head);
            setNext(p, after);
            setPrev(p, head);
            setPrev(after, p);
            setNext(head, p);
            wr16(base + p, 0xFFFF);
            wr16(base + p + 2, indx2Units[i]);
        }
    for (uint32_t p = next(head); p != head; p = next(p))
        for (;;) {
            // Goes on merging until the block behind is not stamped as free, lies past the
            // allocation, or would push the size beyond its 16-bit field. This relies on blocks in
            // use not starting with 0xFFFF.
            uint32_t p1 = p + nu(p) * UNIT;
            if (p1 + 4 > allocSize || stamp(p1) != 0xFFFF || nu(p) + nu(p1) >= 0x10000)
                break;
            setNext(prev(p1), next(p1));
            setPrev(next(p1), prev(p1));
            wr16(base + p + 2, static_cast<uint16_t>(nu(p) + nu(p1)));
        }
    for (uint32_t p = next(head); p != head;) {
        uint32_t following = next(p);
        int sz = nu(p);
        uint32_t q = p;
        for (; sz > 128; sz -= 128, q += 128 * UNIT)
            insertNode(q, RARPPMD_N_INDEXES - 1);
        // A size without its own list is cut into the next smaller size and a rest of 1 to 3
        // units, whose list index is the rest minus one. So 7 units become a block of 6 at q and
        // one unit behind it.
        int i = units2Indx[sz - 1];
        if (indx2Units[i] != sz) {
            int k = sz - indx2Units[--i];
            insertNode(q + (sz - k) * UNIT, k - 1);
        }
        insertNode(q, i);
        p = following;
    }
}

// The slow path once the right list and the gap are both empty: glue if it is due, then split a
// larger free block, then take space from below the units area. Returns 0 when all of that fails,
// which makes the callers in updateModel restart the model.
uint32_t RarPpmdModel::allocUnitsRare(int indx)
{
    if (glueCount == 0) {
        glueCount = 255;
        glueFreeBlocks();
        if (freeList[indx])
            return removeNode(indx);
    }
    int i = indx;
    do {
        if (++i == RARPPMD_N_INDEXES) {
            // Counted down only when no larger block was found, so the costly gluing comes back
            // after 255 such failures.
            glueCount--;
            uint32_t n = UNIT * indx2Units[indx];
            // The strict comparison leaves at least one byte between the text and the lowered
            // units area.
            if (fakeUnitsStart - text > n) {
                fakeUnitsStart -= n;
                unitsStart -= n;
                return unitsStart;
            }
            return 0;
        }
    } while (!freeList[i]);
    uint32_t r = removeNode(i);
    splitBlock(r, i, indx);
    return r;
}

// Returns a block for n units (1 to 128), rounded up to a listed size, or 0. Freed blocks are
// reused before the gap shrinks, and the contents are whatever was there before.
uint32_t RarPpmdModel::allocUnits(int n)
{
    int indx = units2Indx[n - 1];
    if (freeList[indx])
        return removeNode(indx);
    uint32_t r = loUnit;
    uint32_t bytes = UNIT * indx2Units[indx];
    if (hiUnit - loUnit >= bytes) {
        loUnit += bytes;
        return r;
    }
    return allocUnitsRare(indx);
}

// Unlike allocUnits this takes from the gap first, one unit from its top end.
uint32_t RarPpmdModel::allocContext()
{
    if (hiUnit != loUnit)
        return hiUnit -= UNIT;
    if (freeList[0])
        return removeNode(0);
    return allocUnitsRare(0);
}

// Makes room for one more unit. If the rounded size already covers it the block stays put, as from
// 5 to 6 units; from 4 to 5 it moves. On 0 the old block is untouched and still belongs to the
// caller.
uint32_t RarPpmdModel::expandUnits(uint32_t old, int oldNU)
{
    int i0 = units2Indx[oldNU - 1], i1 = units2Indx[oldNU];
    if (i0 == i1)
        return old;
    uint32_t p = allocUnits(oldNU + 1);
    if (p) {
        memmove(base + p, base + old, UNIT * oldNU);
        insertNode(old, i0);
    }
    return p;
}

// Cannot fail: it either moves the data into a free block of the smaller size or cuts the old
// block in place. The offset may change, so pointers into the old block must be fetched again.
uint32_t RarPpmdModel::shrinkUnits(uint32_t old, int oldNU, int newNU)
{
    int i0 = units2Indx[oldNU - 1], i1 = units2Indx[newNU - 1];
    if (i0 == i1)
        return old;
    if (freeList[i1]) {
        uint32_t p = removeNode(i1);
        memmove(base + p, base + old, UNIT * newNU);
        insertNode(old, i0);
        return p;
    }
    splitBlock(old, i0, i1);
    return old;
}

void RarPpmdModel::freeUnits(uint32_t p, int oldNU) { insertNode(p, units2Indx[oldNU - 1]); }

/* ---- model ---- */

RarPpmdState *RarPpmdModel::findState(RarPpmdContext *c, uint8_t symbol) const
{
    RarPpmdState *p = states(c->stats);
    for (uint32_t i = 0; i < c->numStats; i++, p++)
        if (p->symbol == symbol)
            return p;
    return nullptr;
}

// Throws away what was learned and builds the order 0 context with 256 symbols. It is called both
// for a new model and by updateModel when memory runs out or a link is not valid, so the decoder
// carries on with a fresh model at the same point in the data.
void RarPpmdModel::restartModelRare()
{
    memset(charMask, 0, sizeof(charMask));
    initSubAllocator();
    // A negative start for the run counter, for example -7 at order 6 and -13 from order 12 up;
    // binSlot uses its sign bit.
    initRL = -(maxOrder < 12 ? maxOrder : 12) - 1;
    minContext = maxContext = ctx(allocContext());
    // A suffix of 0 marks the root, where the walks along the suffix links end.
    minContext->suffix = 0;
    orderFall = maxOrder;
    minContext->numStats = 256;
    // 256 symbols of frequency 1 plus 1 for the escape.
    minContext->summFreq = 257;
    // A unit holds two states, hence 128 units here and the (n + 1) >> 1 elsewhere.
    minContext->stats = allocUnits(256 / 2);
    foundState = states(minContext->stats);
    for (int i = 0; i < 256; i++) {
        foundState[i].symbol = static_cast<uint8_t>(i);
        foundState[i].freq = 1;
        foundState[i].successor = 0;
    }
    runLength = initRL;
    prevSuccess = 0;
    for (int i = 0; i < 128; i++)
        for (int k = 0; k < 8; k++)
            for (int m = 0; m < 64; m += 8)
                binSumm[i][k + m] = static_cast<uint16_t>(RARPPMD_BIN_SCALE - kInitBinEsc[k] / (i + 2));
    // Row i starts with a mean of 5 * i + 10, from 10 in the first row to 130 in the last.
    for (int i = 0; i < 25; i++)
        for (int k = 0; k < 16; k++)
            see2Cont[i][k].init(5 * i + 10);
}

void RarPpmdModel::startModelRare(int order)
{
    escCount = 1;
    maxOrder = order;
    restartModelRare();
}

// A symbol counts as masked when its charMask entry equals escCount, so a zeroed table with
// escCount 1 masks nothing.
void RarPpmdModel::clearMask()
{
    escCount = 1;
    memset(charMask, 0, sizeof(charMask));
}

// Picks the adaptive hit probability for a one-symbol context. The row is the symbol's frequency
// minus one, capped at 127. The column adds separate bits: prevSuccess (1), suffix size (2 and 4),
// previous symbol at or above 0x40 (8), this symbol likewise (16) and a negative runLength (32).
uint16_t &RarPpmdModel::binSlot()
{
    RarPpmdState *rs = oneState(minContext);
    // Must be read while foundState still points at the previous symbol; makeEscFreq2 uses the
    // same flag after an escape, when foundState is null.
    hiBitsFlag = hb2Flag[foundState->symbol];
    const RarPpmdContext *suffix = ctx(minContext->suffix);
    unsigned freqIdx = rs->freq ? rs->freq - 1u : 0u;
    if (freqIdx > 127)
        freqIdx = 127;
    return binSumm[freqIdx][prevSuccess + ns2BSIndx[(suffix->numStats - 1) & 0xFF] + hiBitsFlag +
                            2 * hb2Flag[rs->symbol] +
                            ((static_cast<uint32_t>(runLength) >> 26) & 0x20)];
}

// The added quarter step rounds the result up once the fraction reaches three quarters.
static inline uint16_t binMean(uint16_t bs)
{
    return static_cast<uint16_t>((bs + (1 << (RARPPMD_PERIOD_BITS - 2))) >> RARPPMD_PERIOD_BITS);
}

void RarPpmdModel::binHit(uint16_t &bs)
{
    RarPpmdState *rs = oneState(minContext);
    foundState = rs;
    rs->freq = static_cast<uint8_t>(rs->freq + (rs->freq < 128));
    bs = static_cast<uint16_t>(bs + RARPPMD_INTERVAL - binMean(bs));
    prevSuccess = 1;
    runLength++;
}

// Lowers the hit probability and masks the one symbol. The null foundState tells rarPpmdDecodeChar
// that an escape was decoded and a shorter context has to be tried.
void RarPpmdModel::binMiss(uint16_t &bs)
{
    RarPpmdState *rs = oneState(minContext);
    bs = static_cast<uint16_t>(bs - binMean(bs));
    initEsc = kExpEscape[bs >> 10];
    numMasked = 1;
    charMask[rs->symbol] = escCount;
    prevSuccess = 0;
    foundState = nullptr;
}

// The first symbol is the most frequent one, so it needs no reordering. prevSuccess is set only if
// it held more than half of the scale, for instance 6 of 11 but not 5 of 10.
void RarPpmdModel::update1First(RarPpmdState *p, unsigned scale)
{
    unsigned hiCnt = p->freq;
    prevSuccess = (2 * hiCnt > scale);
    runLength += prevSuccess;
    foundState = p;
    p->freq = static_cast<uint8_t>(hiCnt + 4);
    minContext->summFreq = static_cast<uint16_t>(minContext->summFreq + 4);
    if (hiCnt + 4 > RARPPMD_MAX_FREQ)
        rescale();
}

void RarPpmdModel::update1(RarPpmdState *p)
{
    prevSuccess = 0;
    foundState = p;
    p->freq = static_cast<uint8_t>(p->freq + 4);
    minContext->summFreq = static_cast<uint16_t>(minContext->summFreq + 4);
    // One swap is enough to restore the falling order in the usual case. Without a swap the symbol
    // is no more frequent than its predecessor, so the limit is tested only after one. p must not
    // be the first state, since p[-1] is read.
    if (p[0].freq > p[-1].freq) {
        swapStates(&p[0], &p[-1]);
        foundState = --p;
        if (p->freq > RARPPMD_MAX_FREQ)
            rescale();
    }
}

void RarPpmdModel::escape1()
{
    hiBitsFlag = hb2Flag[foundState->symbol];
    prevSuccess = 0;
    RarPpmdState *p = states(minContext->stats);
    for (uint32_t i = 0; i < minContext->numStats; i++)
        charMask[p[i].symbol] = escCount;
    numMasked = minContext->numStats;
    foundState = nullptr;
}

// Chooses the escape estimate for a context in which diff symbols are still unmasked. The column
// combines four yes or no facts: the suffix adds more than diff symbols (1), the average frequency
// is low (2), more symbols are masked than not (4), and hiBitsFlag (8). The root with 256 symbols
// gets the fixed entry and scale 1.
RarPpmdSee *RarPpmdModel::makeEscFreq2(int diff, unsigned *scale)
{
    RarPpmdContext *mc = minContext;
    if (mc->numStats == 256) {
        *scale = 1;
        return &dummySee2;
    }
    const RarPpmdContext *suffix = ctx(mc->suffix);
    int ns = mc->numStats;
    RarPpmdSee *see = &see2Cont[ns2Indx[(diff - 1) & 0xFF]]
                               [(diff < suffix->numStats - ns) + 2 * (mc->summFreq < 11 * ns) +
                                4 * (numMasked > diff) + hiBitsFlag];
    *scale = see->mean();
    return see;
}

void RarPpmdModel::update2(RarPpmdState *p)
{
    foundState = p;
    p->freq = static_cast<uint8_t>(p->freq + 4);
    minContext->summFreq = static_cast<uint16_t>(minContext->summFreq + 4);
    if (p->freq > RARPPMD_MAX_FREQ)
        rescale();
    // A new escCount makes every mark from this symbol's escapes stale at once, without clearing
    // the table.
    escCount++;
    runLength = initRL;
}

// Halves the frequencies of minContext so they stay within a byte and recent symbols weigh more.
// It may shorten, move or dissolve the state array, so foundState is set anew on each way out.
void RarPpmdModel::rescale()
{
    RarPpmdContext *mc = minContext;
    int oldNS = mc->numStats, i = oldNS - 1;
    RarPpmdState *stats = states(mc->stats), *p;
    // Moves the found state to the front by neighbour swaps, which keeps the order of the others.
    for (p = foundState; p != stats; p--)
        swapStates(&p[0], &p[-1]);
    stats->freq = static_cast<uint8_t>(stats->freq + 4);
    int summ = mc->summFreq + 4;
    int escFreq = summ - p->freq;
    // With orderFall at 0 the halving rounds down, so a frequency of 1 becomes 0 and the symbol is
    // dropped below; otherwise (1 + 1) >> 1 keeps it at 1.
    int adder = (orderFall != 0);
    p->freq = static_cast<uint8_t>((p->freq + adder) >> 1);
    summ = p->freq;
    do {
        escFreq -= (++p)->freq;
        p->freq = static_cast<uint8_t>((p->freq + adder) >> 1);
        summ += p->freq;
        // Insertion into the part already sorted, so the frequencies end in falling order and any
        // zeros gather at the end.
        if (p[0].freq > p[-1].freq) {
            RarPpmdState tmp = *p, *p1 = p;
            do
                p1[0] = p1[-1];
            while (--p1 != stats && tmp.freq > p1[-1].freq);
            *p1 = tmp;
        }
    } while (--i);
    if (p->freq == 0) {
        do
            i++;
        while ((--p)->freq == 0);
        // Each dropped symbol adds one to the escape share.
        escFreq += i;
        mc->numStats = static_cast<uint16_t>(mc->numStats - i);
        if (mc->numStats == 1) {
            // The last symbol moves into the context itself. It is copied out first because
            // freeing the array overwrites its first bytes.
            RarPpmdState tmp = *stats;
            do {
                tmp.freq = static_cast<uint8_t>(tmp.freq - (tmp.freq >> 1));
                escFreq >>= 1;
            } while (escFreq > 1);
            freeUnits(mc->stats, (oldNS + 1) >> 1);
            foundState = oneState(mc);
            *foundState = tmp;
            return;
        }
    }
    // The escape share is halved as well, rounding up, so 5 becomes 3.
    escFreq -= escFreq >> 1;
    mc->summFreq = static_cast<uint16_t>(summ + escFreq);
    int n0 = (oldNS + 1) >> 1, n1 = (mc->numStats + 1) >> 1;
    if (n0 != n1)
        mc->stats = shrinkUnits(mc->stats, n0, n1);
    foundState = states(mc->stats);
}

// Turns a successor that still points into the text into real one-symbol contexts, one for each
// order that lacks them. It collects the states along the suffix links that share upBranch, then
// builds from the shortest order to the longest. p1, when given, is the symbol's state in the
// first suffix context, which saves a search. Null means a broken link or no memory, and
// updateModel then restarts the model.
RarPpmdContext *RarPpmdModel::createSuccessors(bool skip, RarPpmdState *p1)
{
    RarPpmdContext *pc = minContext;
    uint32_t upBranch = foundState->successor;
    RarPpmdState *ps[RARPPMD_MAX_O], *p = nullptr;
    int n = 0;
    if (!skip) {
        ps[n++] = foundState;
        if (!pc->suffix)
            goto noLoop;
    }
    if (p1) {
        p = p1;
        pc = ctx(pc->suffix);
        if (!validContext(pc))
            return nullptr;
        goto loopEntry;
    }
    do {
        pc = ctx(pc->suffix);
        if (!validContext(pc))
            return nullptr;
        if (pc->numStats != 1) {
            p = findState(pc, foundState->symbol);
            if (!p)
                return nullptr;
        } else {
            p = oneState(pc);
        }
    loopEntry:
        // A different successor means that this order already has its context, so the new chain
        // can hang from it.
        if (p->successor != upBranch) {
            pc = ctx(p->successor);
            break;
        }
        if (n >= RARPPMD_MAX_O)
            return nullptr;
        ps[n++] = p;
    } while (pc->suffix);
noLoop:
    if (n == 0)
        return pc;
    if (upBranch <= heapStart || upBranch >= heapEnd || !validContext(pc))
        return nullptr;
    RarPpmdState up;
    // The text byte at upBranch is the symbol that followed last time; each new context starts
    // with it as its only symbol, and its successor is the byte after it.
    up.symbol = base[upBranch];
    up.successor = upBranch + 1;
    if (pc->numStats != 1) {
        if (off(pc) <= text)
            return nullptr;
        p = findState(pc, up.symbol);
        if (!p)
            return nullptr;
        // Estimates the new frequency from the parent's statistics, with cf the symbol's share and
        // s0 the rest. For cf = 4 and s0 = 20 the result is 1; for cf = 4 and s0 = 3 it is 1 + 16
        // / 6 = 3.
        uint32_t cf = p->freq - 1u;
        uint32_t s0 = pc->summFreq - pc->numStats - cf;
        uint32_t f;
        if (2 * cf <= s0)
            f = 5 * cf > s0;
        else
            f = s0 ? (2 * cf + 3 * s0 - 1) / (2 * s0) : 0;
        up.freq = static_cast<uint8_t>(1 + f);
    } else {
        up.freq = oneState(pc)->freq;
    }
    do {
        uint32_t c = allocContext();
        if (!c)
            return nullptr;
        RarPpmdContext *child = ctx(c);
        child->numStats = 1;
        *oneState(child) = up;
        // Each child's suffix is the context made just before it, so the links run from longer to
        // shorter orders.
        child->suffix = off(pc);
        ps[--n]->successor = c;
        pc = child;
    } while (n);
    return pc;
}

// Learns from the symbol just decoded: raises its count in the suffix context, gives it a
// successor, and adds it to each context that escaped on the way from maxContext down to
// minContext. Any failure ends in a restart, not an error.
void RarPpmdModel::updateModel()
{
    RarPpmdState fs = *foundState, *p = nullptr;
    RarPpmdContext *pc;
    uint32_t successor, ns1, ns, cf, sf, s0;
    int guard = 0;
    if (fs.freq < RARPPMD_MAX_FREQ / 4 && minContext->suffix) {
        pc = ctx(minContext->suffix);
        if (!validContext(pc))
            goto restart;
        if (pc->numStats != 1) {
            p = states(pc->stats);
            if (p->symbol != fs.symbol) {
                p = findState(pc, fs.symbol);
                if (!p || p == states(pc->stats))
                    goto restart;
                if (p[0].freq >= p[-1].freq) {
                    swapStates(&p[0], &p[-1]);
                    p--;
                }
            }
            if (p->freq < RARPPMD_MAX_FREQ - 9) {
                p->freq = static_cast<uint8_t>(p->freq + 2);
                pc->summFreq = static_cast<uint16_t>(pc->summFreq + 2);
            }
        } else {
            p = oneState(pc);
            p->freq = static_cast<uint8_t>(p->freq + (p->freq < 32));
        }
    }
    // At full order no text is needed: the contexts are made directly, and the states they follow
    // from are linked to them.
    if (!orderFall) {
        minContext = maxContext = createSuccessors(true, p);
        if (!minContext)
            goto restart;
        foundState->successor = off(minContext);
        return;
    }
    // The successor is the position just after the symbol, where the next one will be written.
    // Offsets up to text are thus raw text and higher ones are contexts, which is how the two
    // kinds are told apart.
    base[text++] = fs.symbol;
    successor = text;
    if (text >= fakeUnitsStart)
        goto restart;
    if (fs.successor) {
        if (fs.successor <= text) {
            RarPpmdContext *c = createSuccessors(false, p);
            if (!c)
                goto restart;
            fs.successor = off(c);
        }
        if (!--orderFall) {
            successor = fs.successor;
            // With full order reached the new states link to a real context, so the byte just
            // stored is given back if there are such states.
            text -= (maxContext != minContext);
        }
    } else {
        foundState->successor = successor;
        fs.successor = off(minContext);
    }
    ns = minContext->numStats;
    s0 = minContext->summFreq - ns - (fs.freq - 1u);
    // fs is a copy, so it stays usable while arrays move here. The guard bounds the walk should
    // the links form a loop.
    for (pc = maxContext; pc != minContext; pc = ctx(pc->suffix)) {
        if (++guard > 256 || !validContext(pc))
            goto restart;
        if ((ns1 = pc->numStats) != 1) {
            // Two states share a unit, so an even count means that the array is full and needs
            // another unit.
            if ((ns1 & 1) == 0) {
                uint32_t grown = expandUnits(pc->stats, ns1 >> 1);
                if (!grown)
                    goto restart;
                pc->stats = grown;
            }
            pc->summFreq = static_cast<uint16_t>(
                pc->summFreq + (2 * ns1 < ns) + 2 * ((4 * ns1 <= ns) & (pc->summFreq <= 8 * ns1)));
        } else {
            // A one-symbol context keeps its state inside itself; before a second symbol can join,
            // that state moves to a unit of its own.
            uint32_t unit = allocUnits(1);
            if (!unit)
                goto restart;
            p = states(unit);
            *p = *oneState(pc);
            pc->stats = unit;
            if (p->freq < RARPPMD_MAX_FREQ / 4 - 1)
                p->freq = static_cast<uint8_t>(p->freq * 2);
            else
                p->freq = RARPPMD_MAX_FREQ - 4;
            pc->summFreq = static_cast<uint16_t>(p->freq + initEsc + (ns > 3));
        }
        // Gives the new symbol a starting frequency of 1 to 7, in line with its share in
        // minContext. With fs.freq 2, summFreq 10 and s0 20, cf is 64 and sf is 30, so it gets 2
        // and summFreq grows by 3.
        cf = 2 * fs.freq * (pc->summFreq + 6u);
        sf = s0 + pc->summFreq;
        if (cf < 6 * sf) {
            cf = 1 + (cf > sf) + (cf >= 4 * sf);
            pc->summFreq = static_cast<uint16_t>(pc->summFreq + 3);
        } else {
            cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
            pc->summFreq = static_cast<uint16_t>(pc->summFreq + cf);
        }
        p = states(pc->stats) + ns1;
        p->successor = successor;
        p->symbol = fs.symbol;
        p->freq = static_cast<uint8_t>(cf);
        pc->numStats = static_cast<uint16_t>(++ns1);
    }
    maxContext = minContext = ctx(fs.successor);
    return;
restart:
    restartModelRare();
    // Makes afterSymbol call clearMask, which sets the counter back to 1.
    escCount = 0;
}

void RarPpmdModel::afterSymbol()
{
    // The quick path: at full order with a successor that is already a context, the model only
    // steps to it. The symbol must have been read from foundState before this call, as updateModel
    // can replace the model.
    if (!orderFall && foundState->successor > text) {
        minContext = maxContext = ctx(foundState->successor);
    } else {
        updateModel();
        if (escCount == 0)
            clearMask();
    }
}

/* ---- decoder ---- */

struct RarPpmd {
    RarPpmdModel model;
    RarPpmdGetByte get;
    void *ctx;
    bool exhausted;
    uint32_t low, code, range;
    uint32_t lowCount, highCount, scale;

    uint32_t byte()
    {
        // The end of the input reads as 0 so that the current step can finish; the flag makes the
        // next rarPpmdDecodeChar return -2.
        int c = get(ctx);
        if (c < 0) {
            exhausted = true;
            return 0;
        }
        return static_cast<uint32_t>(c) & 0xFF;
    }
    void normalize()
    {
        for (;;) {
            if ((low ^ (low + range)) >= kTop) {
                if (range >= kBot)
                    break;
                // When the range is small but straddles a top byte boundary, it is cut to end at
                // the next multiple of kBot. For low 0x12FFFFF0 and range 0x100 it becomes 0x10,
                // and the top byte can then be shifted out.
                range = (0u - low) & (kBot - 1);
            }
            code = (code << 8) | byte();
            range <<= 8;
            low <<= 8;
        }
    }
    /* The coded value's position in [0, scale); false when the range cannot be divided. */
    bool currentCount(uint32_t *count)
    {
        if (scale == 0 || range / scale == 0)
            return false;
        // Changes range as well as computing the position, so each successful call has to be
        // followed by one decode(), which multiplies by the chosen interval.
        range /= scale;
        *count = (code - low) / range;
        return true;
    }
    void decode()
    {
        low += range * lowCount;
        range *= highCount - lowCount;
    }

    bool decodeBinSymbol();
    bool decodeSymbol1();
    bool decodeSymbol2();
};

bool RarPpmd::decodeBinSymbol()
{
    RarPpmdModel &m = model;
    if (!m.validContext(m.ctx(m.minContext->suffix)) || !m.foundState)
        return false;
    uint16_t &bs = m.binSlot();
    range >>= RARPPMD_TOT_BITS;
    if (range == 0)
        return false;
    uint32_t count = (code - low) / range;
    if (count < bs) {
        // The interval is taken before binHit and binMiss, because both change the slot that bs
        // refers to.
        lowCount = 0;
        highCount = bs;
        m.binHit(bs);
    } else {
        lowCount = bs;
        highCount = RARPPMD_BIN_SCALE;
        m.binMiss(bs);
    }
    return true;
}

bool RarPpmd::decodeSymbol1()
{
    RarPpmdModel &m = model;
    RarPpmdContext *mc = m.minContext;
    scale = mc->summFreq;
    RarPpmdState *p = m.states(mc->stats);
    uint32_t count;
    // A position at or past scale cannot come from a well-formed stream, so it is reported as
    // damage.
    if (!currentCount(&count) || count >= scale)
        return false;
    uint32_t hiCnt = p->freq;
    if (count < hiCnt) {
        lowCount = 0;
        highCount = hiCnt;
        m.update1First(p, scale);
        return true;
    }
    if (!m.foundState)
        return false;
    for (uint32_t i = mc->numStats - 1; i > 0; i--) {
        hiCnt += (++p)->freq;
        if (hiCnt > count) {
            lowCount = hiCnt - p->freq;
            highCount = hiCnt;
            m.update1(p);
            return true;
        }
    }
    // What is left of summFreq above the symbol counts is the escape's interval.
    lowCount = hiCnt;
    highCount = scale;
    m.escape1();
    return true;
}

// Decodes in a context reached by an escape. Symbols already ruled out by longer contexts are
// skipped, and the escape gets the weight that makeEscFreq2 estimated, in place of the one in
// summFreq.
bool RarPpmd::decodeSymbol2()
{
    RarPpmdModel &m = model;
    RarPpmdContext *mc = m.minContext;
    int diff = mc->numStats - m.numMasked;
    if (diff <= 0)
        return false;
    unsigned seeScale;
    RarPpmdSee *see = m.makeEscFreq2(diff, &seeScale);
    RarPpmdState *ps[256];
    RarPpmdState *p = m.states(mc->stats), *end = p + mc->numStats;
    uint32_t hiCnt = 0;
    int n = 0;
    for (; p < end && n < diff; p++)
        if (m.charMask[p->symbol] != m.escCount) {
            hiCnt += p->freq;
            ps[n++] = p;
        }
    // Fewer unmasked symbols than the counts promise means that the masks and this context do not
    // match.
    if (n != diff)
        return false;
    scale = seeScale + hiCnt;
    uint32_t count;
    if (!currentCount(&count) || count >= scale)
        return false;
    if (count < hiCnt) {
        int k = 0;
        hiCnt = ps[0]->freq;
        while (hiCnt <= count)
            hiCnt += ps[++k]->freq;
        p = ps[k];
        lowCount = hiCnt - p->freq;
        highCount = hiCnt;
        see->update();
        m.update2(p);
    } else {
        lowCount = hiCnt;
        highCount = scale;
        for (int k = 0; k < n; k++)
            m.charMask[ps[k]->symbol] = m.escCount;
        // Raises the escape estimate for similar contexts by the full scale.
        see->summ = static_cast<uint16_t>(see->summ + scale);
        m.numMasked = mc->numStats;
    }
    return true;
}

RarPpmd *rarPpmdNew(const ArchiveFileOps *fops)
{
    RarPpmd *p = static_cast<RarPpmd *>(FIO_calloc(1, sizeof(RarPpmd), fops));
    if (p)
        p->model.setup(fops);
    return p;
}

void rarPpmdFree(RarPpmd *p)
{
    if (!p)
        return;
    const ArchiveFileOps *fops = p->model.fops;
    p->model.stopSubAllocator();
    FIO_free(p, fops);
}

// Reads the head of a PPMd block in this order: flags, memory size if 0x20 is set, escape
// character if 0x40 is set, then four bytes of code. Returns 1 if a model is ready, else 0.
// Without 0x20 the model of the previous block goes on, and without 0x40 *escChar keeps its value.
int rarPpmdInit(RarPpmd *p, RarPpmdGetByte get, void *ctx, int *escChar)
{
    p->get = get;
    p->ctx = ctx;
    p->exhausted = false;
    int flags = static_cast<int>(p->byte());
    bool reset = (flags & 0x20) != 0;
    int mb = 0;
    if (reset)
        mb = static_cast<int>(p->byte());
    else if (!p->model.base)
        return 0;
    if (flags & 0x40)
        *escChar = static_cast<int>(p->byte());
    p->low = p->code = 0;
    p->range = 0xFFFFFFFFu;
    for (int i = 0; i < 4; i++)
        p->code = (p->code << 8) | p->byte();
    if (reset) {
        int order = (flags & 0x1F) + 1;
        // Orders above 16 go in steps of three: a field of 16 gives 17 and so 19, and the highest,
        // 31, gives 64.
        if (order > 16)
            order = 16 + (order - 16) * 3;
        if (order == 1) {
            p->model.stopSubAllocator();
            return 0;
        }
        // The byte is one less than the size in megabytes, so the heap is at most 25 MB.
        if (mb > 24)
            mb = 24;
        if (!p->model.startSubAllocator(mb + 1))
            return 0;
        p->model.startModelRare(order);
    }
    return p->model.minContext != nullptr;
}

// Returns the next byte (0 to 255), -1 for damaged data or -2 once the input has run out. It tries
// minContext first and, while escapes leave foundState null, moves to shorter contexts; then the
// model is updated and the range refilled.
int rarPpmdDecodeChar(RarPpmd *p)
{
    RarPpmdModel &m = p->model;
    if (p->exhausted)
        return -2;
    if (!m.validContext(m.minContext))
        return -1;
    if (m.minContext->numStats != 1) {
        if (!p->decodeSymbol1())
            return -1;
    } else if (!p->decodeBinSymbol()) {
        return -1;
    }
    p->decode();
    while (!m.foundState) {
        p->normalize();
        // A suffix context with as many symbols as are masked has nothing new to offer, so it is
        // passed over without reading any code. An escape from the root has nowhere to go and
        // counts as damage.
        do {
            m.orderFall++;
            if (!m.minContext->suffix)
                return -1;
            m.minContext = m.ctx(m.minContext->suffix);
            if (!m.validContext(m.minContext))
                return -1;
        } while (m.minContext->numStats == m.numMasked);
        if (!p->decodeSymbol2())
            return -1;
        p->decode();
    }
    int symbol = m.foundState->symbol;
    m.afterSymbol();
    p->normalize();
    return symbol;
}

// Replaces the model by a small one of 1 MB and order 2, so that decoding can continue from a
// known state. If the memory cannot be had, no model is left.
void rarPpmdCleanUp(RarPpmd *p)
{
    p->model.stopSubAllocator();
    if (p->model.startSubAllocator(1))
        p->model.startModelRare(2);
}

// Frees the model's memory but keeps the decoder; the next rarPpmdInit then needs a block with the
// 0x20 flag.
void rarPpmdReset(RarPpmd *p) { p->model.stopSubAllocator(); }

size_t rarPpmdMemorySize(const RarPpmd *p) { return p->model.allocSize; }
