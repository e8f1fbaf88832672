/* FTP directory listings: the LIST line parser, its dates, the HTML page and the HTTP responses made from FTP data. */
#include "daemon/ftpclient/ftp_listing.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "daemon/core/body_store.h"
#include "daemon/core/http_message.h"
#include "daemon/core/log.h"
#include "daemon/core/product.h"
#include "daemon/core/util.h"
#include "daemon/ftpclient/ftp_messages.h"
#include "support/kspl_stats.h"
#include "support/ksmres.h"

namespace {

/* Numbers of list lines: sizes saturate at the 64-bit maximum, other numbers at the
 * 32-bit one, so no line can make the arithmetic overflow. */
const uint64_t NUMBER32_MAX = 0x7fffffffu;

/* A formatted fragment of the page, and a block of the raw listing shown as it is. */
const size_t FRAGMENT_MAX = 8192;
const size_t PRE_BLOCK = 65536;

/* Characters written %XX in link targets, besides control bytes, DEL and bytes >= 0x80. */
const char LINK_ESCAPES[] = " <>\"#%{}|\\^~[]`;/?:@=&";

const int64_t SECONDS_350_DAYS = 30240000;

pthread_once_t g_clock_once = PTHREAD_ONCE_INIT;
int64_t g_clock_base = 0;
int64_t g_current_year = 1970;

/* value * 10 + (character - '0') over the field; a character that is no digit counts
 * as 0. */
uint64_t number64(const char *p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned d = p[i] >= '0' && p[i] <= '9' ? (unsigned)(p[i] - '0') : 0;
        if (v > (UINT64_MAX - d) / 10)
            return UINT64_MAX;
        v = v * 10 + d;
    }
    return v;
}

int64_t number32(const char *p, size_t n)
{
    uint64_t v = number64(p, n);
    return (int64_t)(v > NUMBER32_MAX ? NUMBER32_MAX : v);
}

int month_of(const char *p, size_t n)
{
    static const char *const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
    if (n != 3)
        return -1;
    for (int m = 0; m < 12; m++)
        if (strncasecmp(p, months[m], 3) == 0)
            return m;
    return -1;
}

void clock_setup(void)
{
    struct tm tm;
    time_t zero = 0;
    if (gmtime_r(&zero, &tm) != nullptr)
        g_clock_base = -ftp_date_to_seconds(tm.tm_year + 1900LL, tm.tm_mon, tm.tm_mday) -
                       (tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec);
    time_t now = time(nullptr);
    if (gmtime_r(&now, &tm) != nullptr)
        g_current_year = tm.tm_year + 1900LL;
}

int64_t clock_now(void)
{
    return (int64_t)time(nullptr) - g_clock_base;
}

/* Saturating sum of the parts of a time, within 64 bits. */
int64_t time_sum(int64_t a, int64_t b)
{
    if ((b > 0 && a > INT64_MAX - b) || (b < 0 && a < INT64_MIN - b))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return a + b;
}

int parse_eplf(FtpListEntry *e, const char *line, size_t len)
{
    size_t i = 1;
    for (size_t j = 1; j < len; j++) {
        if (line[j] == '\t') {
            e->name = line + j + 1;
            e->name_length = (int)(len - j - 1);
            return 1;
        }
        if (line[j] != ',')
            continue;
        switch (line[i]) {
        case '/':
            e->try_cwd = 1;
            break;
        case 'r':
            e->try_retr = 1;
            break;
        case 's':
            e->size_kind = FTP_SIZE_BYTES;
            e->size = number64(line + i + 1, j - i - 1);
            break;
        case 'm':
            e->time_kind = FTP_TIME_ABSOLUTE;
            e->time = time_sum(g_clock_base, (int64_t)number32(line + i + 1, j - i - 1));
            break;
        case 'i':
            e->id_kind = 1;
            e->id = line + i + 1;
            e->id_length = (int)(j - i - 1);
            break;
        default:
            break;
        }
        i = j + 1;
    }
    return 0;
}

