/* Checksums, byte order, Huffman tables, executable overlays, wildcards, names and paths. */
#include "installer/archive/archive_util.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

namespace {

struct Crc32Table {
    uint32_t v[256];
    constexpr Crc32Table() : v()
    {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            v[i] = c;
        }
    }
};

struct Crc16Table {
    uint16_t v[256];
    constexpr Crc16Table() : v()
    {
        for (unsigned i = 0; i < 256; i++) {
            unsigned c = i;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? (c >> 1) ^ 0xA001u : c >> 1;
            v[i] = static_cast<uint16_t>(c);
        }
    }
};

constexpr Crc32Table kCrc32;
constexpr Crc16Table kCrc16;

bool isSep(char c) { return c == '/' || c == '\\'; }

int lowerAscii(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

} // namespace

const uint32_t (&crc32tab_kspack)[256] = kCrc32.v;
const uint16_t (&crc16tab_kspack)[256] = kCrc16.v;

uint32_t updateCRC32_kspack(uint32_t crc, const void *buffer, size_t length)
{
    const unsigned char *p = static_cast<const unsigned char *>(buffer);
    for (size_t i = 0; i < length; i++)
        crc = (crc >> 8) ^ kCrc32.v[(crc ^ p[i]) & 0xFF];
    return crc;
}

uint32_t updateCRC16_kspack(uint32_t crc, const void *buffer, size_t length)
{
    const unsigned char *p = static_cast<const unsigned char *>(buffer);
    crc &= 0xFFFF;
    for (size_t i = 0; i < length; i++)
        crc = (crc >> 8) ^ kCrc16.v[(crc ^ p[i]) & 0xFF];
    return crc & 0xFFFF;
}

unsigned readByte(void *file, const ArchiveFileOps *fops)
{
    return static_cast<unsigned>(FIO_getc(file, fops)) & 0xFF;
}

unsigned readWordLE(void *file, const ArchiveFileOps *fops)
{
    unsigned lo = readByte(file, fops);
    return lo | (readByte(file, fops) << 8);
}

uint32_t readDwordLE(void *file, const ArchiveFileOps *fops)
{
    uint32_t lo = readWordLE(file, fops);
    return lo | (static_cast<uint32_t>(readWordLE(file, fops)) << 16);
}

