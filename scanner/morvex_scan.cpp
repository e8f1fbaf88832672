/* Scan requests: sends SCAN, MATCH or TYPE, reads the reply stream into a ScanResult
 * (codes, flag words, alert and object lines, progress with SCAN_ABORT), and splits
 * alert lines. */
#include "scanner/morvex_scan.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "scanner/morvex_io.h"

/* Size of the reply line buffer: longer lines are cut (310 lines shortened first). */
static const size_t LINE_SIZE = 1024;

/* ---- results ---- */

void morvex_result_init(ScanResult *result)
{
    if (result == nullptr)
        return;
    memset(result, 0, sizeof *result);
    result->all_warned = -1;
    result->all_removable = -1;
}

ScanResult *morvex_result_new(void)
{
    ScanResult *result = static_cast<ScanResult *>(malloc(sizeof(ScanResult)));
    morvex_result_init(result);
    return result;
}

void morvex_cleanup_results(ScanResult *result)
{
    if (result == nullptr)
        return;
    ksutil_strlist_free(&result->alerts);
    ksutil_strlist_free(&result->list_402);
    ksutil_strlist_free(&result->list_403);
    ksutil_strlist_free(&result->list_406_412);
    ksutil_strlist_free(&result->list_430);
    ksutil_strlist_free(&result->errors);
    morvex_result_init(result);
}

void morvex_result_free(ScanResult **result)
{
    if (result == nullptr || *result == nullptr)
        return;
    morvex_cleanup_results(*result);
    free(*result);
    *result = nullptr;
}

void scan_cleanup(ScanResult *result)
{
    fputs("warning scan_cleanup DEPRECATED, use morvex_cleanup_results()\n", stdout);
    fflush(stdout);
    morvex_cleanup_results(result);
}

/* ---- type information and progress records ---- */

MorvexTypeInfo *morvex_typeinfo_new(void)
{
    return static_cast<MorvexTypeInfo *>(calloc(1, sizeof(MorvexTypeInfo)));
}

void morvex_typeinfo_clear(MorvexTypeInfo *info)
{
    if (info == nullptr)
        return;
    free(info->type);
    free(info->details);
    memset(info, 0, sizeof *info);
}

void morvex_typeinfo_free(MorvexTypeInfo **info)
{
    if (info == nullptr || *info == nullptr)
        return;
    morvex_typeinfo_clear(*info);
    free(*info);
    *info = nullptr;
}

MorvexProgressCb *morvex_progress_new(void)
{
    return static_cast<MorvexProgressCb *>(calloc(1, sizeof(MorvexProgressCb)));
}

void morvex_progress_init(MorvexProgressCb *cb)
{
    if (cb == nullptr)
        return;
    cb->fn = nullptr;
    cb->arg = nullptr;
}

void morvex_progress_free(MorvexProgressCb **cb)
{
    if (cb == nullptr || *cb == nullptr)
        return;
    free(*cb);
    *cb = nullptr;
}

/* ---- reply parsing ---- */

static void read_flag_words(ScanResult *r, const char *text)
{
    const struct {
        const char *word;
        int *flag;
    } words[] = {{"INCOMPLETE", &r->incomplete},
                 {"HIT_MAX_RATIO", &r->hit_max_ratio},
                 {"HIT_MAX_SIZE", &r->hit_max_size},
                 {"HIT_MAX_REC", &r->hit_max_recursion},
                 {"HIT_MAX_COUNT", &r->hit_max_count},
                 {"ENCRYPTED", &r->encrypted},
                 {"PARTIAL", &r->partial},
                 {"UNSUPPORTED", &r->unsupported},
                 {"TIMEOUT", &r->timeout},
                 {"OLE_DAMAGED", &r->ole_damaged},
                 {"SUSPICIOUS", &r->suspicious},
                 {"ARCH_BOMB", &r->archive_bomb},
                 {"HEADER_MALFORMED", &r->header_malformed},
                 {"PROC_ERROR", &r->processing_error},
                 {"MATCHED", &r->matched},
                 {"ABORTED", &r->aborted}};
    for (const auto &w : words) {
        if (strstr(text, w.word) != nullptr)
            *w.flag = 1;
    }
}

