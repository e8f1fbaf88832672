/* The output ring of the cabinet decoders and the canonical Huffman tables of MSZIP and LZX. */
#include "installer/archive/formats/cab_decoders.h"

#include <string.h>

int ringCreate(OutputRing *r, uint32_t size, const ArchiveFileOps *fops)
{
    if (size == 0 || !fops)
        return -1;
    r->buf = static_cast<unsigned char *>(FIO_calloc(1, size, fops));
    if (!r->buf) {
        r->size = 0;
        return -2;
    }
    r->size = size;
    r->pos = 0;
    r->wraps = 0;
    return 0;
}

void ringDestroy(OutputRing *r, const ArchiveFileOps *fops)
{
    FIO_free(r->buf, fops);
    r->buf = nullptr;
    r->size = r->pos = r->wraps = 0;
}

int ringReset(OutputRing *r, uint32_t size, const ArchiveFileOps *fops)
{
    if (r->buf && r->size != size)
        ringDestroy(r, fops);
    if (!r->buf)
        return ringCreate(r, size, fops);
    memset(r->buf, 0, r->size);
    r->pos = 0;
    r->wraps = 0;
    return 0;
}

void ringPut(OutputRing *r, const unsigned char *bytes, uint32_t n)
{
    while (n > 0) {
        uint32_t room = r->size - r->pos;
        uint32_t take = n < room ? n : room;
        memcpy(r->buf + r->pos, bytes, take);
        bytes += take;
        n -= take;
        r->pos += take;
        if (r->pos == r->size) {
            r->pos = 0;
            r->wraps++;
        }
    }
}

int ringCopyMatch(OutputRing *r, uint32_t distance, uint32_t length)
{
    if (distance == 0 || distance > r->size || length > r->size)
        return -1;
    uint32_t src = r->pos >= distance ? r->pos - distance : r->pos + r->size - distance;
    unsigned char *b = r->buf;
    uint32_t size = r->size, dst = r->pos;
    /* fast path: neither side wraps and they do not overlap */
    if (r->pos >= distance && distance >= length && dst + length < size) {
        memcpy(b + dst, b + src, length);
        r->pos = dst + length;
        return 0;
    }
    while (length-- > 0) {
        b[dst] = b[src];
        if (++src == size)
            src = 0;
        if (++dst == size) {
            dst = 0;
            r->wraps++;
        }
    }
    r->pos = dst;
    return 0;
}

int ringCopyOut(const OutputRing *r, uint32_t position, unsigned char *out, uint32_t n)
{
    if (n > r->size || position >= r->size)
        return -1;
    uint32_t first = r->size - position;
    if (first > n)
        first = n;
    memcpy(out, r->buf + position, first);
    memcpy(out + first, r->buf, n - first);
    return 0;
}

int ringLast(const OutputRing *r, unsigned char *out, uint32_t n, uint32_t max)
{
    if (n > max || n > r->size)
        return -1;
    uint32_t start = r->pos >= n ? r->pos - n : r->pos + r->size - n;
    return ringCopyOut(r, start, out, n);
}

int ringWrite(const OutputRing *r, uint32_t position, uint32_t n, void *file,
              const ArchiveFileOps *fops)
{
    if (n > r->size || position >= r->size)
        return -2;
    uint32_t first = r->size - position;
    if (first > n)
        first = n;
    if (FIO_fwrite(r->buf + position, 1, first, file, fops) != first)
        return -3;
    if (n > first && FIO_fwrite(r->buf, 1, n - first, file, fops) != n - first)
        return -3;
    return 0;
}

namespace {

uint32_t reverseBits(uint32_t code, unsigned len)
{
    uint32_t r = 0;
    for (unsigned i = 0; i < len; i++) {
        r = (r << 1) | (code & 1);
        code >>= 1;
    }
    return r;
}

} // namespace

int huffBuild(CabHuff *h, const uint8_t *lengths, unsigned n, unsigned fastBits, bool msbFirst)
{
    if (n > HUFF_MAX_SYMBOLS || fastBits == 0 || fastBits > HUFF_MAX_FAST)
        return -1;
    h->fastBits = fastBits;
    h->n = n;
    memset(h->count, 0, sizeof h->count);
    for (unsigned s = 0; s < n; s++) {
        if (lengths[s] > 16)
            return -1;
        h->count[lengths[s]]++;
    }
    h->count[0] = 0;
    int left = 1;
    for (unsigned len = 1; len <= 16; len++) {
        left <<= 1;
        left -= h->count[len];
        if (left < 0)
            return -1;
    }
    uint16_t offs[18];
    offs[1] = 0;
    for (unsigned len = 1; len <= 16; len++)
        offs[len + 1] = static_cast<uint16_t>(offs[len] + h->count[len]);
    h->empty = offs[17] == 0;
    for (unsigned s = 0; s < n; s++)
        if (lengths[s] != 0)
            h->symbols[offs[lengths[s]]++] = static_cast<uint16_t>(s);
    memset(h->fast, 0, sizeof(uint16_t) << fastBits);
    /* canonical codes in (length, symbol) order, as the symbols array lists them */
    uint32_t code = 0;
    unsigned index = 0;
    for (unsigned len = 1; len <= fastBits; len++) {
        for (unsigned k = 0; k < h->count[len]; k++, index++, code++) {
            uint16_t slot = static_cast<uint16_t>((h->symbols[index] << 4) | len);
            unsigned fill = 1u << (fastBits - len);
            if (msbFirst) {
                uint32_t base = code << (fastBits - len);
                for (unsigned f = 0; f < fill; f++)
                    h->fast[base + f] = slot;
            } else {
                uint32_t rev = reverseBits(code, len);
                for (unsigned f = 0; f < fill; f++)
                    h->fast[rev | (f << len)] = slot;
            }
        }
        code <<= 1;
    }
    return 0;
}

int huffDecode(const CabHuff *h, uint32_t bits, bool msbFirst, unsigned *len)
{
    uint32_t idx = msbFirst ? (bits >> (16 - h->fastBits)) & ((1u << h->fastBits) - 1)
                            : bits & ((1u << h->fastBits) - 1);
    uint16_t slot = h->fast[idx];
    if (slot != 0) {
        *len = slot & 15;
        return slot >> 4;
    }
    /* longer codes: walk the code space one length at a time */
    int code = 0, first = 0, index = 0;
    for (unsigned l = 1; l <= 16; l++) {
        unsigned bit = msbFirst ? (bits >> (16 - l)) & 1 : (bits >> (l - 1)) & 1;
        code |= static_cast<int>(bit);
        int count = h->count[l];
        if (code - first < count) {
            *len = l;
            return h->symbols[index + code - first];
        }
        index += count;
        first += count;
        first <<= 1;
        code <<= 1;
    }
    return -1;
}
