/* kspack, the archive library of libuxpls: one flat C interface over every archive format it
 * reads. Every function returns an integer code or result and throws nothing; a handle owns
 * what it allocates until ArchiveClose. All file and memory access goes through an
 * ArchiveFileOps table (fio.h); a null table means kspack_default_fops. */
#ifndef INSTALLER_ARCHIVE_ARCHIVE_H
#define INSTALLER_ARCHIVE_ARCHIVE_H

#include <stddef.h>
#include <stdint.h>

#include "installer/archive/fio.h"

#define ARCHIVE_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* ---- error codes; ArchiveGetErrorMessage gives their texts ---- */
enum {
    AERR_OK = 0,
    AERR_MEMORY = 1,
    AERR_OPEN = 2,
    AERR_READ = 3,
    AERR_WRITE = 4,
    AERR_CREATE = 5,
    AERR_ALL_ENCRYPTED = 6,
    AERR_INCOMPLETE = 7,
    AERR_BAD_HEADER = 8,
    AERR_ENCRYPTED = 9,
    AERR_METHOD = 10,
    AERR_BAD_DATA = 11,
    AERR_OBSOLETE = 12,
    AERR_BAD_FORMAT = 13,
    AERR_HEADER_CRC = 14,
    AERR_PACKED_CRC = 15,
    AERR_FILE_CRC = 16,
    AERR_BAD_TABLE = 17,
    AERR_VERSION = 18,
    AERR_EOF = 19,
    AERR_HANDLE = 22,
    AERR_SPECIAL_FILE = 23,
    AERR_UNSUPPORTED_TYPE = 24,
    AERR_NOT_FOUND = 25,
    AERR_UNKNOWN_FORMAT = 26,
    AERR_NO_FILES = 27,
    AERR_MULTIVOLUME = 28,
    AERR_SIZE_LIMIT = 29,
    AERR_CALLBACK = 30,
    AERR_TOTAL_LOSS = 31,
    AERR_MALFORMED_HEADER = 100,
    AERR_ABORTED = 101
};

/* ---- type ids ---- */
enum {
    ATYPE_UNKNOWN = 0,
    ATYPE_ARJ = 1,
    ATYPE_ZIP = 2,
    ATYPE_GZ = 3,
    ATYPE_TAR = 5,
    ATYPE_ZIP_SFX = 6,
    ATYPE_ARJ_SFX = 7,
    ATYPE_UUE = 8,
    ATYPE_LZH = 9,
    ATYPE_LZH_SFX = 10,
    ATYPE_ZOO = 13,
    ATYPE_MIME = 15,
    ATYPE_TNEF = 16,
    ATYPE_MSCOMPRESS = 17,
    ATYPE_CAB = 18,
    ATYPE_CAB_SFX = 19,
    ATYPE_RAR = 20,
    ATYPE_RAR_SFX = 21,
    ATYPE_JAR = 22,
    ATYPE_BINHEX = 23,
    ATYPE_BZ2 = 24,
    ATYPE_ACE = 25,
    ATYPE_ACE_SFX = 26,
    ATYPE_BASE64 = 27,
    ATYPE_PGP = 28,
    ATYPE_MACBINARY = 29,
    ATYPE_CHM = 30,
    ATYPE_CPIO = 31,
    ATYPE_RPM = 32,
    ATYPE_HANDLER_FIRST = 901,
    ATYPE_HANDLER_LAST = 905,
    ATYPE_MBOX_BSD = 1000,
    ATYPE_MBOX_MOZILLA = 1001,
    ATYPE_MBOX_EUDORA = 1002,
    ATYPE_SQUID = 1003,
    ATYPE_MBOX_PEGASUS = 1004,
    ATYPE_PST = 1005
};

/* Entry kinds and flags. */
enum { ENTRY_FILE = 1, ENTRY_DIRECTORY = 2, ENTRY_LINK = 4, ENTRY_OTHER = 8 };
enum { ENTRY_ENCRYPTED = 1, ENTRY_KEEP = 2 };

/* Option modes and progress phases. */
enum { AOPT_LIMIT = 1, AOPT_LIMIT_CALLBACK = 3 };
enum { PROGRESS_START = 1, PROGRESS_RUNNING = 2, PROGRESS_DONE = 4 };

/* Operations of an outside handler. */
enum { AH_DETECT = 0, AH_OPEN = 1, AH_CLOSE = 2, AH_FIND_FIRST = 3, AH_FIND_NEXT = 4,
       AH_EXTRACT = 5 };

/* One node of the supported-format list and of a use list. */
typedef struct ArchiveTypeEntry {
    struct ArchiveTypeEntry *next;
    int typeId;
    char name[50];
    char extensions[50];
} ArchiveTypeEntry;

/* One directory entry; the handle owns the record that the listing hands out. */
typedef struct ArchiveEntry {
    char name[1024];
    uint32_t size;
    uint32_t packedSize;
    uint32_t kind;
    uint32_t offset;
    uint32_t crc;
    uint32_t flags;
    uint32_t method;
    uint32_t index;
} ArchiveEntry;

typedef struct ArchiveProgress {
    uint32_t bytesDone;
    uint32_t bytesTotal;
    uint8_t phase;
} ArchiveProgress;

/* Called with 0, the progress block and the caller's data; non-zero aborts the entry. */
typedef int (*ArchiveProgressCallback)(int reserved, ArchiveProgress *progress, void *data);