static int field_has(const char *begin, const char *end, const char *word)
{
    return memmem(begin, static_cast<size_t>(end - begin), word, strlen(word)) != nullptr;
}

static const char *skip_blanks(const char *p)
{
    while (*p != '\0' && *p != ';' && isspace(static_cast<unsigned char>(*p)))
        p++;
    return p;
}

/* Reads a number that must be followed by ";", white space or the end. NULL when
 * there is none. */
static const char *read_field_number(const char *p, long *value)
{
    char *end = nullptr;
    long v = strtol(p, &end, 10);
    if (end == p || (*end != '\0' && *end != ';' && !isspace(static_cast<unsigned char>(*end))))
        return nullptr;
    *value = v;
    return end;
}

/* One 401 line: "level;flags;number [number];number [w_susp];number [i_active] [i_macro];".
 * Reading stops at the first malformed field; what was read stays. */
static void read_object_info(ScanResult *r, const char *text)
{
    r->object_level = 0;
    r->strict = 0;
    r->removable = 0;
    r->info_number = 0;
    r->info_number_second = 0;
    r->info_fourth = 0;
    r->info_fifth = 0;
    r->active = 0;
    r->macro = 0;
    r->suspicious_warning = 0;

    char *end = nullptr;
    long level = strtol(text, &end, 10);
    if (end != text) {
        r->object_level = static_cast<int>(level);
        const char *p = end;
        const char *semi = *p != '\0' ? strchr(p, ';') : nullptr;
        do {
            if (semi == nullptr)
                break;
            /* second field: status words */
            p = semi + 1;
            semi = strchr(p, ';');
            if (semi == nullptr)
                break;
            r->removable = field_has(p, semi, "removable");
            r->strict = !field_has(p, semi, "!strict");
            /* third field: a number, optionally a second one */
            p = skip_blanks(semi + 1);
            const char *q = read_field_number(p, &r->info_number);
            if (q == nullptr)
                break;
            q = skip_blanks(q);
            if (*q != ';' && *q != '\0') {
                q = read_field_number(q, &r->info_number_second);
                if (q == nullptr)
                    break;
                q = skip_blanks(q);
            }
            if (*q != ';')
                break;
            /* fourth field: a number, then "w_susp" */
            p = skip_blanks(q + 1);
            q = read_field_number(p, &r->info_fourth);
            if (q == nullptr)
                break;
            semi = strchr(q, ';');
            const char *field_end = semi != nullptr ? semi : q + strlen(q);
            r->suspicious_warning = field_has(q, field_end, "w_susp");
            if (semi == nullptr)
                break;
            /* fifth field: a number, then "i_active" and "i_macro" */
            p = skip_blanks(semi + 1);
            q = read_field_number(p, &r->info_fifth);
            if (q == nullptr)
                break;
            semi = strchr(q, ';');
            field_end = semi != nullptr ? semi : q + strlen(q);
            r->active = field_has(q, field_end, "i_active");
            r->macro = field_has(q, field_end, "i_macro");
        } while (false);
    }
    if (r->active)
        r->any_active = 1;
    if (r->macro)
        r->any_macro = 1;
    if (r->object_level != 0) {
        if (r->all_warned == -1 || !r->suspicious_warning)
            r->all_warned = r->suspicious_warning;
        if (r->all_removable == -1 || !r->removable)
            r->all_removable = r->removable;
    }
}

/* TYPE's answer: "type ; details". -1 when memory is short. */
static int read_type(MorvexTypeInfo *info, const char *text)
{
    morvex_typeinfo_clear(info);
    const char *semi = strchr(text, ';');
    size_t type_len = semi != nullptr ? static_cast<size_t>(semi - text) : strlen(text);
    while (type_len > 0 && isspace(static_cast<unsigned char>(text[type_len - 1])))
        type_len--;
    const char *details = "";
    if (semi != nullptr) {
        details = semi + 1;
        while (*details == ' ' || *details == '\t')
            details++;
    }
    info->type = strndup(text, type_len);
    info->details = strdup(details);
    if (info->type == nullptr || info->details == nullptr) {
        morvex_typeinfo_clear(info);
        return -1;
    }
    info->archive = strcmp(info->type, "compressed") == 0 ||
                    strcmp(info->type, "mailbox") == 0 || strcmp(info->type, "archive") == 0;
    return 0;
}

