/* ICAP session: the connection loop, the incremental request step, the entity readers and the senders. */
#include "protocols/icap/icap.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <algorithm>

#include "daemon/core/config.h"
#include "daemon/core/control.h"
#include "daemon/core/http_syntax.h"
#include "daemon/core/util.h"
#include "daemon/http/http_request.h"
#include "daemon/net/accept.h"
#include "daemon/net/session_frame.h"
#include "daemon/net/workers.h"
#include "daemon/policy/urlfilter.h"
#include "protocols/icap/icap_messages.h"
#include "scanner/scan_job.h"
#include "support/kspl_stats.h"
#include "support/ksutil.h"

namespace {

const int POLL_MS = 1000;

/* Size of the data part of one chunk sent. */
const size_t CHUNK_DATA_MAX = 65536;
/* Room for the size line before the data and the CR LF after it. */
const size_t CHUNK_FRAME = 24;

const char *policy_group(void)
{
    const char *name = config_policy_name(nullptr);
    return name != nullptr ? name : "";
}

void count_received(size_t n)
{
    kspl_stats_bytes_received(static_cast<uint32_t>(static_cast<uint64_t>(n) >> 32),
                              static_cast<uint32_t>(n), policy_group());
}

void count_sent(size_t n)
{
    kspl_stats_bytes_sent(static_cast<uint32_t>(static_cast<uint64_t>(n) >> 32),
                          static_cast<uint32_t>(n), policy_group());
}

/* A body of a declared length that fits in memory gets memory for this many bytes more
 * than it declares (the chunk framing of the blocks it arrives in), up to RESERVE_MAX
 * bytes in all: a client that declares much and sends little holds no more. */
const uint64_t RESERVE_SLACK = 4096;
const uint64_t RESERVE_MAX = 1048576;

/* Room for the gathered parts of an answer: heads and a small body. */
const size_t GATHER_MAX = 16384;

/* Hands parts of an answer to the client's socket; the result of sock_send_parts. From
 * the first send on the answer counts as begun (head_sent), whatever the send's result:
 * a failure may have left a part of it with the client, and then the connection can only
 * end, never carry another answer behind it. */
int send_to_client(IcapSession *s, struct iovec *parts, int count)
{
    s->head_sent = 1;
    return sock_send_parts(s->client, parts, count);
}

/* Sends the gathered bytes and then len bytes of data (none when len is 0) in one send;
 * 1 sent, 0 the peer is gone, -1 failure. The gathered bytes are dropped either way. */
int send_gathered(IcapSession *s, const char *data, size_t len)
{
    struct iovec parts[2];
    parts[0].iov_base = s->gather;
    parts[0].iov_len = s->gather_len;
    parts[1].iov_base = const_cast<char *>(data);
    parts[1].iov_len = len;
    size_t total = s->gather_len + len;
    s->gather_len = 0;
    if (total == 0)
        return 1;
    if (s->client == nullptr || s->client->fd < 0)
        return 0;
    int n = send_to_client(s, parts, 2);
    if (n == SOCK_GONE)
        return 0;
    if (n < 0 || static_cast<size_t>(n) != total)
        return -1;
    count_sent(total);
    return 1;
}

/* Sends all of data; 1 sent, 0 the peer is gone, -1 failure. While an answer is
 * gathered, small parts wait for the next send or the end of the answer. */
int send_all(IcapSession *s, const char *data, size_t len)
{
    if (len == 0)
        return 1;
    if (s->gathering && s->gather_len + len <= GATHER_MAX) {
        if (s->gather == nullptr) {
            s->gather = static_cast<char *>(malloc(GATHER_MAX));
            if (s->gather == nullptr)
                return send_gathered(s, data, len);
        }
        memcpy(s->gather + s->gather_len, data, len);
        s->gather_len += len;
        return 1;
    }
    return send_gathered(s, data, len);
}

/* Sends the unsent text of an encapsulated or ICAP head; 0 (also when the peer is
 * gone) or -1 (logged with catalogue message failed_id, which takes no arguments). */
int send_head_text(IcapSession *s, HttpHead *head, int failed_id)
{
    size_t left = head->text_len - head->sent;
    int rc = send_all(s, head->text + head->sent, left);
    if (rc < 0) {
        log_msg(5, KSLOG_ERROR, ICAP_MSG_HEAD_BYTES_UNSENT, 1, KSMRES_ULONG,
                static_cast<unsigned long>(left));
        log_msg(4, KSLOG_ERROR, failed_id, 0);
        return -1;
    }
    if (rc > 0)
        head->sent = head->text_len;
    return 0;
}

/* The body store an entity kind is read into (created on first use). */
BodyStore **store_slot(IcapRequest *r, uint32_t kind)
{
    switch (kind) {
    case ICAP_ENTITY_OPT_BODY: return &r->opt_body;
    case ICAP_ENTITY_REQ_BODY: return &r->req_body;
    case ICAP_ENTITY_RES_BODY: return &r->res_body;
    default: return nullptr;
    }
}

/* 1 when the head of line carries a Content-Type beginning with "multipart/" (then
 * logged with catalogue message multi_id, which takes no arguments). */
int head_is_multipart(HttpStartLine *line, int multi_id)
{
    int multi = http_header_get(line, "Content-Type:") == 0 && line->header_value != nullptr &&
                strncasecmp(line->header_value, "multipart/", 10) == 0;
    if (multi)
        log_msg(5, KSLOG_DEBUG, multi_id, 0);
    return multi;
}

/* A Content-Length value as a body length; -2 when it cannot be one. */
int64_t content_length_of(const char *value)
{
    uint64_t length = 0;
    return conn_content_length(value, &length) == CONN_LENGTH_OK ? static_cast<int64_t>(length)
                                                                 : -2;
}

/* The body length a complete encapsulated head (parsed as line, NULL when it is not)
 * declares: its Content-Length, -1 without one, -2 when that cannot frame the body
 * (malformed, or beside a Transfer-Encoding). */
int64_t declared_body_length(HttpStartLine *line)
{
    if (line == nullptr)
        return -1;
    int64_t length = -1;
    if (http_header_get(line, "Content-Length:") == 0)
        length = http_header_find(line, "Transfer-Encoding:") != nullptr
                     ? -2
                     : content_length_of(line->header_value);
    return length;
}

/* 1 when the body held conflicts with the length its head declares: more bytes than it
 * says, or, once the body is whole (done), another number; a length that cannot frame a
 * body conflicts with any byte. An empty body conflicts with nothing: the answer then
 * carries none, and a reply to HEAD keeps the length of the body it does not carry. */
int body_length_conflict(const IcapRequest *r, const BodyStore *store, int done)
{
    uint64_t held = icap_held_bytes(store);
    if (r->body_length == -1 || held == 0)
        return 0;
    if (r->body_length < 0)
        return 1;
    uint64_t declared = static_cast<uint64_t>(r->body_length);
    return held > declared || (done && held != declared);
}

/* 1 when a complete encapsulated head (the entity at entity_index) took other bytes than
 * the Encapsulated offsets give it: up to the offset of the entity after it. A head
 * listed last has no such bound. */
int head_span_conflict(const IcapRequest *r, const HttpHead *head)
{
    uint32_t i = r->entity_index;
    if (i + 1 >= r->entity_count)
        return 0;
    /* The parser keeps the offsets in order. */
    uint64_t span = r->entities[i + 1]->offset - r->entities[i]->offset;
    return static_cast<uint64_t>(head->leading_len) + head->text_len != span;
}

/* Creates the store of a body entity: a multipart body starts with its head so that the
 * scanner sees a whole MIME message; a response body takes the URL's file name. Records
 * the length the body's head declares. */
BodyStore *make_store(IcapRequest *r, uint32_t kind)
{
    /* The store of an earlier body of this slot, emptied, else a new one. */
    BodyStore **kept = &r->kept_body[kind == ICAP_ENTITY_OPT_BODY   ? 0
                                     : kind == ICAP_ENTITY_REQ_BODY ? 1
                                                                    : 2];
    BodyStore *store = *kept;
    if (store != nullptr) {
        *kept = nullptr;
        body_store_reset(store);
    } else {
        store = body_store_new(kind == ICAP_ENTITY_RES_BODY ? BODY_STORE_RESPONSE
                                                            : BODY_STORE_REQUEST);
        if (store == nullptr)
            return nullptr;
    }
    body_store_adopt_spare(store, &r->spare);
    const int request = kind == ICAP_ENTITY_REQ_BODY;
    HttpHead *head = request                        ? r->req_head
                     : kind == ICAP_ENTITY_RES_BODY ? r->res_head
                                                    : nullptr;
    /* The view parsed when the head arrived. */
    HttpStartLine *line = nullptr;
    if (head != nullptr && head->complete) {
        line = request ? r->req_line : r->res_line;
        if (line == nullptr || line->head != head)
            line = icap_parse_entity_line(r, request);
    }
    r->body_length = declared_body_length(line);
    if (kind == ICAP_ENTITY_RES_BODY && r->url != nullptr && r->url->file_name != nullptr &&
        r->url->file_name[0] != '\0') {
        /* The request's name buffer, lent to the store until the request ends. */
        store->object_file_name = kept_text_copy(&r->name_text, r->url->file_name);
    }
    if (line != nullptr &&
        head_is_multipart(line, request ? ICAP_MSG_REQ_MULTIPART : ICAP_MSG_RES_MULTIPART) &&
        body_store_set_from_head(head, store, 1) < 0) {
        kept_text_return(&r->name_text, &store->object_file_name);
        body_store_free(store);
        return nullptr;
    }
    /* A body of a declared length that stays in memory gets memory of its size from the
     * start, with room for the framing of the blocks it arrives in, so that it is not
     * moved as it grows; a body bound for a file gets none. */
    const uint64_t body = r->body_length > 0 ? static_cast<uint64_t>(r->body_length) : 0;
    if (body > 0 && store->size + body <= store->memory_limit)
        body_store_reserve(store, store->size + std::min(body + RESERVE_SLACK, RESERVE_MAX));
    return store;
}

/* 1 when the chunk extension of the last chunk holds the token "ieof". */
int extension_has_ieof(const char *ext)
{
    if (ext == nullptr)
        return 0;
    const char *p = ext;
    while ((p = strcasestr(p, "ieof")) != nullptr) {
        char before = p == ext ? ';' : p[-1];
        char after = p[4];
        if ((before == ';' || before == ' ' || before == '\t') &&
            (after == '\0' || after == ';' || after == ' ' || after == '\t' || after == '='))
            return 1;
        p += 4;
    }
    return 0;
}

/* The start of a request: trickle state from the options. */
void start_request(IcapSession *s)
{
    s->keepalive_interval =
        static_cast<uint32_t>(config_get_number(CONFIG_TRICKLE_KEEPALIVE_INTERVAL, nullptr));
    s->next_trickle = 0;
    s->last_send = static_cast<uint32_t>(time(nullptr));
    s->trickled = 0;
    s->releasable = 0;
}

/* After the encapsulated request head: its line, X-Forwarded-For, URL and rating.
 * Returns the text of the refusal when the request is refused: its request line or URL
 * cannot be read while URLs are rated (it would pass without a rating, and the next hop
 * may read a host out of it); else NULL. */
const char *request_head_done(IcapSession *s)
{
    IcapRequest *r = s->request;
    if (icap_check_request_line(r) != 0) {
        log_msg(4, KSLOG_INFO, ICAP_MSG_REQ_HEAD_PARSE_FAILED, 0);
        return icap_url_filter()->rates_urls() ? HTTP_TEXT_REQUEST_LINE : nullptr;
    }
    if (icap_parse_request_url(r) != 0) {
        log_msg(4, KSLOG_INFO, ICAP_MSG_REQ_URI_PARSE_FAILED, 0);
        return icap_url_filter()->rates_urls() ? HTTP_TEXT_PARSE_URI : nullptr;
    }
    /* Room for the URLs of typical requests; a longer one takes a heap text. */
    char buf[512];
    char *heap = nullptr;
    const char *text = url_to_string_in(r->url, URL_TEXT_USER, buf, sizeof buf, &heap);
    if (text != nullptr)
        kspl_stats_request(text);
    free(heap);
    const IcapUrlFilter *filter = icap_url_filter();
    if (s->url_result != nullptr)
        filter->result_free(s->url_result);
    s->url_result = filter->lookup(r->url);
    return nullptr;
}

/* Feeds bytes to an ICAP or encapsulated head; an empty slot takes the head kept in
 * *kept (NULL for none), else a new one. 1 complete, 0 more needed, -1 failure, -2 too
 * large or holding a CR without LF (status 400, the connection closes). *data and *len
 * advance past what the head took. */
int feed_head(IcapSession *s, HttpHead **slot, HttpHead **kept, int kind, const char **data,
              size_t *len)
{
    if (*slot == nullptr && kept != nullptr && *kept != nullptr) {
        *slot = *kept;
        *kept = nullptr;
    }
    if (*slot == nullptr) {
        *slot = http_head_new(kind);
        if (*slot == nullptr)
            return -1;
    }
    HttpHead *head = *slot;
    const char *rest = nullptr;
    size_t rest_len = 0;
    size_t had = head->text_len;
    if (http_head_receive(head, *data, *len, &rest, &rest_len) < 0)
        return -1;
    /* A bare CR is refused at once, as the HTTP proxy does: a head whose lines end with
     * CR alone would never complete. */
    int bare_cr = http_head_has_bare_cr(head, had);
    if (bare_cr)
        log_msg(4, KSLOG_INFO, HTTP_HEAD_FAULT_BARE_CR, 0);
    if (bare_cr || http_head_too_large(head)) {
        s->request->status = 400;
        s->close = 1;
        return -2;
    }
    if (!head->complete) {
        *len = 0;
        return 0;
    }
    *data = rest;
    *len = rest != nullptr ? rest_len : 0;
    return 1;
}

/* The answer to a complete request or preview (step 5 and 6 of a request). Returns the
 * step's result, 0 when the connection is to close. */
int64_t answer(IcapSession *s, int64_t result)
{
    IcapRequest *r = s->request;
    if (!s->scan->blocked)
        log_msg(3, KSLOG_DEBUG, ICAP_MSG_REQUEST_COMPLETE, 1, KSMRES_ULONG,
                static_cast<unsigned long>(r->entity_index));
    int final_answer = r->complete || r->preview < 0;
    int rc = 0;
    /* The end of a preview gets 100 Continue whatever the method: a final answer to an
     * OPTIONS preview would leave the rest of its opt-body to be read as a further
     * request, which would be answered too. */
    if (r->method == ICAP_METHOD_OPTIONS && final_answer) {
        log_msg(4, KSLOG_DEBUG, ICAP_MSG_PROCESSING_REQUEST, 0);
        if (icap_options(s) != 0) {
            log_msg(4, KSLOG_ERROR, ICAP_MSG_OPTIONS_FAILED, 0);
            return -1;
        }
    } else {
        if (s->trickled == 0)
            log_msg(4, KSLOG_DEBUG,
                    final_answer ? ICAP_MSG_PROCESSING_REQUEST : ICAP_MSG_PROCESSING_PREVIEW, 0);
        int reqmod = r->method == ICAP_METHOD_REQMOD;
        if (final_answer)
            rc = reqmod ? icap_reqmod(s) : icap_respmod(s);
        else
            rc = icap_preview_continue(s);
        if (rc != 0) {
            log_msg(4, KSLOG_ERROR,
                    final_answer ? (reqmod ? ICAP_MSG_REQMOD_FAILED : ICAP_MSG_RESPMOD_FAILED)
                                 : (reqmod ? ICAP_MSG_REQMOD_PREVIEW_FAILED
                                           : ICAP_MSG_RESPMOD_PREVIEW_FAILED),
                    0);
            verdict_held_release(&s->record, 0);
            return -1;
        }
    }
    if (result < 0)
        s->close = 1;
    if (!s->head_sent && s->trickled == 0 && icap_send_response_head(s, 0) != 0) {
        log_msg(4, KSLOG_ERROR, ICAP_MSG_BUILD_RESPONSE_HEAD_FAILED, 0);
        verdict_held_release(&s->record, 0);
        return -1;
    }
    int delivered = 0;
    if (s->client != nullptr && s->client->fd >= 0) {
        log_msg(4, KSLOG_DEBUG,
                r->status == 100 ? ICAP_MSG_SENDING_INTERIM : ICAP_MSG_SENDING_RESPONSE, 0);
        if (icap_send_response(s) != 0) {
            log_msg(4, KSLOG_ERROR, ICAP_MSG_SEND_RESPONSE_FAILED, 0);
            verdict_held_release(&s->record, 0);
            return -1;
        }
        /* A send that found the client gone says so on its socket (no further call). */
        delivered = !s->client->send_gone;
        if (r->status != 100)
            s->head_sent = 1;
    } else {
        s->close = 1;
    }
    if (!r->complete) {
        r->status = 0;
        return result;
    }
    verdict_held_release(&s->record, delivered);
    log_msg(6, KSLOG_DEBUG, ICAP_MSG_SESSION_RESET, 0);
    s->head_sent = 0;
    scan_context_reset(s->scan);
    icap_request_reset(r);
    if (s->url_result != nullptr) {
        icap_url_filter()->result_free(s->url_result);
        s->url_result = nullptr;
    }
    return s->close ? 0 : result;
}

/* Keeps bytes of a further request for the next step. */
int keep_pending(IcapSession *s, const char *data, size_t len)
{
    char *copy = static_cast<char *>(malloc(len));
    if (copy == nullptr)
        return -1;
    memcpy(copy, data, len);
    free(s->pending);
    s->pending = copy;
    s->pending_len = len;
    return 0;
}

/* The end of a body store's data: the preview's end or the entity's. 1 when the entity
 * is done, 0 when a preview ended without "ieof" (the rest follows later). */
int body_end(IcapSession *s, BodyStore *store, uint32_t kind)
{
    IcapRequest *r = s->request;
    if (r->preview >= 0 && !r->preview_done) {
        r->preview_done = 1;
        if (!extension_has_ieof(r->decoder->extension)) {
            log_msg(4, KSLOG_DEBUG,
                    kind == ICAP_ENTITY_REQ_BODY ? ICAP_MSG_REQMOD_PREVIEW_DONE
                                                 : ICAP_MSG_RESPMOD_PREVIEW_DONE,
                    1, KSMRES_ULONG,
                    static_cast<unsigned long>(icap_held_bytes(store)));
            transfer_decoder_init(r->decoder, nullptr);
            r->decoder->framing = TRANSFER_CHUNKED;
            r->decoder->done = 0;
            store->complete = 0;
            return 0;
        }
    }
    log_msg(4, KSLOG_DEBUG,
            kind == ICAP_ENTITY_REQ_BODY   ? ICAP_MSG_REQ_BODY_DONE
            : kind == ICAP_ENTITY_RES_BODY ? ICAP_MSG_RES_BODY_DONE
                                           : ICAP_MSG_OPT_BODY_DONE,
            1, KSMRES_ULONG,
            static_cast<unsigned long>(icap_held_bytes(store)));
    return 1;
}

/* 1 while the response body of a RESPMOD is being received (after any preview). */
int response_body_arriving(IcapSession *s)
{
    IcapRequest *r = s->request;
    IcapEntity *e = icap_current_entity(r);
    return r->icap_head->complete && !r->complete && e != nullptr &&
           e->kind == ICAP_ENTITY_RES_BODY && r->method == ICAP_METHOD_RESPMOD &&
           (r->preview < 0 || r->preview_done);
}

/* 1 while the default mode holds a response body beyond ICAP_HOLD_THRESHOLD. */
int body_on_hold(IcapSession *s)
{
    return s->keepalive_interval == 0 && response_body_arriving(s) &&
           icap_held_bytes(s->request->res_body) > ICAP_HOLD_THRESHOLD;
}

/* While a RESPMOD body held beyond ICAP_HOLD_THRESHOLD arrives and its answer has not
 * started, the pause of the client after which it waits for the answer (either mode):
 * ICAP_HEADS_PAUSE_MS, ICAP_HEADS_PAUSE_EXACT_MS while exactly a whole client buffer is
 * held, ICAP_HEADS_PAUSE_FULL_MS beyond. 0 otherwise. */
int answer_awaited(IcapSession *s)
{
    if (s->head_sent || s->trickled != 0 || !response_body_arriving(s))
        return 0;
    const uint64_t held = icap_held_bytes(s->request->res_body);
    if (held <= ICAP_HOLD_THRESHOLD)
        return 0;
    if (held < ICAP_CLIENT_BUFFER)
        return ICAP_HEADS_PAUSE_MS;
    return held == ICAP_CLIENT_BUFFER ? ICAP_HEADS_PAUSE_EXACT_MS : ICAP_HEADS_PAUSE_FULL_MS;
}

/* Where consume stands in the request being read. */
enum class ConsumeState {
    RequestHead, /* the ICAP request head is being received */
    Entity,      /* the current encapsulated entity is being received */
    EntityDone,  /* the current entity has arrived whole: on to the next */
    Answer,      /* the request, or its preview, has been read: it is answered */
    Return       /* the step ends with Consume::rc */
};

/* One received block on its way through consume. */
struct Consume {
    IcapSession *s;
    const char *data; /* the bytes not taken yet */
    size_t len;
    int64_t result; /* the step's result once the block has been taken */
    int64_t rc;     /* the result returned (state Return) */
};

ConsumeState consume_return(Consume *c, int64_t rc)
{
    c->rc = rc;
    return ConsumeState::Return;
}

/* A request whose parts do not lie where the client framed them: a body that conflicts
 * with the length its head declares (the answer would carry a message the next hop reads
 * otherwise), an encapsulated head that does not end where the Encapsulated offsets put
 * the next entity (its bytes would be taken as another part, or a further request, than
 * the client meant), or a response head that cannot be cleaned. Refused with 400 while no
 * answer has begun, else the connection ends without the answer's last chunk (a body the
 * client ended short may be answered instead: answered_short). A refused request head is
 * answered otherwise (refuse_request). */
ConsumeState refuse_framing(Consume *c)
{
    IcapSession *s = c->s;
    log_msg(4, KSLOG_INFO, ICAP_MSG_INVALID_REQUEST, 0);
    s->close = 1;
    if (s->head_sent || s->trickled > 0)
        return consume_return(c, -1);
    s->request->status = 400;
    return consume_return(c, -2);
}

/* An encapsulated request head that is refused (the fault logged; why is the text of the
 * page): the fault lies with the HTTP client behind the ICAP client, so the request is
 * answered as a URL block is, with a page in place of the message (the HTTP error page
 * "400 Bad Request", icap_page_refused), in REQMOD and RESPMOD alike. An ICAP error
 * instead would count as a failure of this service to the ICAP client: Squid, which
 * passes such requests from its clients, suspends a service after ten, for all its
 * clients. What follows the head is not read: when a response or a body follows, the
 * answer goes out at once and the connection ends after it, as after a block answered
 * before a body has ended (a body may be long, and Squid holds one back until the
 * answer begins); else the connection serves the next request. */
ConsumeState refuse_request(Consume *c, const char *why)
{
    IcapSession *s = c->s;
    IcapRequest *r = s->request;
    log_msg(4, KSLOG_INFO, ICAP_MSG_INVALID_REQUEST, 0);
    r->refused_text = why;
    uint32_t next = r->entity_index + 1;
    if (next >= r->entity_count || r->entities[next]->kind == ICAP_ENTITY_NULL_BODY)
        return ConsumeState::EntityDone;
    r->complete = 1;
    s->close = 1;
    c->len = 0;
    return ConsumeState::Answer;
}

/* 1 when the whole body (of kind) the client sent is shorter than the length its head
 * declares and is answered all the same: always once the answer (its head, or trickled
 * bytes) has begun, and a response body also before. Squid ends a response body short
 * when its origin cut the response (or its own client left); a refusal is a failure of
 * this service to Squid, which suspends a service after ten, for all its clients. The
 * answer keeps the declared length, so the next hop sees the response cut as it was. A
 * request body ended short is still refused: passed on, its origin would wait for the
 * rest. */
int answered_short(const IcapSession *s, const BodyStore *store, uint32_t kind)
{
    const IcapRequest *r = s->request;
    return (s->head_sent || s->trickled > 0 || kind == ICAP_ENTITY_RES_BODY) &&
           r->body_length >= 0 && icap_held_bytes(store) < static_cast<uint64_t>(r->body_length);
}

/* The ICAP request head: received, then parsed. */
ConsumeState consume_request_head(Consume *c)
{
    IcapRequest *r = c->s->request;
    if (c->len == 0)
        return consume_return(c, c->result);
    int h = feed_head(c->s, &r->icap_head, nullptr, HTTP_HEAD_REQUEST, &c->data, &c->len);
    if (h == -1) {
        log_msg(3, KSLOG_ERROR, ICAP_MSG_GET_REQUEST_HEAD_FAILED, 0);
        return consume_return(c, -1);
    }
    if (h == -2) {
        log_msg(4, KSLOG_INFO, ICAP_MSG_INVALID_REQUEST, 0);
        return consume_return(c, -2);
    }
    if (h == 0)
        return consume_return(c, c->result);
    log_msg(3, KSLOG_DEBUG, ICAP_MSG_REQUEST_HEAD_DONE, 1, KSMRES_ULONG,
            static_cast<unsigned long>(r->icap_head->text_len));
    log_msg(2, KSLOG_DEBUG, ICAP_MSG_PARSING_REQUEST_HEAD, 0);
    int p = icap_parse_request_head(c->s);
    if (p < 0) {
        log_msg(4, KSLOG_ERROR, ICAP_MSG_REQUEST_HEAD_PARSE_FAILED, 0);
        return consume_return(c, -1);
    }
    if (p > 0) {
        log_msg(4, KSLOG_INFO, ICAP_MSG_INVALID_REQUEST, 0);
        return consume_return(c, -2);
    }
    /* The encapsulated part starts with the first entity: bytes before it would be read
     * as that entity. */
    if (r->entity_count > 0 && r->entities[0]->offset != 0)
        return refuse_framing(c);
    if (r->entity_count == 0 || r->entities[0]->kind == ICAP_ENTITY_NULL_BODY) {
        r->complete = 1;
        return ConsumeState::Answer;
    }
    return ConsumeState::Entity;
}

/* 1 when a start line (a) is its rebuilt form (b) but for tabs of a reason phrase, which
 * the rebuild turns into spaces. */
int same_start_line(const char *a, const char *b, size_t n)
{
    int spaces = 0;
    for (size_t i = 0; i < n; i++) {
        if (a[i] == b[i]) {
            spaces += a[i] == ' ';
            continue;
        }
        if (a[i] != '\t' || b[i] != ' ' || spaces < 2)
            return 0;
    }
    return 1;
}

/* 1 when a head's own text (a) says what its rebuilt text (b) says in the same lines:
 * every line of a ends in CR LF, the start lines are alike (same_start_line), and so are
 * the field names, and the values differ at most in the blanks around them. */
int same_but_blanks(const char *a, size_t an, const char *b, size_t bn)
{
    const char *pa = a, *ea = a + an, *pb = b, *eb = b + bn;
    for (bool first = true; pa < ea && pb < eb; first = false) {
        const char *la = static_cast<const char *>(memchr(pa, '\n', ea - pa));
        const char *lb = static_cast<const char *>(memchr(pb, '\n', eb - pb));
        if (la == nullptr || lb == nullptr || la == pa || la[-1] != '\r' || lb == pb)
            return 0;
        const char *ca = la - 1, *cb = lb - 1; /* the CR of each line */
        if (first) {
            if (ca - pa != cb - pb || !same_start_line(pa, pb, ca - pa))
                return 0;
        } else if (ca == pa || cb == pb) {
            if (ca != pa || cb != pb)
                return 0;
        } else {
            const char *na = static_cast<const char *>(memchr(pa, ':', ca - pa));
            const char *nb = static_cast<const char *>(memchr(pb, ':', cb - pb));
            if (na == nullptr || nb == nullptr || na - pa != nb - pb ||
                memcmp(pa, pb, na - pa) != 0)
                return 0;
            const char *va = na + 1, *vb = nb + 1;
            http_trim_blanks(&va, &ca);
            http_trim_blanks(&vb, &cb);
            if (ca - va != cb - vb || memcmp(va, vb, ca - va) != 0)
                return 0;
        }
        pa = la + 1;
        pb = lb + 1;
    }
    return pa == ea && pb == eb;
}

/* Holds a complete encapsulated head to the rules of the HTTP proxy, since the answer
 * carries it back and the client passes it on: a request head that two peers could read
 * differently is refused, a response head is cleaned where it can be (http_head_rebuild),
 * and the framing fields must give one body length. A head goes back rebuilt unless it
 * differs from its rebuilt form only in the blanks around values: then the client's own
 * bytes go back. Unlike the proxy, which may drop a Content-Length beside chunked and
 * close the connection, both together are refused here: the client keeps framing the
 * message itself. A 1xx or 204 response loses its framing fields instead: it has no
 * body. The head's line is parsed into req_line or res_line (icap_parse_entity_line) for
 * what reads it later. Returns 0 when the head may go on, 1 when it is refused, -1 on a
 * failure. */
int judge_entity_head(IcapRequest *r, int request)
{
    HttpHead *head = request ? r->req_head : r->res_head;
    /* The client's own bytes, in the request's buffer kept for this (grown as needed). */
    size_t own_len = head->text_len;
    char *own = nullptr;
    if (icap_keep_text(&r->own_text, &own, head->text, own_len) < 0)
        return -1;
    int fault = http_head_rebuild(head);
    if (fault != HTTP_HEAD_FAULT_NONE)
        return fault < 0 ? -1 : 1;
    long kept = same_but_blanks(own, own_len, head->text, head->text_len)
                    ? http_head_set(head, own, own_len)
                    : 0;
    if (kept < 0)
        return -1;
    HttpStartLine *line = icap_parse_entity_line(r, request);
    if (line == nullptr)
        return -1;
    int status = head->kind == HTTP_HEAD_RESPONSE ? line->status : 0;
    if ((status >= 100 && status < 200) || status == 204)
        return http_head_remove_headers(head, "Content-Length:", "Transfer-Encoding:",
                                        nullptr) < 0
                   ? -1
                   : 0;
    TransferFraming framing;
    int rc = transfer_framing_check(line, &framing, KSLOG_INFO);
    return rc != 0 || (framing.framing == TRANSFER_CHUNKED && framing.has_length) ? 1 : 0;
}

/* An encapsulated HTTP request or response head. */
ConsumeState consume_entity_head(Consume *c, uint32_t kind)
{
    IcapSession *s = c->s;
    IcapRequest *r = s->request;
    bool request = kind == ICAP_ENTITY_REQ_HDR;
    HttpHead **slot = request ? &r->req_head : &r->res_head;
    HttpHead **kept = request ? &r->kept_req_head : &r->kept_res_head;
    if (*slot != nullptr && (*slot)->complete) {
        log_msg(5, KSLOG_ERROR,
                request ? ICAP_MSG_REQ_HEAD_READ_TWICE : ICAP_MSG_RES_HEAD_READ_TWICE, 0);
        return consume_return(c, -1);
    }
    if (c->len == 0)
        return consume_return(c, c->result);
    int h = feed_head(s, slot, kept, request ? HTTP_HEAD_REQUEST : HTTP_HEAD_RESPONSE, &c->data,
                      &c->len);
    if (h == -2) {
        log_msg(4, KSLOG_INFO, ICAP_MSG_INVALID_REQUEST, 0);
        return consume_return(c, -2);
    }
    if (h < 0) {
        log_msg(3, KSLOG_ERROR,
                request ? ICAP_MSG_GET_REQ_HEAD_FAILED : ICAP_MSG_GET_RES_HEAD_FAILED, 0);
        return consume_return(c, -1);
    }
    if (h == 0)
        return consume_return(c, c->result);
    log_msg(4, KSLOG_DEBUG, request ? ICAP_MSG_REQ_HEAD_DONE : ICAP_MSG_RES_HEAD_DONE, 1,
            KSMRES_ULONG, static_cast<unsigned long>((*slot)->text_len));
    /* The bytes the HTTP proxy refuses in a request head: the next hop would read the
     * head otherwise than the URL filter and the logs (which stop at a zero byte). A
     * response head is cleaned of them instead, as the proxy cleans an origin's
     * (judge_entity_head): a refusal would count against this service, and Squid, which
     * passes such bytes from its origins, suspends a service after ten. */
    int fault = request ? http_head_bad_byte(*slot) : HTTP_HEAD_FAULT_NONE;
    if (head_span_conflict(r, *slot))
        return refuse_framing(c);
    if (fault != HTTP_HEAD_FAULT_NONE) {
        log_msg(4, KSLOG_INFO, fault, 0);
        return refuse_request(c, fault == HTTP_HEAD_FAULT_START_LINE ? HTTP_TEXT_REQUEST_LINE
                                                                     : HTTP_TEXT_PARSE_HEAD);
    }
    int judged = judge_entity_head(r, request);
    if (judged < 0)
        return consume_return(c, -1);
    if (judged > 0)
        return request ? refuse_request(c, HTTP_TEXT_PARSE_HEAD) : refuse_framing(c);
    if (request) {
        const char *why = request_head_done(s);
        if (why != nullptr)
            return refuse_request(c, why);
    } else if (icap_check_response_line(r) != 0)
        log_msg(4, KSLOG_INFO, ICAP_MSG_RES_HEAD_PARSE_FAILED, 0);
    return ConsumeState::EntityDone;
}

/* The body store of a body entity, created on first use; NULL (logged) when there is
 * none or it has already been read. */
BodyStore *entity_store(IcapRequest *r, uint32_t kind)
{
    BodyStore **slot = store_slot(r, kind);
    if (slot == nullptr) {
        log_msg(5, KSLOG_ERROR, ICAP_MSG_NO_CURRENT_ENTITY, 0);
        return nullptr;
    }
    if (*slot == nullptr) {
        *slot = make_store(r, kind);
        if (*slot == nullptr)
            log_msg(3, KSLOG_ERROR, ICAP_MSG_BODY_OBJECT_FAILED, 0);
        return *slot;
    }
    if ((*slot)->complete) {
        log_msg(5, KSLOG_ERROR,
                kind == ICAP_ENTITY_OPT_BODY   ? ICAP_MSG_OPT_BODY_READ_TWICE
                : kind == ICAP_ENTITY_REQ_BODY ? ICAP_MSG_REQ_BODY_READ_TWICE
                                               : ICAP_MSG_RES_BODY_READ_TWICE,
                0);
        return nullptr;
    }
    return *slot;
}

/* More of a body that has not ended: a RESPMOD's response body may be trickled, and a
 * block found meanwhile is answered at once. */
ConsumeState consume_body_more(Consume *c, uint32_t kind)
{
    IcapSession *s = c->s;
    IcapRequest *r = s->request;
    if (kind != ICAP_ENTITY_RES_BODY || s->keepalive_interval == 0 ||
        r->method != ICAP_METHOD_RESPMOD || (r->preview >= 0 && !r->preview_done))
        return consume_return(c, c->result);
    int t = icap_trickle(s);
    if (t < 0)
        return consume_return(c, -1);
    if (t != 1)
        return consume_return(c, c->result);
    /* The rest of the body is not read: the connection ends after the block answer. */
    r->complete = 1;
    s->close = 1;
    if (s->trickled > 0)
        c->result = -1;
    c->len = 0;
    return ConsumeState::Answer;
}

/* An encapsulated body (options, request or response) in chunks. */
ConsumeState consume_entity_body(Consume *c, uint32_t kind)
{
    IcapRequest *r = c->s->request;
    BodyStore *store = entity_store(r, kind);
    if (store == nullptr)
        return consume_return(c, -1);
    if (c->len == 0)
        return consume_return(c, c->result);
    if (body_receive(store, c->data, c->len, r->decoder) < 0) {
        log_msg(3, KSLOG_ERROR,
                kind == ICAP_ENTITY_OPT_BODY   ? ICAP_MSG_GET_OPT_BODY_FAILED
                : kind == ICAP_ENTITY_REQ_BODY ? ICAP_MSG_GET_REQ_BODY_FAILED
                                               : ICAP_MSG_GET_RES_BODY_FAILED,
                0);
        return consume_return(c, -1);
    }
    if (r->decoder->excess) {
        c->data = r->decoder->excess_data;
        c->len = r->decoder->excess_length;
        r->decoder->excess = 0;
    } else {
        c->len = 0;
    }
    /* Checked before any of it can be trickled. */
    if (body_length_conflict(r, store, 0))
        return refuse_framing(c);
    if (!r->decoder->done)
        return consume_body_more(c, kind);
    store->complete = 1;
    /* A preview that ended without "ieof" is answered; the rest of the body follows. */
    if (body_end(c->s, store, kind) == 0)
        return ConsumeState::Answer;
    if (body_length_conflict(r, store, 1)) {
        if (!answered_short(c->s, store, kind))
            return refuse_framing(c);
        /* The client ended the body short of its length: the answer carries back exactly
         * the bytes it sent, whole and scanned, then its last chunk, and the connection
         * ends. Cutting the connection or refusing the request instead would be taken
         * for a failure of this service. */
        log_msg(4, KSLOG_INFO, ICAP_MSG_INVALID_REQUEST, 0);
        c->s->close = 1;
    }
    return ConsumeState::EntityDone;
}

ConsumeState consume_entity(Consume *c)
{
    IcapEntity *e = icap_current_entity(c->s->request);
    if (e == nullptr) {
        log_msg(5, KSLOG_ERROR, ICAP_MSG_NO_CURRENT_ENTITY, 0);
        return consume_return(c, -1);
    }
    switch (e->kind) {
    case ICAP_ENTITY_REQ_HDR:
    case ICAP_ENTITY_RES_HDR:
        return consume_entity_head(c, e->kind);
    case ICAP_ENTITY_NULL_BODY:
        return ConsumeState::EntityDone;
    default:
        return consume_entity_body(c, e->kind);
    }
}

/* On to the next entity; the request is complete at the list's end or its null body. */
ConsumeState consume_entity_done(Consume *c)
{
    IcapRequest *r = c->s->request;
    r->entity_index++;
    IcapEntity *next = icap_current_entity(r);
    if (next != nullptr && next->kind != ICAP_ENTITY_NULL_BODY)
        return ConsumeState::Entity;
    r->complete = 1;
    return ConsumeState::Answer;
}

ConsumeState consume_answer(Consume *c)
{
    IcapRequest *r = c->s->request;
    int64_t rc = answer(c->s, c->result);
    if (rc <= 0 || c->len == 0)
        return consume_return(c, rc);
    /* The rest of a previewed body came in the same block. */
    if (!r->complete && r->icap_head->complete)
        return ConsumeState::Entity;
    /* A further request behind this one: served in the next step. */
    if (keep_pending(c->s, c->data, c->len) != 0)
        return consume_return(c, -1);
    return consume_return(c, rc);
}

/* Consumes one received block. */
int64_t consume(IcapSession *s, const char *data, size_t len, int64_t result)
{
    IcapRequest *r = s->request;
    if (r->icap_head->text_len == 0 && r->icap_head->leading_len == 0)
        start_request(s);
    Consume c = {s, data, len, result, 0};
    ConsumeState state = !r->icap_head->complete ? ConsumeState::RequestHead
                         : !r->complete          ? ConsumeState::Entity
                                                 : ConsumeState::Answer;
    for (;;) {
        switch (state) {
        case ConsumeState::RequestHead:
            state = consume_request_head(&c);
            break;
        case ConsumeState::Entity:
            state = consume_entity(&c);
            break;
        case ConsumeState::EntityDone:
            state = consume_entity_done(&c);
            break;
        case ConsumeState::Answer:
            state = consume_answer(&c);
            break;
        case ConsumeState::Return:
            return c.rc;
        }
    }
}

} // namespace

