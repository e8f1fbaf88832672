/* Access lines of the HTTP proxy: fields formatted from the catalogue and joined by " ; ". */
#include "daemon/http/access_log.h"

#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "daemon/net/conn.h"
#include "daemon/core/log.h"
#include "daemon/core/msgcat.h"
#include "daemon/core/url.h"
#include "daemon/http/http_page.h"
#include "daemon/http/http_session.h"
#include "daemon/verdict/verdict.h"
#include "scanner/scan_context.h"

namespace {

/* English texts of the fields that the catalogue may not hold yet. */
const char TEXT_RESPONSE[] = " response from {1} : {2}";
const char TEXT_SCAN_RESULT[] = "scan result : {1}";
const char TEXT_FILE_BLOCKED[] = "file blocked";
const char TEXT_BUILD_FAILED[] = "failed to build log message for request from {1}: {2}";
const char TEXT_FTP_LISTING[] = "FTP directory listing";
const char TEXT_FTP_DATA[] = "FTP data";
const char TEXT_PARTIAL_BLOCKED[] = "partial content blocked (range: {1})";

/* Fills "{n}" of text with args[n-1]; other characters stay. */
char *fill_text(const char *text, const char *const *args, int nargs)
{
    std::string out;
    for (const char *p = text; *p != '\0'; p++) {
        // Only a single digit from 1 to 9 counts as a placeholder, and only when it has an
        // argument: with nargs 2, "{2}" is replaced and "{3}" stays as written. The tests stop at
        // the terminating NUL, so a "{" at the end of text reads nothing beyond it.
        if (p[0] == '{' && p[1] >= '1' && p[1] <= '9' && p[2] == '}' && p[1] - '1' < nargs) {
            const char *a = args[p[1] - '1'];
            out += a != nullptr ? a : "";
            // Skips two characters here and the third in the loop's own step. The inserted
            // argument is not scanned again, so a "{1}" inside a URL stays as it is.
            p += 2;
        } else {
            out += *p;
        }
    }
    return strdup(out.c_str());
}

/* A new text of message id with up to three text arguments; when the catalogue cannot
 * give it and fallback is set, fallback filled in. NULL when neither works. */
char *format_field(int id, const char *fallback, int nargs, const char *a1 = nullptr,
                   const char *a2 = nullptr, const char *a3 = nullptr)
{
    // All three slots hold a string even when nargs is smaller, because the call below passes
    // three arguments whatever nargs says.
    const char *args[3] = {a1 != nullptr ? a1 : "", a2 != nullptr ? a2 : "",
                           a3 != nullptr ? a3 : ""};
    char *out = nullptr;
    if (msg_format(id, nargs, &out, 0, KSMRES_STRING, args[0], KSMRES_STRING, args[1],
                   KSMRES_STRING, args[2]) == 0 &&
        out != nullptr)
        return out;
    // Drops a text that a failed call may have left in out; free() accepts NULL.
    free(out);
    // With a NULL fallback, a message that the catalogue cannot give is a failure, which the
    // callers turn into the build-failure message.
    return fallback != nullptr ? fill_text(fallback, args, nargs) : nullptr;
}

/* The failure message; through log_strings when the catalogue lacks it. */
void log_build_failed(const AccessLineInput *in)
{
    const char *addr = in->client_address != nullptr ? in->client_address : "";
    const char *line = in->request_line != nullptr ? in->request_line : "";
    if (log_msg(5, KSLOG_ERROR, ACCESS_MSG_BUILD_FAILED, 2, KSMRES_STRING, addr, KSMRES_STRING,
                line) == 0)
        return;
    const char *args[2] = {addr, line};
    char *text = fill_text(TEXT_BUILD_FAILED, args, 2);
    if (text != nullptr)
        log_strings(text, nullptr, nullptr, nullptr, 5, KSLOG_ERROR);
    free(text);
}

/* Owns the texts of one line's fields. */
struct Fields {
    // Holds malloc'd texts, so each must come from strdup or format_field. An object must not be
    // copied, since both copies would free the same texts. Slots 0 and 1 stay NULL in write_lines,
    // which keeps the request and response outside because all lines of one access share them.
    char *f[4] = {nullptr, nullptr, nullptr, nullptr};
    ~Fields()
    {
        for (char *p : f)
            free(p);
    }
};

} // namespace

