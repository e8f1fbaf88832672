/* The ZIP reader's decoders of the early PKWARE methods: explode (6), unshrink (1) and
 * unreduce (2-5). Each writes through a window that honours the size limit like Inflate,
 * and stops with 11 once it relies on more than 16 bytes beyond the entry's data. */
#include "installer/archive/formats/zip.h"

#include <string.h>

namespace {

/* LSB-first bit reader over the entry's compressed bytes. */
struct BitReader {
    ZipState *st;
    uint64_t bits = 0;
    unsigned count = 0;
    uint64_t fetched = 0;  /* bytes fetched, real or repeated */
    uint64_t consumed = 0; /* bits taken */

    explicit BitReader(ZipState *s) : st(s) {}

    void need(unsigned n)
    {
        while (count < n) {
            bits |= static_cast<uint64_t>(zipFetchByte(st)) << count;
            count += 8;
            fetched++;
        }
    }
    unsigned take(unsigned n)
    {
        need(n);
        unsigned v = static_cast<unsigned>(bits & ((1ull << n) - 1));
        bits >>= n;
        count -= n;
        consumed += n;
        return v;
    }
    /* Bits of real compressed data not taken yet, counting what the file still holds. */
    uint64_t realLeft() const
    {
        uint64_t real = (fetched - st->overrun + st->inLeft + st->toRead) * 8;
        return real > consumed ? real - consumed : 0;
    }
    /* More than 16 bytes past the entry's data taken. */
    bool overran() const { return consumed > (fetched - st->overrun + 16) * 8; }
    /* The next symbol of t read from inverted bits, as implode stores its codes; -1 when
     * the code is invalid. */
    int decodeInverted(const ZipTable &t)
    {
        need(16);
        uint64_t inv = ~bits;
        unsigned root = t.rootBits;
        ZipHuff e = t.slots[inv & ((1u << root) - 1)];
        unsigned used = 0;
        if (e.op == ZIPH_LINK) {
            e = t.slots[e.value + ((inv >> root) & ((1u << e.bits) - 1))];
            used = root;
        }
        if (e.op != ZIPH_SYMBOL)
            return -1;
        take(used + e.bits);
        return e.value;
    }
};

/* Output through a window of size bytes in the state's 64 KB area; matches reaching before
 * the entry's first byte give zeros there. */
struct LzWindow {
    ZipState *st;
    uint32_t size;
    uint32_t pos = 0;
    uint64_t produced = 0;

    LzWindow(ZipState *s, uint32_t windowSize) : st(s), size(windowSize) {}

    bool full()
    {
        pos = 0;
        return zipPassWindow(st, size);
    }
    bool put(unsigned char c)
    {
        st->window[pos++] = c;
        produced++;
        return pos < size || full();
    }
    /* Copies length bytes from distance back, at most what the entry still lacks. */
    bool copy(uint32_t distance, uint32_t length)
    {
        for (uint32_t i = 0; i < length && produced < st->size; i++) {
            unsigned char c = 0;
            if (distance <= produced && distance <= size)
                c = st->window[(pos + size - distance) % size];
            if (!put(c))
                return false;
        }
        return true;
    }
    /* Passes the last part on, unless it would cross the size limit. */
    int finish()
    {
        if (st->status != AERR_OK)
            return st->status;
        if (st->common.sizeLimit != 0 && st->flushed + pos > st->common.sizeLimit)
            return st->status = AERR_SIZE_LIMIT;
        if (pos > 0 && !zipPutOutput(st, st->window, pos))
            return st->status;
        return AERR_OK;
    }
};

int failWith(ZipState *st, int code)
{
    if (st->status == AERR_OK)
        st->status = code;
    return st->status;
}

/* One implode tree: the run-length coded bit lengths of n codes. */
int readImplodeTree(BitReader &in, ZipTable *t, unsigned n, unsigned rootBits)
{
    uint8_t lengths[256];
    unsigned count = in.take(8) + 1, filled = 0;
    for (unsigned i = 0; i < count; i++) {
        unsigned b = in.take(8);
        unsigned repeat = (b >> 4) + 1, len = (b & 15) + 1;
        if (filled + repeat > n)
            return AERR_BAD_DATA;
        memset(lengths + filled, static_cast<int>(len), repeat);
        filled += repeat;
    }
    if (filled != n || in.overran())
        return AERR_BAD_DATA;
    int rc = zipBuildTable(t, lengths, n, rootBits, in.st->common.fops);
    if (rc == BUILD_MEMORY)
        return AERR_MEMORY;
    return rc == BUILD_COMPLETE ? AERR_OK : AERR_BAD_DATA;
}

} // namespace

