/* Expiring cache with a byte budget (the gray list), URL splitting, pattern matching
 * and the white/black pattern list. */
#include "urlrating/cloud/vynq.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>
#include <unordered_map>

// Keeps byte keys and values in an expiring cache with a byte limit, stores gray list records in
// it, and splits URLs into parts that patterns are matched against. Cache entries sit both in a
// hash table for lookup and in a list in insertion order for expiry and walks, so a change must
// keep the two and the counters in step. Patterns given as text go through the URL parser and join
// a circular list whose nodes have their own pool. Lookups and changes lock internally, while
// vynq_cache_expire, the unlocked walking helpers and the destroy calls leave locking to the
// caller.
struct VynqCacheEntry {
  time_t stamp;
  char *block; /* key, then the value at the next multiple of 16 */
  size_t klen;
  // Points into block, so it is not freed on its own.
  char *value;
  size_t vlen;
  // In a removed entry, newer is the link of the free list instead.
  VynqCacheEntry *older, *newer;
};

struct VynqCache {
  apr_pool_t *pool;
  VynqCacheEntry *oldest, *newest;
  // The keys are views into each entry's block, so an entry must leave the table before its block
  // is freed.
  std::unordered_map<std::string_view, VynqCacheEntry *> *table;
  VynqCacheEntry *free_entries;
  // bytes sums key and value lengths without the alignment padding. A budget of 0 means no limit
  // and a ttl of 0 means no expiry.
  uint32_t count, hits, misses, host_hits, extra_hits, bytes, budget, duplicates, ttl;
  pthread_mutex_t mutex;
};

