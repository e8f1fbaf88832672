/* Microsoft cabinets: the header search, listing from CFFILE records, loading folders and
 * data-block headers at the first extraction, and writing a file from its folder's stream. */
#include "installer/archive/formats/cab.h"

#include <stdio.h>
#include <string.h>

#include "installer/archive/archive_util.h"

namespace {

const uint32_t kSearch = 4096;
const uint16_t kContinued = 0xFFFD; /* 0xFFFD-0xFFFF: continued from or into another cabinet */

bool readAt(void *file, uint32_t pos, unsigned char *buf, uint32_t n,
            const ArchiveFileOps *fops)
{
    return FIO_fseek(file, static_cast<long>(pos), SEEK_SET, fops) == 0 &&
           FIO_fread(buf, 1, n, file, fops) == n;
}

bool isMscf(const unsigned char *p) { return memcmp(p, "MSCF", 4) == 0; }

/* Skips one NUL-terminated string: false at the end of the file. */
bool skipString(void *file, const ArchiveFileOps *fops)
{
    for (;;) {
        int c = FIO_getc(file, fops);
        if (c == EOF)
            return false;
        if (c == 0)
            return true;
    }
}

/* Where the cabinet of a file that does not start with "MSCF" begins: the executable's
 * overlay, else the first "MSCF" in bytes 0-24 of head; then the header search from there. */
bool findStart(void *file, const unsigned char *head, uint32_t headLen, uint32_t *start,
               const ArchiveFileOps *fops)
{
    if (headLen >= 4 && isMscf(head)) {
        *start = 0;
        return true;
    }
    uint32_t pos = exeOverlayOffset(file, fops);
    if (pos == 0) {
        bool found = false;
        for (uint32_t p = 0; p <= 24 && p + 4 <= headLen; p++) {
            if (isMscf(head + p)) {
                pos = p;
                found = true;
                break;
            }
        }
        if (!found)
            return false;
    }
    if (!cabFindHeader(file, &pos, 1, fops))
        return false;
    *start = pos;
    return true;
}

void freeFolders(CabState *st)
{
    const ArchiveFileOps *fops = st->common.fops;
    for (CabFolder *f = st->folders; f;) {
        for (CabDataBlock *b = f->blocks; b;) {
            CabDataBlock *nb = b->next;
            FIO_free(b, fops);
            b = nb;
        }
        CabFolder *nf = f->next;
        FIO_free(f, fops);
        f = nf;
    }
    st->folders = nullptr;
    st->current = nullptr;
    st->currentIndex = -1;
    st->nextBlock = nullptr;
}

int loadCabinet(CabState *st, int typeId)
{
    const ArchiveFileOps *fops = st->common.fops;
    void *f = st->archive;
    uint32_t fileLen = FIO_fgetfilesize(f, fops);
    st->start = 0;
    if (typeId == ATYPE_CAB_SFX) {
        unsigned char head[32];
        if (FIO_fseek(f, 0, SEEK_SET, fops) != 0)
            return AERR_BAD_HEADER;
        uint32_t got = static_cast<uint32_t>(FIO_fread(head, 1, sizeof head, f, fops));
        if (!findStart(f, head, got, &st->start, fops))
            return AERR_BAD_HEADER;
    }
    unsigned char h[36];
    if (!readAt(f, st->start, h, 36, fops) || !isMscf(h))
        return AERR_BAD_HEADER;
    st->cbCabinet = getDwordLE(h + 8);
    st->coffFiles = getDwordLE(h + 16);
    st->version = static_cast<uint16_t>(getWordLE(h + 24));
    st->cFolders = static_cast<uint16_t>(getWordLE(h + 26));
    st->cFiles = static_cast<uint16_t>(getWordLE(h + 28));
    st->flags = static_cast<uint16_t>(getWordLE(h + 30));
    st->setID = static_cast<uint16_t>(getWordLE(h + 32));
    st->iCabinet = static_cast<uint16_t>(getWordLE(h + 34));
    if (st->cFiles == 0 || st->coffFiles <= 36)
        return AERR_BAD_HEADER;
    if (st->cbCabinet != fileLen)
        st->cbCabinet = fileLen;
    if (st->flags & 4) {
        unsigned char r[4];
        if (FIO_fread(r, 1, 4, f, fops) != 4)
            return AERR_BAD_HEADER;
        st->cbCFHeader = static_cast<uint16_t>(getWordLE(r));
        st->cbCFFolder = r[2];
        st->cbCFData = r[3];
        if (FIO_fseek(f, st->cbCFHeader, SEEK_CUR, fops) != 0)
            return AERR_BAD_HEADER;
    }
    for (int bit = 1; bit <= 2; bit++)
        if ((st->flags & bit) && (!skipString(f, fops) || !skipString(f, fops)))
            return AERR_BAD_HEADER;
    uint32_t folders = st->cFolders == 0 ? 1 : st->cFolders;
    uint64_t pos = FIO_ftell(f, fops);
    uint64_t filesAt = static_cast<uint64_t>(st->start) + st->coffFiles;
    if (pos >= filesAt)
        return AERR_BAD_HEADER;
    uint64_t fits = (filesAt - pos) / (8u + st->cbCFFolder);
    if (fits == 0)
        return AERR_BAD_HEADER;
    if (fits < folders)
        folders = static_cast<uint32_t>(fits);
    st->cFolders = static_cast<uint16_t>(folders);

    CabFolder **tail = &st->folders;
    for (uint32_t i = 0; i < folders; i++) {
        unsigned char r[8];
        if (FIO_fread(r, 1, 8, f, fops) != 8 ||
            (st->cbCFFolder && FIO_fseek(f, st->cbCFFolder, SEEK_CUR, fops) != 0))
            return AERR_BAD_HEADER;
        CabFolder *folder = static_cast<CabFolder *>(FIO_calloc(1, sizeof(CabFolder), fops));
        if (!folder)
            return AERR_MEMORY;
        folder->coffCabStart = getDwordLE(r);
        folder->cCFData = static_cast<uint16_t>(getWordLE(r + 4));
        folder->typeCompress = static_cast<uint16_t>(getWordLE(r + 6));
        *tail = folder;
        tail = &folder->next;
    }
    /* Every data-block header takes 8 bytes of the file, so a cabinet cannot honestly hold
     * more of them than that; folders sharing their blocks to multiply them are refused. */
    uint64_t blocksLeft = fileLen / 8;
    for (CabFolder *folder = st->folders; folder; folder = folder->next) {
        uint64_t at = static_cast<uint64_t>(st->start) + folder->coffCabStart;
        if (at > 0x7FFFFFFF || FIO_fseek(f, static_cast<long>(at), SEEK_SET, fops) != 0)
            return AERR_BAD_HEADER;
        if (folder->cCFData > blocksLeft)
            return AERR_BAD_HEADER;
        blocksLeft -= folder->cCFData;
        CabDataBlock **btail = &folder->blocks;
        for (uint32_t b = 0; b < folder->cCFData; b++) {
            unsigned char r[8];
            if (FIO_fread(r, 1, 8, f, fops) != 8)
                return AERR_BAD_HEADER;
            CabDataBlock *block =
                static_cast<CabDataBlock *>(FIO_calloc(1, sizeof(CabDataBlock), fops));
            if (!block)
                return AERR_MEMORY;
            block->csum = getDwordLE(r);
            block->cbData = static_cast<uint16_t>(getWordLE(r + 4));
            block->cbUncomp = static_cast<uint16_t>(getWordLE(r + 6));
            uint64_t data = static_cast<uint64_t>(FIO_ftell(f, fops)) + st->cbCFData;
            block->dataPos = static_cast<uint32_t>(data);
            *btail = block;
            btail = &block->next;
            uint64_t next = data + block->cbData;
            if (next > 0x7FFFFFFF ||
                FIO_fseek(f, static_cast<long>(next), SEEK_SET, fops) != 0)
                return AERR_BAD_HEADER;
        }
    }
    return AERR_OK;
}

/* Sets up the decoder of typeCompress; folderStart resets its history. */
int initDecoder(CabState *st, uint16_t typeCompress, bool folderStart)
{
    const ArchiveFileOps *fops = st->common.fops;
    switch (typeCompress & 15) {
    case 0:
        return AERR_OK;
    case 1:
        if (!st->mszip) {
            st->mszip = static_cast<MszipState *>(FIO_calloc(1, sizeof(MszipState), fops));
            if (!st->mszip)
                return AERR_MEMORY;
            st->mszip->fops = fops;
        }
        if (folderStart) {
            if (ringReset(&st->mszip->ring, CAB_FRAME, fops) != 0)
                return AERR_MEMORY;
            st->mszip->bitBuf = 0;
            st->mszip->bitCount = 0;
            st->mszip->produced = 0;
        }
        return AERR_OK;
    case 2: {
        unsigned bits = (typeCompress >> 8) & 31;
        if (!st->quantum) {
            int rc = quantumCreate(&st->quantum, bits, fops);
            if (rc != AERR_OK)
                return rc;
        }
        if (folderStart)
            return quantumReset(st->quantum, bits);
        return AERR_OK;
    }
    case 3: {
        if (!st->lzx) {
            st->lzx = lzxCreate(fops);
            if (!st->lzx)
                return AERR_MEMORY;
            st->lzx->ring = &st->ring;
        }
        if (!folderStart)
            return AERR_OK;
        unsigned bits = (typeCompress >> 8) & 255;
        if (bits < 15 || bits > 21)
            return AERR_BAD_DATA;
        if (ringReset(&st->ring, LZX_RING, fops) != 0)
            return AERR_MEMORY;
        return lzxReset(st->lzx, bits, 0);
    }
    default:
        return AERR_VERSION;
    }
}

/* The cabinet checksum: the data taken as little-endian 32-bit words XORed together, a
 * last partial word with its bytes in reverse order. */
uint32_t cabChecksum(const unsigned char *data, uint32_t n, uint32_t sum)
{
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4)
        sum ^= getDwordLE(data + i);
    uint32_t tail = 0;
    for (; i < n; i++)
        tail = (tail << 8) | data[i];
    return sum ^ tail;
}