int zipExplode(ZipState *st)
{
    BitReader in(st);
    LzWindow out(st, 32768);
    st->flushed = 0;
    bool bigDictionary = (st->flags & 2) != 0, literalTree = (st->flags & 4) != 0;
    unsigned lowBits = bigDictionary ? 7 : 6;
    unsigned minMatch = literalTree ? 3 : 2;
    unsigned distRoot = st->packedSize > 200000 ? 8 : 7;
    int rc = AERR_OK;
    /* the literal tree uses the table otherwise holding the Deflate literals */
    if (literalTree)
        rc = readImplodeTree(in, &st->lit, 256, 9);
    if (rc == AERR_OK)
        rc = readImplodeTree(in, &st->lens, 64, 7);
    if (rc == AERR_OK)
        rc = readImplodeTree(in, &st->dist, 64, distRoot);
    if (rc != AERR_OK)
        return failWith(st, rc);
    while (out.produced < st->size) {
        if (in.overran())
            return failWith(st, AERR_BAD_DATA);
        if (in.take(1)) {
            int c = literalTree ? in.decodeInverted(st->lit) : static_cast<int>(in.take(8));
            if (c < 0)
                return failWith(st, AERR_BAD_DATA);
            if (!out.put(static_cast<unsigned char>(c)))
                return st->status;
            continue;
        }
        uint32_t low = in.take(lowBits);
        int high = in.decodeInverted(st->dist);
        if (high < 0)
            return failWith(st, AERR_BAD_DATA);
        int len = in.decodeInverted(st->lens);
        if (len < 0)
            return failWith(st, AERR_BAD_DATA);
        uint32_t length = static_cast<uint32_t>(len) + minMatch;
        if (len == 63)
            length += in.take(8);
        uint32_t distance = (static_cast<uint32_t>(high) << lowBits) + low + 1;
        if (!out.copy(distance, length))
            return st->status;
    }
    return out.finish();
}

namespace {

const int16_t kFreeCode = -1;
const unsigned kShrinkCodes = 8192;

bool shrinkArrays(ZipState *st)
{
    const ArchiveFileOps *fops = st->common.fops;
    if (!st->shrinkParent) {
        st->shrinkParent =
            static_cast<int16_t *>(FIO_malloc(kShrinkCodes * sizeof(int16_t), fops));
        st->shrinkValue = static_cast<unsigned char *>(FIO_malloc(kShrinkCodes, fops));
        st->shrinkStack = static_cast<unsigned char *>(FIO_malloc(kShrinkCodes, fops));
    }
    return st->shrinkParent && st->shrinkValue && st->shrinkStack;
}

/* Frees every code above 256 that is no other code's prefix. */
void partialClear(int16_t *parent)
{
    static_assert(kShrinkCodes % 8 == 0, "bit set of whole bytes");
    unsigned char isPrefix[kShrinkCodes / 8];
    memset(isPrefix, 0, sizeof isPrefix);
    for (unsigned c = 257; c < kShrinkCodes; c++)
        if (parent[c] > 256)
            isPrefix[parent[c] >> 3] |= static_cast<unsigned char>(1u << (parent[c] & 7));
    for (unsigned c = 257; c < kShrinkCodes; c++)
        if (!(isPrefix[c >> 3] & (1u << (c & 7))))
            parent[c] = kFreeCode;
}

unsigned nextFree(const int16_t *parent, unsigned from)
{
    while (from < kShrinkCodes && parent[from] != kFreeCode)
        from++;
    return from;
}

} // namespace

