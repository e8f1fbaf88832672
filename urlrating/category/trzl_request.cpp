/* Check items and their queues, the choice and sending of URL-check batches, and the
 * encrypted HTTP request that carries every request body to a category server. */
#include "urlrating/category/trzl.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace trzl {

// Moves check items through the queues and turns them into encrypted HTTP requests. sendbatch
// takes items from g.input into g.inflight, writes their URLs into one body and gives it to
// commnonblocking, which prepares for the answer and calls sendrequest to encrypt and send. A new
// batch is not started while g.inflight holds items. requeue empties that queue after a failure,
// sending items back to g.input or, once their tries are used up, to g.completed. An item has a
// single link field and so can be in one queue at a time.
enum { REQ_BUFFER = 65356 };

// The item owns its copy of the URL, and a null URL becomes an empty one. The id is stored as
// given and is not released by freeitem.
TRZLCheckItem *newitem(const char *url, void *id) {
    TRZLCheckItem *item = static_cast<TRZLCheckItem *>(tmalloc(sizeof(TRZLCheckItem)));
    if (!item) return nullptr;
    memset(item, 0, sizeof *item);
    item->valid = 1;
    item->url = tstrdup(url ? url : "");
    if (!item->url) {
        tfree(item);
        return nullptr;
    }
    item->id = id;
    item->tries = g.budget;
    return item;
}

// Does not unlink the item, so it must be out of its queue first. The caller's pointer is set to
// null.
void freeitem(TRZLCheckItem **item) {
    if (!item || !*item) return;
    TRZLCheckItem *it = *item;
    *item = nullptr;
    tfree(it->url);
    tfree(it);
}

// Overwrites the item's link, so an item still in another queue must be removed from there first.
int queueappend(TRZLQueue *queue, TRZLCheckItem *item) {
    if (!queue || !item) return -1;
    item->next = nullptr;
    if (queue->tail) queue->tail->next = item;
    else queue->head = item;
    queue->tail = item;
    return 0;
}

void queueremove(TRZLQueue *queue, TRZLCheckItem *item) {
    if (!queue || !item) return;
    TRZLCheckItem *prev = nullptr;
    for (TRZLCheckItem *it = queue->head; it; prev = it, it = it->next) {
        if (it != item) continue;
        if (prev) prev->next = it->next;
        else queue->head = it->next;
        // Removing the last item moves the tail back to its predecessor; for a sole item both head
        // and tail become null. An item that is not in the queue changes nothing.
        if (queue->tail == it) queue->tail = prev;
        it->next = nullptr;
        return;
    }
}

TRZLCheckItem *queuetake(TRZLQueue *queue) {
    TRZLCheckItem *item = queue->head;
    if (item) queueremove(queue, item);
    return item;
}

void queuefree(TRZLQueue *queue) {
    while (TRZLCheckItem *item = queuetake(queue)) freeitem(&item);
}

// Every item in flight loses one try. An item with 1 left drops to 0 and is completed with rc; one
// with 3 goes to the end of the input queue with 2 left, behind the items already waiting.
void requeue(int rc) {
    while (TRZLCheckItem *item = queuetake(&g.inflight)) {
        item->tries--;
        if (item->tries <= 0) {
            item->rc = rc;
            queueappend(&g.completed, item);
        } else {
            item->rc = 0;
            queueappend(&g.input, item);
        }
    }
}

// Returns 1 while an earlier batch is still in flight, 0 when the batch was sent or the queue was
// empty, and -1 on failure.
int sendbatch(void) {
    logmsg(2, "checking whether to send out queued items");
    if (g.inflight.head) {
        logmsg(2, "other requests still inflight");
        return 1;
    }
    if (!g.input.head) {
        logmsg(2, "nothing queued, nothing to send");
        return 0;
    }
    int count = 0;
    size_t total = 0;
    while (TRZLCheckItem *item = g.input.head) {
        if (!item->valid) {
            queueremove(&g.input, item);
            freeitem(&item);
            continue;
        }
        if (count + 1 > BATCH_MAX_URLS) break;
        size_t len = strlen(item->url);
        if (len + total > BATCH_MAX_CHARS) {
            // A URL that no longer fits waits for the next batch. If it is too long even for an
            // empty batch, it is cut in the item itself, since it would otherwise block the head
            // of the queue for good.
            if (count > 0) break;
            item->url[BATCH_MAX_CHARS - 1] = 0;
            len = BATCH_MAX_CHARS - 1;
        }
        count++;
        total += len;
        queueremove(&g.input, item);
        queueappend(&g.inflight, item);
        item->rc = 0;
        memset(&item->set, 0, sizeof item->set);
    }
    logmsg(2, "%d items selected to be sent out", count);

    const char *ticket = g.credential ? g.credential : "";
    /* Room for the header lines with the credential and for every URL line. */
    size_t size = total + 2 * (size_t)count + strlen(ticket) + 200;
    char *body = static_cast<char *>(tmalloc(size));
    if (!body) {
        logmsg(1, "ERROR out of memory");
        requeue(TRZL_RC_NOMEM);
        return -1;
    }
    memset(body, 0, size);

    int flag = 0;
    if (g.dbversion) {
        // Counts only requests made while g.dbversion is set. The flag goes out when the countdown
        // runs out, the 100th request after a reset, or earlier once g_now has advanced by 900.
        g.additionals_countdown--;
        long now = g_now();
        if (g.additionals_countdown <= 0 || now >= g.additionals_time + 900) {
            flag = 1;
            logmsg(2, "enforcing 'additionals' with the URL check request");
            g.additionals_countdown = 100;
            g.additionals_time = now;
        }
    }
    size_t used = 0;
    bool failed = false;
    int n = snprintf(body, size, "cmd=sgeturl\r\nticket=%s\r\nsession=%u\r\nadditionals=%d\r\n",
                     ticket, (unsigned)g.session, flag);
    if (n < 0 || (size_t)n >= size) failed = true;
    else used = (size_t)n;
    for (TRZLCheckItem *it = g.inflight.head; it && !failed; it = it->next) {
        n = snprintf(body + used, size - used, "%s\r\n", it->url);
        if (n < 0 || (size_t)n >= size - used) failed = true;
        else used += (size_t)n;
    }
    if (failed) {
        logmsg(1, "ERROR preparing the request");
        tfree(body);
        return -1;
    }
    // The body is an argument and not the format, because URLs often contain percent signs.
    // commnonblocking formats it into its own buffer, so it can be freed right after the call.
    if (commnonblocking("%s", body) != 0) {
        logmsg(1, "ERROR sending out the request");
        tfree(body);
        logmsg(2, "trying to requeue 'in flight' items");
        requeue(TRZL_RC_SENDFAIL);
        return -1;
    }
    tfree(body);
    logmsg(2, "request sent out OK");
    return 0;
}

