/* The download registry: progress objects, their keys and waits, the hand-over of client connections between session threads, progress URLs and the answer to a progress request. */
#include "daemon/progress/progress.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <new>
#include <vector>

#include "daemon/core/config.h"
#include "daemon/core/crc.h"
#include "daemon/core/log.h"
#include "daemon/core/rangelist.h"
#include "daemon/core/util.h"
#include "daemon/net/conn.h"
#include "daemon/net/sock.h"
#include "support/ksmres.h"

namespace {

enum {
    MSG_CHECK_FAILED = 10051,      /* failed to check if progress message was requested */
    MSG_NOT_FOUND = 10608,         /* could not find progress object with id {1} and crc {2} in progress list */
    MSG_FOUND = 10169,             /* progress object with id {1} and crc {2} found */
    MSG_WAIT_FAILED = 10118,       /* failed to wait before sending next progress message */
    MSG_HEAD_SENDING = 10362,      /* sending response to progress HEAD request ... */
    MSG_HEAD_FAILED = 10382,       /* failed to send response to progress HEAD request */
    MSG_SENT = 10026,              /* progress message sent to {1} */
    MSG_SEND_FAILED = 10048,       /* failed to send progress message to {1} */
    MSG_PARKED = 10445,            /* waiting for progress message request ... */
    MSG_PARK_TIMEOUT = 10642,      /* timeout while waiting for progress message request */
    MSG_PARK_FAILED = 10598,       /* failed to wait for progress message request */
    MSG_PARKED_AGAIN = 10670,      /* waiting for further progress message requests ... */
    MSG_PARK_AGAIN_TIMEOUT = 10518 /* timeout while waiting for further progress message requests */
};

/* Longest wait of a progress request for a parcel that another request is delivering. */
const int PARCEL_BUSY_WAIT_SECONDS = 60;

// One entry of the registry. It holds a plain pointer and no counted reference, so an object has
// to leave the list before its last reference is released; otherwise find_node would read freed
// memory.
struct ListNode {
    ListNode *next;
    ProgressObject *object;
};

// Singly linked, appended at the tail. head and tail are both NULL when the list is empty. The
// mutex also guards the refs count of the objects, not just the links.
struct ProgressList {
    ListNode *head;
    ListNode *tail;
    pthread_mutex_t mutex;
};

// NULL before progress_list_create and after progress_list_destroy; the functions that go through
// lock_list then fail or do nothing, and progress_release falls back to g_list_guard.
ProgressList *g_list = nullptr;
pthread_mutex_t g_list_guard = PTHREAD_MUTEX_INITIALIZER; /* guards g_list itself */

/* The thread that ends parked downloads whose wait ran out; started with the first
 * parked download, ended with the registry. */
pthread_mutex_t g_sweeper_mutex = PTHREAD_MUTEX_INITIALIZER;
// Initialised with default attributes, so its timed waits measure against CLOCK_REALTIME, the
// clock deadline_in reads.
pthread_cond_t g_sweeper_wake = PTHREAD_COND_INITIALIZER;
// Holds a thread to join only while g_sweeper_running is true; this handle and the two flags are
// accessed under g_sweeper_mutex, apart from the join itself.
pthread_t g_sweeper;
bool g_sweeper_running = false;
bool g_sweeper_quit = false;

// Seconds that do not jump when the system time is set. Parcel deadlines use this clock because
// the sweeper compares them itself; waits on condition variables need deadline_in instead.
long monotonic_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec;
}

/* The list with its mutex taken, or NULL (nothing taken). */
ProgressList *lock_list()
{
    // The guard is held until the list's own mutex is taken. A thread that has read g_list
    // therefore already owns the mutex when progress_list_destroy gets the guard, and the
    // destroyer then waits for it before freeing the list.
    pthread_mutex_lock(&g_list_guard);
    ProgressList *list = g_list;
    if (list != nullptr)
        pthread_mutex_lock(&list->mutex);
    pthread_mutex_unlock(&g_list_guard);
    return list;
}

// Both parts must match, so two downloads of the same URL (equal crc) stay apart by their id.
int same_key(const ProgressKey *a, const ProgressKey *b)
{
    return a->id == b->id && memcmp(a->crc, b->crc, sizeof a->crc) == 0;
}

/* Takes node n (behind prev, NULL for the head) off the locked list and frees it. */
void unlink_node(ProgressList *list, ListNode *prev, ListNode *n)
{
    // An unlinked head moves list->head, and an unlinked last node moves the tail back to prev,
    // which is NULL if it was the only node. Without the tail step the next progress_register
    // would write into freed memory.
    if (prev != nullptr)
        prev->next = n->next;
    else
        list->head = n->next;
    if (list->tail == n)
        list->tail = prev;
    // The node goes, the object stays: its lifetime depends on refs alone.
    free(n);
}

// The caller holds the list's mutex and must raise refs before giving it up if it keeps the
// object.
ListNode *find_node(ProgressList *list, const ProgressKey *key)
{
    for (ListNode *n = list->head; n != nullptr; n = n->next)
        if (same_key(&n->object->key, key))
            return n;
    return nullptr;
}

// Called by progress_release once the count has reached 0, with neither the list's mutex nor the
// object's lock held. A parcel still attached is dropped first, through the operations stored
// along with it.
void destroy_object(ProgressObject *o)
{
    if (o->parcel != nullptr && o->parcel_ops != nullptr)
        o->parcel_ops->drop(o->parcel);
    pthread_mutex_destroy(&o->lock);
    pthread_cond_destroy(&o->status_changed);
    pthread_cond_destroy(&o->client_arrived);
    pthread_cond_destroy(&o->parcel_back);
    url_free(o->url);
    http_head_free(o->response_head);
    free(o->progress_host);
    sock_free(o->handed_client);
    free(o);
}

/* A 32-bit id from the system's random source: a key must not be guessable from
 * anything another client can see. */
unsigned long random_id()
{
    uint32_t v = 0;
    ssize_t n;
    do {
        // A signal can interrupt the call before it delivers bytes; only that failure is retried.
        n = getrandom(&v, sizeof v, 0);
    } while (n < 0 && errno == EINTR);
    if (n != (ssize_t)sizeof v) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        v = (uint32_t)(ts.tv_nsec ^ (ts.tv_sec << 16) ^ (uintptr_t)&v);
    }
    return v;
}

// Reads an option as an int limited to 0..0x7fffffff: -5 becomes 0 and 5000000000 becomes
// 2147483647, so later sums of intervals never see a negative value.
int number(int id, PolicyView *view)
{
    int64_t v = config_get_number(id, view);
    return v < 0 ? 0 : (v > 0x7fffffff ? 0x7fffffff : (int)v);
}

