/* Scan options from the daemon's configuration, configured connections and the version cache. */
#include "scanner/scanner_setup.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "daemon/core/config.h"
#include "daemon/core/log.h"

namespace {

/* The version cache: filled by every connection that is opened, read by pages, mails,
 * statistics and the ICAP ISTag. Copied whole under the lock so readers never see a
 * half-written record. */
pthread_mutex_t g_version_lock = PTHREAD_MUTEX_INITIALIZER;
MorvexVersionInfo g_versions;
int g_versions_filled = 0;

struct VersionLock {
    VersionLock() { pthread_mutex_lock(&g_version_lock); }
    ~VersionLock() { pthread_mutex_unlock(&g_version_lock); }
    VersionLock(const VersionLock &) = delete;
    VersionLock &operator=(const VersionLock &) = delete;
};

int clamp_int(int64_t v)
{
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return (int)v;
}

/* The DETECT kinds and their options, in the order they are sent. */
const struct {
    const char *name;
    int option;
} DETECT_KINDS[] = {
    {"ADSPY", CONFIG_DETECT_ADSPY}, {"APPL", CONFIG_DETECT_APPL},
    {"BDC", CONFIG_DETECT_BDC},     {"DIAL", CONFIG_DETECT_DIAL},
    {"GAME", CONFIG_DETECT_GAME},   {"HIDDENEXT", CONFIG_DETECT_HEUR_DBLEXT},
    {"JOKE", CONFIG_DETECT_JOKE},   {"PCK", CONFIG_DETECT_PCK},
    {"PHISH", CONFIG_DETECT_PHISH}, {"SPR", CONFIG_DETECT_SPR},
};

/* One black pattern per item of a BlockExtensions value: "/..." as it is, ".ext" and
 * "ext" as the case-insensitive pattern of names ending in ".ext". */
void add_block_patterns(MorvexScanOptions *options, const char *value)
{
    const char *separators = ";:, \t";
    const char *p = value;
    while (*p != '\0') {
        p += strspn(p, separators);
        size_t len = strcspn(p, separators);
        if (len == 0)
            break;
        std::string item(p, len);
        p += len;
        std::string pattern;
        if (item[0] == '/')
            pattern = item;
        else if (item[0] == '.')
            pattern = "/\\" + item + "$/i";
        else
            pattern = "/\\." + item + "$/i";
        morvex_options_add_match(options, MORVEX_MATCH_BLACK, pattern.c_str());
    }
}

} // namespace

int scan_options_from_config(MorvexScanOptions *options)
{
    if (options == NULL)
        return -1;
    morvex_options_init(options);
    options->archive_max_rec = clamp_int(config_get_number(CONFIG_ARCHIVE_MAX_RECURSION, NULL));
    options->archive_max_ratio = clamp_int(config_get_number(CONFIG_ARCHIVE_MAX_RATIO, NULL));
    /* A Size reads as at most INT64_MAX, so the limit is never negative. */
    options->archive_max_size = config_get_number(CONFIG_ARCHIVE_MAX_SIZE, NULL);
    options->archive_scan = clamp_int(config_get_number(CONFIG_ARCHIVE_SCAN, NULL));
    options->mailbox_scan = 1;
    options->heur_macro = clamp_int(config_get_number(CONFIG_HEURISTICS_MACRO, NULL));
    options->heur_level = clamp_int(config_get_number(CONFIG_HEURISTICS_LEVEL, NULL));
    options->scan_progress = 1;
    options->notify_alert_url = 1;
    options->scan_mode = "ALL";

    char *block = config_text_dup(CONFIG_BLOCK_EXTENSIONS);
    if (block != NULL) {
        add_block_patterns(options, block);
        options->match_order = MORVEX_ORDER_BLACK_FIRST;
        free(block);
    }

    options->scan_temp = config_text_dup(CONFIG_TEMPORARY_DIR);

    for (const auto &kind : DETECT_KINDS) {
        int value = clamp_int(config_get_number(kind.option, NULL));
        if (value == -1)
            continue;
        int rc = morvex_options_add_detect(options, kind.name, value);
        if (rc != 0)
            return rc;
    }
    return 0;
}

void scan_options_free(MorvexScanOptions *options)
{
    if (options == NULL)
        return;
    free(options->scan_temp);
    options->scan_temp = NULL;
    morvex_options_clear(options);
}

