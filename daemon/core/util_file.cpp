/* The daemon's file helpers, system error texts and per-thread debug traces. */
#include "daemon/core/util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

#include "daemon/core/config.h"
#include "support/ks_stream.h"

// Writes, copies, measures and edits files through ks_stream, makes temporary names, keeps a table
// of system error texts and writes one trace file per thread. Streams sit in a StreamHold, so an
// early return still closes them, while the writers close by hand to learn whether the data went
// out. Counting and deleting lines share one line reader that handles lines of any length. The
// error table has no lock: it is built before threads start, only read while they run and freed
// after they stop. The sweep of leftover entries relies on flock(2) and remembers under a mutex
// what it has already done.
static const size_t COPY_BLOCK = 4096;
static const size_t LINE_CHUNK = 10240;
static const int TEMP_ATTEMPTS = 4;
static const mode_t TEMP_MODE = 0660;
static const size_t TRACE_TEXT_MAX = 10238;
static const int ERROR_TABLE_SIZE = 256;

/* Closes a stream when the holder goes out of scope. */
struct StreamHold {
    ks_stream *s;
    explicit StreamHold(ks_stream *stream) : s(stream) {}
    // A close made here drops its result, so code that must know whether buffered data reached the
    // file calls close() first.
    ~StreamHold()
    {
        if (s != nullptr)
            ks_fclose(s);
    }
    // Clearing s keeps the destructor from closing the stream a second time. Call it once, and
    // only while a stream is held.
    int close()
    {
        int rc = ks_fclose(s);
        s = nullptr;
        return rc;
    }
    // A copy would close the same stream twice.
    StreamHold(const StreamHold &) = delete;
    StreamHold &operator=(const StreamHold &) = delete;
};

int util_write_file(const void *buf, size_t len, const char *path)
{
    if (len == 0)
        return 0;
    if (buf == nullptr || path == nullptr)
        return -1;
    StreamHold f(ks_fopen(path, "wb"));
    if (f.s == nullptr)
        return -1;
    if (ks_fwrite(buf, 1, len, f.s) != len)
        return -1;
    // Buffered bytes may be written only at the close, so a full disk can first show here. The
    // file is left in place on both -1 and -2.
    return f.close() == 0 ? 0 : -2;
}

int util_copy_file(const char *src, const char *dst)
{
    if (src == nullptr || dst == nullptr)
        return -1;
    StreamHold in(ks_fopen(src, "rb"));
    if (in.s == nullptr)
        return -1;
    StreamHold out(ks_fopen(dst, "wb"));
    if (out.s == nullptr)
        return -1;
    char block[COPY_BLOCK];
    bool ok = true;
    for (;;) {
        // A 10000-byte file comes as blocks of 4096, 4096 and 1808 bytes; one of exactly 8192
        // needs a third read that returns 0.
        size_t got = ks_fread(block, 1, sizeof block, in.s);
        if (got > 0 && ks_fwrite(block, 1, got, out.s) != got) {
            ok = false;
            break;
        }
        // A short block means either the end of the file or a read error; only the end-of-file
        // flag tells them apart.
        if (got < sizeof block) {
            ok = ks_feof(in.s) != 0;
            break;
        }
    }
    // Closed before the verdict, since a failing last flush makes the copy incomplete and dst must
    // then go.
    if (out.close() != 0)
        ok = false;
    if (!ok) {
        unlink(dst);
        return -1;
    }
    return 0;
}

int64_t util_file_size(const char *path)
{
    if (path == nullptr)
        return -1;
    struct stat st;
    if (stat(path, &st) == 0)
        return static_cast<int64_t>(st.st_size);
    StreamHold f(ks_fopen(path, "r"));
    if (f.s == nullptr || ks_fseek(f.s, 0, SEEK_END) != 0)
        return -1;
    int64_t size = ks_ftell(f.s);
    return size < 0 ? -1 : size;
}

/* Creates path exclusively with mode 0660 (set on the descriptor, so the umask does
 * not narrow it) and closes it. */
static bool create_exclusive(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, TEMP_MODE);
    if (fd < 0)
        return false;
    bool ok = fchmod(fd, TEMP_MODE) == 0;
    if (close(fd) != 0)
        ok = false;
    if (!ok)
        unlink(path);
    return ok;
}