/* Shortens a 310 line too long for the buffer by leaving out the middle of its chain
 * of nested object names. 0 when it filled buffer. */
static int shorten_310(const char *line, size_t length, char *buffer, size_t size)
{
    if (length < 4 || strncmp(line, "310 ", 4) != 0)
        return 1;
    const char *marker = strstr(line, " <<< ");
    if (marker == nullptr)
        return 1;
    const char *first = strstr(line, " --> ");
    if (first == nullptr || first >= marker)
        return 1;
    const char *last = first;
    for (const char *p = strstr(first + 1, " --> "); p != nullptr && p < marker;
         p = strstr(p + 1, " --> "))
        last = p;
    if (last == first)
        return 1;
    size_t head = static_cast<size_t>(first - line) + 5;
    size_t tail = length - static_cast<size_t>(last - line);
    if (head + 5 + tail >= size)
        return 1;
    memcpy(buffer, line, head);
    memcpy(buffer + head, " ... ", 5);
    memcpy(buffer + head + 5, last, tail);
    buffer[head + 5 + tail] = '\0';
    return 0;
}

/* A service line too long for the buffer: a 310 line loses the middle of its chain of
 * names, any other is cut after its last whole character. */
static int cut_long_line(const char *line, size_t length, char *buffer, size_t size)
{
    if (shorten_310(line, length, buffer, size) == 0)
        return 0;
    const size_t n = ksutil_utf8_whole(line, size - 1);
    memcpy(buffer, line, n);
    buffer[n] = '\0';
    return 0;
}

/* How often the watch is asked while the service keeps answering. */
static const long long WATCH_INTERVAL_MS = 1000;

/* A request text too long for the line buffer, freed on every way out. */
struct LineBuffer {
    char *p;
    explicit LineBuffer(size_t size) : p(size > 0 ? static_cast<char *>(malloc(size)) : nullptr) {}
    ~LineBuffer() { free(p); }
    LineBuffer(const LineBuffer &) = delete;
    LineBuffer &operator=(const LineBuffer &) = delete;
};

/* 1 when the stream's pushback holds a whole reply line, or more bytes than a line may
 * have (the read then refuses it). */
static bool line_waiting(const ks_stream *stream)
{
    return stream->pushback_len > 0 &&
           (memchr(stream->pushback, '\n', stream->pushback_len) != nullptr ||
            stream->pushback_len >= KSUTIL_LONG_LINE_MAX);
}

/* Waits until a whole reply line can be read, asking watch about once a second while
 * the service is silent, and once a second while it keeps answering or trickles the
 * bytes of one line (*next_watch: monotonic milliseconds of the next such call), so
 * that a requester that left is seen either way. The bytes are gathered in the
 * stream's pushback by reads bounded by the connection's receive time-out, so that a
 * reply that comes costs one system call. 0 when a line can be read (or the end of the
 * connection or an error will be met by the read) or until_ms (monotonic) passed, -1
 * when watch ended the request. */
static int wait_watched(MorvexConn *conn, MorvexWatchFn watch, void *watch_arg,
                        int64_t until_ms, long long *next_watch)
{
    const long long now = ksutil_monotonic_ms();
    if (now >= *next_watch) {
        *next_watch = now + WATCH_INTERVAL_MS;
        if (watch(watch_arg) < 0)
            return -1;
    }
    for (;;) {
        if (conn->stream == nullptr || line_waiting(conn->stream))
            return 0;
        if (ksutil_monotonic_ms() >= until_ms)
            return 0;
        long got = ks_stream_receive(conn->stream);
        if (got == 0)
            return 0;
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return 0;
        const long long at = ksutil_monotonic_ms();
        if (at >= *next_watch) {
            *next_watch = at + WATCH_INTERVAL_MS;
            if (watch(watch_arg) < 0)
                return -1;
        }
    }
}

/* ---- requests ---- */