IcapSession *icap_session_new(Socket *sock)
{
    IcapSession *s = static_cast<IcapSession *>(calloc(1, sizeof *s));
    if (s == nullptr) {
        log_msg(5, KSLOG_ERROR, ICAP_MSG_NO_SESSION_OBJECT, 0);
        return nullptr;
    }
    s->request = icap_request_new();
    if (s->request == nullptr) {
        log_msg(5, KSLOG_ERROR, ICAP_MSG_NO_SESSION_OBJECT, 0);
        free(s);
        return nullptr;
    }
    s->scan = scan_context_new();
    if (s->scan == nullptr) {
        log_msg(5, KSLOG_ERROR, ICAP_MSG_NO_MORVEX_OBJECT, 0);
        icap_request_free(s->request);
        free(s);
        return nullptr;
    }
    s->client = sock;
    return s;
}

void icap_session_free(IcapSession *s)
{
    if (s == nullptr)
        return;
    icap_request_free(s->request);
    scan_context_free(s->scan);
    sock_free(s->client);
    if (s->url_result != nullptr)
        icap_url_filter()->result_free(s->url_result);
    free(s->pending);
    free(s->chunk_buffer);
    free(s->gather);
    verdict_held_release(&s->record, 0);
    free(s);
}

int icap_options(IcapSession *s)
{
    icap_entities_clear(s->request);
    if (icap_entity_add(s->request, ICAP_ENTITY_NULL_BODY, 0) == nullptr) {
        log_msg(4, KSLOG_ERROR, ICAP_MSG_LIST_NULL_BODY_FAILED, 0);
        return -1;
    }
    s->request->status = 200;
    return 0;
}