/* Reads and decodes the next data block of the current folder into st->last/lastLen.
 * Returns 0, AERR_MALFORMED_HEADER when it produced less than it declares (still usable),
 * or the failure that ends the file. */
int decodeNextBlock(CabState *st)
{
    const ArchiveFileOps *fops = st->common.fops;
    CabDataBlock *b = st->nextBlock;
    st->nextBlock = b->next;
    if (b->cbData > CAB_INBUF)
        return AERR_BAD_DATA;
    memset(st->inBuf, 0, CAB_INBUF);
    if (FIO_fseek(st->archive, static_cast<long>(b->dataPos), SEEK_SET, fops) != 0)
        return AERR_BAD_DATA;
    uint32_t got = static_cast<uint32_t>(FIO_fread(st->inBuf, 1, b->cbData, st->archive, fops));
    st->inLen = got;
    st->lastBadSum = false;
    if (b->csum != 0 && got == b->cbData) {
        unsigned char sizes[4] = {static_cast<unsigned char>(b->cbData),
                                  static_cast<unsigned char>(b->cbData >> 8),
                                  static_cast<unsigned char>(b->cbUncomp),
                                  static_cast<unsigned char>(b->cbUncomp >> 8)};
        st->lastBadSum = cabChecksum(sizes, 4, cabChecksum(st->inBuf, got, 0)) != b->csum;
    }
    uint16_t type = st->current->typeCompress;
    uint32_t produced = 0;
    int rc = AERR_OK;
    switch (type & 15) {
    case 0:
        if (got < b->cbData)
            rc = AERR_READ;
        memcpy(st->blockOut, st->inBuf, got);
        st->last = st->blockOut;
        produced = got;
        break;
    case 1:
        if (got == 0)
            return AERR_BAD_DATA;
        if (!st->mszip)
            return AERR_HANDLE;
        rc = mszipDecodeBlock(st->mszip, st->inBuf, got, &produced);
        if (rc != AERR_OK)
            return rc;
        if (ringLast(&st->mszip->ring, st->blockOut, produced, CAB_INBUF) != 0)
            return AERR_BAD_DATA;
        st->last = st->blockOut;
        break;
    case 2:
        /* the Quantum coder reads zeros past its input, so a block cut short would
         * decode to wrong bytes without a word */
        if (got == 0 || got < b->cbData)
            return AERR_BAD_DATA;
        if (!st->quantum)
            return AERR_HANDLE;
        if (b->cbUncomp > CAB_FRAME)
            return AERR_BAD_DATA;
        rc = quantumDecodeBlock(st->quantum, st->inBuf, got, st->blockOut, b->cbUncomp);
        if (rc != AERR_OK)
            return rc;
        produced = b->cbUncomp;
        st->last = st->blockOut;
        break;
    case 3:
        if (got == 0)
            return AERR_BAD_DATA;
        if (!st->lzx)
            return AERR_HANDLE;
        lzxSetInput(st->lzx, st->inBuf, got);
        rc = lzxDecodeFrame(st->lzx, b->cbUncomp);
        if (rc != AERR_OK)
            return rc;
        produced = b->cbUncomp;
        st->last = st->lzx->frame;
        break;
    default:
        return AERR_VERSION;
    }
    st->lastLen = produced;
    st->decodedEnd += produced;
    if (rc == AERR_OK && produced < b->cbUncomp)
        rc = AERR_MALFORMED_HEADER;
    return rc;
}

