/* Cloud rating client: process-wide set-up, the client object, its server list,
 * server choice with back-off, and sending one request body with failover. */
#include "urlrating/cloud/vynq.h"

#include <apr_general.h>
#include <stdlib.h>
#include <string.h>

// Picks one rating server from a client's list, posts a request body to it through libcurl, and
// moves on to another server when that one can't be reached. Memory hangs in a tree of APR pools:
// the process pool holds the library pool, which holds a pool per client, which holds the pool of
// its server list, so destroying a parent ends everything below it. vynq_lib_init has to succeed
// before vynq_client_create, and vynq_set_servers then supplies the servers. vynq_perform does the
// sending, and on a connection failure calls vynq_server_failed, which marks the server and asks
// vynq_switch_server for another.
apr_pool_t *vynq_url_global_pool = nullptr;
pthread_mutex_t vynq_update_patterns_mutex = PTHREAD_MUTEX_INITIALIZER;
VynqCache *vynq_gray_list = nullptr;
VynqPatternList *vynq_wb_list = nullptr;
VynqCache *vynq_crc_gray_list = nullptr;
VynqCache *vynq_crc_wb_list = nullptr;

// Counts successful set-ups: the first does the work, later ones add one, and global_release tears
// down when the count falls back to zero.
static unsigned g_init_count = 0;
static apr_pool_t *global_memory_pool = nullptr;

static int global_setup(void) {
  if (g_init_count > 0) {
    g_init_count++;
    return 0;
  }
  // APR comes first because the pool needs it. A later failure undoes the finished steps in
  // reverse and leaves the count at 0, so set-up can be tried again.
  if (apr_initialize() != APR_SUCCESS) return -1;
  global_memory_pool = vynq_pool_create(nullptr);
  if (!global_memory_pool) {
    apr_terminate();
    return -3;
  }
  if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
    apr_pool_destroy(global_memory_pool);
    global_memory_pool = nullptr;
    apr_terminate();
    return -1;
  }
  if (vynq_ssl_thread_setup() != 0) {
    curl_global_cleanup();
    apr_pool_destroy(global_memory_pool);
    global_memory_pool = nullptr;
    apr_terminate();
    return -1;
  }
  g_init_count = 1;
  return 0;
}

static int global_release(void) {
  if (g_init_count == 0) return -6;
  if (--g_init_count == 0) {
    vynq_log_close();
    apr_pool_destroy(global_memory_pool);
    global_memory_pool = nullptr;
    apr_terminate();
    vynq_ssl_thread_cleanup();
    curl_global_cleanup();
  }
  return 0;
}

int vynq_lib_init(void) {
  vynq_gray_list = nullptr;
  vynq_wb_list = nullptr;
  int rc = global_setup();
  if (rc != 0) return rc;
  vynq_url_global_pool = vynq_pool_create(global_memory_pool);
  if (!vynq_url_global_pool) return -3;
  // The ok flag chains the steps so that the first failure skips the rest, while mutex_made
  // remembers whether the clean-up has a mutex to destroy.
  bool ok = pthread_mutex_init(&vynq_update_patterns_mutex, nullptr) == 0;
  bool mutex_made = ok;
  if (ok) ok = (vynq_gray_list = vynq_cache_create(vynq_url_global_pool, 16384, 1800)) != nullptr;
  if (ok) ok = vynq_pattern_list_create(vynq_url_global_pool, &vynq_wb_list) == 0;
  if (!ok) {
    if (vynq_gray_list) vynq_cache_destroy(&vynq_gray_list);
    if (mutex_made) pthread_mutex_destroy(&vynq_update_patterns_mutex);
    vynq_gray_list = nullptr;
    vynq_wb_list = nullptr;
    apr_pool_destroy(vynq_url_global_pool);
    vynq_url_global_pool = nullptr;
    return -1;
  }
  return 0;
}

