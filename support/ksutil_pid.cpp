/* Process-id files and process-id directories through which cooperating daemons find each other. */
#include "support/ksutil_pid.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

// Writes, reads and removes small per-process files, and keeps a configuration of directories in
// which to look for them. A daemon publishes itself with ksutil_pidfile_write; others register
// directories with ksutil_piddir_add, list running peers with ksutil_piddir_getprocesses and thin
// that list with ksutil_piddir_remove_foreground. Both scans copy the directory list under
// group_lock, then parse each file through read_record and apply_line without holding the lock. A
// scan also deletes files whose process is gone, so listing changes the disk. The configuration
// lives in process-wide variables until ksutil_piddir_free.
struct piddir_group {
    char *name;
    // The configuration files are read back only by ksutil_piddir_dump, while the directories also
    // drive the process scans through search_dirs.
    ksutil_strlist *confs;
    ksutil_strlist *dirs;
    piddir_group *next;
};

// Guards groups, selected and selected_value. It is not recursive, so code that already holds it
// must call select_locked and not ksutil_piddir_select.
std::mutex group_lock;
piddir_group *groups = nullptr;
piddir_group *selected = nullptr;
char *selected_value = nullptr;
// Atomic because ksutil_piddir_unicode reads it without group_lock.
std::atomic<int> unicode_mode{0};

// Leaves out the terminating NUL, so it is 13 and a name plus prefix_len points at the first
// character of the pid.
const size_t prefix_len = sizeof KSUTIL_PIDFILE_PREFIX - 1;
const size_t max_line = 1023;
const size_t max_content = 64 * 1024;

} // namespace

static void out_of_memory()
{
    ks_fputs(KSUTIL_OUT_OF_MEMORY, ks_stderr);
}

// The environment is read once per process, so later changes to DIAG_PIDDIR have no effect. "yes",
// "y" and a whole non-zero number such as "1" turn the output on; "0", "2x" and an empty value
// leave it off.
static bool diag_on()
{
    static std::once_flag once;
    static bool on = false;
    std::call_once(once, [] {
        const char *v = getenv("DIAG_PIDDIR");
        if (v == nullptr)
            return;
        if (strcasecmp(v, "yes") == 0 || strcasecmp(v, "y") == 0) {
            on = true;
            return;
        }
        char *end = nullptr;
        long n = strtol(v, &end, 10);
        on = end != v && *end == '\0' && n != 0;
    });
    return on;
}

// The prefix is joined to the format at compile time, so the first argument must be a string
// literal. The arguments are not evaluated while diagnostics are off, so they must not have side
// effects the code relies on.
#define DIAG(...)                                                                          \
    do {                                                                                   \
        if (diag_on())                                                                     \
            ks_fprintf(ks_stderr, "DIAG PIDDIR: " __VA_ARGS__);                            \
    } while (0)

/* "<directory>/" (a "/" added when missing), a new heap string. */
static char *dir_with_slash(const char *directory)
{
    // An empty directory would turn into "/", the root, which is why the callers filter out empty
    // names beforehand. The result is the caller's to free.
    size_t n = strlen(directory);
    char *d = nullptr;
    if (asprintf(&d, "%s%s", directory, n > 0 && directory[n - 1] == '/' ? "" : "/") < 0)
        return nullptr;
    return d;
}

/* A whole decimal pid that names a process (1 to INT_MAX); 0 otherwise. */
static long decimal_pid(const char *text)
{
    if (text[0] == '\0')
        return 0;
    long v = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return 0;
        v = v * 10 + (*p - '0');
        // Testing after each digit ends the loop as soon as the limit is passed: "2147483648"
        // gives 0 at its tenth digit. Signs, blanks and hex are refused too, so a caller can pass
        // any positive result to kill without addressing a process group.
        if (v > INT_MAX)
            return 0;
    }
    return v;
}

/* The pid of a temporary name "<prefix><pid>.XXXXXX" that ksutil_pidfile_write
 * renames into place (name without the prefix); 0 for any other name. */
