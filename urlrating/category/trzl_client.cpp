/* The category-service client's caller-facing operations: start and shutdown, the key
 * file, queueing, cancelling and collecting checks, and the processing of received bytes
 * into finished checks. */
#include "urlrating/category/trzl.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#ifndef TARZEL_KEYFILE_KEY
// The build can define this as 32 hex digits; parsehex16 refuses text of another length or with
// other characters. TRZL_SetKeyFileKey can set a key at run time instead.
#define TARZEL_KEYFILE_KEY ""
#endif

namespace trzl {

// The single client state shared by all functions here. They take no lock, so calls into the
// client must not overlap.
TRZLClient g;

static long wallclock(void) { return (long)time(nullptr); }
// Time is read through this pointer, so another clock can be put in its place. It drives the age
// limit of the cache.
long (*g_now)(void) = wallclock;

// Picks the allocator at call time. A block must be released while the matching free callback is
// still set, which is why finalize clears the callbacks only after its releases.
void *tmalloc(size_t size) {
    return g.malloc_fn ? g.malloc_fn(size) : malloc(size);
}

void tfree(void *block) {
    if (!block) return;
    if (g.free_fn) g.free_fn(block);
    else free(block);
}

char *tstrdup(const char *text) { return text ? strdup(text) : nullptr; }

/* ---- key file ---- */

namespace {

unsigned char g_filekey[16];
int g_filekey_state; /* 0: not looked at, 1: set, -1: none */

// Checks all the digits before it writes, so a refused text leaves out as it was.
bool parsehex16(const char *hex, unsigned char out[16]) {
    if (!hex || strlen(hex) != 32) return false;
    for (int i = 0; i < 32; i++)
        if (!isxdigit((unsigned char)hex[i])) return false;
    for (int i = 0; i < 16; i++) out[i] = (unsigned char)hexbyte(hex[2 * i], hex[2 * i + 1]);
    return true;
}

}  // namespace

// Tells whether a key for the key file is there. The build's key is parsed on the first call only;
// a key set earlier through TRZL_SetKeyFileKey has already changed the state and so takes
// precedence.
int keyfilekey_set(void) {
    if (g_filekey_state == 0)
        g_filekey_state = parsehex16(TARZEL_KEYFILE_KEY, g_filekey) ? 1 : -1;
    return g_filekey_state == 1;
}

// Decrypts the key file and fills the product ID, customer number and communication key in g.
// Returns 1 on success and 0 on failure. The plain record has 4 bytes of ID, 4 of little-endian
// number and 32 of key, 40 in all, so 48 encrypted bytes leave 8 for padding.
int loadkeyfile(const char *path) {
    if (!path || !*path || !keyfilekey_set()) {
        g.last_error = TRZL_RC_KEYFILE;
        return 0;
    }
    FILE *f = fopen(path, "rb");
    if (!f) return 0;
    unsigned char raw[48];
    size_t n = fread(raw, 1, sizeof raw, f);
    fclose(f);
    // A shorter file is refused; bytes after the first 48 are not read.
    if (n < sizeof raw) {
        g.last_error = TRZL_RC_KEYFILE;
        return 0;
    }
    unsigned char plain[48];
    // rdkey is borrowed here for the file's own key and gets its lasting value further down.
    aessetkey(g_filekey, 128, &g.rdkey);
    int len = aesdecrypt(&g.rdkey, raw, (int)sizeof raw, plain);
    /* The record needs 40 bytes; a longer padding leaves it short. */
    if (len < 40) {
        g.last_error = TRZL_RC_KEYFILE;
        return 0;
    }
    fromlittleendian(plain + 4, 4);
    uint32_t cid;
    memcpy(&cid, plain + 4, 4);
    // The ID has no terminator in the record, and the requests print it as a string.
    memcpy(g.prodid, plain, 4);
    g.prodid[4] = 0;
    g.customer_id = cid;
    memcpy(g.commkey, plain + 8, 32);
    // From here on rdkey holds the communication key, with which receivedata decrypts answers.
    aessetkey(g.commkey, 256, &g.rdkey);
    memset(plain, 0, sizeof plain);
    return 1;
}

/* ---- start and shutdown ---- */

namespace {

/* NULL allocation and release callbacks stand for the C library's malloc and free. */
void setcallbacks(int level, TRZLMallocFn alloc_fn, TRZLFreeFn free_fn, TRZLSendFn send_fn,
                  TRZLLogFn log_fn, TRZLLogvFn logv_fn, TRZLRecvFn recv_fn,
                  TRZLResolveFn resolve_fn) {
    g.loglevel = level;
    g.malloc_fn = alloc_fn;
    g.free_fn = free_fn;
    g.send_fn = send_fn;
    g.log_fn = log_fn;
    g.logv_fn = logv_fn;
    g.recv_fn = recv_fn;
    g.resolve_fn = resolve_fn;
}

}  // namespace

// Releases all that the client holds. A failed initialize calls it too, so it must cope with a
// state that was built only in part.
void finalize(void) {
    logmsg(2, "finalize() called");
    logmsg(3, "releasing input queue");
    queuefree(&g.input);
    logmsg(3, "releasing inflight queue");
    queuefree(&g.inflight);
    logmsg(3, "releasing completed queue");
    queuefree(&g.completed);
    logmsg(3, "releasing cache");
    cacherelease();
    freecategories();
    logmsg(3, "releasing receive buffer");
    freebuffer();
    tfree(g.dbversion);
    g.dbversion = nullptr;
    tfree(g.credential);
    g.credential = nullptr;
    logmsg(2, "finalize() done (modulo voiding the callbacks)");
    // Must follow the releases and log lines above: tfree looks up free_fn on each call, and
    // blocks from the caller's allocator must go back to the caller's release function.
    setcallbacks(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    g.ready = 0;
    g.budget = 0;
    g.additionals_countdown = 0;
    g.additionals_time = 0;
}

namespace {

// Cuts in place, so the strings passed in are changed.
void trimright(char *s) {
    size_t n = strlen(s);
    while (n > 0 && strchr(" \t\n\v\f\r", s[n - 1])) s[--n] = 0;
}

/* Splits "host[:port]" at its last colon; port 80 without one. */
bool splitspec(const char *spec, char *host, size_t hostsize, uint16_t *port) {
    const char *colon = strrchr(spec, ':');
    size_t hlen = colon ? (size_t)(colon - spec) : strlen(spec);
    unsigned long p = 80;
    if (colon) {
        const char *num = colon + 1;
        char *end = nullptr;
        errno = 0;
        // Asking for a digit first keeps out the signs and blanks that strtoul would accept.
        if (!isdigit((unsigned char)*num)) return false;
        // Base 0 also accepts other notations: "0x50" is port 80, and "010" is octal and so port
        // 8.
        p = strtoul(num, &end, 0);
        if (end == num || *end || errno == ERANGE || p < 1 || p > 65535) return false;
    }
    // The host must not be empty and must leave room for its terminator. The port is written only
    // after this check, so a refused spec leaves it untouched.
    if (hlen == 0 || hlen >= hostsize) return false;
    memcpy(host, spec, hlen);
    host[hlen] = 0;
    *port = (uint16_t)p;
    return true;
}

// Needs the resolve callback in g, which must return 0 for success. Host names can have up to 255
// characters.
bool resolvespec(const char *spec, uint32_t *addr, uint16_t *port) {
    char host[256];
    return splitspec(spec, host, sizeof host, port) && g.resolve_fn(host, addr) == 0;
}

// Brings the client up in steps, each of which runs only while ok holds: receive buffer, key file,
// server list, categories, cache. The key file has to come before the first request, because its
// product ID is sent along. A failure in these steps ends in finalize, so nothing half-built stays
// behind.
int initialize(const char *keyfile, const char *credential, int session_old,
               TRZLServerSpec *servers_old, int cache_size, int log_level, int *session_new,
               TRZLServerSpec **servers_new, TRZLMallocFn alloc_fn, TRZLFreeFn free_fn,
               TRZLSendFn send_fn, TRZLLogFn log_fn, TRZLLogvFn logv_fn, TRZLRecvFn recv_fn,
               TRZLResolveFn resolve_fn) {
    // Logs straight through the parameter, as logmsg depends on callbacks that are not in g yet.
    if (log_level > 1 && log_fn) {
        log_fn("initialize() called (callbacks not yet set)");
        if (log_level > 2) {
            log_fn("initialize() parameters");
            log_fn("  idfile [%s]", keyfile ? keyfile : "<NULL>");
            log_fn("  session old [%d], new [%p][%d]", session_old, (void *)session_new,
                   session_new ? *session_new : 0);
            log_fn("  servers old [%p]", (void *)servers_old);
            for (TRZLServerSpec *s = servers_old; s; s = s->next)
                log_fn("    spec[%s], next[%p]", s->spec ? s->spec : "<NULL>", (void *)s->next);
            log_fn("  servers new [%p]", (void *)servers_new);
            log_fn("  cache[%d], loglevel[%d]", cache_size, log_level);
            log_fn("  malloc[%p], free[%p]", (void *)alloc_fn, (void *)free_fn);
            log_fn("  send[%p], log[%p], logv[%p]", (void *)send_fn, (void *)log_fn,
                   (void *)logv_fn);
            log_fn("  recv[%p], gethost[%p]", (void *)recv_fn, (void *)resolve_fn);
        }
    }
    // Changes the caller's own strings, and does so even if the check below fails.
    for (TRZLServerSpec *s = servers_old; s; s = s->next)
        if (s->spec) trimright(s->spec);
    // All seven callbacks are required. This return comes before g is changed, so it needs no
    // cleanup.
    if (!alloc_fn || !free_fn || !send_fn || !log_fn || !logv_fn || !recv_fn || !resolve_fn) {
        if (log_level > 0 && log_fn) log_fn("initialize() parameter check failed");
        return TRZL_RC_FAILED;
    }
    setcallbacks(log_level, alloc_fn, free_fn, send_fn, log_fn, logv_fn, recv_fn, resolve_fn);

    bool ok = true;
    logmsg(2, "preparing receive buffer");
    if (prepbuffer(RECV_PREP) != 0) ok = false;
    if (ok) {
        logmsg(2, "preparing queues");
        g.input = g.inflight = g.completed = TRZLQueue{nullptr, nullptr};
        logmsg(2, "getting communication key");
        if (!loadkeyfile(keyfile)) {
            logmsg(1, "failed to get communication key");
            ok = false;
        }
    }
    uint32_t addr = 0;
    uint16_t port = 0;
    if (ok) {
        logmsg(2, "getting old server to initiate communication");
        TRZLServerSpec *old = servers_old;
        char *answer = nullptr;
        // Tries the old servers in turn until one sends an answer. One that does not resolve is
        // skipped, and one that gives no answer is followed by the next. An empty spec ends the
        // list early. Afterwards addr and port belong to the server that answered.
        while (ok && !answer) {
            bool found = false;
            for (; old; old = old->next) {
                if (!old->spec || !old->spec[0]) break;
                if (resolvespec(old->spec, &addr, &port)) {
                    found = true;
                    break;
                }
            }
            if (!found) {
                logmsg(1, "need at least one \"old\" server spec to start communication");
                ok = false;
                break;
            }
            logmsg(2, "getting list of servers");
            if (!servers_new) {
                ok = false;
                break;
            }
            answer = commblocking(addr, port, "cmd=getserverlist\r\nticket=%s\r\n", g.prodid);
            old = old->next;
        }
        if (ok) {
            *servers_new = parseservers(answer);
            int count = 0;
            for (TRZLServerSpec *s = *servers_new; s; s = s->next) count++;
            // Counts the servers as received, before rateservers works on the list.
            g.budget = count;
            if (rateservers(servers_new) != 0) ok = false;
        }
    }
    if (ok) {
        TRZLServerSpec *first = *servers_new;
        uint32_t a;
        uint16_t p;
        // The first server of the rated list takes over only if its spec names a port and
        // resolves. Otherwise the old server that answered is used for the category request too.
        if (first && first->spec && strchr(first->spec, ':') && resolvespec(first->spec, &a, &p)) {
            addr = a;
            port = p;
        }
        if (credential && *credential) {
            g.credential = tstrdup(credential);
            if (!g.credential) ok = false;
        }
        /* The session number belongs to the credential; the caller's is kept as it is. */
        g.session = session_old;
        if (session_new) *session_new = g.session;
    }
    if (ok) {
        char *answer = commblocking(addr, port, "cmd=getcat\r\nPK=%s\r\n", g.prodid);
        if (!answer || parsecategories(answer) != 0) ok = false;
    }
    if (ok) {
        logmsg(2, "initializing URL check cache");
        // The result is not checked: without memory the capacity stays 0, lookups miss, and the
        // client works without a cache.
        cachecreate(cache_size);
        g.last_clear = g_now();
    }
    logmsg(3, "initialization done, ok [%d]", ok ? 1 : 0);
    if (ok) {
        logmsg(2, "initialize() successfully done");
        return 0;
    }
    logmsg(1, "initialization failed, cleaning up");
    finalize();
    return TRZL_RC_FAILED;
}

// Marks items instead of removing them. An item in flight must keep its place, because readanswer
// matches sections to items by position; TRZL_GetQueryResult drops the marked ones later. The item
// given as except is spared.
void invalidateid(void *id, const TRZLCheckItem *except) {
    TRZLQueue *queues[3] = {&g.input, &g.inflight, &g.completed};
    for (TRZLQueue *q : queues)
        for (TRZLCheckItem *it = q->head; it; it = it->next)
            if (it->id == id && it != except) it->valid = 0;
}

// Sets just the return code; the items stay queued until receivedata moves them to the completed
// queue.
void failinflight(int rc) {
    for (TRZLCheckItem *it = g.inflight.head; it; it = it->next) it->rc = rc;
}

}  // namespace

/* ---- answer processing ---- */

void receivedata(const char *data, int len) {
    logdump(3, "receivedata() got something", 2, data, len);
    // A length of 0 stands for the end of the connection. There are three ways out: an error puts
    // the batch back into the input queue, an incomplete response waits for more data, and a
    // complete one is decrypted, read into the waiting items and followed by the next batch.
    bool ok = true;
    TRZLRecvBuffer *b = g.recvbuf;
    if (len > 0) {
        if (growbuffer(len) != 0) {
            logmsg(1, "could not adjust receive buffer");
            ok = false;
        } else {
            memcpy(b->data + b->used, data, (size_t)len);
            b->used += len;
            if (parseprogress() != 0) {
                logmsg(1, "HTTP parse state broken");
                ok = false;
            }
        }
    }
    logmsg(3, "checking HTTP parse state");
    TRZLHttpParser *p = b ? b->parser : nullptr;
    if (!p) ok = false;
    if (len <= 0 && ok) {
        // With this setting, a close before the first byte is not an error, and the function goes
        // on as for an incomplete response.
        if (g_settings.ignore_early_eof && b->used == 0) {
            logmsg(2, "EOF at the very start of receiving, ignored");
        } else {
            logmsg(3, "EOF from remote server (or timeout?)");
            // A close is acceptable only if a valid response with status 200 had already been
            // parsed to its end.
            if (!(p->valid && p->state == HTTP_FINISHED && p->status == 200 &&
                  !(p->flags & HTTPF_INVALIDATED))) {
                logmsg(1, "HTTP status invalid at EOF");
                ok = false;
            }
        }
    }
    if (ok && p->state == HTTP_FINISHED) {
        logmsg(2, "HTTP response finished");
        if (!(p->valid && p->status == 200 && !(p->flags & HTTPF_INVALIDATED))) {
            logmsg(1, "HTTP status invalid at response end");
            ok = false;
        }
    }
    if (!ok) {
        logmsg(1, "communication, resource or protocol error, invalidating batched jobs");
        logmsg(2, "moving 'in flight' items back to the 'input' queue, to have their check "
                  "repeated (later?)");
        // Errors up to here concern the transport, so the items are put back to be asked again.
        // Errors after this block are written into the items, which then complete as failed.
        requeue(TRZL_RC_COMMFAIL);
        logmsg(2, "shutting down remote connection");
        // A send without address and data asks the caller to close the connection.
        if (g.send_fn) g.send_fn(0, 0, nullptr, 0);
        return;
    }
    if (p->state != HTTP_FINISHED) {
        logmsg(3, "HTTP response incomplete, keep receiving");
        return;
    }
    logmsg(2, "HTTP response complete, ok [%d]", 1);

    char *text = b->data + p->body;
    int bodylen = p->content_length;
    // Rounds up to a multiple of 64 with at least one byte to spare: a body of 63 bytes gets 64,
    // and one of 64 or 100 gets 128.
    size_t worksize = (size_t)(bodylen + 64) / 64 * 64;
    unsigned char *work = static_cast<unsigned char *>(tmalloc(worksize));
    if (!work) {
        ok = false;
        failinflight(TRZL_RC_NOMEM);
    } else {
        logmsg(3, "decoding HTTP response");
        int plain = aesdecrypt(&g.rdkey, reinterpret_cast<unsigned char *>(text), bodylen, work);
        if (plain <= 0) {
            logmsg(1, "failed to decode HTTP response");
            ok = false;
            failinflight(TRZL_RC_COMMFAIL);
        } else {
            // The plain text is never longer than the encrypted body, so it fits in its place. The
            // terminator is needed by the string searches that follow.
            memcpy(text, work, (size_t)plain);
            text[plain] = 0;
        }
        tfree(work);
    }
    if (ok) {
        logmsg(3, "checking for valid response format");
        if (!strstr(text, "<Data>") && !strstr(text, "<data>")) {
            logmsg(1, "response format invalid");
            ok = false;
            failinflight(TRZL_RC_COMMFAIL);
        }
    }
    // This has to come before the answer is read: readanswer fills the cache through cachestore,
    // and clearing it afterwards would throw away the new entries.
    if (ok && g.dbversion) {
        const char *cursor = text;
        if (const char *el = findnamedtag(&cursor, "version")) {
            char dv[16];
            memset(dv, 0, sizeof dv);
            int got = namedattrstring(el, "dv", dv, sizeof dv);
            logmsg(2, "got DB version [%d][%s]", got, dv);
            if (got && raiseversion(dv) > 0) {
                logmsg(1, "invalidating cache");
                cacheclear();
            }
        }
    }
    if (ok) {
        logmsg(3, "getting category information from HTTP response");
        int n = 0;
        // Cancelled items are counted too, since the answer still has a section for each URL in
        // the batch.
        for (TRZLCheckItem *it = g.inflight.head; it; it = it->next) n++;
        // At least one cell, so that an empty queue does not ask for 0 bytes, for which an
        // allocator may return null. readanswer then refuses n = 0.
        size_t cells = (size_t)(n ? n : 1);
        const char **urls = static_cast<const char **>(tmalloc(sizeof(char *) * cells));
        int **rcs = static_cast<int **>(tmalloc(sizeof(int *) * cells));
        TRZLCategorySet **sets =
            static_cast<TRZLCategorySet **>(tmalloc(sizeof(TRZLCategorySet *) * cells));
        if (!urls || !rcs || !sets) {
            ok = false;
            failinflight(TRZL_RC_NOMEM);
        } else {
            int i = 0;
            for (TRZLCheckItem *it = g.inflight.head; it; it = it->next, i++) {
                // The arrays point into the items, so readanswer writes the codes and categories
                // straight into them. The order must stay that of the queue.
                urls[i] = it->url;
                rcs[i] = &it->rc;
                sets[i] = &it->set;
            }
            if (readanswer(text, n, urls, rcs, sets) != 0) {
                logmsg(1, "failed to get category information");
                ok = false;
                failinflight(TRZL_RC_COMMFAIL);
            }
        }
        tfree(urls);
        tfree(rcs);
        tfree(sets);
        if (g.loglevel > 2 && g.log_fn) {
            logmsg(3, "done getting category information, ok [%d]", ok ? 1 : 0);
            for (TRZLCheckItem *it = g.inflight.head; it; it = it->next) {
                char hex[33];
                sethex(&it->set, hex);
                logmsg(3, "  item ID [%p], URL [%s], rc [%d], cat [%s], valid [%d]", it->id,
                       it->url, it->rc, hex, it->valid);
            }
        }
    }
    logmsg(3, "moving \"in flight\" to \"completed\"");
    // The queue is emptied whether or not the answer could be read. A cancelled item does not keep
    // a success code.
    while (TRZLCheckItem *item = queuetake(&g.inflight)) {
        if (!item->valid && item->rc == 0) item->rc = TRZL_RC_FAILED;
        queueappend(&g.completed, item);
    }
    if (ok) {
        logmsg(3, "rechecking \"input queue\" against updated cache");
        // The new entries may also answer waiting URLs, such as others on the same host; those
        // complete here without a request.
        TRZLCheckItem *it = g.input.head;
        while (it) {
            // Saved first, because moving the item to another queue changes its next pointer.
            TRZLCheckItem *next = it->next;
            if (it->valid && cachelookup(it->url, &it->set)) {
                logmsg(3, "cache hit for URL [%s] with ID [%p]", it->url, it->id);
                it->rc = 0;
                queueremove(&g.input, it);
                queueappend(&g.completed, it);
            }
            it = next;
        }
    }
    logmsg(3, "resetting receive status and HTTP parser");
    // text points into this buffer, so the reset waits until the answer has been used. It must
    // come before sendbatch so that the next response starts with an empty buffer and a fresh
    // parser.
    prepbuffer(RECV_PREP);
    prepparser();
    if (ok) {
        logmsg(3, "trying to send the next batch (WIP)");
        sendbatch();
    }
    logmsg(2, "receivedata() done, ok [%d]", ok ? 1 : 0);
}

}  // namespace trzl

using namespace trzl;

extern "C" {

// Has to be called before TRZL_Init to take effect there, as the key is used while the key file is
// loaded. Null clears the key and also keeps the one from the build from being used.
void TRZL_SetKeyFileKey(const unsigned char *key16) {
    if (key16) {
        memcpy(g_filekey, key16, 16);
        g_filekey_state = 1;
    } else {
        memset(g_filekey, 0, sizeof g_filekey);
        g_filekey_state = -1;
    }
}

int TRZL_Init(const char *keyfile, const char *credential, int session_old,
              TRZLServerSpec *servers_old, int cache_size, int log_level, int *session_new,
              TRZLServerSpec **servers_new, TRZLMallocFn alloc_fn, TRZLFreeFn free_fn,
              TRZLSendFn send_fn, TRZLLogFn log_fn, TRZLLogvFn logv_fn, TRZLRecvFn recv_fn,
              TRZLResolveFn resolve_fn) {
    if (log_level != 0 && log_fn) log_fn("TRZL_Init() called");
    // There is one client per process. A second start fails and leaves the running one alone;
    // after TRZL_Exit a new start is possible.
    if (g.ready) {
        logmsg(1, "TRZL_Init() done, rc %d", TRZL_RC_FAILED);
        return TRZL_RC_FAILED;
    }
    int rc = initialize(keyfile, credential, session_old, servers_old, cache_size, log_level,
                        session_new, servers_new, alloc_fn, free_fn, send_fn, log_fn, logv_fn,
                        recv_fn, resolve_fn);
    // Set only after full success; the query, result and receive calls refuse or ignore work until
    // then.
    if (rc == 0) g.ready = 1;
    logmsg(1, "TRZL_Init() done, rc %d", rc);
    return rc;
}

// Starts a check; its outcome is collected with TRZL_GetQueryResult, even when the cache already
// has it. The return code only says whether the request was accepted. A newer query replaces older
// ones with the same ID.
int TRZL_QueryURL(const char *url, void *id) {
    logmsg(1, "TRZL_QueryURL() called");
    int rc = 0;
    if (!g.ready || !url) {
        rc = TRZL_RC_FAILED;
        logmsg(1, "TRZL_QueryURL() done, rc %d", rc);
        return rc;
    }
    logmsg(2, "checkurl() called, url [%s], id [%p]", url, id);
    long now = g_now();
    // 21600 seconds are six hours. The age is looked at only when a query comes in, and the whole
    // cache is cleared at once.
    if (now - g.last_clear >= 21600) {
        g.last_clear = now;
        cacheclear();
    }
    TRZLCheckItem *item = newitem(url, id);
    if (!item) {
        rc = TRZL_RC_NOITEM;
        logmsg(1, "TRZL_QueryURL() done, rc %d", rc);
        return rc;
    }
    // Shortens the item's own text, so the lookup, the request and the cache all use the same cut
    // URL.
    if (strlen(item->url) > URL_MAX) item->url[URL_MAX] = 0;
    logmsg(3, "invalidating queued items with the same ID");
    invalidateid(id, item);
    if (strpbrk(item->url, "\r\n")) {
        /* A line break would split the request line: answered at once, never sent. */
        item->rc = TRZL_RC_FAILED;
        queueappend(&g.completed, item);
        rc = TRZL_RC_FAILED;
    } else {
        logmsg(3, "doing a cache lookup");
        if (cachelookup(item->url, &item->set)) {
            logmsg(3, "cache hit, result complete");
            item->rc = 0;
            queueappend(&g.completed, item);
        } else {
            logmsg(3, "cache miss, queuing request");
            if (queueappend(&g.input, item) != 0) {
                logmsg(1, "failed to queue the check request");
                // The queue did not take the item, so it still belongs to this function.
                freeitem(&item);
                rc = TRZL_RC_FAILED;
            } else {
                // Offers the item for sending at once instead of waiting for the next poll.
                sendbatch();
                logmsg(2, "checkurl() done, rc [%d]", 0);
            }
        }
    }
    logmsg(1, "TRZL_QueryURL() done, rc %d", rc);
    return rc;
}

// Returns 0 even if no item has this ID. A request already sent is not called back; its answer
// still fills the cache, but the item is dropped when results are collected.
int TRZL_CancelQuery(void *id) {
    logmsg(1, "TRZL_CancelQuery() called");
    logmsg(2, "cancelid() called, id [%p]", id);
    logmsg(3, "invalidating queued items with that ID");
    invalidateid(id, nullptr);
    logmsg(2, "cancelid() done, rc [%d]", 0);
    logmsg(1, "TRZL_CancelQuery() done, rc %d", 0);
    return 0;
}

// Hands all completed checks to the caller as a linked list, whose nodes come from the allocation
// callback and belong to the caller from then on.
int TRZL_GetQueryResult(TRZLResult **results) {
    logmsg(1, "TRZL_GetQueryResult() called");
    int rc = 0;
    if (!g.ready) {
        rc = TRZL_RC_FAILED;
    } else {
        logmsg(2, "getresults() called");
        // Polling also drives sending, so this runs even if results is null.
        sendbatch();
        if (!results) {
            rc = TRZL_RC_FAILED;
        } else {
            *results = nullptr;
            while (TRZLCheckItem *item = g.completed.head) {
                if (!item->valid) {
                    logmsg(3, "skipping invalidated item [%p] with URL [%s]", item->id, item->url);
                    queueremove(&g.completed, item);
                    freeitem(&item);
                    continue;
                }
                if (g.loglevel > 1 && g.log_fn) {
                    char hex[33];
                    sethex(&item->set, hex);
                    logmsg(2, "item [%p] completed, url [%s], retcode [%d], cat [%s]", item->id,
                           item->url, item->rc, hex);
                }
                TRZLResult *r = static_cast<TRZLResult *>(tmalloc(sizeof(TRZLResult)));
                if (!r) {
                    logmsg(1, "failed to convert the \"completed\" item to the \"results\" "
                              "representation");
                    rc = TRZL_RC_FAILED;
                    // The item stays in the completed queue for a later call. Results converted so
                    // far are still in the list, so the caller has to look at it even on failure.
                    break;
                }
                r->id = item->id;
                r->rc = item->rc;
                r->set = item->set;
                // The last four bytes hold the level words used by the cache, so they are cleared
                // for the caller.
                memset(r->set.bytes + 12, 0, 4);
                // Adding at the front reverses the order: checks completed as A, B come out as B,
                // A.
                r->next = *results;
                *results = r;
                queueremove(&g.completed, item);
                freeitem(&item);
            }
            logmsg(2, "getresults() done, ok [%d]", rc == 0 ? 1 : 0);
        }
    }
    logmsg(1, "TRZL_GetQueryResult() done, rc %d", rc);
    return rc;
}

void TRZL_ReceivedFromServer(uint32_t addr, uint16_t port, const void *data, int len) {
    (void)addr;
    (void)port;
    logmsg(1, "TRZL_ReceivedFromServer() called");
    // Null data or a negative length is turned into length 0, which receivedata takes as the end
    // of the connection.
    if (!data || len < 0) len = 0;
    if (g.ready) receivedata(static_cast<const char *>(data), len);
    logmsg(1, "TRZL_ReceivedFromServer() done");
}

void TRZL_ServerClosed(uint32_t addr, uint16_t port) {
    (void)addr;
    (void)port;
    logmsg(1, "TRZL_ServerClosed() called");
    if (g.ready) receivedata(nullptr, 0);
    logmsg(1, "TRZL_ServerClosed() done");
}

// Does not ask whether the client was started; finalize copes with empty state. Unlike a failed
// start, this also resets the settings.
void TRZL_Exit(void) {
    logmsg(1, "TRZL_Exit() called");
    finalize();
    resetsettings();
}

int TRZL_Customize(const TRZLSettings *settings) {
    logmsg(1, "TRZL_Customize() called");
    int rc = customize(settings);
    logmsg(1, "TRZL_Customize() done");
    return rc;
}

int TRZL_FetchCategoryLanguage(const char *language) {
    logmsg(1, "TRZL_FetchCategoryLanguage() called");
    int rc = g.ready ? fetchlanguage(language) : -1;
    logmsg(1, "TRZL_FetchCategoryLanguage() done");
    return rc;
}

const char *TRZL_GetCategoryName(int number) {
    logmsg(1, "TRZL_GetCategoryName() called");
    const char *name = categoryname(number);
    logmsg(1, "TRZL_GetCategoryName() done");
    return name;
}

// Reading clears the stored code, so a second call returns 0 unless another error came in between.
int TRZL_GetLastError(void) {
    int rc = g.last_error;
    g.last_error = 0;
    return rc;
}

}  // extern "C"
