/* LHA/LZH archives (types 9 and 10): header levels 0 to 2, the search for the first header
 * inside a self-extracting program, and the stored, block and LArc methods. */
#ifndef INSTALLER_ARCHIVE_FORMATS_LZH_H
#define INSTALLER_ARCHIVE_FORMATS_LZH_H

#include "installer/archive/archive_internal.h"

int lzhListNext(void *file, ArchiveScanState *scan, ArchiveEntry *entry,
                const ArchiveFileOps *fops);
int lzhExtract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
               const char *outName);

extern const ArchiveFormat kLzhFormat;

#endif