static long temporary_pid(const char *name)
{
    // For "1234.a1B2c3" the dot is at index 4, the six characters behind it are all alphanumeric,
    // and "1234" is copied out and parsed to 1234. The suffix length must match the XXXXXX
    // template in ksutil_pidfile_write, or leftovers are no longer recognised.
    const char *dot = strchr(name, '.');
    if (dot == nullptr || dot == name || strlen(dot + 1) != 6)
        return 0;
    for (const char *p = dot + 1; *p != '\0'; p++) {
        if (!isalnum(static_cast<unsigned char>(*p)))
            return 0;
    }
    char number[16];
    size_t n = size_t(dot - name);
    if (n >= sizeof number)
        return 0;
    memcpy(number, name, n);
    number[n] = '\0';
    return decimal_pid(number);
}

/* ---- process-id files ---- */

int ksutil_pidfile_write(const char *directory, pid_t pid, const char *executable,
                         int foreground)
{
    if (directory == nullptr || directory[0] == '\0' || pid <= 0) {
        errno = EINVAL;
        return -1;
    }
    if (executable == nullptr)
        executable = "";
    /* A line break in the path would let it add lines of its own ("uid:0"). */
    if (strpbrk(executable, "\r\n") != nullptr) {
        errno = EINVAL;
        return -1;
    }
    char *dir = dir_with_slash(directory);
    char *path = nullptr, *temp = nullptr;
    // The test of dir comes first so that asprintf never formats a null pointer. After a failed
    // asprintf the content of its target can't be relied on, so the pointer is reset before the
    // shared cleanup below frees it.
    if (dir == nullptr ||
        asprintf(&path, "%s%s%lu", dir, KSUTIL_PIDFILE_PREFIX, (unsigned long)pid) < 0)
        path = nullptr;
    if (path != nullptr && asprintf(&temp, "%s.XXXXXX", path) < 0)
        temp = nullptr;
    free(dir);
    if (path == nullptr || temp == nullptr) {
        free(path);
        out_of_memory();
        errno = ENOMEM;
        return -1;
    }

    int rc = -1;
    // The temporary file is in the target directory, hence on the same file system, which rename
    // needs to replace the old file in one step.
    int fd = mkostemp(temp, O_CLOEXEC);
    if (fd >= 0) {
        // fchmod sets the mode exactly, whatever the umask took away at creation. The descriptor
        // is closed by hand only when no stream took it over; otherwise ks_fclose ends its use.
        ks_stream *stream = fchmod(fd, 0600) == 0 ? ks_fdopen(fd, "w") : nullptr;
        if (stream == nullptr) {
            close(fd);
        } else {
            // The uid is written twice, in decimal and as eight hex digits, high byte first. For
            // uid 1000 (0x3e8) the lines are "uid:1000" and "uidblob:BLB1000003e8"; apply_line
            // prefers the second.
            unsigned long uid = (unsigned long)getuid();
            unsigned u = unsigned(uid);
            // The chain stops at the first short write, and ok then keeps the incomplete file from
            // being renamed over a good one.
            bool ok = ks_fprintf(stream, "uid:%lu\n", uid) > 0 &&
                      ks_fprintf(stream, "uidblob:BLB1%02x%02x%02x%02x\n", (u >> 24) & 0xff,
                                 (u >> 16) & 0xff, (u >> 8) & 0xff, u & 0xff) > 0 &&
                      ks_fprintf(stream, "int:%s\n", KSUTIL_PIDDIR_PRODUCT) > 0 &&
                      ks_fputs("exe:", stream) == 4 &&
                      (executable[0] == '\0' ||
                       ks_fputs(executable, stream) == int(strlen(executable))) &&
                      ks_fputs("\n", stream) == 1 &&
                      (foreground == 0 || ks_fprintf(stream, "fg:%d\n", foreground) > 0);
            // A successful close must not hide the errno of an earlier failed write, so it is put
            // back; when the close itself fails, its own errno stands and the file counts as
            // failed.
            int err = errno;
            if (ks_fclose(stream) != 0)
                ok = false;
            else
                errno = err;
            if (ok && rename(temp, path) == 0)
                rc = 0;
        }
        if (rc != 0) {
            // unlink may change errno, and the caller needs the reason of the original failure.
            int err = errno;
            unlink(temp);
            errno = err;
        }
    }
    free(temp);
    free(path);
    return rc;
}

