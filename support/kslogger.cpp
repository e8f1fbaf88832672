/* Logging of numbered catalogue messages to syslog and to an optional log file. */
#include "support/kslogger.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pthread.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

#include "support/ksutil.h"

const int __kslog_syslogmapping[KSLOG_LEVEL_COUNT] = {LOG_INFO, LOG_ERR, LOG_WARNING,
                                                       LOG_NOTICE, LOG_DEBUG};

const char *const __kslog_errorstring[KSLOG_LEVEL_COUNT] = {"ALERT", "ERROR", "WARNING", "INFO",
                                                            "DEBUG"};

const char *const __kslog_productstring[KSLOG_PRODUCT_COUNT] = {
    "KSAV", "KSMS", "KSFS", "KSWS", "KSMG", "KSGW", "KSUP",
    "KSRT", "KSPL", "KSST", "KSCON", "KSNT", "KSDB"};

/* Version marker that tools find in the binary. */
extern "C" __attribute__((used)) const char kslog_version_marker[] = "KsLoGgErVeRsIoN=1.32.0";

static const unsigned KSLOG_WARNED_USER = 0x1;
static const unsigned KSLOG_WARNED_GROUP = 0x2;
static const mode_t KSLOG_FILE_MODE = 0660;
static const size_t KSLOG_RECORD_BUFFER = 2048;
static const size_t KSLOG_RECORD_HEADER = 12;

struct kslog_handle {
    unsigned int product;
    int facility;
    unsigned int threshold; /* level * 16 */
    unsigned int debug_sublevel;
    char *path;
    char *ident;
    char host[257];
    char *user;
    char *group;
    const ksmres_catalogue *catalogue;
    ksmres_catalogue *owned_catalogue;
    std::atomic<unsigned> warned;
    int record_fd;
    kslog_output_fn callback;
    /* The log file kept open from the open on: lines are written through it only while
     * the process has no descriptor to open the file with, so that the errors of such
     * an outage still reach the file. -1 without a file. */
    int fallback_fd;
    dev_t fallback_dev; /* what fallback_fd named when opened: a child process that */
    ino_t fallback_ino; /* closed it may have the number for another file since */
};

/* syslog keeps the ident pointer given to openlog, and openlog/closelog act on the
 * process's one connection. Idents therefore live for the process (one copy each), and
 * closelog waits for the last open logger, so a logger replaced on reload can close
 * while its successor keeps logging. */
struct ident_node {
    ident_node *next;
    char *text;
};
static std::mutex syslog_mutex;
static ident_node *syslog_idents = nullptr;
static unsigned syslog_open_count = 0;

/* Serialises log-file writes of this process: the file lock below belongs to the whole
 * process, so it keeps out other processes but not other threads. */
static std::mutex logfile_mutex;

/* A child forked while another thread was logging would inherit these locks held by a
 * thread it does not have; it starts with fresh ones instead. */
static void reset_locks_in_child()
{
    new (&logfile_mutex) std::mutex();
    new (&syslog_mutex) std::mutex();
}

static pthread_once_t atfork_once = PTHREAD_ONCE_INIT;

static void register_atfork()
{
    pthread_atfork(nullptr, nullptr, reset_locks_in_child);
}

static const char *intern_ident(const char *ident)
{
    for (ident_node *node = syslog_idents; node != nullptr; node = node->next)
        if (strcmp(node->text, ident) == 0)
            return node->text;
    ident_node *node = static_cast<ident_node *>(malloc(sizeof(ident_node)));
    if (node == nullptr)
        return nullptr;
    node->text = strdup(ident);
    if (node->text == nullptr) {
        free(node);
        return nullptr;
    }
    node->next = syslog_idents;
    syslog_idents = node;
    return node->text;
}

static bool syslog_attach(const char *ident, int facility)
{
    std::lock_guard<std::mutex> guard(syslog_mutex);
    const char *kept = intern_ident(ident);
    if (kept == nullptr)
        return false;
    openlog(kept, LOG_PID, facility);
    syslog_open_count++;
    return true;
}

static void syslog_detach()
{
    std::lock_guard<std::mutex> guard(syslog_mutex);
    if (syslog_open_count > 0 && --syslog_open_count == 0)
        closelog();
}

