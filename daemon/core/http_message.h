/* HTTP message heads held as raw bytes, their parsed first line, header edits and reason phrases. */
#ifndef DAEMON_CORE_HTTP_MESSAGE_H
#define DAEMON_CORE_HTTP_MESSAGE_H

#include <stddef.h>

enum {
    HTTP_HEAD_REQUEST = 0,
    HTTP_HEAD_RESPONSE = 1
};

/* One message head exactly as received. text is owned and always followed by one zero
 * byte that text_len does not count; the text itself may hold any bytes, zero included.
 * sent never exceeds text_len (every edit keeps it so). The text's buffer outlives an
 * emptied head, so that the next message on a connection usually costs no allocation;
 * only this module changes text, text_cap and spare. */
struct HttpHead {
    int kind;            /* HTTP_HEAD_REQUEST or HTTP_HEAD_RESPONSE, fixed at creation */
    char *leading;       /* blanks and line ends received before the first line, or NULL */
    size_t leading_len;
    char *text;          /* first line, header lines and (once complete) the blank line */
    size_t text_len;
    size_t sent;         /* bytes of text already passed on (advanced by the sender) */
    int complete;        /* 1 once the blank line ending the head has arrived */
    size_t text_cap;     /* bytes allocated at text, or at spare while text is NULL */
    char *spare;         /* the kept buffer while text is NULL, or NULL */
};

/* Parsed view of a head's first line. It points to its head (never owns it) and always
 * searches the head's current text. All strings belong to the view (a missing word is
 * "") and stay valid until the view is parsed anew or freed; header_name and
 * header_value until the next successful http_header_get too. */
struct HttpStartLine {
    HttpHead *head;
    char *first_line;      /* the first line without its line end */
    size_t first_line_len; /* skipped leading bytes + line + its line end */
    char *method;          /* request: first word; response: NULL */
    char *version;         /* request: rest after the second word; response: first word */
    char *uri;             /* request: second word; response: NULL */
    char *reason;          /* response: rest after the second word; request: NULL */
    int status;            /* response: second word as a number, 0 when it is none */
    char *header_name;     /* name last looked up by http_header_get, or NULL */
    char *header_value;    /* its collected value, or NULL */
    /* Buffers kept for the next parse and look-up (the strings above point into them). */
    char *words;
    size_t words_cap;
    char *name_buf;
    size_t name_cap;
    char *value_buf;
    size_t value_cap;
};

/* Returns a new empty head of kind HTTP_HEAD_REQUEST or HTTP_HEAD_RESPONSE, or NULL when
 * memory is short. Free it with http_head_free. */
HttpHead *http_head_new(int kind);

/* Frees the leading bytes, the text and the head; NULL is ignored. */
void http_head_free(HttpHead *head);

/* Replaces the text with a copy of len bytes of data (which may lie in the text itself);
 * returns len. NULL data or len 0 empties the head (leading bytes freed, text NULL; the
 * text's buffer is kept for the next text unless it is larger than typical heads need)
 * and returns 0. Memory shortage logs and returns -1, leaving the old text. sent is cut
 * back to the new length. */
long http_head_set(HttpHead *head, const char *data, size_t len);

/* Empties the head (as http_head_set with no data) and sets sent and complete to 0. */
void http_head_clear(HttpHead *head);

/* Appends len bytes of data (not from the head's own text) to the text; a head without
 * text gets them as its text. Returns len (0 for none), or -1 for no head, NULL data
 * with len above 0 or memory shortage; logs nothing (the caller names what failed) and
 * leaves the head unchanged on failure. */
long http_head_append(HttpHead *head, const char *data, size_t len);

/* Replaces the old_len bytes of the text at offset at with len bytes of data (not from
 * the head's own text), the bytes after them moving up or down in place. Returns len,
 * or -1 for no head, no text, a range beyond the text, or memory shortage (logged); the
 * head is unchanged on failure. sent is cut back to the new length. */
long http_head_splice(HttpHead *head, size_t at, size_t old_len, const char *data, size_t len);

