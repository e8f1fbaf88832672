/* CHM files: headers, directory and sections read through the file-operations table; files
 * of section 0 copied, those of compressed sections decoded block by block through the
 * section's reset table with the LZX decoder. */
#include "installer/archive/formats/chm.h"

#include <stdio.h>
#include <string.h>

#include "installer/archive/archive_util.h"

namespace {

const char kResetTable[] = "/Transform/{7FC28940-9D31-11D0-9B27-00A0C91E9C7C}/InstanceData/"
                           "ResetTable";
const uint32_t kMaxChunk = 8192;
const uint32_t kMaxResetTable = 32808;

bool readAt(void *file, uint64_t pos, void *buf, uint32_t n, const ArchiveFileOps *fops)
{
    return pos <= 0x7FFFFFFF && FIO_fseek(file, static_cast<long>(pos), SEEK_SET, fops) == 0 &&
           FIO_fread(buf, 1, n, file, fops) == n;
}

/* A 7-bit group number; false when it runs past end. Longer than 8 bytes counts as 0. */
bool encint(const unsigned char *&p, const unsigned char *end, uint64_t *value)
{
    uint64_t v = 0;
    unsigned n = 0;
    for (;;) {
        if (p >= end)
            return false;
        unsigned char b = *p++;
        v = (v << 7) | (b & 0x7F);
        n++;
        if (!(b & 0x80))
            break;
    }
    *value = n > 8 ? 0 : v;
    return true;
}

void freeDirectory(ChmState *st)
{
    for (uint32_t i = 0; i < st->dirCount; i++)
        FIO_free(st->dir[i].name, st->common.fops);
    FIO_free(st->dir, st->common.fops);
    st->dir = nullptr;
    st->dirCount = st->dirCapacity = 0;
}

void freeSections(ChmState *st)
{
    for (ChmSection *s = st->sections; s;) {
        ChmSection *next = s->next;
        FIO_free(s->resetOffsets, st->common.fops);
        FIO_free(s, st->common.fops);
        s = next;
    }
    st->sections = nullptr;
}

/* Inserts after every entry of equal or lower (section, offset). */
int addEntry(ChmState *st, const ChmDirEntry &e)
{
    const ArchiveFileOps *fops = st->common.fops;
    if (st->dirCount == st->dirCapacity) {
        uint32_t cap = st->dirCapacity ? st->dirCapacity * 2 : 64;
        void *grown = FIO_realloc(st->dir, cap * sizeof(ChmDirEntry), fops);
        if (!grown)
            return AERR_MEMORY;
        st->dir = static_cast<ChmDirEntry *>(grown);
        st->dirCapacity = cap;
    }
    uint32_t lo = 0, hi = st->dirCount;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        const ChmDirEntry &m = st->dir[mid];
        if (m.section < e.section || (m.section == e.section && m.offset <= e.offset))
            lo = mid + 1;
        else
            hi = mid;
    }
    memmove(st->dir + lo + 1, st->dir + lo, (st->dirCount - lo) * sizeof(ChmDirEntry));
    st->dir[lo] = e;
    st->dirCount++;
    return AERR_OK;
}

