/* The daemon's small helpers: buffer searches, heap texts, escaping, files, error texts and debug traces. */
#ifndef DAEMON_CORE_UTIL_H
#define DAEMON_CORE_UTIL_H

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

/* Template of temporary files when the caller gives none. */
#define UTIL_TEMP_TEMPLATE "kspl_XXXXXX"
/* Longest suffix (after cleaning) that util_temp_file puts behind a temporary name. */
#define UTIL_SUFFIX_MAX 32
/* Directory of the per-thread trace files, relative to the current directory. */
#define UTIL_DEBUG_DIR "./tmp"

/* ---- texts and buffers ---- */

/* 0 when the n bytes at ptr lie inside the len bytes at base, else -1. */
int util_range_contains(const void *base, size_t len, const void *ptr, size_t n);

/* Length of the leading run of the first n bytes of buf whose bytes all occur in the
 * text set (a bounded strspn); 0 for n 0 or a NULL argument. */
size_t util_span_accept(const char *buf, const char *set, size_t n);

/* The same for bytes that do not occur in set (a bounded strcspn). */
size_t util_span_reject(const char *buf, const char *set, size_t n);

/* Earliest position in text at which any of the n needles occurs, or NULL; *found
 * (when given) is that needle, NULL when none. Of needles found at the same position
 * the one listed first wins; NULL needles are skipped. */
const char *util_strstr_first_of(const char *text, const char *const *needles, int n,
                                 const char **found);

/* The same inside the len bytes at buf, which need not be terminated; needles longer
 * than len are skipped. */
const char *util_memfind_first_of(const char *buf, size_t len, const char *const *needles,
                                  int n, const char **found);

/* First occurrence of needle in text without regard to case; text itself for an empty
 * needle; NULL when the needle is longer than the text, the text is empty or an
 * argument is NULL. */
const char *util_strcasestr(const char *text, const char *needle);

/* New text of the first n characters of text (all when shorter); NULL for a NULL
 * text, a negative n or no memory. Free with free(). */
char *util_strndup(const char *text, long n);

/* New zeroed buffer of len + 1 bytes holding up to len characters of text (empty for
 * NULL); NULL when out of memory. Its capacity for the append calls is len + 1. */
char *util_alloc_string(size_t len, const char *text);

/* Appends n bytes of data to the text in dst, a buffer of capacity bytes, and
 * terminates it. 0; -1 (nothing written) when the text, the bytes and the terminator
 * would not fit, dst holds no terminator within capacity, or an argument is NULL. */
int util_append_bytes(char *dst, size_t capacity, const void *data, size_t n);

/* The same for a whole text. */
int util_append_string(char *dst, size_t capacity, const char *text);

/* Replaces the heap text *textp (NULL counts as empty) by a new one with n bytes of
 * data added and frees the old one. Nothing when n is 0, data is NULL or its first
 * byte is 0. 0, or -1 when out of memory (the old text stays). */
int util_str_append_bytes(char **textp, const void *data, size_t n);

/* The same for a whole text; nothing for NULL or the empty text. */
int util_str_append(char **textp, const char *text);

/* New text with "<", ">", "&", '"' and "'" written as "&lt;", "&gt;", "&amp;",
 * "&quot;" and "&#39;"; NULL for NULL or when out of memory. */
char *util_html_escape(const char *text);

/* New text in which every byte that occurs in set, lies below 32, equals 127 or lies
 * above 127 is written "%XX" (upper-case hex); NULL when an argument is NULL or out of
 * memory. */
char *util_url_escape(const char *text, const char *set);

/* Decodes in place every "%" followed by two hexadecimal digits into that byte, except
 * "%00", which stays as it is (a NUL would cut the text short and hide what follows);
 * other characters, and a "%" without two hex digits, are kept. */
void util_url_unescape(char *text);

/* Takes the password out of every URL in the len bytes at text ("http://u:p@h/" becomes
 * "http://u@h/", as the log shows URLs), moving the rest forward in place. Returns the
 * new length; 0 for NULL. */
size_t util_mask_url_passwords(char *text, size_t len);

/* Frees p unless it is NULL. */
void util_free(void *p);

/* Copies suffix into out (size bytes) keeping only printable ASCII other than blank,
 * "/" and "\", at most UTIL_SUFFIX_MAX bytes and size - 1; returns the length kept
 * (0 for NULL or when nothing is left). */
size_t util_clean_suffix(const char *suffix, char *out, size_t size);

/* ---- files ---- */

/* Writes len bytes to a new or truncated file. 0; -1 when it cannot be opened or not
 * all bytes are written; -2 when closing fails. len 0 does nothing (no file). */
int util_write_file(const void *buf, size_t len, const char *path);

/* Copies src to dst in 4096-byte blocks. 0, or -1 (a partial dst is removed). */
int util_copy_file(const char *src, const char *dst);

/* Size of the file from stat, else by opening it and seeking to its end; -1. */
int64_t util_file_size(const char *path);

