/* ZIP archives: the backward central-directory search, listing from central headers,
 * local-header checks, the stored copy, the method dispatch and the output buffer. */
#include "installer/archive/formats/zip.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "installer/archive/archive_util.h"

namespace {

const unsigned kSearchBuf = 8192;

bool sigAt(const unsigned char *p, unsigned char third, unsigned char fourth)
{
    return p[0] == 'P' && p[1] == 'K' && p[2] == third && p[3] == fourth;
}

bool readAt(void *file, uint32_t pos, unsigned char *buf, uint32_t n,
            const ArchiveFileOps *fops)
{
    return FIO_fseek(file, static_cast<long>(pos), SEEK_SET, fops) == 0 &&
           FIO_fread(buf, 1, n, file, fops) == n;
}

/* The ZIP64 end record of the end record at endPos, found through the locator just before
 * it: the size and offset of the central directory it gives, and where the record itself
 * lies (*recordPos; behind a prefix the locator's offset is short by the prefix, and the
 * record is then taken where writers put it, right before the locator). False without a
 * locator and record, or with values beyond 32 bits. */
bool zip64Directory(void *file, uint32_t endPos, uint32_t *size, uint32_t *offset,
                    uint32_t *recordPos, const ArchiveFileOps *fops)
{
    unsigned char loc[20], rec[56];
    if (endPos < 20 + 56 || !readAt(file, endPos - 20, loc, 20, fops) || !sigAt(loc, 6, 7))
        return false;
    uint64_t declared = getQwordLE(loc + 8);
    if (declared <= endPos - 20 - 56 &&
        readAt(file, static_cast<uint32_t>(declared), rec, 56, fops) && sigAt(rec, 6, 6)) {
        *recordPos = static_cast<uint32_t>(declared);
    } else if (readAt(file, endPos - 20 - 56, rec, 56, fops) && sigAt(rec, 6, 6)) {
        *recordPos = endPos - 20 - 56;
    } else {
        return false;
    }
    uint64_t cdSize = getQwordLE(rec + 40), cdOffset = getQwordLE(rec + 48);
    if (cdSize > 0xFFFFFFFFull || cdOffset > 0xFFFFFFFFull)
        return false;
    *size = static_cast<uint32_t>(cdSize);
    *offset = static_cast<uint32_t>(cdOffset);
    return true;
}

/* Scans one buffer starting at file position start: 1 when an end record with a findable
 * central directory is in it. */
int scanBuffer(void *file, const unsigned char *buf, uint32_t n, uint32_t start,
               uint32_t *endPos, uint32_t *centralPos, int32_t *prefix,
               const ArchiveFileOps *fops)
{
    if (n < 21)
        return 0;
    for (uint32_t p = n - 21 + 1; p-- > 0;) {
        if (!sigAt(buf + p, 5, 6))
            continue;
        uint32_t declared = getDwordLE(buf + p + 16);
        uint32_t size = getDwordLE(buf + p + 12);
        /* a ZIP64 archive keeps the directory's size and offset in its ZIP64 end record and
         * may leave 0xFFFFFFFF in the end record's fields */
        uint32_t record = 0;
        bool zip64 = (declared == 0xFFFFFFFFu || size == 0xFFFFFFFFu) &&
                     zip64Directory(file, start + p, &size, &declared, &record, fops);
        unsigned char sig[4];
        if (readAt(file, declared, sig, 4, fops) && sigAt(sig, 1, 2)) {
            *endPos = start + p;
            *centralPos = declared;
            *prefix = 0;
            return 1;
        }
        if (zip64) {
            /* behind a prefix: the directory ends where the ZIP64 end record begins */
            if (size <= record && readAt(file, record - size, sig, 4, fops) && sigAt(sig, 1, 2)) {
                *endPos = start + p;
                *centralPos = record - size;
                *prefix = static_cast<int32_t>(record - size - declared);
                return 1;
            }
            continue;
        }
        if (size >= 47 && size <= p) {
            for (uint32_t q = p - size + 1; q-- > 0;) {
                if (sigAt(buf + q, 1, 2)) {
                    *endPos = start + p;
                    *centralPos = start + q;
                    *prefix = static_cast<int32_t>(start + q - declared);
                    return 1;
                }
            }
        }
    }
    return 0;
}

/* Replaces the fields that hold 0xFFFFFFFF by the values of the ZIP64 extended information
 * (id 1) in the extra field, taken in its order: size, packed size, local offset. A field
 * given as null is not looked for. False when the record lacks a value or one does not fit
 * 32 bits; without a record the fields stay as they are. */
bool applyZip64(const unsigned char *extra, uint32_t length, uint32_t *size, uint32_t *packed,
                uint32_t *offset)
{
    uint32_t *fields[3] = {size, packed, offset};
    bool wanted = false;
    for (uint32_t *f : fields)
        wanted = wanted || (f && *f == 0xFFFFFFFFu);
    if (!wanted)
        return true;
    for (uint32_t p = 0; p + 4 <= length;) {
        uint32_t id = getWordLE(extra + p), n = getWordLE(extra + p + 2);
        if (p + 4 + n > length)
            break;
        if (id == 1) {
            uint32_t q = p + 4, end = p + 4 + n;
            for (uint32_t *f : fields) {
                if (!f || *f != 0xFFFFFFFFu)
                    continue;
                if (q + 8 > end)
                    return false;
                uint64_t v = getQwordLE(extra + q);
                if (v > 0xFFFFFFFFull)
                    return false;
                *f = static_cast<uint32_t>(v);
                q += 8;
            }
            return true;
        }
        p += 4 + n;
    }
    return true; /* no such record: the fields keep what they hold */
}

/* Reads an extra field of length bytes at the file position into a buffer of the table's
 * allocator (null for length 0 or on failure; *ok tells which). */
unsigned char *readExtra(void *file, uint32_t length, bool *ok, const ArchiveFileOps *fops)
{
    *ok = true;
    if (length == 0)
        return nullptr;
    unsigned char *buf = static_cast<unsigned char *>(FIO_malloc(length, fops));
    if (!buf || FIO_fread(buf, 1, length, file, fops) != length) {
        FIO_free(buf, fops);
        *ok = false;
        return nullptr;
    }
    return buf;
}

/* The 46-byte central header at the file position: false when unreadable. */
bool readCentral(void *file, unsigned char *h, const ArchiveFileOps *fops)
{
    return FIO_fread(h, 1, 46, file, fops) == 46;
}

/* Where a directory entry or a file goes; the output file is opened for files. Returns 0
 * or AERR_CREATE; *isDir tells a directory entry. */
int openOutput(ZipState *st, const ArchiveEntry *entry, const char *name, const char *destDir,
               const char *outName, bool *isDir)
{
    const ArchiveFileOps *fops = st->common.fops;
    size_t len = strlen(name);
    *isDir = len > 0 && name[len - 1] == '/';
    char path[1024];
    if (*isDir) {
        if (archive_output_path(destDir, name, "", path) != AERR_OK) {
            /* a directory naming the destination itself ("./", "/") */
            char clean[1024];
            snprintf(clean, sizeof clean, "%s", name);
            sanitizeEntryName(clean);
            if (clean[0] != '\0')
                return AERR_CREATE;
            return (destDir[0] == '\0' || makeDirPath(destDir, fops)) ? AERR_OK : AERR_CREATE;
        }
        return makeDirPath(path, fops) ? AERR_OK : AERR_CREATE;
    }
    (void)entry;
    if (archive_output_path(destDir, name, outName, path) != AERR_OK)
        return AERR_CREATE;
    st->out = openCreatingDirs(path, "wb", fops);
    return st->out ? AERR_OK : AERR_CREATE;
}

/* Positions the archive at the entry's data and sets sizes (ZIP64 records included), flags,
 * method and CRC. Returns 0, AERR_EOF for unreadable or wrong headers, AERR_BAD_HEADER for
 * a ZIP64 record that lacks a value or holds one beyond 32 bits; *mismatch tells central and local names that
 * disagree. name receives the central name, *cut whether it was longer than name holds. */
int openEntry(ZipState *st, const ArchiveEntry *entry, char *name, bool *mismatch, bool *cut)
{
    const ArchiveFileOps *fops = st->common.fops;
    void *f = st->archive;
    unsigned char c[46];
    if (FIO_fseek(f, static_cast<long>(entry->offset), SEEK_SET, fops) != 0 ||
        !readCentral(f, c, fops) || !sigAt(c, 1, 2))
        return AERR_EOF;
    /* in the last part of a split archive, an entry whose data begin on another part */
    if (st->endDisk != 0 && st->endDisk != 0xFFFF && getWordLE(c + 34) != st->endDisk)
        return AERR_MULTIVOLUME;
    uint32_t cNameLen = getWordLE(c + 28);
    int cKept = zipReadName(name, cNameLen, f, fops);
    if (cKept < 0)
        return AERR_EOF;
    *cut = cNameLen > 1023;
    uint32_t cPacked = getDwordLE(c + 20), cSize = getDwordLE(c + 24);
    uint32_t cOffset = getDwordLE(c + 42);
    bool read = false;
    unsigned char *extra = readExtra(f, getWordLE(c + 30), &read, fops);
    bool fits = read && applyZip64(extra, getWordLE(c + 30), &cSize, &cPacked, &cOffset);
    FIO_free(extra, fops);
    if (!read)
        return AERR_EOF;
    if (!fits)
        return AERR_BAD_HEADER;
    int64_t local = static_cast<int64_t>(cOffset) + st->prefixLength;
    unsigned char l[30];
    if (local < 0 || local > 0xFFFFFFFFll ||
        !readAt(f, static_cast<uint32_t>(local), l, 30, fops) || !sigAt(l, 3, 4))
        return AERR_EOF;
    uint32_t lNameLen = getWordLE(l + 26);
    char localName[1024];
    int lKept = zipReadName(localName, lNameLen, f, fops);
    if (lKept < 0)
        return AERR_EOF;
    bool same = cKept == lKept &&
                (cNameLen >= 1024 || static_cast<uint32_t>(cKept) == cNameLen) &&
                (lNameLen >= 1024 || static_cast<uint32_t>(lKept) == lNameLen) &&
                strncasecmp(name, localName, static_cast<size_t>(cKept)) == 0;
    *mismatch = !same;
    uint32_t lPacked = getDwordLE(l + 18), lSize = getDwordLE(l + 22);
    extra = readExtra(f, getWordLE(l + 28), &read, fops);
    /* a local ZIP64 record that cannot be read leaves the central sizes in charge */
    if (read && !applyZip64(extra, getWordLE(l + 28), &lSize, &lPacked, nullptr))
        lPacked = 0;
    FIO_free(extra, fops);
    if (!read)
        return AERR_EOF;
    st->packedSize = cPacked > lPacked ? cPacked : lPacked;
    st->size = cSize;
    st->flags = static_cast<uint16_t>(getWordLE(c + 8));
    st->method = static_cast<uint16_t>(getWordLE(l + 8));
    st->crc = 0xFFFFFFFFu;
    st->expectedCrc = getDwordLE(c + 16);
    st->toRead = st->packedSize;
    st->inLeft = 0;
    st->inPtr = st->inBuf;
    st->overrun = 0;
    st->lastByte = 0;
    st->outLen = 0;
    return AERR_OK;
}

int copyStored(ZipState *st)
{
    const ArchiveFileOps *fops = st->common.fops;
    uint32_t left = st->packedSize;
    uint32_t chunk = left < ZIP_IOBUF ? left : ZIP_IOBUF;
    uint64_t total = 0;
    while (left > 0) {
        if (chunk > left)
            chunk = left;
        if (FIO_fread(st->inBuf, 1, chunk, st->archive, fops) != chunk)
            return AERR_READ;
        total += chunk;
        if (st->common.sizeLimit != 0 && total >= st->common.sizeLimit)
            return AERR_SIZE_LIMIT;
        if (FIO_fwrite(st->inBuf, 1, chunk, st->out, fops) != chunk)
            return AERR_WRITE;
        st->crc = updateCRC32_kspack(st->crc, st->inBuf, chunk);
        int rc = archive_progress_add(&st->common, chunk);
        if (rc != AERR_OK)
            return rc;
        left -= chunk;
    }
    return AERR_OK;
}

int decodeEntry(ZipState *st)
{
    int rc;
    switch (st->method) {
    case 0:
        return copyStored(st);
    case 1:
        rc = zipUnshrink(st);
        break;
    case 2:
    case 3:
    case 4:
    case 5:
        rc = zipUnreduce(st);
        break;
    case 6:
        rc = zipExplode(st);
        break;
    case 8:
    case 9:
        rc = zipInflate(st, st->method == 9);
        break;
    default:
        return AERR_METHOD;
    }
    if (!zipFlushOutput(st) && rc == AERR_OK)
        rc = st->status;
    return rc;
}

void releaseZip(void *state, const ArchiveFileOps *fops)
{
    ZipState *st = static_cast<ZipState *>(state);
    FIO_free(st->window, fops);
    FIO_free(st->inBuf, fops);
    FIO_free(st->outBuf, fops);
    zipFreeTable(&st->lit, fops);
    zipFreeTable(&st->dist, fops);
    zipFreeTable(&st->lens, fops);
    FIO_free(st->shrinkParent, fops);
    FIO_free(st->shrinkValue, fops);
    FIO_free(st->shrinkStack, fops);
    for (int m = 0; m < 2; m++) {
        zipFreeTable(&st->fixedLit[m], fops);
        zipFreeTable(&st->fixedDist[m], fops);
    }
}

/* 1 when the file ends in an end record of an archive without entries. */
bool hasEmptyEndRecord(void *file, const ArchiveFileOps *fops)
{
    if (FIO_fseek(file, 0, SEEK_END, fops) != 0)
        return false;
    long at = findSignatureBackward(file, "PK\x05\x06", 4, fops);
    unsigned char end[22];
    return at >= 0 && readAt(file, static_cast<uint32_t>(at), end, 22, fops) &&
           getWordLE(end + 8) == 0 && getWordLE(end + 10) == 0;
}

/* An archive whose central directory cannot be found (cut short, or no ZIP) or cannot be
 * read to its end: one entry is listed, whose extraction fails with AERR_EOF, and the
 * listing ends. */
int listDamage(void *file, ArchiveEntry *entry, const ArchiveFileOps *fops)
{
    entry->name[0] = '\0';
    entry->crc = 0;
    entry->flags = 0;
    entry->kind = ENTRY_FILE;
    entry->size = entry->packedSize = 0;
    entry->offset = 0xFFFFFFFFu;
    entry->method = 0;
    /* an empty file holds nothing to report, and the listing could not get past it */
    if (FIO_fseek(file, 0, SEEK_END, fops) != 0 || FIO_ftell(file, fops) == 0)
        return 0;
    return 1;
}

} // namespace