/* Absolute deadline of now + seconds for pthread_cond_timedwait. */
struct timespec deadline_in(long seconds)
{
    // The object's condition variables are created with default attributes and hence compare
    // against CLOCK_REALTIME; a monotonic time here would lie far in the past and each wait would
    // time out at once.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += seconds;
    return ts;
}

/* Rule A: nothing more to wait for. */
int rule_a(const ProgressObject *o, int type)
{
    // A refresh page that has not yet been told of the completion gets one more message (0) before
    // the download itself (1); a redirect request goes straight to the download. An aborted
    // download also yields 0, so its message is sent.
    if (o->status == PROGRESS_COMPLETE)
        return type == PROGRESS_TYPE_REFRESH && o->last_status_sent != PROGRESS_COMPLETE ? 0 : 1;
    if (o->status == PROGRESS_CANCELLED)
        return -2;
    return 0;
}

/* Rule B: the status changed while the request was pending. */
int rule_b(const ProgressObject *o, int type)
{
    if (o->status == PROGRESS_COMPLETE)
        return type == PROGRESS_TYPE_REFRESH && o->last_status_sent != PROGRESS_COMPLETE ? -1 : 1;
    if (o->status == PROGRESS_ABORTED)
        return -1;
    return -2;
}

// States after which progress_wait_next stops waiting for the next message time.
int final_status(int status)
{
    return status == PROGRESS_COMPLETE || status == PROGRESS_ABORTED ||
           status == PROGRESS_CANCELLED;
}

/* The local address and port of the client connection. 0, or -1. */
int local_address(Socket *client, uint32_t *address, int *port)
{
    return sock_local_address(client, address, port);
}


/* The path with query of url ("" for none). */
const char *url_path(const UrlRecord *url)
{
    return url->path != nullptr ? url->path : "";
}

/* The text after the last "?key=" or "&key=" in text (any case), NULL for none. */
const char *last_param(const char *text, const char *key)
{
    size_t klen = strlen(key);
    const char *found = nullptr;
    // The last match wins because progress_url appends its parameters after the URL's own query,
    // which may use the same names. For key "k", "/a?k=1&k=2" gives "2". The result runs to the
    // end of the text, so callers cut the value with strcspn.
    for (const char *p = text; *p != '\0'; p++) {
        // p[1 + klen] is read only after klen characters matched, so the test never goes past the
        // terminating NUL.
        if ((*p == '?' || *p == '&') && strncasecmp(p + 1, key, klen) == 0 && p[1 + klen] == '=')
            found = p + 2 + klen;
    }
    return found;
}

/* Appends printf output to a heap text; -1 when memory is short. */
int append_format(char **text, size_t *len, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// *len counts the characters without the NUL. With *len 4 and a piece of 3 characters, 8 bytes are
// requested and 4 are copied to offset 4, the NUL included. A NULL *text with length 0 starts a
// new text.
int append_format(char **text, size_t *len, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *piece = nullptr;
    int n = vasprintf(&piece, fmt, ap);
    va_end(ap);
    if (n < 0)
        return -1;
    // The result goes to a separate variable because a failed realloc leaves the old block
    // allocated; *text stays valid and the caller still has to free it.
    char *grown = static_cast<char *>(realloc(*text, *len + (size_t)n + 1));
    if (grown == nullptr) {
        free(piece);
        return -1;
    }
    memcpy(grown + *len, piece, (size_t)n + 1);
    free(piece);
    *text = grown;
    *len += (size_t)n;
    return 0;
}

/* 1 when url names the ProgressHost host itself (not the proxy's own address). */
int names_progress_host(const UrlRecord *url)
{
    // The configuration is read as a shared record held by ph, so the host text remains usable for
    // the length of this comparison.
    ConfigHostPort ph = config_hostport(CONFIG_PROGRESS_HOST);
    return ph != nullptr && ph->host != nullptr && url->host != nullptr &&
           strcasecmp(url->host, ph->host) == 0;
}

/* A parcel taken off its object to be ended, with a reference to the object. */
struct EndedParcel {
    // Carries one reference added by end_parcels, besides the one the parked download owns; both
    // are given back after the drop.
    ProgressObject *object;
    void *parcel;
    const ProgressParcelOps *ops;
    // 1 when the parcel had already been delivered once and was waiting for more requests; selects
    // the timeout message.
    int further;
};

/* Takes the parcels off the listed objects (those whose wait ran out, or all when
 * expired_only is false; never one being delivered) and ends them: dropped, their
 * objects taken off the list and released. Returns the number ended. */
int end_parcels(bool expired_only, bool log_timeouts)
{
    // Locks are taken in the order list mutex, then object lock. Code that holds an object's lock
    // must not call a function that takes the list, or the two threads can block each other.
    ProgressList *list = lock_list();
    if (list == nullptr)
        return 0;
    long now = monotonic_now();
    std::vector<EndedParcel> ended;
    /* An ended object leaves the list in the same pass, so that no request finds it
     * without its parcel. */
    ListNode *prev = nullptr;
    for (ListNode *n = list->head; n != nullptr;) {
        ProgressObject *o = n->object;
        ListNode *next = n->next;
        bool unlink = false;
        pthread_mutex_lock(&o->lock);
        // A busy parcel is in use by progress_deliver_parcel without the lock, so it is passed
        // over; the delivering thread decides about it afterwards.
        if (o->parcel != nullptr && !o->parcel_busy &&
            (!expired_only || now >= o->parcel_deadline)) {
            try {
                // Recorded before the object is changed: if the vector cannot grow, the parcel is
                // still attached and the object still listed.
                ended.push_back(EndedParcel{o, o->parcel, o->parcel_ops, o->parcel_further});
                o->parcel = nullptr;
                o->parcel_ops = nullptr;
                // Allowed here because the list's mutex, which guards refs, is held for the whole
                // pass.
                o->refs++;
                pthread_cond_broadcast(&o->parcel_back);
                unlink = true;
            } catch (const std::bad_alloc &) {
                /* Ended on a later round. */
            }
        }
        pthread_mutex_unlock(&o->lock);
        // After an unlink prev stays where it is, since the node behind it is now the next one;
        // moving it to n would leave it on freed memory.
        if (unlink)
            unlink_node(list, prev, n);
        else
            prev = n;
        n = next;
    }
    // Logging, dropping and releasing happen after the mutex is given up. progress_release locks
    // the list itself, and a second lock of this non-recursive mutex by the same thread would
    // hang.
    pthread_mutex_unlock(&list->mutex);
    for (const EndedParcel &e : ended) {
        if (log_timeouts) {
            if (e.further)
                log_msg(4, KSLOG_DEBUG, MSG_PARK_AGAIN_TIMEOUT, 0);
            else
                log_msg(3, KSLOG_INFO, MSG_PARK_TIMEOUT, 0);
        }
        e.ops->drop(e.parcel);
        progress_release(e.object); /* the parked download's own reference */
        progress_release(e.object);
    }
    return (int)ended.size();
}

// Wakes about once a second and ends the parcels whose time ran out, so a parked download may
// outlive its deadline by roughly a second.
void *sweeper_thread(void *)
{
    pthread_mutex_lock(&g_sweeper_mutex);
    while (!g_sweeper_quit) {
        struct timespec ts = deadline_in(1);
        pthread_cond_timedwait(&g_sweeper_wake, &g_sweeper_mutex, &ts);
        if (g_sweeper_quit)
            break;
        // The mutex is free during the sweep so that start_sweeper and stop_sweeper need not wait
        // for it. A quit set meanwhile is not lost, because the loop condition tests it again
        // under the mutex.
        pthread_mutex_unlock(&g_sweeper_mutex);
        progress_sweep();
        pthread_mutex_lock(&g_sweeper_mutex);
    }
    pthread_mutex_unlock(&g_sweeper_mutex);
    return nullptr;
}

/* Starts the sweeper once; it takes no signal. 0, or -1 when it cannot run. */
int start_sweeper()
{
    pthread_mutex_lock(&g_sweeper_mutex);
    int rc = 0;
    // A second call while the thread runs does nothing and returns 0. While stop_sweeper is at
    // work the call fails, so that no new thread appears behind its back.
    if (!g_sweeper_running && !g_sweeper_quit) {
        sigset_t all, previous;
        sigfillset(&all);
        // A new thread inherits the signal mask of its creator. Blocking before pthread_create
        // leaves no moment in which the sweeper could take a signal; the caller's own mask is put
        // back right after.
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        rc = pthread_create(&g_sweeper, nullptr, sweeper_thread, nullptr) == 0 ? 0 : -1;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        g_sweeper_running = rc == 0;
    } else if (g_sweeper_quit) {
        rc = -1;
    }
    pthread_mutex_unlock(&g_sweeper_mutex);
    return rc;
}

void stop_sweeper()
{
    pthread_mutex_lock(&g_sweeper_mutex);
    bool running = g_sweeper_running;
    g_sweeper_quit = true;
    pthread_cond_broadcast(&g_sweeper_wake);
    pthread_mutex_unlock(&g_sweeper_mutex);
    // Joined without the mutex, because the sweeper has to lock it again to see g_sweeper_quit and
    // leave its loop.
    if (running)
        pthread_join(g_sweeper, nullptr);
    pthread_mutex_lock(&g_sweeper_mutex);
    g_sweeper_running = false;
    // Cleared again so that a registry created later can start a new sweeper.
    g_sweeper_quit = false;
    pthread_mutex_unlock(&g_sweeper_mutex);
}

} // namespace