int readHeaders(ChmState *st, void *f, uint32_t *dirStart, unsigned char *itsp)
{
    const ArchiveFileOps *fops = st->common.fops;
    unsigned char h[96];
    if (FIO_fseek(f, 0, SEEK_SET, fops) != 0 || FIO_fread(h, 1, 96, f, fops) != 96 ||
        memcmp(h, "ITSF", 4) != 0)
        return AERR_BAD_FORMAT;
    uint32_t version = getDwordLE(h + 4);
    uint64_t sec0 = getQwordLE(h + 56), sec1 = getQwordLE(h + 72);
    uint64_t sec1Len = getQwordLE(h + 80);
    uint32_t afterHeader = 96;
    if (version != 2) {
        st->contentOffset = getQwordLE(h + 88);
    } else {
        afterHeader = 88;
        /* no content offset in the header: the content follows the directory */
        st->contentOffset = sec1 + sec1Len;
    }
    if (sec0 >= 0x100000000ull)
        return AERR_READ;
    unsigned char s0[24];
    if (!readAt(f, sec0, s0, 24, fops))
        return AERR_BAD_HEADER;
    uint32_t afterSec0 = static_cast<uint32_t>(sec0) + 24;
    if (getDwordLE(s0) != 0x1FE) {
        if (!readAt(f, afterHeader, s0, 24, fops) || getDwordLE(s0) != 0x1FE)
            return AERR_BAD_HEADER;
        afterSec0 = afterHeader + 24;
    }
    if (sec1 >= 0x100000000ull)
        return AERR_READ;
    uint32_t at = static_cast<uint32_t>(sec1);
    if (!readAt(f, at, itsp, 84, fops))
        return AERR_BAD_HEADER;
    if (memcmp(itsp, "ITSP", 4) != 0) {
        at = afterSec0;
        if (!readAt(f, at, itsp, 84, fops))
            return AERR_BAD_HEADER;
        if (memcmp(itsp, "ITSP", 4) != 0)
            return AERR_BAD_FORMAT;
    }
    *dirStart = at + 84;
    return AERR_OK;
}

int parseChunk(ChmState *st, const unsigned char *chunk, uint32_t size)
{
    const ArchiveFileOps *fops = st->common.fops;
    if (size < 22)
        return AERR_MALFORMED_HEADER;
    uint32_t count = getWordLE(chunk + size - 2);
    const unsigned char *p = chunk + 20, *end = chunk + size - 2;
    for (uint32_t i = 0; i < count; i++) {
        uint64_t nameLen = 0;
        if (!encint(p, end, &nameLen) || nameLen > static_cast<uint64_t>(end - p))
            return AERR_MALFORMED_HEADER;
        ChmDirEntry e = {};
        uint32_t kept = nameLen > 1023 ? 1023 : static_cast<uint32_t>(nameLen);
        e.name = static_cast<char *>(FIO_malloc(kept + 1, fops));
        if (!e.name)
            return AERR_MEMORY;
        memcpy(e.name, p, kept);
        e.name[kept] = '\0';
        e.nameLen = kept;
        e.nameCut = kept < nameLen;
        p += nameLen;
        if (!encint(p, end, &e.section) || !encint(p, end, &e.offset) ||
            !encint(p, end, &e.length)) {
            FIO_free(e.name, fops);
            return AERR_MALFORMED_HEADER;
        }
        int rc = addEntry(st, e);
        if (rc != AERR_OK) {
            FIO_free(e.name, fops);
            return rc;
        }
    }
    return AERR_OK;
}

int readDirectory(ChmState *st, void *f, uint32_t dirStart, const unsigned char *itsp)
{
    const ArchiveFileOps *fops = st->common.fops;
    uint32_t chunkSize = getDwordLE(itsp + 16);
    uint32_t firstPmgl = getDwordLE(itsp + 32), lastPmgl = getDwordLE(itsp + 36);
    uint32_t chunks = getDwordLE(itsp + 44);
    if (firstPmgl > lastPmgl)
        return AERR_BAD_HEADER;
    if (chunks == 0)
        return AERR_OK;
    if (chunkSize > kMaxChunk)
        return AERR_SPECIAL_FILE;
    unsigned char *chunk = static_cast<unsigned char *>(FIO_malloc(chunkSize + 1, fops));
    if (!chunk)
        return AERR_MEMORY;
    int rc = AERR_OK;
    if (FIO_fseek(f, dirStart, SEEK_SET, fops) != 0)
        rc = AERR_INCOMPLETE;
    for (uint32_t c = 0; rc == AERR_OK && c < chunks; c++) {
        if (FIO_fread(chunk, 1, chunkSize, f, fops) != chunkSize)
            rc = AERR_INCOMPLETE;
        else if (chunkSize >= 4 && memcmp(chunk, "PMGL", 4) == 0)
            rc = parseChunk(st, chunk, chunkSize);
        else if (!(chunkSize >= 4 && chunk[3] == 'I'))
            rc = AERR_MALFORMED_HEADER;
    }
    FIO_free(chunk, fops);
    return rc;
}