/* Makes folder index current from its first block, the decoder reset. */
int startFolder(CabState *st, uint32_t index)
{
    CabFolder *folder = st->folders;
    for (uint32_t i = 0; folder && i < index; i++)
        folder = folder->next;
    if (!folder)
        return AERR_BAD_DATA;
    st->current = folder;
    st->currentIndex = static_cast<int>(index);
    st->decodedEnd = 0;
    st->lastLen = 0;
    st->lastBadSum = false;
    st->last = nullptr;
    st->nextBlock = folder->blocks;
    if (!folder->blocks)
        return AERR_NOT_FOUND;
    return initDecoder(st, folder->typeCompress, true);
}

int extractFile(CabState *st, uint32_t cbFile, uint32_t folderStart, uint16_t iFolder)
{
    if (cbFile == 0)
        return AERR_OK;
    /* bytes before the file that are no longer held: decode the folder again */
    if (st->currentIndex >= 0 && folderStart < st->decodedEnd - st->lastLen)
        st->currentIndex = -1;
    if (st->currentIndex != iFolder) {
        int rc = startFolder(st, iFolder);
        if (rc != AERR_OK) {
            st->currentIndex = -1;
            return rc;
        }
    }
    uint32_t toWrite = cbFile;
    int result = AERR_OK;
    if (st->common.sizeLimit != 0 && cbFile > st->common.sizeLimit) {
        toWrite = st->common.sizeLimit;
        result = AERR_SIZE_LIMIT;
    }
    const ArchiveFileOps *fops = st->common.fops;
    uint64_t want = folderStart;
    uint64_t end = static_cast<uint64_t>(folderStart) + toWrite;
    for (;;) {
        uint64_t blockStart = st->decodedEnd - st->lastLen;
        if (st->decodedEnd > want && want >= blockStart) {
            uint64_t upto = st->decodedEnd < end ? st->decodedEnd : end;
            uint32_t n = static_cast<uint32_t>(upto - want);
            if (FIO_fwrite(st->last + (want - blockStart), 1, n, st->out, fops) != n)
                return AERR_BAD_DATA;
            /* bytes of a block whose checksum failed: written, and the file reported */
            if (st->lastBadSum && (result == AERR_OK || result == AERR_SIZE_LIMIT))
                result = AERR_FILE_CRC;
            want = upto;
            int rc = archive_progress_add(&st->common, n);
            if (rc != AERR_OK)
                return rc;
            if (want == end)
                return result;
        }
        if (!st->nextBlock)
            /* the folder ends before the file does */
            return AERR_EOF;
        int rc = decodeNextBlock(st);
        if (rc == AERR_MALFORMED_HEADER || rc == AERR_READ) {
            if (result == AERR_OK || result == AERR_SIZE_LIMIT)
                result = rc;
        } else if (rc != AERR_OK) {
            st->currentIndex = -1;
            return rc;
        }
    }
}

