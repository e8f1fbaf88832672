/* ICAP message layer: vocabulary, the transaction object, the Encapsulated header, the request head parser and the response head builder. */
#include "protocols/icap/icap.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <initializer_list>

#include "daemon/core/config.h"
#include "daemon/core/http_syntax.h"
#include "daemon/core/product.h"
#include "protocols/icap/icap_messages.h"
#include "scanner/scanner_setup.h"

namespace {

const struct {
    int code;
    const char *phrase;
} k_phrases[] = {
    {100, "Continue"},          {200, "OK"},
    {204, "No Modifications Needed"},
    {400, "Bad Request"},       {404, "Service Not Found"},
    {405, "Method Not Allowed"}, {408, "Request Timeout"},
    {418, "Bad Composition"},   {500, "Server Error"},
    {501, "Method Not Implemented"}, {502, "Bad Gateway"},
    {503, "Service Overloaded"}, {505, "ICAP Version Not Supported"},
};

const char *const k_entity_names[] = {nullptr,     "opt-body", "req-hdr",  "req-body",
                                      "res-hdr",   "res-body", "null-body"};

/* Longest entity name looked at. */
const size_t NAME_MAX_LEN = 62;

/* [b, e) as a decimal number (1*DIGIT, no sign, no blanks) that fits a signed 64-bit
 * number; -1 when it is none: a value read otherwise would be a guess. */
int64_t parse_decimal(const char *b, const char *e)
{
    if (b >= e)
        return -1;
    int64_t v = 0;
    for (const char *p = b; p < e; p++) {
        if (*p < '0' || *p > '9' || v > (INT64_MAX - (*p - '0')) / 10)
            return -1;
        v = v * 10 + (*p - '0');
    }
    return v;
}

/* A text of the head: len bytes at b (not terminated). */
struct TextView {
    const char *b;
    size_t len;
};

/* 1 when text is an IPv4 or IPv6 address as X-Client-IP and X-Server-IP carry it (an
 * IPv6 address may name its zone after "%"). */
bool is_ip_address(TextView text)
{
    /* No address is this long (an IPv6 text has at most 45 characters): longer texts
     * are none without a copy to look at. */
    char address[64];
    if (text.len == 0)
        return false;
    const char *zone = static_cast<const char *>(memchr(text.b, '%', text.len));
    const size_t address_len = zone != nullptr ? static_cast<size_t>(zone - text.b) : text.len;
    if (address_len >= sizeof address)
        return false;
    memcpy(address, text.b, address_len);
    address[address_len] = '\0';
    struct in_addr v4;
    if (zone == nullptr && inet_pton(AF_INET, address, &v4) == 1)
        return true;
    if (zone != nullptr) {
        const char *end = text.b + text.len;
        if (zone + 1 == end)
            return false;
        for (const char *c = zone + 1; c < end; c++)
            if (!((*c >= '0' && *c <= '9') || (*c >= 'A' && *c <= 'Z') ||
                  (*c >= 'a' && *c <= 'z') || *c == '-' || *c == '_' || *c == '.'))
                return false;
    }
    struct in6_addr v6;
    return inet_pton(AF_INET6, address, &v6) == 1;
}

/* The fields of an ICAP request head that the server reads. Encapsulated, Preview,
 * X-Client-IP and X-Server-IP are single fields: two of one are refused, since the
 * client and the server could each take another. Allow and Connection are lists. */
enum { FIELD_ENCAPSULATED, FIELD_PREVIEW, FIELD_CLIENT_IP, FIELD_SERVER_IP, FIELD_SINGLES };
const char *const k_single_fields[FIELD_SINGLES] = {"Encapsulated", "Preview", "X-Client-IP",
                                                    "X-Server-IP"};

struct RequestFields {
    TextView value[FIELD_SINGLES] = {};
    bool seen[FIELD_SINGLES] = {};
    bool allow_204 = false;
    bool close = false;
};

bool name_is(const char *b, const char *e, const char *name)
{
    size_t len = strlen(name);
    return static_cast<size_t>(e - b) == len && strncasecmp(b, name, len) == 0;
}

/* Reads the field lines of an ICAP request head, from offset from (after the request
 * line) to the blank line, as strictly as the HTTP proxy reads a request head
 * (http_field_next): a server that read a head otherwise than the client meant would
 * take the encapsulated parts from other bytes. 0 read, 1 refused (logged). The values
 * point into the head's text. */
int read_request_fields(const HttpHead *head, size_t from, RequestFields *f)
{
    HttpFieldWalk walk;
    http_field_walk_init(&walk, head->text, head->text_len, from, HTTP_HEAD_REQUEST);
    HttpField field;
    int fault;
    while ((fault = http_field_next(&walk, &field)) == 1) {
        const char *b = field.name, *colon = field.name + field.name_len;
        const char *vb = field.value, *ve = field.value + field.value_len;
        bool single = false;
        for (int i = 0; i < FIELD_SINGLES && !single; i++) {
            if (!name_is(b, colon, k_single_fields[i]))
                continue;
            single = true;
            if (f->seen[i]) {
                log_msg(4, KSLOG_INFO, ICAP_MSG_FIELD_TWICE, 1, KSMRES_STRING, k_single_fields[i]);
                return 1;
            }
            f->seen[i] = true;
            f->value[i] = TextView{vb, static_cast<size_t>(ve - vb)};
        }
        bool allow = name_is(b, colon, "Allow");
        bool connection = name_is(b, colon, "Connection");
        int listed = 0;
        const char *ib, *ie;
        while ((allow || connection) && (listed = http_list_next(&vb, ve, &ib, &ie)) == 1) {
            if (allow && ie - ib == 3 && memcmp(ib, "204", 3) == 0)
                f->allow_204 = true;
            if (connection && name_is(ib, ie, "close"))
                f->close = true;
        }
        if (listed < 0) {
            /* The name as received: "Allow" or "Connection" in any case. */
            char name[sizeof "Connection"];
            const size_t name_len = static_cast<size_t>(colon - b);
            memcpy(name, b, name_len);
            name[name_len] = '\0';
            log_msg(4, KSLOG_INFO, ICAP_MSG_FIELD_MALFORMED, 1, KSMRES_STRING, name);
            return 1;
        }
    }
    if (fault != 0) {
        log_msg(4, KSLOG_INFO, fault, 0);
        return 1;
    }
    return 0;
}

/* 1 when an ICAP request line is three words apart by single blanks (RFC 3507 section
 * 4.3.2): a method that is a token, a URI and a version, neither holding a blank. */
bool request_line_shape(const char *line)
{
    const char *sp1 = strchr(line, ' ');
    if (sp1 == nullptr || !http_is_token(line, sp1))
        return false;
    const char *uri = sp1 + 1;
    const char *sp2 = strchr(uri, ' ');
    if (sp2 == nullptr || sp2 == uri)
        return false;
    const char *version = sp2 + 1;
    return version[0] != '\0' && strpbrk(version, " \t") == nullptr &&
           memchr(uri, '\t', static_cast<size_t>(sp2 - uri)) == nullptr;
}

/* The product version's numbers as the Server line and ISTag read them: "%i.%i.%i-%i",
 * the build only after a "-"; with the Server line they make. */
struct Product {
    int numbers[4];
    char server_line[128];
};

Product read_product(void)
{
    Product p = {};
    sscanf(PRODUCT_VERSION, "%i.%i.%i-%i", &p.numbers[0], &p.numbers[1], &p.numbers[2],
           &p.numbers[3]);
    snprintf(p.server_line, sizeof p.server_line, "Server: %s/%i.%i.%i\r\n", PRODUCT_NAME,
             p.numbers[0], p.numbers[1], p.numbers[2]);
    for (char *c = p.server_line + 8; *c != '\0'; c++)
        if (*c == ' ' || *c == '\t')
            *c = '-';
    return p;
}

/* The version is fixed when the program is built: it is read once. */
const Product &product_numbers(void)
{
    static const Product product = read_product();
    return product;
}

int clamp_byte(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

} // namespace

const char *icap_status_phrase(int code)
{
    for (const auto &p : k_phrases)
        if (p.code == code)
            return p.phrase;
    const char *http = http_reason_phrase(code);
    return http != nullptr ? http : "";
}

uint32_t icap_method_id(const char *name)
{
    if (name == nullptr)
        return ICAP_METHOD_NONE;
    if (strcasecmp(name, "OPTIONS") == 0)
        return ICAP_METHOD_OPTIONS;
    if (strcasecmp(name, "REQMOD") == 0)
        return ICAP_METHOD_REQMOD;
    if (strcasecmp(name, "RESPMOD") == 0)
        return ICAP_METHOD_RESPMOD;
    return ICAP_METHOD_NONE;
}

uint32_t icap_entity_id(const char *name)
{
    if (name == nullptr)
        return ICAP_ENTITY_UNKNOWN;
    for (uint32_t k = ICAP_ENTITY_OPT_BODY; k <= ICAP_ENTITY_NULL_BODY; k++)
        if (strcmp(name, k_entity_names[k]) == 0)
            return k;
    return ICAP_ENTITY_UNKNOWN;
}

const char *icap_entity_name(uint32_t kind)
{
    return kind >= ICAP_ENTITY_OPT_BODY && kind <= ICAP_ENTITY_NULL_BODY ? k_entity_names[kind]
                                                                         : nullptr;
}

IcapRequest *icap_request_new(void)
{
    IcapRequest *r = static_cast<IcapRequest *>(calloc(1, sizeof *r));
    if (r == nullptr) {
        log_msg(5, KSLOG_ERROR, ICAP_MSG_NO_REQUEST_HEAD_OBJECT, 0);
        return nullptr;
    }
    r->spare = BodyFile BODY_FILE_INIT;
    r->preview = -1;
    r->body_length = -1;
    r->icap_head = http_head_new(HTTP_HEAD_REQUEST);
    if (r->icap_head == nullptr) {
        log_msg(5, KSLOG_ERROR, ICAP_MSG_NO_REQUEST_HEAD_OBJECT, 0);
        icap_request_free(r);
        return nullptr;
    }
    r->response_head = http_head_new(HTTP_HEAD_RESPONSE);
    if (r->response_head == nullptr) {
        log_msg(5, KSLOG_ERROR, ICAP_MSG_NO_RESPONSE_HEAD_OBJECT, 0);
        icap_request_free(r);
        return nullptr;
    }
    r->decoder = transfer_decoder_new();
    if (r->decoder == nullptr) {
        log_msg(5, KSLOG_ERROR, ICAP_MSG_NO_EOT_OBJECT, 0);
        icap_request_free(r);
        return nullptr;
    }
    r->decoder->framing = TRANSFER_CHUNKED;
    return r;
}

/* Puts an encapsulated head of the request ended, emptied, where the next request takes
 * it (freed when one is kept already). */
static void keep_head(HttpHead **slot, HttpHead **kept)
{
    if (*slot == nullptr)
        return;
    if (*kept == nullptr) {
        http_head_clear(*slot);
        *kept = *slot;
    } else {
        http_head_free(*slot);
    }
    *slot = nullptr;
}

static void keep_line(HttpStartLine **slot, HttpStartLine **kept)
{
    if (*slot == nullptr)
        return;
    if (*kept == nullptr)
        *kept = *slot;
    else
        http_start_line_free(*slot);
    *slot = nullptr;
}

/* Empties a body store of the request ended and keeps it for the next body of its slot;
 * its file becomes the request's spare, as a store freed would leave it. */
static void keep_body(IcapRequest *r, BodyStore **slot, BodyStore **kept)
{
    BodyStore *store = *slot;
    if (store == nullptr)
        return;
    *slot = nullptr;
    body_store_release_spare(store, &r->spare);
    if (*kept != nullptr) {
        body_store_free(store);
        return;
    }
    body_store_reset(store);
    /* At most one emptied file stays, as with stores freed. */
    body_store_release_spare(store, &r->spare);
    body_file_remove(&store->spare);
    *kept = store;
}

/* Ends the per-request parts (not the ICAP heads, the ICAP line or the decoder): texts are
 * freed, the other objects kept emptied for the next request. */
static void drop_parts(IcapRequest *r)
{
    r->client_ip = r->server_ip = r->forwarded_for = nullptr;
    /* The name buffer lent to the response body's store comes back (a store that dropped
     * its name freed it). */
    if (r->res_body != nullptr)
        kept_text_return(&r->name_text, &r->res_body->object_file_name);
    keep_body(r, &r->opt_body, &r->kept_body[0]);
    keep_body(r, &r->req_body, &r->kept_body[1]);
    keep_body(r, &r->res_body, &r->kept_body[2]);
    keep_line(&r->req_line, &r->kept_req_line);
    keep_line(&r->res_line, &r->kept_res_line);
    keep_head(&r->req_head, &r->kept_req_head);
    keep_head(&r->res_head, &r->kept_res_head);
    url_free(r->url);
    r->url = nullptr;
    icap_entities_clear(r);
}

int icap_request_reset(IcapRequest *r)
{
    if (r == nullptr)
        return -1;
    http_head_clear(r->icap_head);
    http_head_clear(r->response_head);
    r->complete = r->method = r->status = r->preview_done = r->allow_204 = 0;
    r->url_blocked = 0;
    r->refused_text = nullptr;
    r->preview = -1;
    r->body_length = -1;
    drop_parts(r);
    transfer_decoder_init(r->decoder, nullptr);
    r->decoder->framing = TRANSFER_CHUNKED;
    r->decoder->done = 0;
    return 0;
}

void icap_request_free(IcapRequest *r)
{
    if (r == nullptr)
        return;
    drop_parts(r);
    for (BodyStore *&store : r->kept_body) {
        body_store_free(store);
        store = nullptr;
    }
    free(r->name_text.text);
    free(r->own_text.buf);
    free(r->client_ip_text.buf);
    free(r->server_ip_text.buf);
    free(r->forwarded_for_text.buf);
    http_start_line_free(r->kept_req_line);
    http_start_line_free(r->kept_res_line);
    http_head_free(r->kept_req_head);
    http_head_free(r->kept_res_head);
    body_file_remove(&r->spare);
    http_start_line_free(r->icap_line);
    http_head_free(r->icap_head);
    http_head_free(r->response_head);
    transfer_decoder_free(r->decoder);
    free(r);
}

int icap_keep_text(IcapText *keep, char **slot, const char *text, size_t len)
{
    if (len + 1 > keep->cap) {
        char *grown = static_cast<char *>(realloc(keep->buf, len + 1));
        if (grown == nullptr)
            return -1;
        keep->buf = grown;
        keep->cap = len + 1;
    }
    memmove(keep->buf, text, len);
    keep->buf[len] = '\0';
    *slot = keep->buf;
    return 0;
}

int icap_entities_clear(IcapRequest *r)
{
    if (r == nullptr)
        return -1;
    for (auto &e : r->entities)
        e = nullptr;
    r->entity_count = 0;
    r->entity_index = 0;
    return 0;
}

IcapEntity *icap_entity_add(IcapRequest *r, uint32_t kind, uint64_t length)
{
    if (r == nullptr)
        return nullptr;
    if (r->entity_count >= ICAP_ENTITY_MAX) {
        log_msg(3, KSLOG_INFO, ICAP_MSG_TOO_MANY_ENTITIES, 0);
        return nullptr;
    }
    IcapEntity *e = &r->entity_slots[r->entity_count];
    *e = IcapEntity{};
    if (r->entity_index < r->entity_count) {
        const IcapEntity *prev = r->entities[r->entity_index];
        e->offset = prev->offset + prev->length;
    }
    e->kind = kind;
    e->length = length;
    r->entity_index = r->entity_count;
    r->entities[r->entity_count++] = e;
    return e;
}

IcapEntity *icap_current_entity(IcapRequest *r)
{
    if (r == nullptr || r->entity_index >= r->entity_count)
        return nullptr;
    return r->entities[r->entity_index];
}

namespace {

bool is_body_entity(uint32_t kind)
{
    return kind == ICAP_ENTITY_OPT_BODY || kind == ICAP_ENTITY_REQ_BODY ||
           kind == ICAP_ENTITY_RES_BODY || kind == ICAP_ENTITY_NULL_BODY;
}

/* 1 when an entity kind belongs in a request of the method (RFC 3507 4.4.1): OPTIONS
 * carries an opt-body, REQMOD a request, RESPMOD a request head and a response. Any other
 * entity would be neither scanned nor given back. */
bool entity_fits_method(uint32_t method, uint32_t kind)
{
    switch (method) {
    case ICAP_METHOD_OPTIONS:
        return kind == ICAP_ENTITY_OPT_BODY || kind == ICAP_ENTITY_NULL_BODY;
    case ICAP_METHOD_REQMOD:
        return kind == ICAP_ENTITY_REQ_HDR || kind == ICAP_ENTITY_REQ_BODY ||
               kind == ICAP_ENTITY_NULL_BODY;
    default:
        return kind == ICAP_ENTITY_REQ_HDR || kind == ICAP_ENTITY_RES_HDR ||
               kind == ICAP_ENTITY_RES_BODY || kind == ICAP_ENTITY_NULL_BODY;
    }
}

} // namespace

namespace {

/* icap_encapsulated_parse of the value [p, end). */
int parse_encapsulated(IcapRequest *r, const char *p, const char *end)
{
    int n = 0;
    for (;;) {
        /* One list element: "name=offset" with blanks around it; empty elements are
         * skipped (RFC 9110 section 5.6.1). */
        const char *b = p;
        const char *e = static_cast<const char *>(memchr(p, ',', static_cast<size_t>(end - p)));
        if (e == nullptr)
            e = end;
        p = e < end ? e + 1 : e;
        http_trim_blanks(&b, &e);
        if (b == e) {
            if (p == end)
                return n;
            continue;
        }
        const char *eq = static_cast<const char *>(memchr(b, '=', static_cast<size_t>(e - b)));
        int64_t offset = eq != nullptr ? parse_decimal(eq + 1, e) : -1;
        if (eq == nullptr || !http_is_token(b, eq) || offset < 0)
            return -5;
        char name[NAME_MAX_LEN + 1];
        size_t keep = static_cast<size_t>(eq - b) < NAME_MAX_LEN ? static_cast<size_t>(eq - b)
                                                                 : NAME_MAX_LEN;
        memcpy(name, b, keep);
        name[keep] = '\0';
        uint32_t kind = icap_entity_id(name);
        if (kind == ICAP_ENTITY_UNKNOWN) {
            log_msg(3, KSLOG_INFO, ICAP_MSG_UNKNOWN_ENTITY, 1, KSMRES_STRING, name);
            return -2;
        }
        if (n >= ICAP_ENTITY_MAX) {
            log_msg(3, KSLOG_INFO, ICAP_MSG_TOO_MANY_ENTITIES, 0);
            return -3;
        }
        /* A body is the last entity (RFC 3507): a head listed after it, at the same
         * offset, would only arrive once the body has been answered. */
        if (n > 0 && (static_cast<uint64_t>(offset) < r->entities[n - 1]->offset ||
                      is_body_entity(r->entities[n - 1]->kind))) {
            log_msg(3, KSLOG_INFO, ICAP_MSG_ENTITY_ORDER, 0);
            return -4;
        }
        IcapEntity *entity = &r->entity_slots[n];
        *entity = IcapEntity{};
        entity->kind = kind;
        entity->offset = static_cast<uint64_t>(offset);
        r->entities[n++] = entity;
        r->entity_count = static_cast<uint32_t>(n);
        if (p == end)
            return n;
    }
}

} // namespace

int icap_encapsulated_parse(IcapRequest *r, const char *value)
{
    if (r == nullptr || value == nullptr)
        return -1;
    return parse_encapsulated(r, value, value + strlen(value));
}

int icap_encapsulated_format(IcapRequest *r, char *out, size_t cap)
{
    if (r == nullptr || out == nullptr || cap == 0 || r->entity_count == 0 ||
        r->entities[0] == nullptr)
        return -1;
    size_t len = 0;
    out[0] = '\0';
    for (uint32_t i = 0; i < ICAP_ENTITY_MAX && r->entities[i] != nullptr; i++) {
        const IcapEntity *e = r->entities[i];
        const char *name = icap_entity_name(e->kind);
        if (name == nullptr) {
            log_msg(4, KSLOG_ERROR, ICAP_MSG_UNKNOWN_ENTITY_KIND, 1, KSMRES_UINT, e->kind);
            return -1;
        }
        char item[32];
        snprintf(item, sizeof item, "%s=%llu", name, static_cast<unsigned long long>(e->offset));
        int n = snprintf(out + len, cap - len, "%s%s", len > 0 ? ", " : "", item);
        if (n < 0 || static_cast<size_t>(n) >= cap - len)
            return -1;
        len += static_cast<size_t>(n);
    }
    return static_cast<int>(len);
}

/* Refuses the request head with status; 1. */
static int refuse_head(IcapRequest *r, uint32_t status)
{
    r->status = status;
    return 1;
}

int icap_parse_request_head(IcapSession *s)
{
    IcapRequest *r = s->request;
    /* Bytes the HTTP proxy refuses in a request head: what is read of the head below,
     * and written from it later, would stop at a zero byte or a CR. */
    int fault = http_head_bad_byte(r->icap_head);
    if (fault != HTTP_HEAD_FAULT_NONE) {
        log_msg(4, KSLOG_INFO, fault, 0);
        return refuse_head(r, 400);
    }
    HttpStartLine *line = http_start_line_update(r->icap_line, r->icap_head);
    if (line == nullptr)
        return -1;
    r->icap_line = line;
    log_msg(2, KSLOG_DEBUG, ICAP_MSG_REQUEST_LINE, 1, KSMRES_STRING, line->first_line);
    if (!request_line_shape(line->first_line)) {
        log_msg(4, KSLOG_INFO, ICAP_MSG_REQUEST_LINE_INVALID, 0);
        return refuse_head(r, 400);
    }
    /* The only version there is; another would mean messages this server cannot read. */
    if (strcmp(line->version, "ICAP/1.0") != 0) {
        log_msg(4, KSLOG_INFO, ICAP_MSG_VERSION_UNSUPPORTED, 1, KSMRES_STRING, line->version);
        return refuse_head(r, 505);
    }
    r->method = icap_method_id(line->method);
    if (r->method == ICAP_METHOD_NONE) {
        log_msg(4, KSLOG_INFO, ICAP_MSG_METHOD_UNSUPPORTED, 1, KSMRES_STRING, line->method);
        return refuse_head(r, 501);
    }
    RequestFields f;
    if (read_request_fields(r->icap_head, line->first_line_len, &f) != 0)
        return refuse_head(r, 400);
    for (int i : {FIELD_CLIENT_IP, FIELD_SERVER_IP}) {
        if (f.seen[i] && !is_ip_address(f.value[i])) {
            log_msg(4, KSLOG_INFO, ICAP_MSG_FIELD_MALFORMED, 1, KSMRES_STRING,
                    k_single_fields[i]);
            return refuse_head(r, 400);
        }
    }
    if (f.seen[FIELD_ENCAPSULATED]) {
        const TextView &v = f.value[FIELD_ENCAPSULATED];
        int n = parse_encapsulated(r, v.b, v.b + v.len);
        if (n == -1) {
            log_msg(4, KSLOG_ERROR, ICAP_MSG_ENCAPSULATED_PARSE_FAILED, 0);
            return -1;
        }
        /* Offsets that are not plain numbers, or items without one: where the parts lie
         * would be a guess. */
        if (n == -5) {
            log_msg(4, KSLOG_INFO, ICAP_MSG_ENCAPSULATED_PARSE_FAILED, 0);
            return refuse_head(r, 400);
        }
        if (n < 0)
            return refuse_head(r, 418);
        r->entity_count = static_cast<uint32_t>(n);
        for (int i = 0; i < n; i++)
            if (!entity_fits_method(r->method, r->entities[i]->kind))
                return refuse_head(r, 418);
    }
    /* A message to adapt says where its parts lie (every part may be left out but the
     * body or null-body); only OPTIONS may come without the field. */
    if (r->entity_count == 0 && r->method != ICAP_METHOD_OPTIONS)
        return refuse_head(r, 400);
    if (f.seen[FIELD_PREVIEW]) {
        /* 1*DIGIT (RFC 3507 section 4.5): the size of a preview read otherwise would
         * not be the client's, and the rest of its body would be read as a request. */
        const TextView &v = f.value[FIELD_PREVIEW];
        int64_t preview = parse_decimal(v.b, v.b + v.len);
        if (preview < 0) {
            log_msg(4, KSLOG_INFO, ICAP_MSG_PREVIEW_PARSE_FAILED, 0);
            return refuse_head(r, 400);
        }
        r->preview = preview;
    }
    r->allow_204 = f.allow_204 ? 1 : 0;
    if (f.close)
        s->close = 1;
    for (int i : {FIELD_CLIENT_IP, FIELD_SERVER_IP})
        if (f.seen[i] &&
            icap_keep_text(i == FIELD_CLIENT_IP ? &r->client_ip_text : &r->server_ip_text,
                           i == FIELD_CLIENT_IP ? &r->client_ip : &r->server_ip, f.value[i].b,
                           f.value[i].len) != 0)
            return -1;
    return 0;
}

const char *icap_header_value(HttpStartLine *line, const char *name)
{
    if (http_header_get(line, name) != 0)
        return nullptr;
    if (line->header_value == nullptr)
        return "";
    for (char *p = line->header_value; *p != '\0'; p++)
        if (*p == '\r' || *p == '\n')
            *p = ' ';
    return line->header_value;
}

void icap_istag_line(const int product[4], const int engine[4], const int signatures[4],
                     char *buf, size_t size)
{
    snprintf(buf, size,
             "ISTag: \"%02X%02X%02X%02X-%02X%02X%02X%02X-%02X%02X%02X%02X\"\r\n",
             clamp_byte(product[0]), clamp_byte(product[1]), clamp_byte(product[2]),
             clamp_byte(product[3]), clamp_byte(engine[0]), clamp_byte(engine[1]),
             clamp_byte(engine[2]), clamp_byte(engine[3]), clamp_byte(signatures[0]),
             clamp_byte(signatures[1]), clamp_byte(signatures[2]), clamp_byte(signatures[3]));
}

/* Room for every answer head: its lines are bounded (the longest, the Encapsulated line,
 * by ICAP_ENCAPSULATED_MAX). */
static const size_t HEAD_TEXT_MAX = 2048;

/* An answer head's text being written into a caller's buffer. */
struct HeadText {
    char *buf;
    size_t size;
    size_t len;
    bool overflow;