int icap_preview_continue(IcapSession *s)
{
    s->request->status = 100;
    return 0;
}

int64_t icap_process_request(IcapSession *s)
{
    if (s == nullptr || s->request == nullptr)
        return -1;
    if (s->pending_len > 0) {
        char *owned = s->pending;
        size_t len = s->pending_len;
        s->pending = nullptr;
        s->pending_len = 0;
        int64_t rc = consume(s, owned, len, static_cast<int64_t>(len));
        free(owned);
        return rc;
    }
    IcapRequest *r = s->request;
    int in_head = !r->icap_head->complete;
    char *data = nullptr;
    int n = 0;
    int got = sock_recv(s->client, &data, &n);
    if (got == 0) {
        log_msg(5, KSLOG_DEBUG, in_head ? ICAP_MSG_EOF_IN_HEAD : ICAP_MSG_EOF_IN_BODY, 0);
        log_msg(3, KSLOG_DEBUG, in_head ? ICAP_MSG_ICAP_CLIENT_CLOSED : ICAP_MSG_CLIENT_CLOSED, 0);
        return 0;
    }
    if (got == SOCK_GONE)
        return 0;
    if (got < 0) {
        log_msg(5, KSLOG_ERROR, in_head ? ICAP_MSG_RECV_HEAD_FAILED : ICAP_MSG_RECV_BODY_FAILED, 0);
        log_msg(3, KSLOG_ERROR,
                in_head ? ICAP_MSG_GET_REQUEST_HEAD_FAILED : ICAP_MSG_GET_ENTITY_FAILED, 0);
        return -1;
    }
    count_received(static_cast<size_t>(n));
    return consume(s, data, static_cast<size_t>(n), n);
}