void releaseCab(void *state, const ArchiveFileOps *fops)
{
    CabState *st = static_cast<CabState *>(state);
    freeFolders(st);
    if (st->mszip) {
        ringDestroy(&st->mszip->ring, fops);
        FIO_free(st->mszip, fops);
    }
    quantumDestroy(st->quantum, fops);
    lzxDestroy(st->lzx, fops);
    ringDestroy(&st->ring, fops);
    FIO_free(st->inBuf, fops);
    FIO_free(st->blockOut, fops);
    st->mszip = nullptr;
    st->quantum = nullptr;
    st->lzx = nullptr;
    st->inBuf = st->blockOut = nullptr;
}

} // namespace

int cabFindHeader(void *file, uint32_t *position, int searchAll, const ArchiveFileOps *fops)
{
    unsigned char buf[kSearch];
    if (FIO_fseek(file, static_cast<long>(*position), SEEK_SET, fops) != 0)
        return 0;
    uint32_t n = static_cast<uint32_t>(FIO_fread(buf, 1, kSearch, file, fops));
    if (n < 4)
        return 0;
    if (isMscf(buf))
        return 1;
    uint64_t k = static_cast<uint64_t>(getDwordLE(buf)) + 4;
    unsigned char sig[4];
    bool hit;
    if (k + 4 <= n)
        hit = isMscf(buf + k);
    else
        hit = *position + k <= 0x7FFFFFFF && readAt(file, static_cast<uint32_t>(*position + k),
                                                    sig, 4, fops) && isMscf(sig);
    if (hit) {
        *position += static_cast<uint32_t>(k);
        return 1;
    }
    if (searchAll) {
        for (uint32_t off = 4; off + 4 <= n; off++) {
            if (isMscf(buf + off)) {
                *position += off;
                return 1;
            }
        }
    }
    return 0;
}

