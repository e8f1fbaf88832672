/* HTTP message heads held as raw bytes, their parsed first line, header edits and reason phrases. */
#include "daemon/core/http_message.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <string>

#include "daemon/core/http_syntax.h"
#include "daemon/core/log.h"
#include "daemon/core/util.h"

namespace {

enum {
    MSG_HTTP_HEAD_NO_MEMORY = 10136 /* failed to allocate memory for HTTP header ({1} "{2}") */
};

void log_no_memory(void)
{
    int err = errno != 0 ? errno : ENOMEM;
    log_msg(4, KSLOG_ERROR, MSG_HTTP_HEAD_NO_MEMORY, 2, KSMRES_INT, err, KSMRES_STRING,
            util_strerror(err));
}

bool is_eol_byte(char c)
{
    return c == '\r' || c == '\n';
}

/* Length of the line end that starts at pos (a CR or LF): "\r\n" and "\n\r" count as
 * one line end of two bytes, a lone CR or LF as one byte. */
size_t line_end_len(const char *t, size_t len, size_t pos)
{
    if (pos + 1 < len &&
        ((t[pos] == '\r' && t[pos + 1] == '\n') || (t[pos] == '\n' && t[pos + 1] == '\r')))
        return 2;
    return 1;
}

/* Index of the first CR or LF at or after from, or len. */
size_t find_eol(const char *t, size_t len, size_t from)
{
    size_t i = from;
    while (i < len && !is_eol_byte(t[i]))
        i++;
    return i;
}

/* 1 when the n bytes of name stand at t[pos], compared without regard to case and
 * without reading beyond len. */
bool match_at(const char *t, size_t len, size_t pos, const char *name, size_t n)
{
    if (pos > len || n > len - pos)
        return false;
    for (size_t i = 0; i < n; i++) {
        if (tolower(static_cast<unsigned char>(t[pos + i])) !=
            tolower(static_cast<unsigned char>(name[i])))
            return false;
    }
    return true;
}

/* First position at or after from where name begins a line (at the start of the text,
 * at from itself, or right after a CR or LF); len when there is none. */
size_t find_line_with(const char *t, size_t len, size_t from, const char *name, size_t n)
{
    if (from >= len)
        return len;
    /* Only from itself and the byte after a CR or LF can start a line: jump from one to
     * the next. */
    size_t pos = from;
    while (n <= len - pos) {
        if ((pos == from || pos == 0 || is_eol_byte(t[pos - 1])) && match_at(t, len, pos, name, n))
            return pos;
        const char *lf = static_cast<const char *>(memchr(t + pos, '\n', len - pos));
        size_t end = lf != nullptr ? static_cast<size_t>(lf - t) : len;
        const char *cr = static_cast<const char *>(memchr(t + pos, '\r', end - pos));
        if (cr != nullptr)
            end = static_cast<size_t>(cr - t);
        if (end >= len)
            break;
        pos = end + 1;
    }
    return len;
}

char *copy_bytes(const char *data, size_t n)
{
    if (n == SIZE_MAX)
        return nullptr;
    char *p = static_cast<char *>(malloc(n + 1));
    if (p == nullptr)
        return nullptr;
    if (n > 0)
        memcpy(p, data, n);
    p[n] = '\0';
    return p;
}

/* A heap text that grows by appending; NULL data means no memory was left. */
struct Growing {
    char *data;
    size_t len;
    size_t cap;
};

bool grow_append(Growing *g, const char *bytes, size_t n)
{
    if (n == 0)
        return true;
    if (g->len + n + 1 > g->cap) {
        size_t cap = g->cap == 0 ? 64 : g->cap;
        while (cap < g->len + n + 1)
            cap *= 2;
        char *p = static_cast<char *>(realloc(g->data, cap));
        if (p == nullptr)
            return false;
        g->data = p;
        g->cap = cap;
    }
    memcpy(g->data + g->len, bytes, n);
    g->len += n;
    g->data[g->len] = '\0';
    return true;
}

/* Largest buffer that a head or a start line keeps for the next message once it is done
 * with it: far beyond the heads that typical requests and answers have. A larger one is
 * let go, so that a connection does not hold it for the rest of its life. */
const size_t KEEP_MAX = 16384;

/* Makes *buf (of *cap bytes, NULL for none) hold at least need bytes, its bytes kept:
 * grown to the next doubling of its size (64 at least), so that texts of about the same
 * size fit again. false when memory is short (*buf as it was). */
bool buffer_room(char **buf, size_t *cap, size_t need)
{
    if (*buf != nullptr && need <= *cap)
        return true;
    size_t want = *buf != nullptr && *cap >= 64 ? *cap : 64;
    while (want < need)
        want = want > SIZE_MAX / 2 ? need : want * 2;
    char *p = static_cast<char *>(realloc(*buf, want));
    if (p == nullptr)
        return false;
    *buf = p;
    *cap = want;
    return true;
}

/* The head's buffer (its text, or the kept spare) with room for need bytes, its bytes
 * kept; NULL when memory is short (the head as it was). The text is not changed. */
char *text_room(HttpHead *head, size_t need)
{
    char **buf = head->text != nullptr ? &head->text : &head->spare;
    return buffer_room(buf, &head->text_cap, need) ? *buf : nullptr;
}

/* Makes buf, which text_room returned, the head's text of len bytes. */
void take_text(HttpHead *head, char *buf, size_t len)
{
    buf[len] = '\0';
    head->text = buf;
    head->spare = nullptr;
    head->text_len = len;
}

void clamp_sent(HttpHead *head)
{
    if (head->sent > head->text_len)
        head->sent = head->text_len;
}

/* Decimal value of the leading digits of a status word; 0 when it begins with no digit
 * or does not fit an int. */
int parse_status(const char *word)
{
    long value = 0;
    const char *p = word;
    if (!isdigit(static_cast<unsigned char>(*p)))
        return 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
        value = value * 10 + (*p - '0');
        if (value > INT_MAX)
            return 0;
        p++;
    }
    return static_cast<int>(value);
}

