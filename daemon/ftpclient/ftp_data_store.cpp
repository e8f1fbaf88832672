/* The holder of transferred FTP data: in memory up to MemoryCacheSize, then in one temporary file. */
#include "daemon/ftpclient/ftp_data_store.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "daemon/core/body_dir.h"
#include "daemon/core/config.h"
#include "daemon/core/log.h"
#include "daemon/core/util.h"
#include "support/kspl_stats.h"
#include "support/ksmres.h"

namespace {

// Collects the bytes of a transfer through appends and hands them back as blocks from a running
// offset or line by line, each reader with a position of its own. The new total of an append
// decides where the bytes go: a heap buffer while it fits the limit, then a temporary file, which
// takes all later appends until the store is emptied. So data and temp_file are not set at the
// same time, and size counts the bytes of whichever holds them. Reading removes nothing; an append
// without bytes, a reset or the free drops the contents, the file included.
const char TEMP_TEMPLATE[] = "kspl_XXXXXX";

// The error number comes in as a parameter, so the caller's errno is read before the logging calls
// can change it.
void log_errno(int sub, int level, int id, const char *name, int e)
{
    log_msg(sub, level, id, 3, KSMRES_STRING, name != nullptr ? name : "", KSMRES_INT, e,
            KSMRES_STRING, util_strerror(e));
}

void close_logged(ks_stream *f, const char *name)
{
    if (ks_fclose(f) != 0)
        log_errno(4, KSLOG_WARNING, FTP_STORE_MSG_CLOSE_FAILED, name, errno);
}

/* Writes all of data; 0, or -1 with errno. */
int write_all(ks_stream *f, const char *data, size_t length)
{
    // move_to_file comes here with a null pointer and length 0 when the store is still empty; that
    // counts as written.
    if (length == 0)
        return 0;
    // With an item size of 1 the result is a byte count, so a short write shows as a failure.
    return ks_fwrite(data, 1, length, f) == length ? 0 : -1;
}

/* The temporary file is opened without following a link that took its place. */
ks_stream *open_temp(const char *path, const char *mode)
{
    return ks_fopen_flags(path, mode, O_NOFOLLOW | O_CLOEXEC, 0660);
}

// Each successful append adds its own length, in memory or in the file, and release takes the
// whole size back, so the sum for a store returns to zero.
void stats(int64_t delta)
{
    if (delta != 0)
        kspl_stats_memory_cache(delta);
}

// The file is opened for this append alone, so no write descriptor stays open between appends.
// size grows after the write has succeeded; until then it is the length of the contents before
// this append.
long append_to_file(FtpDataStore *s, const char *data, size_t length, uint64_t new_size)
{
    ks_stream *f = open_temp(s->temp_file, "ab");
    if (f == nullptr) {
        log_errno(4, KSLOG_ERROR, FTP_STORE_MSG_OPEN_APPEND_FAILED, s->temp_file, errno);
        return -1;
    }
    if (write_all(f, data, length) != 0) {
        int e = errno;
        log_errno(4, KSLOG_ERROR, FTP_STORE_MSG_APPEND_FAILED, s->temp_file, e);
        /* Nothing half-written stays behind: the file is cut back to what it held. */
        if (ftruncate(ks_fileno(f), (off_t)s->size) != 0)
            log_errno(4, KSLOG_ERROR, FTP_STORE_MSG_APPEND_FAILED, s->temp_file, errno);
        ks_fclose(f);
        return -1;
    }
    log_msg(6, KSLOG_DEBUG, FTP_STORE_MSG_FILE_APPENDED, 2, KSMRES_ULONG, (unsigned long)length,
            KSMRES_STRING, s->temp_file);
    close_logged(f, s->temp_file);
    s->size = new_size;
    stats((int64_t)length);
    return (long)length;
}

// Builds a new buffer of the full size instead of growing the old one, so when memory runs out the
// store still holds what it had. Lines handed out earlier from the old buffer are invalid after a
// successful append.
long append_to_memory(FtpDataStore *s, const char *data, size_t length, uint64_t new_size)
{
    // One byte more than the contents, for the NUL behind them; size does not count it.
    char *buffer = static_cast<char *>(malloc((size_t)new_size + 1));
    if (buffer == nullptr) {
        log_msg(4, KSLOG_ERROR, FTP_STORE_MSG_NO_MEMORY, 2, KSMRES_INT, ENOMEM, KSMRES_STRING,
                util_strerror(ENOMEM));
        return -1;
    }
    int had = s->data != nullptr && s->size > 0;
    if (had)
        memcpy(buffer, s->data, (size_t)s->size);
    memcpy(buffer + s->size, data, length);
    buffer[new_size] = '\0';
    /* The line cursor points into the old buffer: it moves along. */
    if (s->line_cursor != nullptr && s->data != nullptr)
        s->line_cursor = buffer + (s->line_cursor - s->data);
    free(s->data);
    s->data = buffer;
    log_msg(6, KSLOG_DEBUG, had ? FTP_STORE_MSG_MEMORY_APPENDED : FTP_STORE_MSG_MEMORY_WRITTEN, 1,
            KSMRES_ULONG, (unsigned long)length);
    // Must come after the copying above, which uses the old size as the offset of the new bytes.
    s->size = new_size;
    stats((int64_t)length);
    return (long)length;
}

// Writes the bytes held so far and then the new ones to a fresh file. The store is changed once
// both writes have succeeded, so after a failure the memory contents are still there. read_offset
// needs no change, as a position in the buffer is the same position in the file.
long move_to_file(FtpDataStore *s, const char *data, size_t length, uint64_t new_size)
{
    const std::string dir = body_dir_of_thread();
    char *path = util_temp_file(dir.c_str(), TEMP_TEMPLATE, nullptr);
    if (path == nullptr) {
        int e = errno;
        log_msg(4, KSLOG_ERROR, FTP_STORE_MSG_TEMP_NAME_FAILED, 2, KSMRES_INT, e, KSMRES_STRING,
                util_strerror(e));
        return -1;
    }
    ks_stream *f = open_temp(path, "wb");
    if (f == nullptr) {
        log_errno(4, KSLOG_ERROR, FTP_STORE_MSG_OPEN_WRITE_FAILED, path, errno);
        unlink(path);
        free(path);
        return -1;
    }
    log_msg(5, KSLOG_DEBUG, FTP_STORE_MSG_WRITING, 2, KSMRES_STRING, path, KSMRES_INT,
            ks_fileno(f));
    if (write_all(f, s->data, s->data != nullptr ? (size_t)s->size : 0) != 0 ||
        write_all(f, data, length) != 0) {
        log_errno(4, KSLOG_ERROR, FTP_STORE_MSG_WRITE_FAILED, path, errno);
        ks_fclose(f);
        unlink(path);
        free(path);
        return -1;
    }
    log_msg(6, KSLOG_DEBUG, FTP_STORE_MSG_FILE_WRITTEN, 2, KSMRES_ULONG, (unsigned long)new_size,
            KSMRES_STRING, path);
    close_logged(f, path);
    free(s->data);
    s->data = nullptr;
    s->line_cursor = nullptr;
    // The store owns the path from here on; release deletes the file and frees the text.
    s->temp_file = path;
    s->size = new_size;
    // The bytes moved out of memory were counted when they were appended, so the new ones alone
    // are added.
    stats((int64_t)length);
    return (long)length;
}

// Empties the store but keeps the structure and its memory_limit, so that it can be filled again.
void release(FtpDataStore *s)
{
    free(s->file_name);
    s->file_name = nullptr;
    // The line stream is closed while temp_file is still set, because the log texts name the file.
    if (s->line_stream != nullptr) {
        const char *name = s->temp_file != nullptr ? s->temp_file : "";
        if (ks_fclose(s->line_stream) != 0)
            log_errno(4, KSLOG_WARNING, FTP_STORE_MSG_CLOSE_FAILED, name, errno);
        else
            log_msg(6, KSLOG_DEBUG, FTP_STORE_MSG_LINES_CLOSED, 1, KSMRES_STRING, name);
        s->line_stream = nullptr;
    }
    free(s->line_buffer);
    s->line_buffer = nullptr;
    s->line_start = s->line_end = 0;
    s->line_eof = 0;
    if (s->temp_file != nullptr) {
        // A file that is already gone (ENOENT) counts as removed and is reported to the body
        // directory like one deleted here.
        if (unlink(s->temp_file) != 0 && errno != ENOENT)
            log_errno(5, KSLOG_WARNING, FTP_STORE_MSG_DELETE_FAILED, s->temp_file, errno);
        else
            body_dir_file_removed(s->temp_file);
        free(s->temp_file);
        s->temp_file = nullptr;
    }
    free(s->data);
    s->data = nullptr;
    // Has to run before size is cleared, since size is the amount given back.
    stats(-(int64_t)s->size);
    s->size = 0;
    s->read_offset = 0;
    s->line_cursor = nullptr;
    s->complete = 0;
}

/* Bytes of the temporary file read at a time for lines: with a line of the longest kept
 * length held, a read still has room for this much. */
const size_t LINE_BLOCK = 65536;

/* The end of the line that starts at begin: behind its first CR or LF and the run of CR
 * and LF after it. False when the bytes up to end do not show it yet (no line end, or
 * the run reaches end) and more may follow (!at_end). */
bool line_end_in(const char *begin, const char *end, bool at_end, const char **stop)
{
    // Blank lines vanish into the line before them: in "a\r\n\r\nb" the first line is "a\r\n\r\n",
    // five bytes, and the next starts at "b".
    const char *p = begin;
    while (p < end && *p != '\r' && *p != '\n')
        p++;
    while (p < end && (*p == '\r' || *p == '\n'))
        p++;
    *stop = p;
    return p < end || at_end;
}

// Also forgets the buffered bytes, so the next line read opens the file again and starts at its
// beginning. The buffer itself stays allocated for reuse.
void close_line_stream(FtpDataStore *s, bool log_failure)
{
    if (ks_fclose(s->line_stream) != 0 && log_failure)
        log_errno(4, KSLOG_WARNING, FTP_STORE_MSG_LINES_CLOSE_FAILED, s->temp_file, errno);
    s->line_stream = nullptr;
    s->line_start = s->line_end = 0;
    s->line_eof = 0;
}

// Returns 1 with a line, 0 at the end, -1 on failure. Stream and buffer stay in place between
// calls, with line_start and line_end marking the bytes not yet handed out. The line points into
// that buffer and is valid until the next call, which may move or overwrite it.
int read_line_from_file(FtpDataStore *s, const char **line, size_t *length)
{
    const size_t capacity = FTP_STORE_LINE_MAX + LINE_BLOCK;
    if (s->line_buffer == nullptr) {
        s->line_buffer = static_cast<char *>(malloc(capacity));
        if (s->line_buffer == nullptr) {
            log_msg(4, KSLOG_ERROR, FTP_STORE_MSG_NO_MEMORY, 2, KSMRES_INT, ENOMEM, KSMRES_STRING,
                    util_strerror(ENOMEM));
            return -1;
        }
    }
    if (s->line_stream == nullptr) {
        s->line_stream = open_temp(s->temp_file, "r");
        if (s->line_stream == nullptr) {
            log_errno(4, KSLOG_ERROR, FTP_STORE_MSG_LINES_OPEN_FAILED, s->temp_file, errno);
            return -1;
        }
        s->line_start = s->line_end = 0;
        s->line_eof = 0;
    }
    /* Bytes of a line too long to keep that were passed over already. */
    uint64_t skipped = 0;
    // Each round first looks for a whole line in the buffered bytes and reads more only when there
    // is none.
    for (;;) {
        char *begin = s->line_buffer + s->line_start;
        const char *stop;
        if (line_end_in(begin, s->line_buffer + s->line_end, s->line_eof != 0, &stop)) {
            size_t n = (size_t)(stop - begin);
            // No bytes at all can happen only at the end of the file. If some were skipped before,
            // a long line ended exactly there and is still reported, with its length and a null
            // pointer.
            if (n == 0 && skipped == 0) {
                close_line_stream(s, true);
                return 0;
            }
            s->line_start += n;
            *length = (size_t)(skipped + n);
            *line = skipped == 0 && n <= FTP_STORE_LINE_MAX ? begin : nullptr;
            return 1;
        }
        size_t held = s->line_end - s->line_start;
        if (held > FTP_STORE_LINE_MAX) {
            /* Passed over, but for a last CR or LF, which decides whether the bytes
             * that follow still belong to its line end. */
            size_t keep = begin[held - 1] == '\r' || begin[held - 1] == '\n' ? 1 : 0;
            skipped += held - keep;
            begin += held - keep;
            held = keep;
        }
        // The unfinished line moves to the front, which leaves at least LINE_BLOCK bytes free
        // behind it, so the read below is never asked for zero bytes.
        memmove(s->line_buffer, begin, held);
        s->line_start = 0;
        s->line_end = held;
        size_t want = capacity - held;
        // Cleared so that a failure logged below does not show an error number left from an
        // earlier call.
        errno = 0;
        size_t got = ks_fread(s->line_buffer + held, 1, want, s->line_stream);
        // A short read is the end of the file only if the stream says so; otherwise it is an
        // error, and the stream is dropped. After the end, the next round accepts a last line
        // without a line end.
        if (got < want) {
            if (!ks_feof(s->line_stream)) {
                log_errno(4, KSLOG_ERROR, FTP_STORE_MSG_LINE_READ_FAILED, s->temp_file, errno);
                close_line_stream(s, false);
                return -1;
            }
            s->line_eof = 1;
        }
        s->line_end += got;
    }
}

} // namespace

