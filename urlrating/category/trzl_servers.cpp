/* The category server list: parsing the list answer, measuring each server once (answer
 * time and its own load rating), sorting by weight, and the database version text. */
#include "urlrating/category/trzl.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

namespace trzl {

// Turns the server list answer into a linked list and orders it so that the best server comes
// first. rateservers asks each server for its host info through measure, which combines answer
// time and rating into a weight; sortservers then rebuilds the list by weight, with the servers
// that gave none at the end. Version texts found on the way pass through seedversion into
// g.dbversion. A list owns its nodes and their spec strings, and a weight of 0 means not measured.
void freeservers(TRZLServerSpec *list) {
    while (list) {
        TRZLServerSpec *next = list->next;
        tfree(list->spec);
        tfree(list);
        list = next;
    }
}

namespace {

bool plainspec(const char *spec) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(spec); *p; p++)
        if (*p < ' ' || *p == 0x7f) return false;
    return true;
}

}  // namespace

// Keeps the order of the answer. When memory runs out, the servers gathered so far are returned,
// so a short list is not reported as an error.
TRZLServerSpec *parseservers(const char *text) {
    logmsg(2, "parsing servers list");
    TRZLServerSpec *head = nullptr, *tail = nullptr;
    const char *cursor = text;
    while (const char *el = findtag(&cursor, 'p')) {
        logmsg(3, "got another server node");
        char spec[128];
        if (!attrstring(el, 'i', spec, sizeof spec)) continue;
        /* "host:port" holds no control byte; an entry with a line end would be read back
         * from the caller's state file as servers the answer never named. */
        if (!plainspec(spec)) {
            logmsg(2, "skipping server entry with control bytes");
            continue;
        }
        TRZLServerSpec *node = static_cast<TRZLServerSpec *>(tmalloc(sizeof(TRZLServerSpec)));
        if (!node) break;
        node->next = nullptr;
        node->spec = tstrdup(spec);
        if (!node->spec) {
            tfree(node);
            break;
        }
        logmsg(2, "adding [%s] to the list", spec);
        if (tail) tail->next = node;
        else head = node;
        tail = node;
        if (!cursor) break;
    }
    logmsg(2, "done parsing servers list");
    return head;
}

namespace {
struct timeval g_watch;
}

long stopwatch(int start) {
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0) return -1;
    if (start) {
        g_watch = now;
        return 0;
    }
    long secs = (long)(now.tv_sec - g_watch.tv_sec);
    if (secs < 0) return -1;
    return secs * 1000 + now.tv_usec / 1000 - g_watch.tv_usec / 1000;
}

// A lower weight is better: the time is multiplied by a factor that falls as the rating rises.
// Rating 100 gives factor 1, 60 gives 3 and 0 gives 6, so 50 ticks at rating 60 weigh 150. From
// 140 up the factor is negative, which sorts ahead of positive weights.
int serverweight(unsigned long long rating, long ticks) {
    /* 64-bit arithmetic, saturated: a huge rating stays negative instead of wrapping. */
    long long r = rating > (1ULL << 40) ? (1LL << 40) : (long long)rating;
    long long factor = (100 - r) / 20 + 1;
    long long weight = 0;
    if (__builtin_mul_overflow(factor, (long long)ticks, &weight))
        weight = (factor < 0) != (ticks < 0) ? LLONG_MIN : LLONG_MAX;
    if (weight > INT_MAX) return INT_MAX;
    if (weight < INT_MIN) return INT_MIN;
    return (int)weight;
}