typedef struct ArchiveOpenOptions {
    uint32_t mode;
    uint32_t sizeLimit; /* 0 = none */
    ArchiveProgressCallback callback;
    void *callbackData;
} ArchiveOpenOptions;

/* An outside handler: operation and its argument block; 0 when done, non-zero on failure. */
typedef int (*ArchiveHandlerProc)(int operation, void *arguments);

typedef struct ArchiveDetectArgs {
    const ArchiveFileOps *fops;
    const char *path;
    int *scratch;
    int *result;
} ArchiveDetectArgs;

typedef struct ArchiveOpenArgs {
    const ArchiveFileOps *fops;
    const char *path;
    int *error;
    int *type;
    ArchiveOpenOptions *options;
    void *context; /* out */
} ArchiveOpenArgs;

typedef struct ArchiveCloseArgs {
    const ArchiveFileOps *fops;
    int *result;
    void *context;
} ArchiveCloseArgs;

typedef struct ArchiveFindArgs {
    const ArchiveFileOps *fops;
    int *result;
    void *context;
    ArchiveEntry **out;
} ArchiveFindArgs;

typedef struct ArchiveExtractArgs {
    const ArchiveFileOps *fops;
    int *result;
    void *context;
    const char *destDir;
    const char *outName;
    ArchiveOpenOptions *options;
    ArchiveEntry *entry;
} ArchiveExtractArgs;

typedef struct ArchiveHandle ArchiveHandle;

/* Opens path as an archive of *type (0: detect, limited by useList, and store the id).
 * Returns an owned handle, or null with *error set: 1 no memory, 2 cannot open, 26 unknown
 * type or id 901-905 without handler, 30 an outside handler failed, or its own error. */
ARCHIVE_EXPORT ArchiveHandle *ArchiveOpen(const ArchiveFileOps *fops, const char *path,
                                          ArchiveTypeEntry *useList, int *error, int *type,
                                          const ArchiveOpenOptions *options);
/* Frees the handle and closes its file: 0, or 1 for a null handle or a failed close. */
ARCHIVE_EXPORT int ArchiveClose(ArchiveHandle *handle);
/* Restarts the listing: 1 with *out set to the handle's entry record, 0 when none. */
ARCHIVE_EXPORT int ArchiveFindFirst(ArchiveHandle *handle, ArchiveEntry **out);
/* The next entry: 1 with *out set, 0 at the end. */
ARCHIVE_EXPORT int ArchiveFindNext(ArchiveHandle *handle, ArchiveEntry **out);
/* Extracts one listed entry below destDir (under outName when non-empty): an error code. */
ARCHIVE_EXPORT int ArchiveExtractFile(ArchiveHandle *handle, ArchiveEntry *entry,
                                      const char *destDir, const char *outName);
/* Extracts every entry whose name matches pattern (case-sensitive; '*' matches '/'): 0 when
 * all were extracted, 27 without entries, the fatal code that stopped the walk, or else the
 * code of the first entry that failed (the walk goes on past it). */
ARCHIVE_EXPORT int ArchiveExtractByFilespec(ArchiveHandle *handle, const char *pattern,
                                            const char *destDir);
/* Type id of the file, 0 when unknown, -1 when it cannot be opened. */
ARCHIVE_EXPORT int ArchiveGetType(const ArchiveFileOps *fops, const char *path,
                                  ArchiveTypeEntry *useList);
ARCHIVE_EXPORT uint32_t ArchiveGetSize(ArchiveHandle *handle);
/* Both walk the whole listing, which restarts the caller's. */
ARCHIVE_EXPORT uint32_t ArchiveGetExpSize(ArchiveHandle *handle);
ARCHIVE_EXPORT uint32_t ArchiveGetFileCount(ArchiveHandle *handle);
/* Writes the code's text into buffer, which holds at least 43 bytes. */
ARCHIVE_EXPORT void ArchiveGetErrorMessage(int code, char *buffer);
/* Appends one node per supported format, then one per registered handler: 0, or 1 when an
 * allocation failed (the nodes made so far stay linked; free them with the Done call). */
ARCHIVE_EXPORT int ArchiveInitSupportedList(const ArchiveFileOps *fops, ArchiveTypeEntry **list);
ARCHIVE_EXPORT void ArchiveDoneSupportedList(const ArchiveFileOps *fops, ArchiveTypeEntry **list);
ARCHIVE_EXPORT int ArchiveAddElementToUseList(const ArchiveFileOps *fops,
                                              const ArchiveTypeEntry *element,
                                              ArchiveTypeEntry **list);
ARCHIVE_EXPORT void ArchiveDoneUseList(const ArchiveFileOps *fops, ArchiveTypeEntry **list);
/* Registration is process-wide and not locked: register handlers before any thread opens,
 * detects or lists. Returns 901-905, -1 (null handler or table over-full), 0 (all taken). */
ARCHIVE_EXPORT int ArchiveRegisterType(const char *name, const char *extensions,
                                       ArchiveHandlerProc handler);
ARCHIVE_EXPORT int ArchiveUnregisterType(int typeId);
/* Writes 7, 6, 1, 20 into version[0..3]; returns 0. */
ARCHIVE_EXPORT int ArchiveGetVersionInfo(unsigned char *version);

#ifdef __cplusplus
}
#endif

#endif