int parse_unix(FtpListEntry *e, const char *line, size_t len)
{
    if (line[0] == 'd')
        e->try_cwd = 1;
    if (line[0] == '-')
        e->try_retr = 1;
    if (line[0] == 'l')
        e->try_cwd = e->try_retr = 1;
    int state = 1;
    size_t i = 0;
    uint64_t size = 0;
    int64_t month = 0;
    int64_t day = 0;
    for (size_t j = 1; j < len; j++) {
        if (line[j] != ' ' || line[j - 1] == ' ')
            continue;
        size_t n = j - i;
        switch (state) {
        case 1:
            state = 2;
            break;
        case 2:
            state = (n == 6 && line[i] == 'f') ? 4 : 3;
            break;
        case 3:
            state = 4;
            break;
        case 4:
            size = number64(line + i, n);
            state = 5;
            break;
        case 5: {
            int m = month_of(line + i, n);
            if (m >= 0) {
                month = m;
                state = 6;
            } else {
                size = number64(line + i, n);
            }
            break;
        }
        case 6:
            day = number32(line + i, n);
            state = 7;
            break;
        case 7: {
            int64_t clock = 0;
            if (n == 4 && line[i + 1] == ':') {
                int64_t hour = number32(line + i, 1);
                int64_t minute = number32(line + i + 2, 2);
                e->time_kind = FTP_TIME_WALL;
                clock = hour * 3600 + minute * 60;
            } else if (n == 5 && line[i + 2] == ':') {
                int64_t hour = number32(line + i, 2);
                int64_t minute = number32(line + i + 3, 2);
                e->time_kind = FTP_TIME_WALL;
                clock = hour * 3600 + minute * 60;
            } else if (n >= 4) {
                e->time_kind = FTP_TIME_DATE;
                e->time = time_sum(g_clock_base,
                                   ftp_date_to_seconds(number32(line + i, n), month, day));
            } else {
                return 0;
            }
            if (e->time_kind == FTP_TIME_WALL) {
                int64_t year = ftp_guess_year(month, day, clock_now());
                e->time = time_sum(time_sum(g_clock_base, ftp_date_to_seconds(year, month, day)),
                                   clock);
            }
            e->name = line + j + 1;
            e->name_length = (int)(len - j - 1);
            state = 8;
            break;
        }
        default:
            break;
        }
        i = j + 1;
        while (i < len && line[i] == ' ')
            i++;
    }
    if (state != 8)
        return 0;
    e->size_kind = FTP_SIZE_BYTES;
    e->size = size;
    if (line[0] == 'l') {
        for (int k = 0; k + 3 < e->name_length; k++) {
            if (strncmp(e->name + k, " -> ", 4) == 0) {
                e->name_length = k;
                break;
            }
        }
    }
    if ((line[1] == ' ' || line[1] == '[') && e->name_length > 3 &&
        strncmp(e->name, "   ", 3) == 0) {
        e->name += 3;
        e->name_length -= 3;
    }
    return 1;
}

/* Cursor helpers of the VMS and DOS formats: each fails at the end of the line. */
struct Cursor {
    const char *line;
    size_t len;
    size_t pos;

    bool at_end() const { return pos >= len; }
    /* Moves to the first of the characters in stops; false at the end of the line. */
    bool to(const char *stops)
    {
        while (pos < len && strchr(stops, line[pos]) == nullptr)
            pos++;
        return pos < len;
    }
    void skip(char c)
    {
        while (pos < len && line[pos] == c)
            pos++;
    }
    /* The field from here up to one of stops (not included); false at the end. */
    bool field(const char *stops, int64_t *value)
    {
        size_t start = pos;
        if (!to(stops))
            return false;
        *value = number32(line + start, pos - start);
        return true;
    }
};