// Cuts the URL's file name at the first "?" or ";": "setup.exe?v=2" gives "setup.exe". A URL
// without a file name gives an empty text; NULL means memory was short. The caller frees the
// result.
char *progress_save_name(const UrlRecord *url)
{
    const char *f = url != nullptr && url->file_name != nullptr ? url->file_name : "";
    return strndup(f, strcspn(f, "?;"));
}

/* ---- registry ---- */

int progress_list_create(void)
{
    // Zeroed memory is already a valid empty list with head and tail NULL.
    ProgressList *list = static_cast<ProgressList *>(calloc(1, sizeof(ProgressList)));
    if (list == nullptr)
        return -1;
    pthread_mutex_init(&list->mutex, nullptr);
    pthread_mutex_lock(&g_list_guard);
    ProgressList *old = g_list;
    g_list = list;
    pthread_mutex_unlock(&g_list_guard);
    if (old != nullptr) {
        // Only the nodes of a replaced list are freed; its objects remain with whoever holds
        // references to them.
        for (ListNode *n = old->head; n != nullptr;) {
            ListNode *next = n->next;
            free(n);
            n = next;
        }
        pthread_mutex_destroy(&old->mutex);
        free(old);
    }
    return 0;
}

void progress_list_cancel_all(void)
{
    ProgressList *list = lock_list();
    if (list == nullptr)
        return;
    for (ListNode *n = list->head; n != nullptr; n = n->next) {
        ProgressObject *o = n->object;
        pthread_mutex_lock(&o->lock);
        // This state is final: progress_set_status ignores later changes and progress_park refuses
        // the object, so a session cannot start another long wait during a stop.
        o->status = PROGRESS_CANCELLED;
        // All three conditions are signalled because threads may be waiting for the next message,
        // for a client or for a busy parcel, and each of those waits tests for cancellation.
        pthread_cond_broadcast(&o->status_changed);
        pthread_cond_broadcast(&o->client_arrived);
        pthread_cond_broadcast(&o->parcel_back);
        pthread_mutex_unlock(&o->lock);
    }
    // Must come before end_parcels, which locks the same mutex itself.
    pthread_mutex_unlock(&list->mutex);
    /* Parked downloads end with the stop; one being delivered ends after its delivery. */
    end_parcels(false, false);
}

void progress_list_destroy(void)
{
    // The order matters: first the sweeper ends, so it no longer touches the registry, then the
    // parcels are dropped while their objects can still be found on the list, and only then is the
    // list taken away.
    stop_sweeper();
    end_parcels(false, false);
    pthread_mutex_lock(&g_list_guard);
    ProgressList *list = g_list;
    g_list = nullptr;
    pthread_mutex_unlock(&g_list_guard);
    if (list == nullptr)
        return;
    // Waits for a thread that got the list before g_list was cleared. None can follow it, so the
    // mutex can be destroyed after this.
    pthread_mutex_lock(&list->mutex);
    for (ListNode *n = list->head; n != nullptr;) {
        ListNode *next = n->next;
        free(n);
        n = next;
    }
    pthread_mutex_unlock(&list->mutex);
    pthread_mutex_destroy(&list->mutex);
    free(list);
}

// Lists the object without taking a reference. Returns 0; -1 for NULL, short memory or no
// registry; -2 when no free key was found. The key's id can change here, so progress URLs must be
// built after this call.
int progress_register(ProgressObject *object)
{
    if (object == nullptr)
        return -1;
    ListNode *node = static_cast<ListNode *>(calloc(1, sizeof(ListNode)));
    if (node == nullptr)
        return -1;
    ProgressList *list = lock_list();
    if (list == nullptr) {
        free(node);
        return -1;
    }
    int rc = -2;
    // A taken key moves the id on by one, up to three keys in all. With ids 7 and 8 in use for the
    // same crc, an object that arrives with 7 is listed under 9.
    for (int tries = 0; tries < 3; tries++) {
        if (find_node(list, &object->key) == nullptr) {
            node->object = object;
            if (list->tail != nullptr)
                list->tail->next = node;
            else
                list->head = node;
            list->tail = node;
            rc = 0;
            break;
        }
        // Keeps the id within 32 bits where unsigned long is wider: 0xffffffff is followed by 0.
        object->key.id = (object->key.id + 1) & 0xffffffffUL;
    }
    pthread_mutex_unlock(&list->mutex);
    if (rc != 0)
        free(node);
    return rc;
}

