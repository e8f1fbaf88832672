/* "-lh2-" and "-lh3-": 8 KB dictionaries whose literals and lengths share one alphabet of 286
 * codes (the last one followed by eight bits for the long lengths) and whose distances are
 * sent as a code for their upper seven bits and six plain bits. "-lh2-" codes both with
 * adaptive Huffman trees; "-lh3-" sends static tables ahead of each block of codes. */
#include "installer/archive/formats/lzh_legacy.h"

#include <string.h>

#include "installer/archive/archive.h"
#include "installer/archive/archive_util.h"

namespace {

const unsigned kSymbols = 286;          /* literals, lengths 3 to 31, the escape */
const unsigned kEscape = kSymbols - 1;  /* eight more bits: lengths 32 to 287 */
const unsigned kLengthBase = 256 - 3;   /* symbol minus this is the match length */
const unsigned kMaxNodes = 2 * kSymbols - 1;
const unsigned kPositions = 128;        /* upper seven bits of a distance below 8192 */
const unsigned kPositionNodes = 2 * kPositions - 1;
const unsigned kDicBits = 13;

/* ---- adaptive Huffman trees ----
 * Nodes are numbered from the root (0) down, counts never rising with the number, and the
 * two children of a node sit next to each other. Nodes of equal count form a block whose
 * lowest-numbered node leads it: a node about to be counted first trades places with its
 * block's leader, so the order holds after the increment. */

const uint32_t kRebuildAt = 0x8000;
const uint32_t kRootMark = 0xFFFF; /* the position tree's root count, outside every block */

struct Tree {
    unsigned end; /* nodes in use */
    uint32_t freq[kMaxNodes];
    int32_t child[kMaxNodes]; /* inner node: the higher-numbered child; leaf: ~symbol */
    uint16_t parent[kMaxNodes];
    uint16_t leaf[kSymbols];  /* node of each symbol */
    uint16_t block[kMaxNodes];
    uint16_t leader[kMaxNodes]; /* per block */
    uint16_t spare[kMaxNodes];  /* unused block numbers */
    unsigned nSpare;
};

uint16_t newBlock(Tree *t, unsigned leader)
{
    uint16_t b = t->spare[--t->nSpare];
    t->leader[b] = static_cast<uint16_t>(leader);
    return b;
}

void relink(Tree *t, unsigned node)
{
    int32_t c = t->child[node];
    if (c < 0)
        t->leaf[~c] = static_cast<uint16_t>(node);
    else
        t->parent[c] = t->parent[c - 1] = static_cast<uint16_t>(node);
}

/* Parents, leaves and blocks from the counts and children. The root joins no block. */
void linkTree(Tree *t)
{
    t->nSpare = kMaxNodes;
    for (unsigned i = 0; i < kMaxNodes; i++)
        t->spare[i] = static_cast<uint16_t>(kMaxNodes - 1 - i);
    for (unsigned i = 0; i < t->end; i++) {
        relink(t, i);
        if (i > 1 && t->freq[i] == t->freq[i - 1])
            t->block[i] = t->block[i - 1];
        else
            t->block[i] = newBlock(t, i);
    }
}

void startChars(Tree *t)
{
    t->end = kMaxNodes;
    for (unsigned s = 0; s < kSymbols; s++) {
        t->freq[kMaxNodes - 1 - s] = 1;
        t->child[kMaxNodes - 1 - s] = ~static_cast<int32_t>(s);
    }
    for (int j = kSymbols - 2, i = kMaxNodes - 1; j >= 0; j--, i -= 2) {
        t->freq[j] = t->freq[i] + t->freq[i - 1];
        t->child[j] = i;
    }
    linkTree(t);
}

/* Halves the leaves' counts and builds the tree again from the bottom: each pair of the
 * lowest nodes gets a parent placed above the leaves of its count or less. */
void rebuild(Tree *t)
{
    int n = 0;
    for (unsigned i = 0; i < t->end; i++) {
        if (t->child[i] < 0) {
            t->freq[n] = (t->freq[i] + 1) / 2;
            t->child[n] = t->child[i];
            n++;
        }
    }
    int j = n - 1, i = static_cast<int>(t->end) - 1, l = i - 1;
    while (i >= 0 && l >= 0) {
        for (; i >= l && j >= 0; i--, j--) {
            t->freq[i] = t->freq[j];
            t->child[i] = t->child[j];
        }
        uint32_t f = t->freq[l] + t->freq[l + 1];
        int k = 0;
        while (k <= j && f < t->freq[k])
            k++;
        for (; j >= k; i--, j--) {
            t->freq[i] = t->freq[j];
            t->child[i] = t->child[j];
        }
        t->freq[i] = f;
        t->child[i] = l + 1;
        i--;
        l -= 2;
    }
    linkTree(t);
}

/* Counts node p once more: it first changes places with its block's leader. Returns where
 * the node now is. */
unsigned swapInc(Tree *t, unsigned p)
{
    uint16_t b = t->block[p];
    unsigned q = t->leader[b];
    if (q != p) {
        int32_t c = t->child[p];
        t->child[p] = t->child[q];
        t->child[q] = c;
        relink(t, p);
        relink(t, q);
        p = q;
    }
    if (p + 1 < t->end && t->block[p + 1] == b)
        t->leader[b] = static_cast<uint16_t>(p + 1);
    else
        t->spare[t->nSpare++] = b;
    t->freq[p]++;
    if (p > 1 && t->freq[p - 1] == t->freq[p])
        t->block[p] = t->block[p - 1];
    else
        t->block[p] = newBlock(t, p);
    return p;
}

/* Counts a symbol on its way up, the root excepted. */
void countSymbol(Tree *t, unsigned sym)
{
    unsigned q = t->leaf[sym];
    while (q != 0)
        q = t->parent[swapInc(t, q)];
}

/* The symbol whose path the next bits give, -1 when the tree is damaged. */
int walk(const Tree *t, LhBits *bits)
{
    unsigned node = 0;
    for (unsigned depth = 0; t->child[node] >= 0; depth++) {
        if (depth >= t->end)
            return -1;
        node = static_cast<unsigned>(t->child[node]) - lhGetBits(bits, 1);
    }
    return ~t->child[node];
}

/* The distance tree starts with one code and grows a code for each further 64 bytes of
 * output, up to the dictionary's size; a grown code starts with a count of 0. */
struct Adaptive8k {
    Tree chars;
    Tree pos;
    uint32_t posTotal; /* codes counted since the last rebuild, the root's count */
    uint64_t nextGrowth;
};

void countPosition(Adaptive8k *m, unsigned sym)
{
    Tree *t = &m->pos;
    if (m->posTotal == kRebuildAt && t->end > 1) {
        rebuild(t);
        m->posTotal = t->freq[0];
        t->freq[0] = kRootMark;
    }
    countSymbol(t, sym);
    m->posTotal++;
}

/* The last node, the lowest leaf, becomes the parent of itself and of the new code. */
void growPositions(Adaptive8k *m, unsigned sym)
{
    Tree *t = &m->pos;
    unsigned last = t->end - 1, r = last + 1, q = last + 2;
    if (q >= kPositionNodes || sym >= kPositions)
        return;
    t->child[r] = t->child[last];
    t->freq[r] = t->freq[last];
    t->block[r] = t->block[last];
    t->child[q] = ~static_cast<int32_t>(sym);
    t->freq[q] = 0;
    t->child[last] = static_cast<int32_t>(q);
    t->end += 2;
    if (last == 0) {
        t->freq[0] = kRootMark;
        t->leader[t->block[0]] = 1;
        t->block[0] = newBlock(t, 0);
    }
    relink(t, last);
    relink(t, r);
    relink(t, q);
    t->block[q] = newBlock(t, q);
    countPosition(m, sym);
}

struct AdaptiveModel {
    Adaptive8k *m;

