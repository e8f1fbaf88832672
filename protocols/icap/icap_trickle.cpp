/* ICAP trickling: scanned parts of a held RESPMOD body sent in slices while the rest arrives, and the progress callback of the final scan. */
#include "protocols/icap/icap.h"

#include <stdio.h>
#include <time.h>

#include "daemon/core/config.h"
#include "daemon/core/control.h"
#include "protocols/icap/icap_messages.h"
#include "scanner/scan_job.h"

namespace {

/* Sends a slice of at most limit bytes. 0, or -1. */
int send_slice(IcapSession *s, BodyStore *store, uint64_t limit, uint32_t now)
{
    uint64_t n = icap_send_body_chunked(s, store, limit);
    // UINT64_MAX marks a failed send, so it is caught before n reaches the counters; adding it to
    // trickled would corrupt every later offset calculation.
    if (n == UINT64_MAX) {
        log_msg(4, KSLOG_ERROR, ICAP_MSG_TRICKLE_SEND_FAILED, 1, KSMRES_ULONG,
                static_cast<unsigned long>(limit));
        return -1;
    }
    s->trickled += n;
    // releasable is the scanned part still unsent; it stops at zero because an unsigned
    // subtraction would wrap to a huge allowance.
    s->releasable = s->releasable > n ? s->releasable - n : 0;
    log_msg(5, KSLOG_DEBUG, ICAP_MSG_TRICKLED, 1, KSMRES_ULONG, static_cast<unsigned long>(n));
    s->last_send = now;
    return 0;
}

/* Starts the answer with its heads. 0 when they went out, 1 when the request must be
 * answered whole instead (a URL block or a partial response), -1 on an error. */
int start_answer(IcapSession *s)
{
    // Decided before anything is sent, so on 1 the caller is still free to give a different
    // answer.
    if (icap_url_filter()->decide(s->url_result) != 0 || icap_partial_response(s->request))
        return 1;
    if (icap_respmod(s) != 0) {
        log_msg(4, KSLOG_ERROR, ICAP_MSG_RESPMOD_FAILED, 0);
        return -1;
    }
    if (icap_send_response_head(s, 0) != 0) {
        log_msg(4, KSLOG_ERROR, ICAP_MSG_BUILD_RESPONSE_HEAD_FAILED, 0);
        return -1;
    }
    if (icap_send_response(s) != 0) {
        log_msg(4, KSLOG_ERROR, ICAP_MSG_SEND_RESPONSE_FAILED, 0);
        return -1;
    }
    // Set only once all three steps have succeeded; later calls use it to avoid sending the heads
    // twice.
    s->head_sent = 1;
    return 0;
}

/* Scans the held part of the body. 0 when it is clean (its result cleared), 1 when it
 * is blocked, -1 when the scan failed. */
int scan_part(IcapSession *s, uint32_t kind, uint64_t held)
{
    log_msg(4, KSLOG_DEBUG, ICAP_MSG_TRICKLE_SCANNED, 1, KSMRES_ULONG,
            static_cast<unsigned long>(held));
    int rc = icap_scan_body(s, kind);
    if (rc < 0) {
        log_msg(3, KSLOG_ERROR, ICAP_MSG_SCAN_PART_FAILED, 0);
        scan_result_clear(s->scan);
        return -1;
    }
    icap_log_scan_outcome(s, rc, ICAP_MSG_PART_ALERT, ICAP_MSG_PART_BLOCKED, ICAP_MSG_PART_OK);
    // A blocking result is left in s->scan, unlike the failed and passed cases, which clear it.
    if (s->scan->blocked)
        return 1;
    scan_result_clear(s->scan);
    return 0;
}

} // namespace

uint64_t icap_held_bytes(const BodyStore *store)
{
    // Without the size check the unsigned difference would wrap when the start offset lies past
    // the end.
    if (store == nullptr || store->size < store->start_offset)
        return 0;
    return store->size - store->start_offset;
}