FtpDataStore *ftp_data_store_new(void)
{
    FtpDataStore *s = static_cast<FtpDataStore *>(calloc(1, sizeof(FtpDataStore)));
    if (s == nullptr)
        return nullptr;
    // A limit of zero or less becomes 0, which sends the first byte appended straight to a file.
    int64_t limit = config_get_number(CONFIG_MEMORY_CACHE_SIZE, nullptr);
    s->memory_limit = limit > 0 ? (uint64_t)limit : 0;
    return s;
}

long ftp_data_store_append(FtpDataStore *store, const char *data, size_t length)
{
    if (store == nullptr)
        return -1;
    // An append without bytes is the signal to empty the store, not a call without effect.
    if (data == nullptr || length == 0) {
        ftp_data_store_reset(store);
        return 0;
    }
    // Keeps the total within INT64_MAX, so the signed casts for file offsets and statistics hold;
    // written as a subtraction so that the test itself cannot overflow.
    if (length > (uint64_t)INT64_MAX - store->size) {
        log_msg(4, KSLOG_ERROR, FTP_STORE_MSG_TOO_LARGE, 0);
        return -1;
    }
    uint64_t new_size = store->size + length;
    if (store->temp_file != nullptr)
        return append_to_file(store, data, length, new_size);
    // With a limit of 1000 and 900 bytes held, 100 more stay in memory; one byte after that makes
    // 1001 and moves everything to a file. The SIZE_MAX test leaves room for the NUL.
    if (new_size <= store->memory_limit && new_size < SIZE_MAX)
        return append_to_memory(store, data, length, new_size);
    return move_to_file(store, data, length, new_size);
}

