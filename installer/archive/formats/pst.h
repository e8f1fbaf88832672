/* Outlook personal folder files in the 32-bit layout (type 1005): message bodies, HTML
 * bodies and attachments listed as entries named after their folder, subject and sender. */
#ifndef INSTALLER_ARCHIVE_FORMATS_PST_H
#define INSTALLER_ARCHIVE_FORMATS_PST_H

#include <stddef.h>

#include "installer/archive/archive_internal.h"

int pstListNext(void *file, ArchiveScanState *scan, ArchiveEntry *entry,
                const ArchiveFileOps *fops);
/* The entry's offset is a block id, its method a heap id (0: the whole block or data
 * tree). */
int pstExtract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
               const char *outName);
/* Undoes the compressible encryption of n bytes in place. */
void pstDecodePermute(unsigned char *buffer, size_t n);

extern const ArchiveFormat kPstFormat;

#endif
