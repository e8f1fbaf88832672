/* Archive type detection: ordered signature tests over the first bytes of a file, the
 * self-extractor tests for executables, then the registered outside handlers. */
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "installer/archive/archive_internal.h"
#include "installer/archive/archive_util.h"

namespace {

const size_t kHeadSize = 2000;

struct Head {
    unsigned char b[kHeadSize];
    uint32_t n;
};

/* Which built-in types a use list enables. */
struct Enabled {
    bool low[33];
    bool mail[6];

    bool on(int id) const
    {
        if (id >= 0 && id <= 32)
            return low[id];
        if (id >= 1000 && id <= 1005)
            return mail[id - 1000];
        return false;
    }
};

Enabled enabledBy(ArchiveTypeEntry *useList)
{
    Enabled e{};
    if (!useList) {
        for (bool &b : e.low)
            b = true;
        return e;
    }
    for (ArchiveTypeEntry *n = useList; n; n = n->next) {
        if (n->typeId >= 0 && n->typeId <= 32)
            e.low[n->typeId] = true;
        else if (n->typeId >= 1000 && n->typeId <= 1005)
            e.mail[n->typeId - 1000] = true;
    }
    return e;
}

bool at(const Head &h, uint32_t pos, const void *sig, uint32_t len)
{
    return pos + len <= h.n && memcmp(h.b + pos, sig, len) == 0;
}

bool atNoCase(const Head &h, uint32_t pos, const char *text)
{
    uint32_t len = static_cast<uint32_t>(strlen(text));
    return pos + len <= h.n &&
           strncasecmp(reinterpret_cast<const char *>(h.b + pos), text, len) == 0;
}

bool zipLocal(const Head &h, uint32_t p)
{
    return at(h, p, "PK\x03\x04", 4) || at(h, p, "PK00", 4) || at(h, p, "PK\x07\x08", 4);
}

/* Reads len bytes at offset from the file, restoring position 0 afterwards. */
bool readAt(void *file, uint32_t offset, void *buf, size_t len, const ArchiveFileOps *fops)
{
    bool ok = FIO_fseek(file, static_cast<long>(offset), SEEK_SET, fops) == 0 &&
              FIO_fread(buf, 1, len, file, fops) == len;
    FIO_fseek(file, 0, SEEK_SET, fops);
    return ok;
}

int testZip(const Head &h)
{
    if (zipLocal(h, 0))
        return ATYPE_ZIP;
    if (h.b[0] != '0' || h.n < 24)
        return 0;
    static const unsigned char oid[8] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07};
    for (uint32_t j = 2; j <= 15; j++) {
        if (!at(h, j, oid, 8))
            continue;
        uint32_t end = h.n < 256 ? h.n : 256;
        for (uint32_t p = j + 7; p < end; p++)
            if (zipLocal(h, p))
                return ATYPE_ZIP_SFX;
        return 0;
    }
    return 0;
}

bool testChm(const Head &h, void *file, const ArchiveFileOps *fops)
{
    if (h.n <= 80 || !at(h, 0, "ITSF", 4) || getDwordLE(h.b + 8) <= 56 ||
        getDwordLE(h.b + 4) != 3)
        return false;
    uint64_t a = getQwordLE(h.b + 56), b = getQwordLE(h.b + 72);
    if (a < 81 || a >= (1ull << 32))
        return false;
    unsigned char two[2];
    if (a + 1 < h.n)
        memcpy(two, h.b + a, 2);
    else if (!readAt(file, static_cast<uint32_t>(a), two, 2, fops))
        return false;
    if (two[0] != 0xFE || two[1] != 0x01)
        return false;
    if (b <= 80 || b >= (1ull << 32))
        return false;
    unsigned char four[4];
    if (b + 3 < h.n)
        memcpy(four, h.b + b, 4);
    else if (!readAt(file, static_cast<uint32_t>(b), four, 4, fops))
        return false;
    return memcmp(four, "ITSP", 4) == 0;
}

bool testArj(const Head &h)
{
    if (h.b[0] == 0x60 && h.b[1] == 0xEA)
        return true;
    if (h.b[0] != 0 || h.n < 36)
        return false;
    uint32_t p = 1;
    while (p <= 24 && h.b[p] == 0)
        p++;
    return h.b[p] == 0x60 && h.b[p + 1] == 0xEA && h.b[p + 10] == 2;
}

bool testLzh(const Head &h)
{
    return h.b[2] == '-' && h.b[3] == 'l' && (h.b[4] == 'h' || h.b[4] == 'z') &&
           h.b[6] == '-' && h.b[5] != 0 && strchr("012345sd", h.b[5]);
}