namespace {

/* Sends the last chunk of a body after its sent bytes: sent, 0 when the client is gone,
 * or UINT64_MAX (logged). */
uint64_t send_last_chunk(IcapSession *s, uint64_t sent)
{
    int rc = send_all(s, "0\r\n\r\n", 5);
    if (rc < 0) {
        log_msg(4, KSLOG_ERROR, ICAP_MSG_BODY_BYTES_UNSENT, 1, KSMRES_ULONG, 5UL);
        return UINT64_MAX;
    }
    return rc == 0 ? 0 : sent;
}

/* icap_send_body_chunked of a store held in memory, limit already within what it holds
 * unsent: each chunk leaves straight from the store in a send of its own behind the
 * gathered parts (a chunk small enough joins them instead), and the last chunk goes as
 * every other small part, so that the answer leaves in the same pieces as one read from
 * the store would. The results are those of icap_send_body_chunked. */
uint64_t send_memory_chunked(IcapSession *s, BodyStore *store, uint64_t limit)
{
    const uint64_t failed = UINT64_MAX;
    const uint64_t held = icap_held_bytes(store);
    uint64_t sent = 0;
    while (sent < limit) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(limit - sent, CHUNK_DATA_MAX));
        char line[CHUNK_FRAME];
        int line_len = snprintf(line, sizeof line, "%lx\r\n", static_cast<unsigned long>(want));
        char *data = store->data + store->start_offset + store->read_offset;
        const size_t frame = static_cast<size_t>(line_len) + want + 2;
        int rc = 1;
        if (s->gathering && s->gather_len + frame <= GATHER_MAX) {
            rc = send_all(s, line, static_cast<size_t>(line_len));
            if (rc > 0)
                rc = send_all(s, data, want);
            if (rc > 0)
                rc = send_all(s, "\r\n", 2);
        } else {
            struct iovec parts[4] = {{s->gather, s->gather_len},
                                     {line, static_cast<size_t>(line_len)},
                                     {data, want},
                                     {const_cast<char *>("\r\n"), 2}};
            const size_t total = s->gather_len + frame;
            s->gather_len = 0;
            if (s->client == nullptr || s->client->fd < 0)
                return 0;
            int n = send_to_client(s, parts, 4);
            rc = n == SOCK_GONE ? 0 : n < 0 || static_cast<size_t>(n) != total ? -1 : 1;
            if (rc > 0)
                count_sent(total);
        }
        if (rc == 0)
            return 0;
        if (rc < 0) {
            log_msg(4, KSLOG_ERROR, ICAP_MSG_BODY_BYTES_UNSENT, 1, KSMRES_ULONG,
                    static_cast<unsigned long>(want));
            return failed;
        }
        store->read_offset += want;
        sent += want;
    }
    /* The last chunk only once everything of a complete store went out. */
    if (!store->complete || store->read_offset != held)
        return sent;
    return send_last_chunk(s, sent);
}

} // namespace