int zipFindCentralDir(void *file, int lastBufferOnly, uint32_t *endPos, uint32_t *centralPos,
                      int32_t *prefixLength, const ArchiveFileOps *fops)
{
    if (!file || FIO_fseek(file, 0, SEEK_END, fops) != 0)
        return 0;
    uint32_t length = FIO_ftell(file, fops);
    if (length == 0xFFFFFFFFu)
        return 0;
    unsigned char *buf = static_cast<unsigned char *>(FIO_malloc(kSearchBuf, fops));
    if (!buf)
        return 0;
    uint32_t n = length < kSearchBuf ? length : kSearchBuf;
    uint32_t start = length - n;
    int found = 0;
    while (n > 20 && readAt(file, start, buf, n, fops)) {
        found = scanBuffer(file, buf, n, start, endPos, centralPos, prefixLength, fops);
        if (found || lastBufferOnly || start == 0)
            break;
        /* consecutive buffers overlap by 20 bytes, so no end record is split */
        if (start + 20 < kSearchBuf) {
            n = start + 20;
            start = 0;
        } else {
            start -= kSearchBuf - 20;
            n = kSearchBuf;
        }
    }
    FIO_free(buf, fops);
    return found;
}

int zipReadName(char *buffer, uint32_t length, void *file, const ArchiveFileOps *fops)
{
    if (!buffer || !file)
        return -1;
    buffer[0] = '\0';
    if (length == 0)
        return 0;
    uint32_t want = length < 1023 ? length : 1023;
    size_t got = FIO_fread(buffer, 1, want, file, fops);
    if (got == 0)
        return -2;
    buffer[got] = '\0';
    if (length > want)
        FIO_fseek(file, static_cast<long>(length - want), SEEK_CUR, fops);
    size_t kept = 0;
    while (kept < got) {
        unsigned char ch = static_cast<unsigned char>(buffer[kept]);
        if (ch < 32)
            break;
        if (ch == '\\')
            buffer[kept] = '/';
        kept++;
    }
    buffer[kept] = '\0';
    return static_cast<int>(kept);
}