// The reference is added before the list's mutex is released, so the object cannot be destroyed
// between finding and using it. The caller gives it back with progress_release.
ProgressObject *progress_find(const ProgressKey *key)
{
    if (key == nullptr)
        return nullptr;
    ProgressList *list = lock_list();
    if (list == nullptr)
        return nullptr;
    ListNode *n = find_node(list, key);
    ProgressObject *o = n != nullptr ? n->object : nullptr;
    if (o != nullptr)
        o->refs++;
    pthread_mutex_unlock(&list->mutex);
    return o;
}

// Gives up no reference. Removing an object that is no longer listed returns -1 and changes
// nothing, so a session and the end of a parcel may both try.
int progress_list_remove(ProgressObject *object)
{
    if (object == nullptr)
        return -1;
    ProgressList *list = lock_list();
    if (list == nullptr)
        return -1;
    int rc = -1;
    ListNode *prev = nullptr;
    for (ListNode *n = list->head; n != nullptr; prev = n, n = n->next) {
        if (n->object != object)
            continue;
        unlink_node(list, prev, n);
        rc = 0;
        // Leaving at once is necessary: unlink_node freed n, and the loop step would read n->next.
        break;
    }
    pthread_mutex_unlock(&list->mutex);
    return rc;
}

int progress_release(ProgressObject *object)
{
    if (object == nullptr)
        return -1;
    /* Counts change under the list's mutex so that two releases never both reach 0;
     * without a list (after shutdown) the guard serves. */
    ProgressList *list = lock_list();
    pthread_mutex_t *m = list != nullptr ? &list->mutex : &g_list_guard;
    // lock_list took nothing when there is no list, so the guard has to be locked here; with a
    // list its mutex is already held.
    if (list == nullptr)
        pthread_mutex_lock(m);
    int left = --object->refs;
    pthread_mutex_unlock(m);
    // Destroyed outside the mutex because the parcel's drop operation runs in there. The returned
    // count is only a snapshot: with a positive result another thread may already have released
    // the rest.
    if (left <= 0)
        destroy_object(object);
    return left;
}

/* ---- objects ---- */

ProgressObject *progress_new(const UrlRecord *url, uint64_t expected_size, PolicyView *view)
{
    if (url == nullptr)
        return nullptr;
    // Zeroed memory supplies the defaults: no parcel, no handed client, no response head and an
    // empty crc.
    ProgressObject *o = static_cast<ProgressObject *>(calloc(1, sizeof(ProgressObject)));
    if (o == nullptr)
        return nullptr;
    o->url = url_copy(url);
    if (o->url == nullptr) {
        free(o);
        return nullptr;
    }
    pthread_mutex_init(&o->lock, nullptr);
    pthread_cond_init(&o->status_changed, nullptr);
    pthread_cond_init(&o->client_arrived, nullptr);
    pthread_cond_init(&o->parcel_back, nullptr);
    // The one reference belongs to the caller. The object is not on the list until
    // progress_register.
    o->refs = 1;
    o->key.id = random_id();
    // The crc covers the URL text including its password. If the text cannot be made, the crc
    // stays empty and the id alone tells the objects apart.
    char *text = url_to_string(url, URL_TEXT_PASSWORD);
    if (text != nullptr)
        crc32_hex(text, o->key.crc, sizeof o->key.crc);
    free(text);
    ConfigHostPort host = config_hostport(CONFIG_PROGRESS_HOST);
    // An empty host, or a failed copy, leaves progress_host NULL and the port 0; progress_url then
    // puts the key into the query of the original URL.
    if (host != nullptr) {
        if (host->host != nullptr && host->host[0] != '\0')
            o->progress_host = strdup(host->host);
        o->progress_port = o->progress_host != nullptr ? host->port : 0;
    }
    // The redirect and refresh intervals follow the request's policy view; the settings after them
    // are read from the global options. All are copied, so a later option change does not affect
    // this download.
    o->redirect_interval = number(CONFIG_REDIRECT_INTERVAL, view);
    o->refresh_interval = number(CONFIG_REFRESH_INTERVAL, view);
    o->refresh_timeout = number(CONFIG_REFRESH_TIMEOUT, nullptr);
    o->hold_time = number(CONFIG_PROGRESS_HOLD_TIME, nullptr);
    o->no_redirect = number(CONFIG_PROGRESS_USE_REDIRECT, nullptr) == 0;
    o->auto_send = number(CONFIG_PROGRESS_AUTO_SEND, nullptr) != 0;
    o->top_location = number(CONFIG_PROGRESS_TOP_LOCATION, nullptr) != 0;
    o->expected_size = expected_size;
    return o;
}

// Generates setters that store one field under the object's lock and return 0, or -1 for NULL.
// They wake no waiting thread, so a field that a wait depends on needs a function of its own, as
// progress_set_status is.
#define PROGRESS_SETTER(name, field, type)                                                   \
    int name(ProgressObject *object, type value)                                           \
    {                                                                                      \
        if (object == nullptr)                                                             \
            return -1;                                                                     \
        pthread_mutex_lock(&object->lock);                                                 \
        object->field = value;                                                             \
        pthread_mutex_unlock(&object->lock);                                               \
        return 0;                                                                          \
    }

PROGRESS_SETTER(progress_set_type, type, int)
PROGRESS_SETTER(progress_set_connection_mode, connection_mode, int)
PROGRESS_SETTER(progress_set_received, received, uint64_t)
PROGRESS_SETTER(progress_set_autosend, auto_send, int)
PROGRESS_SETTER(progress_set_no_redirect, no_redirect, int)
PROGRESS_SETTER(progress_set_sent_count, messages_sent, unsigned)

int progress_set_response_head(ProgressObject *object, const HttpHead *head)
{
    if (object == nullptr)
        return -1;
    // Copied before locking to keep the lock short. A NULL head, or a copy that fails, leaves the
    // object without a stored head, and progress_send_head then sends nothing.
    HttpHead *copy = head != nullptr ? http_head_copy(head) : nullptr;
    pthread_mutex_lock(&object->lock);
    http_head_free(object->response_head);
    object->response_head = copy;
    pthread_mutex_unlock(&object->lock);
    return 0;
}

int progress_set_status(ProgressObject *object, int status)
{
    if (object == nullptr)
        return -1;
    pthread_mutex_lock(&object->lock);
    if (object->status == PROGRESS_CANCELLED) {
        /* A stop cancelled the download: no later step may make it wait again. */
        pthread_mutex_unlock(&object->lock);
        return 0;
    }
    // A blocked result is stored as an ordinary completion plus the blocked flag, so the waiting
    // rules need to know one complete state only.
    if (status == PROGRESS_COMPLETE_BLOCKED) {
        object->status = PROGRESS_COMPLETE;
        object->blocked = 1;
    } else {
        object->status = status;
    }
    if (object->status == PROGRESS_COMPLETE)
        pthread_cond_broadcast(&object->status_changed);
    pthread_mutex_unlock(&object->lock);
    return 0;
}