uint64_t icap_send_body_chunked(IcapSession *s, BodyStore *store, uint64_t limit)
{
    const uint64_t failed = UINT64_MAX;
    if (s == nullptr || store == nullptr)
        return failed;
    uint64_t held = icap_held_bytes(store);
    uint64_t unsent = held > store->read_offset ? held - store->read_offset : 0;
    if (limit > unsent)
        limit = unsent;
    if (held == 0 && !store->complete)
        return 0;
    if (store->temp_file == nullptr && (store->data != nullptr || held == 0))
        return send_memory_chunked(s, store, limit);
    if (s->chunk_buffer == nullptr) {
        s->chunk_buffer = static_cast<char *>(malloc(CHUNK_DATA_MAX + CHUNK_FRAME + 2));
        if (s->chunk_buffer == nullptr)
            return failed;
        s->chunk_size = CHUNK_DATA_MAX;
    }
    uint64_t sent = 0;
    for (;;) {
        uint64_t want = limit - sent;
        if (want > s->chunk_size)
            want = s->chunk_size;
        size_t got = 0;
        if (want > 0 && body_store_read(store, static_cast<size_t>(want),
                                        s->chunk_buffer + CHUNK_FRAME, &got, 1) < 0) {
            log_msg(4, KSLOG_ERROR, ICAP_MSG_READ_BODY_FAILED, 0);
            return failed;
        }
        if (got == 0) {
            /* The last chunk only once everything of a complete store went out. */
            if (!store->complete || sent < limit || held - store->read_offset > 0)
                return sent;
            return send_last_chunk(s, sent);
        }
        char line[CHUNK_FRAME];
        int line_len = snprintf(line, sizeof line, "%lx\r\n", static_cast<unsigned long>(got));
        char *start = s->chunk_buffer + CHUNK_FRAME - line_len;
        memcpy(start, line, static_cast<size_t>(line_len));
        memcpy(s->chunk_buffer + CHUNK_FRAME + got, "\r\n", 2);
        int rc = send_all(s, start, static_cast<size_t>(line_len) + got + 2);
        if (rc <= 0) {
            store->read_offset -= got;
            store->stream_pos = BODY_STORE_POS_UNKNOWN;
            if (rc == 0)
                return 0;
            log_msg(4, KSLOG_ERROR, ICAP_MSG_BODY_BYTES_UNSENT, 1, KSMRES_ULONG,
                    static_cast<unsigned long>(got));
            return failed;
        }
        sent += got;
    }
}

