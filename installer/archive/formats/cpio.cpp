/* CPIO (new ASCII "070701" and its checksum variant "070702") and RPM readers. An RPM lists one member, its payload, named from
 * the source package, the payload format and the compressor so that it opens again as GZ or
 * BZ2 data. */
#include "installer/archive/formats/cpio.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "installer/archive/archive_util.h"

namespace {

/* A member of a hard-link set that carries the set's data: cpio stores the data once, with
 * one member (the last one written), and the set's other members with size 0. */
struct CpioLinkData {
    uint32_t ino, devMajor, devMinor;
    uint32_t dataOffset, size, check;
    bool summed;
};

struct CopyState {
    ArchiveCommonState common;
    /* CPIO: the archive's hard-link members with data, read once when a member without
     * data first needs them */
    CpioLinkData *links;
    size_t linkCount, linkCapacity;
    bool linksRead;
};

uint32_t round4(uint64_t v, bool *over)
{
    uint64_t r = (v + 3) & ~static_cast<uint64_t>(3);
    if (r > 0xFFFFFFFFull)
        *over = true;
    return static_cast<uint32_t>(r);
}

bool hex8(const unsigned char *p, uint32_t *value)
{
    uint32_t v = 0;
    for (int i = 0; i < 8; i++) {
        unsigned c = p[i], d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = (v << 4) | d;
    }
    *value = v;
    return true;
}

uint32_t be32(const unsigned char *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

/* ArchiveEntry::method of a CPIO entry whose crc holds the data's byte sum. */
const uint32_t kCpioChecksum = 1;
/* ArchiveEntry::method of the entry that stands for a header that could not be read */
const uint32_t kCpioDamaged = 2;
/* ArchiveEntry::method of the entry that stands for an archive in an older cpio format */
const uint32_t kCpioOldFormat = 4;
/* ArchiveEntry::method bit of an entry whose name was longer than the 1023 bytes kept */
const uint32_t kCpioNameCut = 8;

/* copyFileBytes that also adds up the bytes copied (modulo 2^32). */
int copySumming(void *dst, void *src, uint32_t n, uint32_t *sum, const ArchiveFileOps *fops)
{
    unsigned char buf[8192];
    while (n > 0) {
        size_t want = n < sizeof buf ? n : sizeof buf;
        size_t got = FIO_fread(buf, 1, want, src, fops);
        for (size_t i = 0; i < got; i++)
            *sum += buf[i];
        if (got > 0 && FIO_fwrite(buf, 1, got, dst, fops) != got)
            return AERR_WRITE;
        if (got < want)
            return AERR_INCOMPLETE;
        n -= static_cast<uint32_t>(got);
    }
    return AERR_OK;
}

/* Copies the entry's stored bytes (cut at the size limit) or creates its directory. */
int copyEntry(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
              const char *outName)
{
    if (!handle || !entry)
        return AERR_HANDLE;
    if (!handle->file)
        return AERR_OPEN;
    if (!handle->fops || !handle->formatState)
        return AERR_HANDLE;
    const ArchiveFileOps *fops = handle->fops;
    CopyState *st = static_cast<CopyState *>(handle->formatState);
    char path[1024];
    if (archive_output_path(destDir, entry->name, outName, path) != AERR_OK) {
        /* a directory entry for the top itself (".", as "find ." lists it) is there */
        char top[1024];
        snprintf(top, sizeof top, "%s", entry->name);
        sanitizeEntryName(top);
        if (entry->kind == ENTRY_DIRECTORY && (!outName || !outName[0]) && !top[0] &&
            entry->name[0])
            return AERR_OK;
        return AERR_CREATE;
    }
    int rc = AERR_OK;
    if (entry->kind == ENTRY_DIRECTORY) {
        if (!makeDirPath(path, fops))
            return AERR_CREATE;
    } else {
        if (FIO_fseek(handle->file, static_cast<long>(entry->offset), SEEK_SET, fops) != 0)
            return AERR_READ;
        if (archive_progress_start(&st->common, entry->size) != AERR_OK)
            return AERR_ABORTED;
        void *out = openCreatingDirs(path, "wb", fops);
        if (!out)
            return AERR_CREATE;
        uint32_t n = entry->size;
        bool cut = st->common.sizeLimit != 0 && st->common.sizeLimit < n;
        if (cut)
            n = st->common.sizeLimit;
        uint32_t sum = 0;
        rc = copySumming(out, handle->file, n, &sum, fops);
        if (FIO_fclose(out, fops) != 0 && rc == AERR_OK)
            rc = AERR_WRITE;
        if (rc == AERR_OK && cut)
            rc = AERR_SIZE_LIMIT;
        /* the checksum variant stores the sum of the data bytes */
        if (rc == AERR_OK && (entry->method & kCpioChecksum) && sum != entry->crc)
            rc = AERR_FILE_CRC;
        st->common.written = n;
    }
    if (rc == AERR_OK)
        rc = archive_progress_done(&st->common);
    return rc;
}

/* RPM header structure: the 16-byte intro, the index and the data store. */
struct RpmIndexEntry {
    uint32_t tag, type, offset, count;
};

struct RpmHeader {
    unsigned char magic[3];
    unsigned char version;
    uint32_t reserved;
    uint32_t indexCount;
    uint32_t dataSize;
    uint32_t entriesRead;
    RpmIndexEntry *index;
    char *store;
    uint32_t storeSize;
};

const uint32_t kRpmMaxIndex = 1000;
const uint32_t kRpmMaxStore = 32768;

/* 0, 1 bad arguments, 2 fewer than 16 bytes, 3 wrong magic, 4 version not 1. */
int rpmReadHeaderIntro(RpmHeader *h, void *file, const ArchiveFileOps *fops)
{
    if (!h || !file || !fops)
        return 1;
    unsigned char b[16];
    if (FIO_fread(b, 1, 16, file, fops) != 16)
        return 2;
    memcpy(h->magic, b, 3);
    h->version = b[3];
    h->reserved = be32(b + 4);
    h->indexCount = be32(b + 8);
    h->dataSize = be32(b + 12);
    if (b[0] != 0x8E || b[1] != 0xAD || b[2] != 0xE8)
        return 3;
    return h->version == 1 ? 0 : 4;
}

void rpmFreeHeader(RpmHeader *h, const ArchiveFileOps *fops)
{
    FIO_free(h->index, fops);
    FIO_free(h->store, fops);
    h->index = nullptr;
    h->store = nullptr;
}

/* 0, 1 bad arguments, 2 allocation or read failure. */
int rpmReadIndex(RpmHeader *h, void *file, const ArchiveFileOps *fops)
{
    if (!h || !file || !fops)
        return 1;
    uint32_t n = h->indexCount < kRpmMaxIndex ? h->indexCount : kRpmMaxIndex;
    h->index = static_cast<RpmIndexEntry *>(FIO_calloc(n + 1, sizeof(RpmIndexEntry), fops));
    if (!h->index)
        return 2;
    for (h->entriesRead = 0; h->entriesRead < n; h->entriesRead++) {
        unsigned char b[16];
        if (FIO_fread(b, 1, 16, file, fops) != 16)
            return 2;
        RpmIndexEntry &e = h->index[h->entriesRead];
        e.tag = be32(b);
        e.type = be32(b + 4);
        e.offset = be32(b + 8);
        e.count = be32(b + 12);
    }
    return 0;
}

/* The size of the main header and the payload that the signature header declares (tag
 * 1000, or the 64-bit tag 270), read from the signature's index at the file position; 0
 * when it declares none. */
uint64_t rpmDeclaredSize(RpmHeader *sig, void *file, const ArchiveFileOps *fops)
{
    uint64_t storeAt = 112 + 16ull * sig->indexCount;
    uint64_t size = 0;
    if (rpmReadIndex(sig, file, fops) == 0) {
        for (uint32_t i = 0; i < sig->entriesRead && size == 0; i++) {
            const RpmIndexEntry &e = sig->index[i];
            bool narrow = e.tag == 1000 && e.type == 4, wide = e.tag == 270 && e.type == 5;
            uint32_t width = wide ? 8 : 4;
            unsigned char b[8];
            if (!(narrow || wide) || e.count != 1 || e.offset > sig->dataSize ||
                sig->dataSize - e.offset < width || storeAt + e.offset > 0x7FFFFFFFull ||
                FIO_fseek(file, static_cast<long>(storeAt + e.offset), SEEK_SET, fops) != 0 ||
                FIO_fread(b, 1, width, file, fops) != width)
                continue;
            size = wide ? (static_cast<uint64_t>(be32(b)) << 32) | be32(b + 4) : be32(b);
        }
    }
    rpmFreeHeader(sig, fops);
    return size;
}

/* Appends '.' (unless name ends in one) and text, only when all of it fits in 1023. */
void appendPart(char *name, const char *text)
{
    size_t len = strlen(name), add = strlen(text);
    bool dot = len == 0 || name[len - 1] != '.';
    if (len + (dot ? 1 : 0) + add > 1023)
        return;
    if (dot)
        name[len++] = '.';
    memcpy(name + len, text, add + 1);
}

} // namespace

int cpioReadHeader(CpioHeader *h, void *file, const ArchiveFileOps *fops)
{
    if (!h || !file || !fops)
        return -1;
    uint32_t start = FIO_ftell(file, fops);
    if (start == 0xFFFFFFFFu || FIO_fread(h->raw, 1, 110, file, fops) != 110)
        return -2;
    memcpy(h->magic, h->raw, 6);
    h->magic[6] = '\0';
    if (memcmp(h->magic, "070701", 6) != 0 && memcmp(h->magic, "070702", 6) != 0)
        return -3;
    if (!hex8(h->raw + 14, &h->mode) || !hex8(h->raw + 54, &h->fileSize) ||
        !hex8(h->raw + 94, &h->nameSize) || !hex8(h->raw + 102, &h->check))
        return -3;
    if (h->nameSize == 0)
        return -4;
    uint32_t want = h->nameSize > 1023 ? 1023 : h->nameSize;
    if (FIO_fread(h->name, 1, want, file, fops) != want)
        return -4;
    h->name[want] = '\0';
    bool over = false;
    h->dataOffset = round4(static_cast<uint64_t>(start) + 110 + h->nameSize, &over);
    return over ? -5 : 0;
}

namespace {

/* The entry that ends the archive is named "TRAILER!!!" exactly, as cpio compares it: a
 * member whose name only begins so ("TRAILER!!!.txt") is a member like any other. */
bool isTrailer(const CpioHeader &h)
{
    return strcmp(h.name, "TRAILER!!!") == 0;
}

/* Where no header can be read before the "TRAILER!!!" entry, the archive is damaged or cut
 * short (cpio: "premature end of file"): one entry without a name stands for it, whose
 * extraction fails with AERR_BAD_HEADER, after which the listing ends at the end of the file
 * (1), so that the entries lost behind it do not go unreported. The scan state's word 0
 * notes that it was listed: the call at the end of the file that follows it ends the
 * listing (0). */
int listDamage(void *file, ArchiveScanState *scan, uint32_t start, ArchiveEntry *entry,
               const ArchiveFileOps *fops)
{
    if (scan && scan->word0)
        return 0;
    entry->name[0] = '\0';
    entry->size = entry->packedSize = 0;
    entry->kind = ENTRY_FILE;
    entry->offset = start;
    entry->flags = 0;
    entry->crc = 0;
    entry->method = kCpioDamaged;
    if (scan)
        scan->word0 = 1;
    return FIO_fseek(file, 0, SEEK_END, fops) == 0 ? 1 : 0;
}

bool linkKey(const CpioHeader &h, uint32_t *ino, uint32_t *nlink, uint32_t *devMajor,
             uint32_t *devMinor)
{
    return hex8(h.raw + 6, ino) && hex8(h.raw + 38, nlink) && hex8(h.raw + 62, devMajor) &&
           hex8(h.raw + 70, devMinor);
}

/* One pass over the whole archive that notes every regular file with further hard links
 * and data; the file position is restored. A failed allocation notes no more members. */
void readLinkData(void *file, CopyState *st, const ArchiveFileOps *fops)
{
    st->linksRead = true;
    uint32_t here = FIO_ftell(file, fops);
    if (here == 0xFFFFFFFFu || FIO_fseek(file, 0, SEEK_SET, fops) != 0)
        return;
    for (;;) {
        CpioHeader h;
        uint32_t start = FIO_ftell(file, fops);
        if (start == 0xFFFFFFFFu || cpioReadHeader(&h, file, fops) != 0)
            break;
        bool over = false;
        uint32_t next = round4(static_cast<uint64_t>(h.dataOffset) + h.fileSize, &over);
        if (over || next <= start || isTrailer(h))
            break;
        CpioLinkData d{};
        uint32_t nlink = 0;
        if ((h.mode & 0170000) == 0100000 && h.fileSize > 0 &&
            linkKey(h, &d.ino, &nlink, &d.devMajor, &d.devMinor) && nlink > 1) {
            if (st->linkCount == st->linkCapacity) {
                size_t capacity = st->linkCapacity ? st->linkCapacity * 2 : 64;
                void *grown = FIO_realloc(st->links, capacity * sizeof(CpioLinkData), fops);
                if (!grown)
                    break;
                st->links = static_cast<CpioLinkData *>(grown);
                st->linkCapacity = capacity;
            }
            d.dataOffset = h.dataOffset;
            d.size = h.fileSize;
            d.summed = memcmp(h.magic, "070702", 6) == 0;
            d.check = h.check;
            st->links[st->linkCount++] = d;
        }
        if (FIO_fseek(file, static_cast<long>(next), SEEK_SET, fops) != 0)
            break;
    }
    FIO_fseek(file, static_cast<long>(here), SEEK_SET, fops);
}

/* The member that carries the data of a hard-link member (its header at start) stored
 * without data, or null: the first of its set behind it, as cpio -i takes it (an archive
 * that cpio -A appended to can hold the set again with other data); else the last before it. */
const CpioLinkData *linkData(void *file, ArchiveScanState *scan, const CpioHeader &h,
                             uint32_t start, const ArchiveFileOps *fops)
{
    uint32_t ino, nlink, devMajor, devMinor;
    if ((h.mode & 0170000) != 0100000 || h.fileSize != 0 || !scan || !scan->handle ||
        !scan->handle->formatState || !linkKey(h, &ino, &nlink, &devMajor, &devMinor) ||
        nlink < 2)
        return nullptr;
    CopyState *st = static_cast<CopyState *>(scan->handle->formatState);
    if (!st->linksRead)
        readLinkData(file, st, fops);
    const CpioLinkData *before = nullptr;
    for (size_t i = 0; i < st->linkCount; i++) {
        const CpioLinkData &d = st->links[i];
        if (d.ino != ino || d.devMajor != devMajor || d.devMinor != devMinor)
            continue;
        if (d.dataOffset > start)
            return &d;
        before = &d;
    }
    return before;
}

void releaseCpio(void *state, const ArchiveFileOps *fops)
{
    CopyState *st = static_cast<CopyState *>(state);
    FIO_free(st->links, fops);
    st->links = nullptr;
    st->linkCount = st->linkCapacity = 0;
    st->linksRead = false;
}

} // namespace

int cpioOldHeaderCheck(const unsigned char *b, uint32_t n)
{
    if (!b)
        return 0;
    if (n >= 76 && memcmp(b, "070707", 6) == 0) {
        for (uint32_t i = 6; i < 76; i++)
            if (b[i] < '0' || b[i] > '7')
                return 0;
        return 1;
    }
    if (n >= 26 && ((b[0] == 0xC7 && b[1] == 0x71) || (b[0] == 0x71 && b[1] == 0xC7))) {
        /* 26 bytes of 16-bit words in the writer's byte order; the name that follows
         * (namesize at 20 counts its NUL) makes the test a firm one */
        uint32_t nameSize = b[0] == 0xC7 ? b[20] | (b[21] << 8) : (b[20] << 8) | b[21];
        if (nameSize == 0 || nameSize > n - 26 || b[26 + nameSize - 1] != 0)
            return 0;
        for (uint32_t i = 26; i < 26 + nameSize - 1; i++)
            if (b[i] == 0)
                return 0;
        return 1;
    }
    return 0;
}

namespace {

/* An archive that begins with a header of an older cpio format, which this reader does
 * not read: one entry without a name stands for the whole archive, whose extraction
 * fails with AERR_VERSION, rather than a listing that takes it for damage. */
bool listOldFormat(void *file, ArchiveScanState *scan, ArchiveEntry *entry,
                   const ArchiveFileOps *fops)
{
    unsigned char head[2000];
    if (FIO_fseek(file, 0, SEEK_SET, fops) != 0)
        return false;
    size_t n = FIO_fread(head, 1, sizeof head - 1, file, fops);
    if (!cpioOldHeaderCheck(head, static_cast<uint32_t>(n)) ||
        FIO_fseek(file, 0, SEEK_END, fops) != 0)
        return false;
    entry->name[0] = '\0';
    entry->size = entry->packedSize = entry->offset = 0;
    entry->kind = ENTRY_FILE;
    entry->flags = entry->crc = 0;
    entry->method = kCpioOldFormat;
    if (scan)
        scan->word0 = 1;
    return true;
}

} // namespace

int cpioList(void *file, ArchiveScanState *scan, ArchiveEntry *entry, const ArchiveFileOps *fops)
{
    for (;;) {
        CpioHeader h;
        uint32_t start = FIO_ftell(file, fops);
        if (start == 0xFFFFFFFFu)
            return 0;
        if (start == 0 && scan)
            scan->word0 = 0; /* a listing that starts again */
        if (cpioReadHeader(&h, file, fops) != 0) {
            if (start == 0 && listOldFormat(file, scan, entry, fops))
                return 1;
            return listDamage(file, scan, start, entry, fops);
        }
        /* the next header must lie beyond this one, or the listing would never end */
        bool over = false;
        uint32_t next = round4(static_cast<uint64_t>(h.dataOffset) + h.fileSize, &over);
        if (over || next <= start ||
            FIO_fseek(file, static_cast<long>(next), SEEK_SET, fops) != 0)
            return listDamage(file, scan, start, entry, fops);
        if (isTrailer(h))
            return 0;
        /* the kind comes from the mode's type bits; without any, from the size */
        uint32_t kind;
        switch (h.mode & 0170000) {
        case 0100000:
            kind = ENTRY_FILE;
            break;
        case 0040000:
            kind = ENTRY_DIRECTORY;
            break;
        case 0120000:
            kind = ENTRY_LINK;
            break;
        case 0:
            kind = h.fileSize == 0 ? ENTRY_DIRECTORY : ENTRY_FILE;
            break;
        default:
            continue; /* devices, FIFOs and sockets are skipped */
        }
        snprintf(entry->name, sizeof entry->name, "%s", h.name);
        entry->size = entry->packedSize = h.fileSize;
        entry->kind = kind;
        entry->offset = h.dataOffset;
        entry->flags = 0;
        bool summed = memcmp(h.magic, "070702", 6) == 0;
        entry->crc = summed ? h.check : 0;
        entry->method = summed ? kCpioChecksum : 0;
        /* a hard link stored without data extracts the data of its set, as cpio -i does */
        if (const CpioLinkData *d = linkData(file, scan, h, start, fops)) {
            entry->size = entry->packedSize = d->size;
            entry->offset = d->dataOffset;
            entry->crc = d->summed ? d->check : 0;
            entry->method = d->summed ? kCpioChecksum : 0;
        }
        if (h.nameSize > 1024) /* the size counts the name's closing NUL */
            entry->method |= kCpioNameCut;
        /* a file's data cut short: its extraction reports it, and the listing ends after it */
        uint64_t dataEnd = static_cast<uint64_t>(h.dataOffset) + h.fileSize;
        if (scan && kind == ENTRY_FILE && h.fileSize > 0 &&
            dataEnd > FIO_fgetfilesize(file, fops))
            scan->word0 = 1;
        return 1;
    }
}

int cpioExtract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
                const char *outName)
{
    if (entry && (entry->method & (kCpioDamaged | kCpioOldFormat))) {
        int rc = archive_extract_checks(handle, entry);
        return rc != AERR_OK                         ? rc
               : (entry->method & kCpioOldFormat) ? AERR_VERSION
                                                    : AERR_BAD_HEADER;
    }
    if (entry && entry->kind == ENTRY_LINK)
        return archive_extract_checks(handle, entry); /* links are not made */
    /* never written under the part of a name that fitted: that is another file's name */
    if (entry && (entry->method & kCpioNameCut) && !(outName && outName[0]))
        return archive_refuse_entry(handle, entry, AERR_CREATE);
    int rc = copyEntry(handle, entry, destDir, outName);
    if (entry && entry->kind != ENTRY_DIRECTORY && handle && handle->file && handle->fops) {
        bool over = false;
        uint32_t next = round4(static_cast<uint64_t>(entry->offset) + entry->packedSize, &over);
        if ((over || FIO_fseek(handle->file, static_cast<long>(next), SEEK_SET, handle->fops) != 0) &&
            rc == AERR_OK)
            rc = AERR_EOF;
    }
    return rc;
}

