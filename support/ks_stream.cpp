/* Unbuffered streams over file descriptors, with a pushback area for line reads. */
#include "support/ks_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* A formatted text is limited to this size less its zero byte. */
static const size_t KS_PRINTF_BUFFER = 16384;

// These three records are static storage and must not reach free. ks_fclose gives them descriptor
// -1 instead, after which ks_freopen can attach a file to them again.
static ks_stream ks_stdin_record = {0, 0, nullptr, 0, 0};
static ks_stream ks_stdout_record = {1, 0, nullptr, 0, 0};
static ks_stream ks_stderr_record = {2, 0, nullptr, 0, 0};

ks_stream *ks_stdin = &ks_stdin_record;
ks_stream *ks_stdout = &ks_stdout_record;
ks_stream *ks_stderr = &ks_stderr_record;

// Compares with the records and not with the public pointers, so the answer stays right when a
// program assigns another stream to ks_stdout.
static bool is_predefined(const ks_stream *stream)
{
    return stream == &ks_stdin_record || stream == &ks_stdout_record ||
           stream == &ks_stderr_record;
}

static int mode_to_flags(const char *mode)
{
    // Testing mode[0] first keeps an empty mode string from being read past its end; such a mode
    // ends up as read-only below.
    bool plus = mode[0] != '\0' && mode[1] == '+';
    int flags;
    switch (mode[0]) {
    case 'w':
        flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
        break;
    case 'a':
        flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
        break;
    default: /* "r" and anything else */
        flags = plus ? O_RDWR : O_RDONLY;
        break;
    }
    // Lets a program with 32-bit file offsets open files too large for them.
    return flags | O_LARGEFILE;
}

// Pointer, length and capacity are reset together because the prepend and receive code trusts the
// capacity alone when it decides whether the buffer can be written.
static void drop_pushback(ks_stream *stream)
{
    free(stream->pushback);
    stream->pushback = nullptr;
    stream->pushback_len = 0;
    stream->pushback_cap = 0;
}

/* Puts len bytes in front of the pending pushback. false when they cannot be kept. */
static bool pushback_prepend(ks_stream *stream, const unsigned char *bytes, size_t len)
{
    if (len == 0)
        return true;
    // Length and capacity are 32-bit fields. Subtracting on the right keeps the test itself from
    // wrapping.
    if (len > UINT32_MAX - stream->pushback_len)
        return false;
    size_t total = len + stream->pushback_len;
    if (total <= stream->pushback_cap) {
        // The old bytes move up first, and the ranges may overlap, hence memmove: pending "cd"
        // with "ab" put in front becomes "abcd".
        memmove(stream->pushback + len, stream->pushback, stream->pushback_len);
        memcpy(stream->pushback, bytes, len);
        stream->pushback_len = static_cast<uint32_t>(total);
        return true;
    }
    // The old buffer is freed only after the joined copy exists, so a failed allocation leaves the
    // pending bytes as they were.
    unsigned char *joined = static_cast<unsigned char *>(malloc(total));
    if (joined == nullptr)
        return false;
    memcpy(joined, bytes, len);
    if (stream->pushback_len > 0)
        memcpy(joined + len, stream->pushback, stream->pushback_len);
    free(stream->pushback);
    stream->pushback = joined;
    stream->pushback_len = static_cast<uint32_t>(total);
    stream->pushback_cap = static_cast<uint32_t>(total);
    return true;
}

/* Fills buffer with up to want bytes, pushback first. In single mode it returns after
 * the pushback served anything or after one successful read. *failed reports a read
 * error; a read of 0 bytes sets the end-of-file flag. */