// Clients must be destroyed before this call, since their structures lie in pools below
// vynq_url_global_pool and vanish with it. The pointer is cleared so that a second call returns
// -6.
int vynq_lib_shutdown(void) {
  if (!vynq_url_global_pool) return -6;
  if (vynq_gray_list) vynq_cache_destroy(&vynq_gray_list);
  if (vynq_wb_list) vynq_pattern_list_destroy(&vynq_wb_list);
  pthread_mutex_destroy(&vynq_update_patterns_mutex);
  apr_pool_destroy(vynq_url_global_pool);
  vynq_url_global_pool = nullptr;
  return global_release();
}

VynqClient *vynq_client_create(void) {
  if (!vynq_url_global_pool) return nullptr;
  apr_pool_t *pool = vynq_pool_create(vynq_url_global_pool);
  if (!pool) return nullptr;
  // The object lies in its own pool and starts zeroed, so the handle and server list are null
  // until set. vynq_client_destroy relies on that when set-up fails halfway.
  VynqClient *c = static_cast<VynqClient *>(apr_pcalloc(pool, sizeof(VynqClient)));
  c->pool = pool;
  c->connect_timeout = 10;
  c->timeout = 10;
  c->info_after_switch = 1;
  c->random_switch = 1;
  c->answer_index = -1;
  c->backoff = 30;
  c->max_failures = 3;
  if (vynq_handle_setup(c) != 0 ||
      curl_easy_setopt(c->handle, CURLOPT_WRITEFUNCTION, vynq_url_data_callback) != CURLE_OK) {
    vynq_client_destroy(c);
    return nullptr;
  }
  c->query = static_cast<VynqQueryContext *>(apr_pcalloc(pool, sizeof(VynqQueryContext)));
  return c;
}

int vynq_client_destroy(VynqClient *c) {
  if (!c) return -2;
  // The handle belongs to libcurl, not to the pool, and has to go first because destroying the
  // pool also frees c itself.
  if (c->handle) curl_easy_cleanup(c->handle);
  apr_pool_destroy(c->pool);
  return 0;
}

int vynq_set_servers(VynqClient *c, const char *list) {
  if (!c || !list) return -2;
  // The server nodes live in server_pool, so both pointers into the list are cleared with it. A
  // failure after this point doesn't bring the old list back.
  if (c->server_pool) apr_pool_destroy(c->server_pool);
  c->server_pool = nullptr;
  c->first_server = c->current_server = nullptr;
  c->server_pool = vynq_pool_create(c->pool);
  if (!c->server_pool) return -3;
  // strtok_r writes into its input, so it works on a copy. A list of nothing but separators adds
  // no server and ends in -2.
  char *copy = apr_pstrdup(c->server_pool, list);
  if (!copy) return -3;
  char *save = nullptr;
  for (char *tok = strtok_r(copy, " ,;\t", &save); tok; tok = strtok_r(nullptr, " ,;\t", &save)) {
    vynq_log(VYNQ_TRACE, "Extracted server address: [%s]", tok);
    int rc = vynq_server_add(c, tok, strlen(tok));
    if (rc != 0) return rc;
  }
  if (!c->first_server) return -2;
  return vynq_switch_server(c, c->info_after_switch, 1);
}

// Appends at the tail. A URL already in the list counts as success and adds nothing. The length
// bounds url, so it needs no closing zero byte; usl_answer passes a slice of a server answer.
int vynq_server_add(VynqClient *c, const char *url, size_t len) {
  if (!c || !url || len == 0) return -2;
  if (!c->server_pool && !(c->server_pool = vynq_pool_create(c->pool))) return -3;
  VynqServer *last = nullptr;
  for (VynqServer *s = c->first_server; s; s = s->next) {
    if (strlen(s->url) == len && memcmp(s->url, url, len) == 0) return 0;
    last = s;
  }
  VynqServer *s = static_cast<VynqServer *>(apr_pcalloc(c->server_pool, sizeof(VynqServer)));
  s->url = apr_pstrmemdup(c->server_pool, url, len);
  if (!s->url) return -3;
  s->retry_time = vynq_now();
  // -1 means that no limit is known, and vynq_encode_query then skips its length checks.
  s->max_query_size = -1;
  if (!last) {
    vynq_log(VYNQ_TRACE, "Adding first VYNQ server: [%s]", s->url);
    c->first_server = c->current_server = s;
  } else {
    vynq_log(VYNQ_TRACE, "Adding VYNQ server: [%s]", s->url);
    last->next = s;
  }
  return 0;
}

