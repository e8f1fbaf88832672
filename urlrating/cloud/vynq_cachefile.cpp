/* Cache file load and save: the gray list and the pattern list as one Cache message. */
#include "urlrating/cloud/vynq.h"

#include "urlrating/cloud/apr_streams.h"
#include "urlrating/cloud/cache.pb.h"

#include <apr_file_io.h>
#include <apr_portable.h>
#include <errno.h>
#include <fcntl.h>
#include <google/protobuf/io/coded_stream.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
  /* A new file beside the old one, renamed over it once complete. */
  std::string dir = ".", base = path;
  size_t slash = base.rfind('/');
  if (slash != std::string::npos) {
    dir = slash == 0 ? "/" : base.substr(0, slash);
    base = base.substr(slash + 1);
  }
  std::string tmp = dir + "/." + base + ".XXXXXX";
  int fd = mkostemp(&tmp[0], O_CLOEXEC);
  if (fd < 0) return -8;
  if (fchmod(fd, 0600) != 0) {
    close(fd);
    unlink(tmp.c_str());
    return -8;
  }
  apr_file_t *file = nullptr;
  apr_os_file_t osfd = fd;
  if (apr_os_file_put(&file, &osfd, APR_FOPEN_WRITE | APR_FOPEN_BINARY, pool.p) != APR_SUCCESS) {
    close(fd);
    unlink(tmp.c_str());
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
  if (!ok || rename(tmp.c_str(), path) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  return 0;
}