bool testPegasus(const Head &h, void *file, const ArchiveFileOps *fops,
                 const ArchiveProbes *probes)
{
    if (!probes->mailHeader)
        return false;
    size_t len = strnlen(reinterpret_cast<const char *>(h.b), 51);
    if (len > 50)
        return false;
    if (len < 47)
        for (size_t i = len + 3; i <= 49; i++)
            if (h.b[i] != 0)
                return false;
    if (!atNoCase(h, 128, "Return-Path: ") && !atNoCase(h, 128, "Received: ") &&
        !atNoCase(h, 128, "From: "))
        return false;
    uint32_t size = FIO_fgetfilesize(file, fops);
    unsigned char tail[2];
    if (size < 2 || !readAt(file, size - 2, tail, 2, fops))
        return false;
    if (!(tail[0] == 0x1A || ((tail[0] == '\n' || tail[0] == '\r') && tail[1] == 0x1A)))
        return false;
    int ok = probes->mailHeader(file, 128, fops);
    FIO_fseek(file, 0, SEEK_SET, fops);
    return ok != 0;
}

bool squidHttp(const Head &h, uint32_t l, bool withVersion)
{
    if (l + 5 > kHeadSize)
        return false;
    if (strncasecmp(reinterpret_cast<const char *>(h.b + l), "HTTP", 4) != 0)
        return false;
    return !withVersion || (h.b[l + 4] == '/' && h.b[l + 5] == '1');
}

/* 1 a message, 0 go on, -1 detection ends with unknown. */
int testMime(const Head &h, void *file, const ArchiveFileOps *fops, const ArchiveProbes *probes)
{
    if (h.b[0] == 0x03 && squidHttp(h, h.b[1], true))
        return -1;
    if (atNoCase(h, 0, "From "))
        return -1;
    static const char *const kFields[] = {"Content-Type: ", "Content-Transfer-Encoding: ",
                                          "MIME-Version: ", "Date: ", "From: ", "To: ",
                                          "Received: ", "Return-Path: "};
    for (uint32_t i = 0; i < 1973 && i < h.n; i++) {
        if (i != 0 && h.b[i - 1] != '\n' && h.b[i - 1] != '\r')
            continue;
        for (const char *field : kFields) {
            if (atNoCase(h, i, field)) {
                if (!probes->mailHeader)
                    return 0;
                int ok = probes->mailHeader(file, 0, fops);
                FIO_fseek(file, 0, SEEK_SET, fops);
                return ok ? 1 : 0;
            }
        }
    }
    return 0;
}

bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == 0; }
bool isLineEnd(unsigned char c) { return c == '\n' || c == '\r'; }

bool testUue(const Head &h)
{
    if (h.n <= 5)
        return false;
    uint32_t i = 0;
    bool found = false;
    for (; i + 5 < h.n; i++) {
        if ((i == 0 || isLineEnd(h.b[i - 1])) && memcmp(h.b + i, "begin", 5) == 0) {
            found = true;
            break;
        }
    }
    if (!found)
        return false;
    const uint32_t last = h.n - 1;
    uint32_t p = i + 5;
    while (p < last && isBlank(h.b[p]))
        p++;
    if (p >= last)
        return false;
    if (h.b[p] >= '0' && h.b[p] <= '9') {
        while (p < last && h.b[p] >= '0' && h.b[p] <= '9')
            p++;
        while (p < last && isBlank(h.b[p]))
            p++;
    } else if (!(p >= 2 && isBlank(h.b[p - 1]) && isBlank(h.b[p - 2]))) {
        return false;
    }
    if (p >= last)
        return false;
    if (h.b[p] >= 0x20 && h.b[p] <= 0x7E) {
        while (p < last && !isLineEnd(h.b[p]))
            p++;
    } else if (h.b[p] == '\t' || h.b[p] == 0) {
        while (p < last && isBlank(h.b[p]))
            p++;
    } else {
        return false;
    }
    while (p < last && isLineEnd(h.b[p]))
        p++;
    if (p + 3 <= last && memcmp(h.b + p, "end", 3) == 0) {
        while (p < last && !isLineEnd(h.b[p]))
            p++;
        while (p < last && isLineEnd(h.b[p]))
            p++;
    }
    if (p >= last)
        return false;
    unsigned char c = h.b[p];
    if (c >= 0x21 && c <= 0x5E) {
        uint32_t k = c - 0x20u;
        uint32_t q = p + 1 + 4 * ((k + 2) / 3);
        if (q >= last)
            return false;
        while (q < last && h.b[q] == ' ')
            q++;
        if (q >= last)
            return false;
        return isLineEnd(h.b[q]) || (q + 1 < last && isLineEnd(h.b[q + 1]));
    }
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c == '-' || (c >= '0' && c <= '9') || letter) {
        for (uint32_t q = p + 1; q < last; q++) {
            if (isLineEnd(h.b[q]))
                return true;
            if (h.b[q] == ' ' || h.b[q] > 0x80)
                return false;
        }
    }
    return false;
}