namespace {
struct Lock {
  explicit Lock(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
  ~Lock() { pthread_mutex_unlock(m_); }
  pthread_mutex_t *m_;
};
}  // namespace

// The zeroed structure starts with empty lists and counters. Entries come from the cache's pool,
// but the table and the blocks come from new and malloc, so destroying the parent pool alone would
// leak them; vynq_cache_destroy releases both kinds.
VynqCache *vynq_cache_create(apr_pool_t *parent, uint32_t budget, uint32_t ttl) {
  apr_pool_t *pool = vynq_pool_create(parent);
  if (!pool) return nullptr;
  VynqCache *c = static_cast<VynqCache *>(apr_pcalloc(pool, sizeof(VynqCache)));
  c->pool = pool;
  c->budget = budget;
  c->ttl = ttl;
  if (pthread_mutex_init(&c->mutex, nullptr) != 0) {
    apr_pool_destroy(pool);
    return nullptr;
  }
  c->table = new (std::nothrow) std::unordered_map<std::string_view, VynqCacheEntry *>();
  if (!c->table) {
    pthread_mutex_destroy(&c->mutex);
    apr_pool_destroy(pool);
    return nullptr;
  }
  return c;
}

// Takes a live entry out of the table, the list and the counters, then keeps its structure for
// reuse, as pool memory cannot be returned singly. The caller holds the mutex. A walk must not
// continue from the removed entry, because its newer link now leads into the free list.
static void entry_remove(VynqCache *c, VynqCacheEntry *e) {
  // Must come before the free below, since hashing and comparing the key read the block.
  c->table->erase(std::string_view(e->block, e->klen));
  c->count--;
  c->bytes -= static_cast<uint32_t>(e->klen + e->vlen);
  free(e->block);
  e->block = nullptr;
  if (e->older) e->older->newer = e->newer;
  else c->oldest = e->newer;
  if (e->newer) e->newer->older = e->older;
  else c->newest = e->older;
  e->older = nullptr;
  e->newer = c->free_entries;
  c->free_entries = e;
}

int vynq_cache_destroy(VynqCache **cache) {
  if (!cache || !*cache) return -5;
  VynqCache *c = *cache;
  // Entries on the free list have had their blocks freed already, so walking the live ones is
  // enough.
  for (VynqCacheEntry *e = c->oldest; e; e = e->newer) free(e->block);
  delete c->table;
  // The mutex lies in pool memory and has to be destroyed before the pool.
  pthread_mutex_destroy(&c->mutex);
  apr_pool_destroy(c->pool);
  *cache = nullptr;
  return 0;
}

static bool expired(const VynqCache *c, const VynqCacheEntry *e, time_t now) {
  // The limit itself still counts as fresh: with a ttl of 60, an entry aged 60 seconds is kept and
  // one aged 61 is expired.
  return c->ttl != 0 && now - e->stamp > static_cast<time_t>(c->ttl);
}

// Returns 1 if at least one entry was dropped, else 0. It takes no lock, because vynq_cache_put
// calls it with the mutex already held. The scan stops at the first fresh entry, so it relies on
// stamps rising in insertion order; an expired entry behind a fresh one stays until a lookup meets
// it.
int vynq_cache_expire(VynqCache *c) {
  if (!c || c->ttl == 0) return 0;
  time_t now = vynq_now();
  int removed = 0;
  while (c->oldest && expired(c, c->oldest, now)) {
    entry_remove(c, c->oldest);
    removed = 1;
  }
  return removed;
}

// Returns 0 when stored or already present, -5 for bad arguments, -2 when the budget is exhausted
// and -1 when memory runs out. Key and value are copied. A stamp of -1 stands for the current
// time.
int vynq_cache_put(VynqCache *c, const void *key, size_t klen, const void *value, size_t vlen,
                   time_t stamp) {
  if (!c || !key || klen == 0 || !value || vlen == 0) return -5;
  Lock lock(&c->mutex);
  if (c->table->count(std::string_view(static_cast<const char *>(key), klen))) {
    // The stored value and stamp stay as they were; a caller that wants to replace them must
    // remove the key first.
    c->duplicates++;
    return 0;
  }
  uint64_t need = klen + vlen;
  // Only expired entries make room, fresh ones are not evicted. With a budget of 100, 90 bytes
  // used and 20 needed, expiry has to bring the use down to 80 or the put is refused. The 64-bit
  // need keeps the sum from wrapping.
  if (c->budget != 0 && c->bytes + need > c->budget) {
    if (!vynq_cache_expire(c) || c->bytes + need > c->budget) return -2;
  }
  VynqCacheEntry *e = c->free_entries;
  if (e) {
    c->free_entries = e->newer;
  } else {
    e = static_cast<VynqCacheEntry *>(apr_palloc(c->pool, sizeof(VynqCacheEntry)));
    if (!e) return -1;
  }
  // Clears the old free list link too; a stale newer in the last entry would send walks into the
  // free list.
  memset(e, 0, sizeof *e);
  // The 15 spare bytes cover the largest gap that aligning the value can leave.
  e->block = static_cast<char *>(malloc(klen + vlen + 15));
  if (!e->block) {
    e->newer = c->free_entries;
    c->free_entries = e;
    return -1;
  }
  memcpy(e->block, key, klen);
  uintptr_t at = reinterpret_cast<uintptr_t>(e->block) + klen;
  // Rounds up to a multiple of 16: a 5-byte key in a block at 0x1000 ends at 0x1005, and the value
  // starts at 0x1010.
  at = (at + 15) & ~static_cast<uintptr_t>(15);
  e->value = reinterpret_cast<char *>(at);
  memcpy(e->value, value, vlen);
  e->klen = klen;
  e->vlen = vlen;
  e->stamp = stamp == -1 ? vynq_now() : stamp;
  e->older = c->newest;
  if (c->newest) c->newest->newer = e;
  else c->oldest = e;
  c->newest = e;
  try {
    // The view is built on the entry's own copy, as the caller's key may not outlive the call.
    c->table->emplace(std::string_view(e->block, klen), e);
  } catch (...) {
    // The entry is linked but not yet counted, so it is counted first to balance what entry_remove
    // subtracts. Erasing the absent key does nothing.
    c->count++;
    c->bytes += static_cast<uint32_t>(need);
    entry_remove(c, e);
    return -1;
  }
  c->count++;
  c->bytes += static_cast<uint32_t>(need);
  return 0;
}

// Finds a fresh entry and counts the hit or miss; an expired one is removed and counts as a miss.
// The caller holds the mutex and must finish with the entry before releasing it.
static VynqCacheEntry *lookup(VynqCache *c, const void *key, size_t klen) {
  auto it = c->table->find(std::string_view(static_cast<const char *>(key), klen));
  if (it == c->table->end()) {
    c->misses++;
    return nullptr;
  }
  if (expired(c, it->second, vynq_now())) {
    entry_remove(c, it->second);
    c->misses++;
    return nullptr;
  }
  c->hits++;
  return it->second;
}

int vynq_cache_get(VynqCache *c, const void *key, size_t klen, void *out, size_t cap,
                   size_t *vlen, time_t *stamp) {
  if (!c || !key || klen == 0) return -5;
  Lock lock(&c->mutex);
  VynqCacheEntry *e = lookup(c, key, klen);
  if (!e) return -4;
  // A short buffer gets a truncated copy while vlen reports the full length: for a 16-byte value
  // and a cap of 12, 12 bytes are copied and 16 is reported.
  if (out) memcpy(out, e->value, e->vlen < cap ? e->vlen : cap);
  if (vlen) *vlen = e->vlen;
  if (stamp) *stamp = e->stamp;
  return 0;
}

int vynq_cache_remove(VynqCache *c, const void *key, size_t klen) {
  if (!c || !key || klen == 0) return -5;
  Lock lock(&c->mutex);
  auto it = c->table->find(std::string_view(static_cast<const char *>(key), klen));
  if (it == c->table->end()) return -4;
  entry_remove(c, it->second);
  return 0;
}

int vynq_cache_clear(VynqCache *c) {
  if (!c) return -5;
  Lock lock(&c->mutex);
  while (c->oldest) entry_remove(c, c->oldest);
  return 0;
}

int vynq_cache_set_ttl(VynqCache *c, uint32_t seconds) {
  if (!c) return -5;
  Lock lock(&c->mutex);
  // Age is worked out at lookup, so the new limit also applies to entries already stored.
  c->ttl = seconds;
  return 0;
}

int vynq_cache_set_budget(VynqCache *c, uint32_t bytes) {
  if (!c) return -5;
  Lock lock(&c->mutex);
  // A budget can be raised but not lowered, which also rules out going back to 0 once one is set.
  if (bytes < c->budget) return -5;
  c->budget = bytes;
  return 0;
}

int vynq_cache_stats(VynqCache *c, VynqCacheStats *out) {
  if (!c || !out) return -5;
  Lock lock(&c->mutex);
  *out = {c->count, c->hits, c->misses, c->host_hits, c->extra_hits,
          c->bytes, c->budget, c->duplicates, c->ttl};
  return 0;
}

// Hold this for a whole walk with vynq_cache_next, and for as long as pointers from
// vynq_cache_entry_parts are used. Calls that lock by themselves, such as vynq_cache_get, must not
// be made meanwhile, as the mutex is not set up as recursive.
void vynq_cache_lock(VynqCache *c) { pthread_mutex_lock(&c->mutex); }
void vynq_cache_unlock(VynqCache *c) { pthread_mutex_unlock(&c->mutex); }

const VynqCacheEntry *vynq_cache_next(VynqCache *c, const VynqCacheEntry *cur) {
  return cur ? cur->newer : c->oldest;
}

void vynq_cache_entry_parts(const VynqCacheEntry *e, const char **key, size_t *klen,
                            const void **value, size_t *vlen, time_t *stamp) {
  *key = e->block;
  *klen = e->klen;
  *value = e->value;
  *vlen = e->vlen;
  *stamp = e->stamp;
}

/* ---- gray list ---- */

int vynq_gray_put(VynqCache *c, const char *key, size_t klen, int kind, int category,
                  int flag) {
  if (!c || !key || kind > 2) return -5;
  VynqGrayRecord r;
  // Zeroes the fields not set here as well as any padding, since the record is stored as raw
  // bytes.
  memset(&r, 0, sizeof r);
  r.kind = static_cast<int8_t>(kind);
  r.flag = static_cast<int8_t>(flag);
  r.category = category;
  return vynq_cache_put(c, key, klen, &r, sizeof r, -1);
}

int vynq_gray_putz(VynqCache *c, const char *key, int kind, int category, int flag) {
  return vynq_gray_put(c, key, key ? strlen(key) : 0, kind, category, flag);
}

int vynq_gray_get(VynqCache *c, const char *key, size_t klen, VynqGrayRecord *out) {
  if (!c || !key || klen == 0 || !out) return -5;
  Lock lock(&c->mutex);
  VynqCacheEntry *e = lookup(c, key, klen);
  if (!e) return -4;
  // The cache accepts values of any length, so the size is checked before the bytes are read as a
  // record.
  if (e->vlen != sizeof(VynqGrayRecord)) return -5;
  memcpy(out, e->value, sizeof *out);
  if (out->kind == VYNQ_KIND_HOST) c->host_hits++;
  else if (out->kind == VYNQ_KIND_EXTRA) c->extra_hits++;
  // The time comes from the entry's stamp, not from the stored record.
  out->time = static_cast<uint32_t>(e->stamp);
  return 0;
}

int vynq_gray_getz(VynqCache *c, const char *key, VynqGrayRecord *out) {
  return vynq_gray_get(c, key, key ? strlen(key) : 0, out);
}

/* ---- URLs ---- */

static char *pcopy(apr_pool_t *pool, const char *s, size_t n) {
  return apr_pstrmemdup(pool, s, n);
}

// Returns 0, -1 for malformed text, -2 for bad arguments or -3 when memory runs out. The parts are
// copied into the pool, so text need not end in a zero byte. On failure, out may be partly filled.
int vynq_url_parse(const char *text, size_t len, VynqUrl *out, apr_pool_t *pool) {
  if (!text || !out || len == 0 || !pool) return -2;
  VynqUrl keep = *out;
  memset(out, 0, sizeof *out);
  // The list links survive the reset; other fields, kind included, are cleared.
  out->next = keep.next;
  out->prev = keep.prev;
  const char *rest = text;
  size_t rlen = len;
  if (len >= 7 && memcmp(text, "mailto:", 7) == 0) {
    if (!(out->scheme = pcopy(pool, "mailto", 6))) return -3;
    rest = text + 7;
    rlen = len - 7;
  } else if (len >= 8 && memcmp(text, "file:///", 8) == 0) {
    if (!(out->scheme = pcopy(pool, "file", 4))) return -3;
    rest = text + 8;
    rlen = len - 8;
  } else {
    const char *slash = static_cast<const char *>(memchr(text, '/', len));
    const char *sep = vynq_memmem(text, len, "://", 3);
    if (sep && slash && slash > sep) {
      if (!(out->scheme = pcopy(pool, text, static_cast<size_t>(sep - text)))) return -3;
      rest = sep + 3;
      rlen = len - static_cast<size_t>(rest - text);
      if (rlen == 0) return -1;
    }
  }
  if (rlen == 0) return -1;
  const char *slash = static_cast<const char *>(memchr(rest, '/', rlen));
  if (slash == rest) return -1;
  size_t hlen = slash ? static_cast<size_t>(slash - rest) : rlen;
  // The path is kept without its leading slash and stays null if nothing follows: "a.com/x/y"
  // gives "x/y", "a.com/" gives none.
  if (slash && static_cast<size_t>(slash - rest) + 1 < rlen) {
    size_t plen = rlen - hlen - 1;
    if (!(out->path = pcopy(pool, slash + 1, plen))) return -3;
  }
  const char *host = rest;
  // The search ends at hlen, so an @ in the path is not mistaken for the end of user data.
  const char *at = static_cast<const char *>(memchr(host, '@', hlen));
  if (at) {
    size_t ulen = static_cast<size_t>(at - host);
    const char *colon = static_cast<const char *>(memchr(host, ':', ulen));
    if (colon) {
      if (!(out->password = pcopy(pool, colon + 1, ulen - static_cast<size_t>(colon - host) - 1)))
        return -3;
      ulen = static_cast<size_t>(colon - host);
    }
    if (!(out->user = pcopy(pool, host, ulen))) return -3;
    hlen -= static_cast<size_t>(at - host) + 1;
    host = at + 1;
    if (hlen == 0) return -1;
  }
  const char *colon = static_cast<const char *>(memchr(host, ':', hlen));
  if (colon) {
    if (hlen <= 2) return -1;
    const char *port = colon + 1;
    size_t portlen = hlen - static_cast<size_t>(port - host);
    if (memchr(port, '*', portlen)) {
      out->port = -1;
    } else {
      int64_t v = 0;
      for (size_t i = 0; i < portlen && isdigit(static_cast<unsigned char>(port[i])); i++) {
        v = v * 10 + (port[i] - '0');
        // Capping inside the loop keeps long digit runs from overflowing v. Parsing stops at the
        // first non-digit, so "80x" gives 80 and an empty port gives 0, the same as no port.
        if (v > 2147483647) v = 2147483647;
      }
      out->port = static_cast<int32_t>(v);
    }
    hlen = static_cast<size_t>(colon - host);
  }
  if (!(out->host = pcopy(pool, host, hlen))) return -3;
  return 0;
}

// Returns 1 on a match. Parts missing from the pattern match anything, user and password are not
// compared, and only the path is case-sensitive.
int vynq_pattern_match(const VynqUrl *url, const VynqUrl *p) {
  if (!url || !p || !url->host || !p->host) return 0;
  if (p->scheme && strcmp(p->scheme, "*") != 0) {
    if (!url->scheme ||
        !vynq_glob_match_nocase(p->scheme, strlen(p->scheme), url->scheme, strlen(url->scheme)))
      return 0;
  }
  // Port 0 and the wildcard -1 accept any port. No default is derived from the scheme, so a
  // pattern for port 80 does not match a URL that leaves its port out.
  if (p->port > 0 && p->port != url->port) return 0;
  if (!vynq_glob_match_nocase(p->host, strlen(p->host), url->host, strlen(url->host))) return 0;
  if (p->path && strcmp(p->path, "*") != 0) {
    if (!url->path || !vynq_glob_match(p->path, strlen(p->path), url->path, strlen(url->path)))
      return 0;
  }
  return 1;
}

/* ---- pattern list ---- */

int vynq_pattern_list_create(apr_pool_t *parent, VynqPatternList **out) {
  if (!out) return -2;
  apr_pool_t *pool = vynq_pool_create(parent);
  if (!pool) return -3;
  VynqPatternList *l = static_cast<VynqPatternList *>(apr_pcalloc(pool, sizeof *l));
  l->pool = pool;
  l->node_pool = vynq_pool_create(pool);
  l->head = static_cast<VynqUrl *>(apr_pcalloc(pool, sizeof(VynqUrl)));
  if (!l->node_pool || !l->head) {
    apr_pool_destroy(pool);
    return -3;
  }
  // The head is a sentinel linked to itself, so appending needs no special case for an empty list.
  l->head->next = l->head->prev = l->head;
  if (pthread_mutex_init(&l->mutex, nullptr) != 0) {
    apr_pool_destroy(pool);
    return -1;
  }
  *out = l;
  return 0;
}

int vynq_pattern_list_destroy(VynqPatternList **list) {
  if (!list || !*list || !(*list)->pool) return -2;
  pthread_mutex_destroy(&(*list)->mutex);
  apr_pool_destroy((*list)->pool); /* the node pool is its child */
  *list = nullptr;
  return 0;
}

int vynq_pattern_list_clear(VynqPatternList *l) {
  if (!l || !l->pool) return -2;
  Lock lock(&l->mutex);
  // Created before the old pool goes, so a failure leaves the list intact. Once the old pool is
  // destroyed, node pointers obtained from it are invalid.
  apr_pool_t *fresh = vynq_pool_create(l->pool);
  if (!fresh) return -3;
  if (l->node_pool) apr_pool_destroy(l->node_pool);
  l->node_pool = fresh;
  l->head->next = l->head->prev = l->head;
  l->count = 0;
  return 0;
}

static void append_locked(VynqPatternList *l, VynqUrl *p) {
  p->prev = l->head->prev;
  p->next = l->head;
  l->head->prev->next = p;
  l->head->prev = p;
  l->count++;
}

// Links the node itself without copying it, so its memory must last as long as its place in the
// list; taking it from node_pool ensures that.
void vynq_pattern_list_append(VynqPatternList *l, VynqUrl *p) {
  Lock lock(&l->mutex);
  append_locked(l, p);
}

int vynq_pattern_list_add(VynqPatternList *l, const char *text, size_t len, int kind) {
  if (!l) return -2;
  // Taken before allocating because an APR pool must not be used by two threads at once. If
  // parsing fails, the memory stays in node_pool until the list is cleared or destroyed.
  Lock lock(&l->mutex);
  VynqUrl *p = static_cast<VynqUrl *>(apr_pcalloc(l->node_pool, sizeof(VynqUrl)));
  int rc = vynq_url_parse(text, len, p, l->node_pool);
  if (rc != 0) return rc;
  // Has to follow the parse, which clears the structure.
  p->kind = kind;
  append_locked(l, p);
  return 0;
}

int vynq_pattern_list_addz(VynqPatternList *l, const char *text, int kind) {
  return vynq_pattern_list_add(l, text, text ? strlen(text) : 0, kind);
}

const VynqUrl *vynq_pattern_list_next_nolock(VynqPatternList *l, const VynqUrl *cur) {
  const VynqUrl *n = cur ? cur->next : l->head->next;
  return n == l->head ? nullptr : n;
}

// The end of the list is also a success, with null in out. The lock covers just this step, so the
// returned node stays valid only while nobody clears the list.
int vynq_pattern_list_next(VynqPatternList *l, const VynqUrl *cur, VynqUrl **out) {
  if (!l || !out) return -2;
  Lock lock(&l->mutex);
  *out = const_cast<VynqUrl *>(vynq_pattern_list_next_nolock(l, cur));
  return 0;
}

int vynq_pattern_format(apr_pool_t *pool, const VynqUrl *p, char **out) {
  if (!pool || !p || !out) return -2;
  char port[16] = "";
  if (p->port == -1) snprintf(port, sizeof port, ":*");
  else if (p->port > 0) snprintf(port, sizeof port, ":%d", p->port);
  *out = apr_pstrcat(pool, p->scheme ? p->scheme : "", p->scheme ? "://" : "",
                     p->user ? p->user : "", p->password ? ":" : "",
                     p->password ? p->password : "", p->user ? "@" : "",
                     p->host ? p->host : "", port, p->path ? "/" : "", p->path ? p->path : "",
                     static_cast<char *>(nullptr));
  return *out ? 0 : -3;
}

// Refuses 0, which vynq_cache_set_ttl would take as no expiry.
int vynq_set_gray_list_ttl(unsigned seconds) {
  if (seconds == 0 || !vynq_gray_list) return -2;
  return vynq_cache_set_ttl(vynq_gray_list, seconds) == 0 ? 0 : -2;
}

int vynq_set_gray_list_budget(unsigned bytes) {
  if (bytes == 0 || !vynq_gray_list) return -2;
  // A value below the present budget is refused by the cache and comes back as -2.
  return vynq_cache_set_budget(vynq_gray_list, bytes) == 0 ? 0 : -2;
}