char *util_temp_file(const char *dir, const char *tmpl, const char *suffix)
{
    // Declared outside the branch because dir points into its characters until the function ends.
    std::string option_dir;
    if (dir == nullptr) {
        option_dir = config_text(CONFIG_TEMPORARY_DIR);
        dir = option_dir.c_str();
    }
    // An empty directory would turn the template into a path under "/", and the look at the last
    // character below needs at least one.
    if (*dir == '\0') {
        errno = ENOENT;
        return nullptr;
    }
    if (tmpl == nullptr)
        tmpl = UTIL_TEMP_TEMPLATE;
    char clean[UTIL_SUFFIX_MAX + 1];
    size_t suffix_len = util_clean_suffix(suffix, clean, sizeof clean);

    size_t dir_len = strlen(dir);
    const char *sep = dir[dir_len - 1] == '/' ? "" : "/";
    size_t base_len = dir_len + strlen(sep) + strlen(tmpl);
    // Room for the name, ".", the suffix and the terminator. With dir "/tmp", the default template
    // and suffix "txt": base_len is 4 + 1 + 11 = 16, size 16 + 1 + 3 + 1 = 21.
    size_t size = base_len + 1 + suffix_len + 1;
    char *base = static_cast<char *>(malloc(size));
    char *full = static_cast<char *>(malloc(size));
    char *result = nullptr;
    int saved = 0;
    // When either buffer is missing the loop does not run, saved stays 0 and errno becomes ENOMEM
    // below.
    for (int attempt = 0; base != nullptr && full != nullptr && attempt < TEMP_ATTEMPTS;
         attempt++) {
        // Written afresh on each attempt, as mkstemp replaces the X's in place.
        snprintf(base, size, "%s%s%s", dir, sep, tmpl);
        int fd = mkstemp(base);
        if (fd < 0) {
            saved = errno;
            continue;
        }
        bool ok = fchmod(fd, TEMP_MODE) == 0;
        if (close(fd) != 0)
            ok = false;
        if (!ok) {
            saved = errno;
            unlink(base);
            continue;
        }
        // Setting base to null hands the buffer to the caller, so the common free below does not
        // touch it; full is handed over the same way.
        if (suffix_len == 0) {
            result = base;
            base = nullptr;
            break;
        }
        snprintf(full, size, "%s.%s", base, clean);
        // mkstemp made only the bare name unique. The name with the suffix is another file that
        // may already exist, so it is created exclusively, and a clash costs one attempt.
        bool created = create_exclusive(full);
        saved = errno;
        // The bare file only served to find a name and goes whether or not the suffixed one was
        // made.
        unlink(base);
        if (created) {
            result = full;
            full = nullptr;
            break;
        }
    }
    free(base);
    free(full);
    if (result == nullptr)
        errno = saved != 0 ? saved : ENOMEM;
    return result;
}

/* Reads one whole line of any length (line feed kept) into *line, growing it; returns
 * 1 for a line, 0 at the end of the data, -1 on a read error or no memory. */
static int read_line(ks_stream *f, char **line, size_t *cap)
{
    size_t len = 0;
    char chunk[LINE_CHUNK];
    for (;;) {
        if (ks_fgets(chunk, static_cast<int>(sizeof chunk), f) == nullptr) {
            if (!ks_feof(f))
                return -1;
            // A last line without a line feed still counts as a line; the next call then finds
            // nothing and returns 0.
            return len > 0 ? 1 : 0;
        }
        size_t n = strlen(chunk);
        if (len + n + 1 > *cap) {
            // Doubling keeps reallocations rare. A 12000-byte line arrives as 10239 and 1761
            // bytes: the first piece sets the capacity to 20480, and the second, needing 12001,
            // fits.
            size_t grown = (len + n + 1) * 2;
            char *p = static_cast<char *>(realloc(*line, grown));
            if (p == nullptr)
                return -1;
            *line = p;
            *cap = grown;
        }
        memcpy(*line + len, chunk, n + 1);
        len += n;
        if (n > 0 && chunk[n - 1] == '\n')
            return 1;
    }
}

long util_count_lines(const char *path)
{
    if (path == nullptr)
        return -1;
    StreamHold f(ks_fopen(path, "r"));
    if (f.s == nullptr)
        return -1;
    char *line = nullptr;
    size_t cap = 0;
    long count = 0;
    int rc;
    while ((rc = read_line(f.s, &line, &cap)) == 1)
        count++;
    free(line);
    return rc < 0 ? -1 : count;
}