int cabProbe(void *file, uint32_t start, uint32_t scan, const ArchiveFileOps *fops)
{
    uint32_t pos = start;
    return cabFindHeader(file, &pos, scan != 0, fops);
}

namespace {

/* ArchiveEntry::method of the entry that stands for a cabinet header or file record that
 * could not be read: its extraction fails with AERR_BAD_HEADER and the listing ends after
 * it, so that a cabinet cut short is not listed as empty or as complete. */
const uint32_t kCabDamaged = 1;
/* ArchiveEntry::method of a file whose name was longer than the 1023 bytes kept */
const uint32_t kCabNameCut = 2;

int listDamage(void *file, ArchiveScanState *scan, uint32_t offset, ArchiveEntry *entry,
               const ArchiveFileOps *fops)
{
    entry->name[0] = '\0';
    entry->size = 0;
    entry->offset = offset;
    entry->method = kCabDamaged;
    scan->word0 = 0;
    return FIO_fseek(file, 0, SEEK_END, fops) == 0 ? 1 : 0;
}

} // namespace

int cabListNext(void *file, ArchiveScanState *scan, ArchiveEntry *entry,
                const ArchiveFileOps *fops)
{
    entry->name[0] = '\0';
    entry->crc = 0;
    entry->flags = ENTRY_KEEP;
    entry->size = 0;
    entry->packedSize = 0;
    entry->kind = ENTRY_FILE;
    entry->method = 0;
    if (FIO_ftell(file, fops) == 0) {
        unsigned char head[36];
        uint32_t start = 0;
        unsigned char h[36];
        /* a header cut short or one whose records lie beyond the file is damage; a
         * cabinet that says it holds no file lists none */
        if (FIO_fread(head, 1, 36, file, fops) != 36 || !findStart(file, head, 36, &start, fops) ||
            !readAt(file, start, h, 36, fops) || !isMscf(h))
            return listDamage(file, scan, 0, entry, fops);
        uint32_t coffFiles = getDwordLE(h + 16);
        uint16_t cFolders = static_cast<uint16_t>(getWordLE(h + 26));
        uint16_t cFiles = static_cast<uint16_t>(getWordLE(h + 28));
        if (cFiles == 0)
            return 0;
        scan->word0 = cFiles;
        scan->word4 = cFolders;
        uint64_t filesAt = static_cast<uint64_t>(start) + coffFiles;
        if (coffFiles <= 36 || filesAt > FIO_fgetfilesize(file, fops) ||
            FIO_fseek(file, static_cast<long>(filesAt), SEEK_SET, fops) != 0)
            return listDamage(file, scan, 0, entry, fops);
    }
    if (scan->word0 == 0)
        return 0;
    entry->offset = FIO_ftell(file, fops);
    unsigned char r[16];
    /* fewer records than the header counts: the cabinet was cut short */
    if (FIO_fread(r, 1, 16, file, fops) != 16)
        return listDamage(file, scan, entry->offset, entry, fops);
    scan->word0--;
    entry->size = getDwordLE(r);
    size_t kept = 0;
    for (;;) {
        int c = FIO_getc(file, fops);
        if (c == EOF)
            return listDamage(file, scan, entry->offset, entry, fops);
        if (c == 0)
            break;
        if (kept < sizeof entry->name - 1)
            entry->name[kept++] = static_cast<char>(c);
        else
            entry->method = kCabNameCut;
    }
    entry->name[kept] = '\0';
    /* a record whose folder index lies past the folders is listed all the same: its
     * extraction reports the damage instead of the file going missing */
    return 1;
}

