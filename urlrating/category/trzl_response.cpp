/* The category server's answers: the one receive buffer, the incremental HTTP response
 * parser, the body check (decrypt, look for the markup) and the blocking exchange. */
#include "urlrating/category/trzl.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace trzl {

// Runs one request and answer at a time through the single receive buffer in g. commblocking sizes
// it here, formats and sends the request from it, then appends each received block and lets
// parseprogress advance the parser until the body is complete; checkresponse then replaces that
// body with its plain text. The parser keeps offsets, because growbuffer can move the data. The
// returned body lies inside the buffer, so it lasts only until the next exchange or freebuffer.
int prepbuffer(int size) {
    if (size < RECV_MIN) size = RECV_MIN;
    if (size > RECV_MAX) size = RECV_MAX;
    if (!g.recvbuf) {
        g.recvbuf = static_cast<TRZLRecvBuffer *>(tmalloc(sizeof(TRZLRecvBuffer)));
        if (!g.recvbuf) return -1;
        memset(g.recvbuf, 0, sizeof *g.recvbuf);
    }
    // The new block is obtained before the old one is released, so a failed allocation leaves the
    // earlier data, capacity and used as they were.
    char *data = static_cast<char *>(tmalloc((size_t)size));
    if (!data) return -1;
    tfree(g.recvbuf->data);
    g.recvbuf->data = data;
    g.recvbuf->capacity = size;
    g.recvbuf->used = 0;
    return 0;
}

int growbuffer(int extra) {
    TRZLRecvBuffer *b = g.recvbuf;
    if (extra < 0 || !b) return -1;
    if ((long)b->used + extra > RECV_MAX) return -1;
    if (b->used + extra + 1 < b->capacity) return 0;
    // Rounds up to a whole step that lies above used + extra, so a byte is left for the NUL that
    // checkresponse writes after the text. With a step of 1000, a total of 2000 bytes would ask
    // for 3000.
    int capacity = (b->used + extra + RECV_STEP) / RECV_STEP * RECV_STEP;
    char *data = static_cast<char *>(tmalloc((size_t)capacity));
    if (!data) return -1;
    if (b->used) memcpy(data, b->data, (size_t)b->used);
    tfree(b->data);
    b->data = data;
    b->capacity = capacity;
    return 0;
}

void freeparser(void) {
    if (!g.recvbuf) return;
    tfree(g.recvbuf->parser);
    g.recvbuf->parser = nullptr;
}

int freebuffer(void) {
    if (g.recvbuf) {
        freeparser();
        tfree(g.recvbuf->data);
        tfree(g.recvbuf);
        g.recvbuf = nullptr;
    }
    return 0;
}

TRZLHttpParser *prepparser(void) {
    if (!g.recvbuf || !g.recvbuf->data) return nullptr;
    TRZLHttpParser *p = static_cast<TRZLHttpParser *>(tmalloc(sizeof(TRZLHttpParser)));
    if (!p) return nullptr;
    memset(p, 0, sizeof *p);
    p->valid = 1;
    freeparser();
    g.recvbuf->parser = p;
    return p;
}

namespace {

/* A number in C integer syntax that must take the whole text; false otherwise. */
bool wholenumber(const char *text, long long *out) {
    if (!*text) return false;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 0);
    if (end == text || *end || errno == ERANGE) return false;
    *out = v;
    return true;
}

/* One complete header line (NUL-terminated, trailing white space stripped). Returns
 * false when the line makes the answer invalid. */
