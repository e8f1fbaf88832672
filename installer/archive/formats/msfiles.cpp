/* MSCOMPRESS (SZDD: a 14-byte header and an LZSS stream with a 4096-byte window) and TNEF
 * (an attribute stream whose attachments become entries). */
#include "installer/archive/formats/msfiles.h"

#include <stdio.h>
#include <string.h>

#include "installer/archive/archive_util.h"
#include "installer/archive/formats/textenc.h"

namespace {

struct MsState {
    ArchiveCommonState common;
    unsigned char buffer[8192];
};

void clearEntry(ArchiveEntry *entry)
{
    memset(entry->name, 0, sizeof entry->name);
    entry->kind = ENTRY_FILE;
    entry->offset = entry->size = entry->packedSize = entry->crc = entry->flags = 0;
    entry->method = 0;
}

/* ---- SZDD ---- */

const unsigned char kSzddMagic[8] = {'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33};

int szddListNext(void *file, ArchiveScanState *scan, ArchiveEntry *entry, const ArchiveFileOps *fops)
{
    clearEntry(entry);
    if (FIO_ftell(file, fops) != 0)
        return 0;
    unsigned char h[14];
    size_t got = FIO_fread(h, 1, 14, file, fops);
    if (got < 8 || memcmp(h, kSzddMagic, 8) != 0)
        return 0;
    snprintf(entry->name, sizeof entry->name, "%s",
             baseName(scan && scan->handle ? scan->handle->path : ""));
    if (got < 14) {
        /* the header cut short: listed under the file's name, its extraction fails
         * (AERR_READ) instead of the file passing for empty */
        FIO_fseek(file, 0, SEEK_END, fops);
        return 1;
    }
    char *underscore = strrchr(entry->name, '_');
    if (underscore && underscore != entry->name)
        *underscore = static_cast<char>(h[9]);
    entry->packedSize = FIO_fgetfilesize(file, fops);
    entry->size = getDwordLE(h + 10);
    FIO_fseek(file, 0, SEEK_END, fops);
    return 1;
}

/* Byte reader over the 8192-byte buffer. */
struct InBuffer {
    void *file;
    const ArchiveFileOps *fops;
    unsigned char *buf;
    size_t n = 0, pos = 0;
    int get()
    {
        if (pos == n) {
            n = FIO_fread(buf, 1, 8192, file, fops);
            pos = 0;
            if (n == 0)
                return -1;
        }
        return buf[pos++];
    }
};

int szddExpand(MsState *st, void *in, void *out, const ArchiveFileOps *fops)
{
    unsigned char window[4096];
    memset(window, ' ', sizeof window);
    unsigned pos = 4080, unwritten = 4080;
    InBuffer r{in, fops, st->buffer};
    ArchiveCommonState &c = st->common;
    auto flushTo = [&](unsigned end) -> int {
        if (end <= unwritten)
            return AERR_OK;
        int rc = textOutputWrite(&c, out, window + unwritten, end - unwritten, fops);
        unwritten = end % 4096;
        return rc;
    };
    auto put = [&](unsigned char b) -> int {
        window[pos] = b;
        pos = (pos + 1) % 4096;
        if (pos == 0) {
            int rc = flushTo(4096);
            unwritten = 0;
            return rc;
        }
        return AERR_OK;
    };
    int rc = AERR_OK;
    bool done = false;
    while (rc == AERR_OK && !done) {
        int control = r.get();
        if (control < 0)
            break;
        for (int bit = 0; bit < 8 && rc == AERR_OK; bit++) {
            if (control & (1 << bit)) {
                int b = r.get();
                if (b < 0) {
                    done = true;
                    break;
                }
                rc = put(static_cast<unsigned char>(b));
            } else {
                int b1 = r.get();
                if (b1 < 0) {
                    done = true;
                    break;
                }
                int b2 = r.get();
                if (b2 < 0)
                    b2 = 0;
                unsigned src = static_cast<unsigned>(b1) | ((static_cast<unsigned>(b2) & 0xF0) << 4);
                unsigned len = (static_cast<unsigned>(b2) & 0x0F) + 3;
                for (unsigned i = 0; i < len && rc == AERR_OK; i++) {
                    rc = put(window[src]);
                    src = (src + 1) % 4096;
                }
            }
        }
    }
    if (rc == AERR_OK)
        rc = flushTo(pos);
    return rc;
}

int szddExtract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
                const char *outName)
{
    int rc = archive_extract_checks(handle, entry);
    if (rc != AERR_OK)
        return rc;
    const ArchiveFileOps *fops = handle->fops;
    unsigned char h[14];
    if (FIO_fseek(handle->file, 0, SEEK_SET, fops) != 0 ||
        FIO_fread(h, 1, 14, handle->file, fops) != 14)
        return AERR_READ;
    if (memcmp(h, kSzddMagic, 8) != 0)
        return AERR_BAD_FORMAT;
    void *out = nullptr;
    rc = textOutputBegin(handle, entry, destDir, outName, &out);
    if (rc != AERR_OK)
        return rc;
    MsState *st = static_cast<MsState *>(handle->formatState);
    rc = szddExpand(st, handle->file, out, fops);
    /* a stream that ends before the length the header declares was cut off */
    if (rc == AERR_OK && st->common.written < getDwordLE(h + 10))
        rc = AERR_EOF;
    return textOutputEnd(&st->common, out, rc, fops);
}

/* ---- TNEF ---- */

const uint32_t kTnefSignature = 0x223E9F78;
enum { TNEF_TITLE = 0x8010, TNEF_DATA = 0x800F, TNEF_ATTACHMENT = 0x9005 };
/* ArchiveEntry::method of the entry that stands for an attribute that could not be read */
const uint32_t kTnefDamaged = 1;
/* ArchiveEntry::method of an attachment whose title was longer than the 1023 bytes kept */
const uint32_t kTnefTitleCut = 2;

/* An attribute cut short or running past the end of the file: one entry without a name
 * stands for it (its extraction fails with AERR_BAD_HEADER) and the listing ends at the end
 * of the file, so that the attachments lost there do not go unreported. */
int tnefDamage(void *file, uint32_t at, ArchiveEntry *entry, const ArchiveFileOps *fops)
{
    clearEntry(entry);
    entry->offset = at;
    entry->method = kTnefDamaged;
    return FIO_fseek(file, 0, SEEK_END, fops) == 0 ? 1 : 0;
}

int tnefListNext(void *file, ArchiveScanState *scan, ArchiveEntry *entry, const ArchiveFileOps *fops)
{
    clearEntry(entry);
    if (FIO_ftell(file, fops) == 0) {
        scan->word0 = 0;
        unsigned char sig[6];
        size_t got = FIO_fread(sig, 1, 6, file, fops);
        if (got < 4 || getDwordLE(sig) != kTnefSignature)
            return 0;
        /* the signature without its key: a stream cut short (tnef: "Unexpected end of
         * input"), not an empty one */
        if (got < 6)
            return tnefDamage(file, 0, entry, fops);
    }
    bool title = false, data = false;
    const uint32_t fileSize = FIO_fgetfilesize(file, fops);
    while (!(title && data)) {
        unsigned char a[9];
        uint32_t at = FIO_ftell(file, fops);
        size_t got = FIO_fread(a, 1, 9, file, fops);
        if (got == 0 && at != 0xFFFFFFFFu && at >= fileSize) {
            /* the end of the file between attributes: the end of the stream, or of an
             * attachment whose data came without a title after them */
            if (data)
                break;
            return title ? tnefDamage(file, at, entry, fops) : 0;
        }
        if (got != 9 || at == 0xFFFFFFFFu)
            return tnefDamage(file, at, entry, fops);
        unsigned id = getWordLE(a + 1);
        uint32_t length = getDwordLE(a + 5);
        uint32_t pos = FIO_ftell(file, fops);
        if (pos == 0xFFFFFFFFu)
            return 0;
        /* a value (and its checksum) beyond the end of the file: an attachment's data cut
         * short are reported by their extraction, anything else here is damage */
        if (id != TNEF_DATA && static_cast<uint64_t>(pos) + length + 2 > fileSize)
            return tnefDamage(file, at, entry, fops);
        if (id == TNEF_TITLE) {
            uint32_t n = length < 1023 ? length : 1023;
            if (FIO_fread(entry->name, 1, n, file, fops) != n)
                return tnefDamage(file, at, entry, fops);
            entry->name[n] = '\0';
            title = true;
            /* the title (and its closing NUL) goes on past the bytes kept */
            entry->method = length > 1023 && strlen(entry->name) == 1023 ? kTnefTitleCut : 0;
        } else if (id == TNEF_DATA) {
            entry->size = entry->packedSize = length;
            entry->offset = pos;
            data = true;
        } else if (id == TNEF_ATTACHMENT && data) {
            uint64_t next = static_cast<uint64_t>(pos) + length + 2;
            if (next > 0x7FFFFFFF || FIO_fseek(file, static_cast<long>(next), SEEK_SET, fops) != 0)
                return 0;
            break;
        }
        /* over the rest of the value and its checksum */
        uint64_t next = static_cast<uint64_t>(pos) + length + 2;
        if (next > 0x7FFFFFFF || FIO_fseek(file, static_cast<long>(next), SEEK_SET, fops) != 0)
            return 0;
    }
    if (!entry->name[0])
        snprintf(entry->name, sizeof entry->name, "tnef-attachment%ld",
                 static_cast<long>(scan->word0 % 10000));
    scan->word0++;
    return 1;
}

/* The checksum after an attachment's data (the sum of its bytes, modulo 65536) matches:
 * 1, 0 when it does not, -1 when the archive cannot be read. */
int tnefDataSumMatches(void *file, uint32_t offset, uint32_t length, const ArchiveFileOps *fops)
{
    if (FIO_fseek(file, static_cast<long>(offset), SEEK_SET, fops) != 0)
        return -1;
    unsigned char buf[8192];
    uint32_t sum = 0;
    while (length > 0) {
        size_t want = length < sizeof buf ? length : sizeof buf;
        if (FIO_fread(buf, 1, want, file, fops) != want)
            return -1;
        for (size_t i = 0; i < want; i++)
            sum += buf[i];
        length -= static_cast<uint32_t>(want);
    }
    unsigned char stored[2];
    if (FIO_fread(stored, 1, 2, file, fops) != 2)
        return -1;
    return (sum & 0xFFFF) == getWordLE(stored) ? 1 : 0;
}

/* The attachment's data copied as stored; data that do not match their checksum are
 * written but reported, as for a CRC error. */
int tnefExtract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
                const char *outName)
{
    if (entry && entry->method == kTnefDamaged)
        return archive_refuse_entry(handle, entry, AERR_BAD_HEADER);
    /* never written under the part of a title that fitted: that is another file's name */
    if (entry && entry->method == kTnefTitleCut && !(outName && outName[0]))
        return archive_refuse_entry(handle, entry, AERR_CREATE);
    int rc = textExtractStored(handle, entry, destDir, outName);
    if (rc != AERR_OK || entry->kind != ENTRY_FILE)
        return rc;
    int match = tnefDataSumMatches(handle->file, entry->offset, entry->size, handle->fops);
    return match > 0 ? AERR_OK : match == 0 ? AERR_FILE_CRC : AERR_EOF;
}

} // namespace

const ArchiveFormat kSzddFormat = {szddListNext, szddExtract, sizeof(MsState), nullptr};
const ArchiveFormat kTnefFormat = {tnefListNext, tnefExtract, sizeof(MsState), nullptr};
