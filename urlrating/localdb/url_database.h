/* The local category database: one sorted table of URL entries loaded from a chain of
 * database files, searched by the MD5 digests of a URL's key and its shorter forms. */
#ifndef URLRATING_LOCALDB_URL_DATABASE_H
#define URLRATING_LOCALDB_URL_DATABASE_H

#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "urlrating/localdb/db_file.h"
#include "urlrating/localdb/url_key.h"
#include "urlrating/localdb_api.h"

/* A chain longer than this is refused as a read error. */
const int DB_MAX_CHAIN_FILES = 1000;

/* The table order: remove flag, digest, fixed flag, category word; the port takes no
 * part. Deletion records sort after every entry. */
bool url_entry_less(const UrlEntry &a, const UrlEntry &b);

/* Walks the probes of a lookup in order, calling find(text, len, non_fixed_only, &word)
 * for each cut of the key until one matches; returns that word, or 0. For the key
 * a.b.example/x/y?z: a.b.example/x/y?z with every entry, then a.b.example,
 * a.b.example/x, a.b.example/x/y and a.b.example/x/y?z with non-fixed entries only;
 * then the same for b.example/x/y?z and example/x/y?z. */
template <class Find>
uint32_t url_database_probe(const UrlKey &key, Find &&find) {
  const char *s = key.text.data();
  size_t len = key.text.size(), h = key.host_len;
  unsigned labels = key.labels;
  uint32_t word = 0;
  for (;;) {
    if (find(s, len, false, &word)) return word;
    bool query_todo = true;
    size_t pos = h;
    for (;;) {
      if (find(s, pos, true, &word)) return word;
      if (pos == len) break;
      const void *slash = pos + 1 < len ? std::memchr(s + pos + 1, '/', len - pos - 1) : nullptr;
      if (slash) {
        pos = size_t(static_cast<const char *>(slash) - s);
      } else if (key.has_query && query_todo) {
        query_todo = false;
        const void *q = std::memchr(s, '?', len);
        pos = q ? size_t(static_cast<const char *>(q) - s) : len;
      } else {
        pos = len;
      }
    }
    if (labels == 0 || --labels == 0) return 0;
    const void *dot = std::memchr(s, '.', len);
    if (!dot) return 0;
    size_t cut = size_t(static_cast<const char *>(dot) - s) + 1;
    if (cut > h) return 0;
    s += cut;
    len -= cut;
    h -= cut;
  }
}

class UrlDatabase {
 public:
  UrlDatabase();
  UrlDatabase(const UrlDatabase &) = delete;
  UrlDatabase &operator=(const UrlDatabase &) = delete;
  ~UrlDatabase();

  /* Reads the chain that starts at "zorbel0.dat" in dir, fills info when given and,
   * unless header_only, replaces the table. Returns 0, a file code (1, 2, 3) or
   * ZB_ERR_NOMEM; on failure the table is left as it was. */
  int load(const char *dir, UrlDatabaseInfo *info, bool header_only);

  /* The category word of the best matching entry for url, or 0. */
  uint32_t lookup(const char *url) const;

  /* zb_check: 0 with *word set when an entry with a non-zero word matches,
   * ZB_NOT_RATED otherwise (also for an empty table). */
  int check(const char *url, uint32_t *word) const;

  /* Appends an entry for url to the pending entries: 0, ZB_ERR_NOKEY, ZB_ERR_NOMEM. */
  int add(const char *url, uint32_t category);

  /* Merges the pending entries into the table: 0 or ZB_ERR_NOMEM (nothing changed).
   * Lookups run meanwhile on the old table; the new one is swapped in at the end. */
  int commit();

  size_t size() const;

  /* The header information of the chain read by zb_create. */
  UrlDatabaseInfo *info() { return &info_; }

 private:
  /* Lookups share the table; a writer waits only for lookups already running, and new
   * lookups queue behind a waiting writer, so a commit is never starved. */
  class TableLock {
   public:
    TableLock();
    ~TableLock();
    pthread_rwlock_t lock;
  };

  uint32_t lookup_locked(const char *url) const;

  mutable TableLock table_lock_;
  std::vector<UrlEntry> entries_;  /* written only by load and commit */
  std::mutex pending_mutex_;       /* taken before table_lock_ */
  std::vector<UrlEntry> pending_;
  UrlDatabaseInfo info_;
};

#endif
