/* TAR archives: header test, listing of files, directories and links, and extraction. */
#include "installer/archive/formats/tar.h"

#include <stdio.h>
#include <string.h>

#include "installer/archive/archive_util.h"

namespace {

struct TarState {
    ArchiveCommonState common;
    unsigned char buffer[8192];
};

/* The octal digit rule of tarOctal, in 64 bits so that an oversized field is seen. */
uint64_t octal64(const unsigned char *field, size_t length)
{
    uint64_t value = 0;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = field[i];
        if (c == ' ')
            continue;
        if (c == '\0')
            break;
        value = value * 8 + static_cast<uint64_t>(static_cast<int>(c) - '0');
        if (value > 0xFFFFFFFFull * 8)
            return ~0ull; /* already far beyond anything listable */
    }
    return value;
}

uint32_t kindOf(unsigned char typeflag, const char *name)
{
    uint32_t kind;
    switch (typeflag) {
    case '\0':
    case '0':
        kind = ENTRY_FILE;
        break;
    case '1':
    case '2':
        kind = ENTRY_LINK;
        break;
    case '5':
        kind = ENTRY_DIRECTORY;
        break;
    default:
        kind = ENTRY_OTHER;
        break;
    }
    size_t n = strlen(name);
    if (n > 0 && name[n - 1] == '/')
        kind = ENTRY_DIRECTORY;
    return kind;
}

int copyData(TarState *st, void *in, void *out, uint32_t count, const ArchiveFileOps *fops)
{
    while (count > 0) {
        uint32_t want = count < sizeof st->buffer ? count : sizeof st->buffer;
        size_t got = FIO_fread(st->buffer, 1, want, in, fops);
        if (got > 0 && FIO_fwrite(st->buffer, 1, got, out, fops) != got)
            return AERR_WRITE;
        if (got < want)
            return AERR_INCOMPLETE;
        count -= want;
        int rc = archive_progress_add(&st->common, want);
        if (rc)
            return rc;
    }
    return AERR_OK;
}

} // namespace

uint32_t tarOctal(const unsigned char *field, size_t length)
{
    return static_cast<uint32_t>(octal64(field, length));
}

int tarHeaderCheck(const unsigned char *block, uint32_t length)
{
    if (!block || length < 512)
        return 0;
    if (memcmp(block + 257, "ustar", 5) == 0 || memcmp(block + 257, "GNUtar", 6) == 0)
        return 1;
    unsigned char type = block[156];
    if (type != '\0' && !strchr("01234567", type))
        return 0;
    long sum = 256;
    for (int i = 0; i < 512; i++)
        if (i < 148 || i >= 156)
            sum += static_cast<signed char>(block[i]);
    if (static_cast<long>(octal64(block + 148, 8)) != sum)
        return 0;
    for (int i = 100; i < 106; i++)
        if (block[i] < 0x20 || block[i] > 0x7E)
            return 0;
    return 1;
}

int tarList(void *file, ArchiveScanState *, ArchiveEntry *entry, const ArchiveFileOps *fops)
{
    unsigned char block[512];
    for (;;) {
        entry->crc = 0;
        entry->flags = 0;
        if (FIO_fread(block, 1, 512, file, fops) != 512 || block[0] == 0)
            return 0;
        if (!tarHeaderCheck(block, 512))
            return 0;
        uint32_t offset = FIO_ftell(file, fops);
        if (offset == 0xFFFFFFFFu)
            return 0;
        entry->offset = offset;
        memcpy(entry->name, block, 100);
        entry->name[100] = '\0';
        entry->kind = kindOf(block[156], entry->name);
        uint64_t size = octal64(block + 124, 12);
        uint64_t rounded = (size + 511) & ~uint64_t{511};
        if (size > 0xFFFFFFFFull || offset + rounded > 0xFFFFFFFFull)
            return 0;
        entry->size = entry->packedSize = static_cast<uint32_t>(size);
        if (FIO_fseek(file, static_cast<long>(offset + rounded), SEEK_SET, fops) != 0)
            return 0;
        if (entry->kind != ENTRY_OTHER)
            return 1;
    }
}

int tarExtract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
               const char *outName)
{
    int rc = archive_extract_checks(handle, entry);
    if (rc != AERR_OK)
        return rc;
    TarState *st = static_cast<TarState *>(handle->formatState);
    const ArchiveFileOps *fops = handle->fops;

    char path[1024];
    if (archive_output_path(destDir, entry->name, outName, path) != AERR_OK) {
        /* a directory entry such as "./" names the destination itself */
        char name[1024];
        snprintf(name, sizeof name, "%s", entry->name);
        sanitizeEntryName(name);
        if (entry->kind == ENTRY_DIRECTORY && name[0] == '\0' && !(outName && *outName))
            return (destDir[0] == '\0' || makeDirPath(destDir, fops)) ? AERR_OK : AERR_CREATE;
        return AERR_CREATE;
    }
    if (entry->kind == ENTRY_DIRECTORY)
        return makeDirPath(path, fops) ? AERR_OK : AERR_CREATE;
    if (entry->kind != ENTRY_FILE)
        return AERR_OK;

    if (FIO_fseek(handle->file, static_cast<long>(entry->offset), SEEK_SET, fops) != 0)
        return AERR_READ;
    rc = archive_progress_start(&st->common, entry->size);
    if (rc)
        return rc;
    void *out = openCreatingDirs(path, "wb", fops);
    if (!out)
        return AERR_CREATE;
    uint32_t count = archive_limit_room(&st->common, entry->size);
    rc = copyData(st, handle->file, out, count, fops);
    if (rc == AERR_OK && count < entry->size)
        rc = AERR_SIZE_LIMIT;
    if (FIO_fclose(out, fops) != 0 && rc == AERR_OK)
        rc = AERR_WRITE;
    if (rc == AERR_OK)
        rc = archive_progress_done(&st->common);
    return rc;
}

const ArchiveFormat kTarFormat = {tarList, tarExtract, sizeof(TarState), nullptr};
