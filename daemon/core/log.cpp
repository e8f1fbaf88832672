/* Logging front end: catalogue messages and access lines, and the process logger opened from the options. */
#include "daemon/core/log.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/core/config.h"
#include "daemon/core/msgcat.h"
#include "daemon/core/msgcat_private.h"

namespace {

/* One open logger with the catalogue it formats with. Readers copy the shared pointer
 * before use, so a replaced logger is closed only after its last call returns. */
struct LoggerRef {
    kslog_handle *handle = nullptr;
    std::shared_ptr<const MsgCatalogueRef> catalogue;
    LoggerRef() = default;
    LoggerRef(const LoggerRef &) = delete;
    LoggerRef &operator=(const LoggerRef &) = delete;
    ~LoggerRef()
    {
        if (handle != nullptr)
            kslog_close(&handle);
    }
};

std::shared_ptr<LoggerRef> g_logger;
/* The highest level * 16 + sublevel that the logger in use writes, or -1 while none is
 * open. Log calls read it first, without the lock that loading g_logger takes, so that
 * the many filtered messages of a session cost no shared lock. */
std::atomic<int> g_pass_limit{-1};

/* Installs logger (empty: none) for the log calls. */
void publish(std::shared_ptr<LoggerRef> logger)
{
    int limit = -1;
    for (unsigned level = 0; logger && level < KSLOG_LEVEL_COUNT; level++)
        for (unsigned sub = 0; sub <= KSLOG_MAX_SUBLEVEL; sub++)
            if (kslog_level_enabled(logger->handle, level, sub))
                limit = static_cast<int>(level * 16 + sub);
    /* Raised after the new logger is in place and lowered before, so a message is
     * never filtered by a limit below that of both loggers. */
    if (limit >= g_pass_limit.load()) {
        std::atomic_store(&g_logger, std::move(logger));
        g_pass_limit.store(limit);
    } else {
        g_pass_limit.store(limit);
        std::atomic_store(&g_logger, std::move(logger));
    }
}
/* Serialises open, reopen and close against each other (never taken by log calls). */
std::mutex g_swap_mutex;
char *g_program_path = nullptr;

/* Option texts read for one open; freed with the holder. */
struct OptionTexts {
    std::string log_file;
    std::string facility;
    std::string user;
    std::string group;
};

int option_int(int id)
{
    return config_number(id);
}

void read_settings(LogSettings *s, OptionTexts *texts)
{
    texts->log_file = config_text(CONFIG_LOG_FILE);
    texts->facility = config_text(CONFIG_SYSLOG_FACILITY);
    texts->user = config_text(CONFIG_USER);
    texts->group = config_text(CONFIG_GROUP);
    s->log_level = option_int(CONFIG_LOG_LEVEL);
    s->debug_level = option_int(CONFIG_DEBUG_LEVEL);
    s->log_file = config_cstr(texts->log_file);
    s->syslog_facility = config_cstr(texts->facility);
    s->user = config_cstr(texts->user);
    s->group = config_cstr(texts->group);
}

void report_open_failure(int rc, const char *log_file)
{
    if (rc == 5)
        msg_print(stderr, LOG_MSG_INIT_LOGFILE, 1, KSMRES_STRING, log_file);
    else
        msg_print(stderr, LOG_MSG_INIT_FAILED, 0);
}

/* Opens a logger from settings (NULL: from the options) and puts it in place. On
 * failure the old logger is dropped unless keep_old is set. 0 or 2. */
int open_and_swap(const LogSettings *given, bool keep_old)
{
    std::lock_guard<std::mutex> hold(g_swap_mutex);
    LogSettings settings{};
    OptionTexts texts;
    if (given != nullptr)
        settings = *given;
    else
        read_settings(&settings, &texts);

    std::shared_ptr<const MsgCatalogueRef> cat = msgcat_current();
    kslog_handle *handle = nullptr;
    int rc = cat ? log_open_from_settings(&handle, cat->cat, &settings) : 3;
    if (rc != 0) {
        report_open_failure(rc, settings.log_file);
        if (!keep_old)
            publish(std::shared_ptr<LoggerRef>());
        return 2;
    }
    std::shared_ptr<LoggerRef> fresh;
    if (handle != nullptr) {
        fresh = std::make_shared<LoggerRef>();
        fresh->handle = handle;
        fresh->catalogue = std::move(cat);
    }
    publish(std::move(fresh));
    return 0;
}

struct FacilityName {
    const char *name;
    int facility;
};

const FacilityName kFacilities[] = {
    {"auth", LOG_AUTH},     {"cron", LOG_CRON},     {"daemon", LOG_DAEMON},
    {"kern", LOG_KERN},     {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1},
    {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4},
    {"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
    {"lpr", LOG_LPR},       {"mail", LOG_MAIL},     {"news", LOG_NEWS},
    {"syslog", LOG_SYSLOG}, {"user", LOG_USER},     {"uucp", LOG_UUCP},
};

unsigned clamp_unsigned(int v)
{
    return v < 0 ? 0u : static_cast<unsigned>(v);
}

} // namespace

/* ---- program path ---- */

void log_set_program_path(const char *argv0)
{
    free(g_program_path);
    g_program_path = argv0 != nullptr ? strdup(argv0) : nullptr;
}

const char *log_program_path(void)
{
    return g_program_path;
}

char *log_program_name(void)
{
    if (g_program_path == nullptr)
        return strdup("kspalisar");
    const char *slash = strrchr(g_program_path, '/');
    return strdup(slash != nullptr ? slash + 1 : g_program_path);
}

/* ---- the logger from the options ---- */

int log_level_threshold(int log_level)
{
    if (log_level <= 0)
        return -1;
    if (log_level == 1)
        return KSLOG_ALERT;
    if (log_level == 2)
        return KSLOG_ERROR;
    if (log_level <= 5)
        return KSLOG_WARNING;
    if (log_level == 6)
        return KSLOG_INFO;
    return KSLOG_DEBUG;
}

int log_facility_from_name(const char *name)
{
    if (name == nullptr)
        return LOG_USER;
    for (const FacilityName &f : kFacilities) {
        if (strcasecmp(name, f.name) == 0)
            return f.facility;
    }
    return LOG_KERN;
}

int log_syslog_facility(void)
{
    std::string name = config_text(CONFIG_SYSLOG_FACILITY);
    return log_facility_from_name(config_cstr(name));
}

int log_debug_level(void)
{
    return option_int(CONFIG_DEBUG_LEVEL);
}

int log_open_from_settings(kslog_handle **logger, const ksmres_catalogue *catalogue,
                           const LogSettings *settings)
{
    if (logger == nullptr || catalogue == nullptr || settings == nullptr)
        return 1;
    int level = log_level_threshold(settings->log_level);
    if (level < 0)
        return 0;
    unsigned sublevel = clamp_unsigned(settings->debug_level);
    if (sublevel > KSLOG_MAX_SUBLEVEL)
        sublevel = KSLOG_MAX_SUBLEVEL;
    char *ident = log_program_name();
    if (ident == nullptr)
        return 3;
    const char *file = settings->log_file != nullptr && *settings->log_file != '\0'
                           ? settings->log_file
                           : nullptr;
    int rc = kslog_open(logger, KSLOG_PRODUCT_PALISAR, ident, file, catalogue,
                        log_facility_from_name(settings->syslog_facility),
                        static_cast<unsigned>(level), sublevel, settings->user,
                        settings->group);
    free(ident);
    if (rc == 0)
        return 0;
    if (rc == -4) {
        /* The library keeps a syslog-only logger open; a logger that cannot write
         * its file is refused as a whole. */
        kslog_close(logger);
        return 5;
    }
    return 3;
}

int log_open_from_config(kslog_handle **logger, const ksmres_catalogue *catalogue)
{
    if (logger == nullptr || catalogue == nullptr)
        return 1;
    LogSettings settings{};
    OptionTexts texts;
    read_settings(&settings, &texts);
    return log_open_from_settings(logger, catalogue, &settings);
}

int log_open(void)
{
    return open_and_swap(nullptr, false);
}

int log_open_settings(const LogSettings *settings)
{
    if (settings == nullptr)
        return 2;
    return open_and_swap(settings, false);
}

int log_reopen(void)
{
    return open_and_swap(nullptr, true);
}

int log_close(void)
{
    std::lock_guard<std::mutex> hold(g_swap_mutex);
    publish(std::shared_ptr<LoggerRef>());
    return 0;
}

int log_is_open(void)
{
    return std::atomic_load(&g_logger) ? 1 : 0;
}

/* ---- log calls ---- */

namespace {

/* The logger in use when a message of level and sublevel passes its filter, else an
 * empty pointer; *open tells the two apart. Checked before any argument is built, so a
 * filtered message costs no formatting. */
std::shared_ptr<LoggerRef> passing_logger(int sublevel, int level, bool *open)
{
    unsigned lv = clamp_unsigned(level);
    unsigned sub = clamp_unsigned(sublevel);
    int limit = g_pass_limit.load(std::memory_order_relaxed);
    if (limit >= 0 && lv < KSLOG_LEVEL_COUNT &&
        static_cast<int>(lv * 16 + (sub > KSLOG_MAX_SUBLEVEL ? KSLOG_MAX_SUBLEVEL : sub)) > limit) {
        *open = true;
        return std::shared_ptr<LoggerRef>();
    }
    std::shared_ptr<LoggerRef> logger = std::atomic_load(&g_logger);
    *open = static_cast<bool>(logger);
    if (logger && kslog_level_enabled(logger->handle, clamp_unsigned(level),
                                      clamp_unsigned(sublevel)) == 0)
        logger.reset();
    return logger;
}

} // namespace

int log_enabled(int sublevel, int level)
{
    bool open = false;
    return passing_logger(sublevel, level, &open) ? 1 : 0;
}

int log_vmsg(int sublevel, int level, int msgid, int nargs, va_list ap)
{
    bool open = false;
    std::shared_ptr<LoggerRef> logger = passing_logger(sublevel, level, &open);
    if (!logger)
        return open ? 0 : -1;
    return kslog_log(logger->handle, clamp_unsigned(level), clamp_unsigned(sublevel),
                     static_cast<uint32_t>(msgid), nargs, ap);
}

int log_msg(int sublevel, int level, int msgid, int nargs, ...)
{
    va_list ap;
    va_start(ap, nargs);
    int rc = log_vmsg(sublevel, level, msgid, nargs, ap);
    va_end(ap);
    return rc;
}

int log_msg_args(int sublevel, int level, int msgid, const ksmres_args *args)
{
    bool open = false;
    std::shared_ptr<LoggerRef> logger = passing_logger(sublevel, level, &open);
    if (!logger)
        return open ? 0 : -1;
    return kslog_log_args(logger->handle, clamp_unsigned(level), clamp_unsigned(sublevel),
                          static_cast<uint32_t>(msgid), args);
}

int log_strings(const char *a, const char *b, const char *c, const char *d, int sublevel,
                int level)
{
    if (a == nullptr)
        return -1;
    if (log_enabled(sublevel, level) == 0)
        return 0;
    const char *texts[4] = {a, nullptr, nullptr, nullptr};
    int n = 1;
    for (const char *t : {b, c, d}) {
        if (t != nullptr)
            texts[n++] = t;
    }
    static const int ids[4] = {LOG_MSG_ACCESS_1, LOG_MSG_ACCESS_2, LOG_MSG_ACCESS_3,
                               LOG_MSG_ACCESS_4};
    log_msg(sublevel, level, ids[n - 1], n, KSMRES_STRING, texts[0], KSMRES_STRING, texts[1],
            KSMRES_STRING, texts[2], KSMRES_STRING, texts[3]);
    return 0;
}

int log_msg_stderr(int msgid, int nargs, ...)
{
    va_list ap;
    va_start(ap, nargs);
    ksmres_args *args = ksmres_args_from_va(nargs, ap);
    va_end(ap);
    if (args == nullptr)
        return -1;
    int rc = log_msg_args(3, KSLOG_ERROR, msgid, args);
    msg_print_args(stderr, msgid, args);
    ksmres_args_free(args);
    return rc;
}

int log_scan_result_msgid(unsigned int flags)
{
    static const struct {
        unsigned flag;
        int msgid;
    } order[] = {
        {LOG_SCAN_HIT_MAX_SIZE, LOG_MSG_SCAN_MAX_SIZE},
        {LOG_SCAN_HIT_MAX_RATIO, LOG_MSG_SCAN_MAX_RATIO},
        {LOG_SCAN_HIT_MAX_RECURSION, LOG_MSG_SCAN_MAX_RECURSION},
        {LOG_SCAN_SUSPICIOUS, LOG_MSG_SCAN_SUSPICIOUS},
        {LOG_SCAN_OLE_DAMAGED, LOG_MSG_SCAN_OLE_DAMAGED},
        {LOG_SCAN_HEADER_MALFORMED, LOG_MSG_SCAN_HEADER_MALFORMED},
        {LOG_SCAN_ARCHIVE_BOMB, LOG_MSG_SCAN_ARCHIVE_BOMB},
        {LOG_SCAN_ENCRYPTED, LOG_MSG_SCAN_ENCRYPTED},
        {LOG_SCAN_PARTIAL, LOG_MSG_SCAN_MULTI_VOLUME},
        {LOG_SCAN_UNSUPPORTED, LOG_MSG_SCAN_UNSUPPORTED},
        {LOG_SCAN_PROCESSING_ERROR, LOG_MSG_SCAN_ARCHIVE_ERROR},
        {LOG_SCAN_BLACKLISTED_EXTENSION, LOG_MSG_SCAN_BLACKLISTED},
    };
    for (const auto &o : order) {
        if (flags & o.flag)
            return o.msgid;
    }
    return LOG_MSG_SCAN_OK;
}
