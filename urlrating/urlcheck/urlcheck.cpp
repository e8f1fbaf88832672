/* URL-check front end: rates a URL with the local category database first and the
 * cloud rating service second, through sessions made from process-wide defaults. */
#include "urlrating/urlrating.h"

#include "urlrating/cloud_api.h"
#include "urlrating/localdb_api.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

// Rates a URL by asking a local database first and a cloud client second. InitURLCheck comes first
// and resets the process-wide defaults; LoadLocalDB then opens the one local database that the
// sessions share. A session starts as a deep copy of the defaults, and ApplyURLCheckSession has to
// make its cloud client before CheckURL can go online. Many setters take a session, or NULL to
// change the defaults, which reach only sessions created afterwards. ShutdownURLCheck saves the
// cache and frees the shared state.
enum { L_TRACE = 0, L_DEBUG = 1, L_INFO = 2, L_WARN = 3, L_ERROR = 4 };

// Settings of one session, or the defaults. Each string is a heap copy owned by this record, or
// NULL when unset, so a plain struct assignment leaves two owners until the strings are
// duplicated.
struct URLCheckConfig {
  uint32_t connect_timeout;
  uint32_t max_failures;
  uint32_t backoff;
  uint32_t product_id;
  int32_t proxy_type;
  int32_t use_local;
  int32_t use_online;
  char *ca_file;
  char *service;
  char *proxy;
  char *proxy_user;
  char *proxy_password;
  char *service_user;
  char *service_password;
};

URLCheckConfig default_cfg;
int g_local_init = 0;
int g_cloud_init = 0;
UrlDatabase *zb_instance = nullptr;
// Exists while g_local_init is 1. LoadLocalDB holds it while it replaces the directory and creates
// the database; lookups do not take it.
pthread_mutex_t *zb_mutex = nullptr;
char *global_zb_dir = nullptr;
char *global_cache_file = nullptr;
// Snapshot taken by LoadLocalDB; later commits do not change its entry count.
LocalDBInfo zb_info;

void fe_log(unsigned level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void fe_log(unsigned level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vynq_log_v(level, fmt, ap);
  va_end(ap);
}

// Clears the string pointers without freeing them, so free_strings has to run first on a used
// record. Local and online checks both start switched off, and CheckURL returns 3 until one is
// switched on.
void reset_defaults(URLCheckConfig *cfg) {
  memset(cfg, 0, sizeof *cfg);
  cfg->connect_timeout = 10;
  cfg->max_failures = 3;
  cfg->backoff = 30;
}

// The pointers become NULL, so ShutdownURLCheck followed by InitURLCheck frees nothing twice.
void free_strings(URLCheckConfig *cfg) {
  char **fields[] = {&cfg->ca_file,    &cfg->service,      &cfg->proxy,
                     &cfg->proxy_user, &cfg->proxy_password, &cfg->service_user,
                     &cfg->service_password};
  for (char **f : fields) {
    free(*f);
    *f = nullptr;
  }
}

/* Copies text (NULL stays NULL); false when memory ran out. */
bool dup_field(char **dst, const char *text) {
  *dst = text ? strdup(text) : nullptr;
  return !text || *dst;
}

/* Replaces an address with its user and password, all or nothing. */
int set_address(const char *what, const char *address, const char *user,
                const char *password, char **addr_f, char **user_f, char **pass_f) {
  if (!address || (password && !user)) return -2;
  fe_log(L_TRACE, "Setting default %s address: [%s]", what, address);
  char *a = nullptr, *u = nullptr, *p = nullptr;
  // All copies are made before the old strings go, so a failure keeps the old address and
  // credentials. Copies not reached are still NULL, which free accepts.
  if (!dup_field(&a, address) || !dup_field(&u, user) || !dup_field(&p, password)) {
    free(a);
    free(u);
    free(p);
    return -3;
  }
  free(*addr_f);
  free(*user_f);
  free(*pass_f);
  *addr_f = a;
  *user_f = u;
  *pass_f = p;
  return 0;
}

}  // namespace