    HeadText &append(const char *text)
    {
        size_t n = strlen(text);
        if (overflow || n >= size - len) {
            overflow = true;
            return *this;
        }
        memcpy(buf + len, text, n + 1);
        len += n;
        return *this;
    }
};

/* The text of an answer head for code: the entity list of r for 200, the service's
 * options when method is OPTIONS, Connection: close with close. With ask_scanner 0 the
 * ISTag takes the scanner's versions only when they are cached: the caller must not
 * wait for the scanning service. 0, or -1 when the list cannot be formatted or the text
 * does not fit. */
static int head_text(HeadText &text, int code, IcapRequest *r, uint32_t method, int close,
                     int ask_scanner)
{
    char line[128];
    snprintf(line, sizeof line, "ICAP/1.0 %i %s\r\n", code, icap_status_phrase(code));
    text.append(line);
    if (config_get_number(CONFIG_ADD_ICAP_DATE_HEADER, nullptr) != 0) {
        /* English names whatever the locale. */
        static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        time_t now = time(nullptr);
        struct tm tm;
        gmtime_r(&now, &tm);
        snprintf(line, sizeof line, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n",
                 days[tm.tm_wday % 7], tm.tm_mday, months[tm.tm_mon % 12], tm.tm_year + 1900,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
        text.append(line);
    }
    const Product &product = product_numbers();
    text.append(product.server_line);
    MorvexVersionInfo v = {};
    if ((!ask_scanner && !scanner_versions_cached()) || scanner_get_versions(&v) != 0)
        memset(&v, 0, sizeof v);
    icap_istag_line(product.numbers, v.engine, v.signatures, line, sizeof line);
    text.append(line);
    if (code == 200) {
        char value[ICAP_ENCAPSULATED_MAX];
        if (icap_encapsulated_format(r, value, sizeof value) < 0)
            return -1;
        text.append("Encapsulated: ").append(value).append("\r\n");
    } else {
        text.append("Encapsulated: null-body=0\r\n");
    }
    /* The service's options, in its answer only (not in the 100 Continue of a preview
     * or a refusal). */
    if (method == ICAP_METHOD_OPTIONS && code == 200) {
        text.append("Methods: REQMOD, RESPMOD\r\n");
        long max = static_cast<long>(config_get_number(CONFIG_MAX_CONNECTIONS, nullptr));
        /* 0 means no limit: no line then. A client takes the number for the service it
         * asked about, and every URI here offers both methods: Squid with a REQMOD and a
         * RESPMOD service opens that many connections for each. Each service is
         * offered half of the limit, so that both together stay within it. */
        if (max > 0) {
            snprintf(line, sizeof line, "Max-Connections: %li\r\n", max > 1 ? max / 2 : 1);
            text.append(line);
        }
        text.append("X-Include: X-Client-IP, X-Server-IP\r\n");
        /* A preview of no bytes, for every object: the service answers 100 Continue and
         * scans the whole body anyway, but a client such as Squid keeps reusing its
         * connections for bodies larger than it can hold for a repetition only when the
         * service takes previews. */
        if (config_get_number(CONFIG_ADD_ICAP_PREVIEW_HEADER, nullptr) != 0)
            text.append("Preview: 0\r\nTransfer-Preview: *\r\n");
    }
    if (close && code != 100)
        text.append("Connection: close\r\n");
    text.append("\r\n");
    return text.overflow ? -1 : 0;
}

int icap_send_response_head(IcapSession *s, int code)
{
    IcapRequest *r = s->request;
    if (code == 0)
        code = r->status != 0 ? static_cast<int>(r->status) : 500;
    http_head_clear(r->response_head);
    /* The head is put together here and set once: each line added to a head would copy
     * the whole text again. */
    char buf[HEAD_TEXT_MAX];
    HeadText text = {buf, sizeof buf, 0, false};
    buf[0] = '\0';
    if (head_text(text, code, r, r->method, static_cast<int>(s->close), 1) != 0)
        return -1;
    if (http_head_set(r->response_head, text.buf, text.len) < 0) {
        log_msg(4, KSLOG_ERROR, ICAP_MSG_RESPONSE_HEAD_WRITE_FAILED, 0);
        return -1;
    }
    return 0;
}

int icap_overload_answer(char *buf, size_t size)
{
    if (buf == nullptr || size == 0)
        return -1;
    HeadText text = {buf, size, 0, false};
    buf[0] = '\0';
    if (head_text(text, 503, nullptr, ICAP_METHOD_NONE, 1, 0) != 0)
        return -1;
    return static_cast<int>(text.len);
}
