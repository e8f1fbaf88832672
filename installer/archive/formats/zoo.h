/* ZOO archives (type 13): the linked directory with its repairs and loop guard, and the
 * stored, LZW and "-lh5-" block methods. */
#ifndef INSTALLER_ARCHIVE_FORMATS_ZOO_H
#define INSTALLER_ARCHIVE_FORMATS_ZOO_H

#include "installer/archive/archive_internal.h"

int zooListNext(void *file, ArchiveScanState *scan, ArchiveEntry *entry,
                const ArchiveFileOps *fops);
int zooExtract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
               const char *outName);

extern const ArchiveFormat kZooFormat;

#endif
