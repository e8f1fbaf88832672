/* TAR archives (type 5): traditional, POSIX ustar, pax and GNU headers. */
#ifndef INSTALLER_ARCHIVE_FORMATS_TAR_H
#define INSTALLER_ARCHIVE_FORMATS_TAR_H

#include "installer/archive/archive_internal.h"

/* 1 when the bytes are a tar header (magic, or type flag, checksum and mode; GNU volume
 * labels and continued files carry no mode), else 0. */
int tarHeaderCheck(const unsigned char *block, uint32_t length);
/* Value of an octal header field: blanks skipped, NUL ends it, no character refused. */
uint32_t tarOctal(const unsigned char *field, size_t length);
/* Lists the next regular file (GNU sparse files too), directory or link under its whole
 * name: 1, or 0 at the end. Damage (a header that is none, a size beyond 32 bits, a chain cut short) is listed
 * once as an entry whose extraction fails with AERR_BAD_HEADER, and the listing ends. */
int tarList(void *file, ArchiveScanState *scan, ArchiveEntry *entry,
            const ArchiveFileOps *fops);
/* Extracts one listed entry: an archive error code. A name longer than 1023 bytes gives
 * AERR_CREATE, a header with a wrong checksum AERR_HEADER_CRC, the rest of a file begun in
 * an earlier volume of a GNU multi-volume set AERR_MULTIVOLUME (nothing is written for
 * these); a hard link becomes a copy of its target when this handle wrote the target,
 * is not made (0) when the target is a symbolic link this handle met, else gives
 * AERR_NOT_FOUND; symbolic links are not made. */
int tarExtract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
               const char *outName);

extern const ArchiveFormat kTarFormat;

#endif