// State 0 is ready, 1 waits for retry_time, and 2 stays out of use, because select_server, which
// resets the state, is reached through this test. The comparison is strict: a retry_time of 1030
// admits the server from 1031.
static bool usable(const VynqServer *s, time_t now) {
  return s->state == 0 || (s->state == 1 && now > s->retry_time);
}

// Treats the list as a ring: the last node leads back to the first.
static VynqServer *after(const VynqClient *c, const VynqServer *s) {
  return s->next ? s->next : c->first_server;
}

static int select_server(VynqClient *c, VynqServer *s, int info) {
  vynq_log(VYNQ_INFO, "Switching to VYNQ server: [%s]", s->url);
  if (curl_easy_setopt(c->handle, CURLOPT_URL, s->url) != CURLE_OK) return -2;
  c->current_server = s;
  // What INFO reported is forgotten on selection. The failure count is kept until a transfer
  // succeeds, so a server that returns from its wait and fails again waits longer.
  s->info_answered = 0;
  s->max_query_size = -1;
  s->state = 0;
  if (info && c->info_after_switch) return vynq_send_info(c, c->pool);
  return 0;
}

// Tries up to three random jumps of 1 to 10 steps round the ring, then walks it once in order, so
// bad luck can't hide a usable server. With 4 servers, a jump of 4 or 8 lands on the current one,
// which counts if allow_current is set. Returns -7 if none is usable.
int vynq_switch_server(VynqClient *c, int info, int allow_current) {
  if (!c || !c->current_server || !c->first_server) return -2;
  time_t now = vynq_now();
  VynqServer *cur = c->current_server;
  if (c->random_switch) {
    vynq_log(VYNQ_TRACE, "Attempting to switch to a random server");
    for (unsigned attempt = 1; attempt <= 3; attempt++) {
      unsigned skip = static_cast<unsigned>(rand() % 10) + 1;
      vynq_log(VYNQ_TRACE, "Attempt #%u, skipping %u", attempt, skip);
      VynqServer *cand = cur;
      for (unsigned i = 0; i < skip; i++) cand = after(c, cand);
      if (cand == cur && !allow_current) continue;
      if (usable(cand, now)) return select_server(c, cand, info);
    }
  }
  vynq_log(VYNQ_TRACE, "Searching for a new VYNQ server to use");
  // Stops on coming back to cur, so cur must be a node of this list.
  for (VynqServer *s = after(c, cur); s != cur; s = after(c, s))
    if (usable(s, now)) return select_server(c, s, info);
  if (allow_current && usable(cur, now)) return select_server(c, cur, info);
  return -7;
}

// With the defaults, a first failure at time 1000 sets retry_time to 1030, a second one waits 60
// seconds, and the third retires the server with state 2.
int vynq_server_failed(VynqClient *c, int info) {
  VynqServer *s = c->current_server;
  s->failures++;
  if (s->failures >= c->max_failures) {
    vynq_log(VYNQ_TRACE, "Server seems not to be answering, not using anymore");
    s->state = 2;
  } else {
    s->state = 1;
    s->retry_time = vynq_now() + static_cast<time_t>(s->failures) * c->backoff;
  }
  return vynq_switch_server(c, info, 0);
}

// Every exit from the send loop passes through here, so leftover input and the answer position
// don't carry over into the next request.
static int finish(VynqClient *c, int rc) {
  vynq_drop_input(c);
  c->answer_index = -1;
  return rc;
}