int zipUnshrink(ZipState *st)
{
    if (!shrinkArrays(st))
        return failWith(st, AERR_MEMORY);
    int16_t *parent = st->shrinkParent;
    unsigned char *value = st->shrinkValue, *stack = st->shrinkStack;
    for (unsigned c = 0; c < kShrinkCodes; c++) {
        parent[c] = c < 256 ? static_cast<int16_t>(c) : kFreeCode;
        value[c] = static_cast<unsigned char>(c & 0xFF);
    }
    parent[256] = 256; /* the escape is never free and never a prefix */
    BitReader in(st);
    /* the window is only the staging area: shrink has no distances */
    LzWindow out(st, ZIP_WINDOW);
    st->flushed = 0;
    unsigned codeSize = 9, freeCode = 257;
    if (in.realLeft() < codeSize)
        return out.finish();
    unsigned oldCode = in.take(codeSize);
    if (oldCode > 255)
        return failWith(st, AERR_BAD_DATA);
    unsigned char first = static_cast<unsigned char>(oldCode);
    if (!out.put(first))
        return st->status;
    while (in.realLeft() >= codeSize) {
        unsigned code = in.take(codeSize);
        if (code == 256) {
            if (in.realLeft() < codeSize)
                break;
            unsigned sub = in.take(codeSize);
            if (sub == 1) {
                if (++codeSize > 13)
                    return failWith(st, AERR_BAD_DATA);
            } else if (sub == 2) {
                partialClear(parent);
                freeCode = nextFree(parent, 257);
            } else {
                return failWith(st, AERR_BAD_DATA);
            }
            continue;
        }
        unsigned sp = kShrinkCodes, walk = code;
        if (parent[code] == kFreeCode) {
            /* the code the decoder is about to define: the previous string and its first
             * byte again */
            if (code != freeCode)
                return failWith(st, AERR_BAD_DATA);
            stack[--sp] = first;
            walk = oldCode;
        }
        while (walk > 255) {
            if (sp == 0)
                return failWith(st, AERR_BAD_DATA);
            stack[--sp] = value[walk];
            walk = static_cast<unsigned>(parent[walk]);
            if (walk == 256 || parent[walk] == kFreeCode)
                return failWith(st, AERR_BAD_DATA);
        }
        if (sp == 0)
            return failWith(st, AERR_BAD_DATA);
        stack[--sp] = static_cast<unsigned char>(walk);
        first = stack[sp];
        for (unsigned i = sp; i < kShrinkCodes; i++)
            if (!out.put(stack[i]))
                return st->status;
        if (freeCode < kShrinkCodes) {
            parent[freeCode] = static_cast<int16_t>(oldCode);
            value[freeCode] = first;
            freeCode = nextFree(parent, freeCode + 1);
        }
        oldCode = code;
    }
    /* the data end marks the entry's end: less than the declared size means it was cut */
    if (out.produced < st->size)
        return failWith(st, AERR_BAD_DATA);
    return out.finish();
}

int zipUnreduce(ZipState *st)
{
    static const unsigned kLenMask[5] = {0, 0x7F, 0x3F, 0x1F, 0x0F};
    static const unsigned kDistShift[5] = {0, 7, 6, 5, 4};
    unsigned factor = st->method - 1u;
    if (factor < 1 || factor > 4)
        return failWith(st, AERR_METHOD);
    BitReader in(st);
    LzWindow out(st, 16384);
    st->flushed = 0;
    unsigned char followers[256][64];
    unsigned char setSize[256];
    for (int x = 255; x >= 0; x--) {
        setSize[x] = static_cast<unsigned char>(in.take(6));
        for (unsigned i = 0; i < setSize[x]; i++)
            followers[x][i] = static_cast<unsigned char>(in.take(8));
    }
    unsigned last = 0, state = 0, length = 0, v = 0;
    while (out.produced < st->size) {
        if (in.overran())
            return failWith(st, AERR_BAD_DATA);
        unsigned c;
        if (setSize[last] == 0 || in.take(1)) {
            c = in.take(8);
        } else {
            unsigned bits = 1;
            while ((1u << bits) < setSize[last])
                bits++;
            unsigned index = in.take(bits);
            if (index >= setSize[last])
                return failWith(st, AERR_BAD_DATA);
            c = followers[last][index];
        }
        bool ok = true;
        switch (state) {
        case 0:
            if (c != 144)
                ok = out.put(static_cast<unsigned char>(c));
            else
                state = 1;
            break;
        case 1:
            if (c == 0) {
                ok = out.put(144);
                state = 0;
            } else {
                v = c;
                length = v & kLenMask[factor];
                state = length == kLenMask[factor] ? 2 : 3;
            }
            break;
        case 2:
            length += c;
            state = 3;
            break;
        default: {
            uint32_t distance = ((v >> kDistShift[factor]) << 8) + c + 1;
            ok = out.copy(distance, length + 3);
            state = 0;
            break;
        }
        }
        if (!ok)
            return st->status;
        last = c;
    }
    return out.finish();
}