namespace {

/* Opens conn to socket_path and sends options (logging as scanner_connect_configure). */
int open_configured(MorvexConn *conn, const char *socket_path, int timeout,
                    const MorvexScanOptions *options)
{
    int rc = morvex_open(conn, socket_path, timeout);
    if (rc != 0)
        return rc;
    rc = morvex_send_options(conn, options);
    int err = errno;
    log_msg(5, KSLOG_DEBUG, SCANNER_MSG_CONFIGURING, 0);
    if (rc != 0) {
        log_msg(4, KSLOG_ERROR, SCANNER_MSG_CONFIGURE_FAILED, 2, KSMRES_INT, rc, KSMRES_INT, err);
        return rc;
    }
    return 0;
}

} // namespace

int scanner_connect_configure(MorvexConn *conn, const char *socket_path, int timeout)
{
    MorvexScanOptions options;
    morvex_options_init(&options);
    int rc = scan_options_from_config(&options);
    if (rc == 0)
        rc = open_configured(conn, socket_path, timeout, &options);
    scan_options_free(&options);
    return rc;
}

std::string scanner_settings_text(const char *socket_path, const MorvexScanOptions *options)
{
    std::string text = socket_path != NULL ? socket_path : "";
    /* The very lines that are sent, so that any change of what is sent shows. */
    for (const MorvexSetLine &line : morvex_options_lines(options))
        text += "\n" + line.text;
    return text;
}

std::string scanner_settings_now(void)
{
    MorvexScanOptions options;
    morvex_options_init(&options);
    std::string text;
    if (scan_options_from_config(&options) == 0) {
        char *path = config_text_dup(CONFIG_SCANNER_LISTEN_ADDRESS);
        text = scanner_settings_text(path, &options);
        free(path);
    }
    scan_options_free(&options);
    return text;
}

int scanner_connect_current(MorvexConn *conn, int timeout, std::string *settings,
                            unsigned *changes)
{
    /* Read before the values: a reload in between moves it, so the next comparison
     * with the values in force is not skipped. */
    if (changes != NULL)
        *changes = config_changes();
    if (settings != NULL)
        settings->clear();
    MorvexScanOptions options;
    morvex_options_init(&options);
    int rc = scan_options_from_config(&options);
    char *path = config_text_dup(CONFIG_SCANNER_LISTEN_ADDRESS);
    if (rc == 0 && settings != NULL)
        *settings = scanner_settings_text(path, &options);
    if (rc == 0)
        rc = path != NULL ? open_configured(conn, path, timeout, &options) : -1;
    free(path);
    scan_options_free(&options);
    return rc;
}

int scanner_cache_versions(MorvexConn *conn)
{
    log_msg(5, KSLOG_DEBUG, SCANNER_MSG_GETTING_INFO, 0);
    MorvexVersionInfo v;
    memset(&v, 0, sizeof v);
    int rc = morvex_get_versions(conn, &v, SCANNER_VERSION_TIMEOUT);
    if (rc != 0)
        return rc;
    VersionLock hold;
    g_versions = v;
    g_versions_filled = 1;
    return 0;
}

int scanner_get_versions(MorvexVersionInfo *info)
{
    if (info == NULL)
        return -1;
    memset(info, 0, sizeof *info);
    {
        VersionLock hold;
        if (g_versions_filled) {
            *info = g_versions;
            return 0;
        }
    }
    int rc;
    {
        MorvexConnHolder conn;
        if (conn.get() == NULL)
            return -1;
        char *path = config_text_dup(CONFIG_SCANNER_LISTEN_ADDRESS);
        rc = path != NULL ? scanner_connect_configure(conn.get(), path, SCANNER_VERSION_TIMEOUT)
                          : -1;
        free(path);
        if (rc == 0)
            rc = scanner_cache_versions(conn.get());
    }
    if (rc != 0)
        return rc;
    VersionLock hold;
    *info = g_versions;
    return 0;
}

int scanner_versions_cached(void)
{
    VersionLock hold;
    return g_versions_filled;
}

void scanner_forget_versions(void)
{
    VersionLock hold;
    memset(&g_versions, 0, sizeof g_versions);
    g_versions_filled = 0;
}