bool headerline(TRZLHttpParser *p, char *line) {
    char *name = line;
    while (*name && isspace((unsigned char)*name)) name++;
    char *q = name;
    while (*q && *q != ':' && !isspace((unsigned char)*q)) {
        *q = (char)tolower((unsigned char)*q);
        q++;
    }
    // The byte that ended the name must be noted before the NUL overwrites it. A blank before the
    // colon counts as no colon, so such a header line is refused.
    bool colon = *q == ':';
    char *value = q;
    if (*q) {
        *q = 0;
        value = q + 1;
    }
    while (*value && isspace((unsigned char)*value)) value++;

    if (p->state == HTTP_STATUS) {
        logmsg(3, "first HTTP header line");
        // "HTTP/1.1 200 OK" arrives here as name "http/1.1" and value "200 OK"; strtol reads 200
        // and stops at the blank, which is allowed. A status other than 200 makes the answer
        // invalid.
        if (colon || (strcmp(name, "http/1.0") != 0 && strcmp(name, "http/1.1") != 0))
            return false;
        char *end = nullptr;
        errno = 0;
        long status = strtol(value, &end, 0);
        if (end == value || errno == ERANGE) return false;
        if (*end && !isspace((unsigned char)*end)) return false;
        if (status != 200) return false;
        p->status = (int)status;
        logmsg(3, "first HTTP header line OK");
        p->state = HTTP_HEADERS;
        return true;
    }
    logmsg(3, "other HTTP header line");
    if (!colon) {
        if (*name) return false;
        logmsg(3, "header/body separator line");
        p->state = HTTP_HEADER_DONE;
        return true;
    }
    if (strcmp(name, "content-length") == 0) {
        long long v = 0;
        /* An answer never exceeds the receive buffer's limit. */
        if (!wholenumber(value, &v) || v < 0 || v > RECV_MAX) return false;
        p->content_length = (int)v;
        return true;
    }
    // Only the name was lowered, so the value must be "chunked" in lower case. The line passes
    // here, but parseprogress invalidates the answer once the headers end.
    if (strcmp(name, "transfer-encoding") == 0) {
        if (strcmp(value, "chunked") != 0) return false;
        p->flags |= HTTPF_CHUNKED;
        return true;
    }
    if (strcmp(name, "location") == 0) return false;
    logmsg(3, "other HTTP header line OK");
    return true;
}

}  // namespace

// Advances the parser over the bytes that are new since the last call; one call can pass through
// several states, as the blocks run in order. It returns -1 only when the buffer or parser is
// missing. A malformed answer returns 0 and shows in valid and HTTPF_INVALIDATED, which the caller
// must test.
int parseprogress(void) {
    logmsg(2, "checking for HTTP progress");
    TRZLRecvBuffer *b = g.recvbuf;
    if (!b || !b->data || !b->parser) return -1;
    TRZLHttpParser *p = b->parser;
    p->end = b->used;
    bool invalid = false;
    while (p->valid && !invalid && (p->state == HTTP_STATUS || p->state == HTTP_HEADERS)) {
        logmsg(3, "in HTTP header, checking for complete lines");
        char *start = b->data + p->scan;
        char *lf = static_cast<char *>(memchr(start, '\n', (size_t)(p->end - p->scan)));
        // scan still marks the start of the unfinished line, so the next call searches that line
        // again together with the new bytes.
        if (!lf) {
            if (p->scan < p->end) logmsg(3, "stopping to search for complete header lines");
            break;
        }
        *lf = 0;
        p->scan = (int)(lf - b->data) + 1;
        // Stripping white space from the end also removes the CR before the LF, which turns the
        // separator line into an empty string.
        char *e = lf;
        while (e > start && isspace((unsigned char)e[-1])) *--e = 0;
        logmsg(3, "HTTP header line [%s] seen", start);
        if (!headerline(p, start)) {
            logmsg(1, "parse error in HTTP header, will bail out");
            invalid = true;
        }
    }
    if (p->valid && !invalid && p->state == HTTP_HEADER_DONE) {
        logmsg(3, "preparing to get the HTTP body");
        p->body = p->scan;
        // A body needs a positive Content-Length: when the header is missing, the 0 from
        // prepparser remains and is refused like an explicit 0.
        if ((p->flags & HTTPF_CHUNKED) || p->content_length == 0) {
            invalid = true;
        } else {
            p->state = HTTP_BODY;
            p->expected = p->content_length;
            logmsg(3, "body prep OK [%d], size [%d], off [%d]", 1, p->content_length, p->body);
        }
    }
    if (p->valid && !invalid && p->state == HTTP_BODY) {
        // scan is moved up to end below, so the difference is what has arrived since. For a body
        // of 100 bytes at offset 120, a call with 150 bytes in the buffer counts 30, and the next
        // with 220 adds 70 and finishes.
        int more = p->end - p->scan;
        logmsg(3, "HTTP body, %d more bytes received", more);
        p->received += more;
        if (p->received >= p->expected) {
            logmsg(2, "end of HTTP body reached");
            p->state = HTTP_FINISHED;
        }
        p->scan += more;
    }
    if (invalid) {
        logmsg(2, "invalidating HTTP parser state");
        p->valid = 0;
        p->flags |= HTTPF_INVALIDATED;
        p->state = HTTP_FINISHED;
    }
    return 0;
}