const ChmDirEntry *findEntry(const ChmState *st, const char *name, size_t compare)
{
    for (uint32_t i = 0; i < st->dirCount; i++) {
        const ChmDirEntry &e = st->dir[i];
        if (compare ? strncmp(e.name, name, compare) == 0 : strcmp(e.name, name) == 0)
            return &e;
    }
    return nullptr;
}

/* Control data, reset table and content entry of one compressed section. */
int readSectionParts(ChmState *st, void *f, ChmSection *s)
{
    const ArchiveFileOps *fops = st->common.fops;
    char path[512];
    if (strlen(s->name) > 223)
        return AERR_BAD_HEADER;
    snprintf(path, sizeof path, "::DataSpace/Storage/%s/ControlData", s->name);
    const ChmDirEntry *ctl = findEntry(st, path, 256);
    if (!ctl)
        return AERR_BAD_HEADER;
    unsigned char c[28];
    if (FIO_fseek(f, 0, SEEK_SET, fops) != 0 ||
        st->contentOffset + ctl->offset > 0x7FFFFFFF ||
        FIO_fseek(f, static_cast<long>(st->contentOffset + ctl->offset), SEEK_SET, fops) != 0)
        return AERR_BAD_HEADER;
    if (FIO_fread(c, 1, 28, f, fops) != 28)
        return AERR_READ;
    s->ctlSize = getDwordLE(c);
    memcpy(s->signature, c + 4, 4);
    s->version = getDwordLE(c + 8);
    s->resetInterval = getDwordLE(c + 12);
    s->windowSize = getDwordLE(c + 16);
    s->windowsPerReset = getDwordLE(c + 20);
    if (s->version == 2) {
        s->resetInterval = s->resetInterval > 0x1FFFF ? 0 : s->resetInterval * 32768;
        s->windowSize = s->windowSize > 0x1FFFF ? 0 : s->windowSize * 32768;
    }
    snprintf(path, sizeof path, "::DataSpace/Storage/%s%s", s->name, kResetTable);
    const ChmDirEntry *rt = findEntry(st, path, 0);
    if (!rt)
        return AERR_BAD_HEADER;
    if (rt->length > 0) {
        if (rt->length > kMaxResetTable)
            return AERR_BAD_HEADER;
        uint32_t len = static_cast<uint32_t>(rt->length);
        unsigned char *t = static_cast<unsigned char *>(FIO_malloc(len, fops));
        if (!t)
            return AERR_MEMORY;
        int rc = AERR_OK;
        if (!readAt(f, st->contentOffset + rt->offset, t, len, fops))
            rc = AERR_BAD_FORMAT;
        else if (len < 40)
            rc = AERR_BAD_HEADER;
        if (rc == AERR_OK) {
            uint32_t count = getDwordLE(t + 4);
            s->uncompressedLength = getQwordLE(t + 16);
            s->compressedLength = getQwordLE(t + 24);
            s->blockLength = getQwordLE(t + 32);
            if (count > 4096 || getDwordLE(t + 8) != 8 || getDwordLE(t + 12) != 40 ||
                s->blockLength > 65536 || 40 + 8ull * count > len)
                rc = AERR_BAD_HEADER;
            else {
                s->resetOffsets = static_cast<uint64_t *>(
                    FIO_calloc(count ? count : 1, sizeof(uint64_t), fops));
                if (!s->resetOffsets)
                    rc = AERR_MEMORY;
                else {
                    s->blockCount = count;
                    for (uint32_t i = 0; i < count; i++)
                        s->resetOffsets[i] = getQwordLE(t + 40 + 8 * i);
                }
            }
        }
        FIO_free(t, fops);
        if (rc != AERR_OK)
            return rc;
    }
    snprintf(path, sizeof path, "::DataSpace/Storage/%s/Content", s->name);
    const ChmDirEntry *content = findEntry(st, path, 0);
    if (!content)
        return AERR_BAD_HEADER;
    s->contentOffset = content->offset;
    return AERR_OK;
}