int zipListNext(void *file, ArchiveScanState *, ArchiveEntry *entry, const ArchiveFileOps *fops)
{
    entry->crc = 0;
    entry->flags = 0;
    unsigned char h[46];
    uint32_t pos = FIO_ftell(file, fops);
    if (pos == 0xFFFFFFFFu)
        return 0;
    if (pos == 0) {
        uint32_t endPos = 0, central = 0;
        int32_t prefix = 0;
        if (!zipFindCentralDir(file, 0, &endPos, &central, &prefix, fops))
            return hasEmptyEndRecord(file, fops) ? 0 : listDamage(file, entry, fops);
        pos = central;
        if (FIO_fseek(file, static_cast<long>(pos), SEEK_SET, fops) != 0 ||
            !readCentral(file, h, fops))
            return 0;
    } else {
        size_t got = FIO_fread(h, 1, 46, file, fops);
        if (got == 0)
            return 0; /* the end of the file, where the entry for damage leaves the listing */
        if (got < 46 || !sigAt(h, 1, 2)) {
            /* the directory ends at an end record (ZIP64 or not) or a signature block;
             * anything else is damage, which must not pass for the end of the listing */
            if (got >= 4 && (sigAt(h, 6, 6) || sigAt(h, 5, 5)))
                return 0;
            /* an end record cut short, or its comment, is an archive cut short (unzip:
             * "End-of-central-directory signature not found", "zipfile comment truncated") */
            if (got >= 22 && sigAt(h, 5, 6) &&
                static_cast<uint64_t>(pos) + 22 + getWordLE(h + 20) <= FIO_fgetfilesize(file, fops))
                return 0;
            return listDamage(file, entry, fops);
        }
    }
    entry->offset = pos;
    if (getWordLE(h + 8) & 1)
        entry->flags |= ENTRY_ENCRYPTED;
    entry->size = getDwordLE(h + 24);
    entry->packedSize = getDwordLE(h + 20);
    entry->crc = getDwordLE(h + 16);
    entry->method = getWordLE(h + 10);
    if (zipReadName(entry->name, getWordLE(h + 28), file, fops) < 0)
        return listDamage(file, entry, fops);
    if (entry->name[0] == '\0')
        strcpy(entry->name, "unkwn");
    size_t len = strlen(entry->name);
    entry->kind = entry->name[len - 1] == '/' ? ENTRY_DIRECTORY : ENTRY_FILE;
    /* a symbolic link stored by a Unix zip (made on host 3, mode S_IFLNK in the high half
     * of the external attributes): its data are the link's target, not a file's bytes */
    uint32_t mode = getDwordLE(h + 38) >> 16;
    if (entry->kind == ENTRY_FILE && h[5] == 3 && (mode & 0170000) == 0120000)
        entry->kind = ENTRY_LINK;
    bool read = false;
    unsigned char *extra = readExtra(file, getWordLE(h + 30), &read, fops);
    if (read)
        applyZip64(extra, getWordLE(h + 30), &entry->size, &entry->packedSize, nullptr);
    FIO_free(extra, fops);
    if (!read || FIO_fseek(file, static_cast<long>(getWordLE(h + 32)), SEEK_CUR, fops) != 0)
        return listDamage(file, entry, fops);
    return 1;
}

