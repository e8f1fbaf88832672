/* The archive library's file-operations table and the FIO layer over it: every open, read,
 * seek, directory creation and allocation of the library goes through one table, so that a
 * caller can route an archive to memory or to its own storage. */
#ifndef INSTALLER_ARCHIVE_FIO_H
#define INSTALLER_ARCHIVE_FIO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A file is one opaque pointer-sized word made by the open slot; slots receive its address.
 * Positions and sizes are 32-bit. */
typedef struct ArchiveFileOps {
    int (*open)(void **file, const char *path, const char *mode);          /* 0 / -1 */
    int (*close)(void **file);                                              /* 0 / -1 */
    int (*read)(void **file, void *buf, size_t size, size_t count, size_t *got);
    int (*write)(void **file, const void *buf, size_t size, size_t count, size_t *put);
    int (*tell)(void **file, uint32_t *pos);            /* 0, else errno (pos -1) */
    int (*seek)(void **file, long offset, int whence);  /* 0 ok */
    int (*getc)(void **file, int *c);                   /* 0, -1 at end or failure */
    int (*putc)(void **file, int c);                    /* c or -1 */
    int (*ungetc)(void **file, int c, int *result);     /* 0 / -1 */
    int (*eof)(void **file);
    int (*error)(void **file);
    int (*puts)(void **file, const char *text);
    int (*gets)(void **file, char *buf, int size, char **line);
    int (*printf)(void **file, const char *text);       /* the text is written literally */
    int (*getfattr)(const char *path, unsigned *mode);
    int (*setfattr)(const char *path, unsigned mode);
    int (*getfsize)(void **file, uint32_t *size);
    int (*rewind)(void **file);
    int (*mkdir)(const char *path);                     /* 0, else errno */
    int (*unlink)(const char *path);
    int (*rename)(const char *oldPath, const char *newPath);
    int (*access)(const char *path, int mode);
    void *(*malloc)(size_t size);                       /* size 0 gives null */
    void *(*calloc)(size_t count, size_t size);
    void *(*realloc)(void *block, size_t size);         /* size 0: null, old block kept */
    void (*free)(void *block);
} ArchiveFileOps;

/* Over stdio and the C allocator. Files opened for writing ("w...") never follow a symbolic
 * link at the path: the link is replaced by a regular file, as is a file with further hard
 * links or anything else that is not a regular file (a FIFO, a device, a socket), so
 * extraction never writes through to another file and never waits on one. Below the
 * extraction root (fio_set_extraction_root) no folder on the way is reached through a link:
 * opening or making a path with a link on it fails with ELOOP. */
extern __attribute__((visibility("default"))) const ArchiveFileOps kspack_default_fops;
/* The same with wide-character path slots, which this platform does not support. */
extern __attribute__((visibility("default"))) const ArchiveFileOps kspack_unicode_fops;

#define FIO_EXPORT __attribute__((visibility("default")))
/* Each takes the table last and turns slot results into 0, -1 or 0xFFFFFFFF sentinels. */
FIO_EXPORT void *FIO_fopen(const char *path, const char *mode, const ArchiveFileOps *fops);
FIO_EXPORT int FIO_fclose(void *file, const ArchiveFileOps *fops);
FIO_EXPORT int FIO_rewind(void *file, const ArchiveFileOps *fops);
FIO_EXPORT size_t FIO_fread(void *buf, size_t size, size_t count, void *file,
                            const ArchiveFileOps *fops);
FIO_EXPORT size_t FIO_fwrite(const void *buf, size_t size, size_t count, void *file,
                             const ArchiveFileOps *fops);
FIO_EXPORT uint32_t FIO_ftell(void *file, const ArchiveFileOps *fops);
FIO_EXPORT int FIO_fseek(void *file, long offset, int whence, const ArchiveFileOps *fops);
FIO_EXPORT int FIO_getc(void *file, const ArchiveFileOps *fops);
FIO_EXPORT int FIO_putc(int c, void *file, const ArchiveFileOps *fops);
FIO_EXPORT int FIO_ungetc(int c, void *file, const ArchiveFileOps *fops);
FIO_EXPORT int FIO_feof(void *file, const ArchiveFileOps *fops);
FIO_EXPORT int FIO_ferror(void *file, const ArchiveFileOps *fops);
FIO_EXPORT int FIO_fputs(const char *text, void *file, const ArchiveFileOps *fops);
FIO_EXPORT char *FIO_fgets(char *buf, int size, void *file, const ArchiveFileOps *fops);
FIO_EXPORT int FIO_fprintf(void *file, const char *text, const ArchiveFileOps *fops);
FIO_EXPORT uint32_t FIO_fgetfilesize(void *file, const ArchiveFileOps *fops);
FIO_EXPORT int FIO_unlink(const char *path, const ArchiveFileOps *fops);
FIO_EXPORT int FIO_rename(const char *oldPath, const char *newPath, const ArchiveFileOps *fops);
FIO_EXPORT int FIO_access(const char *path, int mode, const ArchiveFileOps *fops);
/* 0, or -1 with the slot's system error number in errno. */
FIO_EXPORT int FIO_mkdir(const char *path, const ArchiveFileOps *fops);
FIO_EXPORT void *FIO_malloc(size_t size, const ArchiveFileOps *fops);
FIO_EXPORT void *FIO_calloc(size_t count, size_t size, const ArchiveFileOps *fops);
FIO_EXPORT void *FIO_realloc(void *block, size_t size, const ArchiveFileOps *fops);
FIO_EXPORT void FIO_free(void *block, const ArchiveFileOps *fops);

#ifdef __cplusplus
}

/* The folder below which the default table's writes and folder creations on this thread
 * follow no link (normalised with a trailing '/', "" for the working folder; null: none). */
void fio_set_extraction_root(const char *root);
#endif

#endif
