/* BZ2 archives (type 24): a bzip2 file as an archive of one member, every stream of the
 * file decompressed one after the other into that member. */
#ifndef INSTALLER_ARCHIVE_FORMATS_BZ2_H
#define INSTALLER_ARCHIVE_FORMATS_BZ2_H

#include "installer/archive/archive_internal.h"

/* The member name from the archive path into name (1024 bytes). */
void bz2MemberName(const char *archivePath, char *name);
int bz2List(void *file, ArchiveScanState *scan, ArchiveEntry *entry, const ArchiveFileOps *fops);
int bz2Extract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
               const char *outName);

extern const ArchiveFormat kBz2Format;

#endif
