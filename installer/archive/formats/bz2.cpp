/* BZ2 archives: one member named from the archive path; extraction runs libbz2's
 * decompressor over the file-operations layer, stream after stream, and accepts trailing
 * bytes that are not bzip2 data after the first stream. */
#include "installer/archive/formats/bz2.h"

#include <bzlib.h>
#include <stdio.h>
#include <string.h>

#include "installer/archive/archive_util.h"

namespace {

// Size of both buffers, and so also the most output that is written, counted and checked against
// the size limit in one go.
const unsigned kBlock = 5000;

/* Results beyond bzip2's own codes. */
enum { BZ2R_LIMIT = -12, BZ2R_ABORTED = -13, BZ2R_WRITE = -14 };

// Reached through handle->formatState, with its size given in kBz2Format. The input buffer must
// outlive a single stream, because the start of the next one may already be in it.
struct Bz2State {
    ArchiveCommonState common;
    char out[kBlock];
    char in[kBlock];
};

// Works on libbz2's codes and the BZ2R_ ones together, so the latter must stay clear of the
// library's range of -9 to 4.
int mapResult(int result)
{
    switch (result) {
    case BZ_OK:
        return AERR_OK;
    case BZ2R_ABORTED:
        return AERR_ABORTED;
    case BZ2R_LIMIT:
        return AERR_SIZE_LIMIT;
    case BZ2R_WRITE:
        return AERR_WRITE;
    case BZ_SEQUENCE_ERROR:
        return AERR_INCOMPLETE;
    case BZ_PARAM_ERROR:
        return AERR_METHOD;
    case BZ_MEM_ERROR:
        return AERR_MEMORY;
    case BZ_DATA_ERROR:
        return AERR_BAD_DATA;
    case BZ_DATA_ERROR_MAGIC:
        return AERR_BAD_HEADER;
    case BZ_IO_ERROR:
        return AERR_READ;
    case BZ_UNEXPECTED_EOF:
        return AERR_EOF;
    case BZ_OUTBUFF_FULL:
        return AERR_BAD_TABLE;
    default:
        return AERR_BAD_FORMAT;
    }
}

/* Decompresses every stream of file into out: BZ_OK, or the failing result. */
int decompress(void *file, void *out, Bz2State *st, const ArchiveFileOps *fops)
{
    bz_stream z;
    // avail and pos carry input left over from one stream to the next, while z is set up anew each
    // time.
    unsigned avail = 0;  /* unread input bytes at st->in + pos */
    unsigned pos = 0;
    bool atEof = false;
    for (bool firstStream = true;; firstStream = false) {
        // Null allocator pointers make libbz2 use malloc and free, so the structure has to be
        // cleared before every init.
        memset(&z, 0, sizeof z);
        int rc = BZ2_bzDecompressInit(&z, 0, 0);
        if (rc != BZ_OK)
            return rc;
        z.next_in = st->in + pos;
        z.avail_in = avail;
        bool streamEnd = false;
        bool producedAny = false;
        while (!streamEnd) {
            z.next_out = st->out;
            z.avail_out = kBlock;
            rc = BZ_OK;
            while (z.avail_out != 0) {
                // Refills only once the buffer is drained, as the read overwrites it from the
                // start.
                if (z.avail_in == 0 && !atEof) {
                    size_t n = FIO_fread(st->in, 1, kBlock, file, fops);
                    if (n == 0) {
                        if (FIO_ferror(file, fops)) {
                            rc = BZ_IO_ERROR;
                            break;
                        }
                        atEof = true;
                    }
                    z.next_in = st->in;
                    z.avail_in = static_cast<unsigned>(n);
                }
                // Input ran out before the end-of-stream marker, so the archive is cut short. A
                // file ending between streams is caught further down and succeeds.
                if (z.avail_in == 0 && atEof) {
                    rc = BZ_UNEXPECTED_EOF;
                    break;
                }
                rc = BZ2_bzDecompress(&z);
                if (rc == BZ_STREAM_END) {
                    streamEnd = true;
                    rc = BZ_OK;
                    break;
                }
                if (rc != BZ_OK)
                    break;
            }
            unsigned produced = kBlock - z.avail_out;
            if (rc != BZ_OK) {
                BZ2_bzDecompressEnd(&z);
                /* bytes after the last stream that are not bzip2 data */
                if (rc == BZ_DATA_ERROR_MAGIC && !firstStream && !producedAny)
                    return BZ_OK;
                return rc;
            }
            // A stream can end without new output, as an empty one does; the loop condition then
            // finishes it.
            if (produced == 0)
                continue;
            producedAny = true;
            ArchiveCommonState &c = st->common;
            // A limit of 0 means none. Reaching the limit already fails: with a limit of 10,000
            // and 5,000 written, another full block is refused before it is written.
            if (c.sizeLimit != 0 && static_cast<uint64_t>(c.written) + produced >= c.sizeLimit) {
                BZ2_bzDecompressEnd(&z);
                return BZ2R_LIMIT;
            }
            if (FIO_fwrite(st->out, 1, produced, out, fops) != produced) {
                BZ2_bzDecompressEnd(&z);
                return BZ2R_WRITE;
            }
            if (archive_progress_add(&c, produced) != AERR_OK) {
                BZ2_bzDecompressEnd(&z);
                return BZ2R_ABORTED;
            }
        }
        // If a stream ends after 1,200 of 5,000 buffered bytes, the next starts at pos 1,200 with
        // 3,800 available.
        pos = static_cast<unsigned>(z.next_in - st->in);
        avail = z.avail_in;
        BZ2_bzDecompressEnd(&z);
        // Looks for more data before starting another stream; otherwise a normal end of file would
        // come back as BZ_UNEXPECTED_EOF.
        if (avail == 0) {
            if (atEof)
                return BZ_OK;
            size_t n = FIO_fread(st->in, 1, kBlock, file, fops);
            if (n == 0)
                return FIO_ferror(file, fops) ? BZ_IO_ERROR : BZ_OK;
            pos = 0;
            avail = static_cast<unsigned>(n);
        }
    }
}

} // namespace

