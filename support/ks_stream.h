/* Unbuffered streams over file descriptors, with a pushback area for line reads. */
#ifndef KS_STREAM_H
#define KS_STREAM_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Flag bit of ks_stream.flags: a read met the end of the data. */
#define KS_STREAM_EOF 0x1u

/* One stream per heap record. Writes go straight to the descriptor, so a stream never
 * holds unwritten data. pushback holds bytes a line read fetched beyond its line feed;
 * the logical position is the descriptor's position minus pushback_len. A stream
 * belongs to one thread at a time (no locking). */
typedef struct ks_stream {
    int fd;                  /* -1 after a predefined stream was closed */
    uint32_t flags;          /* KS_STREAM_EOF */
    unsigned char *pushback; /* heap, or NULL */
    uint32_t pushback_len;
    uint32_t pushback_cap;   /* bytes allocated at pushback: kept when the reads empty it,
                                so that a connection's replies reuse it */
} ks_stream;

/* Streams on descriptors 0, 1 and 2. Closing one closes its descriptor and sets its fd
 * to -1; the record itself is never freed. */
extern ks_stream *ks_stdin;
extern ks_stream *ks_stdout;
extern ks_stream *ks_stderr;

/* Opens path. Only the first two characters of mode count: "r", "w", "a", optionally
 * followed by "+" ("b" in second place has no effect and hides a following "+"); any
 * other first character opens read-only ("+" second: read-write). A created file gets
 * 0666 less the umask. Returns a new stream, or NULL when path or mode is NULL, memory
 * runs out or open fails (errno from open). */
ks_stream *ks_fopen(const char *path, const char *mode);

/* As ks_fopen, with extra_flags added to the open flags (for example O_NOFOLLOW,
 * O_CLOEXEC, O_EXCL) and perms as the permissions of a created file (before umask). */
ks_stream *ks_fopen_flags(const char *path, const char *mode, int extra_flags, mode_t perms);

/* A new stream on fd (mode must not be NULL; it is not interpreted); the stream owns
 * fd from now on. NULL for a negative fd, a NULL mode or no memory. */
ks_stream *ks_fdopen(int fd, const char *mode);

/* Opens path with mode; on success closes the stream's old descriptor (when not
 * negative), drops its pushback and end-of-file flag, and moves the new descriptor in.
 * Returns the stream, or NULL when the open fails or closing the old descriptor fails
 * (the new one is then closed again and the stream keeps its state). */
ks_stream *ks_freopen(const char *path, const char *mode, ks_stream *stream);

/* Closes the descriptor and frees pushback and stream (predefined streams: see above).
 * 0, or -1 when close fails or stream is NULL. */
int ks_fclose(ks_stream *stream);

/* Reads size * count bytes, pushback first, waiting until all arrived or the end of the
 * data. Returns the number of whole items read; bytes of a partial last item stay in
 * the pushback. A read error ends the call (errno set) with the whole items already
 * obtained. */
size_t ks_fread(void *buffer, size_t size, size_t count, ks_stream *stream);

/* Writes size * count bytes, continuing short writes. Returns the whole items written. */
size_t ks_fwrite(const void *buffer, size_t size, size_t count, ks_stream *stream);

/* Reads one line (line feed included) of at most size-1 bytes into buffer and
 * terminates it with a zero byte; a longer line comes back in pieces of size-1 bytes,
 * and bytes read beyond the line feed stay in the pushback for the next read. Returns
 * buffer, or NULL at the end of the data with nothing read, on a read error with
 * nothing read, or for a NULL buffer or stream or a size below 1. Blocks until a line
 * feed, the end of the data or a full buffer. */
char *ks_fgets(char *buffer, int size, ks_stream *stream);

/* The next byte as 0 to 255, or -1 at the end of the data or on an error. */
int ks_fgetc(ks_stream *stream);

/* Writes the byte of c. Returns c as an unsigned char, or -1. */
int ks_fputc(int c, ks_stream *stream);

/* Writes the string without its zero byte. Returns the bytes written; -1 for a NULL
 * string or stream or a write error before any byte went out. */
int ks_fputs(const char *string, ks_stream *stream);

/* Formats into a 16384-byte buffer and writes the text whole. Returns the bytes written;
 * -1 for an empty text, a text of 16384 bytes or more (nothing written), a write error
 * or no memory; the formatter's negative result when formatting fails. */
int ks_fprintf(ks_stream *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
int ks_vfprintf(ks_stream *stream, const char *format, va_list ap)
    __attribute__((format(printf, 2, 0)));

/* Logical position: the descriptor's position minus the pushback; -1 for a NULL stream,
 * negative when the descriptor cannot seek. */
int64_t ks_ftell(ks_stream *stream);

/* Moves to offset from whence (SEEK_SET, SEEK_CUR, SEEK_END); SEEK_CUR counts from the
 * logical position. On success clears the end-of-file flag, drops the pushback and
 * returns 0; on failure the stream is unchanged and the result is -1. */
int ks_fseek(ks_stream *stream, int64_t offset, int whence);

/* 1 when no pushback is pending and a read met the end of the data, else 0. */
int ks_feof(ks_stream *stream);

/* Waits for data with one blocking read of the descriptor (bounded by the descriptor's
 * own receive time-out, if it has one) and appends what arrived to the pushback, where
 * the next read takes it: waiting and reading cost one system call. Returns the bytes
 * appended, 0 at the end of the data (nothing changed, no flag set), or -1 with errno
 * (EAGAIN or EWOULDBLOCK when the time-out passed, EINTR, ENOMEM, EBADF for a NULL
 * stream, or the read's error). */
long ks_stream_receive(ks_stream *stream);

/* 0 (nothing is buffered); -1 for a NULL stream. */
int ks_fflush(ks_stream *stream);

/* The descriptor; -1 with errno EBADF for a NULL stream. */
int ks_fileno(ks_stream *stream);

#ifdef __cplusplus
}
#endif

#endif