long util_delete_lines(const char *path, long first, long last)
{
    if (path == nullptr)
        return -1;
    if (last < first)
        return 0;
    StreamHold in(ks_fopen(path, "r"));
    if (in.s == nullptr)
        return -1;
    struct stat st;
    if (fstat(ks_fileno(in.s), &st) != 0)
        return -1;
    /* The lines kept go to a new file next to the original, which takes its place by a
     * rename only once the new file is complete and on disk: whatever fails, or wherever
     * the process is killed, the file holds either all of its old lines or the new ones. */
    size_t tlen = strlen(path) + sizeof ".XXXXXX";
    char *tmp = static_cast<char *>(malloc(tlen));
    if (tmp == nullptr)
        return -1;
    snprintf(tmp, tlen, "%s.XXXXXX", path);
    // Made beside the original so that both are on one file system, which rename requires.
    int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0) {
        free(tmp);
        return -1;
    }
    // From here the stream owns fd; only when this fails must fd be closed by hand.
    StreamHold out(ks_fdopen(fd, "w"));
    if (out.s == nullptr) {
        close(fd);
        unlink(tmp);
        free(tmp);
        return -1;
    }
    // mkostemp creates the file with mode 0600, so the original's permission bits are copied over.
    bool ok = fchmod(fd, st.st_mode & 07777) == 0;
    char *line = nullptr;
    size_t cap = 0;
    long index = 0;
    long removed = 0;
    int rc = 0;
    while (ok && (rc = read_line(in.s, &line, &cap)) == 1) {
        if (index >= first && index <= last)
            removed++;
        else if (ks_fputs(line, out.s) < 0)
            ok = false;
        index++;
    }
    free(line);
    // The flush must come before fsync, which knows nothing of bytes still in the stream's buffer.
    // A read error also ends here, so a half-read file never replaces the original.
    if (rc < 0 || ks_fflush(out.s) != 0 || fsync(fd) != 0)
        ok = false;
    if (out.close() != 0)
        ok = false;
    if (ok && rename(tmp, path) != 0)
        ok = false;
    if (!ok)
        unlink(tmp);
    free(tmp);
    return ok ? removed : -1;
}

/* ---- error texts ---- */

static char **g_error_texts = nullptr;

// A second call keeps the existing table. The new one is published only when complete; a failed
// strdup frees the texts made so far.
int util_strerror_cache_init(void)
{
    if (g_error_texts != nullptr)
        return 0;
    char **table = static_cast<char **>(calloc(ERROR_TABLE_SIZE + 1, sizeof(char *)));
    if (table == nullptr)
        return -1;
    for (int i = 0; i < ERROR_TABLE_SIZE; i++) {
        char buf[256];
        const char *text = strerror_r(i, buf, sizeof buf);
        /* Numbers without a description of their own stay empty. */
        if (text == nullptr || strncmp(text, "Unknown error", 13) == 0)
            continue;
        table[i] = strdup(text);
        if (table[i] == nullptr) {
            for (int j = 0; j < i; j++)
                free(table[j]);
            free(table);
            return -1;
        }
    }
    g_error_texts = table;
    return 0;
}

const char *util_strerror(int errnum)
{
    if (g_error_texts == nullptr || errnum < 0 || errnum >= ERROR_TABLE_SIZE ||
        g_error_texts[errnum] == nullptr)
        return "Unknown error";
    return g_error_texts[errnum];
}

void util_strerror_cache_free(void)
{
    if (g_error_texts == nullptr)
        return;
    for (int i = 0; i < ERROR_TABLE_SIZE; i++)
        free(g_error_texts[i]);
    free(g_error_texts);
    g_error_texts = nullptr;
}

/* ---- traces ---- */

int util_remove_debug_files_in(const char *dir)
{
    if (dir == nullptr)
        return -1;
    DIR *d = opendir(dir);
    if (d == nullptr)
        return -1;
    int fd = dirfd(d);
    int removed = 0;
    while (struct dirent *e = readdir(d)) {
        // Compares only the first five characters, so "debug_17.log" and "debugger" both match.
        if (strncmp(e->d_name, "debug", 5) != 0)
            continue;
        /* Flags 0: a directory named debug* stays, as "rm -f" without -r leaves it. */
        if (unlinkat(fd, e->d_name, 0) == 0)
            removed++;
    }
    closedir(d);
    return removed;
}

void util_remove_debug_files(void)
{
    util_remove_debug_files_in(UTIL_DEBUG_DIR);
}