unsigned int access_log_scan_flags(const ScanResult *scan)
{
    if (scan == nullptr)
        return 0;
    unsigned int flags = 0;
    // Pairs each result field with its flag. Set fields add up: encrypted and partial together
    // give LOG_SCAN_ENCRYPTED | LOG_SCAN_PARTIAL.
    const struct {
        int set;
        unsigned int flag;
    } map[] = {
        {scan->hit_max_size, LOG_SCAN_HIT_MAX_SIZE},
        {scan->hit_max_ratio, LOG_SCAN_HIT_MAX_RATIO},
        {scan->hit_max_recursion, LOG_SCAN_HIT_MAX_RECURSION},
        {scan->suspicious, LOG_SCAN_SUSPICIOUS},
        {scan->ole_damaged, LOG_SCAN_OLE_DAMAGED},
        {scan->header_malformed, LOG_SCAN_HEADER_MALFORMED},
        {scan->archive_bomb, LOG_SCAN_ARCHIVE_BOMB},
        {scan->encrypted, LOG_SCAN_ENCRYPTED},
        {scan->partial, LOG_SCAN_PARTIAL},
        {scan->unsupported, LOG_SCAN_UNSUPPORTED},
        {scan->processing_error, LOG_SCAN_PROCESSING_ERROR},
        {scan->matched, LOG_SCAN_BLACKLISTED_EXTENSION},
    };
    for (const auto &m : map) {
        if (m.set)
            flags |= m.flag;
    }
    return flags;
}