namespace {

/* An unsigned number in C syntax: digits required, then the end or white space. */
bool portnumber(const char *text, unsigned long *out) {
    char *end = nullptr;
    errno = 0;
    // strtoul also accepts leading blanks and a sign, and would turn "-1" into a huge value, so
    // the first byte must be a digit.
    if (!isdigit((unsigned char)*text)) return false;
    unsigned long v = strtoul(text, &end, 0);
    if (end == text || errno == ERANGE) return false;
    if (*end && !isspace((unsigned char)*end)) return false;
    *out = v;
    return true;
}

/* Measures one server; its weight, or 0 when it cannot be measured. */
int measure(int index, const char *spec) {
    logmsg(3, "testing item [%s]", spec);
    while (*spec && isspace((unsigned char)*spec)) spec++;
    const char *colon = strchr(spec, ':');
    if (!colon || colon == spec) return 0;
    char host[256];
    size_t hlen = (size_t)(colon - spec);
    if (hlen >= sizeof host) return 0;
    memcpy(host, spec, hlen);
    host[hlen] = 0;
    uint32_t addr = 0;
    if (g.resolve_fn(host, &addr) != 0) return 0;
    unsigned long port = 0;
    if (!portnumber(colon + 1, &port) || port < 1 || port > 65535) return 0;
    logmsg(3, "getting host info from [0x%0X:%d]", addr, (int)port);
    // Started after the name lookup, so only the exchange with the server is timed.
    stopwatch(1);
    char *answer = commblocking(addr, (uint16_t)port, "cmd=chkal\r\nhostinfo\r\n");
    long elapsed = stopwatch(0);
    if (!answer || elapsed < 0) return 0;
    // The extra tick keeps an answer within the same millisecond from getting weight 0, which
    // would mean unmeasured: rating 100 and 0 ms weigh 1.
    long ticks = elapsed + 1;
    logmsg(3, "evaluating host info");
    const char *cursor = answer;
    const char *el = findnamedtag(&cursor, "rating");
    char value[20];
    if (!el || !namedattrstring(el, "v", value, sizeof value) || !value[0]) return 0;
    char *end = nullptr;
    errno = 0;
    if (!isdigit((unsigned char)value[0])) return 0;
    unsigned long long rating = strtoull(value, &end, 0);
    if (end == value || *end) return 0;
    if (errno == ERANGE) rating = ULLONG_MAX;
    logmsg(3, "scaling the [%d] rating", (int)(rating > INT_MAX ? INT_MAX : rating));
    int weight = serverweight(rating, ticks);
    long long r = rating > (1ULL << 40) ? (1LL << 40) : (long long)rating;
    logmsg(2, "host [%d], ticks [%d], factor [%d], weight [%d]", index, (int)ticks,
           (int)((100 - r) / 20 + 1 < INT_MIN ? INT_MIN : (100 - r) / 20 + 1), weight);
    // The search restarts at the top, since the version tag may stand before the rating tag.
    cursor = answer;
    el = findnamedtag(&cursor, "version");
    if (el) {
        char dv[20];
        int present = namedattrstring(el, "dv", dv, sizeof dv);
        logmsg(2, "got DB version [%d][%s]", present, present ? dv : "");
        if (present && seedversion(dv) == 1) logmsg(1, "seed DB version [%s]", dv);
    }
    return weight;
}

}  // namespace

// n must equal the list length, as weights is indexed by position. For A, B, C, D with weights 0,
// 0, 300, 120 the result is D, C, B, A: measured servers rise by weight, and the others follow in
// reverse order. weights is cleared on the way, and unmeasured entries without a spec are dropped.
int sortservers(TRZLServerSpec **list, int *weights, int n) {
    char **picked = static_cast<char **>(tmalloc(sizeof(char *) * (size_t)(n ? n : 1)));
    int measured = 0, unmeasured = 0, i = 0;
    for (TRZLServerSpec *s = *list; s; s = s->next, i++) {
        if (weights[i] != 0) measured++;
        else if (s->spec) unmeasured++;
    }
    /* Every new node is obtained first, so running short changes nothing. */
    int total = measured + unmeasured;
    TRZLServerSpec **nodes =
        static_cast<TRZLServerSpec **>(tmalloc(sizeof(TRZLServerSpec *) * (size_t)(total ? total : 1)));
    bool short_of_memory = !picked || !nodes;
    for (int k = 0; k < total && !short_of_memory; k++) {
        nodes[k] = static_cast<TRZLServerSpec *>(tmalloc(sizeof(TRZLServerSpec)));
        if (!nodes[k]) {
            while (k-- > 0) tfree(nodes[k]);
            short_of_memory = true;
        }
    }
    if (short_of_memory) {
        tfree(picked);
        tfree(nodes);
        return -1;
    }
    TRZLServerSpec **index = static_cast<TRZLServerSpec **>(
        tmalloc(sizeof(TRZLServerSpec *) * (size_t)(n ? n : 1)));
    if (!index) {
        for (int k = 0; k < total; k++) tfree(nodes[k]);
        tfree(nodes);
        tfree(picked);
        return -1;
    }
    i = 0;
    for (TRZLServerSpec *s = *list; s; s = s->next) index[i++] = s;
    int npicked = 0;
    for (;;) {
        int first = -1;
        for (int k = 0; k < n; k++)
            if (weights[k] != 0) { first = k; break; }
        if (first < 0) break;
        int best = first;
        for (int k = first + 1; k < n; k++)
            if (weights[k] != 0 && weights[k] < weights[best]) best = k;
        picked[npicked++] = index[best]->spec;
        // The string moves to the new list, and clearing the old pointer keeps freeservers from
        // releasing it below.
        index[best]->spec = nullptr;
        logmsg(3, "picked item [%d][%s], weight [%d]", best, picked[npicked - 1], weights[best]);
        weights[best] = 0;
    }
    logmsg(3, "building the sorted list of servers (backwards)");
    TRZLServerSpec *head = nullptr;
    int used = 0;
    for (int k = 0; k < n; k++) {
        if (!index[k]->spec) continue;
        logmsg(3, "adding failed/invalid [%s]", index[k]->spec);
        TRZLServerSpec *node = nodes[used++];
        node->spec = index[k]->spec;
        index[k]->spec = nullptr;
        node->next = head;
        head = node;
    }
    for (int k = npicked - 1; k >= 0; k--) {
        logmsg(3, "adding reachable [%s]", picked[k]);
        TRZLServerSpec *node = nodes[used++];
        node->spec = picked[k];
        node->next = head;
        head = node;
    }
    freeservers(*list);
    *list = head;
    tfree(index);
    tfree(nodes);
    tfree(picked);
    return 0;
}