// Reports a refresh timeout without storing it: the object's status stays as it was, and a new
// message sent to the client ends the timeout.
int progress_status(ProgressObject *object)
{
    if (object == nullptr)
        return -1;
    pthread_mutex_lock(&object->lock);
    int status = object->status;
    int interval = object->type == PROGRESS_TYPE_REFRESH   ? object->refresh_interval
                   : object->type == PROGRESS_TYPE_REDIRECT ? object->redirect_interval
                                                            : 0;
    // Applies only while the last message sent said "downloading"; a refresh_timeout or interval
    // of 0 switches it off. With last_sent 1000, interval 5 and refresh_timeout 30, the timeout is
    // reported from 1036 on.
    if (object->last_status_sent == PROGRESS_DOWNLOADING && object->refresh_timeout != 0 &&
        interval != 0 &&
        time(nullptr) > object->last_sent + interval + object->refresh_timeout)
        status = PROGRESS_REFRESH_TIMEOUT;
    pthread_mutex_unlock(&object->lock);
    return status;
}

// Decides what a progress request gets: 0 send a message, 1 deliver the download, -1 failed or
// aborted, -2 cancelled. type 0 means the object's own type. The wait happens on status_changed
// with the lock released.
int progress_wait_next(ProgressObject *o, int type)
{
    if (o == nullptr)
        return -1;
    pthread_mutex_lock(&o->lock);
    int t = type != 0 ? type : o->type;
    int rc;
    time_t due = o->last_sent + o->redirect_interval;
    // Refresh pages space their requests themselves, so they never wait here while an interval is
    // set. A redirect request that comes too early is held back: with last_sent 1000 and interval
    // 5, one arriving at 1002 waits until 1005 unless a wake-up shows a final status.
    if ((t == PROGRESS_TYPE_REFRESH && o->refresh_interval > 0) || time(nullptr) >= due) {
        rc = rule_a(o, t);
    } else if (final_status(o->status)) {
        rc = rule_b(o, t);
    } else {
        struct timespec ts = {due, 0};
        rc = 0;
        // The status is tested again after every wake-up, since a condition wait may also return
        // without a signal.
        for (;;) {
            if (final_status(o->status)) {
                rc = rule_b(o, t);
                break;
            }
            int w = pthread_cond_timedwait(&o->status_changed, &o->lock, &ts);
            if (w == ETIMEDOUT) {
                // At the time limit a final status that was just set still counts as a change;
                // otherwise rule_a normally yields 0 and the next message goes out.
                rc = final_status(o->status) ? rule_b(o, t) : rule_a(o, t);
                break;
            }
        }
    }
    pthread_mutex_unlock(&o->lock);
    return rc;
}

// Waits until another session hands over its client connection. Returns 0 with the connection in
// *holder, 1 on timeout, -2 after cancellation and -1 for NULL arguments.
int progress_wait_client(ProgressObject *o, Socket **holder, int timeout)
{
    if (o == nullptr || holder == nullptr)
        return -1;
    pthread_mutex_lock(&o->lock);
    // Without an explicit timeout the wait is the hold time (120 when auto_send is on) plus three
    // intervals of the message type in use: hold_time 60 and interval 5 give 75 seconds.
    long wait = timeout > 0 ? timeout
                            : (long)(o->auto_send ? 120 : o->hold_time) +
                                  3L * (o->type == PROGRESS_TYPE_REFRESH ? o->refresh_interval
                                                                         : o->redirect_interval);
    struct timespec ts = deadline_in(wait);
    int rc = 0;
    while (o->handed_client == nullptr && o->status != PROGRESS_CANCELLED) {
        if (pthread_cond_timedwait(&o->client_arrived, &o->lock, &ts) == ETIMEDOUT) {
            // A client that arrived just as the time ran out is still accepted by the code below.
            if (o->handed_client == nullptr)
                rc = 1;
            break;
        }
    }
    if (o->handed_client != nullptr) {
        // The session's previous socket is freed and replaced, and the object gives up the new
        // one, so exactly one owner frees it. This happens even when the result is then -2.
        sock_free(*holder);
        *holder = o->handed_client;
        o->handed_client = nullptr;
        rc = 0;
    }
    if (o->status == PROGRESS_CANCELLED)
        rc = -2;
    pthread_mutex_unlock(&o->lock);
    return rc;
}

// Attaches a finished download to its object and returns at once, so the session thread need not
// wait for the client. On 0 the object owns the parcel and the caller's reference now belongs to
// the parked download; on -1 or -2 nothing was stored and both stay with the caller.
int progress_park(ProgressObject *o, int status, void *parcel, const ProgressParcelOps *ops,
                  int passes, int hold_time_after_get)
{
    log_msg(4, KSLOG_DEBUG, MSG_PARKED, 0);
    // The sweeper must run before a parcel is stored, since without it nothing would end a
    // download whose client never returns.
    if (o == nullptr || parcel == nullptr || ops == nullptr || passes < 1 ||
        start_sweeper() != 0) {
        log_msg(3, KSLOG_ERROR, MSG_PARK_FAILED, 0);
        return -1;
    }
    pthread_mutex_lock(&o->lock);
    if (o->status == PROGRESS_CANCELLED) {
        pthread_mutex_unlock(&o->lock);
        return -2;
    }
    long wait = (long)(o->auto_send ? 120 : o->hold_time) +
                3L * (o->type == PROGRESS_TYPE_REFRESH ? o->refresh_interval : o->redirect_interval);
    // The parcel is stored before the status becomes complete, all under one lock, so a request
    // woken by the completion finds it there.
    o->parcel = parcel;
    o->parcel_ops = ops;
    o->parcel_busy = 0;
    o->parcel_passes = passes;
    o->parcel_further = 0;
    o->parcel_hold = hold_time_after_get;
    // The same waiting time as in progress_wait_client, but on the monotonic clock that
    // end_parcels compares with.
    o->parcel_deadline = monotonic_now() + wait;
    if (status == PROGRESS_COMPLETE_BLOCKED)
        o->blocked = 1;
    o->status = PROGRESS_COMPLETE;
    pthread_cond_broadcast(&o->status_changed);
    pthread_mutex_unlock(&o->lock);
    return 0;
}