    int symbol(LhBits *bits)
    {
        Tree *t = &m->chars;
        int c = walk(t, bits);
        if (c < 0)
            return -1;
        if (t->freq[0] == kRebuildAt)
            rebuild(t);
        t->freq[0]++;
        countSymbol(t, static_cast<unsigned>(c));
        if (c == static_cast<int>(kEscape))
            c += static_cast<int>(lhGetBits(bits, 8));
        return c;
    }

    /* produced: the bytes written before this match */
    int32_t distance(LhBits *bits, uint64_t produced)
    {
        while (produced > m->nextGrowth) {
            growPositions(m, static_cast<unsigned>(m->nextGrowth / 64));
            m->nextGrowth += 64;
            if (m->nextGrowth >= (1u << kDicBits))
                m->nextGrowth = UINT64_MAX;
        }
        int p = walk(&m->pos, bits);
        if (p < 0)
            return -1;
        countPosition(m, static_cast<unsigned>(p));
        return static_cast<int32_t>((static_cast<unsigned>(p) << 6) | lhGetBits(bits, 6));
    }
};

/* ---- static tables per block ---- */

struct Static8k {
    uint32_t blockLeft;
    bool singleChar, singlePos;
    bool noPos; /* a table without codes: a block of literals only */
    uint16_t oneChar, onePos;
    unsigned char cLen[kSymbols];
    unsigned char pLen[kPositions];
    uint16_t cTable[4096];
    uint16_t pTable[256];
    uint16_t cLeft[kMaxNodes], cRight[kMaxNodes];
    uint16_t pLeft[kPositionNodes], pRight[kPositionNodes];
};

/* Follows the tree below a table slot whose value is a node (>= nchar); mask is the first
 * bit of the 16-bit lookahead after the table's bits. -1 when the code leads nowhere. */
int followTree(const uint16_t *left, const uint16_t *right, unsigned treeSize, unsigned j,
               unsigned nchar, unsigned peek16, unsigned mask)
{
    while (j >= nchar) {
        if (mask == 0 || j >= treeSize)
            return -1;
        j = (peek16 & mask) ? right[j] : left[j];
        mask >>= 1;
    }
    return static_cast<int>(j);
}

/* Code lengths of one table; three leading lengths of 1 announce a single code, sent in
 * codeBits bits and then read with no bits at all. */
int readLengths(LhBits *b, unsigned char *lens, unsigned n, bool flagged, unsigned codeBits,
                bool *single, uint16_t *one)
{
    *single = false;
    for (unsigned i = 0; i < n;) {
        if (flagged)
            lens[i] = static_cast<unsigned char>(lhGetBits(b, 1) ? lhGetBits(b, 4) + 1 : 0);
        else
            lens[i] = static_cast<unsigned char>(lhGetBits(b, 4));
        if (++i == 3 && lens[0] == 1 && lens[1] == 1 && lens[2] == 1) {
            unsigned c = lhGetBits(b, codeBits);
            if (c >= n)
                return AERR_BAD_TABLE;
            *single = true;
            *one = static_cast<uint16_t>(c);
            return AERR_OK;
        }
    }
    return AERR_OK;
}

bool anyCode(const unsigned char *lens, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        if (lens[i] != 0)
            return true;
    return false;
}

/* The distance table used when a block sends none: 1 code of 2 bits, 2 of 4, 3 of 5, 7 of
 * 6, 18 of 7, 47 of 8 and 50 of 9 bits. */
void fixedPositionLengths(unsigned char *lens)
{
    static const unsigned char kCounts[10] = {0, 0, 1, 0, 2, 3, 7, 18, 47, 50};
    unsigned p = 0;
    for (unsigned len = 0; len < 10; len++)
        for (unsigned k = 0; k < kCounts[len]; k++)
            lens[p++] = static_cast<unsigned char>(len);
}

int readBlockHead(Static8k *s, LhBits *b)
{
    s->blockLeft = lhGetBits(b, 16);
    if (s->blockLeft == 0)
        s->blockLeft = 0x10000;
    int rc = readLengths(b, s->cLen, kSymbols, true, 9, &s->singleChar, &s->oneChar);
    /* a block holds at least one code: a table without any is damaged */
    if (rc == AERR_OK && !s->singleChar &&
        (!anyCode(s->cLen, kSymbols) ||
         makeDecodeTable(s->cLeft, s->cRight, kMaxNodes, kSymbols, s->cLen, 12, s->cTable,
                         sizeof s->cTable) != 0))
        rc = AERR_BAD_TABLE;
    if (rc != AERR_OK)
        return rc;
    s->singlePos = false;
    if (lhGetBits(b, 1))
        rc = readLengths(b, s->pLen, kPositions, false, kDicBits - 6, &s->singlePos, &s->onePos);
    else
        fixedPositionLengths(s->pLen);
    s->noPos = !s->singlePos && !anyCode(s->pLen, kPositions);
    if (rc == AERR_OK && !s->singlePos && !s->noPos &&
        makeDecodeTable(s->pLeft, s->pRight, kPositionNodes, kPositions, s->pLen, 8, s->pTable,
                        sizeof s->pTable) != 0)
        rc = AERR_BAD_TABLE;
    return rc;
}

struct StaticModel {
    Static8k *s;

