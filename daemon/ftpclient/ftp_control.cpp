/* The control state of the FTP client: reply parser, command texts, login data, path split and transfer mode. */
#include "daemon/ftpclient/ftpclient.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "daemon/core/log.h"
#include "daemon/core/util.h"
#include "daemon/ftpclient/ftp_messages.h"
#include "support/ksmres.h"
#include "support/ksutil.h"

namespace {

const char ANONYMOUS_USER[] = "anonymous";
const char ANONYMOUS_PASSWORD[] = "proxyuser@";

char *dup_or_null(const char *text)
{
    return text != nullptr ? strdup(text) : nullptr;
}

void replace(char **slot, char *value)
{
    free(*slot);
    *slot = value;
}

/* Frees every heap text of the control (not the control itself). */
void free_texts(FtpControl *c)
{
    char *texts[] = {c->command, c->user, c->password, c->reply, c->path, c->directory, c->file};
    for (char *text : texts)
        free(text);
}

int has_break(const char *text)
{
    return text != nullptr && strpbrk(text, "\r\n") != nullptr;
}

} // namespace

FtpControl *ftp_control_new(void)
{
    FtpControl *c = static_cast<FtpControl *>(calloc(1, sizeof(FtpControl)));
    if (c == nullptr)
        return nullptr;
    c->stage = FTP_STAGE_GREETING;
    c->step = 1;
    return c;
}

void ftp_control_free(FtpControl *c)
{
    if (c == nullptr)
        return;
    free_texts(c);
    free(c);
}

void ftp_control_restart(FtpControl *c)
{
    int upload = c->upload;
    uint64_t size = c->announced_size;
    free_texts(c);
    memset(c, 0, sizeof *c);
    c->stage = FTP_STAGE_GREETING;
    c->step = 1;
    c->upload = upload;
    c->announced_size = size;
}

long ftp_client_feed_reply(FtpControl *c, const char *bytes, size_t length)
{
    if (c == nullptr)
        return -1;
    if (bytes == nullptr || length == 0) {
        free(c->reply);
        c->reply = nullptr;
        c->reply_length = 0;
        c->reply_code = 0;
        c->reply_complete = 0;
        c->last_line = nullptr;
        c->reply_started_ms = 0;
        return 0;
    }
    size_t old = (c->reply == nullptr || c->reply_complete) ? 0 : c->reply_length;
    if (old == 0)
        c->reply_started_ms = ksutil_monotonic_ms();
    if (length > FTP_REPLY_MAX || old + length > FTP_REPLY_MAX)
        return -1;
    char *text = static_cast<char *>(malloc(old + length + 1));
    if (text == nullptr) {
        log_msg(4, KSLOG_ERROR, FTP_MSG_REPLY_NO_MEMORY, 2, KSMRES_INT, ENOMEM, KSMRES_STRING,
                util_strerror(ENOMEM));
        return -1;
    }
    if (old > 0)
        memcpy(text, c->reply, old);
    memcpy(text + old, bytes, length);
    size_t total = old + length;
    text[total] = '\0';
    free(c->reply);
    c->reply = text;
    c->reply_length = (uint32_t)total;

    /* The lines in order: a reply whose first line is "ddd-" ends only with a line of
     * the same code and a space (RFC 959), so that a line inside it that merely looks
     * like a reply ("331 ..." in a "230-" reply) does not end it early. Complete once a
     * final line's line end has arrived with nothing behind it: a last line cut short
     * may still grow (a size or passive port cut by the network). A line ends with its
     * LF (and the CR before it), as the native FTP proxy reads replies: a bare CR ends
     * none, so "150 ...\r226 ..." is one preliminary line to both front ends. */
    const char *end = text + total;
    const char *final_line = nullptr;
    int final_code = 0;
    int open_code = 0;
    /* A preliminary reply (1xx) that arrived whole in front of the reply that ends the
     * text (a "150" read together with the "426" behind it) counts as received; so does
     * a final one (the "426" to RETR in front of the reply to ABOR). */
    int closed_code = 0;
    int earlier_preliminaries = 0;
    int earlier_finals = 0;
    for (const char *p = text; p < end;) {
        const char *line = p;
        const char *lf = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
        p = lf != nullptr ? lf + 1 : end;
        size_t line_len = (size_t)((lf != nullptr ? lf : end) - line);
        if (lf != nullptr && line_len > 0 && line[line_len - 1] == '\r')
            line_len--;
        if (line_len == 0)
            continue;
        int code = -1;
        if (line_len > 3 && isdigit((unsigned char)line[0]) && isdigit((unsigned char)line[1]) &&
            isdigit((unsigned char)line[2]) && (line[3] == ' ' || line[3] == '-'))
            code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        int closes = code >= 0 && line[3] == ' ' && (open_code == 0 || code == open_code);
        if (open_code == 0 && code >= 0 && line[3] == '-')
            open_code = code;
        else if (closes)
            open_code = 0;
        final_line = closes ? line : nullptr;
        final_code = closes ? code : 0;
        if (closes) {
            if (closed_code >= 100 && closed_code < 200)
                earlier_preliminaries++;
            else if (closed_code >= 200)
                earlier_finals++;
            closed_code = code;
        }
    }
    if (final_line != nullptr && end[-1] == '\n') {
        c->reply_code = final_code;
        c->reply_complete = 1;
        c->earlier_preliminaries = earlier_preliminaries;
        c->earlier_finals = earlier_finals;
        c->reply_started_ms = 0;
        c->last_line = final_line;
        /* Within a line, a bare CR or a NUL is a blank (as the native FTP proxy relays
         * them): the texts taken from the reply, shown and logged, are one line each and
         * never end early. */
        for (size_t i = 0; i < total; i++)
            if (text[i] == '\0' || (text[i] == '\r' && text[i + 1] != '\n'))
                text[i] = ' ';
    } else {
        c->reply_code = 0;
        c->reply_complete = 0;
        c->last_line = nullptr;
    }
    return (long)length;
}

