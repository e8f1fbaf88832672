/* Internals of the cloud rating client shared by its modules and unit tests: the
 * client and server records, caches, pattern list, protocol encoders and helpers. */
#ifndef URLRATING_CLOUD_VYNQ_H
#define URLRATING_CLOUD_VYNQ_H

#include "urlrating/cloud_api.h"

#include <apr_pools.h>
#include <apr_strings.h>
#include <curl/curl.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Declares what the modules of the cloud rating client share: logging, expiring caches, the URL
   pattern list, the client with its servers, and the commands sent to them. A VynqClient holds a
   curl handle, its server chain and the current query; commands are gathered in a chain that is
   sent through the client, and answer lines are handled by vynq_dispatch_answer. The caches and
   the pattern list are process-wide, outside the client. Memory comes from APR pools, and much of
   the text travels as pointer and length. */
enum { VYNQ_TRACE = 0, VYNQ_DEBUG = 1, VYNQ_INFO = 2, VYNQ_WARN = 3, VYNQ_ERROR = 4 };

/* ---- logging and helpers ---- */

typedef struct VynqLogger {
  unsigned min_level;
  /* The bits combine: 9 asks for standard error with a time stamp. */
  unsigned flags; /* 1 stderr, 2 stdout, 4 file, 8 time stamp */
  FILE *file;
  VynqLogCallback cb;
} VynqLogger;

VynqLogger *vynq_logger_new(unsigned min_level, unsigned flags, const char *path,
                            VynqLogCallback cb);
void vynq_logger_free(VynqLogger *logger);
void vynq_logger_write(VynqLogger *logger, unsigned level, const char *fmt, va_list ap);
void vynq_set_verbose(void);
/* Installs logger as the library logger and returns the old one (tests use it to see
 * trace lines, which vynq_log_open never passes on). */
VynqLogger *vynq_log_replace(VynqLogger *logger);
extern int vynq_verbose;
extern const char *vynq_user_agent;
/* Has the form libcurl expects of a debug callback: data is not NUL-terminated, so size bounds it,
   and the return value must be 0. */
int vynq_curl_debug_callback(CURL *handle, curl_infotype type, char *data, size_t size,
                             void *user);
/* Writes the dump of vynq_curl_debug_callback to out (standard error in the library). */
void vynq_debug_dump(FILE *out, int type, const char *data, size_t size);
int vynq_nomem_error(int retcode);

int vynq_is_digit(int c);
int vynq_is_alpha(int c);
int vynq_is_xdigit(int c);
int vynq_is_mark(int c);
const char *vynq_memmem(const char *text, size_t len, const char *needle, size_t nlen);
int vynq_parse_i32(const char *text, size_t len, int32_t *out);
int vynq_parse_u32(const char *text, size_t len, uint32_t *out);
int vynq_parse_long(const char *text, long *out);
int vynq_buffer_join(apr_pool_t *pool, const char *a, size_t alen, const char *b,
                     size_t blen, char **out, size_t *outlen);
char *vynq_strdup(apr_pool_t *pool, const char *text);
int vynq_glob_match(const char *pattern, size_t plen, const char *text, size_t tlen);
int vynq_glob_match_nocase(const char *pattern, size_t plen, const char *text, size_t tlen);

/* A pool below parent with vynq_nomem_error as its allocation-failure handler. */
apr_pool_t *vynq_pool_create(apr_pool_t *parent);

/* Current time; tests replace the clock. */
time_t vynq_now(void);
/* The replacement takes no argument, so time() itself does not fit and needs a wrapper. */
void vynq_set_clock(time_t (*clock)(void));

/* ---- expiring cache, gray list ---- */

typedef struct VynqCacheEntry VynqCacheEntry;
typedef struct VynqCache VynqCache;

typedef struct VynqCacheStats {
  uint32_t count, hits, misses, host_hits, extra_hits, bytes, budget, duplicates, ttl;
} VynqCacheStats;

VynqCache *vynq_cache_create(apr_pool_t *parent, uint32_t budget, uint32_t ttl);
int vynq_cache_destroy(VynqCache **cache);
int vynq_cache_put(VynqCache *cache, const void *key, size_t klen, const void *value,
                   size_t vlen, time_t stamp);
/* Copies at most cap bytes of the value to out; *vlen gets its full length. */
int vynq_cache_get(VynqCache *cache, const void *key, size_t klen, void *out, size_t cap,
                   size_t *vlen, time_t *stamp);
int vynq_cache_remove(VynqCache *cache, const void *key, size_t klen);
int vynq_cache_clear(VynqCache *cache);
int vynq_cache_expire(VynqCache *cache);
int vynq_cache_set_ttl(VynqCache *cache, uint32_t seconds);
int vynq_cache_set_budget(VynqCache *cache, uint32_t bytes);
int vynq_cache_stats(VynqCache *cache, VynqCacheStats *out);
void vynq_cache_lock(VynqCache *cache);
void vynq_cache_unlock(VynqCache *cache);
/* Walks the entries oldest first; the caller holds the mutex. NULL after the newest. */
const VynqCacheEntry *vynq_cache_next(VynqCache *cache, const VynqCacheEntry *cur);
/* Key and value are handed out by pointer, not into a buffer of the caller, so finish with them
   before vynq_cache_unlock lets another thread change the cache. */