namespace {

/* The package's one entry, its payload; 0 when its headers cannot be read. */
int listPayload(void *file, ArchiveScanState *scan, ArchiveEntry *entry,
                const ArchiveFileOps *fops)
{
    uint32_t fileSize = FIO_fgetfilesize(file, fops);
    RpmHeader sig{}, hdr{};
    if (FIO_fseek(file, 96, SEEK_SET, fops) != 0 || rpmReadHeaderIntro(&sig, file, fops) != 0)
        return 0;
    const uint64_t declared = rpmDeclaredSize(&sig, file, fops);
    uint64_t mainStart = 112 + 16ull * sig.indexCount + sig.dataSize;
    if (mainStart > 0xFFFFFFFFull || FIO_fseek(file, static_cast<long>(mainStart), SEEK_SET, fops) != 0)
        return 0;
    int rc = rpmReadHeaderIntro(&hdr, file, fops);
    if (rc != 0) {
        /* the signature header is padded to a multiple of 8 bytes */
        unsigned char b[16];
        size_t got = 0;
        if (FIO_fseek(file, static_cast<long>(mainStart), SEEK_SET, fops) == 0)
            got = FIO_fread(b, 1, 16, file, fops);
        size_t i = 1;
        while (i < got && b[i] != 0x8E)
            i++;
        if (i < got) {
            mainStart += i;
            if (FIO_fseek(file, static_cast<long>(mainStart), SEEK_SET, fops) != 0 ||
                rpmReadHeaderIntro(&hdr, file, fops) != 0)
                return 0;
        } else if (rc != 4) {
            return 0;
        } else if (FIO_fseek(file, static_cast<long>(mainStart + 16), SEEK_SET, fops) != 0) {
            return 0;
        }
    }
    char source[1012] = "", format[6] = "", compressor[6] = "";
    bool haveCompressor = false;
    bool ok = rpmReadIndex(&hdr, file, fops) == 0;
    if (ok) {
        hdr.storeSize = hdr.dataSize < kRpmMaxStore ? hdr.dataSize : kRpmMaxStore;
        hdr.store = static_cast<char *>(FIO_malloc(hdr.storeSize + 1, fops));
        ok = hdr.store && FIO_fread(hdr.store, 1, hdr.storeSize, file, fops) == hdr.storeSize;
    }
    if (ok) {
        hdr.store[hdr.storeSize] = '\0';
        for (uint32_t i = 0; i < hdr.entriesRead && hdr.index[i].tag <= 1125; i++) {
            const RpmIndexEntry &e = hdr.index[i];
            if (e.type != 6 || e.offset >= hdr.storeSize)
                continue;
            const char *text = hdr.store + e.offset;
            if (e.tag == 1044)
                snprintf(source, sizeof source, "%s", text);
            else if (e.tag == 1124)
                snprintf(format, sizeof format, "%s", text);
            else if (e.tag == 1125) {
                snprintf(compressor, sizeof compressor, "%s", text);
                haveCompressor = true;
            }
        }
    }
    uint64_t payload = mainStart + 16 + 16ull * hdr.indexCount + hdr.dataSize;
    rpmFreeHeader(&hdr, fops);
    if (!ok)
        return 0;

    char *name = entry->name;
    if (source[0])
        snprintf(name, 1024, "%s", source);
    else
        snprintf(name, 1024, "%s", baseName(scan && scan->handle ? scan->handle->path : ""));
    size_t len = strlen(name);
    if (len > 3 && strcasecmp(name + len - 3, "rpm") == 0)
        name[len - 3] = '\0';
    if (format[0])
        appendPart(name, format);
    if (haveCompressor && compressor[0]) {
        if (strncmp(compressor, "bzip2", 5) == 0)
            appendPart(name, "bz2");
        else if (strncmp(compressor, "gzip", 4) == 0)
            appendPart(name, "gz");
        else
            appendPart(name, compressor);
    } else if (!haveCompressor && payload < fileSize &&
               FIO_fseek(file, static_cast<long>(payload), SEEK_SET, fops) == 0) {
        unsigned char b[6];
        size_t got = FIO_fread(b, 1, 6, file, fops);
        if (got >= 3 && memcmp(b, "BZh", 3) == 0)
            appendPart(name, "bz2");
        else if (got >= 3 && b[0] == 0x1F && b[1] == 0x8B && b[2] == 0x08)
            appendPart(name, "gz");
    }
    /* the payload runs to where the signature header says the package ends (a package cut
     * short then fails its copy), else to the end of the file */
    uint64_t end = declared != 0 && mainStart + declared >= payload ? mainStart + declared
                                                                   : fileSize;
    uint64_t size = end > payload ? end - payload : 0;
    entry->packedSize = fileSize;
    entry->size = size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
    entry->offset = payload < fileSize ? static_cast<uint32_t>(payload) : fileSize;
    entry->kind = ENTRY_FILE;
    entry->crc = entry->flags = entry->method = 0;
    FIO_fseek(file, 0, SEEK_END, fops);
    return 1;
}

} // namespace