    int symbol(LhBits *bits)
    {
        if (s->blockLeft == 0 && readBlockHead(s, bits) != AERR_OK)
            return -1;
        s->blockLeft--;
        int c = s->oneChar;
        if (!s->singleChar) {
            unsigned peek = lhPeekBits(bits, 16);
            c = followTree(s->cLeft, s->cRight, kMaxNodes, s->cTable[peek >> 4], kSymbols, peek,
                           1u << 3);
            if (c < 0)
                return -1;
            lhSkipBits(bits, s->cLen[c]);
        }
        if (c == static_cast<int>(kEscape))
            c += static_cast<int>(lhGetBits(bits, 8));
        return c;
    }

    int32_t distance(LhBits *bits, uint64_t)
    {
        int p = s->onePos;
        if (s->noPos)
            return -1;
        if (!s->singlePos) {
            unsigned peek = lhPeekBits(bits, 16);
            p = followTree(s->pLeft, s->pRight, kPositionNodes, s->pTable[peek >> 8], kPositions,
                           peek, 1u << 7);
            if (p < 0)
                return -1;
            lhSkipBits(bits, s->pLen[p]);
        }
        return static_cast<int32_t>((static_cast<unsigned>(p) << 6) | lhGetBits(bits, 6));
    }
};

/* Literals and matches into an 8 KB dictionary until count bytes were produced. */
template <class Model>
int decodeMatches(Model model, LhBits *bits, uint64_t count, LhSink sink,
                  const ArchiveFileOps *fops)
{
    LhWindow w;
    int rc = lhWindowOpen(&w, kDicBits, sink, fops);
    if (rc != AERR_OK)
        return rc;
    while (rc == AERR_OK && w.total < count) {
        int c = lhBitsExhausted(bits) ? -1 : model.symbol(bits);
        if (c < 0) {
            rc = AERR_BAD_TABLE;
        } else if (c < 256) {
            rc = lhWindowPut(&w, static_cast<unsigned char>(c));
        } else {
            int32_t back = model.distance(bits, w.total);
            rc = back < 0 ? AERR_BAD_TABLE
                          : lhWindowCopy(&w, w.loc - static_cast<uint32_t>(back) - 1,
                                         static_cast<uint32_t>(c) - kLengthBase,
                                         count - w.total);
        }
    }
    int flushed = lhWindowFlush(&w);
    if (rc == AERR_OK)
        rc = flushed;
    lhWindowClose(&w);
    return rc;
}

} // namespace

int lhDecodeAdaptive8k(LhBits *bits, uint64_t count, LhSink sink, const ArchiveFileOps *fops)
{
    Adaptive8k *m = static_cast<Adaptive8k *>(FIO_calloc(1, sizeof(Adaptive8k), fops));
    if (!m)
        return AERR_MEMORY;
    startChars(&m->chars);
    m->pos.end = 1;
    m->pos.freq[0] = 1;
    m->pos.child[0] = ~0;
    linkTree(&m->pos);
    m->nextGrowth = 64;
    int rc = decodeMatches(AdaptiveModel{m}, bits, count, sink, fops);
    FIO_free(m, fops);
    return rc;
}

int lhDecodeStatic8k(LhBits *bits, uint64_t count, LhSink sink, const ArchiveFileOps *fops)
{
    Static8k *s = static_cast<Static8k *>(FIO_calloc(1, sizeof(Static8k), fops));
    if (!s)
        return AERR_MEMORY;
    int rc = decodeMatches(StaticModel{s}, bits, count, sink, fops);
    FIO_free(s, fops);
    return rc;
}
