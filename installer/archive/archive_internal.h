/* The archive library's frame as its format readers see it: the handle, the scan state,
 * the per-format hooks that readers register, the progress and size-limit rules shared by
 * every extraction, and the output-path rule. */
#ifndef INSTALLER_ARCHIVE_ARCHIVE_INTERNAL_H
#define INSTALLER_ARCHIVE_ARCHIVE_INTERNAL_H

#include "installer/archive/archive.h"

struct ArchiveScanState {
    uint32_t word0;
    ArchiveHandle *handle;
    uint32_t resume;  /* file position where the next listing call starts */
    void *buffer3;    /* format-owned, freed by ArchiveClose */
    uint32_t word4;
    void *buffer5;    /* format-owned, freed by ArchiveClose */
    uint32_t word6;
    uint32_t word7;
};

struct ArchiveKept {
    ArchiveKept *next;
    ArchiveEntry entry;
};

struct ArchiveHandle {
    char path[1024];
    int typeId;
    uint32_t nextIndex;
    uint32_t expandedSize;
    void *file;
    void *formatState;
    ArchiveScanState *scanState;
    ArchiveKept *keptHead;
    ArchiveKept *keptTail;
    ArchiveEntry *entry;
    const ArchiveFileOps *fops;
    ArchiveOpenOptions *options;
};

/* What every format state begins with: the limit, the table and the progress state. */
struct ArchiveCommonState {
    uint32_t sizeLimit;
    const ArchiveFileOps *fops;
    ArchiveProgressCallback callback;
    ArchiveProgress progress;
    uint32_t written;      /* bytes written of the current entry */
    uint32_t lastReport;   /* written at the last progress report */
    void *callbackData;
};

/* One built-in format's functions. newState allocates a zeroed state whose first member is
 * an ArchiveCommonState (filled by the frame), or is null for formats without state. */
struct ArchiveFormat {
    int (*list)(void *file, ArchiveScanState *scan, ArchiveEntry *entry,
                const ArchiveFileOps *fops);
    int (*extract)(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
                   const char *outName);
    size_t stateSize;
    void (*releaseState)(void *state, const ArchiveFileOps *fops); /* may be null */
};

/* Content tests that detection borrows from the format readers; a test left null never
 * matches. */
struct ArchiveProbes {
    int (*tarHeader)(const unsigned char *block, uint32_t length);
    int (*cpioOldHeader)(const unsigned char *block, uint32_t length);
    int (*mailbox)(const unsigned char *head, uint32_t length);
    int (*mailHeader)(void *file, uint32_t offset, const ArchiveFileOps *fops);
    int (*base64Shape)(const unsigned char *head, uint32_t length);
    int (*zipEndRecord)(void *file, uint32_t window, const ArchiveFileOps *fops);
    int (*zipSplitLastPart)(void *file, const ArchiveFileOps *fops);
    int (*rarSignature)(void *file, uint32_t start, const ArchiveFileOps *fops);
    int (*cabinet)(void *file, uint32_t start, uint32_t scan, const ArchiveFileOps *fops);
};

/* The readers register their formats and probes when libuxpls is loaded, before any caller
 * can reach the library; the tables are not locked. */
void archive_register_format(int typeId, const ArchiveFormat *format);
const ArchiveFormat *archive_format(int typeId);
ArchiveProbes *archive_probes();

/* Outside handlers: detection in slot order (0 when none answers), and the handler of an
 * outside type id or null. */
int archive_detect_by_handlers(const ArchiveFileOps *fops, const char *path);
ArchiveHandlerProc archive_handler_for(int typeId);

/* Type detection over an open file: the type id or 0. */
int detectArchiveType(void *file, ArchiveTypeEntry *useList, const ArchiveFileOps *fops);
/* The body of ArchiveGetType. */
int detectFileType(const ArchiveFileOps *fops, const char *path, ArchiveTypeEntry *useList);
/* The next entry of the handle's format into entry: 1, else none. */
int readNextEntry(ArchiveHandle *handle, ArchiveEntry *entry);

/* Where an entry is written: destDir (normalised) joined with outName when non-empty, else
 * with the entry name made relative (sanitizeEntryName), backslashes turned into '/'.
 * Returns 0, or AERR_CREATE when the name part is empty or the path would not fit in
 * 1023 characters (nothing is cut). out holds 1024 bytes. Sets the thread's extraction
 * root to the normalised destDir (fio_set_extraction_root). */
int archive_output_path(const char *destDir, const char *entryName, const char *outName,
                        char *out);

/* The checks every extraction makes first, in order: no handle 22, no entry 25, no format
 * state 22, no open archive file 2, no file-operations table 22; 0 when all pass. */
int archive_extract_checks(const ArchiveHandle *handle, const ArchiveEntry *entry);

/* The extraction of an entry that fails as it is (damaged, or not to be written): the
 * first failing check of archive_extract_checks, else error. */
int archive_refuse_entry(const ArchiveHandle *handle, const ArchiveEntry *entry, int error);

/* Frees the handle's list of kept entry copies. */
void archive_free_kept(ArchiveHandle *handle);

/* Progress reports of one entry (option mode 3 only; without a callback they do nothing).
 * Each returns 0, or AERR_ABORTED when the callback answered non-zero. */
int archive_progress_start(ArchiveCommonState *state, uint32_t total);
/* Counts n more bytes written; reports when 1,000,000 bytes passed since the last report
 * and the total is unknown or not reached yet. */
int archive_progress_add(ArchiveCommonState *state, uint32_t n);
int archive_progress_done(ArchiveCommonState *state);

/* How many of n bytes may still be written under the size limit (n when there is none). */
uint32_t archive_limit_room(const ArchiveCommonState *state, uint32_t n);

#endif