/* "HTTP/" DIGIT "." DIGIT and nothing else. */
bool is_http_version(const char *v, size_t n)
{
    return n == 8 && memcmp(v, "HTTP/", 5) == 0 && isdigit((unsigned char)v[5]) &&
           v[6] == '.' && isdigit((unsigned char)v[7]);
}

/* Appends the request line (len bytes at line) rebuilt with single spaces: "method target
 * version". Returns HTTP_HEAD_FAULT_NONE or the fault. */
int rebuild_request_line(const char *line, size_t len, std::string *out)
{
    const char *word[3];
    size_t word_len[3];
    size_t words = 0;
    size_t p = 0;
    while (p < len) {
        while (p < len && line[p] == ' ')
            p++;
        if (p == len)
            break;
        const char *sp = static_cast<const char *>(memchr(line + p, ' ', len - p));
        size_t e = sp != nullptr ? static_cast<size_t>(sp - line) : len;
        if (words == 3)
            return HTTP_HEAD_FAULT_START_LINE;
        word[words] = line + p;
        word_len[words] = e - p;
        words++;
        p = e;
    }
    if (words != 3 || !is_http_version(word[2], word_len[2]))
        return HTTP_HEAD_FAULT_START_LINE;
    for (size_t i = 0; i < word_len[0]; i++)
        if (!http_is_tchar((unsigned char)word[0][i]))
            return HTTP_HEAD_FAULT_START_LINE;
    for (size_t i = 0; i < word_len[1]; i++)
        if (http_is_ctl((unsigned char)word[1][i]))
            return HTTP_HEAD_FAULT_START_LINE;
    out->append(word[0], word_len[0]).append(1, ' ').append(word[1], word_len[1]);
    out->append(1, ' ').append(word[2], word_len[2]);
    return HTTP_HEAD_FAULT_NONE;
}

/* A blank at the start of a field line or before its colon: SP, HTAB, and the CR that a
 * response's rebuild turns into a space (a request's walk refuses it first). */
bool is_line_blank(char c)
{
    return http_is_blank(c) || c == '\r';
}

/* Narrows a field value or folded line [*b, *e) to leave out the blanks around it,
 * control bytes counting as blanks: a request's walk has refused all but HTAB, and the
 * rebuild of a response turns them into spaces. */