int cabExtract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
               const char *outName)
{
    if (!handle || !handle->formatState)
        return AERR_HANDLE;
    if (!entry || !handle->keptHead)
        return AERR_NOT_FOUND;
    if (!handle->file)
        return AERR_OPEN;
    if (!handle->fops)
        return AERR_HANDLE;
    CabState *st = static_cast<CabState *>(handle->formatState);
    const ArchiveFileOps *fops = handle->fops;
    st->status = AERR_OK;
    if (entry->method == kCabDamaged)
        return AERR_BAD_HEADER;
    if (st->broken)
        return AERR_TOTAL_LOSS;
    if (st->entryFailed && st->current && !st->current->next)
        return AERR_TOTAL_LOSS;
    if (!st->loaded) {
        st->archive = handle->file;
        st->currentIndex = -1;
        st->inBuf = static_cast<unsigned char *>(FIO_calloc(1, CAB_INBUF, fops));
        st->blockOut = static_cast<unsigned char *>(FIO_calloc(1, CAB_INBUF, fops));
        if (!st->inBuf || !st->blockOut) {
            releaseCab(st, fops);
            return AERR_MEMORY;
        }
        int rc = loadCabinet(st, handle->typeId);
        if (rc != AERR_OK) {
            freeFolders(st);
            st->broken = true;
            return rc;
        }
        st->loaded = true;
    }
    unsigned char r[16];
    if (!readAt(st->archive, entry->offset, r, 16, fops))
        return st->status = AERR_BAD_HEADER;
    uint32_t cbFile = getDwordLE(r), folderStart = getDwordLE(r + 4);
    uint16_t iFolder = static_cast<uint16_t>(getWordLE(r + 8));
    if (iFolder >= kContinued)
        return st->status = AERR_MULTIVOLUME;
    /* a folder the cabinet does not hold: the entry is damaged, the folders' streams are
     * not, so the files after it still extract */
    if (iFolder >= st->cFolders)
        return st->status = AERR_BAD_DATA;
    int rc = archive_progress_start(&st->common, entry->size);
    if (rc != AERR_OK)
        return rc;
    /* never written under the part of a name that fitted: that is another file's name */
    if (entry->method == kCabNameCut && outName[0] == '\0')
        return AERR_CREATE;
    char path[1024];
    char name[1024];
    snprintf(name, sizeof name, "%s", entry->name);
    if (archive_output_path(destDir, name, outName, path) != AERR_OK)
        return AERR_OPEN;
    st->out = openCreatingDirs(path, "wb", fops);
    if (!st->out)
        return AERR_OPEN;
    rc = extractFile(st, cbFile, folderStart, iFolder);
    if (FIO_fclose(st->out, fops) != 0 && rc == AERR_OK)
        rc = AERR_WRITE;
    st->out = nullptr;
    st->status = rc;
    if (rc != AERR_OK) {
        /* a failed checksum leaves the folder's stream sound for the files after it */
        if (rc != AERR_FILE_CRC)
            st->entryFailed = true;
        return rc;
    }
    return archive_progress_done(&st->common);
}

const ArchiveFormat kCabFormat = {cabListNext, cabExtract, sizeof(CabState), releaseCab};