namespace {

/* Phases of one request. Each handler does its phase's work and names the next; every
 * way out goes through DONE with the code to return. */
enum class ScanPhase {
    CHECK_REQUEST,   /* arguments, connection state, a path safe to send */
    SEND_REQUEST,    /* "<word> <path>\n" */
    AWAIT_REPLY,     /* the watch while the service is silent, the deadline, the wait */
    READ_REPLY_LINE, /* one reply line within the wait */
    HANDLE_LINE,     /* an interim line (310, 4xx) or the final one */
    FINISH,          /* flags implied by the whole reply, the code to return */
    DONE
};

/* The state one request carries from phase to phase. */
struct ScanRequest {
    int mode;
    MorvexConn *conn;
    const char *path;
    ScanResult *result;
    MorvexTypeInfo *type_info;
    const MorvexProgressCb *progress;
    MorvexWatchFn watch;
    void *watch_arg;
    int timeout;
    bool has_deadline = false;
    int64_t deadline_ms = 0;   /* monotonic ms after which the request ends */
    int64_t line_until_ms = 0; /* monotonic ms by which the next whole line must be in */
    long long next_watch = 0;  /* monotonic ms of the next watch call while lines come */
    char *line = nullptr; /* LINE_SIZE bytes: the request sent, then each reply line */
    int rc = -1;  /* the reply's code: 0, 1, 2 or -1 */
    bool abort_sent = false;
    int returned = 0; /* what the request returns once DONE */