// Builds the name exactly as ksutil_pidfile_write does, so the two formats must change together. A
// file that is already gone is reported as -1 with ENOENT.
int ksutil_pidfile_remove(const char *directory, pid_t pid)
{
    if (directory == nullptr || directory[0] == '\0' || pid <= 0) {
        errno = EINVAL;
        return -1;
    }
    char *dir = dir_with_slash(directory);
    char *path = nullptr;
    if (dir == nullptr ||
        asprintf(&path, "%s%s%lu", dir, KSUTIL_PIDFILE_PREFIX, (unsigned long)pid) < 0) {
        free(dir);
        out_of_memory();
        errno = ENOMEM;
        return -1;
    }
    free(dir);
    int rc = unlink(path);
    free(path);
    return rc;
}

// Works in place and returns a pointer into s, so the result must not be freed and lives only as
// long as the buffer. A string of blanks becomes "".
static char *trim(char *s)
{
    while (isspace(static_cast<unsigned char>(*s)))
        s++;
    size_t n = strlen(s);
    while (n > 0 && isspace(static_cast<unsigned char>(s[n - 1])))
        n--;
    s[n] = '\0';
    return s;
}

/* Applies one "key:value" line to the record. */
static void apply_line(char *line, ksutil_pidrec *rec, bool *have_blob)
{
    // Only the first colon splits the line, so a value may contain more of them. Unknown keys,
    // "exe" among them, fall through without effect.
    char *colon = strchr(line, ':');
    if (colon == nullptr)
        return;
    *colon = '\0';
    const char *key = trim(line);
    char *value = trim(colon + 1);
    if (strcasecmp(key, "uid") == 0) {
        // The blob wins in either order: a "uid" line after it is ignored here, and one before it
        // is overwritten below.
        if (*have_blob)
            return;
        char *end = nullptr;
        errno = 0;
        unsigned long v = strtoul(value, &end, 10);
        // strtoul accepts a minus sign and wraps the number round, so "-1" has to be refused by
        // its first character. A rejected value leaves the uid as it was.
        if (end != value && *end == '\0' && errno == 0 && value[0] != '-' && v <= UINT_MAX)
            rec->uid = long(v);
    } else if (strcasecmp(key, "uidblob") == 0) {
        // Four characters of tag and eight hex digits make 12. "BLB1000003e8" yields 0x000003e8,
        // which is 1000; one bad digit discards the whole line before the record is touched.
        if (strlen(value) != 12 || strncmp(value, "BLB1", 4) != 0)
            return;
        unsigned long v = 0;
        for (int i = 4; i < 12; i++) {
            int d = ksutil_hex_value(value[i]);
            if (d < 0)
                return;
            v = v * 16 + unsigned(d);
        }
        rec->uid = long(v);
        *have_blob = true;
    } else if (strcasecmp(key, "int") == 0) {
        // Names longer than 63 characters are cut to fit, and the comparisons in the scans then
        // see the cut name. The -1 marks that the line was present, even with an empty value.
        snprintf(rec->iface_name, sizeof rec->iface_name, "%s", value);
        rec->iface = -1;
    } else if (strcasecmp(key, "fg") == 0) {
        char *end = nullptr;
        long v = strtol(value, &end, 10);
        if (end != value && *end == '\0' && v >= INT_MIN && v <= INT_MAX)
            rec->fg = int(v);
    }
}

/* Reads the file at path into rec (whose pid is already set). Only regular files are
 * read, never through a symbolic link and never waiting on a FIFO planted in a shared
 * directory. 0, or -1 when the file cannot be opened. */