int ftp_control_set_command(FtpControl *c, const char *command, const char *argument)
{
    if (c == nullptr)
        return -1;
    if (command == nullptr) {
        replace(&c->command, nullptr);
        return 0;
    }
    /* A line break in a word would add a command of its own. */
    if (has_break(command) || has_break(argument))
        return -1;
    size_t n = strlen(command) + (argument != nullptr ? strlen(argument) + 1 : 0) + 3;
    char *text = static_cast<char *>(malloc(n));
    if (text == nullptr) {
        log_msg(4, KSLOG_ERROR, FTP_MSG_COMMAND_NO_MEMORY, 2, KSMRES_INT, ENOMEM, KSMRES_STRING,
                util_strerror(ENOMEM));
        return -1;
    }
    if (argument != nullptr)
        snprintf(text, n, "%s %s\r\n", command, argument);
    else
        snprintf(text, n, "%s\r\n", command);
    replace(&c->command, text);
    return 0;
}

namespace {

/* A byte that no command may carry (ftp_text_has_control). */
bool command_byte_refused(unsigned char c)
{
    return c < 0x20 || c == 0x7f || c == 0xff;
}

/* The part of a URL path that names the file or directory: up to ";", "?" or "#". */
size_t path_part_length(const char *path)
{
    return strcspn(path, ";?#");
}

/* Length of text once percent-decoded. */
size_t decoded_length(const char *text, size_t n)
{
    size_t len = 0;
    for (size_t i = 0; i < n; len++) {
        bool code = text[i] == '%' && i + 2 < n && isxdigit((unsigned char)text[i + 1]) &&
                    isxdigit((unsigned char)text[i + 2]);
        i += code ? 3 : 1;
    }
    return len;
}

/* 1 when test holds for a name of text, percent-decoded: the whole text, or with
 * segments each part between '/' of the path before any ";", "?" or "#". NULL gives 0. */
template <typename Test> int any_decoded_name(const char *text, bool segments, Test test)
{
    if (text == nullptr)
        return 0;
    std::string part(text, segments ? path_part_length(text) : strlen(text));
    util_url_unescape(&part[0]);
    part.resize(strlen(part.c_str()));
    for (size_t start = 0; start <= part.size();) {
        size_t end = segments ? part.find('/', start) : std::string::npos;
        if (end == std::string::npos)
            end = part.size();
        if (test(part.substr(start, end - start)))
            return 1;
        start = end + 1;
    }
    return 0;
}

} // namespace

