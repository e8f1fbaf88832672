/* How a client waiting for a held body is kept: the keep-alive mode, the progress message type, and the creation, registration and first message of a download. */
#include "daemon/progress/progress.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "daemon/core/body_store.h"
#include "daemon/core/config.h"
#include "daemon/core/log.h"
#include "daemon/net/conn.h"
#include "daemon/net/sock.h"
#include "support/ksmres.h"

namespace {

// Chooses how a client is kept while its body is held back, and starts the progress object when
// messages are the choice. keepalive_mode_decide picks the mode from the configured intervals.
// progress_start can be called again and again on one DownloadProgress: it waits for the timer,
// fixes the message type, then creates, registers and announces the object. The timer, state, mode
// and download fields carry the progress from call to call. Where messages cannot be used, the
// mode drops to the fallback or to none.
enum {
    MSG_UNDECIDED = 10205,   /* unable to decide which progress message type should be sent */
    MSG_NO_REDIRECT = 10719, /* no redirect messages will be sent (redirect interval: {1}) */
    MSG_INIT_FAILED = 10511, /* failed to initialize progress object */
    MSG_INITIALIZED = 10061, /* progress object successfully initialized */
    MSG_REFRESH = 10825,     /* progress message type is refresh */
    MSG_REDIRECT = 10930,    /* progress message type is redirect */
    MSG_INSERT_FAILED = 10702, /* failed to insert progress object into progress list */
    MSG_INSERTED = 10545,    /* progress object inserted into progress list */
    MSG_SENT = 10026,        /* progress message sent to {1} */
    MSG_SEND_FAILED = 10048  /* failed to send progress message to {1} */
};

const char EXT_SEPARATORS[] = ";:, \t";
const char AGENT_SEPARATORS[] = ", \t";

long option(int id, PolicyView *view)
{
    return (long)config_get_number(id, view);
}

/* The mode without progress messages: trickling, header lines or nothing. */
int fallback_mode(PolicyView *view)
{
    if (option(CONFIG_TRICKLE_KEEPALIVE_INTERVAL, view) > 0)
        return KEEPALIVE_TRICKLE;
    if (option(CONFIG_KEEPALIVE_INTERVAL, view) < 1)
        return KEEPALIVE_NONE;
    return KEEPALIVE_HEADER_LINES;
}

/* Checks one list option against text; -1 when it cannot be read. */
int option_list_match(int id, const char *separators, int max_items, const char *text)
{
    std::string list = config_text(id);
    if (list.empty())
        return -1;
    return progress_list_match(list.c_str(), separators, max_items, text);
}

int ext_option_listed(const UrlRecord *url, int id)
{
    std::string list = config_text(id);
    if (list.empty())
        return -1;
    return progress_ext_listed(url, list.c_str());
}

} // namespace

// Each item is compared as a case-blind prefix of text, so the item "text/html" matches the value
// "text/html; charset=utf-8". Items beyond max_items are not looked at. A null list or text counts
// as no match.
int progress_list_match(const char *list, const char *separators, int max_items,
                        const char *text)
{
    if (list == nullptr || text == nullptr)
        return 0;
    const char *p = list;
    for (int items = 0; items < max_items; items++) {
        p += strspn(p, separators);
        size_t n = strcspn(p, separators);
        if (n == 0)
            break;
        if (strncasecmp(text, p, n) == 0)
            return 1;
        p += n;
    }
    return 0;
}

// The part after the last dot is what counts: "a.tar.gz" is looked up as "gz". A name without a
// dot, or no name, gives 0, while -1 is kept for a missing list.
int progress_ext_listed(const UrlRecord *url, const char *list)
{
    if (list == nullptr)
        return -1;
    const char *name = url != nullptr ? url->file_name : nullptr;
    const char *dot = name != nullptr ? strrchr(name, '.') : nullptr;
    if (dot == nullptr)
        return 0;
    return progress_list_match(list, EXT_SEPARATORS, 127, dot + 1);
}

// An empty option gives -1, so callers have to compare with 1 rather than test for non-zero.
int progress_agent_listed(const char *user_agent)
{
    if (user_agent == nullptr || user_agent[0] == '\0')
        return 0;
    return option_list_match(CONFIG_REFRESH_USER_AGENTS, AGENT_SEPARATORS, 31, user_agent);
}

// Returns 1 for the refresh type, 0 against it and -1 when one of the three lists is empty.
// Skipped extensions beat listed ones, and the content type is consulted last; a response without
// one qualifies.
int progress_type_qualifies(const ProgressInputs *in)
{
    int skip = ext_option_listed(in->url, CONFIG_REFRESH_SKIP_FILE_EXTENSIONS);
    int listed = ext_option_listed(in->url, CONFIG_REFRESH_FILE_EXTENSIONS);
    std::string types = config_text(CONFIG_REFRESH_SKIP_CONTENT_TYPES);
    int rc;
    if (skip < 0 || listed < 0 || types.empty())
        rc = -1;
    else if (skip == 1)
        rc = 0;
    else if (listed == 1)
        rc = 1;
    else if (in->response_line == nullptr ||
             http_header_find(in->response_line, "Content-Type:") == nullptr ||
             http_header_get(in->response_line, "Content-Type:") != 0 ||
             in->response_line->header_value == nullptr)
        rc = 1;
    else
        rc = progress_list_match(types.c_str(), EXT_SEPARATORS, 63,
                                 in->response_line->header_value)
                 ? 0
                 : 1;
    return rc;
}

int keepalive_mode_decide(const ProgressInputs *in)
{
    if (option(CONFIG_REFRESH_INTERVAL, in->view) >= 1 ||
        option(CONFIG_REDIRECT_INTERVAL, in->view) >= 1) {
        if (!(in->ftp_request && option(CONFIG_FTP_PROGRESS_DISABLE, nullptr) != 0))
            return KEEPALIVE_PROGRESS;
    }
    return fallback_mode(in->view);
}