static int read_record(const char *path, ksutil_pidrec *rec)
{
    // The defaults are set before the file is opened, so a record reused by the caller carries
    // nothing over. A file without any known line still succeeds and keeps uid -1.
    rec->uid = -1;
    rec->iface = KSUTIL_PIDREC_ANY_IFACE;
    rec->fg = 0;
    rec->iface_name[0] = '\0';
    // O_NONBLOCK lets the open of a FIFO return at once, so that the check below can reject it.
    // That check uses fstat on the open descriptor, so it judges the very file that will be read,
    // even if the name is replaced meanwhile.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    ks_stream *stream = ks_fdopen(fd, "r");
    if (stream == nullptr) {
        close(fd);
        return -1;
    }
    char buf[max_line + 1];
    bool have_blob = false, in_long_line = false;
    size_t total = 0;
    while (total < max_content && ks_fgets(buf, sizeof buf, stream) != nullptr) {
        size_t n = strlen(buf);
        total += n;
        bool complete = n > 0 && buf[n - 1] == '\n';
        // The tail of an overlong line arrives as further chunks and must be dropped, or it could
        // be taken for a line of its own. With 1023 characters before the line break, the first
        // chunk fills the buffer and the second is just the break, which ends the skipping.
        if (in_long_line) {
            in_long_line = !complete;
            continue;
        }
        if (!complete && n == max_line) {
            /* Longer than a line may be: skip it to its end. */
            in_long_line = true;
            continue;
        }
        // A last line without a line break is still applied, provided it is shorter than 1023
        // bytes.
        apply_line(buf, rec, &have_blob);
    }
    ks_fclose(stream);
    return 0;
}

int ksutil_pidfile_read(const char *path, ksutil_pidrec *record)
{
    if (path == nullptr || path[0] == '\0' || record == nullptr)
        return -1;
    const char *slash = strrchr(path, '/');
    const char *base = slash != nullptr ? slash + 1 : path;
    // Ensures at least one character behind the prefix, so the pointer below stays inside the
    // name. Only the length is tested, not the text of the prefix.
    if (strlen(base) < prefix_len + 1)
        return -1;
    const char *number = base + prefix_len;
    char *end = nullptr;
    errno = 0;
    // Base 0 reads "0x1f" as 31 and "010" as 8, unlike decimal_pid, which the directory scans use
    // and which takes "010" as 10.
    long long pid = strtoll(number, &end, 0);
    if (end == number || *end != '\0' || errno != 0 || pid <= 0 || pid > INT_MAX)
        return -1;
    record->pid = long(pid);
    return read_record(path, record);
}

ksutil_strlist *ksutil_pidfile_names(const ksutil_strlist *list)
{
    ksutil_strlist *out = nullptr;
    for (; list != nullptr; list = list->next) {
        const char *slash = strrchr(list->text, '/');
        const char *base = slash != nullptr ? slash + 1 : list->text;
        // The prefix is optional, so both "/run/.pid_quellor_4242" and a plain "4242" give "4242".
        // Temporary names fail the number test because of their dot.
        if (strncasecmp(base, KSUTIL_PIDFILE_PREFIX, prefix_len) == 0)
            base += prefix_len;
        if (decimal_pid(base) > 0)
            ksutil_strlist_append(&out, base);
    }
    return out;
}

/* ---- groups ---- */

static piddir_group *select_locked()
{
    // The caller must hold group_lock. Groups are created only here and under one fixed name, so
    // the list has at most one element; calling this again just selects it once more.
    for (piddir_group *g = groups; g != nullptr; g = g->next) {
        if (strcmp(g->name, KSUTIL_PIDDIR_PRODUCT) == 0)
            return selected = g;
    }
    piddir_group *g = static_cast<piddir_group *>(calloc(1, sizeof *g));
    char *name = strdup(KSUTIL_PIDDIR_PRODUCT);
    if (g == nullptr || name == nullptr) {
        free(g);
        free(name);
        out_of_memory();
        return nullptr;
    }
    g->name = name;
    piddir_group **tail = &groups;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = g;
    return selected = g;
}

int ksutil_piddir_select(const char *name, const char *value)
{
    std::lock_guard<std::mutex> guard(group_lock);
    DIAG("select [%s] value [%s]\n", name != nullptr ? name : "",
         value != nullptr ? value : "");
    if (select_locked() == nullptr)
        return -1;
    if (value != nullptr && value[0] != '\0') {
        // The copy is made before the old value is freed, so running out of memory leaves both the
        // earlier value and the earlier mode in force. An empty value changes neither.
        char *copy = strdup(value);
        if (copy == nullptr) {
            out_of_memory();
            return -1;
        }
        free(selected_value);
        selected_value = copy;
        unicode_mode = strcasecmp(value, "unicode") == 0;
    }
    return 0;
}

