/* Microsoft cabinets (types 18 and 19): listing from the CFFILE records, the structure loaded
 * at the first extraction, and files written from their folder's decoded stream. */
#ifndef INSTALLER_ARCHIVE_FORMATS_CAB_H
#define INSTALLER_ARCHIVE_FORMATS_CAB_H

#include "installer/archive/formats/cab_decoders.h"

struct CabDataBlock {
    uint32_t csum;
    uint16_t cbData;
    uint16_t cbUncomp;
    uint32_t dataPos;   /* file position of the block's data */
    CabDataBlock *next;
};

struct CabFolder {
    uint32_t coffCabStart;
    uint16_t cCFData;
    uint16_t typeCompress;
    CabDataBlock *blocks;
    CabFolder *next;
};

struct CabState {
    ArchiveCommonState common;
    /* CFHEADER */
    uint32_t cbCabinet;
    uint32_t coffFiles;
    uint16_t version;
    uint16_t cFolders;
    uint16_t cFiles;
    uint16_t flags;
    uint16_t setID;
    uint16_t iCabinet;
    uint32_t start;          /* file position of "MSCF" */
    /* reserve sizes */
    uint16_t cbCFHeader;
    uint8_t cbCFFolder;
    uint8_t cbCFData;
    CabFolder *folders;
    CabFolder *current;
    int currentIndex;        /* -1 = none */
    uint16_t currentType;    /* typeCompress the decoder was set up for */
    MszipState *mszip;
    QuantumState *quantum;
    LzxState *lzx;
    int status;
    bool loaded;
    bool broken;
    bool entryFailed;
    void *archive;
    void *out;
    CabDataBlock *nextBlock;
    unsigned char *inBuf;    /* CAB_INBUF bytes */
    uint32_t inLen;
    uint64_t decodedEnd;     /* folder bytes decoded up to the end of the last block */
    uint32_t lastLen;        /* size of the last decoded block */
    bool lastBadSum;         /* its stored checksum (where set) did not match its data */
    const unsigned char *last; /* its bytes */
    unsigned char *blockOut; /* CAB_INBUF bytes: output of MSZIP, Quantum and stored blocks */
    OutputRing ring;         /* the LZX ring */
};

/* 1 when "MSCF" is found at *position or where the first word there points, or (searchAll)
 * at any offset of the first 4096 bytes; *position is moved to it. Else 0. */
int cabFindHeader(void *file, uint32_t *position, int searchAll, const ArchiveFileOps *fops);
int cabListNext(void *file, ArchiveScanState *scan, ArchiveEntry *entry,
                const ArchiveFileOps *fops);
int cabExtract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
               const char *outName);
/* The detection test for a cabinet behind an executable (scan non-zero: search all). */
int cabProbe(void *file, uint32_t start, uint32_t scan, const ArchiveFileOps *fops);

extern const ArchiveFormat kCabFormat;

#endif
