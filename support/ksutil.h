/* Descriptor, socket and child-process utilities, string lists and small helpers. */
#ifndef KSUTIL_H
#define KSUTIL_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "support/ks_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The one text the string-list helpers write to ks_stderr when memory runs out. */
#define KSUTIL_OUT_OF_MEMORY "OUT OF MEMORY!\n"

/* ---- sockets ---- */

/* Called between connect attempts with the errno of the failed attempt and the number
 * of attempts left; a non-zero result stops the attempts. */
typedef int (*ksutil_wait_fn)(void *cookie, int err, int tries_left);

/* Connects fd to address. Attempts that fail with EINTR, EALREADY or EADDRINUSE are
 * repeated, at most tries times in all (tries <= 0 means 60); after each such failure,
 * the last one included, wait(cookie, errno, tries left) runs (NULL: sleep one second)
 * and errno is restored. Any other error ends at once. Returns 0 when connected (EISCONN
 * counts as connected), else -1 with errno of the last attempt. Blocks as connect does
 * on fd, plus the waits. */
int ksutil_connect_retry(int fd, const struct sockaddr *address, socklen_t length, int tries,
                         ksutil_wait_fn wait, void *cookie);

/* ---- reading lines ---- */

/* Reads one byte at a time (pending pushback of the stream first) into buffer from
 * offset start, until a line feed (kept), the end of the data or size-1 bytes in the
 * buffer, then terminates it. Returns buffer+start; NULL when nothing was read, a read
 * failed (also when a signal interrupted it), or for a NULL stream or buffer or a size
 * not above start. Blocks without limit. Makes SIGHUP, SIGTERM and SIGALRM interrupt
 * system calls (process-wide), so that these signals end a blocking read. */
char *ksutil_read_line(ks_stream *stream, char *buffer, size_t size, size_t start);

/* Reads one line of at most size-1 bytes into buffer (emptied first). With seconds
 * below 1 it is ksutil_read_line from offset 0 (no limit). Otherwise the whole line must
 * arrive within that many seconds, however its bytes are paced: a peer that trickles
 * bytes or falls silent in mid-line cannot hold the caller. Returns buffer, or NULL
 * when nothing could be read, on an error, a hang-up before the first byte, or a
 * time-out (then *timed_out, when given, is 1; it is set to 0 on entry). */
char *ksutil_read_line_timeout_ex(ks_stream *stream, char *buffer, size_t size, int seconds,
                                  int *timed_out);

/* ksutil_read_line_timeout_ex without the time-out flag. */
char *ksutil_read_line_timeout(ks_stream *stream, char *buffer, size_t size, int seconds);

/* Called by ksutil_read_long_line with a line (line feed included, zero-terminated,
 * owned by the reader) that does not fit the caller's buffer. Returns 0 when it has
 * filled buffer itself; non-zero lets the reader copy the first size-1 bytes. */
typedef int (*ksutil_overflow_fn)(const char *line, size_t length, char *buffer, size_t size);

/* Longest line ksutil_read_long_line collects, line feed included. */
#define KSUTIL_LONG_LINE_MAX (1024u * 1024u)

/* Reads one line of any length up to KSUTIL_LONG_LINE_MAX bytes, piece by piece, until
 * a piece ends with a line feed or the data ends; with seconds of 1 or more the whole
 * line must arrive within that many seconds. A line shorter than size-2 bytes (line
 * feed included) is copied into buffer; a longer one goes to overflow (when given),
 * else its first size-1 bytes are copied. Returns buffer; NULL, with buffer emptied,
 * when nothing could be read, the time ran out or a read failed, memory ran out, or the
 * line grew beyond KSUTIL_LONG_LINE_MAX (errno EMSGSIZE). */
char *ksutil_read_long_line(ks_stream *stream, char *buffer, size_t size, int seconds,
                            ksutil_overflow_fn overflow);

/* As ksutil_read_long_line, but reading what is available in one read (at most 16 KiB)
 * per wait instead of one byte: bytes after the line feed stay in the stream's pushback
 * for the next read from the stream, so the descriptor must not be read around the
 * stream afterwards. With seconds of 1 or more the whole line must arrive within that
 * many seconds, however the peer paces its bytes (none with seconds below 1; then
 * SIGHUP, SIGTERM and SIGALRM are made to interrupt the read as in ksutil_read_line).
 * Bytes of a line that fails are dropped. */
char *ksutil_read_long_line_buffered(ks_stream *stream, char *buffer, size_t size,
                                     int seconds, ksutil_overflow_fn overflow);

/* Flags of ksutil_read_long_line_until. */
enum {
    KSUTIL_LINE_WHOLE = 1 /* a line that the end of the data cuts short is no line */
};