int vynq_perform(VynqClient *c, const char *body, size_t len, int info) {
  if (!c || !c->current_server) return -7;
  if (c->current_server->state != 0) {
    vynq_log(VYNQ_TRACE, "Don't have a valid server, trying to switch");
    int rc = vynq_switch_server(c, info, 0);
    if (rc != 0) {
      vynq_log(VYNQ_ERROR, "No servers to use");
      return rc;
    }
  }
  for (;;) {
    // The options are set again on each round, because switching servers may have sent an INFO
    // body through the same handle.
    if (curl_easy_setopt(c->handle, CURLOPT_WRITEDATA, c) != CURLE_OK) {
      vynq_log(VYNQ_ERROR, "Error setting CURLOPT_WRITEDATA");
      return finish(c, -1);
    }
    // libcurl keeps the pointer and doesn't copy the body, so it must stay alive until
    // curl_easy_perform returns.
    if (curl_easy_setopt(c->handle, CURLOPT_POSTFIELDS, body) != CURLE_OK) {
      vynq_log(VYNQ_ERROR, "Error setting CURLOPT_POSTFIELDS");
      return finish(c, -1);
    }
    // A joined command chain has no closing zero byte, so libcurl has to be told the length.
    if (curl_easy_setopt(c->handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(len)) != CURLE_OK) {
      vynq_log(VYNQ_ERROR, "Error setting CURLOPT_POSTFIELDSIZE");
      return finish(c, -1);
    }
    c->error = 0;
    c->got_body = 0;
    CURLcode rc = curl_easy_perform(c->handle);
    VynqServer *s = c->current_server;
    if (rc == CURLE_OK && c->error == -15) c->error = 0; /* a cut last line is dropped */
    if (rc == CURLE_OK && c->error == 0 && !c->got_body) {
      /* No body reached the write function, so its status check never ran. */
      long status = 0;
      if (curl_easy_getinfo(c->handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
        c->error = vynq_status_code(status);
    }
    if (rc == CURLE_OK && c->error == 0) {
      s->failures = 0;
      return finish(c, 0);
    }
    // A refused answer or bad status isn't a connection failure: no other server is tried, and the
    // cause stored in c->error is returned.
    if (rc == CURLE_WRITE_ERROR || c->error != 0) {
      vynq_log(VYNQ_ERROR, "Error code %d on server [%s]", c->error, s->url);
      return finish(c, c->error != 0 ? c->error : -1);
    }
    vynq_log(VYNQ_ERROR, "Curl error %d on server [%s]", static_cast<int>(rc), s->url);
    // These three errors count against the server and lead to a switch. Other libcurl errors
    // return at once and leave its failure count alone.
    if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_CONNECT ||
        rc == CURLE_OPERATION_TIMEDOUT) {
      vynq_log(VYNQ_WARN, "Connection to server failed or timed out, switching server");
      if (vynq_server_failed(c, info) == 0 && c->current_server != s) {
        vynq_drop_input(c);
        continue;
      }
      vynq_log(VYNQ_ERROR, "No servers to use");
      return finish(c, vynq_curl_result_code(rc));
    }
    vynq_log(VYNQ_ERROR, "Error in curl_easy_perform: %s", curl_easy_strerror(rc));
    return finish(c, vynq_curl_result_code(rc));
  }
}

// A count of 1 retires a server at its first failure.
int vynq_set_max_failures(VynqClient *c, unsigned count) {
  if (!c || count == 0) return -2;
  c->max_failures = count;
  return 0;
}

int vynq_set_backoff(VynqClient *c, unsigned seconds) {
  if (!c || seconds == 0) return -2;
  c->backoff = seconds;
  return 0;
}

// Goes out as the first number of the USL command.
int vynq_set_product_id(VynqClient *c, unsigned id) {
  if (!c) return -2;
  c->product_id = id;
  return 0;
}