static int add_entries(bool confs, const char *first, va_list ap)
{
    std::lock_guard<std::mutex> guard(group_lock);
    // Calls select_locked directly since group_lock is already held; going through
    // ksutil_piddir_select would deadlock.
    if (selected == nullptr && select_locked() == nullptr)
        return -1;
    int rc = 0;
    // The first entry is the named parameter and the rest come from ap, so a null first entry ends
    // the loop before va_arg is used. A failed entry is remembered in rc, but the ones after it
    // are still added.
    for (const char *entry = first; entry != nullptr; entry = va_arg(ap, const char *)) {
        if (entry[0] == '\0')
            continue;
        DIAG("add %s [%s]\n", confs ? "conf" : "path", entry);
        if (ksutil_strlist_add_unique(confs ? &selected->confs : &selected->dirs, entry) != 0)
            rc = -1;
    }
    return rc;
}

int ksutil_piddir_add(const char *directory, ...)
{
    va_list ap;
    va_start(ap, directory);
    int rc = add_entries(false, directory, ap);
    va_end(ap);
    return rc;
}

int ksutil_piddir_add_conf(const char *path, ...)
{
    va_list ap;
    va_start(ap, path);
    int rc = add_entries(true, path, ap);
    va_end(ap);
    return rc;
}

void ksutil_piddir_free(void)
{
    std::lock_guard<std::mutex> guard(group_lock);
    while (groups != nullptr) {
        piddir_group *next = groups->next;
        free(groups->name);
        ksutil_strlist_free(&groups->confs);
        ksutil_strlist_free(&groups->dirs);
        free(groups);
        groups = next;
    }
    // Pointed into the list just freed. Clearing it makes the next ksutil_piddir_add create and
    // select a group afresh.
    selected = nullptr;
    free(selected_value);
    selected_value = nullptr;
    unicode_mode = 0;
}

int ksutil_piddir_unicode(void)
{
    // Takes no lock: ksutil_piddir_dump calls ksutil_shell_quote with group_lock held, so locking
    // here would deadlock if the quoting asked for the mode.
    return unicode_mode.load();
}

static int dump_list(ks_stream *stream, const char *prefix, const char *upper,
                     const char *kind, const ksutil_strlist *list)
{
    // The count goes out before the entries, so a shell script can loop from 0 to count - 1. With
    // prefix "X", group "palisar" and two directories the names are X_PALISAR_PATH_COUNT,
    // X_PALISAR_PATH_0 and X_PALISAR_PATH_1.
    int count = 0;
    for (const ksutil_strlist *n = list; n != nullptr; n = n->next)
        count++;
    int rc = ks_fprintf(stream, "%s%s%s%s=%d\n", prefix, "_", upper,
                        strcmp(kind, "PATH") == 0 ? "_PATH_COUNT" : "_CONF_COUNT", count) > 0
                 ? 0
                 : -1;
    int i = 0;
    for (const ksutil_strlist *n = list; n != nullptr; n = n->next, i++) {
        const char *quoted = ksutil_shell_quote(n->text);
        if (quoted == nullptr ||
            ks_fprintf(stream, "%s%s%s%s%d=%s\n", prefix, "_", upper,
                       strcmp(kind, "PATH") == 0 ? "_PATH_" : "_CONF_", i, quoted) <= 0)
            rc = -1;
    }
    return rc;
}

