/* Parsed request targets (absolute, CONNECT and Host-header forms) and the URL texts shown in logs. */
#include "daemon/core/url.h"

#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "daemon/core/log.h"
#include "support/ksutil.h"

namespace {

enum {
    MSG_INVALID_URL = 10079 /* invalid URL ({1}) */
};

char *dup_range(const char *begin, size_t n)
{
    char *p = static_cast<char *>(malloc(n + 1));
    if (p == nullptr)
        return nullptr;
    memcpy(p, begin, n);
    p[n] = '\0';
    return p;
}

char *dup_text(const char *text)
{
    return text != nullptr ? dup_range(text, strlen(text)) : nullptr;
}

/* Appends n bytes to the heap text *text (NULL counts as empty). */
bool append_bytes(char **text, const char *bytes, size_t n)
{
    size_t old = *text != nullptr ? strlen(*text) : 0;
    char *p = static_cast<char *>(realloc(*text, old + n + 1));
    if (p == nullptr)
        return false;
    memcpy(p + old, bytes, n);
    p[old + n] = '\0';
    *text = p;
    return true;
}

bool append_text(char **text, const char *s)
{
    return append_bytes(text, s != nullptr ? s : "", s != nullptr ? strlen(s) : 0);
}

/* A record's storage above this many bytes is given back when the record is freed
 * instead of being kept: typical URLs need far less, a rare huge one keeps nothing. */
const size_t k_keep_storage_max = 16384;

void release_record(UrlRecord *url)
{
    free(url->storage);
    free(url);
}

/* The last record freed on this thread, kept with its storage for the next parse or copy
 * there: a session thread frees one URL per request and parses the next one. */
struct SpareRecord {
    UrlRecord *record = nullptr;
    ~SpareRecord()
    {
        if (record != nullptr)
            release_record(record);
    }
};
thread_local SpareRecord t_spare;

/* An empty record (the thread's spare with its storage, or a new one); NULL when memory
 * is short. */
UrlRecord *take_record()
{
    UrlRecord *url = t_spare.record;
    if (url == nullptr)
        return static_cast<UrlRecord *>(calloc(1, sizeof(UrlRecord)));
    t_spare.record = nullptr;
    char *storage = url->storage;
    size_t size = url->storage_size;
    *url = UrlRecord{};
    url->storage = storage;
    url->storage_size = size;
    return url;
}

/* Makes the record's storage hold at least need bytes, all free: called once, before
 * any text of the record is set. false when memory is short. */
bool reserve_storage(UrlRecord *url, size_t need)
{
    url->storage_used = 0;
    if (need <= url->storage_size)
        return true;
    need = (need + 255) & ~static_cast<size_t>(255);
    char *grown = static_cast<char *>(malloc(need));
    if (grown == nullptr)
        return false;
    free(url->storage);
    url->storage = grown;
    url->storage_size = need;
    return true;
}

/* n bytes of the reserved storage; NULL when the reservation was too small. */
char *storage_room(UrlRecord *url, size_t n)
{
    if (n > url->storage_size - url->storage_used)
        return nullptr;
    char *p = url->storage + url->storage_used;
    url->storage_used += n;
    return p;
}

/* A text of the record: the n bytes at begin, NUL-terminated, in its storage. */
char *part(UrlRecord *url, const char *begin, size_t n)
{
    char *p = storage_room(url, n + 1);
    if (p == nullptr)
        return nullptr;
    memcpy(p, begin, n);
    p[n] = '\0';
    return p;
}

char *part_text(UrlRecord *url, const char *text)
{
    return text != nullptr ? part(url, text, strlen(text)) : nullptr;
}

/* Port written as 1 to 5 decimal digits with a value of 1 to 65535; -1 otherwise. */
int parse_port(const char *begin, const char *end)
{
    if (begin >= end || end - begin > 5)
        return -1;
    long value = 0;
    for (const char *p = begin; p < end; p++) {
        if (!isdigit(static_cast<unsigned char>(*p)))
            return -1;
        value = value * 10 + (*p - '0');
    }
    return value >= 1 && value <= 65535 ? static_cast<int>(value) : -1;
}

int default_port(const char *scheme)
{
    if (scheme != nullptr && strcasecmp(scheme, "ftp") == 0)
        return 21;
    if (scheme != nullptr && strcasecmp(scheme, "https") == 0)
        return 443;
    return 80;
}

/* A host must be non-empty and hold no ':' (so no IPv6 literal), no blank and no control
 * byte: it is handed to name resolution and written into protocol lines. */
bool host_valid(const char *host)
{
    if (host == nullptr || *host == '\0')
        return false;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(host); *p != 0; p++) {
        if (*p == ':' || *p <= ' ' || *p == 0x7f)
            return false;
    }
    return true;
}