/* icap_send_response without gathering. */
static int send_response_parts(IcapSession *s)
{
    IcapRequest *r = s->request;
    uint32_t first = 0;
    if (s->trickled == 0 && !s->head_sent) {
        if (send_head_text(s, r->response_head, ICAP_MSG_SEND_RESPONSE_HEAD_FAILED) != 0)
            return -1;
        if (r->status != 200)
            return 0;
    } else {
        first = r->entity_index < r->entity_count ? r->entity_index
                : r->entity_count > 0             ? r->entity_count - 1
                                                  : 0;
    }
    for (uint32_t i = first; i < r->entity_count; i++) {
        r->entity_index = i;
        IcapEntity *e = r->entities[i];
        switch (e->kind) {
        case ICAP_ENTITY_REQ_HDR:
        case ICAP_ENTITY_RES_HDR: {
            HttpHead *head = e->kind == ICAP_ENTITY_REQ_HDR ? r->req_head : r->res_head;
            if (head != nullptr &&
                send_head_text(s, head, e->kind == ICAP_ENTITY_REQ_HDR
                                            ? ICAP_MSG_SEND_REQ_HEAD_FAILED
                                            : ICAP_MSG_SEND_RES_HEAD_FAILED) != 0)
                return -1;
            break;
        }
        case ICAP_ENTITY_OPT_BODY:
        case ICAP_ENTITY_REQ_BODY:
        case ICAP_ENTITY_RES_BODY: {
            BodyStore *store = *store_slot(r, e->kind);
            if (store == nullptr)
                break;
            if (e->kind != ICAP_ENTITY_OPT_BODY && !store->complete)
                return 0;
            uint64_t held = icap_held_bytes(store);
            uint64_t unsent = held > store->read_offset ? held - store->read_offset : 0;
            uint64_t n = icap_send_body_chunked(s, store, UINT64_MAX);
            if (n == UINT64_MAX || (n != 0 && n != unsent)) {
                log_msg(3, KSLOG_ERROR,
                        e->kind == ICAP_ENTITY_OPT_BODY   ? ICAP_MSG_SEND_OPT_BODY_FAILED
                        : e->kind == ICAP_ENTITY_REQ_BODY ? ICAP_MSG_SEND_REQ_BODY_FAILED
                                                          : ICAP_MSG_SEND_RES_BODY_FAILED,
                        0);
                return -1;
            }
            break;
        }
        default:
            break;
        }
    }
    return 0;
}