static size_t read_core(ks_stream *stream, unsigned char *buffer, size_t want, bool single,
                        bool *failed)
{
    size_t got = 0;
    *failed = false;
    if (want == 0)
        return 0;
    if (stream->pushback_len > 0) {
        // Pending bytes are kept at the start of the buffer. With "abcde" pending and want 2, "ab"
        // is handed out, "cde" moves to the front and the length becomes 3.
        size_t n = want < stream->pushback_len ? want : stream->pushback_len;
        memcpy(buffer, stream->pushback, n);
        if (n < stream->pushback_len)
            memmove(stream->pushback, stream->pushback + n, stream->pushback_len - n);
        stream->pushback_len -= static_cast<uint32_t>(n); /* the buffer stays for reuse */
        got = n;
        // Going on to the descriptor could block although there is already data to return.
        if (single)
            return got;
    }
    while (got < want) {
        size_t chunk = want - got;
        // The result of read is not defined by POSIX for a count above SSIZE_MAX, so larger
        // requests go in pieces.
        if (chunk > static_cast<size_t>(SSIZE_MAX))
            chunk = SSIZE_MAX;
        ssize_t r = read(stream->fd, buffer + got, chunk);
        if (r < 0) {
            // A signal before any data arrived is no error and the read is repeated. After a real
            // error, got still counts the bytes that came earlier, so *failed can be set along
            // with a non-zero result.
            if (errno == EINTR)
                continue;
            *failed = true;
            break;
        }
        if (r == 0) {
            // The flag does not stop later reads: the next call asks the descriptor again, which
            // matters for terminals and growing files. It stays set until ks_fseek or ks_freopen
            // clears it.
            stream->flags |= KS_STREAM_EOF;
            break;
        }
        got += static_cast<size_t>(r);
        if (single)
            break;
    }
    return got;
}

/* Writes all len bytes unless write fails or returns 0; retries interrupted writes. */
static size_t write_all(int fd, const void *buffer, size_t len)
{
    const unsigned char *p = static_cast<const unsigned char *>(buffer);
    size_t done = 0;
    while (done < len) {
        size_t chunk = len - done;
        if (chunk > static_cast<size_t>(SSIZE_MAX))
            chunk = SSIZE_MAX;
        ssize_t w = write(fd, p + done, chunk);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Without this exit a write that keeps returning 0 would loop for ever.
        if (w == 0)
            break;
        // A pipe or socket may take only part of the data; the next round goes on from the first
        // unwritten byte.
        done += static_cast<size_t>(w);
    }
    return done;
}

// mode is only checked for null, since the access rights were fixed when fd was opened. On failure
// fd stays open and remains the caller's, which is why ks_fopen_flags closes it itself.
ks_stream *ks_fdopen(int fd, const char *mode)
{
    if (fd < 0 || mode == nullptr)
        return nullptr;
    ks_stream *stream = static_cast<ks_stream *>(calloc(1, sizeof(ks_stream)));
    if (stream == nullptr)
        return nullptr;
    stream->fd = fd;
    return stream;
}

ks_stream *ks_fopen_flags(const char *path, const char *mode, int extra_flags, mode_t perms)
{
    if (path == nullptr || mode == nullptr)
        return nullptr;
    int fd = open(path, mode_to_flags(mode) | extra_flags, perms);
    if (fd < 0)
        return nullptr;
    ks_stream *stream = ks_fdopen(fd, mode);
    if (stream == nullptr) {
        close(fd);
        // Set after close, which could change errno.
        errno = ENOMEM;
    }
    return stream;
}

ks_stream *ks_fopen(const char *path, const char *mode)
{
    return ks_fopen_flags(path, mode, 0, 0666);
}

ks_stream *ks_freopen(const char *path, const char *mode, ks_stream *stream)
{
    if (path == nullptr || mode == nullptr || stream == nullptr)
        return nullptr;
    // Opened before the old descriptor is closed, so a failed open leaves the stream as it was.
    // The new descriptor therefore has a different number, and a value taken earlier from
    // ks_fileno no longer applies.
    int fd = open(path, mode_to_flags(mode), 0666);
    if (fd < 0)
        return nullptr;
    if (stream->fd >= 0 && close(stream->fd) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return nullptr;
    }
    // Pending bytes came from the old file and must not show up in reads of the new one.
    drop_pushback(stream);
    stream->flags = 0;
    stream->fd = fd;
    return stream;
}

int ks_fclose(ks_stream *stream)
{
    if (stream == nullptr)
        return -1;
    /* Linux releases the descriptor even when close reports an error, so it is
     * never closed twice. */
    int rc = close(stream->fd);
    drop_pushback(stream);
    if (is_predefined(stream))
        stream->fd = -1;
    else
        free(stream);
    return rc == 0 ? 0 : -1;
}

size_t ks_fread(void *buffer, size_t size, size_t count, ks_stream *stream)
{
    if (buffer == nullptr || stream == nullptr || size == 0 || count == 0)
        return 0;
    // Dividing checks the product without computing it; a wrapped size * count would make the
    // transfer too short.
    if (count > SIZE_MAX / size) {
        errno = EOVERFLOW;
        return 0;
    }
    unsigned char *bytes = static_cast<unsigned char *>(buffer);
    bool failed;
    size_t got = read_core(stream, bytes, size * count, false, &failed);
    /* Bytes of an incomplete item are not handed out, so they wait for the next read
     * instead of being lost. */
    size_t whole = got - got % size;
    // With size 4 and 10 bytes read, 8 are delivered as 2 items and 2 go back to the pushback.
    // ks_feof then stays 0 even at the end of the file, because those bytes are still pending.
    pushback_prepend(stream, bytes + whole, got - whole);
    return whole / size;
}

