/* ICAP message layer: vocabulary, the transaction object, the Encapsulated header, the request head parser and the response head builder. */
#include "protocols/icap/icap.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <initializer_list>
#include <memory>
#include <new>
#include <string>

#include "daemon/core/config.h"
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

/* Longest entity name and Connection token looked at. */
const size_t NAME_MAX_LEN = 62;

/* Replaces *slot with a copy of text. */
int replace_text(char **slot, const char *text)
{
    char *copy = strdup(text);
    if (copy == nullptr)
        return -1;
    free(*slot);
    *slot = copy;
    return 0;
}

int is_http_separator(char c)
{
    return c != '\0' && strchr("()<>@,;:/[]?={}\\\" \t\r\n", c) != nullptr;
}

/* 1 when one token of a Connection value is "close" (any case). */
int connection_says_close(const char *value)
{
    const char *p = value;
    while (*p != '\0') {
        p += strspn(p, ", \t");
        size_t item = strcspn(p, ", \t");
        if (item == 0)
            break;
        size_t token = 0;
        while (token < item && !is_http_separator(p[token]))
            token++;
        if (token > NAME_MAX_LEN)
            token = NAME_MAX_LEN;
        if (token == 5 && strncasecmp(p, "close", 5) == 0)
            return 1;
        p += item;
    }
    return 0;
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

/* Frees the per-request parts (not the ICAP heads, the ICAP line or the decoder). */
static void drop_parts(IcapRequest *r)
{
    free(r->client_ip);
    free(r->server_ip);
    free(r->forwarded_for);
    r->client_ip = r->server_ip = r->forwarded_for = nullptr;
    for (BodyStore *body : {r->opt_body, r->req_body, r->res_body}) {
        body_store_release_spare(body, &r->spare);
        body_store_free(body);
    }
    r->opt_body = r->req_body = r->res_body = nullptr;
    http_start_line_free(r->req_line);
    http_start_line_free(r->res_line);
    r->req_line = r->res_line = nullptr;
    http_head_free(r->req_head);
    http_head_free(r->res_head);
    r->req_head = r->res_head = nullptr;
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
    body_file_remove(&r->spare);
    http_start_line_free(r->icap_line);
    http_head_free(r->icap_head);
    http_head_free(r->response_head);
    transfer_decoder_free(r->decoder);
    free(r);
}

int icap_entities_clear(IcapRequest *r)
{
    if (r == nullptr)
        return -1;
    for (auto &e : r->entities) {
        free(e);
        e = nullptr;
    }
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
    IcapEntity *e = static_cast<IcapEntity *>(calloc(1, sizeof *e));
    if (e == nullptr) {
        log_msg(4, KSLOG_ERROR, ICAP_MSG_NO_ENTITY_OBJECT, 0);
        return nullptr;
    }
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

int icap_encapsulated_parse(IcapRequest *r, const char *value)
{
    if (r == nullptr || value == nullptr)
        return -1;
    int n = 0;
    uint64_t offset = 0;
    const char *p = value;
    for (;;) {
        p += strspn(p, ", \t");
        if (*p == '\0')
            return n;
        size_t name_len = strcspn(p, "=");
        /* An item's name ends at "=", or at a separator when no "=" follows it. */
        size_t sep = strcspn(p, ", \t");
        if (sep < name_len)
            name_len = sep;
        if (name_len == 0) {
            p += strcspn(p, ", \t");
            continue;
        }
        char name[NAME_MAX_LEN + 1];
        size_t keep = name_len < NAME_MAX_LEN ? name_len : NAME_MAX_LEN;
        memcpy(name, p, keep);
        name[keep] = '\0';
        p += name_len;
        if (*p == '=') {
            p++;
            char *end = nullptr;
            errno = 0;
            long v = strtol(p, &end, 10);
            offset = static_cast<uint64_t>(static_cast<int64_t>(v));
            p = end;
        }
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
        if (n > 0 &&
            (offset < r->entities[n - 1]->offset || is_body_entity(r->entities[n - 1]->kind))) {
            log_msg(3, KSLOG_INFO, ICAP_MSG_ENTITY_ORDER, 0);
            return -4;
        }
        IcapEntity *e = static_cast<IcapEntity *>(calloc(1, sizeof *e));
        if (e == nullptr)
            return -1;
        e->kind = kind;
        e->offset = offset;
        r->entities[n++] = e;
        r->entity_count = static_cast<uint32_t>(n);
        /* Whatever follows the number up to the next separator is not part of a name. */
        p += strcspn(p, ", \t");
    }
}

char *icap_encapsulated_format(IcapRequest *r)
{
    if (r == nullptr || r->entity_count == 0 || r->entities[0] == nullptr)
        return nullptr;
    size_t cap = ICAP_ENTITY_MAX * 34 + 1;
    char *out = static_cast<char *>(malloc(cap));
    if (out == nullptr)
        return nullptr;
    size_t len = 0;
    out[0] = '\0';
    for (uint32_t i = 0; i < ICAP_ENTITY_MAX && r->entities[i] != nullptr; i++) {
        const IcapEntity *e = r->entities[i];
        const char *name = icap_entity_name(e->kind);
        if (name == nullptr) {
            log_msg(4, KSLOG_ERROR, ICAP_MSG_UNKNOWN_ENTITY_KIND, 1, KSMRES_UINT, e->kind);
            free(out);
            return nullptr;
        }
        char item[32];
        snprintf(item, sizeof item, "%s=%llu", name, static_cast<unsigned long long>(e->offset));
        len += static_cast<size_t>(
            snprintf(out + len, cap - len, "%s%s", len > 0 ? ", " : "", item));
    }
    return out;
}

int icap_parse_request_head(IcapSession *s)
{
    IcapRequest *r = s->request;
    /* Bytes the HTTP proxy refuses in a request head: what is read of the head below,
     * and written from it later, would stop at a zero byte or a CR. */
    int fault = http_head_bad_byte(r->icap_head);
    if (fault != HTTP_HEAD_FAULT_NONE) {
        log_msg(4, KSLOG_INFO, fault, 0);
        r->status = 400;
        return 1;
    }
    HttpStartLine *line = http_start_line_parse(r->icap_head);
    if (line == nullptr)
        return -1;
    http_start_line_free(r->icap_line);
    r->icap_line = line;
    log_msg(2, KSLOG_DEBUG, ICAP_MSG_REQUEST_LINE, 1, KSMRES_STRING, line->first_line);
    if (line->method == nullptr || line->method[0] == '\0' || line->uri == nullptr ||
        line->uri[0] == '\0' || line->version == nullptr || line->version[0] == '\0') {
        log_msg(4, KSLOG_INFO, ICAP_MSG_REQUEST_LINE_INVALID, 0);
        r->status = 400;
        return 1;
    }
    r->method = icap_method_id(line->method);
    if (r->method == ICAP_METHOD_NONE) {
        log_msg(4, KSLOG_INFO, ICAP_MSG_METHOD_UNSUPPORTED, 1, KSMRES_STRING, line->method);
        r->status = 501;
        return 1;
    }
    const char *v = icap_header_value(line, "Encapsulated:");
    if (v != nullptr) {
        int n = icap_encapsulated_parse(r, v);
        if (n == -1) {
            log_msg(4, KSLOG_ERROR, ICAP_MSG_ENCAPSULATED_PARSE_FAILED, 0);
            return -1;
        }
        if (n < 0) {
            r->status = 418;
            return 1;
        }
        r->entity_count = static_cast<uint32_t>(n);
        for (int i = 0; i < n; i++) {
            if (!entity_fits_method(r->method, r->entities[i]->kind)) {
                r->status = 418;
                return 1;
            }
        }
    }
    /* A message to adapt says where its parts lie (every part may be left out but the
     * body or null-body); only OPTIONS may come without the field. */
    if (r->entity_count == 0 && r->method != ICAP_METHOD_OPTIONS) {
        r->status = 400;
        return 1;
    }
    v = icap_header_value(line, "Preview:");
    if (v != nullptr) {
        errno = 0;
        long long preview = strtoll(v, nullptr, 10);
        if (preview < 0 || preview == INT64_MAX) {
            log_msg(4, KSLOG_ERROR, ICAP_MSG_PREVIEW_PARSE_FAILED, 0);
            return 1;
        }
        r->preview = preview;
    }
    v = icap_header_value(line, "Allow:");
    if (v != nullptr && strtol(v, nullptr, 10) == 204)
        r->allow_204 = 1;
    v = icap_header_value(line, "Connection:");
    if (v != nullptr && connection_says_close(v))
        s->close = 1;
    v = icap_header_value(line, "X-Client-IP:");
    if (v != nullptr && replace_text(&r->client_ip, v) != 0)
        return -1;
    v = icap_header_value(line, "X-Server-IP:");
    if (v != nullptr && replace_text(&r->server_ip, v) != 0)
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

int icap_send_response_head(IcapSession *s, int code)
{
    IcapRequest *r = s->request;
    if (code == 0)
        code = r->status != 0 ? static_cast<int>(r->status) : 500;
    http_head_clear(r->response_head);
    /* The head is put together here and set once: each line added to a head would copy
     * the whole text again. */
    std::string text;
    try {
        text.reserve(512);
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
                     days[tm.tm_wday % 7], tm.tm_mday, months[tm.tm_mon % 12],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
            text.append(line);
        }
        const Product &product = product_numbers();
        text.append(product.server_line);
        MorvexVersionInfo v = {};
        if (scanner_get_versions(&v) != 0)
            memset(&v, 0, sizeof v);
        icap_istag_line(product.numbers, v.engine, v.signatures, line, sizeof line);
        text.append(line);
        if (code == 200) {
            std::unique_ptr<char, void (*)(void *)> value(icap_encapsulated_format(r), free);
            if (value == nullptr)
                return -1;
            text.append("Encapsulated: ").append(value.get()).append("\r\n");
        } else {
            text.append("Encapsulated: null-body=0\r\n");
        }
        /* The service's options, in its answer only (not in the 100 Continue of a
         * preview or a refusal). */
        if (r->method == ICAP_METHOD_OPTIONS && code == 200) {
            text.append("Methods: REQMOD, RESPMOD\r\n");
            long max = static_cast<long>(config_get_number(CONFIG_MAX_CONNECTIONS, nullptr));
            /* 0 means no limit: no line then. */
            if (max > 0) {
                snprintf(line, sizeof line, "Max-Connections: %li\r\n", max);
                text.append(line);
            }
            text.append("X-Include: X-Client-IP, X-Server-IP\r\n");
        }
        if (s->close && code != 100)
            text.append("Connection: close\r\n");
        text.append("\r\n");
    } catch (const std::bad_alloc &) {
        log_msg(4, KSLOG_ERROR, ICAP_MSG_RESPONSE_HEAD_WRITE_FAILED, 0);
        return -1;
    }
    if (http_head_set(r->response_head, text.data(), text.size()) < 0) {
        log_msg(4, KSLOG_ERROR, ICAP_MSG_RESPONSE_HEAD_WRITE_FAILED, 0);
        return -1;
    }
    return 0;
}
