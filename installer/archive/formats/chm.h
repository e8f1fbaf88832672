/* CHM files (type 30): the ITSF headers, the PMGL directory, the section list with each
 * compressed section's control data and reset table, and extraction through LZX. */
#ifndef INSTALLER_ARCHIVE_FORMATS_CHM_H
#define INSTALLER_ARCHIVE_FORMATS_CHM_H

#include "installer/archive/formats/cab_decoders.h"

struct ChmDirEntry {
    uint64_t section;
    uint64_t offset;
    uint64_t length;
    uint32_t nameLen;
    char *name;           /* at most 1023 bytes kept, NUL-terminated */
    bool nameCut;         /* the name was longer than the bytes kept */
};

struct ChmSection {
    ChmSection *next;
    uint32_t ctlSize;
    char signature[4];
    uint32_t version;
    uint32_t resetInterval;
    uint32_t windowSize;
    uint32_t windowsPerReset;
    uint64_t contentOffset;   /* offset of its "Content" entry in section 0 */
    uint64_t compressedLength;
    uint64_t uncompressedLength;
    uint64_t blockLength;
    uint32_t blockCount;
    uint64_t *resetOffsets;   /* blockCount values */
    char name[256];
};

struct ChmState {
    ArchiveCommonState common;
    LzxState *lzx;
    ChmDirEntry *dir;         /* in (section, offset) order */
    uint32_t dirCount;
    uint32_t dirCapacity;
    ChmSection *sections;
    uint64_t contentOffset;
    int64_t heldSection;      /* section and block of the frame the LZX state holds */
    int64_t heldBlock;
    bool loaded;
    void *archive;
    void *out;
    OutputRing ring;
    unsigned char *inBuf;     /* CAB_INBUF bytes */
};

int chmListNext(void *file, ArchiveScanState *scan, ArchiveEntry *entry,
                const ArchiveFileOps *fops);
int chmExtract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
               const char *outName);

extern const ArchiveFormat kChmFormat;

#endif
