/* The local category database: chain loading, merge of deletion records, lookups,
 * entries added at run time. */
#include "urlrating/localdb/url_database.h"

#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <set>
#include <utility>

namespace {

inline uint64_t load_be64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

/* Bytewise unsigned order of two digests, as memcmp gives it. */
inline int digest_cmp(const uint8_t *a, const uint8_t *b) {
  uint64_t x = load_be64(a), y = load_be64(b);
  if (x == y) {
    x = load_be64(a + 8);
    y = load_be64(b + 8);
  }
  return x < y ? -1 : x > y;
}

/* The order of deletion: digest, fixed flag, category word. */
inline bool key_less(const UrlEntry &a, const UrlEntry &b) {
  int c = digest_cmp(a.digest, b.digest);
  if (c != 0) return c < 0;
  if (a.fixed != b.fixed) return a.fixed < b.fixed;
  return a.category < b.category;
}

inline bool key_equal(const UrlEntry &a, const UrlEntry &b) {
  return !key_less(a, b) && !key_less(b, a);
}

/* Sorts the table and takes the deletion records out of it, each cancelling at most one
 * equal entry (digest, fixed flag, category word; ports do not count). */
void merge(std::vector<UrlEntry> *table) {
  std::sort(table->begin(), table->end(), url_entry_less);
  auto first_del = std::partition_point(table->begin(), table->end(),
                                        [](const UrlEntry &e) { return e.remove == 0; });
  /* Deletion records sort by their remove byte first; bring them into key order. */
  if (!std::is_sorted(first_del, table->end(), key_less)) std::sort(first_del, table->end(), key_less);
  auto out = table->begin(), del = first_del;
  for (auto it = table->begin(); it != first_del; ++it) {
    while (del != table->end() && key_less(*del, *it)) ++del;
    if (del != table->end() && key_equal(*del, *it)) {
      ++del;
      continue;
    }
    *out++ = *it;
  }
  table->erase(out, table->end());
}

struct ReadLock {
  explicit ReadLock(pthread_rwlock_t *l) : l_(l) { pthread_rwlock_rdlock(l_); }
  ~ReadLock() { pthread_rwlock_unlock(l_); }
  pthread_rwlock_t *l_;
};

struct WriteLock {
  explicit WriteLock(pthread_rwlock_t *l) : l_(l) { pthread_rwlock_wrlock(l_); }
  ~WriteLock() { pthread_rwlock_unlock(l_); }
  pthread_rwlock_t *l_;
};

void apply_header(const DbFileHeader &hdr, UrlDatabaseInfo *info) {
  if (hdr.has_title) {
    std::memset(info->title, 0, sizeof info->title);
    std::memcpy(info->title, hdr.title.data(), std::min(hdr.title.size(), sizeof info->title - 1));
  }
  std::memcpy(info->version, hdr.version, sizeof info->version);
  if (hdr.has_date) info->date = hdr.date;
  if (hdr.has_compiler) std::memcpy(info->compiler, hdr.compiler, sizeof info->compiler);
}

}  // namespace

bool url_entry_less(const UrlEntry &a, const UrlEntry &b) {
  if (a.remove != b.remove) return a.remove < b.remove;
  return key_less(a, b);
}

UrlDatabase::TableLock::TableLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock, &attr);
  pthread_rwlockattr_destroy(&attr);
}

UrlDatabase::TableLock::~TableLock() { pthread_rwlock_destroy(&lock); }

UrlDatabase::UrlDatabase() { std::memset(&info_, 0, sizeof info_); }
UrlDatabase::~UrlDatabase() = default;