/* Inserts len bytes of data (complete header lines with their own line ends, not from the
 * head's own text) before the blank line ending the head, or at its end when it has none
 * yet; a head without text is set to the data. Returns len, 0 for NULL data or len 0
 * (nothing changed), -1 when memory is short (logged; head unchanged) or head is NULL. */
long http_head_add_header(HttpHead *head, const char *data, size_t len);

/* Removes every header line (with its continuation lines) that begins, without regard to
 * case, with one of the names (written as in the head, colon included, e.g. "Range:");
 * the list ends with NULL. Stops at the blank line ending the head. Returns the number of
 * header lines removed, 0 for a head without text, -1 when memory is short (logged; head
 * unchanged) or head is NULL. */
int http_head_remove_headers(HttpHead *head, const char *name, ...) __attribute__((sentinel));

/* Same with the names as a NULL-terminated array; the text is edited in place, so this
 * never fails for memory. */
int http_head_remove_header_list(HttpHead *head, const char *const *names);

/* Returns a deep copy (kind, leading bytes, text, sent, complete), or NULL for no head
 * or no memory for the record; a part that cannot be copied stays empty in the copy. */
HttpHead *http_head_copy(const HttpHead *head);

/* Copies the text into buffer (size bytes) and returns the text length; 0 without text
 * or buffer; -1 when the text does not fit (nothing copied). No terminator is written. */
long http_head_copy_text(const HttpHead *head, char *buffer, size_t size);

/* Writes a debug trace of the head to the calling thread's trace file. */
void http_head_dump(const HttpHead *head);

/* Faults http_head_rebuild finds; each value is the catalogue id of its message. */
enum {
    HTTP_HEAD_FAULT_NONE = 0,
    HTTP_HEAD_FAULT_START_LINE = 13910, /* invalid HTTP start line */
    HTTP_HEAD_FAULT_BARE_CR = 13911,    /* invalid HTTP header: CR without LF inside a line */
    HTTP_HEAD_FAULT_CONTROL = 13912,    /* invalid HTTP header: control character in a header field */
    HTTP_HEAD_FAULT_NAME = 13913,       /* invalid HTTP header: invalid header field name */
    HTTP_HEAD_FAULT_NO_COLON = 13914,   /* invalid HTTP header: header line without colon */
    HTTP_HEAD_FAULT_FOLD = 13915,       /* invalid HTTP header: folded header line */
    HTTP_HEAD_FAULT_HOST = 13916        /* invalid HTTP header: more than one Host header field */
};

/* Rewrites a head's text from what it means: the start line, one "Name: value" line per
 * field and the blank line, each ending in CRLF (a missing blank line is added). Lines
 * may end in CRLF or LF. A request is refused for a CR without LF, a control byte (HTAB
 * aside) in a field, a field name that is not a token or is followed by white space,
 * a line without colon, a folded line, a second Host field, and a request line other
 * than "method target HTTP/d.d" (words apart by spaces; the method a token). A response
 * is cleaned instead where it can be: CR and control bytes become spaces, white space
 * before a colon is dropped, folded lines are joined to their field with one space (and
 * dropped right after the status line); names that are not tokens and lines without
 * colon refuse it. Field values lose white space around them. Returns
 * HTTP_HEAD_FAULT_NONE with the new text (sent 0), a HTTP_HEAD_FAULT_* (logged at INFO;
 * head unchanged), or -1 for no head, no text or no memory (logged). */
int http_head_rebuild(HttpHead *head);

/* A walk over the field lines of a head's text, from where the caller's start line ends
 * to the blank line or the end of the text. Set it up with http_field_walk_init. */
struct HttpFieldWalk {
    const char *text;
    size_t len;
    size_t pos; /* where the next line begins */
    int request;
};

/* One field line as the walk hands it over, pointing into the walked text. */
struct HttpField {
    const char *name; /* a token; NULL for a folded line (responses only) */
    size_t name_len;
    const char *value; /* without the blanks around it; a folded line's text likewise */
    size_t value_len;
};

/* Starts a walk over the len bytes of text (not copied; they must outlive the walk) from
 * offset from, the first byte after the start line, by the rules of a head of kind
 * (HTTP_HEAD_REQUEST or HTTP_HEAD_RESPONSE). */