// Allocated with calloc and released with free, so its members must need no constructor or
// destructor. client stays NULL until ApplyURLCheckSession makes one.
struct URLCheckSession {
  VynqClient *client;
  URLCheckConfig cfg;
};

static URLCheckConfig *config_of(URLCheckSession *s) { return s ? &s->cfg : &default_cfg; }

/* The URL without the password of its user part, for logs, requests and caches. */
static std::string without_password(const char *url) {
  std::string u(url);
  size_t start = u.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = u.find_first_of("/?#", start);
  if (end == std::string::npos) end = u.size();
  size_t at = u.rfind('@', end - 1);
  if (at == std::string::npos || at < start || end == start) return u;
  size_t colon = u.find(':', start);
  if (colon != std::string::npos && colon < at) u.erase(colon, at - colon);
  return u;
}

// Callback of the online check. It translates the service's category into the 1, 2, 4 and 8 that
// CheckURL also takes from a local word: 10 gives 1, while 5 gives 0, which CheckURL treats as not
// found.
int StoreOnlineCategory(const char *, int, int category, void *user) {
  if (!user) return 0;
  URLCategory *out = static_cast<URLCategory *>(user);
  switch (category) {
    case 1: *out = 4; break;
    case 2: case 10: *out = 1; break;
    case 3: case 11: *out = 2; break;
    case 8: case 12: *out = 8; break;
    default: *out = 0;
  }
  return 0;
}