/* Creates a unique file of mode 0660 and returns its new heap path (free with free()),
 * or NULL after four failed attempts (nothing left behind). dir: the directory, NULL
 * for the TemporaryDir option; tmpl: the name template ending in "XXXXXX", NULL for
 * UTIL_TEMP_TEMPLATE; suffix: NULL, or a file name extension that is cleaned
 * (util_clean_suffix) and put behind the name after a "."; a suffix that cleans to
 * nothing is left off. */
char *util_temp_file(const char *dir, const char *tmpl, const char *suffix);

/* Fills the n bytes at out with random letters and digits (the "XXXXXX" of a name),
 * drawn from the thread's own generator, which the system's random source seeds on first
 * use: a name costs no system call. 0, or -1 when the random source fails. */
int util_random_letters(char *out, size_t n);

/* Removes from dir the entries of this user named after tmpl (its "XXXXXX" filled in)
 * that no process holds: their writers hold an flock(2) on each until they rename or
 * remove it, so an entry nobody holds was left by a process that was killed. directories
 * 1: the entries are directories, removed with the files in them; 0: regular files.
 * Once per directory, template and process, before this process makes such an entry
 * there, so that none of its own is taken for a left one even where flock(2) works per
 * process. Symbolic links are never followed. May throw std::bad_alloc. */
void util_sweep_unheld_once(const char *dir, const char *tmpl, int directories);

/* Number of lines of a text file; -1 when it cannot be opened or read to its end. */
long util_count_lines(const char *path);

/* Removes lines first to last (counted from 0) through a temporary file in the same
 * directory (mode kept) that is synced and then renamed onto the file: the file holds
 * all its old lines or the new ones, never a part. Returns the number of lines removed,
 * 0 when last < first; -1 when the file cannot be read or the temporary file not be
 * made, written or renamed, in which case the file is as it was and no temporary file
 * is left. */
long util_delete_lines(const char *path, long first, long last);

/* ---- error texts, traces ---- */

/* Builds the table of system error texts 0 to 255; call before threads start.
 * 0, or -1 when out of memory. */
int util_strerror_cache_init(void);

/* The table's text for errnum; "Unknown error" outside 0 to 255, for a number
 * without text, or before the table is built. Never NULL; safe from any thread. */
const char *util_strerror(int errnum);

/* Frees the table; call after threads have stopped. */
void util_strerror_cache_free(void);

/* Removes the earlier trace files "debug*" in UTIL_DEBUG_DIR, without a shell. */
void util_remove_debug_files(void);

/* Removes every non-directory entry of dir whose name begins with "debug"; returns the
 * number removed, -1 when dir cannot be opened. */
int util_remove_debug_files_in(const char *dir);

/* 0 when UTIL_DEBUG_DIR is a directory this process can write trace files into, else
 * the errno value that says why not. */
int util_debug_dir_check(void);

/* Appends the local time "HH:MM:SS", a blank and the formatted text (at most 10238
 * characters, URL passwords taken out) to "./tmp/debug_<thread id>.log", created with
 * mode 0600; nothing when that cannot be opened. The file is never opened through a
 * symbolic link, and never written when it is not a regular file of this process's
 * user with a single link. */
void util_debug_trace(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Records whether this process ignores SIGPIPE (signal_install calls it for every
 * disposition it sets for SIGPIPE); util_sigpipe_ignored answers from the record. */
void util_note_sigpipe_ignored(int ignored);
int util_sigpipe_ignored(void);

/* Runs fn (returning bool) with SIGPIPE held back on this thread: a reader that went
 * away makes the write fail with EPIPE instead of ending the process; the signal it
 * raised is taken away again before the mask is restored. Returns what fn returned.
 * A process that ignores SIGPIPE runs fn as it is: the write fails with EPIPE anyway. */
template <typename Fn> bool util_without_sigpipe(Fn fn)
{
    if (util_sigpipe_ignored())
        return fn();
    sigset_t pipe_set, old_mask, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigemptyset(&pending);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    bool ok = fn();
    if (!was_pending) {
        sigemptyset(&pending);
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            struct timespec zero = {0, 0};
            while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return ok;
}

/* A text buffer lent out for a copy of a short text and taken back when the copy is done
 * with, so that a per-request copy (a file name, an address list) costs no allocation
 * once the buffer has grown. */
typedef struct KeptText {
    char *text;  /* owned, or NULL (also while lent) */
    size_t size; /* the bytes it holds at least */
} KeptText;

/* Returns a copy of text (owned by the caller) in kept's buffer when it fits there,
 * which leaves kept empty, else in a new text; NULL when memory is short. */
char *kept_text_copy(KeptText *kept, const char *text);

/* Takes the owned text *text (NULL is ignored) into kept for a later copy; of two
 * buffers the larger is kept and the other freed, and one of more than 4096 bytes is
 * freed. *text becomes NULL. */
void kept_text_return(KeptText *kept, char **text);

#endif