void trim_value(const char **b, const char **e)
{
    while (*b < *e && (**b == ' ' || http_is_ctl(static_cast<unsigned char>(**b))))
        (*b)++;
    while (*e > *b && ((*e)[-1] == ' ' || http_is_ctl(static_cast<unsigned char>((*e)[-1]))))
        (*e)--;
}

/* Appends n bytes of a response head with its control bytes turned into spaces, HTAB
 * too when tabs is set. */
void append_cleaned(std::string *out, const char *bytes, size_t n, bool tabs)
{
    size_t from = out->size();
    out->append(bytes, n);
    for (size_t i = from; i < out->size(); i++) {
        char &c = (*out)[i];
        if (http_is_ctl((unsigned char)c) && (tabs || c != '\t'))
            c = ' ';
    }
}

/* The rebuild, written to out as each line is judged (a folded line is joined to the
 * field that ends out). Throws std::bad_alloc when memory is short. */
int rebuild_text(const char *t, size_t n, bool request, std::string *out)
{
    out->clear();
    out->reserve(n + 4);
    if (n == 0) {
        out->append("\r\n\r\n"); /* an empty start line */
        return HTTP_HEAD_FAULT_NONE;
    }
    const char *lf = static_cast<const char *>(memchr(t, '\n', n));
    size_t end = lf != nullptr ? static_cast<size_t>(lf - t) : n;
    size_t fields = lf != nullptr ? end + 1 : n;
    if (end > 0 && t[end - 1] == '\r')
        end--;
    if (request) {
        /* A CR left inside a line is no line end. */
        if (memchr(t, '\r', end) != nullptr)
            return HTTP_HEAD_FAULT_BARE_CR;
        int fault = rebuild_request_line(t, end, out);
        if (fault != HTTP_HEAD_FAULT_NONE)
            return fault;
    } else {
        append_cleaned(out, t, end, true);
    }
    out->append("\r\n");
    HttpFieldWalk walk;
    http_field_walk_init(&walk, t, n, fields, request ? HTTP_HEAD_REQUEST : HTTP_HEAD_RESPONSE);
    HttpField f;
    int hosts = 0;
    bool have_field = false;
    int rc;
    while ((rc = http_field_next(&walk, &f)) == 1) {
        if (f.name == nullptr) {
            /* A folded line continues the field before it, the last one written. */
            if (have_field && f.value_len > 0) {
                out->resize(out->size() - 2);
                out->append(1, ' ');
                append_cleaned(out, f.value, f.value_len, false);
                out->append("\r\n");
            }
            continue;
        }
        if (request && f.name_len == 4 && strncasecmp(f.name, "Host", 4) == 0 && ++hosts > 1)
            return HTTP_HEAD_FAULT_HOST;
        out->append(f.name, f.name_len).append(f.value_len > 0 ? ": " : ":");
        /* A request's walk has refused control bytes other than HTAB already. */
        if (request)
            out->append(f.value, f.value_len);
        else
            append_cleaned(out, f.value, f.value_len, false);
        out->append("\r\n");
        have_field = true;
    }
    if (rc != 0)
        return rc;
    out->append("\r\n");
    return HTTP_HEAD_FAULT_NONE;
}

/* Scratch text of the rebuild, kept by each thread so that a head costs no allocation
 * once it has grown; an unusually large one is let go again. */
thread_local std::string t_scratch;

void release_large(std::string &s)
{
    if (s.capacity() > 16384)
        std::string().swap(s);
}

} // namespace

int http_head_rebuild(HttpHead *head)
{
    if (head == nullptr || head->text == nullptr)
        return -1;
    std::string &scratch = t_scratch;
    int fault;
    try {
        fault = rebuild_text(head->text, head->text_len, head->kind == HTTP_HEAD_REQUEST, &scratch);
    } catch (const std::bad_alloc &) {
        release_large(scratch);
        log_no_memory();
        return -1;
    }
    if (fault != HTTP_HEAD_FAULT_NONE) {
        release_large(scratch);
        log_msg(4, KSLOG_INFO, fault, 0);
        return fault;
    }
    long set = http_head_set(head, scratch.data(), scratch.size());
    release_large(scratch);
    if (set < 0)
        return -1;
    head->sent = 0;
    return HTTP_HEAD_FAULT_NONE;
}

