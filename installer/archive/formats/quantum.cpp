/* Quantum data blocks: an adaptive arithmetic coder over frequency-sorted models, selecting
 * literals and matches that are copied in a ring of the folder's window size. */
#include "installer/archive/formats/cab_decoders.h"

namespace {

const unsigned kMaxEntries = 64;     /* the largest model: one quarter of the literals */
const unsigned kLengthSymbols = 27;
const unsigned kPositionSlots = 42;  /* enough for 21 window bits */
const uint32_t kRescaleAt = 3800;
const unsigned kFirstRebuild = 4;    /* rescales until the first rebuild by frequency */
const unsigned kRebuildEvery = 50;
/* Bits the coder may read beyond a block's data: its 16-bit code register reaches past the
 * last coded bit. More means the block was cut short. */
const uint64_t kSlackBits = 16;

/* Position slots and length symbols: a base and the count of raw extra bits that follow. */
struct Tables {
    uint8_t posExtra[kPositionSlots];
    uint32_t posBase[kPositionSlots];
    uint8_t lenExtra[kLengthSymbols];
    uint16_t lenBase[kLengthSymbols];
    Tables()
    {
        uint32_t b = 0;
        for (unsigned s = 0; s < kPositionSlots; s++) {
            posExtra[s] = static_cast<uint8_t>(s < 2 ? 0 : s / 2 - 1);
            posBase[s] = b;
            b += 1u << posExtra[s];
        }
        b = 0;
        for (unsigned s = 0; s < kLengthSymbols; s++) {
            lenExtra[s] = static_cast<uint8_t>(s < 6 || s == 26 ? 0 : (s - 2) / 4);
            lenBase[s] = static_cast<uint16_t>(b);
            b += 1u << lenExtra[s];
        }
    }
};
const Tables kTables;

/* One adaptive model: entries kept in order of falling frequency, cum[i] the summed
 * frequency of entries i and after (cum[entries] = 0), so cum[0] is the total. */
struct Model {
    unsigned entries;
    unsigned rescalesLeft;
    uint16_t sym[kMaxEntries];
    uint16_t cum[kMaxEntries + 1];
};

void modelInit(Model *m, unsigned first, unsigned entries)
{
    m->entries = entries;
    m->rescalesLeft = kFirstRebuild;
    for (unsigned i = 0; i < entries; i++) {
        m->sym[i] = static_cast<uint16_t>(first + i);
        m->cum[i] = static_cast<uint16_t>(entries - i);
    }
    m->cum[entries] = 0;
}

/* Halves the frequencies, keeping every entry above zero; every so often the entries are
 * also re-sorted by frequency. */
void modelRescale(Model *m)
{
    unsigned n = m->entries;
    if (--m->rescalesLeft > 0) {
        for (unsigned i = n; i-- > 0;) {
            m->cum[i] = static_cast<uint16_t>(m->cum[i] >> 1);
            if (m->cum[i] <= m->cum[i + 1])
                m->cum[i] = static_cast<uint16_t>(m->cum[i + 1] + 1);
        }
        return;
    }
    m->rescalesLeft = kRebuildEvery;
    for (unsigned i = 0; i < n; i++)
        m->cum[i] = static_cast<uint16_t>((m->cum[i] - m->cum[i + 1] + 1) >> 1);
    for (unsigned i = 0; i + 1 < n; i++) {
        for (unsigned j = i + 1; j < n; j++) {
            if (m->cum[i] < m->cum[j]) {
                uint16_t f = m->cum[i], s = m->sym[i];
                m->cum[i] = m->cum[j];
                m->sym[i] = m->sym[j];
                m->cum[j] = f;
                m->sym[j] = s;
            }
        }
    }
    for (unsigned i = n; i-- > 0;)
        m->cum[i] = static_cast<uint16_t>(m->cum[i] + m->cum[i + 1]);
}

} // namespace

struct QuantumState {
    unsigned windowBits;
    uint32_t windowSize;
    /* the arithmetic coder: 16-bit low, high and code registers */
    uint32_t low, high, code;
    const unsigned char *in;
    uint32_t inLen;
    uint32_t inPos;            /* bytes fetched; past inLen when the input ran out */
    uint32_t bitBuf;
    unsigned bitCount;
    uint32_t produced;
    OutputRing ring;
    const ArchiveFileOps *fops;
    Model selector;            /* 0-3 literal quarter, 4 and 5 short matches, 6 longer */
    Model literal[4];
    Model position[3];         /* matches of length 3, 4 and longer */
    Model length;
};