void vynq_cache_entry_parts(const VynqCacheEntry *e, const char **key, size_t *klen,
                            const void **value, size_t *vlen, time_t *stamp);

/* Kinds and flags are stored in int8_t fields of VynqGrayRecord, so a new value must stay at 127
   or below. */
enum { VYNQ_KIND_URL = 0, VYNQ_KIND_HOST = 1, VYNQ_KIND_EXTRA = 2 };
enum { VYNQ_FLAG_UNKNOWN = 0, VYNQ_FLAG_KNOWN = 1, VYNQ_FLAG_WHITE = 2, VYNQ_FLAG_BLACK = 3 };

/* With the usual alignment this takes 16 bytes, two of them unused after flag. Clear the whole
   record before storing or comparing it as raw bytes, or those two hold chance values. */
typedef struct VynqGrayRecord {
  int8_t kind;
  int8_t flag;
  int32_t category;
  uint32_t time;
  uint32_t reserved;
} VynqGrayRecord;

int vynq_gray_put(VynqCache *cache, const char *key, size_t klen, int kind, int category,
                  int flag);
int vynq_gray_putz(VynqCache *cache, const char *key, int kind, int category, int flag);
int vynq_gray_get(VynqCache *cache, const char *key, size_t klen, VynqGrayRecord *out);
int vynq_gray_getz(VynqCache *cache, const char *key, VynqGrayRecord *out);

/* ---- URLs and the pattern list ---- */

typedef struct VynqUrl {
  struct VynqUrl *next, *prev;
  int32_t kind; /* 0 whitelist, 1 blacklist */
  char *scheme, *user, *password, *host;
  int32_t port; /* 0 none, -1 any */
  char *path;
} VynqUrl;

typedef struct VynqPatternList {
  uint32_t version;
  uint32_t count;
  /* The list is empty when head->next is head itself, and a walk ends on coming back to head, not
     at a null pointer. */
  VynqUrl *head; /* circular list sentinel */
  /* APR releases memory by whole pools, so clearing node_pool ends the patterns made from it; none
     of them may still be linked to head afterwards. */
  apr_pool_t *pool, *node_pool;
  pthread_mutex_t mutex;
} VynqPatternList;

int vynq_url_parse(const char *text, size_t len, VynqUrl *out, apr_pool_t *pool);
int vynq_pattern_match(const VynqUrl *url, const VynqUrl *pattern);
int vynq_pattern_list_create(apr_pool_t *parent, VynqPatternList **out);
int vynq_pattern_list_destroy(VynqPatternList **list);
int vynq_pattern_list_clear(VynqPatternList *list);
int vynq_pattern_list_add(VynqPatternList *list, const char *text, size_t len, int kind);
int vynq_pattern_list_addz(VynqPatternList *list, const char *text, int kind);
/* Appends a pattern made from the node pool by the caller (cache file load). */
void vynq_pattern_list_append(VynqPatternList *list, VynqUrl *pattern);
int vynq_pattern_list_next(VynqPatternList *list, const VynqUrl *cur, VynqUrl **out);
/* Takes no lock, so the caller must hold mutex for as long as it uses the returned pattern. */
const VynqUrl *vynq_pattern_list_next_nolock(VynqPatternList *list, const VynqUrl *cur);
int vynq_pattern_format(apr_pool_t *pool, const VynqUrl *pattern, char **out);

/* ---- process-wide state ---- */

extern apr_pool_t *vynq_url_global_pool;
extern pthread_mutex_t vynq_update_patterns_mutex;
/* VynqClient has no field for a cache, so the clients in one process share these. */
extern VynqCache *vynq_gray_list;
extern VynqPatternList *vynq_wb_list;
extern VynqCache *vynq_crc_gray_list;
extern VynqCache *vynq_crc_wb_list;

/* ---- client, servers, transport ---- */

typedef struct VynqServer {
  struct VynqServer *next;
  char *url;
  int32_t state; /* 0 ok, 1 back-off, 2 dead */
  time_t retry_time;
  uint8_t info_answered;
  /* Test for -1 before using this as a size, since converted to size_t it becomes the largest
     value. */
  int32_t max_query_size; /* -1 unknown */
  uint32_t failures;
} VynqServer;

typedef struct VynqQueryContext {
  const VynqCheckCallback *cb;
  VynqPatternList *new_list;
  uint32_t pending;
} VynqQueryContext;

enum { VYNQ_CMD_NONE = 0, VYNQ_CMD_QUERY = 1, VYNQ_CMD_INFO = 2, VYNQ_CMD_GETWLIST = 3,
       VYNQ_CMD_USL = 5 };