void http_field_walk_init(HttpFieldWalk *walk, const char *text, size_t len, size_t from, int kind)
{
    walk->text = text;
    walk->len = len;
    walk->pos = from < len ? from : len;
    walk->request = kind == HTTP_HEAD_REQUEST;
}

int http_field_next(HttpFieldWalk *walk, HttpField *field)
{
    if (walk->pos >= walk->len)
        return 0;
    const char *t = walk->text;
    const char *b = t + walk->pos;
    const char *lf = static_cast<const char *>(memchr(b, '\n', walk->len - walk->pos));
    const char *e = lf != nullptr ? lf : t + walk->len;
    walk->pos = lf != nullptr ? static_cast<size_t>(lf - t) + 1 : walk->len;
    if (e > b && e[-1] == '\r')
        e--;
    if (e == b) {
        walk->pos = walk->len;
        return 0;
    }
    bool request = walk->request != 0;
    if (request && memchr(b, '\r', static_cast<size_t>(e - b)) != nullptr)
        return HTTP_HEAD_FAULT_BARE_CR;
    if (is_line_blank(*b)) {
        if (request)
            return HTTP_HEAD_FAULT_FOLD;
        trim_value(&b, &e);
        field->name = nullptr;
        field->name_len = 0;
        field->value = b;
        field->value_len = static_cast<size_t>(e - b);
        return 1;
    }
    const char *colon = static_cast<const char *>(memchr(b, ':', static_cast<size_t>(e - b)));
    if (colon == nullptr)
        return HTTP_HEAD_FAULT_NO_COLON;
    const char *name_end = colon;
    if (!request)
        while (name_end > b && is_line_blank(name_end[-1]))
            name_end--;
    if (name_end == b)
        return HTTP_HEAD_FAULT_NAME;
    for (const char *p = b; p < name_end; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (http_is_tchar(c))
            continue;
        return request && http_is_ctl(c) && !http_is_blank(c) ? HTTP_HEAD_FAULT_CONTROL
                                                              : HTTP_HEAD_FAULT_NAME;
    }
    const char *vb = colon + 1;
    if (request)
        for (const char *p = vb; p < e; p++)
            if (http_is_ctl(static_cast<unsigned char>(*p)) && *p != '\t')
                return HTTP_HEAD_FAULT_CONTROL;
    trim_value(&vb, &e);
    field->name = b;
    field->name_len = static_cast<size_t>(name_end - b);
    field->value = vb;
    field->value_len = static_cast<size_t>(e - vb);
    return 1;
}

int http_head_has_bare_cr(const HttpHead *head, size_t from)
{
    if (head == nullptr || head->text == nullptr)
        return 0;
    /* A CR that ended the text before the addition is judged by the byte after it. */
    for (size_t i = from > 0 ? from - 1 : 0; i + 1 < head->text_len; i++)
        if (head->text[i] == '\r' && head->text[i + 1] != '\n')
            return 1;
    return 0;
}

int http_head_bad_byte(const HttpHead *head)
{
    if (head == nullptr || head->text == nullptr)
        return HTTP_HEAD_FAULT_NONE;
    const char *t = head->text;
    size_t n = head->text_len;
    bool request_line = head->kind == HTTP_HEAD_REQUEST;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        if (c == '\n') {
            request_line = false;
        } else if (c == '\r') {
            if (i + 1 < n && t[i + 1] != '\n')
                return HTTP_HEAD_FAULT_BARE_CR;
        } else if (http_is_ctl(c) && (request_line || c != '\t')) {
            return request_line ? HTTP_HEAD_FAULT_START_LINE : HTTP_HEAD_FAULT_CONTROL;
        }
    }
    return HTTP_HEAD_FAULT_NONE;
}

HttpHead *http_head_new(int kind)
{
    HttpHead *head = static_cast<HttpHead *>(calloc(1, sizeof(HttpHead)));
    if (head == nullptr)
        return nullptr;
    head->kind = kind;
    return head;
}

void http_head_free(HttpHead *head)
{
    if (head == nullptr)
        return;
    free(head->leading);
    free(head->text);
    free(head->spare);
    free(head);
}