// Delivers the parked download to one client and settles what becomes of it. Returns 0 after a
// delivery, 1 when there is no parcel to be had and -2 when cancelled. The caller keeps its own
// reference throughout, which keeps o valid after the parked one is released.
int progress_deliver_parcel(ProgressObject *o, Endpoint *client)
{
    if (o == nullptr)
        return 1;
    pthread_mutex_lock(&o->lock);
    // Fixed once before the loop, so repeated wake-ups do not extend the total wait.
    struct timespec until = deadline_in(PARCEL_BUSY_WAIT_SECONDS);
    while (o->parcel_busy && o->status != PROGRESS_CANCELLED) {
        if (pthread_cond_timedwait(&o->parcel_back, &o->lock, &until) == ETIMEDOUT)
            break;
    }
    // Three ways lead here: cancellation, a parcel that was ended or used up meanwhile, or one
    // still busy after the whole wait.
    if (o->status == PROGRESS_CANCELLED || o->parcel == nullptr || o->parcel_busy) {
        int rc = o->status == PROGRESS_CANCELLED ? -2 : 1;
        pthread_mutex_unlock(&o->lock);
        return rc;
    }
    void *parcel = o->parcel;
    const ProgressParcelOps *ops = o->parcel_ops;
    // Marks the parcel as taken, so that the lock can be released for the long transfer. The
    // sweeper and other deliveries leave a busy parcel alone.
    o->parcel_busy = 1;
    pthread_mutex_unlock(&o->lock);

    ops->deliver(parcel, client);

    pthread_mutex_lock(&o->lock);
    o->parcel_busy = 0;
    o->parcel_passes--;
    // Kept only while passes and a hold time remain. With 2 passes and a hold of 30, the first
    // delivery leaves 1 and the parcel waits 30 more seconds; the second leaves 0 and it is
    // dropped.
    bool keep = o->status != PROGRESS_CANCELLED && o->parcel_passes > 0 && o->parcel_hold > 0;
    if (keep) {
        o->parcel_further = 1;
        o->parcel_deadline = monotonic_now() + o->parcel_hold;
    } else {
        // Cleared under the lock before the drop, so a thread woken by the broadcast sees no
        // parcel instead of one about to be freed.
        o->parcel = nullptr;
        o->parcel_ops = nullptr;
    }
    pthread_cond_broadcast(&o->parcel_back);
    pthread_mutex_unlock(&o->lock);
    if (keep) {
        log_msg(4, KSLOG_DEBUG, MSG_PARKED_AGAIN, 0);
    } else {
        // Runs without the object's lock, because the list's mutex must be taken before an object
        // lock, never after it.
        progress_list_remove(o);
        ops->drop(parcel);
        progress_release(o); /* the parked download's own reference */
    }
    return 0;
}

int progress_sweep(void)
{
    return end_parcels(true, true);
}

// The counterpart of progress_wait_client: the connection moves into the object and *holder
// becomes NULL, so the giving session can no longer use or free it.
int progress_hand_over_client(ProgressObject *o, Socket **holder)
{
    if (o == nullptr || holder == nullptr)
        return -1;
    pthread_mutex_lock(&o->lock);
    // A client handed over earlier that nobody collected is closed out in favour of the newer one.
    sock_free(o->handed_client);
    o->handed_client = *holder;
    *holder = nullptr;
    pthread_cond_signal(&o->client_arrived);
    pthread_mutex_unlock(&o->lock);
    return 0;
}

int progress_send_head(ProgressObject *o, Socket *socket)
{
    if (o == nullptr)
        return -1;
    // The lock stays held while sending, since progress_set_response_head could otherwise free the
    // head in the middle of it.
    pthread_mutex_lock(&o->lock);
    int rc = 0;
    if (o->response_head != nullptr && o->response_head->text_len > 0)
        rc = sock_send(socket, o->response_head->text, (int)o->response_head->text_len);
    pthread_mutex_unlock(&o->lock);
    // A client that has gone and a positive send result both count as success; only other errors
    // stay negative for the caller to log.
    if (rc == SOCK_GONE || rc > 0)
        rc = 0;
    return rc;
}

// These words become part of progress URLs. The first four must agree with the table in
// progress_parse_path, which reads them back from the client's request.
const char *progress_status_word(int status)
{
    switch (status) {
    case PROGRESS_DOWNLOADING:
        return "downloading";
    case PROGRESS_SCANNING:
        return "scanning";
    case PROGRESS_COMPLETE:
        return "complete";
    case PROGRESS_ABORTED:
        return "aborted";
    case PROGRESS_CANCELLED:
        return "cancelled";
    default:
        return "unknown";
    }
}

/* ---- progress URLs ---- */

char *progress_url(ProgressObject *o, Socket *client, int status)
{
    if (o == nullptr || o->url == nullptr)
        return nullptr;
    const UrlRecord *url = o->url;
    const char *word = progress_status_word(status);
    char *text = nullptr;
    size_t len = 0;
    int redirect = o->type == PROGRESS_TYPE_REDIRECT;
    int http_scheme = url->scheme == nullptr || strcasecmp(url->scheme, "http") == 0;
    int ok;
    if (o->progress_host != nullptr) {
        const char *scheme =
            (o->no_redirect || http_scheme) && url->scheme != nullptr ? url->scheme : "http";
        // The wildcard address cannot be sent to a client, so the local address of its own
        // connection takes its place, and that connection's port when no port is configured.
        if (strcmp(o->progress_host, "0.0.0.0") == 0 && client != nullptr) {
            uint32_t addr = 0;
            int port = 0;
            if (local_address(client, &addr, &port) != 0)
                return nullptr;
            char ip[INET_ADDRSTRLEN];
            // The socket gives the address in network byte order while the text is made from host
            // order.
            ip_to_string(ntohl(addr), ip, sizeof ip);
            ok = append_format(&text, &len, "%s://%s:%d/", scheme, ip,
                               o->progress_port != 0 ? o->progress_port : port) == 0;
        } else if (o->progress_port != 0) {
            ok = append_format(&text, &len, "%s://%s:%d/", scheme, o->progress_host,
                               o->progress_port) == 0;
        } else {
            ok = append_format(&text, &len, "%s://%s/", scheme, o->progress_host) == 0;
        }
        // The count, one above the messages already sent, makes successive redirect addresses
        // differ as messages_sent grows. Other message types leave it out.
        if (ok && redirect)
            ok = append_format(&text, &len, "%lu/%s/%s/%u/", o->key.id, o->key.crc, word,
                               o->messages_sent + 1) == 0;
        else if (ok)
            ok = append_format(&text, &len, "%lu/%s/%s/", o->key.id, o->key.crc, word) == 0;
        const char *path = url_path(url);
        if (ok)
            ok = append_format(&text, &len, "%s%s", url->host != nullptr ? url->host : "",
                               path) == 0;
    } else {
        const char *raw = url->raw != nullptr ? url->raw : "";
        if (o->no_redirect || http_scheme) {
            ok = append_format(&text, &len, "%s", raw) == 0;
        } else {
            const char *rest = strstr(raw, "://");
            ok = append_format(&text, &len, "http%s", rest != nullptr ? rest : raw) == 0;
        }
        // A URL that already has a query is continued with "&"; a second "?" would become part of
        // the last value.
        if (ok)
            ok = append_format(&text, &len, "%c", strchr(url_path(url), '?') != nullptr ? '&'
                                                                                        : '?') == 0;
        if (ok && redirect)
            ok = append_format(&text, &len, "%s=%lu&%s=%s&%s=%s&%s=%u", PROGRESS_KEY_ID,
                               o->key.id, PROGRESS_KEY_CRC, o->key.crc, PROGRESS_KEY_STATUS, word,
                               PROGRESS_KEY_COUNT, o->messages_sent + 1) == 0;
        else if (ok)
            ok = append_format(&text, &len, "%s=%lu&%s=%s&%s=%s", PROGRESS_KEY_ID, o->key.id,
                               PROGRESS_KEY_CRC, o->key.crc, PROGRESS_KEY_STATUS, word) == 0;
        /* The name comes from the URL's path, where "&" is a plain character; in the
         * query it would start a parameter of its own (a "status=aborted" of the name
         * would be read as the download's status). */
        char *name = ok ? progress_save_name(url) : nullptr;
        char *file = name != nullptr ? util_url_escape(name, "&") : nullptr;
        ok = file != nullptr && append_format(&text, &len, "&%s=%s", PROGRESS_KEY_FILE, file) == 0;
        free(file);
        free(name);
    }
    // A failed step skips the later ones through ok and ends here, where the partly built text is
    // freed.
    if (!ok) {
        free(text);
        return nullptr;
    }
    return text;
}