namespace {

/* The disk number of the end record that the central directory search finds; 0 without
 * one. lastBufferOnly as for zipFindCentralDir. */
uint16_t endRecordDisk(void *file, int lastBufferOnly, const ArchiveFileOps *fops)
{
    uint32_t endPos = 0, central = 0;
    int32_t prefix = 0;
    unsigned char disk[2];
    if (!zipFindCentralDir(file, lastBufferOnly, &endPos, &central, &prefix, fops) ||
        !readAt(file, endPos + 4, disk, 2, fops))
        return 0;
    return static_cast<uint16_t>(getWordLE(disk));
}

/* The file begins with the marker of a split or spanned archive's first part, followed by
 * a local header (an archive that fitted one part has its own marker, "PK00"). */
bool beginsSplit(void *file, const ArchiveFileOps *fops)
{
    unsigned char head[8];
    return readAt(file, 0, head, 8, fops) && sigAt(head, 7, 8) && sigAt(head + 4, 3, 4);
}

} // namespace

int zipSplitLastPartProbe(void *file, const ArchiveFileOps *fops)
{
    uint16_t disk = file && fops ? endRecordDisk(file, 1, fops) : 0;
    return disk != 0 && disk != 0xFFFF ? 1 : 0;
}

int zipEndRecordProbe(void *file, uint32_t, const ArchiveFileOps *fops)
{
    uint32_t endPos = 0, central = 0;
    int32_t prefix = 0;
    return zipFindCentralDir(file, 1, &endPos, &central, &prefix, fops);
}