// Returns 0 when a slice went out or nothing is due, 1 when the body is blocked or must be
// answered whole, and -1 on an error. R bytes at the end of the held data are kept back, and T
// caps one slice.
int icap_trickle(IcapSession *s)
{
    IcapRequest *r = s->request;
    IcapEntity *e = icap_current_entity(r);
    if (e == nullptr)
        return -1;
    BodyStore *store = e->kind == ICAP_ENTITY_RES_BODY   ? r->res_body
                       : e->kind == ICAP_ENTITY_REQ_BODY ? r->req_body
                                                         : nullptr;
    if (store == nullptr || store->complete || s->keepalive_interval == 0)
        return 0;
    uint64_t T = static_cast<uint64_t>(config_get_number(CONFIG_TRICKLE_DATA_SIZE, nullptr));
    uint64_t R = static_cast<uint64_t>(config_get_number(CONFIG_RESERVE_DATA_SIZE, nullptr));
    if (T == 0)
        T = 1;
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    uint64_t held = icap_held_bytes(store);
    // Once body bytes have gone out, only the interval since the last send sets the pace; the
    // thresholds below apply to the first slice alone.
    if (s->trickled > 0) {
        if (now - s->last_send < s->keepalive_interval)
            return 0;
    } else {
        if (s->next_trickle == 0) {
            // With more entities after this one, zeroing the interval turns trickling off for
            // later calls too.
            if (r->entity_index + 1 < r->entity_count) {
                s->keepalive_interval = 0;
                return 0;
            }
            uint32_t delay = static_cast<uint32_t>(
                config_get_number(CONFIG_TRICKLE_KEEPALIVE_DELAY, nullptr));
            s->next_trickle = s->last_send + (delay != 0 ? delay : s->keepalive_interval);
        }
        // held < R is tested before held - R, which would otherwise wrap.
        if (now < s->next_trickle || held < ICAP_TRICKLE_THRESHOLD || held < R || held - R < T)
            return 0;
    }
    // Enough scanned data is left for a full slice, so no new scan is needed.
    if (s->releasable >= T)
        return send_slice(s, store, T, now);
    if (held < s->trickled + R)
        return 0;
    // With held 10000, trickled 1000, R 4000 and T 1024, 5000 bytes are available and amount is
    // cut to 1024. After the scan releasable is 5000, and sending the full slice leaves 3976,
    // enough for three more without a scan.
    uint64_t amount = held - s->trickled - R;
    if (amount > T)
        amount = T;
    if (amount == 0)
        return 0;

    int rc = scan_part(s, e->kind, held);
    if (rc < 0)
        return -1;
    if (rc > 0) {
        // Part of the body has already reached the client, so the connection is reset instead of
        // being answered normally.
        if (s->trickled > 0) {
            log_msg(2, KSLOG_WARNING, ICAP_MSG_ALREADY_TRICKLED, 1, KSMRES_ULONG,
                    static_cast<unsigned long>(s->trickled));
            sock_reset(s->client, 0);
        }
        return 1;
    }
    s->releasable = held - s->trickled - R;
    // The heads may be out with no body bytes sent, as icap_start_waiting_answer leaves them.
    if (s->trickled > 0 || s->head_sent)
        return send_slice(s, store, amount, now);
    rc = start_answer(s);
    if (rc != 0)
        return rc;
    return send_slice(s, store, amount, now);
}

// Sends only the heads, after a passed scan, and leaves the body to later slices. Returns 0 also
// when there is nothing to start.
int icap_start_waiting_answer(IcapSession *s)
{
    IcapRequest *r = s->request;
    IcapEntity *e = icap_current_entity(r);
    if (e == nullptr || e->kind != ICAP_ENTITY_RES_BODY || r->res_body == nullptr ||
        r->res_body->complete || s->head_sent || s->trickled > 0)
        return 0;
    BodyStore *store = r->res_body;
    uint64_t held = icap_held_bytes(store);
    if (held <= ICAP_HOLD_THRESHOLD)
        return 0;
    /* A URL block or a partial response is answered whole, without a scan. */
    if (icap_url_filter()->decide(s->url_result) != 0 || icap_partial_response(r))
        return 1;
    int rc = scan_part(s, ICAP_ENTITY_RES_BODY, held);
    if (rc != 0)
        return rc;
    uint64_t R = static_cast<uint64_t>(config_get_number(CONFIG_RESERVE_DATA_SIZE, nullptr));
    // Nothing has been trickled yet, so only the reserve is subtracted.
    s->releasable = held > R ? held - R : 0;
    return start_answer(s);
}

// Starts the answer on the first call that finds enough held data, then sends one byte per call.
// It checks no interval, so the caller sets the pace.
int icap_hold_keepalive(IcapSession *s)
{
    IcapRequest *r = s->request;
    IcapEntity *e = icap_current_entity(r);
    if (e == nullptr || e->kind != ICAP_ENTITY_RES_BODY || r->res_body == nullptr ||
        r->res_body->complete)
        return 0;
    BodyStore *store = r->res_body;
    uint64_t held = icap_held_bytes(store);
    if (held <= ICAP_HOLD_THRESHOLD)
        return 0;
    if (!s->head_sent)
        return icap_start_waiting_answer(s);
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    if (s->releasable == 0) {
        uint64_t R = static_cast<uint64_t>(config_get_number(CONFIG_RESERVE_DATA_SIZE, nullptr));
        // The extra 1 guarantees a byte to release: with trickled 10 and R 100, held 110 returns
        // here, while 111 gives releasable 1.
        if (held < s->trickled + R + 1)
            return 0;
        int rc = scan_part(s, ICAP_ENTITY_RES_BODY, held);
        if (rc != 0)
            return rc;
        s->releasable = held - s->trickled - R;
    }
    return send_slice(s, store, 1, now);
}

int icap_scan_progress(void *arg)
{
    IcapSession *s = static_cast<IcapSession *>(arg);
    // A stop request is checked first, so it returns -1 even without a session.
    if (g_stop.load(std::memory_order_relaxed) != 0)
        return -1;
    if (s == nullptr || s->keepalive_interval == 0)
        return 0;
    /* The final scan runs past the body: no entity to slice, so nothing is sent. */
    IcapEntity *e = icap_current_entity(s->request);
    if (e == nullptr || (e->kind != ICAP_ENTITY_RES_BODY && e->kind != ICAP_ENTITY_REQ_BODY))
        return 0;
    // Only result 1 becomes -1, since the body is then blocked or needs a whole answer.
    return icap_trickle(s) == 1 ? -1 : 0;
}