int ksutil_piddir_dump(ks_stream *stream, const char *prefix, const char *temporary_directory)
{
    if (stream == nullptr)
        return -1;
    if (prefix == nullptr)
        prefix = "";
    // Held until the end so that the counts and the numbered entries describe the same state.
    // After the names are joined, a failed write sets rc but the remaining assignments are still
    // attempted.
    std::lock_guard<std::mutex> guard(group_lock);
    ksutil_strlist *names = nullptr;
    for (piddir_group *g = groups; g != nullptr; g = g->next)
        ksutil_strlist_append(&names, g->name);
    char *joined = ksutil_strlist_join(names, nullptr, " ", nullptr);
    ksutil_strlist_free(&names);
    if (joined == nullptr)
        return -1;
    const char *quoted = ksutil_shell_quote(joined);
    int rc = quoted != nullptr &&
                     ks_fprintf(stream, "%s%s=%s\n", prefix, "_PIDDIR_GROUP_NAMES", quoted) > 0
                 ? 0
                 : -1;
    free(joined);
    for (piddir_group *g = groups; g != nullptr; g = g->next) {
        char upper[256];
        size_t i = 0;
        // Shell variable names allow no other characters, hence the "_"; names beyond 255
        // characters are cut.
        for (; g->name[i] != '\0' && i < sizeof upper - 1; i++) {
            unsigned char c = static_cast<unsigned char>(g->name[i]);
            upper[i] = isalnum(c) ? char(toupper(c)) : '_';
        }
        upper[i] = '\0';
        if (dump_list(stream, prefix, upper, "PATH", g->dirs) != 0)
            rc = -1;
        if (dump_list(stream, prefix, upper, "CONF", g->confs) != 0)
            rc = -1;
    }
    if (temporary_directory != nullptr) {
        quoted = ksutil_shell_quote(temporary_directory);
        if (quoted == nullptr ||
            ks_fprintf(stream, "%s%s=%s\n", prefix, "_PIDDIR_TEMP", quoted) <= 0)
            rc = -1;
    }
    return rc;
}

/* ---- listing daemons ---- */

/* A copy of the directories of the group "palisar", after first (when given). */
static ksutil_strlist *search_dirs(const char *first)
{
    ksutil_strlist *dirs = nullptr;
    // Added first, so the caller's directory is scanned before the configured ones, and only once
    // if it is also configured. The lock is held just for the copying, not during the file access
    // that follows.
    if (first != nullptr && first[0] != '\0')
        ksutil_strlist_add_unique(&dirs, first);
    std::lock_guard<std::mutex> guard(group_lock);
    for (piddir_group *g = groups; g != nullptr; g = g->next) {
        if (strcmp(g->name, KSUTIL_PIDDIR_PRODUCT) != 0)
            continue;
        for (const ksutil_strlist *n = g->dirs; n != nullptr; n = n->next)
            ksutil_strlist_add_unique(&dirs, n->text);
    }
    return dirs;
}

/* True (after removing the file) when no process pid exists any more. */
static bool remove_if_stale(const char *path, long pid)
{
    // Signal 0 only tests for existence. EPERM means the process exists but belongs to somebody
    // else, so ESRCH alone counts as gone; treating every error as stale would delete the files of
    // other users' daemons.
    if (kill(pid_t(pid), 0) == 0 || errno != ESRCH)
        return false;
    unlink(path);
    DIAG("stale, removed\n");
    return true;
}