int readNameList(ChmState *st, void *f)
{
    const ArchiveFileOps *fops = st->common.fops;
    const char key[] = "::DataSpace/NameList";
    const ChmDirEntry *nl = findEntry(st, key, sizeof key - 1);
    if (!nl)
        return AERR_BAD_HEADER;
    unsigned char hdr[4];
    if (!readAt(f, st->contentOffset + nl->offset, hdr, 4, fops))
        return AERR_BAD_HEADER;
    uint32_t total = getWordLE(hdr), count = getWordLE(hdr + 2);
    ChmSection **tail = &st->sections;
    for (uint32_t i = 0; i < count; i++) {
        unsigned char lb[2];
        if (FIO_fread(lb, 1, 2, f, fops) != 2)
            return AERR_MALFORMED_HEADER;
        uint32_t len = getWordLE(lb);
        if (total < 4 || len > total - 4 || len > 254)
            return AERR_MALFORMED_HEADER;
        ChmSection *s = static_cast<ChmSection *>(FIO_calloc(1, sizeof(ChmSection), fops));
        if (!s)
            return AERR_BAD_HEADER;
        *tail = s;
        tail = &s->next;
        for (uint32_t k = 0; k <= len; k++) {
            unsigned char ch[2];
            if (FIO_fread(ch, 1, 2, f, fops) != 2 || ch[1] != 0)
                return AERR_MALFORMED_HEADER;
            if (k < len)
                s->name[k] = static_cast<char>(ch[0]);
        }
    }
    if (!st->sections)
        return AERR_OK;
    for (ChmSection *s = st->sections->next; s; s = s->next) {
        int rc = readSectionParts(st, f, s);
        if (rc != AERR_OK)
            return rc;
    }
    return AERR_OK;
}

/* Headers, directory and (with sections) the sections' parts. A directory damaged or cut
 * midway keeps the entries read before the damage: its code goes to *dirDamage and the
 * loading goes on with them. */
int loadAll(ChmState *st, void *f, bool sections, int *dirDamage)
{
    uint32_t dirStart = 0;
    unsigned char itsp[84];
    *dirDamage = AERR_OK;
    int rc = readHeaders(st, f, &dirStart, itsp);
    if (rc == AERR_OK)
        rc = readDirectory(st, f, dirStart, itsp);
    if (rc != AERR_OK && rc != AERR_MEMORY && st->dirCount > 0) {
        *dirDamage = rc;
        rc = AERR_OK;
    }
    if (rc == AERR_OK && sections)
        rc = readNameList(st, f);
    return rc;
}

/* ArchiveEntry::method of the entry that stands for a header or directory that could not be
 * read; its extraction fails with AERR_BAD_HEADER. */
const uint32_t kChmDamaged = 1;
/* ArchiveEntry::method of an entry whose name was longer than the 1023 bytes kept */
const uint32_t kChmNameCut = 2;

/* The listing's entries, packed in one allocation that the frame frees at close. */
struct ListNode {
    uint32_t nameAt;
    uint32_t size;
    uint32_t kind;
    uint32_t offset;
    uint32_t method;
};

bool writeBytes(ChmState *st, const unsigned char *p, uint32_t n)
{
    return FIO_fwrite(p, 1, n, st->out, st->common.fops) == n;
}

int copyUncompressed(ChmState *st, const ChmDirEntry *e, uint32_t toWrite)
{
    const ArchiveFileOps *fops = st->common.fops;
    uint64_t at = st->contentOffset + e->offset;
    if (at > 0x7FFFFFFF || FIO_fseek(st->archive, static_cast<long>(at), SEEK_SET, fops) != 0)
        return AERR_BAD_HEADER;
    unsigned char *buf = static_cast<unsigned char *>(FIO_malloc(32768, fops));
    if (!buf)
        return AERR_MEMORY;
    int rc = AERR_OK;
    while (toWrite > 0 && rc == AERR_OK) {
        uint32_t n = toWrite < 32768 ? toWrite : 32768;
        if (FIO_fread(buf, 1, n, st->archive, fops) != n)
            rc = AERR_READ;
        else if (!writeBytes(st, buf, n))
            rc = AERR_WRITE;
        else
            rc = archive_progress_add(&st->common, n);
        toWrite -= n;
    }
    FIO_free(buf, fops);
    return rc;
}