struct VynqClient {
  /* libcurl does not allow two threads to use one handle at the same time, so calls that share a
     client must be kept apart. */
  CURL *handle;
  apr_pool_t *pool;
  /* Separate pools allow one part to be replaced alone: APR frees by pool, so in a single pool old
     values would pile up until the client ends. */
  apr_pool_t *input_pool;
  apr_pool_t *server_pool;
  apr_pool_t *proxy_pool;
  apr_pool_t *ca_pool;
  char *ca_path;
  VynqQueryContext *query;
  char **urls;
  int32_t connect_timeout;
  int32_t timeout;
  uint8_t info_after_switch;
  uint8_t input_kept;
  uint8_t random_switch;
  const char *input;
  size_t input_len;
  int32_t answer_index;
  int32_t error;
  uint32_t backoff;
  uint32_t max_failures;
  uint32_t product_id;
  uint32_t server_list_version;
  uint32_t command;
  char *proxy, *proxy_user, *proxy_password;
  int32_t proxy_type;
  VynqServer *first_server;
  /* Points into the chain that starts at first_server, so dropping that chain must reset both. */
  VynqServer *current_server;
  uint8_t got_body; /* the transfer in progress delivered body data */
};

int vynq_server_add(VynqClient *client, const char *url, size_t len);
int vynq_switch_server(VynqClient *client, int info, int allow_current);
int vynq_server_failed(VynqClient *client, int info);
int vynq_perform(VynqClient *client, const char *body, size_t len, int info);

int vynq_handle_setup(VynqClient *client);
/* Has the form of libcurl's write callback. The data is size * count bytes long without a closing
   NUL, and returning a different count, apart from libcurl's special values, ends the transfer
   with an error. */
size_t vynq_url_data_callback(char *data, size_t size, size_t count, void *client);
int vynq_check_response_code(VynqClient *client);
/* The HTTP status needs its own mapping because, by default, curl_easy_perform returns CURLE_OK
   even for an answer such as 404. */
int vynq_status_code(long http_status);
int vynq_curl_result_code(CURLcode rc);
int vynq_set_timeout(VynqClient *client, int seconds);
int vynq_set_user_agent(VynqClient *client, const char *agent);
int vynq_ssl_thread_setup(void);
int vynq_ssl_thread_cleanup(void);
void vynq_drop_input(VynqClient *client);

/* ---- protocol ---- */

typedef struct VynqCommand {
  const char *name;
  size_t name_len;
  const char *arg;
  size_t arg_len;
  const char *text;
  size_t text_len;
} VynqCommand;

typedef struct VynqChainElem {
  struct VynqChainElem *prev, *next;
  /* Held by value, but assigning a VynqCommand copies only pointers and lengths, so the text
     behind them must live as long as the element is used. */
  VynqCommand cmd;
} VynqChainElem;

typedef struct VynqCommandChain {
  apr_pool_t *pool;
  VynqChainElem *first, *last;
  size_t total;
  uint32_t count;
} VynqCommandChain;

typedef struct VynqText {
  /* Need not end in NUL, so print it with a precision taken from len, cast to int. */
  const char *ptr;
  size_t len;
} VynqText;

int vynq_encode_query(apr_pool_t *pool, const char *url, size_t len, int32_t max,
                      VynqCommand *out, int extended);
int vynq_encode_info(apr_pool_t *pool, VynqCommand *out);
int vynq_encode_getlist(apr_pool_t *pool, int which, uint32_t version, int32_t max,
                        VynqCommand *out);
int vynq_encode_usl(apr_pool_t *pool, uint32_t product, uint32_t version, int32_t max,
                    VynqCommand *out);
int vynq_chain_create(apr_pool_t *parent, VynqCommandChain **out);
int vynq_chain_append(VynqCommandChain *chain, const VynqCommand *cmd);
int vynq_chain_join(VynqCommandChain *chain, char **out, size_t *len);
void vynq_chain_destroy(VynqCommandChain *chain);
int vynq_send_chain(VynqCommandChain *chain, VynqClient *client, int info);
int vynq_parse_answer(VynqText *buf, int *code, VynqText *text);
int vynq_next_token(VynqText *text, VynqText *token);
int vynq_parse_command(VynqText *buf, int *id, VynqText *arg);
int vynq_format_answer(char *out, size_t cap, unsigned code, const char *text);
/* Handles one answer line; 0, or non-zero with the client's error set to refuse. */
int vynq_dispatch_answer(VynqClient *client, int code, const VynqText *text);
/* No count is passed, so the urls array has to mark its own end. */
int vynq_check_url_list(VynqClient *client, const char *const *urls,
                        const VynqCheckCallback *cb);
int vynq_send_info(VynqClient *client, apr_pool_t *pool);
int vynq_info_if_needed(VynqClient *client, apr_pool_t *pool);

#ifdef __cplusplus
}
#endif

#endif
