/* Scan settings record of a scanning-service connection and the SET sequence that sends it. */
#include "scanner/morvex_options.h"

#include <ctype.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

namespace {

/* Size of the request buffer each SET is formatted into. */
const size_t REQUEST_SIZE = 1024;

// The default covers MORVEX_ORDER_NONE and also a number written straight into the field past
// morvex_options_set_match_order.
const char *order_word(int order)
{
    switch (order) {
    case MORVEX_ORDER_WHITE_FIRST: return "white,black";
    case MORVEX_ORDER_BLACK_FIRST: return "black,white";
    default: return "none";
    }
}

/* Appends the formatted line and the code its refusal returns. The line is kept whole:
 * one too long for the request buffer fails when it is sent, as it always has. */
void add_line(std::vector<MorvexSetLine> &lines, int code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

void add_line(std::vector<MorvexSetLine> &lines, int code, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    va_list again;
    // The measuring vsnprintf uses up ap, so the formatting pass needs its own copy, taken
    // beforehand.
    va_copy(again, ap);
    int len = vsnprintf(NULL, 0, format, ap);
    va_end(ap);
    std::string text(len > 0 ? (size_t)len : 0, '\0');
    // The size includes the terminator, which lands on the string's own. "ARCHIVE_SCAN 1" measures
    // 14, so text holds 14 characters and up to 15 bytes are written.
    vsnprintf(&text[0], text.size() + 1, format, again);
    va_end(again);
    lines.push_back({text, code});
}

/* Owns the request buffer for the length of one send. */
struct Buffer {
    // May be NULL; morvex_send_options tests it before use.
    char *p = (char *)malloc(REQUEST_SIZE);
    ~Buffer() { free(p); }
    Buffer() = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
};

} // namespace

void morvex_options_init(MorvexScanOptions *options)
{
    if (options == NULL)
        return;
    // -1 means "do not send", because 0 is a real value that does get sent.
    options->archive_scan = -1;
    options->mailbox_scan = -1;
    options->archive_max_size = -1;
    options->archive_max_ratio = -1;
    options->archive_max_rec = -1;
    options->archive_max_count = -1;
    options->heur_macro = -1;
    options->heur_level = -1;
    options->match_order = MORVEX_ORDER_NONE;
    // The list heads are overwritten, not freed, so calling this on a filled record loses its
    // lists. morvex_options_clear frees them first for that reason.
    options->white = NULL;
    options->black = NULL;
    options->scan_details = 0;
    options->app_flags = 0;
    options->dump_nested = 0;
    options->scan_progress = 0;
    options->notify_alert_url = 0;
    options->scan_temp = NULL;
    options->detect = NULL;
    options->scan_mode = NULL;
}

MorvexScanOptions *morvex_options_new(void)
{
    MorvexScanOptions *options = (MorvexScanOptions *)calloc(1, sizeof(MorvexScanOptions));
    // Needs no test of the allocation, since a NULL record is ignored.
    morvex_options_init(options);
    return options;
}

void morvex_options_free_detect(MorvexScanOptions *options)
{
    if (options == NULL)
        return;
    MorvexDetect *d = options->detect;
    while (d != NULL) {
        // Read before the entry is freed; afterwards d->next is no longer valid.
        MorvexDetect *next = d->next;
        free(d->name);
        free(d);
        d = next;
    }
    options->detect = NULL;
}

void morvex_options_clear_match(MorvexScanOptions *options)
{
    if (options == NULL)
        return;
    options->match_order = MORVEX_ORDER_NONE;
    ksutil_strlist_free(&options->white);
    ksutil_strlist_free(&options->black);
}

void morvex_options_clear(MorvexScanOptions *options)
{
    if (options == NULL)
        return;
    morvex_options_clear_match(options);
    /* The detect entries are owned by the record too; dropping them unfreed would leak. */
    morvex_options_free_detect(options);
    // Has to come last: it sets the list heads to NULL, after which the entries could not be
    // reached to free them.
    morvex_options_init(options);
}

void morvex_options_free(MorvexScanOptions **options)
{
    if (options == NULL || *options == NULL)
        return;
    morvex_options_clear(*options);
    free(*options);
    *options = NULL;
}

int morvex_options_add_detect(MorvexScanOptions *options, const char *name, int value)
{
    if (options == NULL || name == NULL)
        return -1;
    MorvexDetect *d = (MorvexDetect *)calloc(1, sizeof(MorvexDetect));
    if (d == NULL)
        return -2;
    // A private copy, so the capitals below do not touch the caller's text and the caller may
    // discard it.
    d->name = strdup(name);
    if (d->name == NULL) {
        free(d);
        return -3;
    }
    // "adspy" is stored as "ADSPY" and later sent as "DETECT_ADSPY" with its value. The cast
    // matters because toupper is undefined for negative char values.
    for (char *c = d->name; *c != '\0'; c++)
        *c = (char)toupper((unsigned char)*c);
    d->value = value;
    // Walks the links rather than the entries, so an empty list needs no special case: tail then
    // still points at options->detect itself. Appending at the end keeps the sending order equal
    // to the order of the calls.
    MorvexDetect **tail = &options->detect;
    while (*tail != NULL)
        tail = &(*tail)->next;
    *tail = d;
    return 0;
}

int morvex_options_add_match(MorvexScanOptions *options, int kind, const char *pattern)
{
    if (options == NULL || pattern == NULL)
        return -1;
    ksutil_strlist **list;
    if (kind == MORVEX_MATCH_WHITE)
        list = &options->white;
    else if (kind == MORVEX_MATCH_BLACK)
        list = &options->black;
    else
        return -1;
    // Room for the longest pattern and its terminator; a pattern of 200 characters keeps its first
    // 127.
    char cut[MORVEX_PATTERN_MAX + 1];
    snprintf(cut, sizeof cut, "%s", pattern);
    /* The list helper drops an entry silently when memory is short: count to notice. */
    int before = 0;
    for (const ksutil_strlist *n = *list; n != NULL; n = n->next)
        before++;
    ksutil_strlist_append(list, cut);
    int after = 0;
    for (const ksutil_strlist *n = *list; n != NULL; n = n->next)
        after++;
    // An append that worked leaves one entry more; an equal count means the entry was dropped.
    return after > before ? 0 : -2;
}

int morvex_options_set_match_order(MorvexScanOptions *options, int order)
{
    // The range test relies on the three order constants being consecutive, 0 to 2.
    if (options == NULL || order < MORVEX_ORDER_NONE || order > MORVEX_ORDER_BLACK_FIRST)
        return -1;
    options->match_order = order;
    return 0;
}

std::vector<MorvexSetLine> morvex_options_lines(const MorvexScanOptions *options)
{
    std::vector<MorvexSetLine> lines;
    if (options == NULL)
        return lines;
    for (const MorvexDetect *d = options->detect; d != NULL; d = d->next)
        add_line(lines, MORVEX_OPT_ERR_DETECT, "DETECT_%s %d", d->name, d->value);
    if (options->scan_mode != NULL)
        add_line(lines, MORVEX_OPT_ERR_SCAN_MODE, "SCAN_MODE %s", options->scan_mode);
    // Only -1 suppresses this line and the mailbox one, whereas the limits and heuristics below
    // are left out for every negative number.
    if (options->archive_scan != -1)
        add_line(lines, MORVEX_OPT_ERR_ARCHIVE_SCAN, "ARCHIVE_SCAN %d", options->archive_scan);
    if (options->mailbox_scan != -1)
        add_line(lines, MORVEX_OPT_ERR_MAILBOX_SCAN, "MAILBOX_SCAN %d", options->mailbox_scan);
    // The test also makes the cast harmless, since a negative number would turn into a huge
    // unsigned one.
    if (options->archive_max_rec >= 0)
        add_line(lines, MORVEX_OPT_ERR_MAX_REC, "ARCHIVE_MAX_REC %u",
                 (unsigned)options->archive_max_rec);
    /* The whole 64-bit size: limits of 4 GiB and more must not wrap to small numbers. */
    if (options->archive_max_size >= 0)
        add_line(lines, MORVEX_OPT_ERR_MAX_SIZE, "ARCHIVE_MAX_SIZE %" PRId64,
                 options->archive_max_size);
    if (options->archive_max_ratio >= 0)
        add_line(lines, MORVEX_OPT_ERR_MAX_RATIO, "ARCHIVE_MAX_RATIO %u",
                 (unsigned)options->archive_max_ratio);
    /* A refused count returns the ratio's code, as it always has. */
    if (options->archive_max_count >= 0)
        add_line(lines, MORVEX_OPT_ERR_MAX_RATIO, "ARCHIVE_MAX_COUNT %u",
                 (unsigned)options->archive_max_count);
    if (options->scan_temp != NULL)
        add_line(lines, MORVEX_OPT_ERR_SCAN_TEMP, "SCAN_TEMP %s", options->scan_temp);
    if (options->heur_macro >= 0)
        add_line(lines, MORVEX_OPT_ERR_HEUR_MACRO, "HEUR_MACRO %d", options->heur_macro);
    if (options->heur_level >= 0)
        add_line(lines, MORVEX_OPT_ERR_HEUR_LEVEL, "HEUR_LEVEL %d", options->heur_level);
    // From here on the lines do not depend on -1 or NULL, apart from the pattern lists, which may
    // be empty. A record fresh from morvex_options_init therefore yields seven lines: this one,
    // "MATCH_ORDER none" and the five MORVEX_ settings.
    add_line(lines, MORVEX_OPT_ERR_MATCH_CLEAR, "MATCH_ORDER clear");
    for (const ksutil_strlist *p = options->white; p != NULL; p = p->next)
        add_line(lines, MORVEX_OPT_ERR_MATCH_WHITE, "MATCH_WHITE %s", p->text);
    for (const ksutil_strlist *p = options->black; p != NULL; p = p->next)
        add_line(lines, MORVEX_OPT_ERR_MATCH_BLACK, "MATCH_BLACK %s", p->text);
    add_line(lines, MORVEX_OPT_ERR_MATCH_ORDER, "MATCH_ORDER %s", order_word(options->match_order));
    // The first three flags are reduced to 0 or 1, so 5 is sent as 1; progress and alert URL go
    // out with the number they hold.
    add_line(lines, MORVEX_OPT_ERR_FLAGS, "MORVEX_SCAN_DETAILS %d", options->scan_details != 0);
    add_line(lines, MORVEX_OPT_ERR_FLAGS, "MORVEX_SCAN_APPFLAGS %d", options->app_flags != 0);
    add_line(lines, MORVEX_OPT_ERR_FLAGS, "MORVEX_SCAN_DUMPNESTED %d", options->dump_nested != 0);
    add_line(lines, MORVEX_OPT_ERR_FLAGS, "MORVEX_SCAN_PROGRESS %d", options->scan_progress);
    add_line(lines, MORVEX_OPT_ERR_FLAGS, "MORVEX_NOTIFY_ALERTURL %d", options->notify_alert_url);
    return lines;
}

int morvex_send_options(MorvexConn *conn, const MorvexScanOptions *options)
{
    if (conn == NULL || options == NULL)
        return MORVEX_OPT_ERR_ARG;
    if (conn->broken)
        return MORVEX_OPT_ERR_BROKEN;
    if (!morvex_is_connected(conn)) {
        // Makes a repeated call stop at the broken test above instead of getting this far again.
        morvex_mark_broken(conn);
        return MORVEX_OPT_ERR_NOT_OPEN;
    }
    Buffer buf;
    if (buf.p == NULL)
        return MORVEX_OPT_ERR_MEMORY;
    std::vector<MorvexSetLine> lines;
    // All lines are built before the first is sent, so running out of memory here leaves the
    // connection's settings untouched. The exception is turned into a code because callers use
    // this function through a C interface.
    try {
        lines = morvex_options_lines(options);
    } catch (const std::bad_alloc &) {
        return MORVEX_OPT_ERR_MEMORY;
    }
    // The text goes in as an argument of "%s", so a percent sign in a pattern or path is not read
    // as a format. After a failure the lines already accepted stay in force; nothing is rolled
    // back.
    for (const MorvexSetLine &line : lines)
        if (morvex_setf(conn, buf.p, REQUEST_SIZE, "%s", line.text.c_str()) != 0)
            return line.code;
    return 0;
}

int morvex_setenvf(const char *format, ...)
{
    if (format == NULL)
        return -1;
    char text[128];
    va_list ap;
    va_start(ap, format);
    int len = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // Only a formatting error is negative. A text that is too long gives a large len and is used
    // in its cut form.
    if (len < 0)
        return -1;
    // Only the first "=" splits, so "A=B=C" sets A to "B=C".
    char *eq = strchr(text, '=');
    const char *value = "";
    if (eq != NULL) {
        *eq = '\0';
        value = eq + 1;
    }
    return ksutil_setenv(text, value) == 0 ? 0 : -1;
}

int morvex_set_proxy_env(const MorvexProxyEnv *settings)
{
    if (settings == NULL)
        return -1;
    // Pairs each suffix with its number; proxy_workers of 4 becomes "QUELLOR_PROXY_WORKERS=4" for
    // morvex_setenvf to split.
    const struct {
        const char *suffix;
        int value;
    } vars[] = {{"_PROXY_WORKERS", settings->proxy_workers},
                {"_PROXY_CLIENTS", settings->proxy_clients},
                {"_LISTEN_BACKLOG", settings->listen_backlog},
                {"_PROXY_WORKER_ROTATE", settings->proxy_worker_rotate}};
    // A zero leaves whatever the environment already holds for that name. The first failure ends
    // the loop, and variables set before it remain set.
    for (const auto &v : vars)
        if (v.value != 0 && morvex_setenvf("%s%s=%d", "QUELLOR", v.suffix, v.value) != 0)
            return -1;
    return 0;
}