int util_debug_dir_check(void)
{
    struct stat st;
    if (stat(UTIL_DEBUG_DIR, &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    return access(UTIL_DEBUG_DIR, W_OK | X_OK) == 0 ? 0 : errno;
}

void util_debug_trace(const char *format, ...)
{
    if (format == nullptr)
        return;
    char path[64];
    snprintf(path, sizeof path, UTIL_DEBUG_DIR "/debug_%lu.log",
             static_cast<unsigned long>(pthread_self()));
    // Append mode keeps the thread's earlier lines; O_NOFOLLOW makes the open fail when the name
    // is a symbolic link.
    StreamHold f(ks_fopen_flags(path, "a+", O_NOFOLLOW | O_CLOEXEC, 0600));
    if (f.s == nullptr)
        return;
    /* Traces hold request heads: another user's file (or a second name of one) is
     * never written, and a file made with wider rights is narrowed. */
    int fd = ks_fileno(f.s);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        st.st_nlink != 1)
        return;
    if ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0)
        return;
    /* Time stamp and text go out in one write. */
    const size_t stamp_max = 9;
    char *line = static_cast<char *>(malloc(stamp_max + TRACE_TEXT_MAX + 1));
    if (line == nullptr)
        return;
    // Without a usable clock the line starts with this single blank instead of the time.
    size_t used = 1;
    line[0] = ' ';
    line[1] = '\0';
    time_t now = time(nullptr);
    struct tm tm;
    if (now != static_cast<time_t>(-1) && localtime_r(&now, &tm) != nullptr)
        used = static_cast<size_t>(snprintf(line, stamp_max + 1, "%02d:%02d:%02d ",
                                            tm.tm_hour % 100, tm.tm_min % 100,
                                            tm.tm_sec % 100));
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line + used, TRACE_TEXT_MAX + 1, format, ap);
    va_end(ap);
    if (n > 0) {
        // vsnprintf returns the length the full text would have had: for 12000 characters only
        // 10238 are in the buffer, so the count is cut to that.
        size_t text_len = static_cast<size_t>(n) < TRACE_TEXT_MAX ? static_cast<size_t>(n)
                                                                  : TRACE_TEXT_MAX;
        // Masking can only shorten the text, so the length to write comes from its result.
        size_t len = used + util_mask_url_passwords(line + used, text_len);
        ks_fwrite(line, 1, len, f.s);
    }
    free(line);
}

namespace {

/* The directories and templates this process has swept (template, then directory). */
std::mutex g_swept_lock;
std::set<std::string> g_swept;

/* Removes the files in the open directory fd (not its subdirectories). */
void empty_directory(int fd)
{
    // closedir closes the descriptor it was given, so it gets a duplicate: the caller's fd, and
    // the lock on it, must last until the directory itself is removed.
    DIR *d = fdopendir(dup(fd));
    if (d == nullptr)
        return;
    while (struct dirent *f = readdir(d)) {
        if (strcmp(f->d_name, ".") != 0 && strcmp(f->d_name, "..") != 0)
            unlinkat(dirfd(d), f->d_name, 0);
    }
    closedir(d);
}

} // namespace

void util_sweep_unheld_once(const char *dir, const char *tmpl, int directories)
{
    // Held for the whole sweep, so a second thread asking for the same directory returns only
    // after the sweep is over and cannot create an entry in the middle of it.
    std::lock_guard<std::mutex> guard(g_swept_lock);
    // The NUL between the two parts keeps different pairs from forming the same key. The pair is
    // recorded before the directory is opened, so a failed open is not retried.
    if (!g_swept.insert(std::string(tmpl) + '\0' + dir).second)
        return;
    DIR *d = opendir(dir);
    if (d == nullptr)
        return;
    const size_t length = strlen(tmpl);
    // For "kspl_XXXXXX" the length is 11 and the prefix "kspl_" is 5; the six filled-in characters
    // may be anything.
    const size_t prefix = length >= 6 ? length - 6 : 0;
    while (struct dirent *e = readdir(d)) {
        if (strlen(e->d_name) != length || strncmp(e->d_name, tmpl, prefix) != 0)
            continue;
        // O_NONBLOCK keeps the open from waiting on a FIFO that happens to match the name.
        int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (directories ? O_DIRECTORY : O_NONBLOCK);
        int fd = openat(dirfd(d), e->d_name, flags);
        if (fd < 0)
            continue;
        /* Only this user's own entries: in a shared directory another user's are none of
         * this process's. */
        struct stat st;
        // The lock attempt does not wait: failure means a process still holds the entry, which
        // then stays. Once gained, the lock is kept until the close below, after the removal.
        if (fstat(fd, &st) == 0 && (directories || S_ISREG(st.st_mode)) &&
            st.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (directories)
                empty_directory(fd);
            unlinkat(dirfd(d), e->d_name, directories ? AT_REMOVEDIR : 0);
        }
        close(fd);
    }
    closedir(d);
}

int util_random_letters(char *out, size_t n)
{
    static const char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    /* splitmix64, seeded once per thread */
    thread_local uint64_t state = 0;
    thread_local bool seeded = false;
    if (!seeded) {
        if (getrandom(&state, sizeof state, 0) != static_cast<ssize_t>(sizeof state))
            return -1;
        seeded = true;
    }
    uint64_t draw = 0;
    for (size_t i = 0; i < n; i++, draw >>= 8) {
        // One 64-bit draw serves eight characters, a byte each, so a new one is made at i = 0, 8,
        // 16 and so on.
        if (i % 8 == 0) {
            uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            draw = z ^ (z >> 31);
        }
        // The 62 characters are counted without the terminator: byte 200 gives 200 % 62 = 14, the
        // letter "O".
        out[i] = letters[(draw & 0xff) % (sizeof letters - 1)];
    }
    return 0;
}