bool zipFlushOutput(ZipState *st)
{
    if (st->outLen == 0)
        return true;
    const ArchiveFileOps *fops = st->common.fops;
    uint32_t n = st->outLen;
    st->outLen = 0;
    if (FIO_fwrite(st->outBuf, 1, n, st->out, fops) != n) {
        st->status = AERR_WRITE;
        return false;
    }
    st->crc = updateCRC32_kspack(st->crc, st->outBuf, n);
    int rc = archive_progress_add(&st->common, n);
    if (rc != AERR_OK) {
        st->status = rc;
        return false;
    }
    return true;
}

bool zipPutOutput(ZipState *st, const unsigned char *data, uint32_t n)
{
    while (n > 0) {
        uint32_t room = ZIP_IOBUF - st->outLen;
        uint32_t part = n < room ? n : room;
        memcpy(st->outBuf + st->outLen, data, part);
        st->outLen += part;
        data += part;
        n -= part;
        if (st->outLen == ZIP_IOBUF && !zipFlushOutput(st))
            return false;
    }
    return true;
}

bool zipPassWindow(ZipState *st, uint32_t n)
{
    st->flushed += n;
    if (st->common.sizeLimit != 0 && st->flushed >= st->common.sizeLimit) {
        st->status = AERR_SIZE_LIMIT;
        return false;
    }
    return zipPutOutput(st, st->window, n);
}