unsigned getByte(const unsigned char *p) { return p[0]; }
unsigned getWordLE(const unsigned char *p) { return p[0] | (p[1] << 8); }
uint32_t getDwordLE(const unsigned char *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t getQwordLE(const unsigned char *p)
{
    return getDwordLE(p) | (static_cast<uint64_t>(getDwordLE(p + 4)) << 32);
}

int makeDecodeTable(uint16_t *left, uint16_t *right, size_t treeSize, unsigned nchar,
                    const unsigned char *bitlen, unsigned tablebits, uint16_t *table,
                    size_t tableBytes)
{
    if (tablebits == 0 || tablebits > 16 || nchar == 0 || nchar > 0xFFFF)
        return 17;
    const size_t tableLen = tableBytes / sizeof(uint16_t);
    if ((size_t{1} << tablebits) > tableLen)
        return 17;
    uint32_t count[17] = {0}, weight[17] = {0}, start[18] = {0};
    for (unsigned i = 0; i < nchar; i++) {
        if (bitlen[i] > 16)
            return 17;
        count[bitlen[i]]++;
    }
    start[1] = 0;
    for (unsigned i = 1; i <= 16; i++)
        start[i + 1] = start[i] + count[i] * (1u << (16 - i));
    if ((start[17] & 0xFFFF) != 0)
        return 17;
    const unsigned jutbits = 16 - tablebits;
    for (unsigned i = 1; i <= tablebits; i++) {
        start[i] >>= jutbits;
        weight[i] = 1u << (tablebits - i);
    }
    for (unsigned i = tablebits + 1; i <= 16; i++)
        weight[i] = 1u << (16 - i);
    uint32_t i = (start[tablebits + 1] & 0xFFFF) >> jutbits;
    const uint32_t k = 1u << tablebits;
    while (i < k)
        table[i++] = 0;
    uint32_t avail = nchar;
    const uint32_t mask = 1u << (15 - tablebits);
    for (unsigned ch = 0; ch < nchar; ch++) {
        unsigned len = bitlen[ch];
        if (len == 0)
            continue;
        uint32_t nextcode = start[len] + weight[len];
        if (len <= tablebits) {
            if (nextcode > k)
                return 17;
            for (uint32_t j = start[len]; j < nextcode; j++)
                table[j] = static_cast<uint16_t>(ch);
        } else {
            uint32_t code = start[len];
            uint32_t slot = (code & 0xFFFF) >> jutbits;
            if (slot >= k)
                return 17;
            uint16_t *p = &table[slot];
            for (unsigned n = len - tablebits; n != 0; n--) {
                if (*p == 0) {
                    if (avail >= treeSize || avail > 0xFFFF)
                        return 17;
                    left[avail] = right[avail] = 0;
                    *p = static_cast<uint16_t>(avail++);
                }
                if (*p >= treeSize)
                    return 17;
                p = (code & mask) ? &right[*p] : &left[*p];
                code = (code << 1) & 0xFFFF;
            }
            *p = static_cast<uint16_t>(ch);
        }
        start[len] = nextcode;
    }
    return 0;
}

uint32_t exeOverlayOffset(void *file, const ArchiveFileOps *fops)
{
    uint32_t fileSize = FIO_fgetfilesize(file, fops);
    unsigned char h[64];
    if (FIO_fseek(file, 0, SEEK_SET, fops) != 0 || FIO_fread(h, 1, 64, file, fops) != 64)
        return 0;
    if (!((h[0] == 'M' && h[1] == 'Z') || (h[0] == 'Z' && h[1] == 'M')))
        return 0;
    uint32_t lastPage = getWordLE(h + 2), pages = getWordLE(h + 4), relocs = getWordLE(h + 6);
    uint32_t hdrParas = getWordLE(h + 8), minExtra = getWordLE(h + 10);
    uint32_t maxExtra = getWordLE(h + 12), relocOff = getWordLE(h + 24);
    uint32_t newHeader = getDwordLE(h + 60);
    uint32_t dosSize = lastPage + pages * 512 - 512;
    if (hdrParas >= 1 && hdrParas <= 3)
        return minExtra <= maxExtra ? dosSize : 0;
    if (relocOff < 64 && relocs * 4 + relocOff > 60)
        return minExtra <= maxExtra ? dosSize : 0;
    unsigned char sig[4];
    if (FIO_fseek(file, static_cast<long>(newHeader), SEEK_SET, fops) != 0 ||
        FIO_fread(sig, 1, 4, file, fops) != 4)
        return 0;
    if (sig[0] == 'N' && sig[1] == 'E')
        return dosSize;
    if (!(sig[0] == 'P' && sig[1] == 'E' && sig[2] == 0 && sig[3] == 0))
        return 0;
    unsigned char fh[20], opt[224];
    if (FIO_fread(fh, 1, 20, file, fops) != 20 || FIO_fread(opt, 1, 224, file, fops) != 224)
        return 0;
    unsigned machine = getWordLE(fh), sections = getWordLE(fh + 2);
    if (machine < 0x14C || machine > 0x14E || getWordLE(opt) != 0x10B || sections == 0)
        return 0;
    unsigned char *table = static_cast<unsigned char *>(FIO_malloc(sections * 40u, fops));
    if (!table)
        return 0;
    uint32_t best = 0;
    if (FIO_fread(table, 40, sections, file, fops) == sections) {
        for (unsigned s = 0; s < sections; s++) {
            uint64_t end = static_cast<uint64_t>(getDwordLE(table + s * 40 + 20)) +
                           getDwordLE(table + s * 40 + 16);
            if (end < fileSize && end > best)
                best = static_cast<uint32_t>(end);
        }
    }
    FIO_free(table, fops);
    return best;
}

int recMatch(const char *pattern, const char *text, int ignoreCase)
{
    auto eq = [ignoreCase](int a, int b) {
        return ignoreCase ? lowerAscii(a) == lowerAscii(b) : a == b;
    };
    for (; *pattern; pattern++, text++) {
        unsigned char c = static_cast<unsigned char>(*pattern);
        if (c == '*') {
            if (pattern[1] == '\0')
                return 1;
            for (; *text; text++) {
                int r = recMatch(pattern + 1, text, ignoreCase);
                if (r != 0)
                    return r;
            }
            return 2;
        }
        if (*text == '\0')
            return 0;
        unsigned char t = static_cast<unsigned char>(*text);
        if (c == '?')
            continue;
        if (c == '[') {
            const char *p = pattern + 1;
            bool negate = false;
            if (*p == '!' || *p == '^') {
                negate = true;
                p++;
            }
            bool matched = false;
            bool first = true;
            int prev = -1;
            for (;; first = false) {
                if (*p == '\0')
                    return 0;
                if (*p == ']' && !first)
                    break;
                int ch = static_cast<unsigned char>(*p);
                if (ch == '\\') {
                    p++;
                    if (*p == '\0')
                        return 0;
                    ch = static_cast<unsigned char>(*p);
                } else if (ch == '-' && !first && prev >= 0 && p[1] != ']' && p[1] != '\0') {
                    p++;
                    int hi = static_cast<unsigned char>(*p);
                    if (hi == '\\' && p[1]) {
                        p++;
                        hi = static_cast<unsigned char>(*p);
                    }
                    int lo = prev, tt = t;
                    if (ignoreCase) {
                        lo = lowerAscii(lo);
                        hi = lowerAscii(hi);
                        tt = lowerAscii(tt);
                    }
                    if (tt >= lo && tt <= hi)
                        matched = true;
                    prev = -1;
                    p++;
                    continue;
                }
                if (eq(ch, t))
                    matched = true;
                prev = ch;
                p++;
            }
            if (matched == negate)
                return 0;
            pattern = p;
            continue;
        }
        if (c == '\\') {
            pattern++;
            if (*pattern == '\0')
                return 0;
            c = static_cast<unsigned char>(*pattern);
        }
        if (!eq(c, t))
            return 0;
    }
    return *text == '\0' ? 1 : 0;
}

int matchFilespec(const char *name, const char *pattern, int ignoreCase)
{
    if (!name || !pattern)
        return 0;
    return recMatch(pattern, name, ignoreCase) == 1 ? 1 : 0;
}

int hasWildcards(const char *text)
{
    for (const char *p = text; p && *p; p++) {
        if (*p == '\\') {
            if (p[1])
                p++;
            continue;
        }
        if (*p == '?' || *p == '*' || *p == '[')
            return 1;
    }
    return 0;
}

void normalizeDirName(char *dir)
{
    toForwardSlashes(dir);
    size_t n = strlen(dir);
    if (n > 0 && dir[n - 1] != '/') {
        dir[n] = '/';
        dir[n + 1] = '\0';
    }
}

void toForwardSlashes(char *text)
{
    for (; *text; text++)
        if (*text == '\\')
            *text = '/';
}

void toBackslashes(char *text)
{
    for (; *text; text++)
        if (*text == '/')
            *text = '\\';
}

void sanitizeEntryName(char *name)
{
    const char *in = name;
    /* a DOS drive (C:\temp\a.txt); a colon elsewhere is part of a name ("a:b", "x:") */
    if (((in[0] >= 'A' && in[0] <= 'Z') || (in[0] >= 'a' && in[0] <= 'z')) && in[1] == ':' &&
        isSep(in[2]))
        in += 2;
    while (isSep(*in))
        in++;
    char *out = name;
    while (*in) {
        const char *end = in;
        while (*end && !isSep(*end))
            end++;
        size_t len = static_cast<size_t>(end - in);
        bool dots = (len == 1 && in[0] == '.') || (len == 2 && in[0] == '.' && in[1] == '.');
        if (!dots && len > 0) {
            memmove(out, in, len);
            out += len;
            if (*end)
                *out++ = *end;
        }
        in = *end ? end + 1 : end;
    }
    *out = '\0';
}

int makeDirPath(const char *path, const ArchiveFileOps *fops)
{
    if (!path || !*path)
        return 0;
    size_t n = strlen(path);
    char *copy = static_cast<char *>(FIO_malloc(n + 1, fops));
    if (!copy)
        return 0;
    memcpy(copy, path, n + 1);
    if (n > 1 && copy[n - 1] == '/')
        copy[--n] = '\0';
    int result = 1;
    if (FIO_mkdir(copy, fops) != 0) {
        for (size_t i = 1; i <= n; i++) {
            if (i < n && !isSep(copy[i]))
                continue;
            char saved = copy[i];
            copy[i] = '\0';
            /* a missing parent, or a link on the way below the extraction root */
            if (FIO_mkdir(copy, fops) != 0 && (errno == ENOENT || errno == ELOOP)) {
                result = 0;
                break;
            }
            copy[i] = saved;
        }
        /* failures other than a missing parent were passed over: the path must now be a
         * directory, or the call did not do its work */
        unsigned mode = 0;
        if (result && (fops->getfattr(copy, &mode) != 0 || !S_ISDIR(mode)))
            result = 0;
    }
    FIO_free(copy, fops);
    return result;
}

int makeParentDirs(const char *path, const ArchiveFileOps *fops)
{
    const char *slash = strrchr(path, '/');
    if (!slash)
        return 0;
    char buf[1024];
    size_t n = static_cast<size_t>(slash - path);
    if (n >= sizeof buf)
        return 0;
    memcpy(buf, path, n);
    buf[n] = '\0';
    return makeDirPath(buf, fops);
}

void *openCreatingDirs(const char *path, const char *mode, const ArchiveFileOps *fops)
{
    void *f = FIO_fopen(path, mode, fops);
    if (f || !strchr(path, '/'))
        return f;
    if (!makeParentDirs(path, fops))
        return nullptr;
    return FIO_fopen(path, mode, fops);
}

const char *baseName(const char *path)
{
    const char *b = strrchr(path, '\\');
    if (b)
        return b + 1;
    b = strrchr(path, '/');
    return b ? b + 1 : path;
}

const char *afterLastBackslash(const char *path)
{
    const char *b = strrchr(path, '\\');
    return b ? b + 1 : path;
}

void copyName(char *dst, const char *src, size_t n)
{
    size_t i = 0;
    for (; i < n && src[i]; i++)
        dst[i] = src[i];
    for (; i < n; i++)
        dst[i] = '\0';
}

long findSignatureBackward(void *file, const char *text, int n, const ArchiveFileOps *fops)
{
    if (!file || !text)
        return -2;
    if (n < 3 || n > 1023)
        return -3;
    uint32_t here = FIO_ftell(file, fops);
    if (here == 0xFFFFFFFFu)
        return -1;
    char window[1024];
    long end = static_cast<long>(here);
    for (;;) {
        long begin = end > 1024 ? end - 1024 : 0;
        size_t want = static_cast<size_t>(end - begin);
        if (FIO_fseek(file, begin, SEEK_SET, fops) != 0)
            return -1;
        size_t got = FIO_fread(window, 1, want, file, fops);
        if (got < static_cast<size_t>(n))
            return -1;
        for (size_t i = 0; i + static_cast<size_t>(n) <= got; i++)
            if (memcmp(window + i, text, static_cast<size_t>(n)) == 0)
                return begin + static_cast<long>(i);
        if (begin == 0)
            return -1;
        end = begin + n - 1;
    }
}

int copyFileBytes(void *dst, void *src, uint32_t n, const ArchiveFileOps *fops)
{
    if (!dst || !src || !fops)
        return 22;
    if (n == 0)
        return 0;
    unsigned char *buf = static_cast<unsigned char *>(FIO_malloc(8192, fops));
    if (!buf)
        return 1;
    int rc = 0;
    while (n > 0) {
        size_t want = n < 8192 ? n : 8192;
        size_t got = FIO_fread(buf, 1, want, src, fops);
        if (got > 0 && FIO_fwrite(buf, 1, got, dst, fops) != got) {
            rc = 4;
            break;
        }
        if (got < want) {
            rc = 7;
            break;
        }
        n -= static_cast<uint32_t>(got);
    }
    FIO_free(buf, fops);
    return rc;
}