// Measures the servers one after another with blocking exchanges, so a slow server holds up the
// whole call.
int rateservers(TRZLServerSpec **list) {
    logmsg(2, "sorting the list of servers");
    if (!list) return -1;
    int n = 0;
    for (TRZLServerSpec *s = *list; s; s = s->next) n++;
    int *weights = static_cast<int *>(tmalloc(sizeof(int) * (size_t)(n ? n : 1)));
    if (!weights) return -1;
    memset(weights, 0, sizeof(int) * (size_t)(n ? n : 1));
    logmsg(3, "server count [%d]", n);
    int i = 0;
    for (TRZLServerSpec *s = *list; s; s = s->next, i++)
        if (s->spec && s->spec[0]) weights[i] = measure(i, s->spec);
    logmsg(2, "done measuring hosts, sorting the list");
    int rc = sortservers(list, weights, n);
    tfree(weights);
    if (rc == 0) logmsg(2, "done sorting the list of servers");
    return rc;
}

// Expects two numbers with one punctuation byte between them, such as "12.345" for 12 and 345. A
// lone "12" fails, because the NUL after it is not punctuation. major and minor may be null, and
// are written only on success.
int parseversion(const char *text, long *major, long *minor) {
    if (!text) return -1;
    char *end = nullptr;
    errno = 0;
    long a = strtol(text, &end, 0);
    if (end == text || errno == ERANGE) return -1;
    if (!ispunct((unsigned char)*end)) return -1;
    const char *m = end + 1;
    long b = strtol(m, &end, 0);
    if (end == m || *end || errno == ERANGE) return -1;
    if (major) *major = a;
    if (minor) *minor = b;
    return 0;
}

// The parts compare as numbers, so "4.10" is above "4.9". The -2 sets unreadable text apart from
// the -1 for a lower version.
int compareversion(const char *a, const char *b) {
    long amaj, amin, bmaj, bmin;
    if (parseversion(a, &amaj, &amin) != 0 || parseversion(b, &bmaj, &bmin) != 0) return -2;
    if (amaj != bmaj) return amaj > bmaj ? 1 : -1;
    if (amin != bmin) return amin > bmin ? 1 : -1;
    return 0;
}

namespace {

// wins is the comparison result that lets text replace the kept version; when none is kept yet, a
// readable text is taken either way. Returns 1 when text was stored, 0 when the kept version
// stays, and -1 on unreadable text or lack of memory.
int keepversion(const char *text, int wins) {
    if (!text) return -1;
    if (g.dbversion) {
        int c = compareversion(text, g.dbversion);
        if (c == -2) return -1;
        if (c != wins) return 0;
    } else if (parseversion(text, nullptr, nullptr) != 0) {
        return -1;
    }
    char *copy = tstrdup(text);
    if (!copy) return -1;
    tfree(g.dbversion);
    g.dbversion = copy;
    return 1;
}

}  // namespace

int raiseversion(const char *text) { return keepversion(text, 1); }
// With -1 as the winning result the lowest version stays: "4.7" and then "4.5" leaves "4.5", where
// raiseversion would keep "4.7".
int seedversion(const char *text) { return keepversion(text, -1); }

}  // namespace trzl