    ScanPhase done(int code)
    {
        returned = code;
        return ScanPhase::DONE;
    }
};

const char *const REQUEST_WORDS[] = {"SCAN", "TYPE", "MATCH"};

ScanPhase check_request(ScanRequest &s)
{
    if (s.conn == nullptr || s.path == nullptr || s.result == nullptr ||
        s.mode < MORVEX_MODE_SCAN || s.mode > MORVEX_MODE_MATCH)
        return s.done(MORVEX_SCAN_E_ARGS);
    if (s.conn->broken)
        return s.done(MORVEX_SCAN_E_BROKEN);
    if (!morvex_is_connected(s.conn)) {
        morvex_mark_broken(s.conn);
        return s.done(MORVEX_SCAN_E_NOT_OPEN);
    }
    if (s.mode == MORVEX_MODE_TYPE && s.type_info == nullptr)
        return s.done(MORVEX_SCAN_E_NO_TYPEINFO);
    if (!morvex_line_safe(s.path, strlen(s.path)))
        return s.done(MORVEX_SCAN_E_UNSAFE);
    return ScanPhase::SEND_REQUEST;
}

ScanPhase send_request(ScanRequest &s)
{
    const char *word = REQUEST_WORDS[s.mode];
    size_t word_len = strlen(word), path_len = strlen(s.path);
    size_t text_len = word_len + 1 + path_len;
    /* "<word> <path>" goes into the line buffer when it fits there with its LF. */
    const bool fits = text_len + 1 <= LINE_SIZE;
    LineBuffer request(fits ? 0 : text_len);
    char *text = fits ? s.line : request.p;
    if (text == nullptr)
        return s.done(MORVEX_SCAN_E_MEMORY);
    memcpy(text, word, word_len);
    text[word_len] = ' ';
    memcpy(text + word_len + 1, s.path, path_len);
    /* Bytes that wait before the request is sent are no answer to it: a connection that
     * carries them is out of step and is redone like a lost one. */
    if (morvex_io_out_of_step(s.conn) ||
        morvex_io_send(s.conn->fd, text, text_len, "\n", 1) != 0) {
        morvex_mark_broken(s.conn);
        return s.done(MORVEX_SCAN_E_READ);
    }
    s.has_deadline = s.timeout > 0;
    s.deadline_ms = s.has_deadline ? ksutil_monotonic_ms() + int64_t(s.timeout) * 1000 : 0;
    /* Like a silent service, one that keeps answering has the watch asked only after
     * the first second. */
    s.next_watch = ksutil_monotonic_ms() + WATCH_INTERVAL_MS;
    return ScanPhase::AWAIT_REPLY;
}

ScanPhase await_reply(ScanRequest &s)
{
    /* With a deadline each whole line must be in a second after it; without one the
     * scan may run as long as the service keeps answering, but a service that falls
     * silent or trickles a line must not hold the request for ever: each whole line is
     * awaited at most the connection's reply time-out. */
    s.line_until_ms = s.has_deadline
                          ? s.deadline_ms + 1000
                          : ksutil_monotonic_ms() +
                                int64_t(morvex_io_wait_seconds(s.conn, 0)) * 1000;
    if (s.watch != nullptr) {
        /* The client is asked about once a second while the line is awaited, up to the
         * deadline or, without one, the line's own bound. */
        if (wait_watched(s.conn, s.watch, s.watch_arg,
                         s.has_deadline ? s.deadline_ms : s.line_until_ms, &s.next_watch) < 0) {
            morvex_mark_broken(s.conn);
            s.result->status = MORVEX_STATUS_ABORTED;
            return s.done(MORVEX_SCAN_E_ABORTED);
        }
    }
    if (s.has_deadline && ksutil_monotonic_ms() > s.deadline_ms) {
        s.result->status = MORVEX_STATUS_DEADLINE;
        /* The service is still answering this request: the connection is out of step
         * and must not carry another one. */
        morvex_mark_broken(s.conn);
        return s.done(MORVEX_SCAN_E_DEADLINE);
    }
    if (s.conn->broken)
        return s.done(MORVEX_SCAN_E_ABORTED);
    return ScanPhase::READ_REPLY_LINE;
}

ScanPhase read_reply_line(ScanRequest &s)
{
    if (ksutil_read_long_line_until(s.conn->stream, s.line, LINE_SIZE, s.line_until_ms,
                                    cut_long_line, KSUTIL_LINE_WHOLE) != nullptr)
        return ScanPhase::HANDLE_LINE;
    const bool timed_out = errno == ETIMEDOUT;
    morvex_mark_broken(s.conn);
    if (s.has_deadline ? ksutil_monotonic_ms() > s.deadline_ms : timed_out)
        s.result->status = MORVEX_STATUS_DEADLINE;
    return s.done(MORVEX_SCAN_E_READ);
}

/* 410: hands the progress number and text to the callback; a negative answer sends
 * SCAN_ABORT once and no later progress line reaches the callback. */
void take_progress(ScanRequest &s, char *text)
{
    if (s.progress == nullptr || s.progress->fn == nullptr || s.abort_sent)
        return;
    char *rest = nullptr;
    long number = strtol(text, &rest, 10);
    if (rest == text || (*rest != '\0' && !isspace(static_cast<unsigned char>(*rest)))) {
        number = static_cast<long>(time(nullptr));
        rest = text;
    } else {
        while (*rest != '\0' && isspace(static_cast<unsigned char>(*rest)))
            rest++;
    }
    if (s.progress->fn(s.progress->arg, s.result, number, rest) < 0) {
        s.abort_sent = true;
        s.result->status = MORVEX_STATUS_ABORTED;
        if (morvex_io_send(s.conn->fd, "SCAN_ABORT\n", 11, nullptr, 0) != 0)
            morvex_mark_broken(s.conn);
    }
}

/* 402: the text before the first ";", when there is any. */
void take_402(ScanResult *r, const char *text)
{
    const char *semi = strchr(text, ';');
    if (semi == nullptr || semi == text)
        return;
    char *part = strndup(text, static_cast<size_t>(semi - text));
    if (part != nullptr) {
        ksutil_strlist_append(&r->list_402, part);
        free(part);
    }
}

/* A line that more lines follow: 310 and the 4xx codes (unknown ones are skipped). */
void take_interim_line(ScanRequest &s, long code, char *text)
{
    ScanResult *r = s.result;
    switch (code) {
    case 310:
        ksutil_strlist_append(&r->alerts, text);
        s.rc = 2;
        break;
    case 401:
        read_object_info(r, text);
        break;
    case 402:
        take_402(r, text);
        break;
    case 403:
        r->matched = 1;
        ksutil_strlist_append(&r->list_403, text);
        break;
    case 406:
    case 412:
        ksutil_strlist_append(&r->list_406_412, text);
        break;
    case 410:
        take_progress(s, text);
        break;
    case 422:
        r->any_macro = 1;
        break;
    case 430: {
        const char *marker = strstr(text, " <<< ");
        ksutil_strlist_append(&r->list_430, marker != nullptr ? marker + 5 : text);
        break;
    }
    default:
        break;
    }
}

/* The line that ends the reply; returns the reply's code. */
int take_final_line(ScanRequest &s, long code, const char *text)
{
    ScanResult *r = s.result;
    switch (code) {
    case 100:
        if (s.mode == MORVEX_MODE_TYPE)
            return read_type(s.type_info, text) == 0 ? 0 : -1;
        break;
    case 200:
        read_flag_words(r, text);
        return 0;
    case 210:
    case 319:
        read_flag_words(r, text);
        r->object_count++;
        r->removable = 0;
        return code == 210 ? 0 : 2;
    case 300:
        ksutil_strlist_append(&r->alerts, text);
        return 1;
    case 320:
        if (s.mode == MORVEX_MODE_MATCH) {
            read_flag_words(r, text);
            return 1;
        }
        break;
    case 350:
        r->error = 1;
        ksutil_strlist_append(&r->errors, text);
        r->status = MORVEX_STATUS_SERVICE_ERROR;
        return -1;
    default:
        break;
    }
    /* A reply that does not fit the request: whatever else the service sends cannot be
     * paired with a request, so the connection carries no other one. */
    r->status = MORVEX_STATUS_PROTOCOL;
    morvex_mark_broken(s.conn);
    return -1;
}

ScanPhase handle_line(ScanRequest &s)
{
    char *line = s.line;
    ksutil_rtrim(line);
    char *text = nullptr;
    long code = strtol(line, &text, 0);
    if (text == line)
        code = 0;
    while (*text != '\0' && isspace(static_cast<unsigned char>(*text)))
        text++;
    if ((code >= 400 && code <= 499) || code == 310) {
        take_interim_line(s, code, text);
        return ScanPhase::AWAIT_REPLY;
    }
    s.rc = take_final_line(s, code, text);
    return ScanPhase::FINISH;
}

ScanPhase finish(ScanRequest &s)
{
    ScanResult *r = s.result;
    morvex_io_answered(s.conn);
    if (s.abort_sent) {
        /* The final reply of an aborted scan does not change why it ended. */
        r->status = MORVEX_STATUS_ABORTED;
        return s.done(MORVEX_SCAN_E_ABORTED);
    }
    if (r->encrypted || r->partial || r->unsupported || r->processing_error ||
        r->object_count != 0 || (r->alerts != nullptr && r->alerts->next != nullptr))
        r->removable = 0;
    if (r->hit_max_ratio || r->hit_max_size || r->hit_max_recursion || r->hit_max_count ||
        r->encrypted || r->partial || r->unsupported)
        r->incomplete = 1;
    if (s.rc >= 0)
        r->status = MORVEX_STATUS_OK;
    return s.done(s.rc);
}

} // namespace

