/* The default file-operations tables over stdio, and the FIO layer that calls their slots. */
#include "installer/archive/fio.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

FILE *fileOf(void **file) { return static_cast<FILE *>(*file); }

/* The folder extraction writes below on this thread ("" = the working folder), set by the
 * output-path rule; nothing below it is reached through a symbolic link. */
thread_local std::string t_root;
thread_local bool t_rootSet = false;

/* A descriptor of the folder that holds the last component of a path below the extraction
 * root, reached one component at a time without following any link, and that component.
 * Returns -2 when the path is not below the root (it is then used as it stands), -1 with
 * errno set when a component on the way is missing (ENOENT), a link (ELOOP) or no folder
 * (ENOTDIR). */
int openParentBelowRoot(const char *path, std::string *last)
{
    if (!t_rootSet)
        return -2;
    const std::string &root = t_root;
    const char *rest;
    if (root.empty()) {
        if (path[0] == '/')
            return -2;
        rest = path;
    } else {
        if (strncmp(path, root.c_str(), root.size()) != 0 || path[root.size()] == '\0')
            return -2;
        rest = path + root.size();
    }
    std::vector<std::string> parts;
    for (const char *p = rest; *p;) {
        const char *end = strchr(p, '/');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        std::string part(p, len);
        if (part == "..")
            return -2; /* a caller's own name that leaves the root: used as it stands */
        if (!part.empty() && part != ".")
            parts.push_back(part);
        p += len;
        if (*p == '/')
            p++;
    }
    if (parts.empty())
        return -2;
    int dir = open(root.empty() ? "." : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -1;
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        int next = openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int saved = errno;
        struct stat st;
        if (next >= 0 && (fstat(next, &st) != 0 || !S_ISDIR(st.st_mode))) {
            close(next);
            next = -1;
            saved = ELOOP;
        }
        close(dir);
        if (next < 0) {
            /* a link on the way reads as ELOOP (or ENOTDIR with O_PATH): both mean "refuse" */
            errno = saved == ENOTDIR ? ELOOP : saved;
            return -1;
        }
        dir = next;
    }
    *last = parts.back();
    return dir;
}

/* Opens name in the folder dir (AT_FDCWD: a plain path) for writing, never through a link
 * and never opening anything but a regular file: a link, a FIFO, a device, a socket or a
 * regular file with further hard links at the name is unlinked first, so the data land in
 * a new file of this name only and no open waits on a reader. */
int openFileForWriting(int dir, const char *name, const char *mode)
{
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
        (!S_ISREG(st.st_mode) || st.st_nlink > 1))
        unlinkat(dir, name, 0);
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    flags |= strchr(mode, 'a') ? O_APPEND : O_TRUNC;
    if (strchr(mode, '+'))
        flags = (flags & ~O_WRONLY) | O_RDWR;
    int fd = openat(dir, name, flags, 0666);
    if (fd < 0 && (errno == ELOOP || errno == ENXIO)) {
        /* a link or a FIFO appeared between the check and the open */
        unlinkat(dir, name, 0);
        fd = openat(dir, name, flags | O_EXCL, 0666);
    }
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

FILE *openForWriting(const char *path, const char *mode)
{
    std::string last;
    int dir = openParentBelowRoot(path, &last);
    if (dir == -1)
        return nullptr;
    int fd = dir == -2 ? openFileForWriting(AT_FDCWD, path, mode)
                       : openFileForWriting(dir, last.c_str(), mode);
    if (dir >= 0) {
        int saved = errno;
        close(dir);
        errno = saved;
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

/* Below the extraction root every folder on the way is reached without following a link;
 * an existing link at the path gives ELOOP, an existing folder EEXIST. */
int p_mkdir(const char *path)
{
    std::string last;
    int dir = openParentBelowRoot(path, &last);
    if (dir == -1)
        return errno;
    if (dir == -2)
        return mkdir(path, 0775) == 0 ? 0 : errno;
    int rc = mkdirat(dir, last.c_str(), 0775) == 0 ? 0 : errno;
    struct stat st;
    if (rc == EEXIST && fstatat(dir, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        rc = ELOOP;
    close(dir);
    return rc;
}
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

void fio_set_extraction_root(const char *root)
{
    t_rootSet = root != nullptr;
    t_root = root ? root : "";
}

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