namespace {

/* ProgressHost as the calling thread last read it: asked on every request, read again
 * only after an option changed. */
struct ProgressHostSeen {
    // Forces the first read on each thread, whatever the change counter holds then.
    bool read = false;
    unsigned changes = 0; /* config_changes() when it was read */
    std::string host;     /* empty: no progress host */
    int port = 0;
};

const ProgressHostSeen &progress_host_seen()
{
    // One copy per thread needs no lock; the reference returned stays valid while the thread runs,
    // but its contents may change with the next call.
    thread_local ProgressHostSeen seen;
    // The counter is read before the option. If the option changes in between, the older number is
    // stored and the next call reads again; the reverse order could keep an outdated host.
    const unsigned changes = config_changes();
    if (!seen.read || seen.changes != changes) {
        ConfigHostPort ph = config_hostport(CONFIG_PROGRESS_HOST);
        seen.host = ph != nullptr && ph->host != nullptr ? ph->host : "";
        seen.port = ph != nullptr ? ph->port : 0;
        seen.changes = changes;
        seen.read = true;
    }
    return seen;
}

} // namespace

// Returns -2 without a configured progress host, 1 when the URL addresses it or the proxy itself,
// 0 when it does not and -1 when the connection's local address cannot be read. Callers use -2 to
// look for the key in the query instead.
int progress_is_progress_host(const UrlRecord *url, Socket *client)
{
    const ProgressHostSeen &ph = progress_host_seen();
    if (ph.host.empty())
        return -2;
    int rc = 0;
    struct in_addr parsed;
    if (url == nullptr || url->host == nullptr) {
        rc = 0;
    } else if (strcasecmp(url->host, ph.host.c_str()) == 0 &&
               (ph.port == 0 || ph.port == url->port)) {
        rc = 1;
    } else if (inet_pton(AF_INET, url->host, &parsed) == 1) {
        /* Only a dotted address can name the proxy's own: the connection's local
         * address is read for those alone. */
        uint32_t addr = 0;
        int port = 0;
        if (local_address(client, &addr, &port) != 0)
            rc = -1;
        else if ((port == url->port || port == ph.port) && parsed.s_addr == addr)
            rc = 1;
    }
    return rc;
}

// Reads id, crc and status word from the first three path segments. Returns 1 for a progress
// address, 2 for an abort, 0 for other paths and -1 without a path. The key may be filled even
// when the result is 0, so only a positive result makes it usable.
int progress_parse_path(const UrlRecord *url, ProgressKey *key)
{
    if (url == nullptr || url->path == nullptr)
        return -1;
    const char *p = url->path;
    const char *seg[3];
    size_t seg_len[3];
    for (int i = 0; i < 3; i++) {
        // Runs of slashes count as one separator, so "//7//12345678/complete" gives the same three
        // segments as the plain form.
        p += strspn(p, "/");
        size_t n = strcspn(p, "/");
        if (n == 0)
            return 0;
        seg[i] = p;
        seg_len[i] = n;
        p += n;
    }
    // A crc segment must leave room for the NUL in key->crc; a longer one leaves the whole key as
    // the caller set it.
    if (key != nullptr && seg_len[1] < sizeof key->crc) {
        char idtext[24];
        // Cut to 23 characters for the buffer, more than the 20 digits a 64-bit number can have. A
        // text without leading digits gives id 0.
        size_t n = seg_len[0] < sizeof idtext - 1 ? seg_len[0] : sizeof idtext - 1;
        memcpy(idtext, seg[0], n);
        idtext[n] = '\0';
        key->id = strtoul(idtext, nullptr, 10);
        memset(key->crc, 0, sizeof key->crc);
        memcpy(key->crc, seg[1], seg_len[1]);
    }
    static const struct {
        const char *word;
        int rc;
    } words[] = {{"downloading", 1}, {"scanning", 1}, {"complete", 1}, {"aborted", 2}};
    for (const auto &w : words)
        if (seg_len[2] == strlen(w.word) && strncasecmp(seg[2], w.word, seg_len[2]) == 0)
            return w.rc;
    return 0;
}

// The query form of progress_parse_path with the same results. The parameters must come in the
// order progress_url writes them: id, crc, status.
int progress_parse_query(const UrlRecord *url, ProgressKey *key)
{
    if (url == nullptr || url->path == nullptr)
        return -1;
    const char *id = last_param(url->path, PROGRESS_KEY_ID);
    if (id == nullptr)
        return 0;
    // Each later search starts at the value found before it, so parameters of the original URL
    // further left cannot be mistaken for the crc or status.
    const char *after_id = id + strcspn(id, "/&");
    const char *crc = last_param(after_id, PROGRESS_KEY_CRC);
    // crc[-1] is "=", the name stands before that and the index reaches the separator in front of
    // it: for a name of 3 letters that is crc[-5]. It must be "&", as the id already came earlier
    // in the query.
    if (crc == nullptr || crc[-1 - (long)strlen(PROGRESS_KEY_CRC) - 1] != '&')
        return 0;
    const char *status = last_param(crc, PROGRESS_KEY_STATUS);
    if (status == nullptr || status[-1 - (long)strlen(PROGRESS_KEY_STATUS) - 1] != '&')
        return 0;
    if (key != nullptr) {
        key->id = strtoul(id, nullptr, 10);
        memset(key->crc, 0, sizeof key->crc);
        size_t n = strcspn(crc, "/&");
        // At most 8 characters are taken; the memset above supplies the NUL behind them.
        memcpy(key->crc, crc, n < 8 ? n : 8);
    }
    size_t n = strcspn(status, "/&");
    // Any status other than "aborted" counts as a plain progress request; its word is not checked.
    return n == 7 && strncasecmp(status, "aborted", 7) == 0 ? 2 : 1;
}