long http_head_set(HttpHead *head, const char *data, size_t len)
{
    if (head == nullptr)
        return -1;
    if (data == nullptr || len == 0) {
        free(head->leading);
        head->leading = nullptr;
        head->leading_len = 0;
        if (head->text != nullptr) {
            head->spare = head->text;
            head->text = nullptr;
        }
        if (head->text_cap > KEEP_MAX) {
            free(head->spare);
            head->spare = nullptr;
            head->text_cap = 0;
        }
        head->text_len = 0;
        clamp_sent(head);
        return 0;
    }
    if (len > LONG_MAX || len == SIZE_MAX)
        return -1;
    /* Data inside the text needs no room beyond the text's own: the buffer stays put. */
    char *buf = text_room(head, len + 1);
    if (buf == nullptr) {
        log_no_memory();
        return -1;
    }
    memmove(buf, data, len);
    take_text(head, buf, len);
    clamp_sent(head);
    return static_cast<long>(len);
}

long http_head_append(HttpHead *head, const char *data, size_t len)
{
    if (head == nullptr || (data == nullptr && len > 0))
        return -1;
    if (len == 0)
        return 0;
    size_t n = head->text != nullptr ? head->text_len : 0;
    if (len > LONG_MAX || len > SIZE_MAX - 1 - n)
        return -1;
    char *buf = text_room(head, n + len + 1);
    if (buf == nullptr)
        return -1;
    memcpy(buf + n, data, len);
    take_text(head, buf, n + len);
    return static_cast<long>(len);
}

long http_head_splice(HttpHead *head, size_t at, size_t old_len, const char *data, size_t len)
{
    if (head == nullptr || head->text == nullptr || (data == nullptr && len > 0))
        return -1;
    size_t n = head->text_len;
    if (at > n || old_len > n - at || len > LONG_MAX ||
        (len > old_len && len - old_len > SIZE_MAX - 1 - n))
        return -1;
    size_t total = n - old_len + len;
    char *buf = text_room(head, total + 1);
    if (buf == nullptr) {
        log_no_memory();
        return -1;
    }
    memmove(buf + at + len, buf + at + old_len, n - at - old_len);
    if (len > 0)
        memcpy(buf + at, data, len);
    take_text(head, buf, total);
    clamp_sent(head);
    return static_cast<long>(len);
}

void http_head_clear(HttpHead *head)
{
    if (head == nullptr)
        return;
    http_head_set(head, nullptr, 0);
    head->sent = 0;
    head->complete = 0;
}

long http_head_add_header(HttpHead *head, const char *data, size_t len)
{
    if (head == nullptr)
        return -1;
    if (data == nullptr || len == 0)
        return 0;
    if (head->text == nullptr)
        return http_head_set(head, data, len);
    if (len > LONG_MAX || len > SIZE_MAX - 1 - head->text_len)
        return -1;

    /* The head ends at the earliest blank line; on a tie the needle listed first wins.
     * The new lines go between the two line ends of that blank line. */
    static const char *const needles[] = {"\r\n\r\n", "\n\r\n\r", "\n\n", "\r\r"};
    const char *t = head->text;
    size_t n = head->text_len;
    size_t at = n;
    static const size_t lengths[] = {4, 4, 2, 2};
    for (size_t i = 0; i < n && at == n; i++) {
        if (!is_eol_byte(t[i]))
            continue; /* every needle starts with a line end byte */
        for (size_t k = 0; k < 4; k++) {
            const char *needle = needles[k];
            size_t nl = lengths[k];
            if (nl <= n - i && memcmp(t + i, needle, nl) == 0) {
                at = i + nl / 2;
                break;
            }
        }
    }

    char *text = text_room(head, n + len + 1);
    if (text == nullptr) {
        log_no_memory();
        return -1;
    }
    memmove(text + at + len, text + at, n - at);
    memcpy(text + at, data, len);
    take_text(head, text, n + len);
    return static_cast<long>(len);
}

