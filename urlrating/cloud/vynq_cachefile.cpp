/* Cache file load and save: the gray list and the pattern list as one Cache message. */
#include "urlrating/cloud/vynq.h"

#include "urlrating/cloud/apr_streams.h"
#include "urlrating/cloud/cache.pb.h"

#include <apr_file_io.h>
#include <apr_portable.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <google/protobuf/io/coded_stream.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

static const char kMagic[] = "DEADBEEF";

namespace {
struct Pool {
  apr_pool_t *p = vynq_pool_create(nullptr);
  ~Pool() {
    if (p) apr_pool_destroy(p);
  }
};

char *field(apr_pool_t *pool, bool has, const std::string &s) {
  return has && !s.empty() ? apr_pstrmemdup(pool, s.data(), s.size()) : nullptr;
}

int restore_patterns(VynqPatternList *list, const vynq::PatternList &pl) {
  list->version = static_cast<uint32_t>(pl.version());
  for (const vynq::PatternInfo &pi : pl.pattern_info()) {
    VynqUrl *p = static_cast<VynqUrl *>(apr_pcalloc(list->node_pool, sizeof(VynqUrl)));
    if (!p) return -3;
    p->kind = pi.kind();
    p->scheme = field(list->node_pool, pi.has_proto(), pi.proto());
    p->user = field(list->node_pool, pi.has_user(), pi.user());
    p->password = field(list->node_pool, pi.has_pass(), pi.pass());
    p->host = field(list->node_pool, pi.has_host(), pi.host());
    p->port = pi.port();
    p->path = field(list->node_pool, pi.has_relative(), pi.relative());
    vynq_pattern_list_append(list, p);
  }
  return 0;
}

int restore_crc(VynqCache *cache, const vynq::CrcCache &cc) {
  for (const vynq::CrcInfo &ci : cc.crc_info()) {
    uint32_t rec[3] = {static_cast<uint32_t>(ci.word0()), 0, ci.word2()};
    if (vynq_cache_put(cache, ci.crc().data(), ci.crc().size(), rec, sizeof rec, ci.time()) != 0)
      return -1;
  }
  return 0;
}

int restore_gray(VynqCache *cache, const vynq::UrlCache &uc) {
  for (const vynq::UrlInfo &ui : uc.url_info()) {
    VynqGrayRecord r;
    memset(&r, 0, sizeof r);
    r.kind = static_cast<int8_t>(ui.kind() & 0xff);
    r.flag = static_cast<int8_t>(ui.flag() & 0xff);
    r.category = ui.category();
    r.reserved = ui.reserved();
    if (vynq_cache_put(cache, ui.url().data(), ui.url().size(), &r, sizeof r, ui.time()) != 0)
      return -1;
  }
  return 0;
}

/* Calls fn(record, key up to its first zero byte, time stamp) for each entry, oldest
 * first; the caller holds the cache's mutex. An entry whose key is empty up to its first
 * zero byte is left out: a load refuses a keyless entry and would drop all that follow. */
template <class Record, class Fn>
void each_entry(VynqCache *cache, Fn fn) {
  for (const VynqCacheEntry *e = vynq_cache_next(cache, nullptr); e;
       e = vynq_cache_next(cache, e)) {
    const char *key;
    size_t klen, vlen;
    const void *value;
    time_t stamp;
    vynq_cache_entry_parts(e, &key, &klen, &value, &vlen, &stamp);
    size_t kept = strnlen(key, klen);
    if (kept == 0) continue;
    Record r;
    memset(&r, 0, sizeof r);
    memcpy(&r, value, vlen < sizeof r ? vlen : sizeof r);
    fn(r, std::string(key, kept), static_cast<uint32_t>(stamp));
  }
}

void save_gray(VynqCache *cache, vynq::UrlCache *uc) {
  each_entry<VynqGrayRecord>(cache, [uc](const VynqGrayRecord &r, const std::string &key,
                                         uint32_t stamp) {
    vynq::UrlInfo *ui = uc->add_url_info();
    ui->set_kind(r.kind);
    ui->set_flag(r.flag);
    ui->set_category(r.category);
    ui->set_time(stamp);
    ui->set_reserved(r.reserved);
    ui->set_url(key);
  });
}

struct CrcRecord {
  uint32_t word[3];
};

void save_crc(VynqCache *cache, vynq::CrcCache *cc) {
  each_entry<CrcRecord>(cache, [cc](const CrcRecord &r, const std::string &key, uint32_t stamp) {
    vynq::CrcInfo *ci = cc->add_crc_info();
    ci->set_word0(static_cast<int32_t>(r.word[0] & 0xff));
    ci->set_word2(r.word[2]);
    ci->set_time(stamp);
    ci->set_crc(key);
  });
}

void save_pattern(const VynqUrl *p, vynq::PatternInfo *pi) {
  pi->set_kind(p->kind);
  if (p->scheme) pi->set_proto(p->scheme);
  if (p->user) pi->set_user(p->user);
  if (p->password) pi->set_pass(p->password);
  if (p->host) pi->set_host(p->host);
  pi->set_port(p->port);
  if (p->path) pi->set_relative(p->path);
}

/* The directory and the name of the temporary files of a cache file: dir + "/." + base +
 * "." and six characters of mkostemp. */
void temp_name_parts(const char *path, std::string *dir, std::string *prefix) {
  std::string base = path;
  *dir = ".";
  size_t slash = base.rfind('/');
  if (slash != std::string::npos) {
    *dir = slash == 0 ? "/" : base.substr(0, slash);
    base = base.substr(slash + 1);
  }
  *prefix = "." + base + ".";
}

/* Removes the temporary files that a save killed before its rename left beside the cache
 * file. A save holds an flock on its temporary file from creating it until it is renamed:
 * a file that can be locked at once belongs to no save under way. The name is checked to
 * still be the locked file, so a file renamed meanwhile is never touched. */
void remove_stale_temporaries(const char *path) {
  std::string dir, prefix;
  temp_name_parts(path, &dir, &prefix);
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  while (struct dirent *e = readdir(d)) {
    if (strlen(e->d_name) != prefix.size() + 6 ||
        strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0)
      continue;
    int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held, named;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        fstatat(dirfd(d), e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      unlinkat(dirfd(d), e->d_name, 0);
    close(fd);
  }
  closedir(d);
}

/* Creates the temporary file of a save and takes its flock (see remove_stale_temporaries);
 * a file that a clean-up removed before the lock was taken is made again. The descriptor,
 * or -1. */
int create_locked_temp(std::string *tmp, const std::string &pattern) {
  for (int attempt = 0; attempt < 10; attempt++) {
    *tmp = pattern;
    int fd = mkostemp(&(*tmp)[0], O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    int rc;
    while ((rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc == 0 && fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
    close(fd);
    if (rc != 0) {
      unlink(tmp->c_str());
      return -1;
    }
  }
  return -1;
}

#ifdef PALISAR_TEST_BUILD
/* Test builds: with KSPL_TEST_CACHE_SAVE_STALL naming a file, a save that has written its
 * temporary file creates that file and waits there for ever, so that a test can kill the
 * process at exactly that point. */
void test_stall_before_rename() {
  const char *marker = getenv("KSPL_TEST_CACHE_SAVE_STALL");
  if (!marker || !*marker) return;
  int fd = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  for (;;) pause();
}
#endif

/* Fills the message from the lists, each under its own mutex, expired entries dropped. */
void build_message(vynq::Cache *msg) {
  msg->Clear();
  msg->set_magic(kMagic);
  /* The list may be replaced by a pattern update while lookups still run. */
  pthread_mutex_lock(&vynq_update_patterns_mutex);
  if (vynq_wb_list) {
    pthread_mutex_lock(&vynq_wb_list->mutex);
    vynq::PatternList *pl = msg->mutable_wb_list();
    pl->set_version(static_cast<int32_t>(vynq_wb_list->version));
    for (const VynqUrl *p = vynq_pattern_list_next_nolock(vynq_wb_list, nullptr); p;
         p = vynq_pattern_list_next_nolock(vynq_wb_list, p))
      save_pattern(p, pl->add_pattern_info());
    pthread_mutex_unlock(&vynq_wb_list->mutex);
  }
  pthread_mutex_unlock(&vynq_update_patterns_mutex);
  VynqCache *lists[] = {vynq_gray_list, vynq_crc_gray_list, vynq_crc_wb_list};
  for (int i = 0; i < 3; i++) {
    VynqCache *c = lists[i];
    if (!c) continue;
    vynq_cache_lock(c);
    vynq_cache_expire(c);
    if (vynq_cache_next(c, nullptr)) {
      if (i == 0) save_gray(c, msg->mutable_gray_list());
      else save_crc(c, i == 1 ? msg->mutable_crc_gray_list() : msg->mutable_crc_wb_list());
    }
    vynq_cache_unlock(c);
  }
}
}  // namespace

int vynq_cache_load(const char *path) {
  if (!path) return -2;
  if (!vynq_url_global_pool) return -1; /* the runtime is not set up */
  Pool pool;
  if (!pool.p) return -1;
  remove_stale_temporaries(path);
  apr_file_t *file = nullptr;
  if (apr_file_open(&file, path, APR_FOPEN_READ | APR_FOPEN_BINARY, APR_FPROT_OS_DEFAULT,
                    pool.p) != APR_SUCCESS)
    return -8;
  AprFileInputStream in(file);
  vynq::Cache msg;
  if (vynq_wb_list && vynq_pattern_list_clear(vynq_wb_list) != 0) return -1;
  VynqCache *lists[] = {vynq_gray_list, vynq_crc_gray_list, vynq_crc_wb_list};
  for (VynqCache *c : lists)
    if (c && vynq_cache_clear(c) != 0) return -1;
  bool parsed;
  {
    google::protobuf::io::CodedInputStream coded(&in);
    coded.SetTotalBytesLimit(64 << 20);
    coded.SetRecursionLimit(64);
    parsed = msg.ParseFromCodedStream(&coded) && coded.ConsumedEntireMessage();
  }
  if (!parsed || !msg.has_magic() || msg.magic() != kMagic) return -8;
  if (vynq_wb_list) {
    int rc = restore_patterns(vynq_wb_list, msg.wb_list());
    if (rc != 0) return rc;
  }
  if (vynq_crc_wb_list && restore_crc(vynq_crc_wb_list, msg.crc_wb_list()) != 0) return -1;
  if (vynq_crc_gray_list && restore_crc(vynq_crc_gray_list, msg.crc_gray_list()) != 0) return -1;
  if (vynq_gray_list && restore_gray(vynq_gray_list, msg.gray_list()) != 0) return -1;
  return 0;
}

int vynq_cache_save(const char *path) {
  if (!path || !*path) return -2;
  if (!vynq_url_global_pool) return -1;
  Pool pool;
  if (!pool.p) return -1;
  /* A new file beside the old one, synced and renamed over it once complete. */
  std::string dir, prefix;
  temp_name_parts(path, &dir, &prefix);
  std::string tmp;
  int fd = create_locked_temp(&tmp, dir + "/" + prefix + "XXXXXX");
  if (fd < 0) return -8;
  /* A second descriptor of the same open file keeps the flock until the rename, as the
   * stream closes the first one. */
  int lock_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (lock_fd < 0 || fchmod(fd, 0600) != 0) {
    if (lock_fd >= 0) close(lock_fd);
    close(fd);
    unlink(tmp.c_str());
    return -8;
  }
  apr_file_t *file = nullptr;
  apr_os_file_t osfd = fd;
  if (apr_os_file_put(&file, &osfd, APR_FOPEN_WRITE | APR_FOPEN_BINARY, pool.p) != APR_SUCCESS) {
    close(fd);
    unlink(tmp.c_str());
    close(lock_fd);
    return -1;
  }
  vynq::Cache msg;
  build_message(&msg);
  bool ok;
  {
    AprFileOutputStream out(file);
    {
      google::protobuf::io::CodedOutputStream coded(&out);
      ok = msg.SerializeToCodedStream(&coded) && !coded.HadError();
    }
    ok = out.Close() && ok;
  }
#ifdef PALISAR_TEST_BUILD
  if (ok) test_stall_before_rename();
#endif
  if (!ok || rename(tmp.c_str(), path) != 0) {
    unlink(tmp.c_str());
    close(lock_fd);
    return -1;
  }
  close(lock_fd);
  return 0;
}