namespace {

/* Most-significant-first bits from bytes; past the input the reader supplies zeros. */
uint32_t getBits(QuantumState *st, unsigned n)
{
    if (n == 0)
        return 0;
    while (st->bitCount < n) {
        uint32_t byte = st->inPos < st->inLen ? st->in[st->inPos] : 0;
        st->inPos++;
        st->bitBuf = (st->bitBuf << 8) | byte;
        st->bitCount += 8;
    }
    st->bitCount -= n;
    return (st->bitBuf >> st->bitCount) & ((1u << n) - 1);
}

/* Bits taken beyond the block's data. */
uint64_t bitsOver(const QuantumState *st)
{
    uint64_t used = static_cast<uint64_t>(st->inPos) * 8 - st->bitCount;
    uint64_t have = static_cast<uint64_t>(st->inLen) * 8;
    return used > have ? used - have : 0;
}

/* Decodes one symbol of m and adapts the model; -1 when the code register lies outside the
 * coder's interval (never for a consistent state, checked all the same). */
int decodeSymbol(QuantumState *st, Model *m)
{
    uint32_t range = st->high - st->low + 1;
    uint32_t total = m->cum[0];
    if (st->code < st->low || st->code > st->high)
        return -1;
    uint32_t target = ((st->code - st->low + 1) * total - 1) / range;
    if (target >= total)
        return -1;
    unsigned i = 1;
    while (i < m->entries && m->cum[i] > target)
        i++;
    unsigned idx = i - 1;
    int sym = m->sym[idx];
    st->high = st->low + m->cum[idx] * range / total - 1;
    st->low = st->low + m->cum[i] * range / total;
    for (unsigned j = 0; j <= idx; j++)
        m->cum[j] = static_cast<uint16_t>(m->cum[j] + 8);
    if (m->cum[0] > kRescaleAt)
        modelRescale(m);
    for (;;) {
        if ((st->low ^ st->high) & 0x8000) {
            /* the interval straddles the middle: widen it when it is close around it */
            if (!(st->low & 0x4000) || (st->high & 0x4000))
                break;
            st->code ^= 0x4000;
            st->low &= 0x3FFF;
            st->high |= 0x4000;
        }
        st->low = (st->low << 1) & 0xFFFF;
        st->high = ((st->high << 1) | 1) & 0xFFFF;
        st->code = ((st->code << 1) | getBits(st, 1)) & 0xFFFF;
    }
    return sym;
}

void resetModels(QuantumState *st)
{
    unsigned slots = 2 * st->windowBits;
    modelInit(&st->selector, 0, 7);
    for (unsigned k = 0; k < 4; k++)
        modelInit(&st->literal[k], 64 * k, 64);
    modelInit(&st->position[0], 0, slots < 24 ? slots : 24);
    modelInit(&st->position[1], 0, slots < 36 ? slots : 36);
    modelInit(&st->position[2], 0, slots);
    modelInit(&st->length, 0, kLengthSymbols);
}

} // namespace

int quantumCreate(QuantumState **out, unsigned windowBits, const ArchiveFileOps *fops)
{
    *out = nullptr;
    if (windowBits < 15 || windowBits > 21)
        return AERR_BAD_DATA;
    QuantumState *st = static_cast<QuantumState *>(FIO_calloc(1, sizeof(QuantumState), fops));
    if (!st)
        return AERR_MEMORY;
    st->fops = fops;
    *out = st;
    return AERR_OK;
}

void quantumDestroy(QuantumState *st, const ArchiveFileOps *fops)
{
    if (!st)
        return;
    ringDestroy(&st->ring, fops);
    FIO_free(st, fops);
}

int quantumReset(QuantumState *st, unsigned windowBits)
{
    if (windowBits < 15 || windowBits > 21)
        return AERR_BAD_DATA;
    /* each folder brings its own window size: the models and the ring follow it */
    st->windowBits = windowBits;
    st->windowSize = 1u << windowBits;
    resetModels(st);
    return ringReset(&st->ring, st->windowSize, st->fops) == 0 ? AERR_OK : AERR_MEMORY;
}

int quantumDecodeBlock(QuantumState *st, const unsigned char *in, uint32_t len,
                       unsigned char *out, uint32_t n)
{
    if (!st || !st->ring.buf)
        return AERR_HANDLE;
    if (n > CAB_FRAME)
        return AERR_BAD_DATA;
    st->in = in;
    st->inLen = len;
    st->inPos = 0;
    st->bitBuf = 0;
    st->bitCount = 0;
    st->produced = 0;
    /* the coder starts afresh in every block; models and window carry on */
    st->low = 0;
    st->high = 0xFFFF;
    st->code = getBits(st, 16);
    OutputRing *r = &st->ring;
    while (st->produced < n) {
        int sel = decodeSymbol(st, &st->selector);
        if (sel < 0 || sel > 6)
            return AERR_BAD_DATA;
        if (sel < 4) {
            int lit = decodeSymbol(st, &st->literal[sel]);
            if (lit < 0)
                return AERR_BAD_DATA;
            ringPutByte(r, static_cast<unsigned char>(lit));
            st->produced++;
            continue;
        }
        uint32_t length = sel == 4 ? 3 : 4;
        if (sel == 6) {
            int ls = decodeSymbol(st, &st->length);
            if (ls < 0)
                return AERR_BAD_DATA;
            length = kTables.lenBase[ls] + getBits(st, kTables.lenExtra[ls]) + 5;
        }
        int slot = decodeSymbol(st, &st->position[sel - 4]);
        if (slot < 0)
            return AERR_BAD_DATA;
        uint32_t distance = kTables.posBase[slot] + getBits(st, kTables.posExtra[slot]) + 1;
        /* a match may neither reach beyond the window nor run past the block's end */
        if (distance > st->windowSize || length > n - st->produced ||
            ringCopyMatch(r, distance, length) != 0)
            return AERR_BAD_DATA;
        st->produced += length;
    }
    if (bitsOver(st) > kSlackBits)
        return AERR_BAD_DATA;
    if (ringLast(r, out, n, CAB_FRAME) != 0)
        return AERR_BAD_DATA;
    return AERR_OK;
}
