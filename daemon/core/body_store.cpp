/* Message bodies held for scanning: in memory up to MemoryCacheSize, beyond that in a temporary file. */
#include "daemon/core/body_store.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "daemon/core/body_dir.h"
#include "daemon/core/config.h"
#include "daemon/core/http_message.h"
#include "daemon/core/log.h"
#include "daemon/core/util.h"
#include "support/kspl_stats.h"

namespace {

/* Bytes of memory data shown at the front and at the back by the dump. */
const size_t k_dump_head = 123;
const size_t k_dump_tail = 127;

uint64_t memory_limit_option(void)
{
    return config_size(CONFIG_MEMORY_CACHE_SIZE);
}

void count_bytes(int64_t delta)
{
    if (delta != 0)
        kspl_stats_memory_cache(delta);
}

void log_path_error(int msgid, int sublevel, const char *path, int err)
{
    log_msg(sublevel, KSLOG_ERROR, msgid, 3, KSMRES_STRING, path, KSMRES_INT, err, KSMRES_STRING,
            util_strerror(err));
}

void log_seek_error(ks_stream *stream, const char *path, int err)
{
    log_msg(5, KSLOG_ERROR, BODY_STORE_MSG_SEEK_FAILED, 4, KSMRES_INT, ks_fileno(stream),
            KSMRES_STRING, path, KSMRES_INT, err, KSMRES_STRING, util_strerror(err));
}

/* Temporary files are reopened by name; never through a link planted in their place. */
ks_stream *open_temp(const char *path, const char *mode)
{
    return ks_fopen_flags(path, mode, O_NOFOLLOW | O_CLOEXEC, 0660);
}

/* Closes a stream on path with the close messages; 0, or -1 when close failed. */
int close_logged(ks_stream *stream, const char *path)
{
    if (ks_fclose(stream) != 0) {
        int err = errno;
        log_msg(4, KSLOG_WARNING, BODY_STORE_MSG_CLOSE_FAILED, 3, KSMRES_STRING, path, KSMRES_INT,
                err, KSMRES_STRING, util_strerror(err));
        return -1;
    }
    log_msg(6, KSLOG_DEBUG, BODY_STORE_MSG_CLOSED, 1, KSMRES_STRING, path);
    return 0;
}

int close_stream(BodyStore *store)
{
    if (store->stream == nullptr)
        return 0;
    int rc = close_logged(store->stream, store->temp_file);
    store->stream = nullptr;
    store->stream_pos = BODY_STORE_POS_UNKNOWN;
    return rc;
}

void delete_file(const char *path)
{
    if (unlink(path) != 0 && errno != ENOENT) {
        int err = errno;
        log_msg(5, KSLOG_WARNING, BODY_STORE_MSG_DELETE_FAILED, 3, KSMRES_STRING, path, KSMRES_INT,
                err, KSMRES_STRING, util_strerror(err));
        return;
    }
    body_dir_file_removed(path);
}

bool in_dir(const char *path, const char *dir);
int rename_fresh(BodyFile *file, const char *dir, const char *extension);
int name_in_body_dir(BodyFile *file, const char *dir, const char *extension);

/* Drops the size bytes of content of the file on fd, which only the scanner reads. The
 * bytes are overwritten with zeros: the file keeps its length, pages and blocks, so the next
 * body's write lands in them; freeing them (a hole) and allocating them again costs
 * more. It is not truncated to length zero where that can be helped: ext4 flushes a
 * file truncated to zero and written again to disk at its next close (a guard for
 * programs that rewrite files in place), which would cost a disk write per body when
 * the scanner closes it. The length the file keeps, or -1 with errno. */
int64_t discard_content(int fd, uint64_t size)
{
    static const char zeros[65536] = {};
    const int pieces = 16;
    uint64_t done = 0;
    while (done < size) {
        struct iovec iov[pieces];
        int n = 0;
        uint64_t chunk = 0;
        for (; n < pieces && done + chunk < size; n++) {
            const uint64_t k = std::min<uint64_t>(sizeof zeros, size - done - chunk);
            iov[n].iov_base = const_cast<char *>(zeros);
            iov[n].iov_len = static_cast<size_t>(k);
            chunk += k;
        }
        ssize_t w = pwritev(fd, iov, n, static_cast<off_t>(done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += static_cast<uint64_t>(w);
    }
    if (done >= size)
        return static_cast<int64_t>(size);
    /* Not written (a full disk): a hole, where the file system has them, frees the
     * pages instead. */
    const uint64_t page = 4096;
    if (size <= static_cast<uint64_t>(INT64_MAX) - page &&
        fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                  static_cast<off_t>((size + page - 1) / page * page)) == 0)
        return static_cast<int64_t>(size);
    return ftruncate(fd, 0) == 0 ? 0 : -1;
}

/* Makes the store's file its spare, emptied and closed, when there is no spare yet: the
 * next body that needs a file renames it instead of making one. false when it cannot
 * be kept (the caller then removes it).
 * The file is truncated to zero, so that none of the body stays in it, and closed right
 * after: on ext4 the first close after a truncation to zero flushes what was written
 * since to disk (a guard for programs that rewrite files in place), and this close has
 * nothing to flush, so the next body's closes find nothing to do. */
bool keep_as_spare(BodyStore *store)
{
    if (store->spare.path != nullptr)
        return false;
    if (store->stream == nullptr) {
        store->stream = open_temp(store->temp_file, "r+b");
        if (store->stream == nullptr)
            return false;
    }
    if (ftruncate(ks_fileno(store->stream), 0) != 0)
        return false;
    if (close_stream(store) != 0)
        return false;
    store->spare.path = store->temp_file;
    store->spare.fd = -1;
    store->spare.size = 0;
    store->temp_file = nullptr;
    return true;
}

/* Memory above this many bytes is given back when a body is dropped instead of being kept
 * for the next one: typical small bodies fit, and an idle keep-alive connection, of which
 * there may be thousands, holds little. */
const uint64_t k_keep_memory_max = 16384;

/* Drops the memory data: its buffer becomes the spare where none is kept and it is
 * small enough, else it is freed. */
void drop_memory(BodyStore *store)
{
    if (store->data != nullptr && store->spare_data == nullptr &&
        store->capacity <= k_keep_memory_max) {
        store->spare_data = store->data;
        store->spare_capacity = store->capacity;
    } else {
        free(store->data);
    }
    store->data = nullptr;
    store->capacity = 0;
}

/* Takes the spare memory as the (empty) data's buffer when there is no data. */
void take_spare_memory(BodyStore *store)
{
    if (store->data != nullptr || store->spare_data == nullptr)
        return;
    store->data = store->spare_data;
    store->capacity = store->spare_capacity;
    store->spare_data = nullptr;
    store->spare_capacity = 0;
}

/* Drops the content (stream, file, memory) and its count; keeps name, kind, limit and
 * complete. With keep_file the file becomes the spare where it can. */
void empty_store(BodyStore *store, bool keep_file = true)
{
    if (store->temp_file == nullptr || !keep_file || !keep_as_spare(store)) {
        close_stream(store);
        if (store->temp_file != nullptr) {
            delete_file(store->temp_file);
            free(store->temp_file);
            store->temp_file = nullptr;
        }
    }
    drop_memory(store);
    count_bytes(-static_cast<int64_t>(store->size));
    store->size = 0;
    store->read_offset = 0;
    store->start_offset = 0;
    store->stream_pos = BODY_STORE_POS_UNKNOWN;
}

/* Tries for a free name before a body file gives up. */
const int k_name_attempts = 8;

/* Writes "<dir>/kspl_<six random letters or digits>[.<extension>]" into out. */
bool fresh_name(std::string &out, const char *dir, const char *extension)
{
    char draw[6];
    if (util_random_letters(draw, sizeof draw) != 0)
        return false;
    out.assign(dir);
    if (out.empty() || out.back() != '/')
        out += '/';
    out += "kspl_";
    out.append(draw, sizeof draw);
    if (extension != nullptr && *extension != '\0') {
        out += '.';
        out += extension;
    }
    return true;
}

/* How a path directly in a directory is reached: relative to the thread's descriptor of
 * its body directory when it has one (dirfd >= 0), else by the whole path. */
struct At {
    int dirfd;
    const char *name;
};

At at_of(int dirfd, const char *path)
{
    if (dirfd < 0)
        return At{AT_FDCWD, path};
    const char *slash = strrchr(path, '/');
    return At{dirfd, slash != nullptr ? slash + 1 : path};
}

/* Creates a new file of mode 0660 under a fresh name in dir (with extension, when not
 * NULL, behind a "."). The open descriptor, with the name in *path; -1 with errno. */
int create_fresh(const char *dir, const char *extension, std::string *path)
{
    const int dirfd = body_dir_fd(dir);
    int err = EEXIST;
    for (int attempt = 0; attempt < k_name_attempts; attempt++) {
        if (!fresh_name(*path, dir, extension))
            return -1;
        const At at = at_of(dirfd, path->c_str());
        int fd = openat(at.dirfd, at.name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0660);
        if (fd < 0) {
            err = errno;
            if (err == EEXIST)
                continue;
            break;
        }
        /* The mode is set on the descriptor: the umask must not narrow it. */
        if (fchmod(fd, 0660) != 0) {
            err = errno;
            close(fd);
            unlinkat(at.dirfd, at.name, 0);
            break;
        }
        return fd;
    }
    errno = err;
    return -1;
}

struct Piece {
    const void *data;
    size_t len;
};

/* Writes the pieces into a new temporary file in TemporaryDir, named with the object's
 * extension when it has a valid one (so that it is scanned under its own name). On
 * success hands out the path and the open stream; on failure nothing is left behind
 * (the file is removed) and -1 returned. */
int write_new_file(BodyStore *store, const Piece *pieces, int count, uint64_t total,
                   char **path_out, ks_stream **stream_out)
{
    /* The spare (empty) under a fresh name is the new file; without one a file is made. */
    if (name_in_body_dir(&store->spare, body_dir_of_thread().c_str(),
                         body_file_extension_of(store->object_file_name)) != 0) {
        int err = errno;
        log_msg(4, KSLOG_ERROR, BODY_STORE_MSG_TEMP_NAME_FAILED, 2, KSMRES_INT, err,
                KSMRES_STRING, util_strerror(err));
        return -1;
    }
    int fd = store->spare.fd;
    char *path = store->spare.path;
    store->spare = BodyFile BODY_FILE_INIT;
    ks_stream *stream = ks_fdopen(fd, "w+b");
    if (stream == nullptr) {
        log_path_error(BODY_STORE_MSG_OPEN_WRITE_FAILED, 4, path, errno);
        close(fd);
        delete_file(path);
        free(path);
        return -1;
    }
    log_msg(5, KSLOG_DEBUG, BODY_STORE_MSG_WRITING, 2, KSMRES_STRING, path, KSMRES_INT,
            ks_fileno(stream));
    for (int i = 0; i < count; i++) {
        if (pieces[i].len == 0)
            continue;
        if (ks_fwrite(pieces[i].data, 1, pieces[i].len, stream) != pieces[i].len) {
            log_path_error(BODY_STORE_MSG_WRITE_FAILED, 4, path, errno);
            close_logged(stream, path);
            delete_file(path);
            free(path);
            return -1;
        }
    }
    log_msg(6, KSLOG_DEBUG, BODY_STORE_MSG_FILE_WRITTEN, 2, KSMRES_ULONG,
            static_cast<unsigned long>(total), KSMRES_STRING, path);
    *path_out = path;
    *stream_out = stream;
    return 0;
}

/* Installs a freshly written file as the content and applies keep_open. */
int64_t install_file(BodyStore *store, char *path, ks_stream *stream, uint64_t size,
                     size_t added, int keep_open)
{
    store->temp_file = path;
    store->stream = stream;
    store->stream_pos = BODY_STORE_POS_END;
    store->size = size;
    count_bytes(static_cast<int64_t>(added));
    if (!keep_open && close_stream(store) != 0)
        return -2;
    return static_cast<int64_t>(added);
}

int64_t append_to_file(BodyStore *store, const void *data, size_t len, int keep_open)
{
    if (store->stream != nullptr) {
        if (store->stream_pos != BODY_STORE_POS_END && ks_fseek(store->stream, 0, SEEK_END) != 0) {
            log_seek_error(store->stream, store->temp_file, errno);
            close_stream(store);
            return -1;
        }
    } else {
        store->stream = open_temp(store->temp_file, "a+b");
        if (store->stream == nullptr) {
            log_path_error(BODY_STORE_MSG_OPEN_APPEND_FAILED, 4, store->temp_file, errno);
            return -1;
        }
    }
    store->stream_pos = BODY_STORE_POS_END;
    if (ks_fwrite(data, 1, len, store->stream) != len) {
        log_path_error(BODY_STORE_MSG_APPEND_FAILED, 4, store->temp_file, errno);
        /* A part of the data may have reached the file: cut it off so that the file
         * keeps matching size and later appends do not land behind stray bytes. */
        if (ftruncate(ks_fileno(store->stream), static_cast<off_t>(store->size)) != 0)
            log_path_error(BODY_STORE_MSG_APPEND_FAILED, 4, store->temp_file, errno);
        close_stream(store);
        return -1;
    }
    log_msg(6, KSLOG_DEBUG, BODY_STORE_MSG_FILE_APPENDED, 2, KSMRES_ULONG,
            static_cast<unsigned long>(len), KSMRES_STRING, store->temp_file);
    store->size += len;
    count_bytes(static_cast<int64_t>(len));
    if (!keep_open)
        close_stream(store); /* the data is in the file; a failed close is only logged */
    return static_cast<int64_t>(len);
}

} // namespace

BodyStore *body_store_new(int kind)
{
    BodyStore *store = static_cast<BodyStore *>(calloc(1, sizeof *store));
    if (store == nullptr)
        return nullptr;
    store->kind = kind;
    store->memory_limit = memory_limit_option();
    store->spare = BodyFile BODY_FILE_INIT;
    return store;
}

int body_store_reset(BodyStore *store)
{
    if (store == nullptr)
        return -1;
    empty_store(store);
    free(store->object_file_name);
    store->object_file_name = nullptr;
    store->complete = 0;
    store->memory_limit = memory_limit_option();
    return 0;
}

int64_t body_store_set(BodyStore *store, const void *data, size_t len, int keep_open)
{
    if (store == nullptr)
        return -1;
    if (data == nullptr || len == 0) {
        empty_store(store);
        free(store->object_file_name);
        store->object_file_name = nullptr;
        return 0;
    }
    /* The new content is made first and the old one dropped only once that worked. */
    if (len <= store->memory_limit) {
        /* The spare memory of the last body when it is large enough. */
        char *copy = store->spare_data;
        uint64_t capacity = store->spare_capacity;
        if (copy == nullptr || capacity < len) {
            free(store->spare_data);
            copy = static_cast<char *>(malloc(len));
            capacity = len;
        }
        store->spare_data = nullptr;
        store->spare_capacity = 0;
        if (copy == nullptr) {
            log_msg(4, KSLOG_ERROR, BODY_STORE_MSG_NO_MEMORY, 2, KSMRES_INT, ENOMEM,
                    KSMRES_STRING, util_strerror(ENOMEM));
            return -1;
        }
        memcpy(copy, data, len);
        empty_store(store);
        store->data = copy;
        store->capacity = capacity;
        store->size = len;
        log_msg(6, KSLOG_DEBUG, BODY_STORE_MSG_MEMORY_SET, 1, KSMRES_ULONG,
                static_cast<unsigned long>(len));
        count_bytes(static_cast<int64_t>(len));
        return static_cast<int64_t>(len);
    }
    const Piece piece = {data, len};
    char *path = nullptr;
    ks_stream *stream = nullptr;
    if (write_new_file(store, &piece, 1, len, &path, &stream) != 0)
        return -1;
    empty_store(store);
    return install_file(store, path, stream, len, len, keep_open);
}

int64_t body_store_append(BodyStore *store, const void *data, size_t len, int keep_open)
{
    if (store == nullptr)
        return -1;
    if (data == nullptr || len == 0)
        return 0;
    if (store->data == nullptr && store->temp_file == nullptr)
        return body_store_set(store, data, len, keep_open);
    if (len > UINT64_MAX - store->size) {
        log_msg(4, KSLOG_ERROR, BODY_STORE_MSG_TOO_LARGE, 0);
        close_stream(store);
        return -1;
    }
    if (store->temp_file != nullptr)
        return append_to_file(store, data, len, keep_open);

    const uint64_t total = store->size + len;
    if (total <= store->memory_limit) {
        if (total > store->capacity) {
            /* Grow geometrically, but never beyond what the limit allows. */
            uint64_t want = store->capacity * 2;
            if (want < total)
                want = total;
            if (want > store->memory_limit)
                want = store->memory_limit;
            char *grown = static_cast<char *>(realloc(store->data, want));
            if (grown == nullptr) {
                log_msg(4, KSLOG_ERROR, BODY_STORE_MSG_NO_MEMORY, 2, KSMRES_INT, ENOMEM,
                        KSMRES_STRING, util_strerror(ENOMEM));
                return -1;
            }
            store->data = grown;
            store->capacity = want;
        }
        memcpy(store->data + store->size, data, len);
        store->size = total;
        log_msg(6, KSLOG_DEBUG, BODY_STORE_MSG_MEMORY_APPENDED, 1, KSMRES_ULONG,
                static_cast<unsigned long>(len));
        count_bytes(static_cast<int64_t>(len));
        return static_cast<int64_t>(len);
    }

    /* Beyond the limit: everything moves into a file. The memory data is dropped only
     * once the file holds all of it. */
    const Piece pieces[2] = {{store->data, static_cast<size_t>(store->size)}, {data, len}};
    char *path = nullptr;
    ks_stream *stream = nullptr;
    if (write_new_file(store, pieces, 2, total, &path, &stream) != 0)
        return -1;
    free(store->data);
    store->data = nullptr;
    store->capacity = 0;
    return install_file(store, path, stream, total, len, keep_open);
}

namespace {

/* Grows the memory data to hold at least want bytes (at most the limit, which want must
 * not pass): twice the capacity where that is more. false when memory is short. */
bool grow_memory(BodyStore *store, uint64_t want)
{
    take_spare_memory(store);
    if (want <= store->capacity)
        return true;
    uint64_t grown_size = std::min(std::max(store->capacity * 2, want), store->memory_limit);
    char *grown = static_cast<char *>(realloc(store->data, grown_size));
    if (grown == nullptr)
        return false;
    store->data = grown;
    store->capacity = grown_size;
    return true;
}

} // namespace

char *body_store_room(BodyStore *store, size_t len)
{
    if (store == nullptr || store->temp_file != nullptr || len > store->memory_limit ||
        store->size > store->memory_limit - len)
        return nullptr;
    if (store->data == nullptr)
        empty_store(store); /* as body_store_set starts a store */
    if (!grow_memory(store, store->size + len))
        return nullptr;
    return store->data + store->size;
}

void body_store_commit(BodyStore *store, size_t n)
{
    if (store == nullptr || n == 0)
        return;
    store->size += n;
    log_msg(6, KSLOG_DEBUG, BODY_STORE_MSG_MEMORY_APPENDED, 1, KSMRES_ULONG,
            static_cast<unsigned long>(n));
    count_bytes(static_cast<int64_t>(n));
}

void body_store_reserve(BodyStore *store, uint64_t size)
{
    if (store == nullptr || store->temp_file != nullptr)
        return;
    if (store->data == nullptr && store->size != 0)
        return;
    grow_memory(store, std::min(size, store->memory_limit));
}

int64_t body_store_read(BodyStore *store, size_t max, void *buffer, size_t *got, int keep_open)
{
    if (got != nullptr)
        *got = 0;
    if (store == nullptr || (buffer == nullptr && max > 0))
        return -1;
    const uint64_t pos = store->start_offset + store->read_offset;
    const uint64_t avail = store->size > pos ? store->size - pos : 0;
    const size_t want = avail < max ? static_cast<size_t>(avail) : max;
    size_t n = 0;

    if (store->temp_file != nullptr) {
        if (store->stream == nullptr) {
            store->stream = open_temp(store->temp_file, "r+b");
            if (store->stream == nullptr) {
                log_path_error(BODY_STORE_MSG_OPEN_READ_FAILED, 4, store->temp_file, errno);
                return -1;
            }
            if (pos == 0) {
                log_msg(5, KSLOG_DEBUG, BODY_STORE_MSG_READING, 2, KSMRES_STRING,
                        store->temp_file, KSMRES_INT, ks_fileno(store->stream));
                store->stream_pos = BODY_STORE_POS_READ;
            } else {
                store->stream_pos = BODY_STORE_POS_UNKNOWN;
            }
        }
        if (store->stream_pos != BODY_STORE_POS_READ
            && ks_fseek(store->stream, static_cast<int64_t>(pos), SEEK_SET) != 0) {
            log_seek_error(store->stream, store->temp_file, errno);
            close_stream(store);
            return -1;
        }
        store->stream_pos = BODY_STORE_POS_READ;
        n = want > 0 ? ks_fread(buffer, 1, want, store->stream) : 0;
        if (n < want && !ks_feof(store->stream)) {
            log_path_error(BODY_STORE_MSG_READ_FAILED, 4, store->temp_file, errno);
            close_stream(store);
            return -1;
        }
        if (n > 0)
            log_msg(6, KSLOG_DEBUG, BODY_STORE_MSG_FILE_READ, 3, KSMRES_ULONG,
                    static_cast<unsigned long>(n), KSMRES_STRING, store->temp_file, KSMRES_ULONG,
                    static_cast<unsigned long>(store->read_offset));
        if (!keep_open)
            close_stream(store);
    } else if (store->data != nullptr) {
        n = want;
        if (n > 0) {
            memcpy(buffer, store->data + pos, n);
            log_msg(6, KSLOG_DEBUG, BODY_STORE_MSG_MEMORY_READ, 2, KSMRES_ULONG,
                    static_cast<unsigned long>(n), KSMRES_ULONG,
                    static_cast<unsigned long>(store->read_offset));
        }
    }
    store->read_offset += n;
    if (got != nullptr)
        *got = n;
    return static_cast<int64_t>(n);
}

int64_t body_store_set_from_head(const HttpHead *head, BodyStore *store, int keep_open)
{
    if (head == nullptr || store == nullptr)
        return -1;
    int64_t rc = body_store_set(store, head->text, head->text_len, keep_open);
    if (rc >= 0 || rc == -2) {
        store->start_offset = store->size;
        store->read_offset = 0;
    }
    return rc;
}

int body_store_adopt(BodyStore *store, char *data, uint64_t size, uint64_t read_offset,
                     char *object_file_name, char *temp_file)
{
    if (store == nullptr)
        return -1;
    empty_store(store);
    if (temp_file != nullptr && data != nullptr) {
        /* The data is in one place only; the file is the complete copy. */
        free(data);
        data = nullptr;
    }
    store->data = data;
    store->temp_file = temp_file;
    store->size = (data != nullptr || temp_file != nullptr) ? size : 0;
    store->capacity = data != nullptr ? size : 0;
    store->read_offset = read_offset;
    free(store->object_file_name);
    store->object_file_name = object_file_name;
    store->complete = 1;
    count_bytes(static_cast<int64_t>(store->size));
    return 0;
}

void body_store_free(BodyStore *store)
{
    if (store == nullptr)
        return;
    free(store->object_file_name);
    empty_store(store, false);
    free(store->spare_data);
    body_file_remove(&store->spare);
    free(store);
}

void body_store_release_spare(BodyStore *store, BodyFile *file)
{
    if (store == nullptr || file == nullptr || file->path != nullptr)
        return;
    empty_store(store);
    *file = store->spare;
    store->spare = BodyFile BODY_FILE_INIT;
}

void body_store_adopt_spare(BodyStore *store, BodyFile *file)
{
    if (store == nullptr || file == nullptr || store->spare.path != nullptr)
        return;
    store->spare = *file;
    *file = BodyFile BODY_FILE_INIT;
}

int body_store_in_file(const BodyStore *store)
{
    return store != nullptr && store->temp_file != nullptr ? 1 : 0;
}

int body_store_file_fd(BodyStore *store)
{
    if (store == nullptr || store->temp_file == nullptr)
        return -1;
    if (store->stream == nullptr) {
        store->stream = open_temp(store->temp_file, "r+b");
        if (store->stream == nullptr) {
            log_path_error(BODY_STORE_MSG_OPEN_READ_FAILED, 4, store->temp_file, errno);
            return -1;
        }
    }
    store->stream_pos = BODY_STORE_POS_UNKNOWN;
    return ks_fileno(store->stream);
}

void body_store_dump(const BodyStore *store)
{
    if (store == nullptr)
        return;
    std::string excerpt;
    if (store->temp_file != nullptr) {
        excerpt = store->temp_file;
    } else if (store->data != nullptr) {
        const size_t size = static_cast<size_t>(store->size);
        if (size <= k_dump_head + k_dump_tail) {
            excerpt.assign(store->data, size);
        } else {
            excerpt.assign(store->data, k_dump_head);
            excerpt += "\n...\n";
            excerpt.append(store->data + size - k_dump_tail, k_dump_tail);
        }
        /* The trace is a text: zero bytes would cut it short. */
        for (char &c : excerpt)
            if (c == '\0')
                c = '.';
    }
    util_debug_trace("BODY %p %lu\n\tsize: %lu\n\tfiled: %d\n\tcomp: %d\n\tdata:\n%s\n*****\n",
                     static_cast<const void *>(store), static_cast<unsigned long>(pthread_self()),
                     static_cast<unsigned long>(store->size), store->temp_file != nullptr ? 1 : 0,
                     store->complete, excerpt.c_str());
}

namespace {

/* 1 when path lies directly in dir. */
bool in_dir(const char *path, const char *dir)
{
    size_t n = strlen(dir);
    while (n > 1 && dir[n - 1] == '/')
        n--;
    return strncmp(path, dir, n) == 0 && path[n] == '/' && strchr(path + n + 1, '/') == nullptr;
}

/* Gives the file a fresh name in dir: renames it, never over another file (and opens it
 * when the record holds no descriptor), or creates it when there is none yet. A file in
 * another directory (TemporaryDir moved on a reload, or another thread's) is removed
 * and a new one made, never moved across. 0 with the file open, or -1 with errno (the
 * record is then empty). */
int rename_fresh(BodyFile *file, const char *dir, const char *extension)
{
    if (file->path != nullptr && !in_dir(file->path, dir))
        body_file_remove(file);
    const int dirfd = body_dir_fd(dir);
    /* Kept by the thread: a body's new name costs no allocation. */
    thread_local std::string name;
    int err = EEXIST;
    for (int attempt = 0; attempt < k_name_attempts; attempt++) {
        if (!fresh_name(name, dir, extension)) {
            err = errno;
            break;
        }
        if (file->path != nullptr) {
            const At from = at_of(dirfd, file->path);
            const At to = at_of(dirfd, name.c_str());
            if (renameat2(from.dirfd, from.name, to.dirfd, to.name, RENAME_NOREPLACE) == 0) {
                if (file->fd < 0)
                    file->fd = openat(to.dirfd, to.name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
                if (file->fd >= 0 && strlen(file->path) == name.size()) {
                    /* The same directory and extension: the new name fits the old. */
                    memcpy(file->path, name.c_str(), name.size() + 1);
                    return 0;
                }
                char *copy = file->fd >= 0 ? strdup(name.c_str()) : nullptr;
                if (copy == nullptr) {
                    /* The file is there under a name the record lost: remove it. */
                    err = errno;
                    unlinkat(to.dirfd, to.name, 0);
                    free(file->path);
                    file->path = nullptr;
                    break;
                }
                free(file->path);
                file->path = copy;
                return 0;
            }
            err = errno;
            if (err == EEXIST)
                continue;
            /* A file system without an exclusive rename (or a file gone): start over
             * with a new file. */
            body_file_remove(file);
        }
        int fd = create_fresh(dir, extension, &name);
        char *copy = fd >= 0 ? strdup(name.c_str()) : nullptr;
        if (copy == nullptr) {
            err = errno;
            if (fd >= 0) {
                close(fd);
                unlink(name.c_str());
            }
            break;
        }
        file->path = copy;
        file->fd = fd;
        file->size = 0;
        return 0;
    }
    body_file_remove(file);
    errno = err;
    return -1;
}

/* rename_fresh in dir, an answer of body_dir_of_thread: where that is empty (no
 * directory could be had) the file goes and errno is body_dir_error; where the directory
 * was removed from outside, the file is made again in the thread's new directory (dir
 * is not valid after that). 0, or -1 with errno. */
int name_in_body_dir(BodyFile *file, const char *dir, const char *extension)
{
    if (*dir != '\0') {
        if (rename_fresh(file, dir, extension) == 0)
            return 0;
        if (errno != ENOENT || !body_dir_lost(dir))
            return -1;
        dir = body_dir_of_thread().c_str();
        if (*dir != '\0')
            return rename_fresh(file, dir, extension);
    }
    body_file_remove(file);
    errno = body_dir_error() != 0 ? body_dir_error() : ENOENT;
    return -1;
}

} // namespace

int body_file_write(BodyFile *file, const char *dir, const char *extension, const void *data,
                    size_t len)
{
    if (file == nullptr || dir == nullptr || (data == nullptr && len > 0)) {
        errno = EINVAL;
        return -1;
    }
    if (name_in_body_dir(file, dir, extension) != 0) {
        int err = errno;
        log_msg(4, KSLOG_ERROR, BODY_STORE_MSG_TEMP_NAME_FAILED, 2, KSMRES_INT, err,
                KSMRES_STRING, util_strerror(err));
        errno = err;
        return -1;
    }
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    while (done < len) {
        ssize_t n = pwrite(file->fd, p + done, len - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            log_path_error(BODY_STORE_MSG_WRITE_FAILED, 4, file->path, err);
            body_file_remove(file);
            errno = err;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    /* A shorter body than the last one: nothing of that one may stay behind it. */
    if (file->size > len && ftruncate(file->fd, static_cast<off_t>(len)) != 0) {
        int err = errno;
        log_path_error(BODY_STORE_MSG_WRITE_FAILED, 4, file->path, err);
        body_file_remove(file);
        errno = err;
        return -1;
    }
    file->size = len;
    file->cleared = 0;
    return 0;
}

void body_file_clear(BodyFile *file)
{
    if (file == nullptr || file->fd < 0 || file->size == 0 || file->cleared)
        return;
    int64_t kept = discard_content(file->fd, file->size);
    if (kept >= 0) {
        file->size = static_cast<uint64_t>(kept);
        file->cleared = 1;
    } else {
        body_file_remove(file);
    }
}

void body_file_remove(BodyFile *file)
{
    if (file == nullptr)
        return;
    if (file->path != nullptr) {
        delete_file(file->path);
        free(file->path);
    }
    if (file->fd >= 0)
        close(file->fd);
    file->path = nullptr;
    file->fd = -1;
    file->size = 0;
    file->cleared = 0;
}

int body_file_extension_valid(const char *extension)
{
    if (extension == nullptr)
        return 0;
    size_t n = 0;
    for (const char *p = extension; *p != '\0'; p++, n++) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok || n >= BODY_FILE_EXTENSION_MAX)
            return 0;
    }
    return n > 0;
}

const char *body_file_extension_of(const char *name)
{
    const char *dot = name != nullptr ? strrchr(name, '.') : nullptr;
    return dot != nullptr && body_file_extension_valid(dot + 1) ? dot + 1 : nullptr;
}