int rpmList(void *file, ArchiveScanState *scan, ArchiveEntry *entry, const ArchiveFileOps *fops)
{
    if (FIO_ftell(file, fops) != 0)
        return 0;
    if (listPayload(file, scan, entry, fops))
        return 1;
    /* a package (it starts with the RPM lead's magic) whose headers are cut short or
     * damaged: one entry without a name, whose extraction fails, never an empty listing
     * (rpm2cpio refuses it too) */
    unsigned char lead[4];
    if (FIO_fseek(file, 0, SEEK_SET, fops) != 0 || FIO_fread(lead, 1, 4, file, fops) != 4 ||
        memcmp(lead, "\xED\xAB\xEE\xDB", 4) != 0)
        return 0;
    entry->name[0] = '\0';
    entry->size = entry->packedSize = entry->offset = 0;
    entry->kind = ENTRY_FILE;
    entry->crc = entry->flags = 0;
    entry->method = kCpioDamaged;
    return FIO_fseek(file, 0, SEEK_END, fops) == 0 ? 1 : 0;
}

int rpmExtract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
               const char *outName)
{
    if (entry && entry->method == kCpioDamaged)
        return archive_refuse_entry(handle, entry, AERR_BAD_HEADER);
    return copyEntry(handle, entry, destDir, outName);
}

const ArchiveFormat kCpioFormat = {cpioList, cpioExtract, sizeof(CopyState), releaseCpio};
const ArchiveFormat kRpmFormat = {rpmList, rpmExtract, sizeof(CopyState), nullptr};
