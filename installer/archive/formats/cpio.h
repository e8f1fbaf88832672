/* CPIO archives in the SVR4 new ASCII format and its checksum variant (type 31) and RPM
 * packages (type 32), whose one member is the payload copied as stored. Neither
 * decompresses anything. CPIO entries take their kind from the mode's type bits: regular
 * files, directories and symbolic links (listed, not made) are listed, devices, FIFOs and
 * sockets skipped; a data sum that differs from the checksum variant's gives
 * AERR_FILE_CRC. A hard link stored without data lists and extracts the data of the member
 * of its set that carries them. */
#ifndef INSTALLER_ARCHIVE_FORMATS_CPIO_H
#define INSTALLER_ARCHIVE_FORMATS_CPIO_H

#include "installer/archive/archive_internal.h"

struct CpioHeader {
    char magic[7];
    uint32_t mode;
    uint32_t fileSize;
    uint32_t nameSize;
    uint32_t check;  /* "070702": the sum of the data bytes */
    uint32_t dataOffset;
    char name[1024];
    unsigned char raw[110];
};

/* 0, or -1 bad arguments, -2 fewer than 110 bytes, -3 wrong magic, -4 name unreadable,
 * -5 the data would lie beyond 4 GiB. */
int cpioReadHeader(CpioHeader *header, void *file, const ArchiveFileOps *fops);
/* 1 when the bytes begin with a header of an older cpio format (the portable ASCII "070707"
 * of cpio -H odc and -H hpodc, the old binary one of -H bin in either byte order), which
 * is listed as one entry whose extraction fails with AERR_VERSION; else 0. */
int cpioOldHeaderCheck(const unsigned char *block, uint32_t length);
int cpioList(void *file, ArchiveScanState *scan, ArchiveEntry *entry, const ArchiveFileOps *fops);
int cpioExtract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
                const char *outName);

int rpmList(void *file, ArchiveScanState *scan, ArchiveEntry *entry, const ArchiveFileOps *fops);
int rpmExtract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
               const char *outName);

extern const ArchiveFormat kCpioFormat;
extern const ArchiveFormat kRpmFormat;

#endif