namespace {

/* access_log_write; with keep set the lines are kept there instead of written. */
int write_lines(const AccessLineInput *in, int per_result, int request_only, VerdictHeld *keep)
{
    if (in == nullptr)
        return -1;
    const char *addr = in->client_address != nullptr ? in->client_address : "";
    const char *url = in->url_text != nullptr ? in->url_text : "";

    /* Every field is built before anything is written, so a failure writes only the
     * failure message. */
    char *request = in->forwarded_for != nullptr
                        ? format_field(ACCESS_MSG_REQUEST_FORWARDED, nullptr, 3, addr,
                                       in->forwarded_for, url)
                        : format_field(ACCESS_MSG_REQUEST, nullptr, 2, addr, url);
    char *response = nullptr;
    // Once ok is false the later building steps are skipped, but control still reaches the failure
    // message and the common clean-up at the end.
    bool ok = request != nullptr;
    if (ok && !request_only) {
        response = format_field(ACCESS_MSG_RESPONSE, TEXT_RESPONSE, 2, in->origin_address,
                                in->status_text);
        ok = response != nullptr;
    }

    struct Line {
        Fields fields;
        int level;
    };
    size_t nlines = 1;
    const ksutil_strlist *alerts = in->scan != nullptr ? in->scan->alerts : nullptr;
    // One line per alert, so three alerts make three lines. A result_text replaces the scan's
    // findings and needs one line however many alerts there are, so nlines is never 0.
    if (per_result && alerts != nullptr && in->result_text == nullptr) {
        nlines = 0;
        for (const ksutil_strlist *a = alerts; a != nullptr; a = a->next)
            nlines++;
    }
    // The texts start as NULL but level has no initial value; each branch below must set it before
    // its line is written.
    Line *lines = new (std::nothrow) Line[nlines];
    ok = ok && lines != nullptr;

    if (ok) {
        size_t i = 0;
        if (!per_result) {
            lines[0].level = KSLOG_INFO;
        } else if (in->result_text != nullptr) {
            // Copied because Fields frees its texts, while result_text is only borrowed from the
            // caller.
            lines[0].fields.f[2] = strdup(in->result_text);
            lines[0].level = KSLOG_ALERT;
            ok = lines[0].fields.f[2] != nullptr;
        } else if (alerts != nullptr) {
            // i moves in step with the list, whose length was counted into nlines above, so it
            // stays inside the array. The first text that fails ends the loop, and the slots after
            // it stay NULL.
            for (const ksutil_strlist *a = alerts; a != nullptr && ok; a = a->next, i++) {
                lines[i].fields.f[2] = format_field(ACCESS_MSG_SCAN_RESULT, TEXT_SCAN_RESULT, 1,
                                                    a->text);
                lines[i].level = KSLOG_ALERT;
                ok = lines[i].fields.f[2] != nullptr;
            }
        } else {
            // No alert to name: the flags select a catalogue message that sums up the scan. It has
            // no English fallback, so a missing message fails the whole access line.
            lines[0].fields.f[2] =
                format_field(log_scan_result_msgid(access_log_scan_flags(in->scan)), nullptr, 0);
            lines[0].level = in->blocked ? KSLOG_ALERT : KSLOG_INFO;
            ok = lines[0].fields.f[2] != nullptr;
        }
        // Runs after the third field is set, for whichever branch made it, and raises the level of
        // each line to ALERT. With two alerts and a block, both lines carry the text.
        for (i = 0; ok && per_result && in->blocked && i < nlines; i++) {
            lines[i].fields.f[3] = format_field(ACCESS_MSG_FILE_BLOCKED, TEXT_FILE_BLOCKED, 0);
            lines[i].level = KSLOG_ALERT;
            ok = lines[i].fields.f[3] != nullptr;
        }
    }

    if (ok) {
        // These sublevels must agree with the ones log_access passes to log_enabled, or it would
        // decide for the wrong kind of line.
        int sublevel = per_result ? 2 : 3;
        for (size_t i = 0; i < nlines; i++) {
            const char *f3 = lines[i].fields.f[2];
            const char *f4 = lines[i].fields.f[3];
            // The request, response and field texts are freed at the end of this function, so a
            // kept line must not go on pointing at them.
            if (keep != nullptr)
                verdict_held_line(keep, request, response, f3, f4, sublevel, lines[i].level);
            else
                log_strings(request, response, f3, f4, sublevel, lines[i].level);
        }
    } else {
        // Goes to the log at once even when keep is set; nothing has been added to keep at this
        // point.
        log_build_failed(in);
    }
    // Runs the Fields destructors, which free the third and fourth fields; a NULL array is
    // accepted.
    delete[] lines;
    free(request);
    free(response);
    return ok ? 0 : -1;
}

} // namespace

int access_log_write(const AccessLineInput *in, int per_result, int request_only)
{
    return write_lines(in, per_result, request_only, nullptr);
}

namespace {

/* 1 when the session's direct ftp:// fetch is a directory listing. */
int ftp_fetch_is_listing(const HttpSession *session)
{
    const FtpClient *client = session->ftp.client;
    // Without a client or a control connection the answer is 0, so the fetch is then described as
    // FTP data.
    return client != nullptr && client->control != nullptr && client->control->listing_mode;
}

/* The request line as logged: method, target without password, version. */
std::string request_line_text(const HttpSession *session)
{
    const HttpStartLine *line = session->exchange->request_line;
    if (line == nullptr)
        return "";
    char *target = http_page_request_target(session);
    // A missing part becomes empty but its blank stays: "GET" with no target and "HTTP/1.1" gives
    // "GET  HTTP/1.1" with two blanks.
    std::string text = std::string(line->method != nullptr ? line->method : "") + " " +
                       (target != nullptr ? target : "") + " " +
                       (line->version != nullptr ? line->version : "");
    free(target);
    return text;
}

} // namespace