int icap_send_response(IcapSession *s)
{
    const uint32_t begun = s->head_sent;
    /* The heads and a small body leave together: one send, one segment. */
    s->gathering = 1;
    s->gather_len = 0;
    int rc = send_response_parts(s);
    s->gathering = 0;
    if (rc != 0) {
        /* A failed answer is not completed: what it gathered is dropped, so that an answer
         * of which nothing went out yet can still give way to the error answer. */
        s->gather_len = 0;
        return -1;
    }
    size_t left = s->gather_len;
    int sent = send_gathered(s, nullptr, 0);
    if (sent < 0) {
        log_msg(5, KSLOG_ERROR, ICAP_MSG_HEAD_BYTES_UNSENT, 1, KSMRES_ULONG,
                static_cast<unsigned long>(left));
        return -1;
    }
    /* An interim answer that went out whole leaves the final answer owed. */
    if (s->request->status == 100)
        s->head_sent = begun;
    return 0;
}

void icap_session_end(IcapSession *s, int64_t last)
{
    if (static_cast<int32_t>(last) >= 0 || s->head_sent || session_frame_stopping() ||
        s->client_gone || s->client == nullptr || s->client->fd < 0)
        return;
    if (s->request->status == 0 || s->request->status == 100 || s->request->status == 200)
        s->request->status = 500;
    s->close = 1;
    log_msg(4, KSLOG_DEBUG, ICAP_MSG_SENDING_ERROR_RESPONSE, 0);
    int rc = icap_send_response_head(s, 0);
    if (rc == 0)
        rc = icap_send_response(s);
    if (rc != 0)
        log_msg(4, KSLOG_ERROR, ICAP_MSG_SEND_ERROR_RESPONSE_FAILED, 0);
    else
        log_msg(4, KSLOG_DEBUG, ICAP_MSG_ERROR_RESPONSE_SENT, 1, KSMRES_ULONG,
                static_cast<unsigned long>(s->request->status));
}