/* Length of the accepted line break at p (LF, CR, CR LF, LF LF, CR LF CR LF), 0 for none. */
uint32_t lineBreak(const Head &h, uint32_t p)
{
    if (at(h, p, "\r\n\r\n", 4))
        return 4;
    if (at(h, p, "\r\n", 2) || at(h, p, "\n\n", 2))
        return 2;
    return (p < h.n && isLineEnd(h.b[p])) ? 1 : 0;
}

bool testBinHex(const Head &h)
{
    bool hit = false;
    for (uint32_t p = 0; p <= 1985 && p < h.n; p++) {
        if (!hit) {
            if (atNoCase(h, p, "(This file")) {
                hit = true;
                p += 9;
            }
            continue;
        }
        if (h.b[p] != ')')
            continue;
        uint32_t lb = lineBreak(h, p + 1);
        if (lb && p + 1 + lb < h.n && (h.b[p + 1 + lb] == ':' || h.b[p + 1 + lb] == '#'))
            return true;
        hit = false;
    }
    return false;
}

uint32_t beDword(const unsigned char *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

bool testMacBinary(const Head &h, void *file, const ArchiveFileOps *fops)
{
    if (h.n <= 128 || h.b[0] != 0 || h.b[1] > 63 || h.b[74] != 0)
        return false;
    if (memcmp(h.b + 102, "mBIN", 4) == 0)
        return true;
    uint32_t d = beDword(h.b + 83), r = beDword(h.b + 87);
    if ((d == 0 && r == 0) || d >= 0x800000 || r >= 0x800000)
        return false;
    if (d + r > FIO_fgetfilesize(file, fops))
        return false;
    unsigned len = h.b[1];
    if (len == 63)
        return true;
    if (len < 1)
        return false;
    if (h.b[2 + len] != 0)
        return false;
    return memchr(h.b + 2, 0, len) == nullptr;
}

/* ARJ self-extractor: a main header with a matching CRC-32 in the first 128 KiB. */
bool findArjSfxHeader(void *file, const ArchiveFileOps *fops)
{
    const size_t window = 131072;
    unsigned char *buf = static_cast<unsigned char *>(FIO_malloc(window, fops));
    if (!buf)
        return false;
    bool match = false;
    size_t got = 0;
    if (FIO_fseek(file, 0, SEEK_SET, fops) == 0)
        got = FIO_fread(buf, 1, window, file, fops);
    unsigned char *hdr = static_cast<unsigned char *>(FIO_malloc(2600 + 4, fops));
    for (size_t i = 0; hdr && got >= 2 && i < got - 2 && !match; i++) {
        if (buf[i] != 0x60 || buf[i + 1] != 0xEA)
            continue;
        if (FIO_fseek(file, static_cast<long>(i + 2), SEEK_SET, fops) != 0)
            break;
        unsigned char sz[2];
        if (FIO_fread(sz, 1, 2, file, fops) != 2)
            break;
        unsigned hs = getWordLE(sz);
        if (hs < 1 || hs > 2600)
            continue;
        if (FIO_fread(hdr, 1, hs + 4, file, fops) != hs + 4u)
            break;
        uint32_t crc = ~updateCRC32_kspack(0xFFFFFFFFu, hdr, hs);
        uint32_t stored = getDwordLE(hdr + hs);
        match = stored != 0 && stored == crc;
    }
    FIO_free(hdr, fops);
    FIO_free(buf, fops);
    FIO_fseek(file, 0, SEEK_SET, fops);
    return match;
}

} // namespace

/* Position of an ACE header ("**ACE**" 7 bytes in) within 1024 bytes from start. */
int findAceSignature(void *file, uint32_t start, uint32_t *out, const ArchiveFileOps *fops)
{
    unsigned char buf[1024];
    if (FIO_fseek(file, static_cast<long>(start), SEEK_SET, fops) != 0)
        return 0;
    size_t got = FIO_fread(buf, 1, sizeof buf, file, fops);
    for (size_t p = 7; p + 7 <= got; p++) {
        if (memcmp(buf + p, "**ACE**", 7) == 0) {
            *out = start + static_cast<uint32_t>(p - 7);
            return 1;
        }
    }
    return 0;
}