size_t ks_fwrite(const void *buffer, size_t size, size_t count, ks_stream *stream)
{
    if (buffer == nullptr || stream == nullptr || size == 0 || count == 0)
        return 0;
    if (count > SIZE_MAX / size) {
        errno = EOVERFLOW;
        return 0;
    }
    // The division drops an incomplete item from the count although its bytes are already out: 10
    // bytes written with size 4 return 2.
    return write_all(stream->fd, buffer, size * count) / size;
}

char *ks_fgets(char *buffer, int size, ks_stream *stream)
{
    if (buffer == nullptr || stream == nullptr || size < 1)
        return nullptr;
    unsigned char *bytes = reinterpret_cast<unsigned char *>(buffer);
    // Clears the whole buffer, so all size bytes must be writable and not just those the line
    // needs.
    memset(bytes, 0, static_cast<size_t>(size));
    size_t room = static_cast<size_t>(size) - 1;
    size_t got = 0;
    bool failed = false;
    while (got < room) {
        // Single mode lets a line from a terminal or pipe return as soon as it arrives, instead of
        // waiting until the buffer is full.
        size_t n = read_core(stream, bytes + got, room - got, true, &failed);
        if (n == 0)
            break;
        // Only the new bytes are searched, as a line feed in earlier ones would have ended the
        // loop.
        unsigned char *lf = static_cast<unsigned char *>(memchr(bytes + got, '\n', n));
        got += n;
        if (lf != nullptr) {
            // For "ab\ncd" the line feed is at index 2, so line is 3: "ab\n" is returned and "cd"
            // goes back in front of the pushback.
            size_t line = static_cast<size_t>(lf - bytes) + 1;
            /* Should the rest not fit in memory, it is handed out with the line
             * rather than dropped. */
            if (pushback_prepend(stream, bytes + line, got - line)) {
                memset(bytes + line, 0, got - line);
                got = line;
            }
            break;
        }
    }
    bytes[got] = '\0';
    // Text gathered before an end of file or an error is still returned. With size 1 there is no
    // room for a character, so the result is an empty string and nothing is read.
    if (got > 0 || room == 0)
        return buffer;
    return nullptr;
}