unsigned bitsOf(uint32_t size)
{
    unsigned b = 0;
    while (b < 32 && (1u << b) < size)
        b++;
    return (1u << b) == size ? b : 0;
}

int copyCompressed(ChmState *st, const ChmDirEntry *e, const ChmSection *s, int64_t secIndex,
                   uint32_t toWrite)
{
    const ArchiveFileOps *fops = st->common.fops;
    if (memcmp(s->signature, "LZXC", 4) != 0)
        return AERR_METHOD;
    if (s->windowSize < 2)
        return AERR_BAD_HEADER;
    int result = AERR_OK;
    uint64_t blockLen = s->blockLength;
    uint64_t interval = s->resetInterval;
    if (blockLen == 0) {
        blockLen = 32768;
        result = AERR_MALFORMED_HEADER;
    }
    if (interval == 0) {
        interval = 2;
        result = AERR_MALFORMED_HEADER;
    }
    uint64_t perReset = interval / (s->windowSize / 2) * s->windowsPerReset;
    if (perReset == 0 || blockLen > CAB_FRAME)
        return AERR_BAD_HEADER;
    unsigned bits = bitsOf(s->windowSize);
    if (!st->lzx) {
        st->lzx = lzxCreate(fops);
        if (!st->lzx || ringCreate(&st->ring, LZX_RING, fops) != 0)
            return AERR_MEMORY;
        st->lzx->ring = &st->ring;
        st->inBuf = static_cast<unsigned char *>(FIO_calloc(1, CAB_INBUF, fops));
        if (!st->inBuf)
            return AERR_MEMORY;
        st->heldSection = st->heldBlock = -1;
    }
    uint64_t contentStart = st->contentOffset + s->contentOffset;
    uint64_t first = e->offset / blockLen, start = e->offset % blockLen;
    if (first >= s->blockCount)
        return AERR_BAD_DATA;
    uint32_t left = toWrite;
    uint64_t next;
    LzxState *lzx = st->lzx;
    if (st->heldSection == secIndex && st->heldBlock == static_cast<int64_t>(first) &&
        lzx->frameLen > start) {
        uint32_t n = static_cast<uint32_t>(lzx->frameLen - start);
        if (n > left)
            n = left;
        if (start + n > CAB_FRAME)
            return AERR_BAD_DATA;
        if (!writeBytes(st, lzx->frame + start, n))
            result = AERR_WRITE;
        left -= n;
        start = 0;
        next = first + 1;
    } else {
        uint64_t resetBlock = first / perReset * perReset;
        next = st->heldSection == secIndex && st->heldBlock >= static_cast<int64_t>(resetBlock) &&
                       st->heldBlock < static_cast<int64_t>(first)
                   ? static_cast<uint64_t>(st->heldBlock) + 1
                   : resetBlock;
    }
    for (uint64_t b = next; left > 0 && b < s->blockCount; b++) {
        st->heldSection = st->heldBlock = -1;
        if (b % perReset == 0) {
            int rc = lzxReset(lzx, bits, static_cast<uint32_t>(b * blockLen));
            if (rc != AERR_OK)
                return rc;
        }
        uint64_t from = s->resetOffsets[b];
        uint64_t to = b + 1 < s->blockCount ? s->resetOffsets[b + 1] : s->compressedLength;
        if (to < from || to - from > CAB_INBUF)
            return AERR_BAD_DATA;
        uint32_t span = static_cast<uint32_t>(to - from);
        memset(st->inBuf, 0, CAB_INBUF);
        if (span > 0 && !readAt(st->archive, contentStart + from, st->inBuf, span, fops))
            return AERR_BAD_DATA;
        /* the last frame ends with the section's data */
        uint64_t frame = blockLen;
        if (s->uncompressedLength > b * blockLen && s->uncompressedLength - b * blockLen < frame)
            frame = s->uncompressedLength - b * blockLen;
        lzxSetInput(lzx, st->inBuf, span);
        int rc = lzxDecodeFrame(lzx, static_cast<uint32_t>(frame));
        if (rc != AERR_OK)
            return rc;
        st->heldSection = secIndex;
        st->heldBlock = static_cast<int64_t>(b);
        if (b < first)
            continue;
        if (frame <= start) {
            start -= frame;
            continue;
        }
        uint32_t n = static_cast<uint32_t>(frame - start);
        if (n > left)
            n = left;
        if (!writeBytes(st, lzx->frame + start, n) && result == AERR_OK)
            result = AERR_WRITE;
        left -= n;
        start = 0;
        rc = archive_progress_add(&st->common, n);
        if (rc != AERR_OK)
            return rc;
    }
    /* the table ended before the file did */
    if (left > 0 && result == AERR_OK)
        result = AERR_EOF;
    return result;
}