unsigned zipFetchByte(ZipState *st)
{
    if (st->inLeft == 0) {
        if (st->toRead == 0) {
            st->overrun++;
            return st->lastByte;
        }
        uint32_t want = st->toRead < ZIP_IOBUF ? st->toRead : ZIP_IOBUF;
        size_t got = FIO_fread(st->inBuf, 1, want, st->archive, st->common.fops);
        /* a short read ends the data here; the overrun rule reports it */
        st->toRead = got == want ? st->toRead - want : 0;
        if (got == 0) {
            st->overrun++;
            return st->lastByte;
        }
        st->inPtr = st->inBuf;
        st->inLeft = static_cast<uint32_t>(got);
    }
    st->inLeft--;
    st->lastByte = *st->inPtr++;
    return st->lastByte;
}

int zipExtract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
               const char *outName)
{
    if (!handle)
        return AERR_HANDLE;
    if (!entry)
        return AERR_NOT_FOUND;
    if (!handle->formatState || !handle->fops)
        return AERR_HANDLE;
    if (!handle->file)
        return AERR_OPEN;
    ZipState *st = static_cast<ZipState *>(handle->formatState);
    const ArchiveFileOps *fops = handle->fops;
    st->archive = handle->file;
    st->flushed = 0;
    st->status = AERR_OK;
    st->out = nullptr;
    /* links are listed, not made */
    if (entry->kind == ENTRY_LINK)
        return AERR_OK;

    if (!st->window && !st->inBuf) {
        st->window = static_cast<unsigned char *>(FIO_calloc(1, ZIP_WINDOW, fops));
        if (!st->window)
            return AERR_MEMORY;
        if (entry->index == 0 && (entry->flags & ENTRY_ENCRYPTED)) {
            FIO_free(st->window, fops);
            st->window = nullptr;
            return AERR_ALL_ENCRYPTED;
        }
        st->inBuf = static_cast<unsigned char *>(FIO_calloc(1, ZIP_IOBUF + 1, fops));
        st->outBuf = static_cast<unsigned char *>(FIO_calloc(1, ZIP_IOBUF + 1, fops));
        if (!st->inBuf || !st->outBuf) {
            FIO_free(st->inBuf, fops);
            FIO_free(st->outBuf, fops);
            FIO_free(st->window, fops);
            st->inBuf = st->outBuf = st->window = nullptr;
            return AERR_MEMORY;
        }
        st->endDisk = endRecordDisk(st->archive, 0, fops);
        if (handle->typeId == ATYPE_ZIP_SFX) {
            uint32_t endPos = 0, central = 0;
            /* the listing found it; a file that changed since then is damaged */
            if (!zipFindCentralDir(st->archive, 0, &endPos, &central, &st->prefixLength,
                                   fops))
                return AERR_BAD_HEADER;
        }
    } else if (!st->window) {
        st->window = static_cast<unsigned char *>(FIO_calloc(1, ZIP_WINDOW, fops));
        if (!st->window)
            return AERR_MEMORY;
    }

    /* the entry that stands for a directory not found: in the first part of a split
     * archive it is on the last part */
    if (entry->offset == 0xFFFFFFFFu && beginsSplit(st->archive, fops))
        return AERR_MULTIVOLUME;
    char name[1024];
    bool mismatch = false, cut = false;
    int rc = openEntry(st, entry, name, &mismatch, &cut);
    if (rc != AERR_OK)
        return rc;
    if (st->flags & 1)
        return AERR_ENCRYPTED;
    /* never written under the part of a name that fitted: that is another file's name */
    if (cut && outName[0] == '\0')
        return AERR_CREATE;
    if (name[0] == '\0')
        strcpy(name, "unkwn");
    rc = archive_progress_start(&st->common, entry->size);
    if (rc != AERR_OK)
        return rc;
    bool isDir = false;
    rc = openOutput(st, entry, name, destDir, outName, &isDir);
    if (rc != AERR_OK)
        return rc;
    /* a name cut at a control byte can end in '/' although the entry is a file */
    if (isDir)
        return mismatch ? AERR_MALFORMED_HEADER : AERR_OK;
    int decoded = decodeEntry(st);
    if (FIO_fclose(st->out, fops) != 0 && decoded == AERR_OK)
        decoded = AERR_WRITE;
    st->out = nullptr;
    rc = decoded != AERR_OK ? decoded : st->status;
    /* the bytes written are those the archive stored */
    if (rc == AERR_OK && (st->crc ^ 0xFFFFFFFFu) != st->expectedCrc)
        rc = AERR_FILE_CRC;
    if (rc == AERR_OK)
        rc = archive_progress_done(&st->common);
    /* the entry is written, yet its two headers do not agree on what it is */
    if (rc == AERR_OK && mismatch)
        rc = AERR_MALFORMED_HEADER;
    return rc;
}

const ArchiveFormat kZipFormat = {zipListNext, zipExtract, sizeof(ZipState), releaseZip};