// Decrypts body with g.rdkey and accepts the text only if it holds an opening Data or data tag.
// body needs one writable byte beyond len for the NUL. On -1 nothing has been copied back.
int checkresponse(char *body, int len) {
    logdump(3, "HTTP response to check", 2, body, len);
    if (!body || len < 0) return -1;
    // Rounds up to a multiple of 64 that is larger than len, so the NUL fits: 63 gives 64, and 64
    // gives 128.
    size_t size = (size_t)(len + 64) / 64 * 64;
    unsigned char *work = static_cast<unsigned char *>(tmalloc(size));
    if (!work) return -1;
    memset(work, 0, size);
    int plain = aesdecrypt(&g.rdkey, reinterpret_cast<unsigned char *>(body), len, work);
    if (plain <= 0) {
        logmsg(1, "decrypting the HTTP response failed");
        tfree(work);
        return -1;
    }
    work[plain] = 0;
    const char *text = reinterpret_cast<const char *>(work);
    if (!strstr(text, "<Data>") && !strstr(text, "<data>")) {
        logmsg(1, "HTTP response not in valid syntax");
        tfree(work);
        return -1;
    }
    logmsg(3, "HTTP response check OK");
    memcpy(body, work, (size_t)plain);
    body[plain] = 0;
    tfree(work);
    return 0;
}

// Returns the decrypted body, or null on failure. Text arguments must not point into an earlier
// answer, since prepbuffer frees it before they are formatted.
char *commblocking(uint32_t addr, uint16_t port, const char *fmt, ...) {
    logmsg(2, "HTTP communication (blocking, to [0x%0X:%d])", addr, port);
    if (!fmt || !*fmt || !g.send_fn || !g.recv_fn) return nullptr;
    if (prepbuffer(RECV_PREP) != 0) {
        logmsg(1, "failed to prepare the message buffer");
        return nullptr;
    }
    logmsg(3, "preparing payload data");
    TRZLRecvBuffer *b = g.recvbuf;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(b->data, (size_t)b->capacity, fmt, ap);
    va_end(ap);
    if (n < 0 || n >= b->capacity) {
        logmsg(1, "failed to vsnprintf() the request body");
        return nullptr;
    }
    if (sendrequest(addr, port, b->data, n) != 0) {
        logmsg(1, "failed to send the HTTP request");
        return nullptr;
    }
    TRZLHttpParser *p = prepparser();
    bool ok = p != nullptr;
    while (ok) {
        void *block = nullptr;
        int len = 0;
        int rc = g.recv_fn(&block, &len);
        if (rc != 0) {
            logmsg(1, "HTTP receive failed, rc [%d]", rc);
            ok = false;
            break;
        }
        // The end of the data before the parser has finished counts as a failure, so a body
        // shorter than its Content-Length is not returned.
        if (len <= 0 || !block) {
            tfree(block);
            logmsg(2, "HTTP receive EOF");
            ok = false;
            break;
        }
        logdump(3, "HTTP data received", 2, block, len);
        if (growbuffer(len) != 0) {
            logmsg(1, "cannot adjust/extend receive buffer");
            tfree(block);
            ok = false;
            break;
        }
        memcpy(b->data + b->used, block, (size_t)len);
        b->used += len;
        tfree(block);
        if (parseprogress() == -1) {
            logmsg(1, "HTTP parse error");
            ok = false;
            break;
        }
        p = b->parser;
        if (!p->valid || (p->flags & HTTPF_INVALIDATED)) {
            logmsg(1, "HTTP protocol error, stop receiving");
            ok = false;
            break;
        }
        if (p->state == HTTP_FINISHED) {
            logmsg(2, "HTTP response finished, stop receiving");
            break;
        }
    }
    if (!ok) {
        logmsg(1, "HTTP receive problem");
        return nullptr;
    }
    // Computed only now, because growbuffer may have moved the data. The check covers
    // content_length bytes, so surplus bytes received after the body are ignored.
    char *body = b->data + p->body;
    if (checkresponse(body, p->content_length) != 0) {
        logmsg(1, "HTTP verify problem");
        return nullptr;
    }
    freeparser();
    logmsg(2, "HTTP receive OK, returning body [%p]", (void *)body);
    return body;
}

}  // namespace trzl