void releaseChm(void *state, const ArchiveFileOps *fops)
{
    ChmState *st = static_cast<ChmState *>(state);
    freeDirectory(st);
    freeSections(st);
    lzxDestroy(st->lzx, fops);
    ringDestroy(&st->ring, fops);
    FIO_free(st->inBuf, fops);
    st->lzx = nullptr;
    st->inBuf = nullptr;
}

} // namespace

int chmListNext(void *file, ArchiveScanState *scan, ArchiveEntry *entry,
                const ArchiveFileOps *fops)
{
    if (FIO_ftell(file, fops) == 0 || !scan->buffer3) {
        FIO_free(scan->buffer3, fops);
        scan->buffer3 = nullptr;
        scan->word6 = scan->word7 = 0;
        ChmState tmp = {};
        tmp.common.fops = fops;
        int damage = AERR_OK;
        int rc = loadAll(&tmp, file, false, &damage);
        /* headers or a directory that cannot be read (all of it or from some chunk on) are
         * listed as one entry without a name after the entries read before them, so that
         * the files lost there do not go unreported */
        bool damaged = rc != AERR_OK ? rc != AERR_MEMORY : damage != AERR_OK;
        if (rc != AERR_OK)
            freeDirectory(&tmp);
        uint32_t count = damaged ? 1 : 0;
        size_t names = damaged ? 1 : 0;
        for (uint32_t i = 0; i < tmp.dirCount; i++) {
            if (strncmp(tmp.dir[i].name, "::", 2) != 0) {
                count++;
                names += tmp.dir[i].nameLen + 1;
            }
        }
        unsigned char *block = nullptr;
        if (count > 0)
            block = static_cast<unsigned char *>(
                FIO_malloc(count * sizeof(ListNode) + names, fops));
        if (block) {
            ListNode *nodes = reinterpret_cast<ListNode *>(block);
            char *text = reinterpret_cast<char *>(block + count * sizeof(ListNode));
            uint32_t k = 0, at = 0;
            for (uint32_t i = 0; i < tmp.dirCount; i++) {
                const ChmDirEntry &d = tmp.dir[i];
                if (strncmp(d.name, "::", 2) == 0)
                    continue;
                nodes[k].nameAt = at;
                nodes[k].size = static_cast<uint32_t>(d.length);
                /* a folder's name ends in '/'; any other name is a file, empty or not */
                nodes[k].kind = d.length == 0 && d.nameLen > 0 && d.name[d.nameLen - 1] == '/'
                                    ? ENTRY_DIRECTORY
                                    : ENTRY_FILE;
                nodes[k].offset = static_cast<uint32_t>(d.offset);
                nodes[k].method = d.nameCut ? kChmNameCut : 0;
                memcpy(text + at, d.name, d.nameLen + 1);
                at += d.nameLen + 1;
                k++;
            }
            if (damaged) {
                nodes[k] = ListNode{at, 0, ENTRY_FILE, 0, kChmDamaged};
                text[at] = '\0';
            }
            scan->buffer3 = block;
            scan->word7 = count;
        }
        freeDirectory(&tmp);
        /* a position past 0, so that the next call is not taken for a first one */
        FIO_fseek(file, 1, SEEK_SET, fops);
    }
    if (!scan->buffer3 || scan->word6 >= scan->word7)
        return 0;
    const unsigned char *block = static_cast<const unsigned char *>(scan->buffer3);
    const ListNode &n = reinterpret_cast<const ListNode *>(block)[scan->word6];
    const char *text = reinterpret_cast<const char *>(block + scan->word7 * sizeof(ListNode));
    snprintf(entry->name, sizeof entry->name, "%s", text + n.nameAt);
    entry->size = n.size;
    entry->kind = n.kind;
    entry->offset = n.offset;
    entry->flags = 0;
    entry->method = n.method;
    scan->word6++;
    return 1;
}

