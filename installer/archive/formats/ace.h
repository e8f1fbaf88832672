/* ACE archives (types 25 and 26): header reading with checksums, stored entries and the
 * ACE 1.0 LZ77 method, solid archives decoded as a chain through the kept entries. */
#ifndef INSTALLER_ARCHIVE_FORMATS_ACE_H
#define INSTALLER_ARCHIVE_FORMATS_ACE_H

#include "installer/archive/archive_internal.h"

int aceListEntry(void *file, ArchiveScanState *scan, ArchiveEntry *entry,
                 const ArchiveFileOps *fops);
int aceExtractEntry(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
                    const char *outName);

/* Where the "**ACE**" signature within 1024 bytes from start says an archive begins:
 * 1 with *out set, else 0 (shared with detection). */
int findAceSignature(void *file, uint32_t start, uint32_t *out, const ArchiveFileOps *fops);

extern const ArchiveFormat kAceFormat;

#endif