int parse_vms(FtpListEntry *e, const char *line, size_t len)
{
    const char *semi = static_cast<const char *>(memchr(line, ';', len));
    size_t name_len = (size_t)(semi - line);
    e->name = line;
    e->name_length = (int)name_len;
    if (name_len > 4 && strncmp(line + name_len - 4, ".DIR", 4) == 0) {
        e->name_length -= 4;
        e->try_cwd = 1;
    } else {
        e->try_retr = 1;
    }
    Cursor c = {line, len, name_len};
    int64_t day = 0, year = 0, hour = 0, minute = 0;
    if (!c.to(" "))
        return 0;
    c.skip(' ');
    if (!c.to(" "))
        return 0;
    c.skip(' ');
    if (!c.field("-", &day))
        return 0;
    c.skip('-');
    size_t month_start = c.pos;
    if (!c.to("-"))
        return 0;
    int month = month_of(line + month_start, c.pos - month_start);
    if (month < 0)
        return 0;
    c.skip('-');
    if (!c.field(" ", &year))
        return 0;
    c.skip(' ');
    if (!c.field(":", &hour))
        return 0;
    c.skip(':');
    if (!c.field(": ", &minute))
        return 0;
    e->time_kind = FTP_TIME_WALL;
    e->time = time_sum(time_sum(g_clock_base, ftp_date_to_seconds(year, month, day)),
                       hour * 3600 + minute * 60);
    return 1;
}

int parse_dos(FtpListEntry *e, const char *line, size_t len)
{
    Cursor c = {line, len, 0};
    int64_t month = 0, day = 0, year = 0, hour = 0, minute = 0;
    if (!c.field("-", &month))
        return 0;
    month -= 1;
    c.skip('-');
    if (!c.field("-", &day))
        return 0;
    c.skip('-');
    if (!c.field(" ", &year))
        return 0;
    if (year < 50)
        year += 2000;
    if (year < 1000)
        year += 1900;
    c.skip(' ');
    if (!c.field(":", &hour))
        return 0;
    c.skip(':');
    if (!c.field("AP", &minute))
        return 0;
    if (hour == 12)
        hour = 0;
    if (line[c.pos] == 'A') {
        c.pos++;
    } else {
        hour += 12;
        c.pos++;
    }
    if (c.at_end())
        return 0;
    if (line[c.pos] == 'M')
        c.pos++;
    c.skip(' ');
    if (c.at_end())
        return 0;
    if (line[c.pos] == '<') {
        e->try_cwd = 1;
        if (!c.to(" "))
            return 0;
    } else {
        size_t start = c.pos;
        if (!c.to(" "))
            return 0;
        e->size_kind = FTP_SIZE_BYTES;
        e->size = number64(line + start, c.pos - start);
        e->try_retr = 1;
    }
    c.skip(' ');
    if (c.at_end())
        return 0;
    e->name = line + c.pos;
    e->name_length = (int)(len - c.pos);
    e->time_kind = FTP_TIME_WALL;
    e->time = time_sum(time_sum(g_clock_base, ftp_date_to_seconds(year, month, day)),
                       hour * 3600 + minute * 60);
    return 1;
}

/* ---- page ---- */

/* Whether the bytes of a page form UTF-8 text: names and paths come from the server as
 * they are, in UTF-8 or in some legacy 8-bit set that the page cannot name. */
struct Utf8Scan {
    int high = 0;           /* a byte from 0x80 was seen */
    int bad = 0;            /* the bytes are no UTF-8 */
    int pending = 0;        /* continuation bytes still due */
    unsigned char low = 0x80, top = 0xBF; /* range of the next continuation byte */