int ksutil_piddir_getprocesses(ksutil_strlist **result, const char *interface, int same_user,
                               const char *extra_directory)
{
    if (result == nullptr || *result != nullptr || interface == nullptr)
        return -1;
    ksutil_strlist *dirs = search_dirs(extra_directory);
    long self = long(getpid());
    long uid = long(getuid());
    int count = 0;
    for (const ksutil_strlist *d = dirs; d != nullptr; d = d->next) {
        char *dir = dir_with_slash(d->text);
        if (dir == nullptr) {
            out_of_memory();
            continue;
        }
        DIR *listing = opendir(dir);
        if (listing == nullptr) {
            free(dir);
            continue;
        }
        struct dirent *entry;
        while ((entry = readdir(listing)) != nullptr) {
            if (strncasecmp(entry->d_name, KSUTIL_PIDFILE_PREFIX, prefix_len) != 0)
                continue;
            long pid = decimal_pid(entry->d_name + prefix_len);
            if (pid <= 0) {
                /* A write killed between creating its temporary file and renaming it
                 * leaves that file behind; once its process is gone nobody renames it. */
                long writer = temporary_pid(entry->d_name + prefix_len);
                // Unlike the check on finished files further down, this one ignores interface and
                // user. A writer that is still alive may be about to rename the file, so it is
                // left alone.
                if (writer > 0 && writer != self && kill(pid_t(writer), 0) != 0 &&
                    errno == ESRCH) {
                    unlinkat(dirfd(listing), entry->d_name, 0);
                    DIAG("stale temporary file [%s%s], removed\n", dir, entry->d_name);
                }
                continue;
            }
            if (pid == self)
                continue;
            char *path = nullptr;
            if (asprintf(&path, "%s%s", dir, entry->d_name) < 0) {
                out_of_memory();
                continue;
            }
            DIAG("PID file [%s]\n", path);
            ksutil_pidrec rec;
            // read_record does not set the pid, so it is taken from the file name.
            rec.pid = pid;
            if (read_record(path, &rec) == 0) {
                DIAG("content pid[%lu], uid[%lu], iface[%d], fg[%d]\n", (unsigned long)rec.pid,
                     (unsigned long)rec.uid, rec.iface, rec.fg);
                // A record without a usable uid holds -1, so it counts as another user's and is
                // listed only when same_user is 0.
                bool user_ok = same_user ? rec.uid == uid : rec.uid != uid;
                // The stale test is last because it deletes: only files that match user and
                // interface are removed here. A record without an "int" line has an empty name and
                // so does not match a non-empty interface.
                if (user_ok && strcasecmp(rec.iface_name, interface) == 0 &&
                    !remove_if_stale(path, pid)) {
                    char text[24];
                    snprintf(text, sizeof text, "%ld", pid);
                    if (ksutil_strlist_add_unique(result, text) == 0)
                        count++;
                }
            }
            free(path);
        }
        closedir(listing);
        free(dir);
    }
    ksutil_strlist_free(&dirs);
    return count;
}

int ksutil_piddir_remove_foreground(const char *interface, ksutil_strlist **list)
{
    if (list == nullptr)
        return -1;
    ksutil_strlist *dirs = search_dirs(nullptr);
    // Ids are collected here first and removed after the loops, because taking entries out of
    // *list while walking it would invalidate n.
    ksutil_strlist *drop = nullptr;
    for (const ksutil_strlist *n = *list; n != nullptr; n = n->next) {
        long pid = decimal_pid(n->text);
        if (pid <= 0)
            continue;
        for (const ksutil_strlist *d = dirs; d != nullptr; d = d->next) {
            char *dir = dir_with_slash(d->text);
            char *path = nullptr;
            if (dir == nullptr ||
                asprintf(&path, "%s%s%ld", dir, KSUTIL_PIDFILE_PREFIX, pid) < 0) {
                free(dir);
                out_of_memory();
                continue;
            }
            free(dir);
            ksutil_pidrec rec;
            rec.pid = pid;
            if (read_record(path, &rec) == 0) {
                DIAG("PID file [%s]\n", path);
                bool matches = interface == nullptr || rec.iface == KSUTIL_PIDREC_ANY_IFACE ||
                               strcasecmp(rec.iface_name, interface) == 0;
                // Here the stale test runs first, so a dead process's file is deleted whatever its
                // interface. Such a file does not cause a drop, even with a foreground flag. The
                // flag counts if any one directory's file sets it.
                if (!remove_if_stale(path, pid) && matches && rec.fg != 0)
                    ksutil_strlist_add_unique(&drop, n->text);
            }
            free(path);
        }
    }
    int dropped = 0;
    for (const ksutil_strlist *n = drop; n != nullptr; n = n->next)
        dropped += ksutil_strlist_remove(list, n->text);
    ksutil_strlist_free(&drop);
    ksutil_strlist_free(&dirs);
    return dropped;
}

void ksutil_piddir_merge(ksutil_strlist **result, ksutil_strlist **list)
{
    if (list == nullptr)
        return;
    // With a null result the entries are just discarded; *list is freed either way, so the caller
    // must not use its old entries afterwards.
    if (result != nullptr) {
        for (const ksutil_strlist *n = *list; n != nullptr; n = n->next)
            ksutil_strlist_add_unique(result, n->text);
    }
    ksutil_strlist_free(list);
}