/* The facility goes with every record, so each open logger keeps its own. */
static void log_syslog(const kslog_handle *h, int priority, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
static void log_syslog(const kslog_handle *h, int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsyslog(LOG_MAKEPRI(h->facility & LOG_FACMASK, priority), format, ap);
    va_end(ap);
}

static void warn_once(kslog_handle *h, unsigned bit, const char *format, const char *name)
    __attribute__((format(printf, 3, 0)));
static void warn_once(kslog_handle *h, unsigned bit, const char *format, const char *name)
{
    if ((h->warned.fetch_or(bit) & bit) == 0)
        log_syslog(h, __kslog_syslogmapping[KSLOG_WARNING], format, name);
}

/* A whole decimal number that fits an id; -1 otherwise. */
static long parse_id(const char *name)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(name, &end, 10);
    if (errno != 0 || end == name || *end != '\0' || v < 0 || v >= static_cast<long>(UINT32_MAX))
        return -1;
    return v;
}

static bool kslog_lookup_uid(kslog_handle *h, const char *name, uid_t *uid)
{
    if (name == nullptr || *name == '\0')
        return false;
    char buffer[16384];
    struct passwd entry;
    struct passwd *found = nullptr;
    if (getpwnam_r(name, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        *uid = found->pw_uid;
        return true;
    }
    long v = parse_id(name);
    if (v >= 0) {
        *uid = static_cast<uid_t>(v);
        return true;
    }
    warn_once(h, KSLOG_WARNED_USER, "warning: invalid user name or UID: \"%s\"", name);
    return false;
}

static bool kslog_lookup_gid(kslog_handle *h, const char *name, gid_t *gid)
{
    if (name == nullptr || *name == '\0')
        return false;
    char buffer[16384];
    struct group entry;
    struct group *found = nullptr;
    if (getgrnam_r(name, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        *gid = found->gr_gid;
        return true;
    }
    long v = parse_id(name);
    if (v >= 0) {
        *gid = static_cast<gid_t>(v);
        return true;
    }
    warn_once(h, KSLOG_WARNED_GROUP, "warning: invalid group name or GID: \"%s\"", name);
    return false;
}

/* Opens the log file for appending, creating it when missing, never through a
 * symbolic link, and without blocking on a FIFO that has no reader. -1 with errno. */
static int open_logfile(const char *path)
{
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                  KSLOG_FILE_MODE);
    if (fd < 0)
        return -1;
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

/* Exclusive lock on the whole file, as lockf takes it from offset 0, so other processes
 * that lock the file with lockf or fcntl wait for us and we for them. */
static int lock_file(int fd, short type)
{
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    int rc;
    do {
        rc = fcntl(fd, type == F_UNLCK ? F_SETLK : F_SETLKW, &fl);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

/* Creates the log file when missing and, when user and group both resolve, gives it
 * that owner and mode 0660 through its descriptor. 0, or 1 when it cannot be opened.
 * Called with logfile_mutex held. */
static int kslog_prepare_logfile(kslog_handle *h)
{
    uid_t uid = 0;
    gid_t gid = 0;
    bool have_uid = kslog_lookup_uid(h, h->user, &uid);
    bool have_gid = kslog_lookup_gid(h, h->group, &gid);
    int fd = open_logfile(h->path);
    if (fd < 0)
        return 1;
    struct stat st;
    /* Only a regular file is ours to hand over: never a device or FIFO named as log. */
    if (have_uid && have_gid && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        lock_file(fd, F_WRLCK);
        if (fchown(fd, uid, gid) != 0 || fchmod(fd, KSLOG_FILE_MODE) != 0) {
            /* The file stays usable with its current owner; the next preparation
             * tries again. */
        }
        lock_file(fd, F_UNLCK);
    }
    close(fd);
    return 0;
}

static void format_date(char *out, size_t size)
{
    out[0] = '\0';
    time_t now = time(nullptr);
    struct tm tm;
    if (now == static_cast<time_t>(-1) || localtime_r(&now, &tm) == nullptr)
        return;
    if (strftime(out, size, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        out[0] = '\0';
}

/* Writes len bytes at once and goes on after an interruption or a partial write. */
static bool write_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t w = write(fd, data, len);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        len -= static_cast<size_t>(w);
    }
    return true;
}

/* Writes one line to the log file under the file lock. Called with logfile_mutex held. */
static int append_line(kslog_handle *h, const char *date, unsigned level, const char *text)
{
    int fd = open_logfile(h->path);
    /* Out of descriptors: the file kept open takes the line, as long as the number
     * still names that file. */
    int open_errno = errno;
    struct stat st;
    bool kept = fd < 0 && (open_errno == EMFILE || open_errno == ENFILE) &&
                h->fallback_fd >= 0 && fstat(h->fallback_fd, &st) == 0 &&
                st.st_dev == h->fallback_dev && st.st_ino == h->fallback_ino;
    if (kept)
        fd = h->fallback_fd;
    errno = open_errno;
    if (fd < 0) {
        log_syslog(h, __kslog_syslogmapping[KSLOG_WARNING],
                   "warning: unable to open log file \"%s\", reason: %s\n", h->path,
                   strerror(errno));
        return -1;
    }
    if (lock_file(fd, F_WRLCK) != 0) {
        if (!kept)
            close(fd);
        log_syslog(h, __kslog_syslogmapping[KSLOG_WARNING], "warning: unable to lock file \"%s\"",
                   h->path);
        return -1;
    }
    /* Built in full and written at once, so a long text reaches the file whole. */
    char *line = nullptr;
    int len = asprintf(&line, "%s %s %s[%lu]: %s: %s %s\n", date, h->host, h->ident,
                       static_cast<unsigned long>(getpid()), __kslog_productstring[h->product],
                       __kslog_errorstring[level], text);
    int rc = len > 0 && write_all(fd, line, static_cast<size_t>(len)) ? 0 : -1;
    if (len >= 0)
        free(line);
    lock_file(fd, F_UNLCK);
    if (!kept)
        close(fd);
    return rc;
}

/* Every line is cleaned for the catalogue's character set, the one its texts are written
 * in: line ends become blanks, and control characters from a peer's value (a terminal
 * escape, a C1 CSI) and bytes that are no character of that set are written as "\xHH",
 * so that no value from the wire acts on a terminal or a reader of the log. */
static int kslog_write_text(kslog_handle *h, unsigned level, const char *raw)
{
    char *text = ksutil_clean_text(raw, h->catalogue->charset);
    if (text == nullptr)
        return -1;
    log_syslog(h, __kslog_syslogmapping[level], "%s", text);
    int rc = 0;
    if (h->path != nullptr) {
        char date[64];
        format_date(date, sizeof date);
        std::lock_guard<std::mutex> guard(logfile_mutex);
        if (access(h->path, R_OK | W_OK) != 0 && kslog_prepare_logfile(h) != 0)
            rc = -1;
        else
            rc = append_line(h, date, level, text);
    }
    free(text);
    return rc;
}

static void put_le16(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

static void put_le32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

/* Writes the header and the arguments as one record, retrying interruptions and
 * continuing partial writes; errors are ignored. */
static void write_record(int fd, unsigned level, uint32_t msgid, const unsigned char *args,
                         size_t len)
{
    /* The length field is 16 bits; a longer record would garble every record behind
     * it for the reader, so it is left out. */
    if (len > 0xFFFF - 10)
        return;
    unsigned char header[KSLOG_RECORD_HEADER];
    put_le16(header, static_cast<uint32_t>(10 + len));
    put_le16(header + 2, level);
    put_le32(header + 4, static_cast<uint32_t>(time(nullptr)));
    put_le32(header + 8, msgid);
    struct iovec iov[2];
    iov[0].iov_base = header;
    iov[0].iov_len = sizeof header;
    iov[1].iov_base = const_cast<unsigned char *>(args);
    iov[1].iov_len = len;
    struct iovec *cur = iov;
    int count = 2;
    while (count > 0) {
        ssize_t w = writev(fd, cur, count);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        size_t done = static_cast<size_t>(w);
        while (count > 0 && done >= cur->iov_len) {
            done -= cur->iov_len;
            cur++;
            count--;
        }
        if (count > 0) {
            cur->iov_base = static_cast<unsigned char *>(cur->iov_base) + done;
            cur->iov_len -= done;
        }
    }
}

/* Record descriptor and output callback, both fed with the serialized arguments. */
static void emit_serialized(kslog_handle *h, unsigned level, uint32_t msgid,
                            const ksmres_args *args)
{
    if (h->record_fd < 0 && h->callback == nullptr)
        return;
    unsigned char stack_buffer[KSLOG_RECORD_BUFFER];
    unsigned char *bytes = stack_buffer;
    unsigned char *heap = nullptr;
    size_t size = sizeof stack_buffer;
    if (args == nullptr) {
        bytes[0] = 0;
        bytes[1] = 0;
        size = 2;
    } else {
        int rc = ksmres_args_serialize(args, bytes, &size);
        if (rc == -2) {
            heap = static_cast<unsigned char *>(malloc(size));
            if (heap == nullptr)
                return;
            bytes = heap;
            rc = ksmres_args_serialize(args, bytes, &size);
        }
        if (rc != 0) {
            free(heap);
            return;
        }
    }
    if (h->record_fd >= 0)
        write_record(h->record_fd, level, msgid, bytes, size);
    if (h->callback != nullptr)
        h->callback(static_cast<int>(level), msgid, h->catalogue, bytes, size);
    free(heap);
}

int kslog_level_enabled(const kslog_handle *handle, unsigned int level, unsigned int sublevel)
{
    if (handle == nullptr || level >= KSLOG_LEVEL_COUNT)
        return 0;
    unsigned sub = sublevel > KSLOG_MAX_SUBLEVEL ? KSLOG_MAX_SUBLEVEL : sublevel;
    return level * 16 + sub <= handle->threshold + handle->debug_sublevel ? 1 : 0;
}

int kslog_log_args(kslog_handle *handle, unsigned int level, unsigned int sublevel,
                   uint32_t msgid, const ksmres_args *args)
{
    if (handle == nullptr)
        return -1;
    if (!kslog_level_enabled(handle, level, sublevel))
        return 0;
    emit_serialized(handle, level, msgid, args);
    char *text = nullptr;
    int rc = ksmres_format(handle->catalogue, msgid, &text, 0, args);
    if ((rc < 0 && rc != KSMRES_EARGCOUNT) || text == nullptr) {
        ksmres_free(text);
        return -1;
    }
    rc = kslog_write_text(handle, level, text);
    ksmres_free(text);
    return rc;
}

int kslog_log(kslog_handle *handle, unsigned int level, unsigned int sublevel, uint32_t msgid,
              int nargs, va_list ap)
{
    if (handle == nullptr)
        return -1;
    if (!kslog_level_enabled(handle, level, sublevel))
        return 0;
    ksmres_args *args = ksmres_args_from_va(nargs, ap);
    if (args == nullptr)
        return -1;
    int rc = kslog_log_args(handle, level, sublevel, msgid, args);
    ksmres_args_free(args);
    return rc;
}

int kslog_logf(kslog_handle *handle, unsigned int level, unsigned int sublevel, uint32_t msgid,
               int nargs, ...)
{
    va_list ap;
    va_start(ap, nargs);
    int rc = kslog_log(handle, level, sublevel, msgid, nargs, ap);
    va_end(ap);
    return rc;
}

static void free_file_settings(kslog_handle *h)
{
    if (h->fallback_fd >= 0)
        close(h->fallback_fd);
    h->fallback_fd = -1;
    free(h->path);
    free(h->user);
    free(h->group);
    h->path = nullptr;
    h->user = nullptr;
    h->group = nullptr;
}

static char *copy_optional(const char *text, bool *ok)
{
    if (text == nullptr)
        return nullptr;
    char *copy = strdup(text);
    if (copy == nullptr)
        *ok = false;
    return copy;
}

/* Prepares the log file and keeps it open for writes while no descriptor is free. 0,
 * or 1 when it cannot be opened. Called with logfile_mutex held. */
static int kslog_attach_logfile(kslog_handle *h)
{
    if (kslog_prepare_logfile(h) != 0)
        return 1;
    if (h->fallback_fd >= 0)
        close(h->fallback_fd);
    h->fallback_fd = open_logfile(h->path);
    struct stat st;
    if (h->fallback_fd >= 0 && fstat(h->fallback_fd, &st) == 0) {
        h->fallback_dev = st.st_dev;
        h->fallback_ino = st.st_ino;
    } else if (h->fallback_fd >= 0) {
        close(h->fallback_fd);
        h->fallback_fd = -1;
    }
    return 0;
}

/* Replaces path, user and group with copies. false (nothing changed) without memory. */
static bool set_file_settings(kslog_handle *h, const char *path, const char *user,
                              const char *group)
{
    bool ok = true;
    char *p = copy_optional(path, &ok);
    char *u = copy_optional(user, &ok);
    char *g = copy_optional(group, &ok);
    if (!ok) {
        free(p);
        free(u);
        free(g);
        return false;
    }
    free_file_settings(h);
    h->path = p;
    h->user = u;
    h->group = g;
    return true;
}

static void free_handle(kslog_handle *h)
{
    free_file_settings(h);
    free(h->ident);
    delete h;
}

int kslog_open(kslog_handle **handle, unsigned int product, const char *ident,
               const char *logfile, const ksmres_catalogue *catalogue, int facility,
               unsigned int level, unsigned int sublevel, const char *user, const char *group)
{
    if (handle == nullptr || *handle != nullptr || product >= KSLOG_PRODUCT_COUNT ||
        catalogue == nullptr || ident == nullptr || *ident == '\0')
        return -1;
    pthread_once(&atfork_once, register_atfork);
    kslog_handle *h = new (std::nothrow) kslog_handle();
    if (h == nullptr)
        return -1;
    h->record_fd = -1;
    h->fallback_fd = -1;
    h->callback = nullptr;
    h->owned_catalogue = nullptr;
    h->warned = 0;
    if (gethostname(h->host, 256) != 0)
        strcpy(h->host, "localhost");
    h->host[256] = '\0';
    h->product = product;
    h->facility = facility;
    h->threshold = (level > KSLOG_DEBUG ? static_cast<unsigned>(KSLOG_DEBUG) : level) * 16;
    h->debug_sublevel = sublevel > KSLOG_MAX_SUBLEVEL ? KSLOG_MAX_SUBLEVEL : sublevel;
    h->catalogue = catalogue;
    h->ident = strdup(ident);
    if (h->ident == nullptr || !syslog_attach(h->ident, facility)) {
        free_handle(h);
        return -1;
    }
    *handle = h;
    if (logfile == nullptr || *logfile == '\0')
        return 0;
    if (!set_file_settings(h, logfile, user, group))
        return -4;
    std::lock_guard<std::mutex> guard(logfile_mutex);
    return kslog_attach_logfile(h) == 0 ? 0 : -4;
}

int kslog_open_with_catalogue(kslog_handle **handle, unsigned int product, const char *ident,
                              const char *logfile, const char *name, const char *file,
                              const char *charset, int facility, unsigned int level,
                              unsigned int sublevel, const char *user, const char *group)
{
    if (handle == nullptr || *handle != nullptr || name == nullptr)
        return -1;
    ksmres_catalogue *catalogue = nullptr;
    int rc = file != nullptr ? ksmres_load_embedded(name, file, &catalogue, charset)
                             : ksmres_load_file(name, &catalogue);
    if (rc != 0 || catalogue == nullptr)
        return -2;
    rc = kslog_open(handle, product, ident, logfile, catalogue, facility, level, sublevel, user,
                    group);
    if (*handle == nullptr) {
        ksmres_close(catalogue);
        return rc;
    }
    (*handle)->owned_catalogue = catalogue;
    return rc;
}

int kslog_open_with_catalogue_file(kslog_handle **handle, unsigned int product,
                                   const char *ident, const char *logfile, const char *name,
                                   int facility, unsigned int level, unsigned int sublevel,
                                   const char *user, const char *group)
{
    return kslog_open_with_catalogue(handle, product, ident, logfile, name, nullptr, nullptr,
                                     facility, level, sublevel, user, group);
}

int kslog_set_option(kslog_handle *handle, int option, int enable, const void *value)
{
    if (handle == nullptr)
        return -1;
    switch (option) {
    case KSLOG_OPTION_RECORD_FD: {
        if (enable == 0) {
            handle->record_fd = -1;
            return 0;
        }
        if (value == nullptr)
            return -1;
        int fd = *static_cast<const int *>(value);
        if (fd < 0)
            return -1;
        handle->record_fd = fd;
        return 0;
    }
    case KSLOG_OPTION_LOGFILE: {
        std::lock_guard<std::mutex> guard(logfile_mutex);
        if (enable == 0) {
            free_file_settings(handle);
            return 0;
        }
        if (value == nullptr)
            return -1;
        const kslog_logfile_option *file = static_cast<const kslog_logfile_option *>(value);
        if (file->path == nullptr || *file->path == '\0')
            return -1;
        if (!set_file_settings(handle, file->path, file->user, file->group))
            return -1;
        return kslog_attach_logfile(handle) == 0 ? 0 : -1;
    }
    case KSLOG_OPTION_CALLBACK: {
        if (enable == 0) {
            handle->callback = nullptr;
            return 0;
        }
        if (value == nullptr)
            return -1;
        kslog_output_fn fn = *static_cast<const kslog_output_fn *>(value);
        if (fn == nullptr)
            return -1;
        handle->callback = fn;
        return 0;
    }
    default:
        return -1;
    }
}

int kslog_close(kslog_handle **handle)
{
    if (handle == nullptr || *handle == nullptr)
        return -1;
    kslog_handle *h = *handle;
    {
        /* Closing a descriptor of the file drops this process's lock on it: never while
         * another logger writes under that lock. */
        std::lock_guard<std::mutex> guard(logfile_mutex);
        if (h->fallback_fd >= 0)
            close(h->fallback_fd);
        h->fallback_fd = -1;
    }
    if (h->owned_catalogue != nullptr)
        ksmres_close(h->owned_catalogue);
    syslog_detach();
    free_handle(h);
    *handle = nullptr;
    return 0;
}