    void feed(const char *data, size_t n)
    {
        for (size_t i = 0; i < n && !bad; i++) {
            unsigned char c = (unsigned char)data[i];
            if (pending > 0) {
                if (c < low || c > top) {
                    bad = 1;
                    break;
                }
                pending--;
                low = 0x80;
                top = 0xBF;
                continue;
            }
            if (c < 0x80)
                continue;
            high = 1;
            /* Overlong forms, surrogates and values above U+10FFFF are no UTF-8. */
            if (c >= 0xC2 && c <= 0xDF) {
                pending = 1;
            } else if (c >= 0xE0 && c <= 0xEF) {
                pending = 2;
                low = c == 0xE0 ? 0xA0 : 0x80;
                top = c == 0xED ? 0x9F : 0xBF;
            } else if (c >= 0xF0 && c <= 0xF4) {
                pending = 3;
                low = c == 0xF0 ? 0x90 : 0x80;
                top = c == 0xF4 ? 0x8F : 0xBF;
            } else {
                bad = 1;
            }
        }
    }

    /* 1 when the page holds non-ASCII text that is UTF-8 throughout. */
    int is_utf8() const { return high && !bad && pending == 0; }
};

/* The page being rendered: its body and what its bytes are. */
struct Page {
    BodyStore *body;
    Utf8Scan text;
    int failed = 0;         /* a part of the page could not be made or stored */
};

/* Appends bytes to the page's body. */
int append(Page *page, const char *data, size_t n, int keep_open)
{
    page->text.feed(data, n);
    if (body_store_append(page->body, data, n, keep_open) < 0) {
        page->failed = 1;
        return -1;
    }
    return 0;
}

/* Appends one formatted fragment to the body, whole: a fragment cut short could leave a
 * tag or an attribute open, and the names and paths in it are the peers' text. */
int emit(Page *page, int keep_open, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

int emit(Page *page, int keep_open, const char *format, ...)
{
    char buffer[FRAGMENT_MAX];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buffer, sizeof buffer, format, ap);
    va_end(ap);
    if (n < 0) {
        page->failed = 1;
        return -1;
    }
    if ((size_t)n < sizeof buffer)
        return append(page, buffer, (size_t)n, keep_open);
    char *whole = static_cast<char *>(malloc((size_t)n + 1));
    if (whole == nullptr) {
        page->failed = 1;
        return -1;
    }
    va_start(ap, format);
    vsnprintf(whole, (size_t)n + 1, format, ap);
    va_end(ap);
    int rc = append(page, whole, (size_t)n, keep_open);
    free(whole);
    return rc;
}

/* A decoded and HTML-escaped copy of text (NULL gives ""). */
char *decoded_escaped(const char *text)
{
    char *copy = strdup(text != nullptr ? text : "");
    if (copy == nullptr)
        return nullptr;
    util_url_unescape(copy);
    char *escaped = util_html_escape(copy);
    free(copy);
    return escaped;
}

char *escaped(const char *text)
{
    return util_html_escape(text != nullptr ? text : "");
}

/* The URL path up to its first ';', '?' or '#', ending in '/'. */
char *raw_path_of(const UrlRecord *url)
{
    const char *path = url != nullptr && url->path != nullptr ? url->path : "";
    size_t n = strcspn(path, ";?#");
    char *raw = static_cast<char *>(malloc(n + 2));
    if (raw == nullptr) {
        log_msg(4, KSLOG_ERROR, FTP_MSG_URL_PATH_NO_MEMORY, 3, KSMRES_ULONG, (unsigned long)(n + 2),
                KSMRES_INT, ENOMEM, KSMRES_STRING, util_strerror(ENOMEM));
        return nullptr;
    }
    memcpy(raw, path, n);
    raw[n] = '\0';
    if (n == 0 || raw[n - 1] != '/') {
        raw[n] = '/';
        raw[n + 1] = '\0';
    }
    return raw;
}