// For a progress request this gives the host of the download behind it, otherwise the URL's own
// host. The result may point into url, into buf or to *heap, which the caller frees. NULL means no
// host, an unknown key or short memory.
const char *progress_access_host(const UrlRecord *url, Socket *client, PolicyView *view,
                                 char *buf, size_t size, char **heap)
{
    *heap = nullptr;
    if (url == nullptr || url->host == nullptr)
        return nullptr;
    if (config_get_number(CONFIG_SEND_PROGRESS, view) == 0)
        return url->host;
    ProgressKey key = {};
    int parsed;
    int on_host = progress_is_progress_host(url, client);
    if (on_host == -2)
        parsed = progress_parse_query(url, &key);
    else if (on_host == 1)
        parsed = progress_parse_path(url, &key);
    else
        parsed = 0;
    // Zero and errors alike fall back to the host the URL names.
    if (parsed <= 0)
        return url->host;
    ProgressObject *o = progress_find(&key);
    if (o == nullptr)
        return nullptr;
    const char *host = nullptr;
    pthread_mutex_lock(&o->lock);
    if (o->url != nullptr && o->url->host != nullptr) {
        /* A copy: the download's record may go once the lock is released. */
        size_t n = strlen(o->url->host);
        // buf serves when the name and its NUL fit: a name of 15 characters needs a size of at
        // least 16. Longer names go to the heap.
        char *copy = n < size ? buf : (*heap = static_cast<char *>(malloc(n + 1)));
        if (copy != nullptr) {
            memcpy(copy, o->url->host, n + 1);
            host = copy;
        }
    }
    pthread_mutex_unlock(&o->lock);
    progress_release(o);
    return host;
}

/* ---- the request side ---- */

int progress_request(const UrlRecord *url, Endpoint *client, const char *method,
                     int connection_token, int *result, int *status)
{
    *result = 0;
    *status = 0;
    Connection *conn = client != nullptr ? client->connection : nullptr;
    Socket *sock = conn != nullptr ? conn->socket : nullptr;
    ProgressKey key = {};
    int parsed;
    int on_host = progress_is_progress_host(url, sock);
    if (on_host == 1) {
        parsed = progress_parse_path(url, &key);
        if (parsed == 0 && !names_progress_host(url))
            return 0; /* the proxy's own address: the forwarding-loop check answers it */
        if (parsed == 0) {
            *status = 404;
            *result = -1;
            return 1;
        }
    } else if (on_host == -2) {
        parsed = progress_parse_query(url, &key);
    } else {
        // With a progress host configured, a URL for another host is an ordinary request even if
        // its query looks like a progress key; an unreadable local address is an error.
        parsed = on_host == 0 ? 0 : -1;
    }
    if (parsed == 0)
        return 0;
    if (parsed < 0) {
        log_msg(3, KSLOG_ERROR, MSG_CHECK_FAILED, 0);
        *result = -1;
        return 1;
    }
    const char *address = sock != nullptr ? sock->address_text : "";
    ProgressObject *o = progress_find(&key);
    if (o == nullptr) {
        log_msg(3, KSLOG_INFO, MSG_NOT_FOUND, 2, KSMRES_ULONG, key.id, KSMRES_STRING, key.crc);
        *status = 410;
        *result = -1;
        return 1;
    }
    // The abort is recorded before progress_wait_next looks at the status, so this request does
    // not sit out the interval.
    if (parsed == 2)
        progress_set_status(o, PROGRESS_ABORTED);
    log_msg(4, KSLOG_DEBUG, MSG_FOUND, 2, KSMRES_ULONG, key.id, KSMRES_STRING, key.crc);
    int rc = progress_wait_next(o, 0);
    // Connection tokens 1 and 3 end the connection after the answer; *result is 1 only when the
    // connection may carry another request.
    int close_after = connection_token == 1 || connection_token == 3;
    if (rc == 0) {
        progress_set_connection_mode(o, connection_token);
        /* A HEAD request gets the message's head alone: a body after it would be read
         * as the answer to the client's next request. */
        int head_only = method != nullptr && strcmp(method, "HEAD") == 0;
        int sent = progress_send_message_for(o, sock, 0, head_only);
        if (sent == 0)
            log_msg(5, KSLOG_DEBUG, MSG_SENT, 1, KSMRES_STRING, address);
        else if (sent != SOCK_GONE)
            log_msg(5, KSLOG_ERROR, MSG_SEND_FAILED, 1, KSMRES_STRING, address);
        *result = sent == 0 && !close_after ? 1 : 0;
    } else if (rc == 1) {
        // A HEAD request gets only the stored response head and uses up none of the parcel's
        // passes, so the GET that follows still finds the download.
        if (method == nullptr || strcmp(method, "HEAD") != 0) {
            /* The parked download goes out on this connection, which then ends. A download
             * no longer held (its wait ran out as this request came) is gone. */
            if (progress_deliver_parcel(o, client) == 1) {
                log_msg(3, KSLOG_INFO, MSG_NOT_FOUND, 2, KSMRES_ULONG, key.id, KSMRES_STRING,
                        key.crc);
                *status = 410;
                *result = -1;
            } else {
                *result = 0;
            }
        } else {
            log_msg(5, KSLOG_DEBUG, MSG_HEAD_SENDING, 0);
            if (progress_send_head(o, sock) < 0)
                log_msg(5, KSLOG_ERROR, MSG_HEAD_FAILED, 0);
            *result = close_after ? 0 : 1;
        }
    } else if (rc == -1) {
        log_msg(4, KSLOG_ERROR, MSG_WAIT_FAILED, 0);
        *result = -1;
    } else {
        *result = 0;
    }
    // Gives back the reference from progress_find; o must not be used after this, as the parked
    // download's own reference may be gone already.
    progress_release(o);
    return 1;
}

/* ---- session glue ---- */

int progress_download_status(const DownloadProgress *progress)
{
    return progress->download != nullptr ? progress_status(progress->download) : 0;
}

void progress_session_release(DownloadProgress *progress)
{
    if (progress->download == nullptr)
        return;
    // Off the list first: the list counts no reference, so after the release it could point to a
    // destroyed object. Clearing the pointer makes a second call do nothing.
    progress_list_remove(progress->download);
    progress_release(progress->download);
    progress->download = nullptr;
}
