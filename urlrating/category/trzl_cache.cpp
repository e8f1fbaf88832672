/* The category-service result cache (MD4-addressed slots with round-robin reuse, keys by
 * path depth), URL splitting into host and path segments, and the reading of a batch
 * answer into per-URL sections and category values. */
#include "urlrating/category/trzl.h"

#include <string.h>

namespace trzl {

/* ---- slot store ---- */

namespace {

// Reduces a key to its 16-byte MD4 value. Slots keep this value and not the key text, so cachefind
// compares 16 bytes however long the key is.
void digest(const char *key, int len, unsigned char out[16]) {
    TRZLMd4Context ctx;
    md4init(&ctx);
    md4update(&ctx, reinterpret_cast<const unsigned char *>(key), (size_t)len);
    md4final(out, &ctx);
}

// Reads the first four digest bytes as a big-endian number and takes the remainder by the bucket
// count. With 101 buckets, the bytes 00 00 01 02 give 258 and so bucket 56. The count must not be
// 0; cacheinsert and cachefind make sure of that by checking capacity first.
unsigned bucketof(const unsigned char d[16]) {
    uint32_t v = ((uint32_t)d[0] << 24) | ((uint32_t)d[1] << 16) | ((uint32_t)d[2] << 8) | d[3];
    return v % (uint32_t)g.cache.nbuckets;
}

// Takes a slot out of its bucket chain. The bucket is worked out from the digest still held in the
// slot, so this has to run before the digest is overwritten. Walking over the links rather than
// the slots lets the head and a middle slot be removed the same way.
void unlinkslot(TRZLCacheSlot *slot) {
    TRZLCacheSlot **pp = &g.cache.buckets[bucketof(slot->digest)];
    for (; *pp; pp = &(*pp)->chain)
        if (*pp == slot) {
            *pp = slot->chain;
            break;
        }
    slot->chain = nullptr;
    slot->linked = 0;
}

}  // namespace

// Sets up an empty cache. A count of 0 or less is not an error: it returns 0 and leaves the cache
// off, so lookups miss and inserts return null. The old pointers are overwritten without being
// freed, so an existing cache must go through cacherelease first.
int cachecreate(int slots) {
    g.cache.capacity = 0;
    g.cache.slots = nullptr;
    g.cache.buckets = nullptr;
    g.cache.nbuckets = 0;
    if (slots <= 0) return 0;
    // More slots than CACHE_BUCKETS get at least one bucket per slot, made odd by the lowest bit:
    // above that limit 1000 slots give 1001 buckets, and 1001 slots give 1001 too.
    int nbuckets = slots > CACHE_BUCKETS ? slots | 1 : CACHE_BUCKETS;
    g.cache.slots = static_cast<TRZLCacheSlot *>(tmalloc(sizeof(TRZLCacheSlot) * (size_t)slots));
    g.cache.buckets =
        static_cast<TRZLCacheSlot **>(tmalloc(sizeof(TRZLCacheSlot *) * (size_t)nbuckets));
    if (!g.cache.slots || !g.cache.buckets) {
        tfree(g.cache.slots);
        tfree(g.cache.buckets);
        g.cache.slots = nullptr;
        g.cache.buckets = nullptr;
        return -1;
    }
    // The counts are set only once both arrays exist, since a capacity above 0 tells the other
    // functions that slots and buckets can be used. cacheclear needs both counts, so it comes
    // last.
    g.cache.nbuckets = nbuckets;
    g.cache.capacity = slots;
    cacheclear();
    return 0;
}

// Empties the cache without freeing memory. Old digests and values stay in the slots, but no
// bucket leads to them any more.
void cacheclear(void) {
    TRZLCache &c = g.cache;
    if (c.capacity <= 0 || !c.slots) return;
    for (int i = 0; i < c.capacity; i++) {
        // The ring is a fixed circle over the array: with three slots it runs 0, 1, 2, 0.
        c.slots[i].ring = &c.slots[(i + 1) % c.capacity];
        c.slots[i].chain = nullptr;
        c.slots[i].linked = 0;
    }
    // The cursor marks the slot used last. Starting it at the end makes the first insert, which
    // takes the slot after the cursor, use slot 0.
    c.cursor = &c.slots[c.capacity - 1];
    memset(c.buckets, 0, sizeof(TRZLCacheSlot *) * (size_t)c.nbuckets);
}

// Can be called again or without a cache, as tfree ignores null. A capacity of 0 turns later
// lookups into misses.
void cacherelease(void) {
    g.cache.capacity = 0;
    tfree(g.cache.slots);
    g.cache.slots = nullptr;
    g.cache.cursor = nullptr;
    tfree(g.cache.buckets);
    g.cache.buckets = nullptr;
    g.cache.nbuckets = 0;
}

// Takes the slot after the cursor, so the oldest insert is the one replaced, however often it was
// looked up. The value comes back zeroed for the caller to fill. An equal key is not looked for: a
// second insert takes a second slot and hides the first, because new slots go to the front of the
// chain. The returned pointer holds its entry only until the ring comes round again.
TRZLCacheSlot *cacheinsert(const char *key, int len) {
    TRZLCache &c = g.cache;
    if (c.capacity <= 0 || !c.slots) return nullptr;
    TRZLCacheSlot *slot = c.cursor->ring;
    if (slot->linked) unlinkslot(slot);
    c.cursor = slot;
    memset(&slot->value, 0, sizeof slot->value);
    digest(key, len, slot->digest);
    TRZLCacheSlot **head = &c.buckets[bucketof(slot->digest)];
    slot->chain = *head;
    *head = slot;
    slot->linked = 1;
    return slot;
}

TRZLCacheSlot *cachefind(const char *key, int len) {
    TRZLCache &c = g.cache;
    if (c.capacity <= 0 || !c.slots) return nullptr;
    unsigned char d[16];
    digest(key, len, d);
    for (TRZLCacheSlot *s = c.buckets[bucketof(d)]; s; s = s->chain)
        if (memcmp(s->digest, d, 16) == 0) return s;
    return nullptr;
}

/* ---- URLs and keys ---- */

void spliturl(const char *url, TRZLUrlParts *parts) {
    memset(parts, 0, sizeof *parts);
    // A length of -1 means the part is absent, which differs from a part that is there but empty.
    parts->scheme_len = -1;
    parts->subdomain_len = -1;
    char *w = parts->work;
    size_t len = url ? strlen(url) : 0;
    if (len > URL_WORK - 1) len = URL_WORK - 1;
    memcpy(w, url ? url : "", len);
    w[len] = 0;
    // The closing slash gives a bare host such as "a.com" the same form as "a.com/". Behind a
    // query it changes nothing, as the scans below stop at the "?".
    if (len > 0 && w[len - 1] != '/') {
        w[len++] = '/';
        w[len] = 0;
    }
    parts->host = w;
    if (len == 0) return;
    const char *slash = strchr(w + 1, '/');
    const char *host = w;
    if (slash && slash[-1] == ':' && slash[1] == '/') {
        parts->scheme = w;
        parts->scheme_len = (int)(slash - 1 - w);
        host = slash + 2;
    }
    parts->host = host;
    /* The host ends at the first "/", or at a "?" right behind it. */
    const char *h = host;
    const char *label1 = host, *label2 = host; /* starts of the second-to-last, last */
    int labels = 1;
    if (*h && *h != '/' && *h != '?') {
        for (h = host + 1; *h && *h != '/' && *h != '?'; h++) {
            if (*h == '.' && h[1] != '/' && h[1] != '?' && h[1]) {
                label1 = label2;
                label2 = h + 1;
                labels++;
            }
        }
    }
    parts->host_len = (int)(h - host);
    const char *domain = labels >= 2 ? label1 : host;
    parts->domain = domain;
    parts->domain_len = (int)(h - domain);
    if (domain > host) {
        parts->subdomain = host;
        parts->subdomain_len = (int)(domain - 1 - host);
    }
    if (*h != '/') return; /* "?" right behind the host: no path */
    const char *seg = h + 1;
    for (const char *p = seg;; p++) {
        if (*p == '/' || *p == '?' || !*p) {
            bool stop = *p != '/';
            // An empty segment is kept between two slashes but not at the end of the path:
            // "a.com//x" gives "" and "x", while "a.com/x/" gives just "x". Segments past
            // URL_SEGMENTS are dropped.
            if ((*p == '/' || p > seg) && parts->segment_count < URL_SEGMENTS) {
                parts->segments[parts->segment_count] = seg;
                parts->segment_len[parts->segment_count] = (int)(p - seg);
                parts->segment_count++;
            }
            if (stop) break;
            seg = p + 1;
        }
    }
}

// Builds the key from the host and the first k path segments: host "a.com" with segments "x" and
// "y" and k = 1 gives "a.com/x" and returns 7. A k above the segment count uses them all. The
// scheme is left out, so http and https forms of a URL share entries.
int urlkey(const TRZLUrlParts *parts, int k, char *out) {
    int n = 0;
    memcpy(out, parts->host, (size_t)parts->host_len);
    n = parts->host_len;
    for (int i = 0; i < k && i < parts->segment_count; i++) {
        out[n++] = '/';
        memcpy(out + n, parts->segments[i], (size_t)parts->segment_len[i]);
        n += parts->segment_len[i];
    }
    out[n] = 0;
    return n;
}

// Reads the mask in the machine's own byte order, which is how levelvalue stores it. The copy
// avoids an unaligned read.
uint16_t depthmask(const TRZLCategorySet *value) {
    uint16_t mask;
    memcpy(&mask, value->bytes + 14, 2);
    return mask;
}

// Finds the deepest path level that the mask marks and the URL reaches. Bit n - 1 stands for n
// segments. With mask 5 (bits 0 and 2), a URL of three segments gives 3, but one of two segments
// gives 1, as bit 1 is clear. A result of 0 means the host's own value applies.
int urldepth(const TRZLCategorySet *value, const TRZLUrlParts *parts) {
    unsigned mask = depthmask(value);
    int high = 0;
    for (unsigned m = mask; m; m >>= 1) high++;
    int n = high < parts->segment_count ? high : parts->segment_count;
    while (n > 0 && !(mask & (1u << (n - 1)))) n--;
    return n;
}

// Looks up in two steps: the host's entry holds the mask that tells which deeper key, if one is
// needed, has the value for this URL. The set is written only on a hit, and only its first 12
// bytes, so the two trailing words do not reach the caller.
int cachelookup(const char *url, TRZLCategorySet *set) {
    TRZLUrlParts parts;
    spliturl(url, &parts);
    char key[URL_WORK + 2];
    if (parts.host_len <= 0) { /* URLs without a host are never cached */
        logmsg(4, "category cache miss (1)");
        return 0;
    }
    int len = urlkey(&parts, 0, key);
    TRZLCacheSlot *slot = cachefind(key, len);
    if (!slot) {
        logmsg(4, "category cache miss (1)");
        return 0;
    }
    int n = urldepth(&slot->value, &parts);
    if (n == 0) {
        logmsg(4, "category cache hit(2)");
        memcpy(set->bytes, slot->value.bytes, 12);
        return 1;
    }
    len = urlkey(&parts, n, key);
    slot = cachefind(key, len);
    // The deeper entry may have been replaced while the host's is still there. The mask says a
    // more specific value exists, so this is a miss and not an answer from the host's value.
    if (!slot) {
        logmsg(4, "category cache miss (4)");
        return 0;
    }
    logmsg(4, "category cache hit (3)");
    memcpy(set->bytes, slot->value.bytes, 12);
    return 1;
}

namespace {

void putkey(const TRZLUrlParts *parts, bool cached, int k, const TRZLCategorySet *value) {
    if (!cached) return;
    char key[URL_WORK + 2];
    int len = urlkey(parts, k, key);
    if (TRZLCacheSlot *slot = cacheinsert(key, len)) slot->value = *value;
}

}  // namespace

// Files one answer section in the cache and returns the URL's own value in set. Level 0 goes under
// the host key, and its mask decides whether deeper levels are read. The value of the highest
// level found wins; with none, the host's value stands.
void cachestore(const char *url, const char *section, TRZLCategorySet *set) {
    TRZLCategorySet v0;
    levelvalue(section, 0, &v0);
    TRZLUrlParts parts;
    spliturl(url, &parts);
    bool cached = parts.host_len > 0;
    if (cached) {
        char key[URL_WORK + 2];
        int len = urlkey(&parts, 0, key);
        TRZLCacheSlot *slot = cachefind(key, len);
        // URLs of one host share this entry, so it is updated in place instead of using up another
        // slot.
        if (!slot) slot = cacheinsert(key, len);
        if (slot) slot->value = v0;
    }
    int n = urldepth(&v0, &parts);
    TRZLCategorySet v = v0;
    if (n > 0) {
        int best = 0;
        for (int l = 1; l <= 15; l++) {
            TRZLCategorySet lv;
            if (!levelvalue(section, l, &lv)) continue;
            v = lv;
            best = l;
            putkey(&parts, cached, l, &v);
        }
        // cachelookup will ask for the key at depth n, so something must be stored there. With
        // mask 4, a URL of three segments and a section that holds level 1 but nothing deeper, n
        // is 3 and best is 1: the level 1 value is stored at depth 3 as well.
        if (best < n) putkey(&parts, cached, n, &v);
    }
    memcpy(set->bytes, v.bytes, 12);
}

// Takes the first entry with the wanted level. Without one it returns 0 and a zeroed value; an
// entry whose hex attribute is short of 16 bytes still counts as found, but its value is zeroed.
int levelvalue(const char *section, int level, TRZLCategorySet *value) {
    memset(value, 0, sizeof *value);
    const char *cursor = section;
    while (const char *el = findtag(&cursor, 'u')) {
        long l = 0;
        if (!attrlong(el, 'l', &l) || l != level) continue;
        if (attrhex(el, 'a', value->bytes, 16) < 16) {
            memset(value, 0, sizeof *value);
        } else {
            /* The two words arrive little-endian; keep them as numbers. */
            uint16_t word = (uint16_t)(value->bytes[12] | (value->bytes[13] << 8));
            // Wire bytes 05 00 become the number 5 on either byte order, so depthmask can read
            // them back with a plain copy.
            uint16_t mask = (uint16_t)(value->bytes[14] | (value->bytes[15] << 8));
            memcpy(value->bytes + 12, &word, 2);
            memcpy(value->bytes + 14, &mask, 2);
        }
        return 1;
    }
    return 0;
}

int readanswer(char *text, int n, const char **urls, int **rcs, TRZLCategorySet **sets) {
    logmsg(4, "parsing URL check response");
    // These checks return before a result is written, so the caller has to set the return codes
    // itself on -1.
    if (!text || !*text || n <= 0 || !urls || !rcs || !sets) return -1;
    for (int i = 0; i < n; i++)
        if (!urls[i] || !rcs[i] || !sets[i]) return -1;
    char **starts = static_cast<char **>(tmalloc(sizeof(char *) * (size_t)(n + 1)));
    if (!starts) return -1;
    memset(starts, 0, sizeof(char *) * (size_t)(n + 1));
    int count = 0;
    const char *cursor = text;
    while (const char *el = findtag(&cursor, 'u')) {
        long l = 0;
        if (!attrlong(el, 'l', &l) || l != 0) continue;
        // The section starts one character before the place findtag returned, so that levelvalue
        // can find this same tag again when it scans the section.
        if (count < n) starts[count] = const_cast<char *>(el - 1);
        // Counting goes on past n without storing, so that an answer with too many sections is
        // noticed.
        count++;
    }
    // Sections carry no URL here and are matched by position alone. One too many or too few would
    // shift results to the wrong URLs, so the whole batch fails.
    if (count != n) {
        for (int i = 0; i < n; i++) {
            *rcs[i] = -1;
            memset(sets[i], 0, sizeof(TRZLCategorySet));
        }
        tfree(starts);
        return -1;
    }
    for (int i = 0; i < n; i++) {
        /* Cut the section off at the next one's start for the readers, then restore. */
        char *end = i + 1 < n ? starts[i + 1] : nullptr;
        char saved = end ? *end : 0;
        if (end) *end = 0;
        logmsg(4, "URL [%s]", urls[i]);
        memset(sets[i], 0, sizeof(TRZLCategorySet));
        cachestore(urls[i], starts[i], sets[i]);
        *rcs[i] = 0;
        logmsg(4, "rc [%d]", *rcs[i]);
        // The overwritten character is the first one of the next section, which the next pass
        // reads.
        if (end) *end = saved;
    }
    tfree(starts);
    return 0;
}

}  // namespace trzl