/* morvex_scan_request with the watch of morvex_scan_watched. */
static int scan_request(int mode, MorvexConn *conn, const char *path, ScanResult *result,
                        int timeout, MorvexTypeInfo *type_info, const MorvexProgressCb *progress,
                        MorvexWatchFn watch, void *watch_arg)
{
    char line[LINE_SIZE];
    ScanRequest s{mode, conn, path, result, type_info, progress, watch, watch_arg, timeout};
    s.line = line;
    ScanPhase phase = ScanPhase::CHECK_REQUEST;
    while (phase != ScanPhase::DONE) {
        switch (phase) {
        case ScanPhase::CHECK_REQUEST:
            phase = check_request(s);
            break;
        case ScanPhase::SEND_REQUEST:
            phase = send_request(s);
            break;
        case ScanPhase::AWAIT_REPLY:
            phase = await_reply(s);
            break;
        case ScanPhase::READ_REPLY_LINE:
            phase = read_reply_line(s);
            break;
        case ScanPhase::HANDLE_LINE:
            phase = handle_line(s);
            break;
        case ScanPhase::FINISH:
            phase = finish(s);
            break;
        case ScanPhase::DONE:
            break;
        }
    }
    return s.returned;
}

int morvex_scan_request(int mode, MorvexConn *conn, const char *path, ScanResult *result,
                        int timeout, MorvexTypeInfo *type_info, const MorvexProgressCb *progress)
{
    return scan_request(mode, conn, path, result, timeout, type_info, progress, nullptr, nullptr);
}