int chmExtract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
               const char *outName)
{
    int rc = archive_extract_checks(handle, entry);
    if (rc != AERR_OK)
        return rc;
    if (entry->method == kChmDamaged)
        return AERR_BAD_HEADER;
    /* never written under the part of a name that fitted: that is another file's name, and
     * looking the part up could find that file's data */
    if (entry->method == kChmNameCut && !(outName && *outName))
        return AERR_CREATE;
    ChmState *st = static_cast<ChmState *>(handle->formatState);
    const ArchiveFileOps *fops = handle->fops;
    st->archive = handle->file;
    if (!st->loaded) {
        st->heldSection = st->heldBlock = -1;
        int damage = AERR_OK;
        rc = loadAll(st, st->archive, true, &damage);
        if (rc != AERR_OK) {
            freeDirectory(st);
            freeSections(st);
            return AERR_BAD_HEADER;
        }
        st->loaded = true;
    }
    rc = archive_progress_start(&st->common, entry->size);
    if (rc != AERR_OK)
        return rc;
    const ChmDirEntry *e = findEntry(st, entry->name, 0);
    if (!e)
        return AERR_BAD_HEADER;
    const ChmSection *s = st->sections;
    int64_t secIndex = 0;
    for (; s && static_cast<uint64_t>(secIndex) < e->section; secIndex++)
        s = s->next;
    if (!s)
        return AERR_BAD_HEADER;
    char path[1024];
    size_t len = strlen(entry->name);
    if (e->length == 0 && len > 0 && entry->name[len - 1] == '/' && !(outName && *outName)) {
        /* a directory entry: "/" itself names the destination */
        if (archive_output_path(destDir, entry->name, "", path) != AERR_OK)
            return AERR_OK;
        return makeDirPath(path, fops) ? AERR_OK : AERR_CREATE;
    }
    if (archive_output_path(destDir, entry->name, outName, path) != AERR_OK)
        return AERR_OPEN;
    st->out = openCreatingDirs(path, "wb", fops);
    if (!st->out)
        return AERR_OPEN;
    uint32_t toWrite = e->length > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(e->length);
    int result = AERR_OK;
    if (st->common.sizeLimit != 0 && e->length > st->common.sizeLimit) {
        toWrite = st->common.sizeLimit;
        result = AERR_SIZE_LIMIT;
    }
    if (e->length > 0) {
        rc = e->section == 0 ? copyUncompressed(st, e, toWrite)
                             : copyCompressed(st, e, s, secIndex, toWrite);
        if (rc != AERR_OK)
            result = rc;
    }
    if (FIO_fclose(st->out, fops) != 0 && result == AERR_OK)
        result = AERR_WRITE;
    st->out = nullptr;
    if (result == AERR_OK)
        result = archive_progress_done(&st->common);
    return result;
}

const ArchiveFormat kChmFormat = {chmListNext, chmExtract, sizeof(ChmState), releaseChm};