// Each library has its own flag, so a call after a failure repeats only the part that is missing.
// Every successful call resets the defaults, so defaults set earlier are lost, while a path from
// SetCacheFile is kept.
int InitURLCheck(void) {
  if (!g_cloud_init) {
    fe_log(L_TRACE, "Initializing VYNQ URL library");
    if (vynq_lib_init() != 0) return 2;
    if (global_cache_file) {
      fe_log(L_TRACE, "Trying to load cache file");
      if (vynq_cache_load(global_cache_file) != 0) fe_log(L_WARN, "Unable to load cache file");
    }
    g_cloud_init = 1;
  }
  if (!g_local_init) {
    fe_log(L_TRACE, "Initializing ZORBEL library");
    zb_mutex = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    pthread_mutexattr_t attr;
    if (!zb_mutex || pthread_mutexattr_init(&attr) != 0) {
      free(zb_mutex);
      zb_mutex = nullptr;
      return 1;
    }
    pthread_mutex_init(zb_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (zb_init() != 0) {
      pthread_mutex_destroy(zb_mutex);
      free(zb_mutex);
      zb_mutex = nullptr;
      return 1;
    }
    g_local_init = 1;
  }
  free_strings(&default_cfg);
  reset_defaults(&default_cfg);
  return 0;
}

// The cache has to be saved before the cloud library shuts down and the path is freed. Sessions
// are not tracked, so destroying them is left to the caller.
int ShutdownURLCheck(void) {
  if (global_cache_file && vynq_cache_save(global_cache_file) != 0)
    fe_log(L_WARN, "Cannot save cache file");
  free(global_zb_dir);
  global_zb_dir = nullptr;
  free(global_cache_file);
  global_cache_file = nullptr;
  if (g_cloud_init) {
    vynq_lib_shutdown();
    g_cloud_init = 0;
  }
  if (g_local_init) {
    zb_destroy(&zb_instance);
    pthread_mutex_destroy(zb_mutex);
    free(zb_mutex);
    zb_mutex = nullptr;
    zb_shutdown();
    g_local_init = 0;
  }
  free_strings(&default_cfg);
  return 0;
}

int SaveURLCheckCache(void) {
  if (!g_cloud_init || !global_cache_file) return 0;
  if (vynq_cache_save(global_cache_file) != 0) {
    fe_log(L_WARN, "Cannot save cache file");
    return -1;
  }
  return 0;
}

URLCheckSession *CreateURLCheckSession(void) {
  URLCheckSession *s = static_cast<URLCheckSession *>(calloc(1, sizeof(URLCheckSession)));
  if (!s) return nullptr;
  // This copies the string pointers of default_cfg too; the loop below replaces each with the
  // session's own copy.
  s->cfg = default_cfg;
  URLCheckConfig &c = s->cfg;
  char **fields[] = {&c.ca_file,    &c.service,        &c.proxy,        &c.proxy_user,
                     &c.proxy_password, &c.service_user, &c.service_password};
  bool ok = true;
  for (char **f : fields) {
    // After one failed copy the remaining fields are set to NULL, because they still point to
    // strings of default_cfg, which free_strings would otherwise free.
    if (ok) ok = dup_field(f, *f);
    else *f = nullptr;
  }
  if (!ok) {
    free_strings(&c);
    free(s);
    return nullptr;
  }
  return s;
}

int DestroyURLCheckSession(URLCheckSession **ps) {
  if (!ps || !*ps) return -2;
  URLCheckSession *s = *ps;
  if (s->client) vynq_client_destroy(s->client);
  free_strings(&s->cfg);
  free(s);
  *ps = nullptr;
  return 0;
}

/* Proxy first, then its credentials: setting the proxy drops earlier credentials. */
static int push_proxy(VynqClient *client, const URLCheckConfig &c, bool log) {
  int rc = 0;
  if (c.proxy) {
    if (c.proxy_type == 4) {
      if (log) fe_log(L_TRACE, "Disabling proxy");
      rc = vynq_set_proxy(client, "", 0);
    } else {
      if (log) fe_log(L_TRACE, "Setting proxy to [%s]", c.proxy);
      rc = vynq_set_proxy(client, c.proxy, c.proxy_type);
    }
    if (rc != 0) {
      fe_log(L_ERROR, "Error setting proxy");
      return rc;
    }
  }
  if (c.proxy_user && c.proxy_password) {
    if (log) fe_log(L_TRACE, "Setting proxy auth to [%s]:[%s]", c.proxy_user, "****");
    rc = vynq_set_proxy_credentials(client, c.proxy_user, c.proxy_password);
    if (rc != 0) fe_log(L_ERROR, "Error setting proxy credentials");
  }
  return rc;
}

// Replaces the client with a new one and stops at the first refused setting, so no server is
// selected after an earlier error. Without the cloud library or a client, use_online is cleared
// and has to be set again before a later online check. A refused setting leaves the new client and
// use_online in place.
int ApplyURLCheckSession(URLCheckSession *s) {
  if (!s) return -2;
  if (!g_cloud_init) {
    if (s->client) vynq_client_destroy(s->client);
    s->client = nullptr;
    s->cfg.use_online = 0;
    return -6;
  }
  if (s->client) vynq_client_destroy(s->client);
  s->client = vynq_client_create();
  if (!s->client) {
    s->cfg.use_online = 0;
    return -3;
  }
  const URLCheckConfig &c = s->cfg;
  int rc;
  if ((rc = vynq_set_max_failures(s->client, c.max_failures)) != 0) {
    fe_log(L_ERROR, "Error setting server max failures");
    return rc;
  }
  if ((rc = vynq_set_backoff(s->client, c.backoff)) != 0) {
    fe_log(L_ERROR, "Error setting server backoff time");
    return rc;
  }
  if ((rc = vynq_set_product_id(s->client, c.product_id)) != 0) {
    fe_log(L_ERROR, "Error setting product id");
    return rc;
  }
  if (c.ca_file && (rc = vynq_set_ca_certificate(s->client, c.ca_file)) != 0) {
    fe_log(L_ERROR, "Error setting SSL CA certificate");
    return rc;
  }
  if (c.service_user && c.service_password &&
      (rc = vynq_set_credentials(s->client, c.service_user, c.service_password)) != 0) {
    fe_log(L_ERROR, "Error setting authentication data");
    return rc;
  }
  if ((rc = push_proxy(s->client, c, true)) != 0) return rc;
  /* Last: selecting a server sends INFO, which needs every setting above. */
  if (c.service && (rc = vynq_set_servers(s->client, c.service)) != 0) {
    fe_log(L_ERROR, "Error setting service address");
    return rc;
  }
  return 0;
}

// Returns 9 for a local match, 10 for an online one, 0 when the enabled checks found nothing, 3
// when neither is enabled and 4 when the local check is enabled without a loaded database. In that
// last case the cloud is not asked.
int CheckURL(URLCheckSession *s, const char *url, URLCategory *category) {
  if (!s || !url || !category) return -2;
  std::string clean = without_password(url);
  fe_log(L_DEBUG, "Checking locally for [%s]", clean.c_str());
  *category = 0;
  if (s->cfg.use_local) {
    fe_log(L_TRACE, "Checking url locally...");
    if (!g_local_init || !zb_instance) {
      fe_log(L_TRACE, "ZORBEL not initialized");
      return 4;
    }
    uint32_t word = 0;
    int rc = zb_check(zb_instance, url, &word);
    // The lowest of the bits 1, 2, 4 and 8 wins: word 6 gives category 2. A word with none of
    // them, such as 16, gives 0 and still returns 9.
    if (rc == ZB_OK) {
      fe_log(L_TRACE, "Url was found in ZORBEL");
      *category = (word & 1) ? 1 : (word & 2) ? 2 : (word & 4) ? 4 : static_cast<int>(word & 8);
      fe_log(L_DEBUG, "CheckURL result: %d", *category);
      return 9;
    }
    if (rc != ZB_NOT_RATED) fe_log(L_DEBUG, "Url not found in ZORBEL, moving to VYNQ");
  } else {
    fe_log(L_TRACE, "Not using ZORBEL");
  }
  if (s->cfg.use_online) {
    if (!s->client) {
      fe_log(L_ERROR, "VYNQ not initialized");
      return -6;
    }
    fe_log(L_TRACE, "Checking url online...");
    // The callback writes straight into *category, which is still 0 here, so 0 after a successful
    // call means no online rating.
    VynqCheckCallback cb = {StoreOnlineCategory, category};
    int rc = vynq_check_url(s->client, clean.c_str(), &cb);
    if (rc != 0) {
      fe_log(L_DEBUG, "Error checking the URL with VYNQ");
      return rc;
    }
    int status = 0;
    if (*category != 0) {
      fe_log(L_TRACE, "Url was found in VYNQ");
      status = 10;
    } else {
      fe_log(L_TRACE, "Url was not found online");
    }
    fe_log(L_DEBUG, "CheckURL result: %d", *category);
    return status;
  }
  fe_log(L_TRACE, "Not using VYNQ");
  if (!s->cfg.use_local) {
    fe_log(L_ERROR, "Nor online, nor local lookup where enabled");
    return 3;
  }
  fe_log(L_DEBUG, "CheckURL result: %d", *category);
  return 0;
}

int SetUseLocal(URLCheckSession *s, int flag) {
  config_of(s)->use_local = flag ? 1 : 0;
  return 0;
}

// Switching this on makes no client; until ApplyURLCheckSession has made one, an online check
// returns -6.
int SetUseOnline(URLCheckSession *s, int flag) {
  config_of(s)->use_online = flag ? 1 : 0;
  return 0;
}

// Only one database can be loaded until ShutdownURLCheck; a further call returns -1. After a
// failed load the instance is NULL again and the call can be repeated.
int LoadLocalDB(const char *dir) {
  if (!dir) return -2;
  if (!g_local_init) return 4;
  if (zb_instance) return -1;
  pthread_mutex_lock(zb_mutex);
  char *copy = strdup(dir);
  if (!copy) {
    pthread_mutex_unlock(zb_mutex);
    return -3;
  }
  free(global_zb_dir);
  global_zb_dir = copy;
  pthread_mutex_unlock(zb_mutex);
  pthread_mutex_lock(zb_mutex);
  int rc = zb_create(&zb_instance, global_zb_dir);
  int result;
  // The file codes 1, 2 and 3 become 6, 7 and 8, because the lower numbers already have other
  // meanings among this interface's results.
  switch (rc) {
    case ZB_OK: result = 0; break;
    case ZB_ERR_OPEN: result = 6; break;
    case ZB_ERR_READ: result = 7; break;
    case ZB_ERR_FORMAT: result = 8; break;
    case ZB_ERR_ARG: result = -2; break;
    case ZB_ERR_NOMEM: result = -3; break;
    default: result = -1;
  }
  if (result == 0) {
    UrlDatabaseInfo info;
    memset(&zb_info, 0, sizeof zb_info);
    if (zb_get_info(zb_instance, &info) == 0) {
      memcpy(zb_info.version, info.version, sizeof zb_info.version);
      memcpy(zb_info.compiler, info.compiler, sizeof zb_info.compiler);
      zb_info.entries = info.entry_count;
      zb_info.date = info.date;
    }
  } else {
    fe_log(L_ERROR, "Error creating ZORBEL instance");
    zb_destroy(&zb_instance);
  }
  pthread_mutex_unlock(zb_mutex);
  return result;
}

int GetLocalDBInfo(LocalDBInfo *info) {
  if (!info) return -2;
  if (!g_local_init || !zb_instance) return 4;
  *info = zb_info;
  return 0;
}

// The entry rates URLs only after CommitLocalDB. An entry with category 0 counts as not rated.
int AddLocalURL(const char *url, uint32_t category) {
  if (!g_local_init || !zb_instance) return 4;
  return zb_add(zb_instance, url, category) == ZB_OK ? 0 : -1;
}

int CommitLocalDB(void) {
  if (!g_local_init || !zb_instance) return 4;
  return zb_commit(zb_instance) == ZB_OK ? 0 : -1;
}

// The address is stored before the client is looked at, so after -6 it is kept and the next
// ApplyURLCheckSession uses it.
int SetServiceAddress(URLCheckSession *s, const char *servers, const char *user,
                      const char *password) {
  URLCheckConfig *c = config_of(s);
  int rc = set_address("service", servers, user, password, &c->service, &c->service_user,
                       &c->service_password);
  if (rc != 0 || !s) return rc;
  if (!s->client) {
    fe_log(L_ERROR, "Not initialized");
    return -6;
  }
  /* Credentials before the servers: selecting a server sends INFO at once. */
  if (user && password && (rc = vynq_set_credentials(s->client, user, password)) != 0)
    return rc;
  return vynq_set_servers(s->client, servers);
}

// A NULL address is refused, so switching the proxy off takes type 4 with some other text. The
// type is stored only after the strings, so running out of memory leaves the old address and type
// together.
int SetProxyAddress(URLCheckSession *s, const char *address, int type, const char *user,
                    const char *password) {
  URLCheckConfig *c = config_of(s);
  int rc = set_address("proxy", address, user, password, &c->proxy, &c->proxy_user,
                       &c->proxy_password);
  if (rc != 0) return rc;
  c->proxy_type = type;
  if (!s) return 0;
  if (!s->client) {
    fe_log(L_ERROR, "Not initialized");
    return -6;
  }
  return push_proxy(s->client, *c, false);
}

int SetCACertificate(URLCheckSession *s, const char *file) {
  if (!file) return -2;
  URLCheckConfig *c = config_of(s);
  char *copy = strdup(file);
  if (!copy) return -3;
  free(c->ca_file);
  c->ca_file = copy;
  if (!s) return 0;
  if (!s->client) return -6;
  return vynq_set_ca_certificate(s->client, file);
}

// Before InitURLCheck the path is only remembered, and the cache is loaded there. A failed load
// keeps the path, and later saves write to it.
int SetCacheFile(const char *path) {
  if (!path || !*path) return -2;
  char *copy = strdup(path);
  if (!copy) return -3;
  free(global_cache_file);
  global_cache_file = copy;
  if (g_cloud_init && vynq_cache_load(global_cache_file) != 0)
    fe_log(L_WARN, "Unable to load cache file");
  return 0;
}

int UpdateWhitelist(URLCheckSession *s) {
  if (!s) return -2;
  if (!s->client) return -6;
  return vynq_update_patterns(s->client);
}

int UpdateServiceAddressList(URLCheckSession *s, int reselect) {
  if (!s) return -2;
  if (!s->client) {
    fe_log(L_ERROR, "Not initialized");
    return -6;
  }
  fe_log(L_TRACE, "Updating service address list");
  return vynq_update_server_list(s->client, reselect);
}

/* The numeric setters: store in the record, then push into a session's client. */
static int numeric_setting(URLCheckSession *s, uint32_t *field, unsigned value, bool log_missing,
                           int (*push)(VynqClient *, unsigned)) {
  *field = value;
  // The field lies in the defaults or in the session, as config_of chose, and only a session has a
  // client to push to. After -6 the value stays stored.
  if (!s) return 0;
  if (!s->client) {
    if (log_missing) fe_log(L_ERROR, "Not initialized");
    return -6;
  }
  return push(s->client, value);
}

int SetProductId(URLCheckSession *s, unsigned id) {
  return numeric_setting(s, &config_of(s)->product_id, id, true, vynq_set_product_id);
}

// Zero is refused before anything is stored, unlike in SetProductId.
int SetServerMaxFailures(URLCheckSession *s, unsigned count) {
  if (count == 0) return -2;
  return numeric_setting(s, &config_of(s)->max_failures, count, false, vynq_set_max_failures);
}

int SetServerBackoff(URLCheckSession *s, unsigned seconds) {
  if (seconds == 0) return -2;
  return numeric_setting(s, &config_of(s)->backoff, seconds, false, vynq_set_backoff);
}

static int push_connect_timeout(VynqClient *client, unsigned seconds) {
  return vynq_set_connect_timeout(client, static_cast<int>(seconds));
}

int SetConnectTimeout(URLCheckSession *s, unsigned seconds) {
  if (seconds == 0) return -2;
  return numeric_setting(s, &config_of(s)->connect_timeout, seconds, true, push_connect_timeout);
}

// Takes no session, since the setting goes to the library and not to one client. Zero never
// reaches the library and gives the same -2 as a refusal by it.
int SetCacheTTL(unsigned seconds) {
  if (!g_cloud_init) return -6;
  return seconds == 0 || vynq_set_gray_list_ttl(seconds) != 0 ? -2 : 0;
}

int SetCacheSize(unsigned bytes) {
  if (!g_cloud_init) return -6;
  return bytes == 0 || vynq_set_gray_list_budget(bytes) != 0 ? -2 : 0;
}

int SetURLCheckAbortCallback(int (*fn)(void)) {
  vynq_set_abort_check(fn);
  return 0;
}

// A NULL callback closes the log, and level is then ignored.
int SetLogCallback(unsigned level, URLCheckLogCallback cb) {
  if (!cb) return vynq_log_close();
  return vynq_log_open(level, cb);
}

int GetURLCheckVersion(uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d) {
  if (!a || !b || !c || !d) return -2;
  unsigned w, x, y, z;
  vynq_get_version(&w, &x, &y, &z);
  *a = w;
  *b = x;
  *c = y;
  *d = z;
  return 0;
}