int http_head_remove_header_list(HttpHead *head, const char *const *names)
{
    if (head == nullptr)
        return -1;
    if (head->text == nullptr || names == nullptr)
        return 0;

    /* The kept lines move forward in place: the text only shrinks, and the write
     * position never passes the read position. */
    char *t = head->text;
    size_t n = head->text_len;
    size_t out_len = 0;
    int removed = 0;
    bool removing = false;
    size_t pos = 0;
    while (pos < n) {
        size_t eol = find_eol(t, n, pos);
        if (eol == n || eol == pos) {
            /* The last line without a line end, or the blank line ending the head: it
             * and everything after it stay as they are. */
            if (out_len != pos)
                memmove(t + out_len, t + pos, n - pos);
            out_len += n - pos;
            break;
        }
        size_t next = eol + line_end_len(t, n, eol);
        if (t[pos] != ' ' && t[pos] != '\t') {
            removing = false;
            for (const char *const *name = names; *name != nullptr; name++) {
                size_t nl = strlen(*name);
                if (nl > 0 && nl <= eol - pos && match_at(t, eol, pos, *name, nl)) {
                    removing = true;
                    removed++;
                    break;
                }
            }
        }
        /* A continuation line shares the fate of the line before it. */
        if (!removing) {
            if (out_len != pos)
                memmove(t + out_len, t + pos, next - pos);
            out_len += next - pos;
        }
        pos = next;
    }

    if (removed == 0)
        return 0;
    t[out_len] = '\0';
    head->text_len = out_len;
    clamp_sent(head);
    return removed;
}

int http_head_remove_headers(HttpHead *head, const char *name, ...)
{
    size_t count = 0;
    va_list ap;
    va_start(ap, name);
    for (const char *p = name; p != nullptr; p = va_arg(ap, const char *))
        count++;
    va_end(ap);

    /* A short list (every caller's) stays on the stack. */
    const char *local[32];
    const char **names = local;
    if (count >= sizeof local / sizeof local[0]) {
        names = static_cast<const char **>(calloc(count + 1, sizeof(const char *)));
        if (names == nullptr) {
            log_no_memory();
            return -1;
        }
    }
    size_t i = 0;
    va_start(ap, name);
    for (const char *p = name; p != nullptr; p = va_arg(ap, const char *))
        names[i++] = p;
    va_end(ap);
    names[i] = nullptr;
    int removed = http_head_remove_header_list(head, names);
    if (names != local)
        free(names);
    return removed;
}

HttpHead *http_head_copy(const HttpHead *head)
{
    if (head == nullptr)
        return nullptr;
    HttpHead *copy = http_head_new(head->kind);
    if (copy == nullptr)
        return nullptr;
    if (head->leading != nullptr) {
        copy->leading = copy_bytes(head->leading, head->leading_len);
        if (copy->leading != nullptr)
            copy->leading_len = head->leading_len;
    }
    if (head->text != nullptr) {
        copy->text = copy_bytes(head->text, head->text_len);
        if (copy->text != nullptr) {
            copy->text_len = head->text_len;
            copy->text_cap = head->text_len + 1;
        }
    }
    copy->sent = head->sent;
    copy->complete = head->complete;
    clamp_sent(copy);
    return copy;
}

long http_head_copy_text(const HttpHead *head, char *buffer, size_t size)
{
    if (head == nullptr || head->text == nullptr || buffer == nullptr)
        return 0;
    if (head->text_len > size || head->text_len > LONG_MAX)
        return -1;
    memcpy(buffer, head->text, head->text_len);
    return static_cast<long>(head->text_len);
}

void http_head_dump(const HttpHead *head)
{
    if (head == nullptr)
        return;
    util_debug_trace("HEAD %p %lu\n\tsize: %u\n\tsent: %u\n\tcomp: %d\n\tdata:\n%s\n*****\n",
                     static_cast<const void *>(head),
                     static_cast<unsigned long>(pthread_self()),
                     static_cast<unsigned>(head->text_len), static_cast<unsigned>(head->sent),
                     head->complete, head->text != nullptr ? head->text : "");
}

HttpStartLine *http_start_line_parse(HttpHead *head)
{
    return http_start_line_update(nullptr, head);
}