int commnonblocking(const char *fmt, ...) {
    logmsg(2, "HTTP communication (nonblocking, to [unknown])");
    if (!fmt || !*fmt || !g.send_fn) return -1;
    // Buffer and parser are made ready before anything is sent, so a failure here leaves no
    // request on its way.
    if (prepbuffer(RECV_PREP) != 0) {
        logmsg(1, "failed to prepare the message buffer");
        return -1;
    }
    if (!prepparser()) {
        logmsg(1, "failed to prepare the HTTP parser");
        return -1;
    }
    char *text = static_cast<char *>(tmalloc(REQ_BUFFER));
    if (!text) return -1;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, REQ_BUFFER, fmt, ap);
    va_end(ap);
    // A result of REQ_BUFFER or more means the text was cut; it is refused rather than sent
    // incomplete.
    if (n < 0 || n >= REQ_BUFFER) {
        tfree(text);
        return -1;
    }
    // Address and port 0 leave the choice to the select_server callback; sameserver passes the
    // zeros on to send_fn.
    int rc = sendrequest(0, 0, text, n);
    tfree(text);
    logmsg(2, "HTTP request sent, rc[%d]", rc);
    return rc == 0 ? 0 : -1;
}

int sendrequest(uint32_t addr, uint16_t port, const char *body, int len) {
    logmsg(3, "shall send HTTP request to [0x%0X:%d]", addr, port);
    // Preset with the given values, so a callback that writes nothing leaves the target as it was.
    uint32_t daddr = addr;
    uint16_t dport = port;
    TRZLSelectServerFn select = g_settings.select_server ? g_settings.select_server : sameserver;
    select(addr, port, &daddr, &dport);
    char prefix[29] = "";
    if (g_settings.use_proxy)
        snprintf(prefix, sizeof prefix, "http://%d.%d.%d.%d:%d", (int)(daddr >> 24),
                 (int)((daddr >> 16) & 0xff), (int)((daddr >> 8) & 0xff), (int)(daddr & 0xff),
                 (int)dport);
    logmsg(3, "peer addr [0x%0X:%d], url prefix [%s]", daddr, dport,
           prefix[0] ? prefix : "<none>");
    if (!g.send_fn || !body) return -1;
    unsigned char *enc = static_cast<unsigned char *>(tmalloc(REQ_BUFFER));
    if (!enc) return -1;
    logmsg(3, "encrypting input [%d at %p] into [%p]", len, (const void *)body, (void *)enc);
    int enclen = -1;
    // Bodies of up to 65343 bytes are encrypted; a longer one leaves enclen at -1 and ends in the
    // failure branch below.
    if (len < REQ_BUFFER - 12)
        enclen = aesencrypt(&g.rdkey, reinterpret_cast<const unsigned char *>(body), len, enc);
    logmsg(3, "encryption returned [%d]", enclen);
    if (enclen <= 0) {
        logmsg(1, "encryption of HTTP request failed");
        tfree(enc);
        return -1;
    }
    char *head = static_cast<char *>(tmalloc(REQ_BUFFER));
    if (!head) {
        tfree(enc);
        return -1;
    }
    // Content-Length is the encrypted size, not that of the plain body. Each line in extra_headers
    // must bring its own line end, because the closing line break here serves as the empty line
    // that ends the header.
    int hlen = snprintf(head, REQ_BUFFER,
                        "POST %s/?cid=%d HTTP/1.1\r\nHost: FilterServer\r\nAccept: */*\r\n"
                        "Content-Length: %d\r\nContent-Type: application/x-www-form-urlencoded"
                        "\r\n%s\r\n",
                        prefix, (int)g.customer_id, enclen,
                        g_settings.extra_headers ? g_settings.extra_headers : "");
    int rc = 0;
    if (hlen <= 0 || hlen > REQ_BUFFER - 1) {
        logmsg(1, "failed to create HTTP request header");
        rc = -1;
    } else if (g.send_fn(daddr, dport, head, hlen) != 0) {
        // Header and body go out in two calls, and the body is not tried once the header has
        // failed. All three branches fall through to the shared release of both buffers.
        logmsg(1, "failed to send the HTTP request header");
        rc = -1;
    } else if (g.send_fn(daddr, dport, enc, enclen) != 0) {
        logmsg(1, "failed to send the HTTP request body");
        rc = -1;
    } else {
        logmsg(2, "sent the HTTP request OK");
    }
    tfree(head);
    tfree(enc);
    return rc;
}

}  // namespace trzl