/* Length of the scheme when uri begins with a scheme and "://" (the scheme may be empty),
 * else -1. */
long absolute_scheme_len(const char *uri)
{
    const char *sep = strstr(uri, "://");
    if (sep == nullptr)
        return -1;
    for (const char *p = uri; p < sep; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!isalnum(c) && c != '+' && c != '-' && c != '.')
            return -1;
    }
    return sep - uri;
}

/* End of the authority that starts at auth: the first '/', ';', '?' or blank. */
const char *authority_end(const char *auth)
{
    return auth + strcspn(auth, "/;? ");
}

/* RFC 3986, 3.2.1: user information is unreserved characters, percent-encodings,
 * sub-delimiters and ':'. A second '@' or a '\\' in it would let another reader find
 * the host elsewhere (one that takes the first '@', or a '\\' for a '/'). */
bool userinfo_valid(const char *begin, const char *end)
{
    for (const char *p = begin; p < end; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (isalnum(c) || strchr("-._~!$&'()*+,;=:", c) != nullptr)
            continue;
        if (c == '%' && end - p >= 3 && ksutil_hex_value(p[1]) >= 0 &&
            ksutil_hex_value(p[2]) >= 0) {
            p += 2;
            continue;
        }
        return false;
    }
    return true;
}

/* Within user information [begin, end): the ':' that separates user and password (the
 * last one), or NULL. A ':' in front counts too, so that ":secret@" never turns the
 * password into a user name that logs would show. */
const char *password_colon(const char *begin, const char *end)
{
    for (const char *p = end; p > begin; p--) {
        if (p[-1] == ':')
            return p - 1;
    }
    return nullptr;
}

void log_invalid(const char *raw, bool connect)
{
    char *shown = url_strip_password(raw, connect ? 1 : 0);
    log_msg(4, KSLOG_INFO, MSG_INVALID_URL, 1, KSMRES_STRING, shown != nullptr ? shown : "");
    free(shown);
}

/* Fills file name and directory from the path. An ftp:// path ends at its first ';':
 * what follows (";type=i") are parameters of the transfer (RFC 1738, 3.2.2), and the FTP
 * client asks the server for the file named before it, so the blocked extensions and
 * every other reader of the name must see that name too. */
bool set_file_and_directory(UrlRecord *url)
{
    const char *path = url->path != nullptr ? url->path : "";
    size_t start = path[0] == '/' ? 1 : 0;
    bool ftp = url->scheme != nullptr && strcasecmp(url->scheme, "ftp") == 0;
    size_t qend = strcspn(path, ftp ? ";?#" : "?#");
    if (qend < start)
        qend = start;

    size_t last = start; /* start of the last segment */
    for (size_t i = start; i < qend; i++) {
        if (path[i] == '/')
            last = i + 1;
    }
    url->file_name = part(url, path + last, qend - last);

    if (memchr(path, '/', qend) == nullptr) {
        url->directory = part_text(url, "");
    } else if (last == start) {
        url->directory = part_text(url, "/");
    } else {
        size_t seg_end = last - 1; /* the '/' before the file name */
        size_t seg = start;
        for (size_t i = start; i < seg_end; i++) {
            if (path[i] == '/')
                seg = i + 1;
        }
        url->directory =
            seg == seg_end ? part_text(url, "/") : part(url, path + seg, seg_end - seg);
    }
    return url->file_name != nullptr && url->directory != nullptr;
}

/* One part of a numeric IPv4 spelling: "0x" and hexadecimal digits, '0' and octal digits,
 * or decimal digits. false for any other text or a value above 0xffffffff. */