void http_field_walk_init(HttpFieldWalk *walk, const char *text, size_t len, size_t from, int kind);

/* Reads the next field line. Lines end in LF, a CR before it being part of the line end;
 * the walk ends at the first empty line. A request's line is refused for, in this order:
 * a CR inside it (HTTP_HEAD_FAULT_BARE_CR), a blank at its start (FOLD), no colon
 * (NO_COLON), an empty name or a name byte that is no token character (CONTROL for a
 * control byte other than HTAB, NAME otherwise, blanks before the colon included), a
 * control byte other than HTAB in the value (CONTROL). A response's line is read as the
 * rebuild cleans it, CR and control bytes in it standing for spaces: a line that starts
 * with a blank or CR is handed over as folded, blanks and CRs before the colon are
 * dropped, and only a line without colon (NO_COLON) or a name that is no token (NAME)
 * is refused; its value may hold control bytes, which the caller turns into spaces (those
 * at its ends are left out already). Returns 1 with *field, 0 once the walk has ended,
 * or the fault (the walk may not go on). Neither allocates nor logs. */
int http_field_next(HttpFieldWalk *walk, HttpField *field);

/* 1 when the text from offset from on holds a CR followed by a byte other than LF,
 * else 0. A caller that adds to the text passes the length before the addition, so
 * that each byte is looked at about once. */
int http_head_has_bare_cr(const HttpHead *head, size_t from);

/* The first byte of the head's text that http_head_rebuild refuses in a request, for
 * heads that are not rebuilt: HTTP_HEAD_FAULT_BARE_CR for a CR without LF after it,
 * HTTP_HEAD_FAULT_START_LINE for a control byte in the first line of a request head,
 * HTTP_HEAD_FAULT_CONTROL for one (HTAB aside) in any other line; the zero byte and DEL
 * are control bytes. HTTP_HEAD_FAULT_NONE otherwise and for no head or no text. Logs
 * nothing. */
int http_head_bad_byte(const HttpHead *head);

/* Returns a new parsed view of the head's current first line, or NULL when the head has
 * no text or memory is short. Free it with http_start_line_free. */
HttpStartLine *http_start_line_parse(HttpHead *head);

/* Parses the head's current first line into line, a view from an earlier parse whose
 * buffers are reused (so that the next message on a connection usually costs no
 * allocation), or into a new view when line is NULL. Every field is set as a new view's
 * would be (header_name and header_value NULL). Returns the view, or NULL when the head
 * has no text or memory is short: line is then left as it was, still its owner's. */
HttpStartLine *http_start_line_update(HttpStartLine *line, HttpHead *head);

/* Frees the view's strings and the view; the head is not touched. NULL is ignored. */
void http_start_line_free(HttpStartLine *line);

/* Returns a pointer into the head's text to the first line that begins with name (no
 * regard to case), or NULL; NULL also for no name, no view or a head without text. */
char *http_header_find(const HttpStartLine *line, const char *name);

/* Collects the values of all lines that begin with name (no regard to case) into
 * line->header_value, joined by ", " (empty values skipped, continuation lines kept with
 * their line ends), and stores a copy of name in line->header_name; both are texts of
 * the view, valid until its next look-up or parse. Returns 0 when found, 1 when no line
 * begins with name (both fields left as they were), -1 for no view, no name or a head
 * without text (fields left as they were), or memory shortage (logged; both fields
 * NULL). */
int http_header_get(HttpStartLine *line, const char *name);

/* 1 when the response of line carries a part of an object only: a Content-Range value
 * that names neither the whole object ("bytes 0-<n-1>/<n>") nor no part at all (an
 * asterisk for the range, as a 416 answer names the length), whatever the status
 * (several lines count as one value); or status 206 with no Content-Range
 * (multipart/byteranges) or with an asterisk for the range. 0 otherwise, also without a
 * view. Looks the field up with http_header_get: line->header_value changes. */
int http_response_is_partial(HttpStartLine *line);

/* Returns the reason phrase of a status code (static text), or NULL for a code without
 * one. */
const char *http_reason_phrase(int code);

#endif