// Does a single read and appends what came behind the pending bytes, where ks_fgets and ks_fread
// find it later. Unlike read_core it does not retry after a signal and does not set the
// end-of-file flag; the caller learns of the end from the result 0.
long ks_stream_receive(ks_stream *stream)
{
    if (stream == nullptr || stream->fd < 0) {
        errno = EBADF;
        return -1;
    }
    /* Room is made before the read, so that bytes taken from the descriptor are never
     * lost for want of memory. */
    const size_t chunk = 4096;
    size_t have = stream->pushback != nullptr ? stream->pushback_len : 0;
    if (have > UINT32_MAX - chunk) {
        errno = ENOMEM;
        return -1;
    }
    // A full chunk must be free behind the pending bytes: with 100 pending in a buffer of 4096,
    // 4196 are needed and the buffer grows.
    const bool grown = have + chunk > stream->pushback_cap;
    if (grown) {
        unsigned char *room =
            static_cast<unsigned char *>(realloc(stream->pushback, have + chunk));
        if (room == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        // Stored at once because realloc may have released the old block. When realloc fails, the
        // old block and its pending bytes remain in place.
        stream->pushback = room;
        stream->pushback_cap = static_cast<uint32_t>(have + chunk);
    }
    ssize_t n = read(stream->fd, stream->pushback + have, chunk);
    if (n > 0) {
        // The length changes only after a successful read, so a failure or end of file leaves the
        // earlier pending bytes readable.
        stream->pushback_len = static_cast<uint32_t>(have + static_cast<size_t>(n));
        return static_cast<long>(n);
    }
    if (have == 0 && grown) {
        /* Nothing came into a buffer made for it: none is kept. */
        int err = errno;
        drop_pushback(stream);
        errno = err;
    }
    return n < 0 ? -1 : 0;
}

int ks_fgetc(ks_stream *stream)
{
    // One character and the zero byte: ks_fgets takes a single byte and leaves the others pending.
    char buffer[2];
    if (ks_fgets(buffer, sizeof buffer, stream) == nullptr)
        return -1;
    // The cast makes byte 0xff come back as 255, distinct from the -1 for end of file or error.
    return static_cast<unsigned char>(buffer[0]);
}

int ks_fputc(int c, ks_stream *stream)
{
    unsigned char byte = static_cast<unsigned char>(c);
    if (ks_fwrite(&byte, 1, 1, stream) != 1)
        return -1;
    return byte;
}

int ks_fputs(const char *string, ks_stream *stream)
{
    if (string == nullptr || stream == nullptr)
        return -1;
    size_t len = strlen(string);
    // The result is an int, so a longer string is cut to a length that it can express.
    if (len > INT_MAX)
        len = INT_MAX;
    if (len == 0)
        return 0;
    size_t written = write_all(stream->fd, string, len);
    if (written == 0)
        return -1;
    // After a partial write this is less than the string's length, so callers who need all of it
    // must compare.
    return static_cast<int>(written);
}

int ks_vfprintf(ks_stream *stream, const char *format, va_list ap)
{
    if (stream == nullptr || format == nullptr)
        return -1;
    char *text = static_cast<char *>(malloc(KS_PRINTF_BUFFER));
    if (text == nullptr)
        return -1;
    // vsnprintf returns the length of the full text, so 16384 or more means that it was cut; then
    // nothing is written and the result is -1. 16383 characters still fit, and an empty text also
    // gives -1.
    int n = vsnprintf(text, KS_PRINTF_BUFFER, format, ap);
    int rc;
    if (n < 0)
        rc = n;
    else if (n == 0 || static_cast<size_t>(n) >= KS_PRINTF_BUFFER)
        rc = -1;
    else if (write_all(stream->fd, text, static_cast<size_t>(n)) != static_cast<size_t>(n))
        rc = -1;
    else
        rc = n;
    free(text);
    return rc;
}

int ks_fprintf(ks_stream *stream, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int rc = ks_vfprintf(stream, format, ap);
    va_end(ap);
    return rc;
}

int64_t ks_ftell(ks_stream *stream)
{
    if (stream == nullptr)
        return -1;
    off_t pos = lseek(stream->fd, 0, SEEK_CUR);
    if (pos < 0)
        return pos;
    // Pending bytes were read from the descriptor but not yet by the caller: at offset 4096 with
    // 4000 pending, the position is 96.
    return static_cast<int64_t>(pos) - static_cast<int64_t>(stream->pushback_len);
}

int ks_fseek(ks_stream *stream, int64_t offset, int whence)
{
    if (stream == nullptr)
        return -1;
    /* The descriptor stands ahead of the logical position by the pushback. */
    if (whence == SEEK_CUR) {
        // Keeps the subtraction below from overflowing for offsets close to INT64_MIN.
        if (offset < INT64_MIN + static_cast<int64_t>(stream->pushback_len)) {
            errno = EINVAL;
            return -1;
        }
        // With the descriptor at 100 and 30 bytes pending, the caller stands at 70. An offset of
        // 10 becomes -20, and lseek arrives at 80.
        offset -= static_cast<int64_t>(stream->pushback_len);
    }
    if (lseek(stream->fd, static_cast<off_t>(offset), whence) < 0)
        return -1;
    // Reached only after a successful lseek, so a failed seek, as on a pipe, keeps the flag and
    // the pending bytes. After a move those bytes belong to the old position and must go.
    stream->flags &= ~KS_STREAM_EOF;
    drop_pushback(stream);
    return 0;
}

int ks_feof(ks_stream *stream)
{
    if (stream == nullptr)
        return 0;
    // Bytes still pending can be read, so the end is not reported before they are used up.
    return stream->pushback_len == 0 && (stream->flags & KS_STREAM_EOF) != 0 ? 1 : 0;
}

int ks_fflush(ks_stream *stream)
{
    // Writes go straight to the descriptor, so there is nothing to push out; this does not force
    // data to disk.
    return stream == nullptr ? -1 : 0;
}

int ks_fileno(ks_stream *stream)
{
    if (stream == nullptr) {
        errno = EBADF;
        return -1;
    }
    // Reading directly from this descriptor skips whatever is still in the pushback. A predefined
    // stream that was closed gives -1 here.
    return stream->fd;
}