// Returns 0 while waiting, when the object already exists and after the first message went out;
// p->download is still null only in the waiting case. -2 means a fallback mode was set, -1 a
// failure with the mode set to none.
int progress_start(DownloadProgress *p, const ProgressInputs *in, time_t start_time,
                   int initial_status)
{
    if (p->download != nullptr)
        return 0;
    PolicyView *view = in->view;
    uint64_t expected;
    uint64_t received;
    if (in->ftp_direct) {
        expected = in->ftp_expected;
        received = in->ftp_received;
    } else {
        const BodyStore *b = in->body;
        // The sizes are unsigned, so the subtraction is done only when size is the larger: 5000
        // stored with a start offset of 200 gives 4800, but 100 with 200 gives 0. With 15200 bytes
        // remaining, the 4800 make 20000 expected.
        received = b != nullptr && b->size > b->start_offset ? b->size - b->start_offset : 0;
        expected = in->by_length ? received + in->length_remaining : 0;
    }
    long redirect = option(CONFIG_REDIRECT_INTERVAL, view);
    long refresh = option(CONFIG_REFRESH_INTERVAL, view);
    time_t now = time(nullptr);
    // The smaller interval starts the wait. With redirect 0 and refresh 15 the timer is due at
    // once, which only brings the type decision forward; the delay of the chosen type is applied
    // below.
    if (p->timer == 0)
        p->timer = (long)start_time + (redirect < refresh ? redirect : refresh);
    if (now < p->timer)
        return 0;

    if (p->state == 0) {
        long delay;
        if (refresh >= 1 && in->user_agent != nullptr && progress_agent_listed(in->user_agent) == 1) {
            p->state = PROGRESS_TYPE_REFRESH;
            long threshold = option(CONFIG_PROGRESS_FILESIZE_THRESHOLD, nullptr);
            // An unknown size is 0 and so within the threshold. A download above a non-zero
            // threshold gets the refresh type without the lists being asked.
            if (threshold == 0 || expected <= (uint64_t)threshold) {
                int q = progress_type_qualifies(in);
                if (q < 1) {
                    if (q < 0)
                        log_msg(5, KSLOG_INFO, MSG_UNDECIDED, 0);
                    p->state = PROGRESS_TYPE_REDIRECT;
                    p->mode = fallback_mode(view);
                    return -2;
                }
            }
            long d = option(CONFIG_REFRESH_DELAY, nullptr);
            delay = refresh > d ? refresh : d;
        } else {
            p->state = PROGRESS_TYPE_REDIRECT;
            delay = redirect;
        }
        // Counted from start_time, so time already waited is credited: started at 1000 with a
        // delay of 15, a call at 1015 goes straight on, while one at 1010 returns and a later call
        // resumes with the type set.
        p->timer = (long)start_time + delay;
        if (now < p->timer)
            return 0;
    }
    if (p->state == PROGRESS_TYPE_REDIRECT && redirect < 1) {
        log_msg(5, KSLOG_DEBUG, MSG_NO_REDIRECT, 1, KSMRES_INT, (int)redirect);
        p->mode = fallback_mode(view);
        return -2;
    }
    ProgressObject *o = progress_new(in->url, expected, view);
    if (o == nullptr) {
        log_msg(5, KSLOG_ERROR, MSG_INIT_FAILED, 0);
        p->mode = KEEPALIVE_NONE;
        return -1;
    }
    p->download = o;
    log_msg(5, KSLOG_DEBUG, MSG_INITIALIZED, 0);
    log_msg(5, KSLOG_DEBUG, p->state == PROGRESS_TYPE_REFRESH ? MSG_REFRESH : MSG_REDIRECT, 0);
    progress_set_type(o, p->state);
    progress_set_status(o, initial_status);
    progress_set_received(o, received);
    if (p->state == PROGRESS_TYPE_REFRESH && in->ftp_request &&
        option(CONFIG_PROGRESS_USE_REDIRECT, nullptr) != 0 && in->user_agent != nullptr &&
        strncasecmp(in->user_agent, "Opera", 5) == 0) {
        // One message counted as sent, and redirects turned off, make the sender choose the
        // refresh page for the very first message.
        progress_set_sent_count(o, 1);
        progress_set_no_redirect(o, 1);
    }
    if (progress_register(o) != 0) {
        log_msg(5, KSLOG_ERROR, MSG_INSERT_FAILED, 0);
        p->mode = KEEPALIVE_NONE;
        return -1;
    }
    log_msg(5, KSLOG_DEBUG, MSG_INSERTED, 0);
    // Both modes are closing ones, so the head carries no Content-Length and the end of the
    // connection ends the body. The close after sending belongs to this choice.
    progress_set_connection_mode(o, in->connection_token == 3 || in->connection_token == 4
                                        ? PROGRESS_CONN_PROXY_CLOSE
                                        : PROGRESS_CONN_CLOSE);
    Socket *sock = in->client != nullptr && in->client->connection != nullptr
                       ? in->client->connection->socket
                       : nullptr;
    const char *address = sock != nullptr ? sock->address_text : "";
    if (sock == nullptr || progress_send_message(o, sock, 0) != 0) {
        log_msg(5, KSLOG_ERROR, MSG_SEND_FAILED, 1, KSMRES_STRING, address);
        p->mode = KEEPALIVE_NONE;
        return -1;
    }
    log_msg(5, KSLOG_DEBUG, MSG_SENT, 1, KSMRES_STRING, address);
    endpoint_close_final(in->client);
    return 0;
}