/* The date cell's text: empty for no time or one the calendar calls cannot convert. */
void date_text(const FtpListEntry *e, char *out, size_t size)
{
    out[0] = '\0';
    if (e->time_kind == FTP_TIME_NONE)
        return;
    int64_t t64 = e->time;
    time_t t = (time_t)t64;
    if ((int64_t)t != t64)
        return;
    struct tm tm;
    struct tm *r = e->time_kind == FTP_TIME_ABSOLUTE ? localtime_r(&t, &tm) : gmtime_r(&t, &tm);
    if (r == nullptr)
        return;
    /* The year in 64 bits: tm_year may be near INT_MAX for a date far ahead. */
    snprintf(out, size, "%02i.%02i.%04lld %02i:%02i:%02i", tm.tm_mday, tm.tm_mon + 1,
             (long long)tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

/* Whether the link to an entry (target, percent-encoded, with slash behind it) leads to
 * it: the path it names below the listing's raw_path must be one that a fetch takes. A
 * name that no command can carry (a control byte, blanks around it, a command too long)
 * is shown without a link, which would only be refused. "." and ".." are the client's
 * own steps, resolved before any request. */
bool linkable(const char *name, const char *raw_path, const char *target, const char *slash)
{
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return true;
    std::string path = std::string(raw_path) + target + slash;
    return ftp_path_refusal(path.c_str()) == 0;
}

int render_row(Page *page, const FtpListEntry *e, const char *raw_path)
{
    char *name = strndup(e->name, (size_t)(e->name_length > 0 ? e->name_length : 0));
    if (name == nullptr)
        return -1;
    /* A link: a file's plain, a directory's with a slash, one that may be either in
     * italics. */
    int either = e->try_cwd && e->try_retr;
    const char *slash = e->try_cwd && !e->try_retr ? "/" : "";
    char *text = util_html_escape(name);
    char *target_raw = util_url_escape(name, LINK_ESCAPES);
    bool link = target_raw != nullptr && linkable(name, raw_path, target_raw, slash);
    char *target = target_raw != nullptr ? util_html_escape(target_raw) : nullptr;
    free(target_raw);
    free(name);
    if (text == nullptr || target == nullptr) {
        free(text);
        free(target);
        return -1;
    }
    const char *kind = e->try_retr && !e->try_cwd ? "[FILE]"
                       : e->try_retr && e->try_cwd ? "[LINK]"
                       : e->try_cwd ? "[DIR]" : "";
    char size_cell[64] = "";
    if (!e->try_cwd) {
        char unit = ' ';
        unsigned long long scaled = ftp_size_scale(e->size, &unit);
        snprintf(size_cell, sizeof size_cell, "%llu&nbsp;%cB", scaled, unit);
    }
    char date[64];
    date_text(e, date, sizeof date);
    int rc = link ? emit(page, 1,
                         "  <TR>\n   <TD>%s</TD>\n   <TD><A href=\"%s%s\">%s%s%s</A></TD>\n"
                         "   <TD align=\"right\">%s</TD>\n   <TD>%s</TD>\n  </TR>\n",
                         kind, target, slash, either ? "<I>" : "", text,
                         either ? "</I>" : "", size_cell, date)
                  : emit(page, 1,
                         "  <TR>\n   <TD>%s</TD>\n   <TD>%s%s%s</TD>\n"
                         "   <TD align=\"right\">%s</TD>\n   <TD>%s</TD>\n  </TR>\n",
                         kind, either ? "<I>" : "", text, either ? "</I>" : "", size_cell,
                         date);
    free(text);
    free(target);
    return rc;
}

/* The heading: a link to the site root, then one per path component. */
int render_heading(Page *page, const UrlRecord *url, const char *raw_site,
                   const char *raw_path)
{
    char *scheme = decoded_escaped(url->scheme);
    /* Host and port as the authority wrote them (a non-default port is shown), without
     * the user information that the link text names apart. */
    const char *at = url->prefix != nullptr ? strrchr(url->prefix, '@') : nullptr;
    char *host = decoded_escaped(at != nullptr ? at + 1 : url->host);
    char *site = decoded_escaped(url->prefix);
    char *user = url->user != nullptr ? decoded_escaped(url->user) : nullptr;
    int rc = -1;
    if (scheme != nullptr && host != nullptr && site != nullptr &&
        (url->user == nullptr || user != nullptr)) {
        if (url->user != nullptr)
            rc = emit(page, 1, " <H2>FTP Directory: <A href=\"%s/\">%s://%s@%s</A>/", raw_site,
                      scheme, user, host);
        else
            rc = emit(page, 1, " <H2>FTP Directory: <A href=\"%s/\">%s</A>/", raw_site, site);
    }
    free(scheme);
    free(host);
    free(site);
    free(user);
    if (rc != 0)
        return -1;
    /* raw_path starts and ends with '/'; each component links to the path up to it. */
    const char *rel = raw_path[0] == '/' ? raw_path + 1 : raw_path;
    const char *p = rel;
    while (*p != '\0') {
        const char *end = strchr(p, '/');
        if (end == nullptr)
            end = p + strlen(p);
        if (end > p) {
            char *component = strndup(p, (size_t)(end - p));
            char *upto = strndup(rel, (size_t)(end - rel));
            char *shown = component != nullptr ? decoded_escaped(component) : nullptr;
            char *upto_escaped = upto != nullptr ? escaped(upto) : nullptr;
            if (shown != nullptr && upto_escaped != nullptr)
                rc = emit(page, 1, "<A href=\"%s/%s/\">%s</A>/", raw_site, upto_escaped, shown);
            else
                rc = -1;
            free(component);
            free(upto);
            free(shown);
            free(upto_escaped);
            if (rc != 0)
                return -1;
        }
        if (*end == '\0')
            break;
        p = end + 1;
    }
    return emit(page, 1, "</H2>\n <HR/>\n <TABLE>\n");
}

/* The raw listing inside PRE, HTML-escaped, in blocks of the data as it is, so that no
 * line of it is cut whatever its length; a NUL byte shows as a blank. */
void render_pre(Page *page, FtpDataStore *store)
{
    if (emit(page, 1, " <PRE>\n") != 0)
        return;
    char *block = static_cast<char *>(malloc(PRE_BLOCK + 1));
    if (block != nullptr) {
        uint64_t offset = store->read_offset;
        store->read_offset = 0;
        size_t got = 0;
        long n;
        while ((n = ftp_data_store_read(store, PRE_BLOCK, block, &got)) > 0) {
            for (size_t i = 0; i < got; i++)
                if (block[i] == '\0')
                    block[i] = ' ';
            block[got] = '\0';
            char *text = util_html_escape(block);
            if (text == nullptr) {
                page->failed = 1;
                break;
            }
            int rc = append(page, text, strlen(text), 1);
            free(text);
            if (rc != 0)
                break;
        }
        if (n < 0)
            page->failed = 1;
        store->read_offset = offset;
        free(block);
    } else {
        page->failed = 1;
    }
    emit(page, 1, " </PRE>\n");
}

} // namespace

int64_t ftp_date_to_seconds(int64_t year, int64_t month, int64_t day)
{
    if (month >= 2) {
        month -= 2;
    } else {
        month += 10;
        year -= 1;
    }
    int64_t r = ((day - 1) * 10 + 5 + 306 * month) / 10;
    if (r == 365) {
        year -= 3;
        r = 1460;
    } else {
        r += 365 * (year % 4);
    }
    year /= 4;
    r += 1461 * (year % 25);
    year /= 25;
    if (r == 36524) {
        year -= 3;
        r = 146096;
    } else {
        r += 36524 * (year % 4);
    }
    year /= 4;
    r += 146097 * (year - 5) + 11017;
    return r * 86400;
}

int64_t ftp_guess_year(int64_t month, int64_t day, int64_t now)
{
    for (int64_t year = g_current_year - 1; year < g_current_year + 100; year++) {
        int64_t t = time_sum(g_clock_base, ftp_date_to_seconds(year, month, day));
        if (now - t < SECONDS_350_DAYS)
            return year;
    }
    return g_current_year;
}

int64_t ftp_clock_init(void)
{
    pthread_once(&g_clock_once, clock_setup);
    return clock_now();
}

uint64_t ftp_size_scale(uint64_t size, char *unit)
{
    static const char units[] = {'k', 'M', 'G'};
    *unit = ' ';
    if (size <= 10240)
        return size;
    uint64_t value = size;
    int remainder = 0;
    for (size_t u = 0; u < sizeof units; u++) {
        remainder = value % 1024 != 0;
        value /= 1024;
        *unit = units[u];
        if (value <= 10240)
            break;
    }
    return value + (remainder ? 1 : 0);
}

int ftp_list_parse_line(FtpListEntry *entry, const char *line, size_t length)
{
    if (entry == nullptr)
        return 0;
    memset(entry, 0, sizeof *entry);
    if (line == nullptr || length < 2)
        return 0;
    ftp_clock_init();
    /* Names and numbers are limited to what an int can count. */
    if (length > (size_t)NUMBER32_MAX)
        return 0;
    switch (line[0]) {
    case '+':
        return parse_eplf(entry, line, length);
    case 'b':
    case 'c':
    case 'd':
    case 'l':
    case 'p':
    case 's':
    case '-':
        return parse_unix(entry, line, length);
    default:
        break;
    }
    if (memchr(line, ';', length) != nullptr)
        return parse_vms(entry, line, length);
    if (line[0] >= '0' && line[0] <= '9')
        return parse_dos(entry, line, length);
    return 0;
}

int ftp_listing_to_html(FtpClient *client, HttpExchange *exchange, const UrlRecord *url)
{
    Page page;
    page.body = exchange->response_body;
    FtpListEntry *entry = static_cast<FtpListEntry *>(calloc(1, sizeof(FtpListEntry)));
    if (entry == nullptr) {
        log_msg(4, KSLOG_ERROR, FTP_MSG_ENTRY_NO_MEMORY, 2, KSMRES_INT, ENOMEM, KSMRES_STRING,
                util_strerror(ENOMEM));
        return -1;
    }
    char *raw_path = raw_path_of(url);
    char *host = decoded_escaped(url->host);
    char *raw_site = escaped(url->prefix);
    char *raw_path_escaped = raw_path != nullptr ? escaped(raw_path) : nullptr;
    int rc = -1;
    if (raw_path != nullptr && host != nullptr && raw_site != nullptr &&
        raw_path_escaped != nullptr) {
        rc = 0;
        emit(&page, 1,
              "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
              "<!-- HTML directory listing generated by %s %s -->\n"
              "<HTML>\n<HEAD>\n <TITLE>FTP Server: %s</TITLE>\n <STYLE type=\"text/css\">\n"
              " <!--\n   table { border: 0; }\n"
              "   td { font-family: monospace; white-space: nowrap; padding-left: 2px; "
              "padding-right: 8px; padding-top: 4px; padding-bottom: 2px; }\n"
              " -->\n </STYLE>\n <BASE href=\"%s%s\"/>\n</HEAD>\n<BODY>\n",
              PRODUCT_NAME, PRODUCT_VERSION, host, raw_site, raw_path_escaped);
        if (render_heading(&page, url, raw_site, raw_path) != 0)
            page.failed = 1;
        FtpDataStore *store = client->data;
        int recognised = 0;
        const char *line;
        size_t len;
        int read = 0;
        while (!page.failed && (read = ftp_data_store_read_line(store, &line, &len)) > 0) {
            /* A line longer than any listing line (its bytes not handed out) is no
             * entry, nor is one with a NUL byte, which no name holds: the name would
             * be cut at it. */
            if (line == nullptr || memchr(line, '\0', len) != nullptr)
                continue;
            while (len > 0 && (line[len - 1] == '\r' || line[len - 1] == '\n'))
                len--;
            if (ftp_list_parse_line(entry, line, len) != 1)
                continue;
            recognised++;
            if (render_row(&page, entry, raw_path) != 0)
                page.failed = 1;
        }
        if (read < 0)
            page.failed = 1;
        emit(&page, 1, " </TABLE>\n");
        if (recognised == 0 && store->size > 0)
            render_pre(&page, store);
        emit(&page, 0, " <HR/>\n <I>Generated by %s %s</I>\n</BODY>\n</HTML>\n", PRODUCT_NAME,
              PRODUCT_VERSION);
        /* A page with a part missing is no listing of the directory. */
        rc = page.failed ? -1 : page.text.is_utf8();
    }
    free(raw_path);
    free(host);
    free(raw_site);
    free(raw_path_escaped);
    free(entry);
    return rc;
}

namespace {

int add_header(HttpHead *head, const char *text)
{
    if (http_head_add_header(head, text, strlen(text)) < 0) {
        log_msg(5, KSLOG_ERROR, FTP_MSG_HEADER_FAILED, 0);
        return -1;
    }
    return 0;
}

int listing_response(FtpClient *client, HttpExchange *exchange, const UrlRecord *url)
{
    log_msg(4, KSLOG_DEBUG, FTP_MSG_PARSING_LISTING, 0);
    body_store_reset(exchange->response_body);
    /* Names in UTF-8 are shown as such only when the page says so: browsers read a page
     * without a character set in a legacy one. */
    int utf8 = ftp_listing_to_html(client, exchange, url);
    if (utf8 < 0)
        return -1;
    exchange->response_body->complete = 1;
    char text[256];
    snprintf(text, sizeof text, "Content-Length: %llu\r\nContent-Type: text/html%s\r\n",
             (unsigned long long)exchange->response_body->size, utf8 == 1 ? "; charset=utf-8" : "");
    return add_header(exchange->response_head, text);
}

int file_response(FtpClient *client, HttpExchange *exchange)
{
    FtpDataStore *store = client->data;
    BodyStore *body = exchange->response_body;
    if (store->data != nullptr || store->temp_file != nullptr) {
        if (body_store_adopt(body, store->data, store->size, store->read_offset, store->file_name,
                             store->temp_file) != 0) {
            log_msg(5, KSLOG_ERROR, FTP_MSG_BODY_FAILED, 0);
            return -1;
        }
        /* The body store owns the data now; the store no longer counts it. */
        if (store->size > 0)
            kspl_stats_memory_cache(-(int64_t)store->size);
        store->data = nullptr;
        store->size = 0;
        store->read_offset = 0;
        store->line_cursor = nullptr;
        store->file_name = nullptr;
        store->temp_file = nullptr;
    }
    body->complete = 1;
    char text[64];
    uint64_t size = body->size > body->start_offset ? body->size - body->start_offset : 0;
    /* The answer to HEAD carries the length the SIZE reply gave, for data not fetched. */
    if (client->control->size_only)
        size = client->control->announced_size;
    snprintf(text, sizeof text, "Content-Length: %llu\r\n", (unsigned long long)size);
    return add_header(exchange->response_head, text);
}

} // namespace

int ftp_http_build_response(FtpClient *client, HttpExchange *exchange, const UrlRecord *url)
{
    if (client == nullptr || exchange == nullptr || url == nullptr)
        return -1;
    if (client->control->listing_mode) {
        if (listing_response(client, exchange, url) != 0) {
            log_msg(4, KSLOG_ERROR, FTP_MSG_LISTING_OBJECT_FAILED, 0);
            return -1;
        }
        return 0;
    }
    if (file_response(client, exchange) != 0) {
        log_msg(4, KSLOG_ERROR, FTP_MSG_FILE_OBJECT_FAILED, 0);
        return -1;
    }
    return 0;
}