int ftp_text_has_control(const char *text)
{
    if (text == nullptr)
        return 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (command_byte_refused((unsigned char)*p))
            return 1;
        if (*p == '%' && isxdigit((unsigned char)p[1]) && isxdigit((unsigned char)p[2])) {
            char hex[3] = {p[1], p[2], '\0'};
            if (command_byte_refused((unsigned char)strtol(hex, nullptr, 16)))
                return 1;
        }
    }
    return 0;
}

int ftp_path_hides_dot_segment(const char *path)
{
    return any_decoded_name(path, true, [](const std::string &name) {
        return name == "." || name == "..";
    });
}

int ftp_text_has_padded_name(const char *text, int segments)
{
    return any_decoded_name(text, segments != 0, [](const std::string &name) {
        return !name.empty() && (name.front() == ' ' || name.back() == ' ');
    });
}

int ftp_request_refusal(const char *method, int content_range)
{
    const char *name = method != nullptr ? method : "";
    int put = strcmp(name, "PUT") == 0;
    if (!put && strcmp(name, "GET") != 0 && strcmp(name, "HEAD") != 0) {
        log_msg(3, KSLOG_INFO, FTP_MSG_METHOD_UNSUPPORTED, 1, KSMRES_STRING, name);
        return 501;
    }
    if (put && content_range) {
        log_msg(3, KSLOG_INFO, FTP_MSG_PARTIAL_PUT_REFUSED, 0);
        return 400;
    }
    return 0;
}

namespace {

/* 1 when a command made of path's names would pass FTP_COMMAND_MAX bytes: the commands
 * carry the path without its leading '/' (the directory and the file part each, or the
 * whole path in one), behind a name of four letters and a blank, with CR LF. */
int path_too_long(const char *path)
{
    const char *p = path != nullptr ? path : "";
    if (p[0] == '/')
        p++;
    return decoded_length(p, path_part_length(p)) > FTP_COMMAND_MAX - 7;
}

} // namespace

int ftp_path_refusal(const char *path)
{
    if (ftp_text_has_control(path) || ftp_path_hides_dot_segment(path) ||
        ftp_text_has_padded_name(path, 1))
        return 400;
    return path_too_long(path) ? 414 : 0;
}