/* ksutil_read_long_line_buffered bounded by a point in time: the whole line must have
 * arrived by deadline_ms on the monotonic clock (ksutil_monotonic_ms; 0: no bound).
 * With KSUTIL_LINE_WHOLE in flags a line without its line feed (the peer closed in
 * mid-line) fails with errno EPIPE instead of being returned. A time-out fails with
 * errno ETIMEDOUT. Blocks until then. */
char *ksutil_read_long_line_until(ks_stream *stream, char *buffer, size_t size,
                                  int64_t deadline_ms, ksutil_overflow_fn overflow, int flags);

/* Collects the bytes that are available without waiting, up to and including a line
 * feed or carriage return, at most size-1, into buffer and terminates it. Returns the
 * count (0 when nothing waits); -1 on a hang-up or error with nothing waiting, at the
 * end of the data, on a read error, or for bad arguments. */
long ksutil_read_available_line(ks_stream *stream, char *buffer, size_t size);

/* ---- formatted write ---- */

/* Formats into a heap buffer (5120 bytes, doubled up to 8 times; a longer text is cut
 * to 1,310,717 bytes) and writes it all to the stream's descriptor. Returns the bytes
 * written (after a failed write, those written before it); 0 for a NULL stream or
 * format, no memory or a formatting error. Blocks as write does. */