// Copies up to count bytes from read_offset and advances it by the number copied; 0 means the end.
// With size 10 and offset 8, a count of 5 gives 2 bytes, and the next call gives 0.
long ftp_data_store_read(FtpDataStore *store, size_t count, char *buffer, size_t *got)
{
    if (got != nullptr)
        *got = 0;
    if (store == nullptr)
        return -1;
    if (count == 0)
        return 0;
    if (buffer == nullptr)
        return -1;
    uint64_t left = store->size > store->read_offset ? store->size - store->read_offset : 0;
    if (store->temp_file == nullptr) {
        if (store->data == nullptr || left == 0)
            return 0;
        size_t n = left < count ? (size_t)left : count;
        memcpy(buffer, store->data + store->read_offset, n);
        log_msg(6, KSLOG_DEBUG, FTP_STORE_MSG_MEMORY_READ, 2, KSMRES_ULONG, (unsigned long)n,
                KSMRES_ULONG, (unsigned long)store->read_offset);
        store->read_offset += n;
        if (got != nullptr)
            *got = n;
        return (long)n;
    }
    ks_stream *f = open_temp(store->temp_file, "rb");
    if (f == nullptr) {
        log_errno(4, KSLOG_ERROR, FTP_STORE_MSG_OPEN_READ_FAILED, store->temp_file, errno);
        return -1;
    }
    // The file is opened anew for each block, so the position has to be restored from read_offset.
    if (store->read_offset > 0) {
        if (ks_fseek(f, (int64_t)store->read_offset, SEEK_SET) != 0) {
            int e = errno;
            log_msg(5, KSLOG_ERROR, FTP_STORE_MSG_SEEK_FAILED, 4, KSMRES_INT, ks_fileno(f),
                    KSMRES_STRING, store->temp_file, KSMRES_INT, e, KSMRES_STRING,
                    util_strerror(e));
            ks_fclose(f);
            return -1;
        }
    } else {
        log_msg(5, KSLOG_DEBUG, FTP_STORE_MSG_FILE_READING, 2, KSMRES_STRING, store->temp_file,
                KSMRES_INT, ks_fileno(f));
    }
    size_t want = left < count ? (size_t)left : count;
    size_t n = want > 0 ? ks_fread(buffer, 1, want, f) : 0;
    // A file that ends before the recorded size is no error: the bytes found are returned.
    if (n < want && !ks_feof(f)) {
        log_errno(4, KSLOG_ERROR, FTP_STORE_MSG_READ_FAILED, store->temp_file, errno);
        ks_fclose(f);
        return -1;
    }
    if (n > 0)
        log_msg(6, KSLOG_DEBUG, FTP_STORE_MSG_FILE_READ, 3, KSMRES_ULONG, (unsigned long)n,
                KSMRES_STRING, store->temp_file, KSMRES_ULONG, (unsigned long)store->read_offset);
    close_logged(f, store->temp_file);
    store->read_offset += n;
    if (got != nullptr)
        *got = n;
    return (long)n;
}