int ftp_url_refusal(const UrlRecord *url)
{
    if (url == nullptr)
        return 0;
    if (ftp_text_has_control(url->user) || ftp_text_has_control(url->password) ||
        ftp_text_has_control(url->path)) {
        log_msg(3, KSLOG_INFO, FTP_MSG_CONTROL_REFUSED, 0);
        return 400;
    }
    if (ftp_path_hides_dot_segment(url->path)) {
        log_msg(3, KSLOG_INFO, FTP_MSG_DOT_SEGMENT_REFUSED, 0);
        return 400;
    }
    /* A server may trim the blanks around a name it is given: it would then fetch, store
     * or list another file than the one the URL names, which the rules and ratings
     * judged. */
    if (ftp_text_has_padded_name(url->user, 0) || ftp_text_has_padded_name(url->path, 1)) {
        log_msg(3, KSLOG_INFO, FTP_MSG_PADDED_NAME_REFUSED, 0);
        return 400;
    }
    /* RFC 1738, 3.1: a ':' in the user name or the password is encoded. The password
     * follows the last ':' here, another reader (a parent proxy, the client itself) takes
     * the first: the server would be asked for another user. */
    if (url->user != nullptr && strchr(url->user, ':') != nullptr) {
        log_msg(3, KSLOG_INFO, FTP_MSG_USER_COLON_REFUSED, 0);
        return 400;
    }
    /* The longest command made of a text: a name of four letters, a blank, the text and
     * CR LF ("PASS", "RETR", "STOR", "SIZE"; "CWD" and "MKD" are shorter). */
    const size_t room = FTP_COMMAND_MAX - 7;
    const char *texts[] = {url->user, url->password};
    for (const char *text : texts) {
        if (text != nullptr && decoded_length(text, strlen(text)) > room) {
            log_msg(3, KSLOG_INFO, FTP_MSG_TOO_LONG_REFUSED, 1, KSMRES_INT, (int)FTP_COMMAND_MAX);
            return 414;
        }
    }
    if (path_too_long(url->path)) {
        log_msg(3, KSLOG_INFO, FTP_MSG_TOO_LONG_REFUSED, 1, KSMRES_INT, (int)FTP_COMMAND_MAX);
        return 414;
    }
    return 0;
}

int ftp_parse_size(const char *text, uint64_t *size)
{
    if (text == nullptr || size == nullptr)
        return -1;
    const char *p = text;
    while (*p == ' ')
        p++;
    if (!isdigit((unsigned char)*p))
        return -1;
    uint64_t v = 0;
    for (; isdigit((unsigned char)*p); p++) {
        unsigned d = (unsigned)(*p - '0');
        if (v > (UINT64_MAX - d) / 10)
            return -1;
        v = v * 10 + d;
    }
    if (*p != '\0' && *p != ' ' && *p != '\r' && *p != '\n')
        return -1;
    *size = v;
    return 0;
}

namespace {

/* Reads six numbers "a,b,c,d,p,q" at p: one to three digits each, 0-255, commas between
 * and no blanks. 0, or -1 when they are not there. */
int six_numbers_at(const char *p, unsigned v[6])
{
    for (int i = 0; i < 6; i++) {
        if (!isdigit((unsigned char)*p))
            return -1;
        unsigned n = 0;
        int digits = 0;
        while (isdigit((unsigned char)*p)) {
            if (++digits > 3)
                return -1;
            n = n * 10 + (unsigned)(*p++ - '0');
        }
        if (n > 255)
            return -1;
        v[i] = n;
        if (i < 5) {
            if (*p != ',')
                return -1;
            p++;
        }
    }
    return 0;
}

} // namespace

int ftp_find_address_numbers(const char *text, unsigned v[6])
{
    if (text == nullptr)
        return -1;
    const char *p = text;
    for (;;) {
        while (*p != '\0' && !isdigit((unsigned char)*p))
            p++;
        if (*p == '\0')
            return -1;
        if (six_numbers_at(p, v) == 0)
            break;
        /* A tuple starts at the beginning of a number, never inside one. */
        while (isdigit((unsigned char)*p))
            p++;
    }
    return v[4] * 256 + v[5] != 0 ? 0 : -1;
}

int ftp_set_login_from_url(FtpControl *c, const UrlRecord *url)
{
    replace(&c->user, nullptr);
    replace(&c->password, nullptr);
    if (url == nullptr || url->user == nullptr) {
        c->user = strdup(ANONYMOUS_USER);
        c->password = strdup(ANONYMOUS_PASSWORD);
        return c->user != nullptr && c->password != nullptr ? 0 : -1;
    }
    /* "ftp://@host/" and "ftp://:secret@host/" name no user: "USER" without its name is
     * no command a server reads alike, and the URL texts of logs and rules show no user.
     * The anonymous login takes the URL's password when it gives one. */
    if (url->user[0] == '\0') {
        if (ftp_text_has_control(url->password))
            return -2;
        bool own = url->password != nullptr && url->password[0] != '\0';
        c->user = strdup(ANONYMOUS_USER);
        c->password = strdup(own ? url->password : ANONYMOUS_PASSWORD);
        if (c->user == nullptr || c->password == nullptr)
            return -1;
        util_url_unescape(c->password);
        return 0;
    }
    if (ftp_text_has_control(url->user) || ftp_text_has_control(url->password) ||
        ftp_text_has_padded_name(url->user, 0))
        return -2;
    c->user = strdup(url->user);
    c->password = dup_or_null(url->password);
    if (c->user == nullptr || (url->password != nullptr && c->password == nullptr))
        return -1;
    util_url_unescape(c->user);
    if (c->password != nullptr)
        util_url_unescape(c->password);
    return 0;
}