namespace {

int testExecutable(const Head &h, const Enabled &en, void *file, const ArchiveFileOps *fops,
                   const ArchiveProbes *probes)
{
    if (en.on(ATYPE_ZIP_SFX) && probes->zipEndRecord) {
        int ok = probes->zipEndRecord(file, 8192, fops);
        FIO_fseek(file, 0, SEEK_SET, fops);
        if (ok)
            return ATYPE_ZIP_SFX;
    }
    if (en.on(ATYPE_LZH_SFX) &&
        (at(h, 37, "LHA's", 5) || at(h, 36, "LHA's", 5) || at(h, 6, "LHarc", 5)))
        return ATYPE_LZH_SFX;
    uint32_t overlay = exeOverlayOffset(file, fops);
    FIO_fseek(file, 0, SEEK_SET, fops);
    if (overlay == 0) {
        for (uint32_t p = 0; p <= 24; p++) {
            if (en.on(ATYPE_ZIP_SFX) && zipLocal(h, p))
                return ATYPE_ZIP_SFX;
            if (en.on(ATYPE_RAR_SFX) && at(h, p, "Rar!\x1A\x07\x00", 7))
                return ATYPE_RAR_SFX;
            if (en.on(ATYPE_CAB_SFX) && at(h, p, "MSCF", 4))
                return ATYPE_CAB_SFX;
            if (en.on(ATYPE_ARJ_SFX) && at(h, p, "\x60\xEA", 2))
                return ATYPE_ARJ_SFX;
        }
        return 0;
    }
    int result = 0;
    unsigned char pk[2];
    if (en.on(ATYPE_ZIP_SFX) && readAt(file, overlay + 4, pk, 2, fops) && pk[0] == 'P' &&
        pk[1] == 'K')
        result = ATYPE_ZIP_SFX;
    else if (en.on(ATYPE_RAR_SFX) && probes->rarSignature &&
             probes->rarSignature(file, overlay, fops))
        result = ATYPE_RAR_SFX;
    else if (en.on(ATYPE_CAB_SFX) && probes->cabinet &&
             probes->cabinet(file, overlay,
                             (at(h, 28, "PA", 2) && at(h, 32, "SFXC", 4)) ? 4096 : 0, fops))
        result = ATYPE_CAB_SFX;
    else if (en.on(ATYPE_ARJ_SFX) && findArjSfxHeader(file, fops))
        result = ATYPE_ARJ_SFX;
    else if (en.on(ATYPE_ACE_SFX)) {
        uint32_t where = 0;
        if (findAceSignature(file, overlay, &where, fops))
            result = ATYPE_ACE_SFX;
    }
    FIO_fseek(file, 0, SEEK_SET, fops);
    return result;
}

} // namespace