HttpStartLine *http_start_line_update(HttpStartLine *line, HttpHead *head)
{
    if (head == nullptr || head->text == nullptr)
        return nullptr;
    const char *t = head->text;
    size_t n = head->text_len;

    size_t start = 0;
    while (start < n && (http_is_blank(t[start]) || is_eol_byte(t[start])))
        start++;
    size_t eol = find_eol(t, n, start);
    /* The first line ends at its first zero byte, as a C string would. */
    size_t len = strnlen(t + start, eol - start);

    /* Words are separated by blanks only; the third part keeps its inner blanks. */
    const char *p = t + start;
    const char *end = p + len;
    const char *w1 = p;
    while (p < end && *p != ' ')
        p++;
    size_t w1_len = static_cast<size_t>(p - w1);
    while (p < end && *p == ' ')
        p++;
    const char *w2 = p;
    while (p < end && *p != ' ')
        p++;
    size_t w2_len = static_cast<size_t>(p - w2);
    while (p < end && *p == ' ')
        p++;
    const char *rest = p;
    size_t rest_len = static_cast<size_t>(end - p);

    /* The line and its words share one buffer of the view. */
    size_t size = (eol - start) + 1 + w1_len + 1 + w2_len + 1 + rest_len + 1;
    bool fresh = line == nullptr;
    if (fresh) {
        line = static_cast<HttpStartLine *>(calloc(1, sizeof(HttpStartLine)));
        if (line == nullptr)
            return nullptr;
    }
    char *words = line->words;
    size_t words_cap = line->words_cap;
    if (words_cap > KEEP_MAX && size <= KEEP_MAX) {
        /* A first line far longer than usual is not kept for the next ones. */
        char *smaller = static_cast<char *>(malloc(KEEP_MAX));
        if (smaller != nullptr) {
            free(words);
            words = smaller;
            words_cap = KEEP_MAX;
        }
    }
    if (!buffer_room(&words, &words_cap, size)) {
        if (fresh)
            free(line);
        return nullptr;
    }
    line->words = words;
    line->words_cap = words_cap;

    char *text = words;
    line->head = head;
    line->first_line = text;
    memcpy(text, t + start, eol - start);
    text[eol - start] = '\0';
    text += eol - start + 1;
    line->first_line_len = eol + (eol < n ? line_end_len(t, n, eol) : 0);
    char *word1 = text;
    memcpy(word1, w1, w1_len);
    word1[w1_len] = '\0';
    text += w1_len + 1;
    char *word2 = text;
    memcpy(word2, w2, w2_len);
    word2[w2_len] = '\0';
    text += w2_len + 1;
    char *third = text;
    memcpy(third, rest, rest_len);
    third[rest_len] = '\0';

    if (head->kind == HTTP_HEAD_RESPONSE) {
        line->method = nullptr;
        line->uri = nullptr;
        line->version = word1;
        line->status = parse_status(word2);
        line->reason = third;
    } else {
        line->method = word1;
        line->uri = word2;
        line->version = third;
        line->status = 0;
        line->reason = nullptr;
    }
    line->header_name = nullptr;
    line->header_value = nullptr;
    /* Look-up texts far longer than usual are not kept for the next head either. */
    if (line->name_cap > KEEP_MAX) {
        free(line->name_buf);
        line->name_buf = nullptr;
        line->name_cap = 0;
    }
    if (line->value_cap > KEEP_MAX) {
        free(line->value_buf);
        line->value_buf = nullptr;
        line->value_cap = 0;
    }
    return line;
}

void http_start_line_free(HttpStartLine *line)
{
    if (line == nullptr)
        return;
    free(line->words);
    free(line->name_buf);
    free(line->value_buf);
    free(line);
}

char *http_header_find(const HttpStartLine *line, const char *name)
{
    if (line == nullptr || name == nullptr || line->head == nullptr ||
        line->head->text == nullptr)
        return nullptr;
    size_t nl = strlen(name);
    const HttpHead *head = line->head;
    if (nl == 0)
        return nullptr;
    size_t pos = find_line_with(head->text, head->text_len, 0, name, nl);
    return pos < head->text_len ? head->text + pos : nullptr;
}