// Cuts the path at the suffix and keeps its base name: "/x/data.tbz2" gives "data.tar",
// "/x/data.bz2" gives "data". name must hold 1024 bytes.
void bz2MemberName(const char *archivePath, char *name)
{
    static const char *const kSuffixes[] = {".tbz", ".tar.bz", "-bz", ".tbz2", ".tar.bz2", "-bz2"};
    const char *path = archivePath ? archivePath : "";
    /* The suffixes are looked for first, so that "/x/file-bz2" names "file.tar"; a path
     * without any of them and without a dot names "unkwn.tar". */
    const char *hit = nullptr;
    for (const char *s : kSuffixes)
        if ((hit = strstr(path, s)) != nullptr)
            break;
    bool tar = hit != nullptr;
    if (!hit)
        hit = strrchr(path, '.');
    // Zero both when nothing matched and when the match opens the path, as in ".bz2"; neither
    // leaves a name.
    size_t p = hit ? static_cast<size_t>(hit - path) : 0;
    if (p == 0) {
        strcpy(name, "unkwn.tar");
        return;
    }
    char prefix[4096];
    snprintf(prefix, sizeof prefix, "%.*s", static_cast<int>(p), path);
    snprintf(name, 1024, "%s%s", baseName(prefix), tar ? ".tar" : "");
}

// Leaves the file four bytes in, where a bzip2 stream has a block or end marker instead of "BZh",
// so another call from there returns 0 and the listing ends after one entry.
int bz2List(void *file, ArchiveScanState *scan, ArchiveEntry *entry, const ArchiveFileOps *fops)
{
    entry->name[0] = '\0';
    entry->size = entry->crc = entry->flags = 0;
    unsigned char h[4];
    if (FIO_fread(h, 1, 4, file, fops) != 4)
        return 0;
    // The fourth byte is the block size digit, in units of 100,000 bytes.
    if (memcmp(h, "BZh", 3) != 0 || h[3] < '1' || h[3] > '9')
        return 0;
    bz2MemberName(scan && scan->handle ? scan->handle->path : "", entry->name);
    entry->kind = ENTRY_FILE;
    entry->packedSize = 0;
    entry->offset = 0;
    entry->method = 0;
    return 1;
}

int bz2Extract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
               const char *outName)
{
    int rc = archive_extract_checks(handle, entry);
    if (rc != AERR_OK)
        return rc;
    Bz2State *st = static_cast<Bz2State *>(handle->formatState);
    const ArchiveFileOps *fops = handle->fops;
    char path[1024];
    if (archive_output_path(destDir, entry->name, outName, path) != AERR_OK)
        return AERR_CREATE;
    if (archive_progress_start(&st->common, entry->size) != AERR_OK)
        return AERR_ABORTED;
    void *out = openCreatingDirs(path, "wb", fops);
    if (!out)
        return AERR_CREATE;
    // Rewinds first, since listing moves the position. A failed seek still goes on to the close
    // below.
    int result = FIO_fseek(handle->file, 0, SEEK_SET, fops) == 0
                     ? decompress(handle->file, out, st, fops)
                     : BZ_IO_ERROR;
    // Closing may flush buffered data, so its failure counts as a write error, but an earlier
    // error is kept.
    if (FIO_fclose(out, fops) != 0 && result == BZ_OK)
        result = BZ2R_WRITE;
    rc = mapResult(result);
    if (rc == AERR_OK)
        rc = archive_progress_done(&st->common);
    return rc;
}

const ArchiveFormat kBz2Format = {bz2List, bz2Extract, sizeof(Bz2State), nullptr};