namespace {

/* 1 while the request head is under way: the ICAP head has begun, and neither the
 * encapsulated body nor the end of the request has been reached. */
int head_under_way(IcapSession *s)
{
    IcapRequest *r = s->request;
    const HttpHead *head = r->icap_head;
    if (!head->complete)
        return head->text_len > 0 || head->leading_len > 0;
    if (r->complete)
        return 0;
    const IcapEntity *e = icap_current_entity(r);
    return e != nullptr && (e->kind == ICAP_ENTITY_REQ_HDR || e->kind == ICAP_ENTITY_RES_HDR);
}

/* The connection loop of a session thread: serves the client until the connection
 * ends (the frame's run callback; the frame bounds the client's waits by
 * ClientTimeout). */
int serve_session(void *arg, const SessionFrame *frame)
{
    IcapSession *s = static_cast<IcapSession *>(arg);
    ThreadSlot *slot = frame->slot;
    SocketSet *set = frame->set;
    int client_timeout = static_cast<int>(config_get_number(CONFIG_CLIENT_TIMEOUT, nullptr));
    log_msg(4, KSLOG_DEBUG, ICAP_MSG_SESSION_READY, 1, KSMRES_ULONG,
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(s)));
    log_msg(3, KSLOG_DEBUG, ICAP_MSG_READY, 0);

    int idle = 0;
    int drained = 0; /* idle polls in a row that ended with the client holding all sent */
    int64_t last = 1;
    int in_set = 0;
    /* When the request head under way got its first byte (0: none under way). Idle
     * polls end with each byte, so the head as a whole has ClientTimeout seconds from
     * its first byte, however slowly its bytes come. */
    int64_t head_started = 0;
    /* The client is read only through the socket layer: a wait on it may receive. */
    s->client->wait_receives = 1;
    for (;;) {
        if (s->client->send_gone) {
            /* A send found the client gone, or not reading for ClientTimeout seconds:
             * the session ends, and the requests it sent behind that answer are not
             * served. */
            log_msg(3, KSLOG_DEBUG, ICAP_MSG_CLIENT_CLOSED, 0);
            last = 0;
            break;
        }
        if (s->client->fd >= 0 && !in_set) {
            if (sockset_add(set, s->client) != 0) {
                log_msg(2, KSLOG_ERROR, ICAP_MSG_SOCKET_SET_ADD_FAILED, 1, KSMRES_INT,
                        s->client->fd);
                last = -1;
                break;
            }
            in_set = 1;
        } else if (s->client->fd < 0) {
            if (in_set)
                sockset_remove(set, s->client);
            in_set = 0;
            last = 0;
            break;
        }
        if (session_frame_stopping()) {
            log_msg(2, KSLOG_INFO, ICAP_MSG_SIGNAL_END, 0);
            last = 0;
            break;
        }
        if (!head_under_way(s)) {
            head_started = 0;
        } else if (head_started == 0) {
            head_started = ksutil_monotonic_ms();
        } else if (client_timeout > 0 && ksutil_monotonic_ms() - head_started >=
                                             static_cast<int64_t>(client_timeout) * 1000) {
            log_msg(3, KSLOG_DEBUG, ICAP_MSG_CLIENT_TIMEOUT, 1, KSMRES_STRING,
                    s->client->address_text);
            s->request->status = 408;
            last = 0;
            break;
        }
        int n = 1;
        int awaited = answer_awaited(s);
        int wait_ms = awaited           ? awaited
                      : body_on_hold(s) ? ICAP_HOLD_PAUSE_MS
                                        : POLL_MS;
        if (s->pending_len == 0) {
            n = sockset_poll(set, wait_ms);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                int e = errno;
                log_msg(4, KSLOG_ERROR, ICAP_MSG_SOCKET_WATCH_FAILED, 2, KSMRES_INT, e,
                        KSMRES_STRING, util_strerror(e));
                last = -1;
                break;
            }
        }
        if (n == 0) {
            /* A due slice goes out even while the client sends nothing; a client that
             * pauses during a large body may wait for the answer to start. */
            if (response_body_arriving(s)) {
                session_frame_set_working(slot, 1);
                int t = s->keepalive_interval != 0 ? icap_trickle(s) : icap_hold_keepalive(s);
                if (t == 0 && awaited)
                    t = icap_start_waiting_answer(s);
                if (t == 1) {
                    /* Blocked before the body ended: answered now, the rest of the body
                     * is not read and the connection ends. */
                    s->request->complete = 1;
                    s->close = 1;
                    t = answer(s, s->trickled > 0 ? -1 : 1) < 0 ? -1 : 1;
                }
                session_frame_set_working(slot, 0);
                if (t != 0) {
                    last = t < 0 ? -1 : 0;
                    break;
                }
            }
            if (wait_ms == POLL_MS)
                scan_context_idle(s->scan);
            /* Idle between two requests, the connection gives its worker up to a
             * connection that waits for one (the client opens another when it needs
             * one). Idle counts from when the client's side held the whole answer, which
             * may take it seconds after the answer went into the send buffers. */
            if (wait_ms == POLL_MS && !s->request->icap_head->complete &&
                s->request->icap_head->text_len == 0 && worker_pool_available()) {
                drained = sock_unacknowledged(s->client) == 0 ? drained + 1 : 0;
                if (drained > 1 && worker_pool_wanted()) {
                    last = 0;
                    break;
                }
            } else {
                drained = 0;
            }
            idle += wait_ms;
            if (client_timeout > 0 && idle >= client_timeout * 1000) {
                log_msg(3, KSLOG_DEBUG, ICAP_MSG_CLIENT_TIMEOUT, 1, KSMRES_STRING,
                        s->client->address_text);
                s->request->status = 408;
                last = 0;
                break;
            }
            continue;
        }
        s->client->ready = 0;
        session_frame_set_working(slot, 1);
        last = icap_process_request(s);
        session_frame_set_working(slot, 0);
        idle = 0;
        drained = 0;
        if (static_cast<int32_t>(last) <= 0)
            break;
    }

    if (s->client_gone)
        log_msg(3, KSLOG_DEBUG, ICAP_MSG_CLIENT_CLOSED, 0);
    icap_session_end(s, last);
    return 0;
}

void *create_session(Socket *client)
{
    return icap_session_new(client);
}

void free_session(void *session)
{
    icap_session_free(static_cast<IcapSession *>(session));
}

const SessionProtocol ICAP_FRAME = {
    ICAP_MSG_SESSION_STARTING, ICAP_MSG_SESSION_INIT_FAILED, ICAP_MSG_NO_SOCKET_SET,
    ICAP_MSG_SESSION_FINISHED, create_session,               serve_session,
    free_session,              nullptr};

} // namespace

void *icap_session_thread(void *arg)
{
    session_frame_run(static_cast<ThreadStart *>(arg), &ICAP_FRAME);
    return nullptr;
}
