/* The default file-operations tables over stdio, and the FIO layer that calls their slots. */
#include "installer/archive/fio.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

FILE *fileOf(void **file) { return static_cast<FILE *>(*file); }

/* Opens for writing without following a link at the path. A link, or a regular file with
 * further hard links, is unlinked first so the data land in a new file of this name only. */
FILE *openForWriting(const char *path, const char *mode)
{
    struct stat st;
    if (lstat(path, &st) == 0 &&
        (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1)))
        unlink(path);
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    flags |= strchr(mode, 'a') ? O_APPEND : O_TRUNC;
    if (strchr(mode, '+'))
        flags = (flags & ~O_WRONLY) | O_RDWR;
    int fd = open(path, flags, 0666);
    if (fd < 0 && errno == ELOOP) {
        /* a link appeared between the check and the open */
        unlink(path);
        fd = open(path, flags | O_EXCL, 0666);
    }
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, mode);
    if (!f)
        close(fd);
    return f;
}

int p_open(void **file, const char *path, const char *mode)
{
    *file = nullptr;
    if (!path || !mode)
        return -1;
    FILE *f = (mode[0] == 'w' || mode[0] == 'a') ? openForWriting(path, mode)
                                                 : fopen(path, mode);
    if (!f)
        return -1;
    *file = f;
    return 0;
}

int p_close(void **file)
{
    FILE *f = fileOf(file);
    *file = nullptr;
    return (f && fclose(f) == 0) ? 0 : -1;
}

int p_read(void **file, void *buf, size_t size, size_t count, size_t *got)
{
    *got = fread(buf, size, count, fileOf(file));
    return 0;
}

int p_write(void **file, const void *buf, size_t size, size_t count, size_t *put)
{
    *put = fwrite(buf, size, count, fileOf(file));
    return 0;
}

int p_tell(void **file, uint32_t *pos)
{
    off_t at = ftello(fileOf(file));
    if (at < 0) {
        *pos = 0xFFFFFFFFu;
        return errno ? errno : EIO;
    }
    if (at > 0xFFFFFFFEll) {
        *pos = 0xFFFFFFFFu;
        return EOVERFLOW;
    }
    *pos = static_cast<uint32_t>(at);
    return 0;
}

int p_seek(void **file, long offset, int whence)
{
    return fseeko(fileOf(file), offset, whence) == 0 ? 0 : -1;
}

int p_getc(void **file, int *c)
{
    *c = getc(fileOf(file));
    return *c == EOF ? -1 : 0;
}

int p_putc(void **file, int c) { return putc(c, fileOf(file)) == EOF ? -1 : c; }

int p_ungetc(void **file, int c, int *result)
{
    *result = ungetc(c, fileOf(file));
    return *result == EOF ? -1 : 0;
}

int p_fileeof(void **file) { return feof(fileOf(file)); }
int p_fileerror(void **file) { return ferror(fileOf(file)); }
int p_fileputs(void **file, const char *text) { return fputs(text, fileOf(file)); }

int p_filegets(void **file, char *buf, int size, char **line)
{
    *line = fgets(buf, size, fileOf(file));
    return 0;
}

/* The text is output as it stands: it is never taken as a format. */
int p_fileprintf(void **file, const char *text)
{
    size_t n = strlen(text);
    return fwrite(text, 1, n, fileOf(file)) == n ? static_cast<int>(n) : -1;
}

int p_getfattr(const char *path, unsigned *mode)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        *mode = 0;
        return errno;
    }
    *mode = st.st_mode;
    return 0;
}

int p_setfattr(const char *path, unsigned mode) { return chmod(path, mode) == 0 ? 0 : errno; }

int p_getfsize(void **file, uint32_t *size)
{
    FILE *f = fileOf(file);
    off_t here = ftello(f);
    if (here < 0 || fseeko(f, 0, SEEK_END) != 0)
        return 0;
    off_t end = ftello(f);
    fseeko(f, here, SEEK_SET);
    if (end >= 0)
        *size = end > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(end);
    return 0;
}

int p_rewind(void **file)
{
    rewind(fileOf(file));
    return 0;
}

int p_mkdir(const char *path) { return mkdir(path, 0775) == 0 ? 0 : errno; }
int p_unlink(const char *path) { return unlink(path) == 0 ? 0 : errno; }
int p_rename(const char *o, const char *n) { return rename(o, n) == 0 ? 0 : errno; }
int p_access(const char *path, int mode) { return access(path, mode) == 0 ? 0 : errno; }
void *p_malloc(size_t size) { return size ? malloc(size) : nullptr; }
void *p_calloc(size_t count, size_t size) { return (count && size) ? calloc(count, size) : nullptr; }
void *p_realloc(void *block, size_t size) { return size ? realloc(block, size) : nullptr; }
void p_free(void *block) { free(block); }