int http_header_get(HttpStartLine *line, const char *name)
{
    if (line == nullptr || name == nullptr || line->head == nullptr ||
        line->head->text == nullptr)
        return -1;
    size_t nl = strlen(name);
    if (nl == 0)
        return -1;
    const char *t = line->head->text;
    size_t n = line->head->text_len;

    size_t pos = find_line_with(t, n, 0, name, nl);
    if (pos >= n)
        return 1;

    /* The value is collected in the view's kept buffer: the old value goes from here on. */
    line->header_name = nullptr;
    line->header_value = nullptr;
    Growing value = {line->value_buf, 0, line->value_cap};
    bool ok = true;
    while (ok && pos < n) {
        size_t eol = find_eol(t, n, pos);
        const char *colon = static_cast<const char *>(memchr(t + pos, ':', eol - pos));
        size_t vstart = colon != nullptr ? static_cast<size_t>(colon - t) + 1 : eol;
        while (vstart < eol && http_is_blank(t[vstart]))
            vstart++;
        size_t vend = eol;
        size_t next = eol < n ? eol + line_end_len(t, n, eol) : n;
        /* Continuation lines belong to the value, line ends included. */
        while (next < n && http_is_blank(t[next])) {
            size_t ce = find_eol(t, n, next);
            vend = ce;
            next = ce < n ? ce + line_end_len(t, n, ce) : n;
        }
        if (colon != nullptr && vend > vstart)
            ok = (value.len == 0 || grow_append(&value, ", ", 2)) &&
                 grow_append(&value, t + vstart, vend - vstart);
        pos = find_line_with(t, n, next, name, nl);
    }
    /* An empty value is still a text. */
    ok = ok && buffer_room(&value.data, &value.cap, value.len + 1);
    line->value_buf = value.data;
    line->value_cap = value.cap;
    ok = ok && nl < SIZE_MAX && buffer_room(&line->name_buf, &line->name_cap, nl + 1);
    if (!ok) {
        log_no_memory();
        return -1;
    }
    value.data[value.len] = '\0';
    memmove(line->name_buf, name, nl);
    line->name_buf[nl] = '\0';
    line->header_name = line->name_buf;
    line->header_value = value.data;
    return 0;
}

const char *http_reason_phrase(int code)
{
    switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 306: return "(Unused)";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return nullptr;
    }
}

namespace {

/* Reads a decimal number at *p (advanced past it). 0, or -1 without digits or on overflow. */
int read_decimal(const char **p, uint64_t *out)
{
    const char *q = *p;
    uint64_t v = 0;
    if (*q < '0' || *q > '9')
        return -1;
    for (; *q >= '0' && *q <= '9'; q++) {
        if (v > (UINT64_MAX - static_cast<uint64_t>(*q - '0')) / 10)
            return -1;
        v = v * 10 + static_cast<uint64_t>(*q - '0');
    }
    *p = q;
    *out = v;
    return 0;
}

/* What a Content-Range value names: RANGE_WHOLE the whole object ("bytes 0-<n-1>/<n>"),
 * RANGE_NONE no part at all (an asterisk for the range and the length, as the answer to
 * a range that cannot be served has it), RANGE_PART anything else. */
enum { RANGE_PART, RANGE_WHOLE, RANGE_NONE };

int content_range_kind(const char *value)
{
    const char *p = value + strspn(value, " \t");
    size_t unit = strcspn(p, " \t");
    if (unit != 5 || strncasecmp(p, "bytes", unit) != 0)
        return RANGE_PART;
    p += unit;
    p += strspn(p, " \t");
    uint64_t first = 0, last = 0, length = 0;
    int none = *p == '*';
    if (none) {
        p++;
    } else if (read_decimal(&p, &first) != 0 || *p++ != '-' || read_decimal(&p, &last) != 0) {
        return RANGE_PART;
    }
    if (*p++ != '/' || read_decimal(&p, &length) != 0)
        return RANGE_PART;
    p += strspn(p, " \t");
    if (*p != '\0')
        return RANGE_PART;
    if (none)
        return RANGE_NONE;
    return first == 0 && last < length && last + 1 == length ? RANGE_WHOLE : RANGE_PART;
}

} // namespace

int http_response_is_partial(HttpStartLine *line)
{
    if (line == nullptr)
        return 0;
    if (http_header_get(line, "Content-Range:") != 0)
        return line->status == 206;
    int kind = content_range_kind(line->header_value != nullptr ? line->header_value : "");
    return kind == RANGE_PART || (kind == RANGE_NONE && line->status == 206);
}