long ksutil_fd_printf(ks_stream *stream, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* ---- wrappers ---- */

/* Operation codes of ksutil_lockf. */
enum { KSUTIL_LOCK = 1, KSUTIL_UNLOCK = 2, KSUTIL_TRYLOCK = 5 };

/* lockf on the whole file: KSUTIL_LOCK waits for an exclusive lock, KSUTIL_TRYLOCK does
 * not wait, KSUTIL_UNLOCK releases. Returns lockf's result; -1 for another operation. */
int ksutil_lockf(int fd, int operation);

/* Puts "name=value" into the environment (a NULL value counts as ""). 0, or -1 for a
 * NULL or empty name, a name holding "=" or no memory. Not safe while other threads
 * read the environment. */
int ksutil_setenv(const char *name, const char *value);

/* Removes trailing white space in place; NULL is ignored. */
void ksutil_rtrim(char *text);

/* Removes all trailing line feeds and carriage returns in place; NULL is ignored. */
void ksutil_chomp(char *text);

/* The value of the hexadecimal digit c (either case), or -1 for any other character. */
int ksutil_hex_value(int c);

/* The monotonic clock in milliseconds. */
int64_t ksutil_monotonic_ms(void);

/* The length of the first n bytes of text without a UTF-8 character that the end cuts
 * short, so that a text cut there never ends in half a character. */
size_t ksutil_utf8_whole(const char *text, size_t n);

/* ---- string lists ---- */

/* A list is a pointer to its first node (NULL: empty); it owns its texts. */
typedef struct ksutil_strlist {
    char *text;
    struct ksutil_strlist *next;
} ksutil_strlist;

/* Appends a copy of text (NULL is ignored); when memory runs out, writes
 * "OUT OF MEMORY!\n" to ks_stderr and appends nothing. */
void ksutil_strlist_append(ksutil_strlist **list, const char *text);

/* Inserts a copy of text at the front (same failure handling as append). */
void ksutil_strlist_prepend(ksutil_strlist **list, const char *text);

/* Appends or prepends, chosen by the low bit of random(). */
void ksutil_strlist_insert_random(ksutil_strlist **list, const char *text);

/* Appends text unless an equal text is in the list. 0 (also when present), -1 for NULL
 * arguments, -2 when memory runs out ("OUT OF MEMORY!\n" on ks_stderr). */
int ksutil_strlist_add_unique(ksutil_strlist **list, const char *text);

/* Removes and frees the first entry equal to text. 1 when removed, else 0. */
int ksutil_strlist_remove(ksutil_strlist **list, const char *text);

/* Frees every text and node and sets *list to NULL. */
void ksutil_strlist_free(ksutil_strlist **list);

/* Number of texts that stand in only one of the two lists. */
int ksutil_strlist_diff_count(const ksutil_strlist *a, const ksutil_strlist *b);

/* Appends the name of every entry of the directory (also "." and "..") to *list,
 * which must be empty. 1, or 0 when the directory cannot be opened or *list is not
 * empty. */
int ksutil_strlist_from_dir(const char *path, ksutil_strlist **list);

/* Moves a NULL-terminated heap array of heap strings into a new list (copies), frees
 * the strings and the array and sets *array to NULL. Returns the list. */
ksutil_strlist *ksutil_strlist_from_argv(char ***array);

/* New NULL-terminated heap array of the list's texts (moved, not copied); frees the
 * nodes and sets *list to NULL. NULL when memory runs out (the list is kept). Free the
 * array with ksutil_argv_free. */
char **ksutil_strlist_to_array(ksutil_strlist **list);

/* New list of the non-empty fields of text between any of the delimiter characters. */
ksutil_strlist *ksutil_strlist_split(const char *text, const char *delimiters);

/* New list with copies of the texts. */
ksutil_strlist *ksutil_strlist_copy(const ksutil_strlist *list);

/* New heap string: prefix, the texts separated by separator, suffix (any of the three
 * may be NULL). NULL when memory runs out. */
char *ksutil_strlist_join(const ksutil_strlist *list, const char *prefix,
                          const char *separator, const char *suffix);

/* Writes the text ksutil_strlist_join makes to stream. 0, or -1 on a failure. */
int ksutil_strlist_print(const ksutil_strlist *list, ks_stream *stream, const char *prefix,
                         const char *separator, const char *suffix);

/* Sends signal to every entry that is a whole positive number (strtol, base 0); zero,
 * negative numbers (process groups, "every process") and other texts are skipped.
 * Always 1. */
int ksutil_kill_list(const ksutil_strlist *list, int signal);

/* ---- child processes ---- */

/* One child started by ksutil_spawn; kept in a process-wide list until closed. */
typedef struct ksutil_child {
    ks_stream *stream; /* the parent's end of the pipe, or NULL */
    int read_fd;       /* the pipe's reading end; -1 once closed or given to stream */
    int write_fd;      /* the pipe's writing end; -1 once closed or given to stream */
    pid_t pid;
    int mode;          /* 'r': parent reads the child's output; 'w': parent writes its input */
    struct ksutil_child *next;
} ksutil_child;

/* Starts argv[0] (looked up in PATH by execvp, no shell) with the argument vector argv
 * (NULL-terminated), connected by a pipe: mode 'r' to its standard output, 'w' to its
 * standard input. The other standard stream and standard error are on /dev/null; the
 * child inherits no other descriptor. Returns the new record (already in the list), or
 * NULL for another mode, a NULL or empty argv[0], no memory, or a failed pipe or fork.
 * A program that cannot be executed exits with status 1. */
ksutil_child *ksutil_spawn(char *const argv[], int mode);

/* ksutil_spawn returning the record's stream, or NULL. Close it with ksutil_pclose. */
ks_stream *ksutil_popen(char *const argv[], int mode);

/* Finds the child of a stream from ksutil_popen/ksutil_spawn, removes it from the list,
 * ends the pipe, waits for the child and frees the record. Returns as
 * ksutil_wait_child; -1 for NULL or unknown streams, which are left untouched. */
int ksutil_pclose(ks_stream *stream);

/* Ends the pipe of a child not in the list (mode 'r': reads and discards the rest of its
 * output first; mode 'w': closing lets the child see the end of its input) and waits
 * for it (waitpid, repeated after EINTR). Returns the exit status (0 to 255), minus the
 * signal number when a signal ended it, or -1 when child or its pid is missing or
 * waitpid fails. Does not free the record. Blocks until the child ends. */
int ksutil_wait_child(ksutil_child *child);

/* Starts argv with mode 'w', writes each text of the list to it and closes as
 * ksutil_pclose. A child that exits early does not raise SIGPIPE in the caller; writing
 * stops at the first failure. Returns the child's result, or -1 when it cannot be
 * started. */
int ksutil_run_write(char *const argv[], const ksutil_strlist *list);

/* Starts argv with mode 'r' and appends each line of its output (without the line feed,
 * cut to size-1 bytes) to *list, or discards them when list is NULL; then closes as
 * ksutil_pclose. Returns the child's result, or -1 when size is below 2, the line
 * buffer cannot be allocated or the child cannot be started. */
int ksutil_run_read_lines(char *const argv[], ksutil_strlist **list, size_t size);

/* ---- further utilities ---- */

/* mkdtemp on template (ending in "XXXXXX"): a new directory with mode 0700. Returns
 * template, or NULL. */
char *ksutil_mkdtemp(char *template_path);

/* Option codes of ksutil_parse_number; each is followed by its value where it has
 * one, and the list ends with 0. */
enum {
    KSUTIL_PN_BOOL = 1,        /* accept yes/y/on/true (1) and no/n/off/false (0) */
    KSUTIL_PN_BASE = 2,        /* int64_t: base for strtoll (default 10) */
    KSUTIL_PN_MIN = 3,         /* int64_t: inclusive minimum */
    KSUTIL_PN_MAX = 4,         /* int64_t: inclusive maximum */
    KSUTIL_PN_ZERO_OK = 5,     /* 0 is allowed outside the range */
    KSUTIL_PN_UNITS = 6,       /* k, m, g (2^10, 2^20, 2^30), optionally + b/byte/bytes */
    KSUTIL_PN_REST = 7,        /* char **: receives a heap copy of text left over */
    KSUTIL_PN_DEFAULT = 8,     /* const char *: used when text is NULL or empty */
    KSUTIL_PN_FLAGS = 9        /* unsigned *: receives KSUTIL_PNF_* bits */
};

/* Bits reported through KSUTIL_PN_FLAGS. */
enum {
    KSUTIL_PNF_BELOW_MIN = 0x01, /* value below the minimum */
    KSUTIL_PNF_ABOVE_MAX = 0x02, /* value above the maximum */
    KSUTIL_PNF_AT_MIN = 0x04,    /* value equals the minimum */
    KSUTIL_PNF_AT_MAX = 0x08,    /* value equals the maximum */
    KSUTIL_PNF_OVERFLOW = 0x10,  /* the number or its unit product leaves 64 bits */
    KSUTIL_PNF_ZERO = 0x20,      /* value 0 accepted outside the range */
    KSUTIL_PNF_WORD = 0x40,      /* a yes/no word was given */
    KSUTIL_PNF_DEFAULT = 0x80    /* the default text was used */
};

/* Parses a 64-bit number from text under the options (see the enum); leading and
 * trailing white space is ignored and letters are compared in lower case. Returns 0
 * with *value set; -1 for left-over text without KSUTIL_PN_REST, a value outside the
 * range, a conversion error or overflow, or a NULL value pointer. */
int ksutil_parse_number(const char *text, int64_t *value, int option, ...);

/* Frees a NULL-terminated heap array of heap strings and the array; sets *array NULL. */
void ksutil_argv_free(char ***array);

/* Frees *pointer and sets it to NULL; NULL arguments are ignored. */
void ksutil_free_ptr(void **pointer);

/* The text in single quotes: digits, letters and "/ -+.,:_" are copied, every other
 * byte becomes "\x%02X" (in the Unicode mode of the process-id directory configuration
 * the character becomes "\u%04X"; bytes that are not UTF-8 are read as Windows-1252,
 * and one without a character there becomes "?"). NULL gives "''". The result belongs
 * to the calling thread and is freed by its next call; NULL when memory runs out. */
const char *ksutil_shell_quote(const char *text);

/* Outside text (a URL, a user or file name, a peer's field, a service's reply) made fit
 * for a text output whose character set is charset (the log, a mail; NULL: UTF-8):
 * CR and LF become blanks, so the text stays on its line; every other control
 * character (C0, DEL, and the C1 controls U+0080 to U+009F such as CSI and NEL), the
 * line and paragraph separators U+2028 and U+2029, and every byte that is no part of
 * a valid character of charset are written as "\xHH", one per byte, so that nothing
 * acts on a terminal, starts a line or garbles the output's encoding. Other
 * characters stay as they are (umlauts, UTF-8 names in a UTF-8 output). ASCII (the C
 * locale's set) is read as UTF-8; a set that iconv cannot read counts as having no
 * characters beyond ASCII. New heap text (free
 * with free()); NULL text counts as ""; NULL when out of memory. */
char *ksutil_clean_text(const char *text, const char *charset);

/* Zero-filled allocation; "OUT OF MEMORY!\n" on ks_stderr and NULL on failure. */
void *ksutil_calloc(size_t size);

/* New heap path "<directory>[/].<name>_<real uid>.0", or with flag set
 * "<directory>[/].quellor_<name>_<real uid>.0". NULL unless directory starts with "/"
 * and the path is shorter than 108 bytes (a socket address holds it). */
char *ksutil_socket_path(int flag, const char *directory, const char *name);

/* Creates path exclusively (never through a symbolic link) for mode "w" or "a" (else
 * NULL, errno EINVAL), with exactly the given permissions (0: 0666 less the umask),
 * and wraps it in a new stream. NULL on failure. */
ks_stream *ksutil_fopen_excl(const char *path, const char *mode, mode_t permissions);

/* Guarded strncat, vsnprintf and strncpy into buffer of size bytes (the result is
 * always terminated; bytes behind it are zero). With check set and size below 5 (a
 * pointer's size passed in place of the buffer's) they print a "WARNING: ... wrong
 * size!!!" line on standard output, empty the buffer and return -1; else 0. */
int ksutil_strcat_checked(int check, char *buffer, size_t size, const char *text);
int ksutil_snprintf_checked(int check, char *buffer, size_t size, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
int ksutil_strcpy_checked(int check, char *buffer, size_t size, const char *text);

/* Replaces the heap text *text by a reformatted heap copy: the escapes backslash-n
 * (line break) and backslash-s (blank) are resolved, trailing white space is removed,
 * leading blanks and tabs of every line are dropped, and with width above 0 lines
 * longer than width are broken at blanks. 0, or -1 (text unchanged) on no memory or
 * NULL arguments. */
int ksutil_wrap_text(int width, char **text);

/* New heap string joining the texts of a NULL-terminated argument list. */
char *ksutil_concat(const char *text, ...) __attribute__((sentinel));

#ifdef __cplusplus
}
#endif

#endif
