/* A file-operations table over one memory buffer for the fuzz targets: the path
 * kMemoryArchivePath reads the buffer, every file opened for writing is a sink that
 * discards its bytes, directories are "made" without touching the disk. */
#ifndef TESTS_INSTALLER_ARCHIVE_FUZZ_MEMORY_FOPS_H
#define TESTS_INSTALLER_ARCHIVE_FUZZ_MEMORY_FOPS_H

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "installer/archive/archive.h"

namespace memfops {

const char kMemoryArchivePath[] = "memory-archive";

struct Input {
    const uint8_t *data;
    size_t size;
};

inline Input &input()
{
    static Input in;
    return in;
}

struct MemFile {
    bool sink;
    size_t pos;
    bool eof;
};

inline MemFile *mf(void **file) { return static_cast<MemFile *>(*file); }

inline int mOpen(void **file, const char *path, const char *mode)
{
    *file = nullptr;
    bool writing = mode[0] == 'w' || mode[0] == 'a';
    if (!writing && strcmp(path, kMemoryArchivePath) != 0)
        return -1;
    MemFile *f = static_cast<MemFile *>(calloc(1, sizeof(MemFile)));
    if (!f)
        return -1;
    f->sink = writing;
    *file = f;
    return 0;
}

inline int mClose(void **file)
{
    free(*file);
    *file = nullptr;
    return 0;
}

inline int mRead(void **file, void *buf, size_t size, size_t count, size_t *got)
{
    MemFile *f = mf(file);
    *got = 0;
    if (f->sink || size == 0)
        return 0;
    const Input &in = input();
    size_t avail = f->pos < in.size ? in.size - f->pos : 0;
    size_t items = avail / size < count ? avail / size : count;
    memcpy(buf, in.data + f->pos, items * size);
    f->pos += items * size;
    if (items < count)
        f->eof = true;
    *got = items;
    return 0;
}

inline int mWrite(void **file, const void *, size_t, size_t count, size_t *put)
{
    *put = mf(file)->sink ? count : 0;
    return 0;
}

inline int mTell(void **file, uint32_t *pos)
{
    *pos = static_cast<uint32_t>(mf(file)->pos);
    return 0;
}

inline int mSeek(void **file, long offset, int whence)
{
    MemFile *f = mf(file);
    long base = whence == 0 ? 0 : whence == 1 ? static_cast<long>(f->pos)
                                              : static_cast<long>(input().size);
    if (base + offset < 0 || base + offset > 0xFFFFFFFFl)
        return -1;
    f->pos = static_cast<size_t>(base + offset);
    f->eof = false;
    return 0;
}

inline int mGetc(void **file, int *c)
{
    MemFile *f = mf(file);
    if (f->sink || f->pos >= input().size) {
        f->eof = true;
        *c = -1;
        return -1;
    }
    *c = input().data[f->pos++];
    return 0;
}

inline int mPutc(void **, int c) { return c; }

inline int mUngetc(void **file, int c, int *result)
{
    MemFile *f = mf(file);
    if (f->pos == 0) {
        *result = -1;
        return -1;
    }
    f->pos--;
    *result = c;
    return 0;
}

inline int mEof(void **file) { return mf(file)->eof ? 1 : 0; }
inline int mError(void **) { return 0; }
inline int mPuts(void **, const char *) { return 0; }

inline int mGets(void **file, char *buf, int size, char **line)
{
    *line = nullptr;
    int n = 0, c = 0;
    while (n + 1 < size && mGetc(file, &c) == 0) {
        buf[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    if (n == 0 || size <= 0)
        return 0;
    buf[n] = '\0';
    *line = buf;
    return 0;
}

inline int mPrintf(void **, const char *text) { return static_cast<int>(strlen(text)); }
/* Every path is a directory: directory entries "exist" once made. */
inline int mGetfattr(const char *, unsigned *mode)
{
    *mode = S_IFDIR | 0755;
    return 0;
}
inline int mSetfattr(const char *, unsigned) { return 0; }
inline int mGetfsize(void **, uint32_t *size)
{
    *size = static_cast<uint32_t>(input().size);
    return 0;
}
inline int mRewind(void **file)
{
    mf(file)->pos = 0;
    mf(file)->eof = false;
    return 0;
}
inline int mMkdir(const char *) { return 0; }
inline int mUnlink(const char *) { return 0; }
inline int mRename(const char *, const char *) { return 0; }
inline int mAccess(const char *, int) { return ENOENT; }
inline void *mMalloc(size_t size) { return size ? malloc(size) : nullptr; }
inline void *mCalloc(size_t n, size_t size) { return (n && size) ? calloc(n, size) : nullptr; }
inline void *mRealloc(void *block, size_t size) { return size ? realloc(block, size) : nullptr; }
inline void mFree(void *block) { free(block); }

inline const ArchiveFileOps &table()
{
    static const ArchiveFileOps ops = {
        mOpen,  mClose,    mRead,     mWrite,    mTell,   mSeek,   mGetc,  mPutc,   mUngetc,
        mEof,   mError,    mPuts,     mGets,     mPrintf, mGetfattr, mSetfattr, mGetfsize,
        mRewind, mMkdir,   mUnlink,   mRename,   mAccess, mMalloc, mCalloc, mRealloc, mFree};
    return ops;
}

/* Opens the buffer as an archive of the type (0: detect) with a 64 MiB limit per entry and
 * extracts every entry into the sink; the codes do not matter, only that it ends cleanly. */
inline void extractAll(const uint8_t *data, size_t size, int type)
{
    input() = Input{data, size};
    ArchiveOpenOptions options = {AOPT_LIMIT, 64u << 20, nullptr, nullptr};
    int error = 0;
    ArchiveHandle *h = ArchiveOpen(&table(), kMemoryArchivePath, nullptr, &error, &type,
                                   &options);
    if (!h)
        return;
    ArchiveEntry *e = nullptr;
    for (int more = ArchiveFindFirst(h, &e); more == 1 && e; more = ArchiveFindNext(h, &e))
        ArchiveExtractFile(h, e, "out", nullptr);
    ArchiveClose(h);
}

} // namespace memfops

#endif