int p_openw(void **file, const char *, const char *)
{
    *file = nullptr;
    return -1;
}
int p_mkdirw(const char *) { return ENOENT; }
int p_unlinkw(const char *) { return ENOENT; }

} // namespace

extern "C" {

const ArchiveFileOps kspack_default_fops = {
    p_open, p_close, p_read, p_write, p_tell, p_seek, p_getc, p_putc, p_ungetc,
    p_fileeof, p_fileerror, p_fileputs, p_filegets, p_fileprintf, p_getfattr, p_setfattr,
    p_getfsize, p_rewind, p_mkdir, p_unlink, p_rename, p_access, p_malloc, p_calloc,
    p_realloc, p_free};

const ArchiveFileOps kspack_unicode_fops = {
    p_openw, p_close, p_read, p_write, p_tell, p_seek, p_getc, p_putc, p_ungetc,
    p_fileeof, p_fileerror, p_fileputs, p_filegets, p_fileprintf, p_getfattr, p_setfattr,
    p_getfsize, p_rewind, p_mkdirw, p_unlinkw, p_rename, p_access, p_malloc, p_calloc,
    p_realloc, p_free};

void *FIO_fopen(const char *path, const char *mode, const ArchiveFileOps *fops)
{
    void *file = nullptr;
    if (fops->open(&file, path, mode) != 0)
        return nullptr;
    return file;
}

int FIO_fclose(void *file, const ArchiveFileOps *fops) { return fops->close(&file) ? -1 : 0; }
int FIO_rewind(void *file, const ArchiveFileOps *fops) { return fops->rewind(&file); }

size_t FIO_fread(void *buf, size_t size, size_t count, void *file, const ArchiveFileOps *fops)
{
    size_t got = 0;
    fops->read(&file, buf, size, count, &got);
    return got;
}

size_t FIO_fwrite(const void *buf, size_t size, size_t count, void *file,
                  const ArchiveFileOps *fops)
{
    size_t put = 0;
    fops->write(&file, buf, size, count, &put);
    return put;
}

uint32_t FIO_ftell(void *file, const ArchiveFileOps *fops)
{
    uint32_t pos = 0;
    return fops->tell(&file, &pos) ? 0xFFFFFFFFu : pos;
}

int FIO_fseek(void *file, long offset, int whence, const ArchiveFileOps *fops)
{
    return fops->seek(&file, offset, whence) ? -1 : 0;
}

int FIO_getc(void *file, const ArchiveFileOps *fops)
{
    int c = -1;
    return fops->getc(&file, &c) ? -1 : (c & 0xFF);
}

int FIO_putc(int c, void *file, const ArchiveFileOps *fops) { return fops->putc(&file, c); }

int FIO_ungetc(int c, void *file, const ArchiveFileOps *fops)
{
    int result = -1;
    return fops->ungetc(&file, c, &result) ? -1 : c;
}

int FIO_feof(void *file, const ArchiveFileOps *fops) { return fops->eof(&file); }
int FIO_ferror(void *file, const ArchiveFileOps *fops) { return fops->error(&file); }
int FIO_fputs(const char *text, void *file, const ArchiveFileOps *fops)
{
    return fops->puts(&file, text);
}

char *FIO_fgets(char *buf, int size, void *file, const ArchiveFileOps *fops)
{
    char *line = nullptr;
    fops->gets(&file, buf, size, &line);
    return line;
}

int FIO_fprintf(void *file, const char *text, const ArchiveFileOps *fops)
{
    return fops->printf(&file, text);
}

uint32_t FIO_fgetfilesize(void *file, const ArchiveFileOps *fops)
{
    uint32_t size = 0;
    fops->getfsize(&file, &size);
    return size;
}

int FIO_unlink(const char *path, const ArchiveFileOps *fops) { return fops->unlink(path) ? -1 : 0; }
int FIO_rename(const char *o, const char *n, const ArchiveFileOps *fops) { return fops->rename(o, n); }
int FIO_access(const char *path, int mode, const ArchiveFileOps *fops)
{
    return fops->access(path, mode) ? -1 : 0;
}

int FIO_mkdir(const char *path, const ArchiveFileOps *fops)
{
    int rc = fops->mkdir(path);
    if (rc == 0)
        return 0;
    errno = rc;
    return -1;
}

void *FIO_malloc(size_t size, const ArchiveFileOps *fops) { return fops->malloc(size); }
void *FIO_calloc(size_t count, size_t size, const ArchiveFileOps *fops)
{
    return fops->calloc(count, size);
}
void *FIO_realloc(void *block, size_t size, const ArchiveFileOps *fops)
{
    return fops->realloc(block, size);
}
void FIO_free(void *block, const ArchiveFileOps *fops) { fops->free(block); }

} // extern "C"
