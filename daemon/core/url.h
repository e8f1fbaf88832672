/* Parsed request targets (absolute, CONNECT and Host-header forms) and the URL texts shown in logs. */
#ifndef DAEMON_CORE_URL_H
#define DAEMON_CORE_URL_H

#include "daemon/core/http_message.h"

/* One parsed request target. Every string belongs to the record (it lives in the record's
 * storage and goes with it); a missing part is NULL unless noted.
 * A CONNECT record holds only absolute (0), raw, host and port. */
struct UrlRecord {
    int absolute;    /* 1 for an absolute URI with a scheme, else 0 (CONNECT too) */
    char *raw;       /* the URI exactly as received */
    char *prefix;    /* absolute: scheme "://" authority as written; path-only: "" */
    char *scheme;    /* absolute: text before the first ':'; path-only: "http" */
    char *host;      /* host name or IPv4 address, never empty, no ':' */
    int port;        /* 1 to 65535 */
    char *path;      /* absolute: everything after the authority ("" or "/..."); path-only:
                        the whole URI */
    char *user;      /* user information before its last ':' (all of it without one; may
                        be ""), or NULL without user information */
    char *password;  /* user information after its last ':', or NULL */
    char *file_name; /* last path segment before any '?' or '#' (for ftp:// also ';') */
    char *directory; /* segment before the file name; "/" directly under the root; "" when
                        the path has no '/' */
    /* The one buffer the texts above live in; not for callers. A record freed with
     * url_free is kept with its buffer for the next parse or copy on the same thread, so
     * that the requests of a connection make no new one. */
    char *storage;
    size_t storage_size;
    size_t storage_used;
};

/* Levels of url_to_string. */
enum {
    URL_TEXT_PLAIN = 0,     /* no credentials */
    URL_TEXT_USER = 1,      /* with the user name */
    URL_TEXT_PASSWORD = 2   /* with user and password */
};

/* Request kinds of request_url_text. */
enum {
    URL_REQUEST_HTTP = 0,   /* an HTTP request (CONNECT included) */
    URL_REQUEST_FTP = 1     /* an ftp:// URL requested through the HTTP proxy */
};

/* Parses the target of the request that line describes: CONNECT host[:port], an absolute
 * URI, or a path with the host taken from the "Host:" header (looked up through line,
 * which changes its header_name and header_value). The scheme is kept in lower case and
 * the host in the form url_canonical_host gives; percent-encoded unreserved characters
 * ("%41", "%7E") in the host and the path are written as the characters (RFC 3986,
 * 6.2.2.2; other encodings such as "%2F" and "%25" stay, and so does the whole text when
 * a '%' in it starts no encoding); "." and ".." segments (also spelt with "%2e") are
 * resolved out of a path that starts with '/' as an origin resolves them (RFC 3986,
 * 5.2.4; the query as received; raw keeps the whole URI as received). Returns a new
 * record that the caller frees with url_free, or NULL when the request has no URI, memory
 * is short, or the URI is invalid (logged at INFO, without any password): empty host, a
 * host holding ':' (so IPv6 literals), blanks or control bytes, a host url_canonical_host
 * refuses, a port that is not 1..65535 digits, user information with a byte outside RFC
 * 3986's set for it (a second '@', a '\\'), an origin-form target that is no absolute path
 * ("*" only for OPTIONS), a Host value other than a host and an optional port. */
UrlRecord *http_url_parse(HttpStartLine *line);

/* Puts a host name from the wire into the one form that access rules, the URL filter,
 * connections and log lines compare: lower case, without a trailing dot, and an IPv4
 * address in any numeric spelling ("2130706433", "0177.0.0.1", "0x7f.1", "127.1") as
 * dotted decimal. A host with an empty label, with a byte other than a letter, digit,
 * '-', '.', '_' or '~' (which a next hop or a rating could read another host out of), or
 * whose last label is a number (decimal, or hexadecimal after "0x") but that is no IPv4
 * address in those spellings, cannot be put in that form. Returns 0 with *out a new text
 * that the caller frees, 1 when the host is refused, -1 when memory is short (*out NULL
 * for both). Does not block. */
int url_canonical_host(const char *host, char **out);

/* Frees every string and the record; NULL is ignored. (The thread keeps the last record
 * freed, with its storage, for its next http_url_parse or url_copy.) */
void url_free(UrlRecord *url);

/* Returns a deep copy, or NULL for no record or when memory is short. */
UrlRecord *url_copy(const UrlRecord *url);

/* The record's host (not a copy; NULL without a record) and port (0 without a record). */
const char *url_host(const UrlRecord *url);
int url_port(const UrlRecord *url);

/* Returns a new text of the URL that the caller frees, or NULL when memory is short.
 * detail URL_TEXT_PASSWORD on an absolute record gives the raw URI; otherwise the text is
 * scheme "://" [user [":" password] "@"] host [":" port] path (none for the path "*"
 * of OPTIONS, which stands for the empty one), with the user from
 * URL_TEXT_USER and the password only with URL_TEXT_PASSWORD. The port is shown when it
 * differs from the scheme's default (ftp 21, https 443, any other 80); a record without a
 * scheme shows none. A record without host gives its path alone. */
char *url_to_string(const UrlRecord *url, int detail);

/* Returns a new copy of uri with the password of its user information taken out
 * ("http://u:p@h/" gives "http://u@h/"); the same text when it has none. authority_only
 * says that uri is a bare authority (a CONNECT target). NULL when memory is short. */
char *url_strip_password(const char *uri, int authority_only);

/* As url_to_string and url_strip_password, without a copy where none is needed: the
 * result is a text of url (or uri itself) when it is shown as it stands, else it is
 * written into buf (size bytes) when it fits there, else into a new text put in *heap,
 * which the caller frees (*heap is NULL otherwise). The result lives as long as url,
 * uri, buf and *heap do. NULL for a NULL url or uri, or when memory is short. */
const char *url_to_string_in(const UrlRecord *url, int detail, char *buf, size_t size,
                             char **heap);
const char *url_strip_password_in(const char *uri, int authority_only, char *buf, size_t size,
                                  char **heap);

/* Appends the text that access lines and access rules show for a request to the heap
 * text *text (NULL counts as empty; the caller frees it): nothing without a request line;
 * the target of a CONNECT; for an HTTP request the URL with host and user ("http://" form
 * for a path-only request), else the URI as received; for an ftp:// request the request
 * line. No password ever appears. Always returns 0 (when memory is short *text stays as it
 * was). request_kind is URL_REQUEST_HTTP or URL_REQUEST_FTP; other kinds add nothing. */
int request_url_text(char **text, const HttpStartLine *request_line, const UrlRecord *url,
                     int request_kind);

#endif