// The length includes the line end. A line above FTP_STORE_LINE_MAX gives 1 with its length but a
// null pointer, so callers must test the pointer before using it.
int ftp_data_store_read_line(FtpDataStore *store, const char **line, size_t *length)
{
    if (store == nullptr || line == nullptr || length == nullptr)
        return -1;
    *line = nullptr;
    *length = 0;
    if (store->temp_file != nullptr)
        return read_line_from_file(store, line, length);
    if (store->data == nullptr || store->size == 0)
        return 0;
    const char *begin = store->line_cursor != nullptr ? store->line_cursor : store->data;
    const char *end = store->data + store->size;
    if (begin >= end) {
        // Clearing the cursor makes the call after the end start over: "ab\r\ncd" gives lengths 4
        // and 2, then 0, then 4 again.
        store->line_cursor = nullptr;
        return 0;
    }
    const char *stop;
    // Memory holds all the bytes there are, so a last line without a line end is complete.
    line_end_in(begin, end, true, &stop);
    size_t n = (size_t)(stop - begin);
    store->line_cursor = stop;
    *length = n;
    *line = n <= FTP_STORE_LINE_MAX ? begin : nullptr;
    return 1;
}

// Succeeds for a null store too; a temporary file that cannot be deleted is logged, not returned.
int ftp_data_store_reset(FtpDataStore *store)
{
    if (store != nullptr)
        release(store);
    return 0;
}

void ftp_data_store_free(FtpDataStore *store)
{
    if (store == nullptr)
        return;
    release(store);
    free(store);
}