bool ipv4_part(const char *begin, const char *end, uint64_t *value)
{
    unsigned base = 10;
    if (end - begin >= 2 && begin[0] == '0' && (begin[1] == 'x' || begin[1] == 'X')) {
        base = 16;
        begin += 2;
    } else if (end - begin >= 2 && begin[0] == '0') {
        base = 8;
        begin += 1;
    }
    if (begin >= end)
        return false;
    uint64_t v = 0;
    for (const char *p = begin; p < end; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        if (digit >= base)
            return false;
        v = v * base + digit;
        if (v > 0xffffffffu)
            return false;
    }
    *value = v;
    return true;
}

/* An IPv4 address in one to four parts, the last filling the remaining bytes (the
 * spellings the C library's address parser takes). */
bool ipv4_numeric(const char *host, size_t n, uint32_t *address)
{
    uint64_t parts[4];
    size_t count = 0;
    const char *p = host;
    const char *end = host + n;
    while (p <= end) {
        const char *dot = static_cast<const char *>(memchr(p, '.', static_cast<size_t>(end - p)));
        const char *part_end = dot != nullptr ? dot : end;
        if (count == 4 || !ipv4_part(p, part_end, &parts[count]))
            return false;
        count++;
        if (dot == nullptr)
            break;
        p = dot + 1;
    }
    uint64_t result = 0;
    for (size_t i = 0; i + 1 < count; i++) {
        if (parts[i] > 255)
            return false;
        result |= parts[i] << (8 * (3 - i));
    }
    uint64_t last = parts[count - 1];
    if (last >= (uint64_t{1} << (8 * (5 - count))))
        return false;
    *address = static_cast<uint32_t>(result | last);
    return true;
}

/* True when the label [begin, end) reads as a number: decimal digits, or "0x" and
 * hexadecimal digits (none too). */