int detectArchiveType(void *file, ArchiveTypeEntry *useList, const ArchiveFileOps *fops)
{
    Head h;
    memset(h.b, 0, sizeof h.b);
    if (FIO_fseek(file, 0, SEEK_SET, fops) != 0)
        return 0;
    h.n = static_cast<uint32_t>(FIO_fread(h.b, 1, kHeadSize - 1, file, fops));
    FIO_fseek(file, 0, SEEK_SET, fops);
    if (h.n == 0)
        return 0;
    const Enabled en = enabledBy(useList);
    const ArchiveProbes *probes = archive_probes();

    static const unsigned char ole[12] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1,
                                          0, 0, 0, 0};
    if (at(h, 0, ole, 12))
        return 0;
    if (at(h, 0, "MZ", 2) || at(h, 0, "ZM", 2))
        return testExecutable(h, en, file, fops, probes);

    if (en.on(ATYPE_ZIP) || en.on(ATYPE_ZIP_SFX)) {
        int zip = testZip(h);
        if (zip && en.on(zip))
            return zip;
    }
    if (en.on(ATYPE_RAR) && at(h, 0, "Rar!\x1A\x07\x00", 7))
        return ATYPE_RAR;
    if (en.on(ATYPE_CAB) && at(h, 0, "MSCF", 4))
        return ATYPE_CAB;
    if (en.on(ATYPE_CHM) && testChm(h, file, fops))
        return ATYPE_CHM;
    if (en.on(ATYPE_ARJ) && testArj(h))
        return ATYPE_ARJ;
    if (en.on(ATYPE_LZH) && testLzh(h))
        return ATYPE_LZH;
    if (en.on(ATYPE_BZ2) && at(h, 0, "BZh", 3) && h.b[3] >= '1' && h.b[3] <= '9')
        return ATYPE_BZ2;
    if (en.on(ATYPE_ZOO) && at(h, 20, "\xDC\xA7\xC4\xFD", 4))
        return ATYPE_ZOO;
    if (en.on(ATYPE_GZ) && at(h, 0, "\x1F\x8B\x08", 3))
        return ATYPE_GZ;
    if (en.on(ATYPE_ACE) && at(h, 7, "**ACE**", 7))
        return ATYPE_ACE;
    if (en.on(ATYPE_TNEF) && at(h, 0, "\x78\x9F\x3E\x22", 4))
        return ATYPE_TNEF;
    if (en.on(ATYPE_MSCOMPRESS) && at(h, 0, "SZDD", 4))
        return ATYPE_MSCOMPRESS;
    if (en.on(ATYPE_TAR) && probes->tarHeader && probes->tarHeader(h.b, h.n))
        return ATYPE_TAR;
    if (en.on(ATYPE_PGP) && at(h, 0, "-----BEGIN PGP SIGNED MESSAGE-----", 34))
        return ATYPE_PGP;
    if (en.on(ATYPE_CPIO) && h.n > 110 && (at(h, 0, "070701", 6) || at(h, 0, "070702", 6))) {
        bool ascii = true;
        for (uint32_t i = 6; i <= 109; i++)
            ascii = ascii && h.b[i] < 0x80;
        if (ascii)
            return ATYPE_CPIO;
    }
    /* older cpio formats are not read, but named: their listing says so */
    if (en.on(ATYPE_CPIO) && probes->cpioOldHeader && probes->cpioOldHeader(h.b, h.n))
        return ATYPE_CPIO;
    if (en.on(ATYPE_RPM) && h.n > 99 && at(h, 0, "\xED\xAB\xEE\xDB", 4) &&
        at(h, 96, "\x8E\xAD\xE8", 3))
        return ATYPE_RPM;
    if ((en.mail[0] || en.mail[1] || en.mail[2]) && probes->mailbox &&
        probes->mailbox(h.b, h.n < 500 ? h.n : 500)) {
        if (en.mail[2] && at(h, 5, "???@???", 7))
            return ATYPE_MBOX_EUDORA;
        if (en.mail[1] && h.b[5] == '-')
            return ATYPE_MBOX_MOZILLA;
        return ATYPE_MBOX_BSD;
    }
    if (en.on(ATYPE_MBOX_PEGASUS) && testPegasus(h, file, fops, probes))
        return ATYPE_MBOX_PEGASUS;
    if (en.on(ATYPE_PST) && at(h, 0, "!BDN", 4))
        return ATYPE_PST;
    if (en.on(ATYPE_SQUID) && h.b[0] == 0x03 && h.b[1] > 5 && squidHttp(h, h.b[1], true))
        return ATYPE_SQUID;
    if (en.on(ATYPE_MIME)) {
        int mime = testMime(h, file, fops, probes);
        if (mime < 0)
            return 0;
        if (mime > 0)
            return ATYPE_MIME;
    }
    if (en.on(ATYPE_UUE) && testUue(h))
        return ATYPE_UUE;
    if (en.on(ATYPE_BINHEX) && testBinHex(h))
        return ATYPE_BINHEX;
    if (en.on(ATYPE_BASE64) && probes->base64Shape && probes->base64Shape(h.b, h.n))
        return ATYPE_BASE64;
    if (en.on(ATYPE_MACBINARY) && testMacBinary(h, file, fops))
        return ATYPE_MACBINARY;
    /* the last part of a split ZIP archive begins inside an entry's data; its end record
     * and central directory make it a ZIP archive whose listing names what is missing */
    if (en.on(ATYPE_ZIP) && probes->zipSplitLastPart) {
        int last = probes->zipSplitLastPart(file, fops);
        FIO_fseek(file, 0, SEEK_SET, fops);
        if (last)
            return ATYPE_ZIP;
    }
    return 0;
}

int detectFileType(const ArchiveFileOps *fops, const char *path, ArchiveTypeEntry *useList)
{
    if (!fops)
        fops = &kspack_default_fops;
    if (!path)
        return -1;
    void *file = FIO_fopen(path, "rb", fops);
    if (!file)
        return -1;
    int type = detectArchiveType(file, useList, fops);
    FIO_fclose(file, fops);
    if (type == 0)
        type = archive_detect_by_handlers(fops, path);
    return type;
}

ArchiveProbes *archive_probes()
{
    static ArchiveProbes probes;
    return &probes;
}