int ftp_split_url_path(FtpControl *c, const UrlRecord *url)
{
    replace(&c->path, nullptr);
    replace(&c->directory, nullptr);
    replace(&c->file, nullptr);
    c->split_done = 0;
    const char *raw = url != nullptr && url->path != nullptr ? url->path : "";
    size_t n = strcspn(raw, ";?#");
    char *path = static_cast<char *>(malloc(n + 2));
    if (path == nullptr)
        return -1;
    if (n == 0) {
        strcpy(path, "/");
    } else {
        memcpy(path, raw, n);
        path[n] = '\0';
    }
    /* A decoded NUL, CR or LF would cut or extend the command line it goes into, a dot
     * segment behind an encoded '/' walks where no rule looked, and a name with blanks
     * around it may name another file to a server that trims them. */
    if (ftp_text_has_control(path) || ftp_path_hides_dot_segment(path) ||
        ftp_text_has_padded_name(path, 1)) {
        free(path);
        return -2;
    }
    util_url_unescape(path);
    c->path = path;
    c->split_done = 1;

    const char *rel = path[0] == '/' ? path + 1 : path;
    size_t len = strlen(rel);
    if (len == 0) {
        c->file_tried = 1;
        return 0;
    }
    char *copy = strdup(rel);
    if (copy == nullptr)
        return -1;
    if (len > 1 && copy[len - 1] == '/')
        copy[--len] = '\0';
    char *slash = strrchr(copy, '/');
    if (slash == nullptr) {
        c->file = copy;
    } else if (slash == copy) {
        c->directory = strdup("/");
        if (slash[1] != '\0')
            c->file = strdup(slash + 1);
        free(copy);
    } else if (slash[1] == '\0') {
        /* The path ended in "//": the directory keeps its trailing '/'. */
        c->directory = copy;
    } else {
        *slash = '\0';
        c->file = strdup(slash + 1);
        c->directory = copy;
    }
    if (c->file == nullptr)
        c->file_tried = 1;
    return 0;
}

void ftp_choose_transfer_mode(FtpControl *c, const UrlRecord *url)
{
    if (c->listing_tried) {
        c->listing_mode = 0;
    } else if (c->file_tried) {
        c->listing_mode = 1;
    } else {
        /* The type stands at the end of the path, before any query: ";type=" in the
         * user information or the query is no type of it. */
        const char *path = url != nullptr && url->path != nullptr ? url->path : "";
        std::string before_query(path, strcspn(path, "?#"));
        const char *t = strcasestr(before_query.c_str(), ";type=");
        c->type_letter = t != nullptr ? (char)toupper((unsigned char)t[6]) : 0;
        size_t n = strcspn(path, ";?#");
        if (n > 0)
            c->listing_mode = path[n - 1] == '/';
    }
    switch (c->type_letter) {
    case 0:
        strcpy(c->transfer_type, c->listing_mode ? "A" : "I");
        break;
    case 'D':
        c->file_tried = 1;
        c->listing_mode = 1;
        strcpy(c->transfer_type, "A");
        break;
    case 'I':
    case 'A':
        c->transfer_type[0] = c->type_letter;
        c->transfer_type[1] = '\0';
        break;
    default:
        c->transfer_type[0] = '\0';
        break;
    }
}