bool numeric_label(const char *begin, const char *end)
{
    if (begin >= end)
        return false;
    if (end - begin >= 2 && begin[0] == '0' && (begin[1] == 'x' || begin[1] == 'X')) {
        for (const char *p = begin + 2; p < end; p++)
            if (!isxdigit(static_cast<unsigned char>(*p)))
                return false;
        return true;
    }
    for (const char *p = begin; p < end; p++)
        if (!isdigit(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

enum ParseResult { PARSE_OK, PARSE_INVALID, PARSE_NO_MEMORY };

/* RFC 3986, 2.3: letters, digits, '-', '.', '_' and '~'. */
bool unreserved(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

/* Writes the percent-encoded unreserved characters among the first end bytes of text
 * as the characters themselves, in place (RFC 3986, 6.2.2.2: the spellings are
 * equivalent, and origins decode them), so that ratings, access rules and the request
 * sent on see one spelling. Other encodings ("%2F", "%25", ...) are data and stay as
 * written. A '%' that starts no encoding leaves the text as it is: decoding around it
 * could make a new encoding out of it. */
void decode_unreserved(char *text, size_t end)
{
    if (text == nullptr)
        return;
    bool any = false;
    for (size_t i = 0; i < end; i++) {
        if (text[i] != '%')
            continue;
        if (i + 2 >= end || ksutil_hex_value(text[i + 1]) < 0 ||
            ksutil_hex_value(text[i + 2]) < 0)
            return;
        if (unreserved(ksutil_hex_value(text[i + 1]) * 16 + ksutil_hex_value(text[i + 2])))
            any = true;
        i += 2;
    }
    if (!any)
        return;
    /* The text only shrinks: each byte is written at or before the place it is read. */
    size_t total = strlen(text);
    size_t len = 0;
    size_t i = 0;
    while (i < end) {
        if (text[i] == '%') {
            int c = ksutil_hex_value(text[i + 1]) * 16 + ksutil_hex_value(text[i + 2]);
            if (unreserved(c)) {
                text[len++] = static_cast<char>(c);
            } else {
                memmove(text + len, text + i, 3);
                len += 3;
            }
            i += 3;
        } else {
            text[len++] = text[i++];
        }
    }
    memmove(text + len, text + end, total - end + 1);
}

/* 1 or 2 when the segment [begin, end) is "." or ".." (each dot may be written "%2e" or
 * "%2E"), else 0. */
int dot_segment(const char *begin, const char *end)
{
    int dots = 0;
    for (const char *p = begin; p < end; dots++) {
        if (*p == '.')
            p++;
        else if (end - p >= 3 && p[0] == '%' && p[1] == '2' && (p[2] == 'e' || p[2] == 'E'))
            p += 3;
        else
            return 0;
    }
    return dots <= 2 ? dots : 0;
}

/* Resolves "." and ".." segments in the path before its query (RFC 3986, 5.2.4), as an
 * origin server does, so that ratings, access rules, logs and the request line sent on
 * all name the resource the origin serves. A ".." at the root stays at the root. */
ParseResult remove_dot_segments(UrlRecord *url)
{
    const char *path = url->path;
    if (path == nullptr || path[0] != '/')
        return PARSE_OK;
    size_t qend = strcspn(path, "?#");
    /* Most paths have none: they are left as they are without a copy. */
    bool any = false;
    for (const char *seg = path + 1, *stop = path + qend; !any && seg <= stop;) {
        const char *seg_end =
            static_cast<const char *>(memchr(seg, '/', static_cast<size_t>(stop - seg)));
        if (seg_end == nullptr)
            seg_end = stop;
        any = dot_segment(seg, seg_end) != 0;
        seg = seg_end + 1;
    }
    if (!any)
        return PARSE_OK;

    /* Segment starts kept so far, each a position in out just behind its '/'. */
    size_t kept_cap = 8;
    size_t kept = 0;
    size_t *starts = static_cast<size_t *>(malloc(kept_cap * sizeof(size_t)));
    /* The result is never longer than the path. */
    char *out = storage_room(url, strlen(path) + 1);
    if (starts == nullptr || out == nullptr) {
        free(starts);
        return PARSE_NO_MEMORY;
    }
    size_t len = 0;
    bool changed = false;
    const char *seg = path + 1;
    const char *stop = path + qend;
    for (;;) {
        const char *seg_end =
            static_cast<const char *>(memchr(seg, '/', static_cast<size_t>(stop - seg)));
        bool last = seg_end == nullptr;
        if (last)
            seg_end = stop;
        int dots = dot_segment(seg, seg_end);
        if (dots != 0) {
            changed = true;
            if (dots == 2 && kept > 0)
                len = starts[--kept] - 1;
            if (last) {
                out[len++] = '/'; /* "/a/b/.." names the directory "/a/" */
                break;
            }
        } else {
            if (kept == kept_cap) {
                size_t *grown =
                    static_cast<size_t *>(realloc(starts, 2 * kept_cap * sizeof(size_t)));
                if (grown == nullptr) {
                    free(starts);
                    return PARSE_NO_MEMORY;
                }
                starts = grown;
                kept_cap *= 2;
            }
            out[len++] = '/';
            starts[kept++] = len;
            memcpy(out + len, seg, static_cast<size_t>(seg_end - seg));
            len += static_cast<size_t>(seg_end - seg);
            if (last)
                break;
        }
        seg = seg_end + 1;
    }
    free(starts);
    if (!changed)
        return PARSE_OK;
    memcpy(out + len, stop, strlen(stop) + 1);
    url->path = out;
    return PARSE_OK;
}

/* Reserves the record's storage for need bytes and keeps uri as its raw text. */
ParseResult start_record(UrlRecord *url, const char *uri, size_t need)
{
    if (!reserve_storage(url, need))
        return PARSE_NO_MEMORY;
    url->raw = part_text(url, uri);
    return url->raw != nullptr ? PARSE_OK : PARSE_NO_MEMORY;
}

/* The storage a record of an n-byte target takes: each text a parse makes is at most the
 * target long, the canonical host at most 16 bytes longer. Nine texts at most for an
 * absolute URI (raw, prefix and path together, scheme, user and password together, host,
 * the path without dot segments, file name, directory, canonical host). */
size_t storage_for(size_t n)
{
    return 9 * (n + 2) + 16;
}

ParseResult parse_connect(UrlRecord *url, const char *uri)
{
    if (uri[0] == ':')
        return PARSE_INVALID;
    ParseResult started = start_record(url, uri, storage_for(strlen(uri)));
    if (started != PARSE_OK)
        return started;
    const char *colon = strchr(uri, ':');
    if (colon == nullptr) {
        url->host = part_text(url, uri);
        url->port = 443;
    } else {
        url->host = part(url, uri, static_cast<size_t>(colon - uri));
        if (colon[1] == '\0') {
            url->port = 443;
        } else {
            url->port = parse_port(colon + 1, colon + strlen(colon));
            if (url->port < 0)
                return PARSE_INVALID;
        }
    }
    if (url->host == nullptr)
        return PARSE_NO_MEMORY;
    return host_valid(url->host) ? PARSE_OK : PARSE_INVALID;
}

ParseResult parse_absolute(UrlRecord *url, const char *uri, size_t scheme_len)
{
    const char *auth = uri + scheme_len + 3;
    const char *end = authority_end(auth);
    if (*end == ';' || *end == '?')
        return PARSE_INVALID;
    ParseResult started = start_record(url, uri, storage_for(strlen(uri)));
    if (started != PARSE_OK)
        return started;

    url->absolute = 1;
    url->prefix = part(url, uri, static_cast<size_t>(end - uri));
    url->path = part_text(url, end);
    url->scheme = part(url, uri, scheme_len);
    if (url->prefix == nullptr || url->path == nullptr || url->scheme == nullptr)
        return PARSE_NO_MEMORY;

    const char *host = auth;
    const char *at = nullptr;
    for (const char *p = auth; p < end; p++) {
        if (*p == '@')
            at = p;
    }
    if (at != nullptr) {
        if (!userinfo_valid(auth, at))
            return PARSE_INVALID;
        const char *colon = password_colon(auth, at);
        if (colon != nullptr) {
            url->user = part(url, auth, static_cast<size_t>(colon - auth));
            url->password = part(url, colon + 1, static_cast<size_t>(at - colon - 1));
            if (url->user == nullptr || url->password == nullptr)
                return PARSE_NO_MEMORY;
        } else {
            url->user = part(url, auth, static_cast<size_t>(at - auth));
            if (url->user == nullptr)
                return PARSE_NO_MEMORY;
        }
        host = at + 1;
    }

    const char *colon = nullptr;
    for (const char *p = end; p > host + 1; p--) {
        if (p[-1] == ':') {
            colon = p - 1;
            break;
        }
    }
    if (colon != nullptr && colon + 1 < end) {
        url->port = parse_port(colon + 1, end);
        url->host = part(url, host, static_cast<size_t>(colon - host));
    } else {
        /* A ':' with nothing behind it stays in the host, which makes it invalid. */
        url->port = default_port(url->scheme);
        url->host = part(url, host, static_cast<size_t>(end - host));
    }
    if (url->host == nullptr)
        return PARSE_NO_MEMORY;
    return url->port > 0 && host_valid(url->host) ? PARSE_OK : PARSE_INVALID;
}

ParseResult parse_path_only(UrlRecord *url, HttpStartLine *line, const char *uri)
{
    /* RFC 9112, 3.2: an absolute path, or "*" for OPTIONS. A target without its '/'
     * would run into the host in the URL text that rules and ratings read. */
    bool options = line->method != nullptr && strcasecmp(line->method, "OPTIONS") == 0;
    if (uri[0] != '/' && !(options && strcmp(uri, "*") == 0))
        return PARSE_INVALID;
    if (http_header_get(line, "Host:") != 0 || line->header_value == nullptr)
        return PARSE_INVALID;
    /* The host and its canonical form come from the Host value, the other texts from the
     * target. */
    size_t host_len = strlen(line->header_value);
    ParseResult started = start_record(url, uri, storage_for(strlen(uri)) + 2 * host_len);
    if (started != PARSE_OK)
        return started;
    url->absolute = 0;
    url->prefix = part_text(url, "");
    url->path = part_text(url, uri);
    url->scheme = part_text(url, "http");
    if (url->prefix == nullptr || url->path == nullptr || url->scheme == nullptr)
        return PARSE_NO_MEMORY;

    /* RFC 9112, 3.2: the value is the host and an optional port, nothing else (400 for
     * any other value). */
    const char *value = line->header_value;
    const char *end = value + strlen(value);
    /* The blanks around a field value are no part of it. */
    while (*value == ' ' || *value == '\t')
        value++;
    while (end > value && (end[-1] == ' ' || end[-1] == '\t'))
        end--;
    const char *colon =
        static_cast<const char *>(memchr(value, ':', static_cast<size_t>(end - value)));
    url->host = part(url, value, static_cast<size_t>((colon != nullptr ? colon : end) - value));
    if (url->host == nullptr)
        return PARSE_NO_MEMORY;
    url->port = 80;
    if (colon != nullptr && colon + 1 < end)
        url->port = parse_port(colon + 1, end);
    return url->port > 0 && host_valid(url->host) ? PARSE_OK : PARSE_INVALID;
}

/* Checks host and, with out not NULL, writes its canonical form there (room for
 * strlen(host) + 16 bytes, enough for any dotted-decimal address): 0, or 1 when the host
 * cannot be put in that form. */
int canonical_host_into(const char *host, char *out)
{
    size_t n = strlen(host);
    if (n > 0 && host[n - 1] == '.')
        n--;
    if (n == 0 || host[0] == '.' || host[n - 1] == '.')
        return 1;
    /* Letters, digits, '-', '.', '_' and '~' (RFC 3986 unreserved characters, of which
     * host names are made): any other byte ('/', '@', '\\', ',', '%', a blank, a control
     * or non-ASCII byte) would let a next hop, a parent proxy or a rating read another
     * host out of the URL or the Host field than the one the proxy connects to. */
    for (size_t i = 0; i < n; i++)
        if (!unreserved(static_cast<unsigned char>(host[i])))
            return 1;
    for (size_t i = 1; i < n; i++)
        if (host[i] == '.' && host[i - 1] == '.')
            return 1;
    const char *last = host + n;
    while (last > host && last[-1] != '.')
        last--;
    if (numeric_label(last, host + n)) {
        uint32_t address;
        if (!ipv4_numeric(host, n, &address))
            return 1;
        if (out != nullptr)
            snprintf(out, 16, "%u.%u.%u.%u", address >> 24, (address >> 16) & 255,
                     (address >> 8) & 255, address & 255);
        return 0;
    }
    if (out != nullptr) {
        for (size_t i = 0; i < n; i++)
            out[i] = static_cast<char>(tolower(static_cast<unsigned char>(host[i])));
        out[n] = '\0';
    }
    return 0;
}

/* Lower-cases the scheme and puts the host in its canonical form. */
ParseResult canonicalise(UrlRecord *url)
{
    if (url->scheme != nullptr)
        for (char *p = url->scheme; *p != '\0'; p++)
            *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    if (canonical_host_into(url->host, nullptr) != 0)
        return PARSE_INVALID;
    char *host = storage_room(url, strlen(url->host) + 16);
    if (host == nullptr)
        return PARSE_NO_MEMORY;
    canonical_host_into(url->host, host);
    url->host = host;
    return PARSE_OK;
}

} // namespace

int url_canonical_host(const char *host, char **out)
{
    *out = nullptr;
    if (host == nullptr || canonical_host_into(host, nullptr) != 0)
        return 1;
    *out = static_cast<char *>(malloc(strlen(host) + 16));
    if (*out == nullptr)
        return -1;
    canonical_host_into(host, *out);
    return 0;
}

UrlRecord *http_url_parse(HttpStartLine *line)
{
    if (line == nullptr || line->uri == nullptr || line->uri[0] == '\0')
        return nullptr;
    const char *uri = line->uri;
    UrlRecord *url = take_record();
    if (url == nullptr)
        return nullptr;

    bool connect = line->method != nullptr && strcasecmp(line->method, "CONNECT") == 0;
    ParseResult result;
    if (connect) {
        result = parse_connect(url, uri);
    } else {
        long scheme_len = absolute_scheme_len(uri);
        if (scheme_len >= 0)
            result = parse_absolute(url, uri, static_cast<size_t>(scheme_len));
        else
            result = parse_path_only(url, line, uri);
        if (result == PARSE_OK && url->path != nullptr)
            decode_unreserved(url->path, strcspn(url->path, "?#"));
        if (result == PARSE_OK)
            result = remove_dot_segments(url);
        if (result == PARSE_OK && !set_file_and_directory(url))
            result = PARSE_NO_MEMORY;
    }
    if (result == PARSE_OK)
        decode_unreserved(url->host, strlen(url->host));
    if (result == PARSE_OK)
        result = canonicalise(url);

    if (result != PARSE_OK) {
        if (result == PARSE_INVALID)
            log_invalid(uri, connect);
        url_free(url);
        return nullptr;
    }
    return url;
}

void url_free(UrlRecord *url)
{
    if (url == nullptr)
        return;
    if (t_spare.record == nullptr && url->storage_size <= k_keep_storage_max) {
        t_spare.record = url;
        return;
    }
    release_record(url);
}

UrlRecord *url_copy(const UrlRecord *url)
{
    if (url == nullptr)
        return nullptr;
    UrlRecord *copy = take_record();
    if (copy == nullptr)
        return nullptr;
    copy->absolute = url->absolute;
    copy->port = url->port;
    struct {
        char *const *from;
        char **to;
    } fields[] = {{&url->raw, &copy->raw},         {&url->prefix, &copy->prefix},
                  {&url->scheme, &copy->scheme},   {&url->host, &copy->host},
                  {&url->path, &copy->path},       {&url->user, &copy->user},
                  {&url->password, &copy->password}, {&url->file_name, &copy->file_name},
                  {&url->directory, &copy->directory}};
    size_t need = 0;
    for (const auto &f : fields)
        need += *f.from != nullptr ? strlen(*f.from) + 1 : 0;
    if (!reserve_storage(copy, need)) {
        url_free(copy);
        return nullptr;
    }
    for (const auto &f : fields)
        *f.to = part_text(copy, *f.from);
    return copy;
}

const char *url_host(const UrlRecord *url)
{
    return url != nullptr ? url->host : nullptr;
}

int url_port(const UrlRecord *url)
{
    return url != nullptr ? url->port : 0;
}

const char *url_to_string_in(const UrlRecord *url, int detail, char *buf, size_t size,
                             char **heap)
{
    *heap = nullptr;
    if (url == nullptr)
        return nullptr;
    if (detail >= URL_TEXT_PASSWORD && url->absolute)
        return url->raw != nullptr ? url->raw : "";
    if (url->host == nullptr || url->host[0] == '\0')
        return url->path != nullptr ? url->path : "";

    /* The pieces first, so that the text is written once at its length. */
    const char *piece[9];
    size_t n = 0;
    bool has_scheme = url->scheme != nullptr && url->scheme[0] != '\0';
    if (has_scheme) {
        piece[n++] = url->scheme;
        piece[n++] = "://";
    }
    if (detail >= URL_TEXT_USER && url->user != nullptr && url->user[0] != '\0') {
        piece[n++] = url->user;
        if (detail >= URL_TEXT_PASSWORD && url->password != nullptr && url->password[0] != '\0') {
            piece[n++] = ":";
            piece[n++] = url->password;
        }
        piece[n++] = "@";
    }
    piece[n++] = url->host;
    char port[16];
    if (has_scheme && url->port != default_port(url->scheme)) {
        snprintf(port, sizeof(port), ":%i", url->port);
        piece[n++] = port;
    }
    /* "*" (OPTIONS of the whole server) is the empty path, as in the absolute form: written
     * behind the authority it would run into the host that rules and ratings read. */
    const char *path = url->path != nullptr ? url->path : "";
    piece[n++] = strcmp(path, "*") == 0 ? "" : path;
    size_t len[9];
    size_t total = 0;
    for (size_t i = 0; i < n; i++) {
        len[i] = strlen(piece[i]);
        total += len[i];
    }
    char *text = buf;
    if (buf == nullptr || total >= size) {
        text = *heap = static_cast<char *>(malloc(total + 1));
        if (text == nullptr)
            return nullptr;
    }
    char *at = text;
    for (size_t i = 0; i < n; i++) {
        memcpy(at, piece[i], len[i]);
        at += len[i];
    }
    *at = '\0';
    return text;
}

char *url_to_string(const UrlRecord *url, int detail)
{
    char *heap;
    const char *text = url_to_string_in(url, detail, nullptr, 0, &heap);
    return heap != nullptr || text == nullptr ? heap : dup_text(text);
}

const char *url_strip_password_in(const char *uri, int authority_only, char *buf, size_t size,
                                  char **heap)
{
    *heap = nullptr;
    if (uri == nullptr)
        return nullptr;
    const char *auth;
    const char *end;
    if (authority_only) {
        auth = uri;
        end = uri + strlen(uri);
    } else {
        long scheme_len = absolute_scheme_len(uri);
        if (scheme_len < 0)
            return uri;
        auth = uri + scheme_len + 3;
        end = authority_end(auth);
    }
    const char *at = nullptr;
    for (const char *p = auth; p < end; p++) {
        if (*p == '@')
            at = p;
    }
    const char *colon = at != nullptr ? password_colon(auth, at) : nullptr;
    if (colon == nullptr)
        return uri;

    size_t head = static_cast<size_t>(colon - uri);
    size_t tail = strlen(at);
    char *out = buf;
    if (buf == nullptr || head + tail >= size) {
        out = *heap = static_cast<char *>(malloc(head + tail + 1));
        if (out == nullptr)
            return nullptr;
    }
    memcpy(out, uri, head);
    memcpy(out + head, at, tail + 1);
    return out;
}

char *url_strip_password(const char *uri, int authority_only)
{
    char *heap;
    const char *text = url_strip_password_in(uri, authority_only, nullptr, 0, &heap);
    return heap != nullptr || text == nullptr ? heap : dup_text(text);
}

int request_url_text(char **text, const HttpStartLine *request_line, const UrlRecord *url,
                     int request_kind)
{
    if (text == nullptr || request_line == nullptr)
        return 0;
    const char *uri = request_line->uri != nullptr ? request_line->uri : "";
    bool connect =
        request_line->method != nullptr && strcasecmp(request_line->method, "CONNECT") == 0;

    char *shown_text = nullptr;
    if (request_kind == URL_REQUEST_HTTP) {
        if (connect && url != nullptr && url->host != nullptr) {
            char port[16];
            snprintf(port, sizeof(port), ":%i", url->port);
            if (!append_text(&shown_text, url->host) || !append_text(&shown_text, port)) {
                free(shown_text);
                shown_text = nullptr;
            }
        } else if (connect) {
            shown_text = url_strip_password(uri, 1);
        } else if (url != nullptr) {
            shown_text = url_to_string(url, URL_TEXT_USER);
        } else {
            shown_text = url_strip_password(uri, 0);
        }
    } else if (request_kind == URL_REQUEST_FTP) {
        const char *method = request_line->method != nullptr ? request_line->method : "";
        const char *version = request_line->version != nullptr ? request_line->version : "";
        if (url != nullptr && url->host != nullptr) {
            /* The line rebuilt without the password. */
            char port[16] = "";
            if (url->port != 21)
                snprintf(port, sizeof(port), ":%u", static_cast<unsigned>(url->port));
            bool with_user = url->user != nullptr && url->user[0] != '\0';
            bool ok = append_text(&shown_text, method) && append_text(&shown_text, " ftp://") &&
                      (!with_user ||
                       (append_text(&shown_text, url->user) && append_text(&shown_text, "@"))) &&
                      append_text(&shown_text, url->host) && append_text(&shown_text, port) &&
                      append_text(&shown_text, url->path) && append_text(&shown_text, " ") &&
                      append_text(&shown_text, version);
            if (!ok) {
                free(shown_text);
                shown_text = nullptr;
            }
        } else {
            char *stripped = url_strip_password(uri, 0);
            if (stripped != nullptr && strcmp(stripped, uri) != 0) {
                bool ok = append_text(&shown_text, method) && append_text(&shown_text, " ") &&
                          append_text(&shown_text, stripped) && append_text(&shown_text, " ") &&
                          append_text(&shown_text, version);
                if (!ok) {
                    free(shown_text);
                    shown_text = nullptr;
                }
            } else if (stripped != nullptr) {
                shown_text = dup_text(request_line->first_line != nullptr ? request_line->first_line
                                                                     : "");
            }
            free(stripped);
        }
    }
    if (shown_text != nullptr) {
        append_text(text, shown_text);
        free(shown_text);
    }
    return 0;
}