int UrlDatabase::load(const char *dir, UrlDatabaseInfo *info, bool header_only) {
  try {
    std::string base = dir;
    if (base.empty() || (base.back() != '/' && base.back() != '\\')) base += '/';
    UrlDatabaseInfo got;
    std::memset(&got, 0, sizeof got);
    std::vector<UrlEntry> table;
    std::set<std::pair<dev_t, ino_t>> seen;
    uint16_t prev_version[4] = {0, 0, 0, 0};
    std::string name = "zorbel0.dat";
    for (int files = 0;; files++) {
      if (files == DB_MAX_CHAIN_FILES) return ZB_ERR_READ;
      DbFile file;
      int rc = file.open(base + name);
      if (rc != 0) return rc;
      /* A "Next" back to a file already read would make the chain endless. */
      if (!seen.insert({file.device(), file.inode()}).second) return ZB_ERR_READ;
      DbFileHeader hdr;
      if ((rc = file.read_header(prev_version, &hdr)) != 0) return rc;
      if (!header_only && (rc = file.read_records(&table)) != 0) return rc;
      apply_header(hdr, &got);
      if (hdr.next.empty()) break;
      /* The chain stays in its directory. */
      if (hdr.next.find('/') != std::string::npos || hdr.next.find('\0') != std::string::npos)
        return ZB_ERR_READ;
      name = hdr.next;
    }
    if (!header_only) {
      merge(&table);
      if (table.capacity() - table.size() > table.size() / 8) table.shrink_to_fit();
      got.entry_count = uint32_t(table.size());
      WriteLock w(&table_lock_.lock);
      entries_.swap(table);
    }
    if (info) *info = got;
    return 0;
  } catch (const std::bad_alloc &) {
    return ZB_ERR_NOMEM;
  }
}

uint32_t UrlDatabase::lookup_locked(const char *url) const {
  UrlKey key;
  if (!url_key_lookup(url, &key)) return 0;
  const std::vector<UrlEntry> &t = entries_;
  uint16_t port = key.port;
  return url_database_probe(key, [&t, port](const char *s, size_t n, bool non_fixed,
                                            uint32_t *word) {
    uint8_t digest[16];
    url_key_digest(s, n, digest);
    auto it = std::lower_bound(t.begin(), t.end(), digest, [](const UrlEntry &e, const uint8_t *d) {
      return digest_cmp(e.digest, d) < 0;
    });
    for (; it != t.end() && digest_cmp(it->digest, digest) == 0; ++it) {
      if ((it->port == 0 || it->port == port) && (!non_fixed || it->fixed == 0)) {
        *word = it->category;
        return true;
      }
    }
    return false;
  });
}

uint32_t UrlDatabase::lookup(const char *url) const {
  ReadLock r(&table_lock_.lock);
  return lookup_locked(url);
}

int UrlDatabase::check(const char *url, uint32_t *word) const {
  ReadLock r(&table_lock_.lock);
  *word = entries_.empty() ? 0 : lookup_locked(url);
  return *word != 0 ? ZB_OK : ZB_NOT_RATED;
}

int UrlDatabase::add(const char *url, uint32_t category) {
  try {
    UrlKey key;
    if (!url_key_added(url, &key)) return ZB_ERR_NOKEY;
    UrlEntry e;
    url_key_digest(key.text.data(), key.text.size(), e.digest);
    e.category = category;
    e.port = key.port;
    e.remove = 0;
    e.fixed = key.fixed ? 1 : 0;
    std::lock_guard<std::mutex> g(pending_mutex_);
    pending_.push_back(e);
    return ZB_OK;
  } catch (const std::bad_alloc &) {
    return ZB_ERR_NOMEM;
  }
}

int UrlDatabase::commit() {
  std::lock_guard<std::mutex> g(pending_mutex_);
  if (pending_.empty()) return ZB_OK;
  try {
    /* Added entries are never deletion records, so sorting them and merging the two
     * sorted runs gives the merged table. Only commit and load write entries_, and
     * commit holds the pending mutex, so reading it here needs no table lock. */
    std::vector<UrlEntry> added(pending_);
    std::sort(added.begin(), added.end(), url_entry_less);
    std::vector<UrlEntry> next;
    next.reserve(entries_.size() + added.size());
    std::merge(entries_.begin(), entries_.end(), added.begin(), added.end(),
               std::back_inserter(next), url_entry_less);
    {
      WriteLock w(&table_lock_.lock);
      entries_.swap(next);
    }
    pending_.clear();
    return ZB_OK;
  } catch (const std::bad_alloc &) {
    return ZB_ERR_NOMEM;
  }
}

size_t UrlDatabase::size() const {
  ReadLock r(&table_lock_.lock);
  return entries_.size();
}