int morvex_scan_watched(MorvexConn *conn, const char *path, ScanResult *result, int timeout,
                        const MorvexProgressCb *progress, MorvexWatchFn watch, void *watch_arg)
{
    return scan_request(MORVEX_MODE_SCAN, conn, path, result, timeout, nullptr, progress, watch,
                        watch_arg);
}

int morvex_scan(MorvexConn *conn, const char *path, ScanResult *result, int timeout)
{
    return morvex_scan_request(MORVEX_MODE_SCAN, conn, path, result, timeout, nullptr, nullptr);
}

int morvex_scan_progress(MorvexConn *conn, const char *path, ScanResult *result, int timeout,
                         const MorvexProgressCb *progress)
{
    return morvex_scan_request(MORVEX_MODE_SCAN, conn, path, result, timeout, nullptr,
                               progress);
}

int morvex_match(MorvexConn *conn, const char *name, ScanResult *result, int timeout)
{
    return morvex_scan_request(MORVEX_MODE_MATCH, conn, name, result, timeout, nullptr,
                               nullptr);
}

int morvex_type(MorvexConn *conn, const char *path, MorvexTypeInfo *info, int timeout)
{
    if (info == nullptr)
        return -1;
    morvex_typeinfo_clear(info);
    ScanResult result;
    morvex_result_init(&result);
    int rc = morvex_scan_request(MORVEX_MODE_TYPE, conn, path, &result, timeout, info, nullptr);
    morvex_cleanup_results(&result);
    if (rc < -1)
        return rc;
    if (rc != 0 || info->type == nullptr || info->type[0] == '\0')
        return -1;
    return 0;
}

/* ---- alert lines ---- */

int morvex_parse_alert(const char *line, char **name, char **type, char **description,
                       char **object)
{
    char **outs[] = {name, type, description, object};
    for (char **o : outs) {
        if (o != nullptr)
            *o = nullptr;
    }
    if (line == nullptr)
        return 0;
    const char *rest = line;
    const char *marker = strstr(line, " <<< ");
    char *parts[4] = {nullptr, nullptr, nullptr, nullptr};
    bool short_memory = false;
    if (marker != nullptr) {
        rest = marker + 5;
        if (object != nullptr)
            short_memory |= (parts[3] = strndup(line, static_cast<size_t>(marker - line))) ==
                             nullptr;
    }
    const char *first = strstr(rest, " ; ");
    const char *second = first != nullptr ? strstr(first + 3, " ; ") : nullptr;
    if (name != nullptr)
        short_memory |= (parts[0] = first != nullptr
                                        ? strndup(rest, static_cast<size_t>(first - rest))
                                        : strdup(rest)) == nullptr;
    if (type != nullptr) {
        if (first == nullptr)
            parts[1] = strdup("alert");
        else if (second == nullptr)
            parts[1] = strdup(first + 3);
        else
            parts[1] = strndup(first + 3, static_cast<size_t>(second - first - 3));
        short_memory |= parts[1] == nullptr;
    }
    if (description != nullptr)
        short_memory |= (parts[2] = strdup(second != nullptr ? second + 3 : "")) == nullptr;
    if (short_memory) {
        for (char *p : parts)
            free(p);
        return 0;
    }
    for (int i = 0; i < 4; i++) {
        if (outs[i] != nullptr)
            *outs[i] = parts[i];
    }
    return 1;
}

int scan_virusinfo(const char *line, char **name, char **type, char **description,
                   char **object)
{
    fputs("warning scan_virusinfo DEPRECATED, use morvex_parse_alert()\n", stdout);
    fflush(stdout);
    return morvex_parse_alert(line, name, type, description, object);
}