char *http_access_status_text(HttpSession *session)
{
    if (session == nullptr || session->exchange == nullptr)
        return nullptr;
    if (session->ftp.request && session->network_mode != 1 && session->ftp.client != nullptr) {
        int listing = ftp_fetch_is_listing(session);
        return format_field(listing ? ACCESS_MSG_FTP_LISTING : ACCESS_MSG_FTP_DATA,
                            listing ? TEXT_FTP_LISTING : TEXT_FTP_DATA, 0);
    }
    const HttpStartLine *line = session->exchange->response_line;
    return strdup(line != nullptr && line->first_line != nullptr ? line->first_line : "");
}

namespace {

/* http_log_access; with keep set the lines are kept there instead of written. */
int log_access(HttpSession *session, int per_result, int request_only, VerdictHeld *keep)
{
    if (session == nullptr || session->exchange == nullptr)
        return -1;
    /* No text is built for a log that keeps no line of this access: the lines of a scan
     * with alerts or a block are ALERTs, all others INFO. */
    const ScanContext *sc = session->scan;
    int alert = per_result && sc != nullptr &&
                ((sc->result != nullptr && sc->result->alerts != nullptr) || sc->blocked);
    // Skipping a line that the log would not keep counts as success, so callers get 0.
    if (log_enabled(per_result ? 2 : 3, alert ? KSLOG_ALERT : KSLOG_INFO) == 0)
        return 0;
    int kind = session->ftp.request ? URL_REQUEST_FTP : URL_REQUEST_HTTP;
    char *url = nullptr;
    request_url_text(&url, session->exchange->request_line, session->url, kind);
    // in.request_line points into this string, so it has to live until the line is written or the
    // failure is logged.
    std::string line = request_line_text(session);
    // NULL has two meanings here: not wanted with request_only, otherwise a failure, which the
    // check before write_lines tells apart.
    char *status = request_only ? nullptr : http_access_status_text(session);

    const Endpoint *origin = session->origin.endpoint;
    // Any link of this chain may be missing, for instance when no origin was connected; the
    // address is then logged as empty.
    const Socket *origin_socket = origin != nullptr && origin->connection != nullptr
                                      ? origin->connection->socket
                                      : nullptr;
    const ScanContext *scan = session->scan;

    // Zeroed so that result_text stays NULL unless a partial range sets it, which leaves the third
    // field to the scan's findings.
    AccessLineInput in = {};
    in.client_address = http_session_client_address(session);
    in.forwarded_for = session->exchange->forwarded_for;
    in.url_text = url != nullptr ? url : "";
    in.request_line = line.c_str();
    in.origin_address = origin_socket != nullptr ? origin_socket->address_text : "";
    in.status_text = status != nullptr ? status : "";
    in.scan = scan != nullptr ? scan->result : nullptr;
    in.blocked = scan != nullptr ? scan->blocked : 0;
    char *partial = nullptr;
    if (per_result && session->partial_range != nullptr) {
        partial = format_field(ACCESS_MSG_PARTIAL_BLOCKED, TEXT_PARTIAL_BLOCKED, 1,
                               session->partial_range);
        in.result_text = partial;
    }
    // Both failures have to be caught here, as write_lines could not see them: the missing status
    // was replaced by "", and a NULL result_text would make it report the scan's findings instead
    // of the blocked range.
    int rc = (!request_only && status == nullptr) ||
                     (per_result && session->partial_range != nullptr && partial == nullptr)
                 ? -1
                 : 0;
    // write_lines logs its own failure, so the other branch covers only the texts that failed
    // above and each failure gives one message.
    if (rc == 0)
        rc = write_lines(&in, per_result, request_only, keep);
    else
        log_build_failed(&in);
    // in borrows these texts, so they are freed only after the last use of in.
    free(url);
    free(status);
    free(partial);
    return rc;
}

} // namespace

int http_log_access(HttpSession *session, int per_result, int request_only)
{
    return log_access(session, per_result, request_only, nullptr);
}

int http_log_access_hold(HttpSession *session, VerdictHeld *into)
{
    // Refused because a NULL keep means "write now" to log_access: the line would be logged before
    // the response went out.
    if (into == nullptr)
        return -1;
    // When the log keeps no INFO lines of this kind, this returns 0 and adds nothing to into.
    return log_access(session, 0, 0, into);
}
