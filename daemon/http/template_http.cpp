/* What the page and mail templates show about an HTTP proxy request, taken from its session. */
#include "daemon/http/template_http.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "daemon/net/conn.h"
#include "daemon/core/url.h"
#include "daemon/verdict/verdict.h"
#include "scanner/scan_context.h"
#include "scanner/scanner_setup.h"

namespace {

/* Copies text into *slot (NULL stays NULL); false when memory ran short. */
bool copy_into(char **slot, const char *text)
{
    // A missing text counts as success and leaves *slot untouched, so the slot has to be cleared
    // beforehand. An earlier pointer in it would be overwritten without being freed.
    if (text == nullptr)
        return true;
    *slot = strdup(text);
    return *slot != nullptr;
}

/* The peer address of an endpoint's socket as "a.b.c.d", NULL when unknown. */
bool endpoint_address(char **slot, const Endpoint *endpoint)
{
    // An address of 0 counts as unknown, like a missing endpoint, connection or socket. That is no
    // failure, so the result is true and the slot stays as it was.
    if (endpoint == nullptr || endpoint->connection == nullptr ||
        endpoint->connection->socket == nullptr || endpoint->connection->socket->address == 0)
        return true;
    /* The socket keeps the address in network byte order. */
    struct in_addr a;
    a.s_addr = endpoint->connection->socket->address;
    char text[INET_ADDRSTRLEN];
    return copy_into(slot, inet_ntop(AF_INET, &a, text, sizeof text));
}

} // namespace

// Failures add up in ok rather than ending the function: each copy_into or endpoint_address call
// stands left of &&, so it still runs after an earlier one failed. Swapping the operands would
// skip the remaining fields.
int tpl_http_facts(const HttpSession *session, TemplateFacts *facts)
{
    if (facts == nullptr)
        return -1;
    // Clearing comes before the session test, so a call without a session returns -1 with cleared
    // facts, and the copies below find empty slots.
    tpl_facts_clear(facts);
    if (session == nullptr)
        return -1;

    MorvexVersionInfo v;
    // Unreadable versions leave ok alone, so they don't make the result -1.
    if (scanner_get_versions(&v) == 0) {
        facts->versions_ok = 1;
        // The sizes are those of the destination, so the arrays in v must be at least as large.
        memcpy(facts->engine, v.engine, sizeof facts->engine);
        memcpy(facts->signatures, v.signatures, sizeof facts->signatures);
    }

    bool ok = true;
    const HttpExchange *exchange = session->exchange;
    const HttpStartLine *request = exchange != nullptr ? exchange->request_line : nullptr;
    if (request != nullptr && request->uri != nullptr) {
        // A CONNECT target is a bare host:port without a scheme, which url_strip_password is told
        // through this flag.
        int authority = request->method != nullptr && strcasecmp(request->method, "CONNECT") == 0;
        facts->requested_url = url_strip_password(request->uri, authority);
        ok = ok && facts->requested_url != nullptr;
    }
    if (request != nullptr)
        ok = copy_into(&facts->method, request->method) && ok;
    if (session->url != nullptr) {
        ok = copy_into(&facts->requested_file, session->url->file_name) && ok;
        ok = copy_into(&facts->requested_host, session->url->host) && ok;
    }
    /* A directly fetched ftp:// URL has no HTTP status of its own. */
    const HttpStartLine *response = exchange != nullptr ? exchange->response_line : nullptr;
    if (response != nullptr && !session->ftp.request)
        facts->response_status = response->status;
    ok = endpoint_address(&facts->client_ip, session->client.endpoint) && ok;
    ok = endpoint_address(&facts->server_ip, session->origin.endpoint) && ok;
    if (exchange != nullptr)
        ok = copy_into(&facts->forwarded_for, exchange->forwarded_for) && ok;
    facts->via_parent = session->network_mode == 1;
    const ScanContext *scan = session->scan;
    if (scan != nullptr) {
        ok = copy_into(&facts->quarantine_file, scan->quarantine_file) && ok;
        // The name comes from the stripped URL, not from request->uri, which keeps the password
        // out of the alert text.
        const char *name = facts->requested_url != nullptr    ? facts->requested_url
                           : facts->requested_file != nullptr ? facts->requested_file
                                                              : "N/A";
        if (scan->result != nullptr && scan->result->alerts != nullptr &&
            scan->result->alerts->text != nullptr) {
            facts->alert = verdict_alert_shown(scan->result->alerts->text, name);
            ok = facts->alert != nullptr && ok;
        }
    }
    facts->status = session->status;
    ok = copy_into(&facts->status_text, session->status_text) && ok;
    return ok ? 0 : -1;
}
