/* Cloud transport: the easy handle and its settings, the write function that cuts
 * response bodies into answer lines, HTTP status and libcurl result mapping. */
#include "urlrating/cloud/vynq.h"

#include <string.h>

#include <atomic>

// Prepares a client's libcurl easy handle, takes in response bodies as they arrive, and turns HTTP
// and libcurl failures into negative result codes. libcurl hands body chunks to
// vynq_url_data_callback, which checks the status, joins the chunk to any leftover bytes and
// passes complete answers to vynq_dispatch_answer. Between chunks the leftover lives in the
// client's input fields, and the cause of a refusal in its error field. vynq_handle_setup must run
// before the setters, which act on the handle it creates.
const char *vynq_user_agent = "VYNQClient/1.1.0.40";

static std::atomic<int (*)(void)> g_abort_check{nullptr};

// Atomic because transfers in other threads may read the pointer while it is replaced. A transfer
// that has already loaded the old pointer can still call it after this returns, so the old
// function must stay callable for a while.
void vynq_set_abort_check(int (*fn)(void)) { g_abort_check.store(fn); }

/* libcurl calls this at least once a second during a transfer, also while the server
 * is silent; non-zero ends the transfer with CURLE_ABORTED_BY_CALLBACK. */
static int transfer_progress(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // One load serves both the null test and the call; a second load could yield null if the check
  // is removed in between.
  int (*fn)(void) = g_abort_check.load();
  return fn != nullptr && fn() != 0 ? 1 : 0;
}

static int g_ssl_setup = 0;

/* OpenSSL 3 locks by itself, so no locking callbacks are installed; the pair only
 * records that the process-wide set-up happened. */
int vynq_ssl_thread_setup(void) {
  g_ssl_setup = 1;
  return 0;
}

// A clean-up without a set-up before it, or a second one in a row, gives -1.
int vynq_ssl_thread_cleanup(void) {
  if (!g_ssl_setup) return -1;
  g_ssl_setup = 0;
  return 0;
}

// The timeouts are taken from the client's fields, so those must be filled first. When an option
// fails, the handle stays in the client and is not freed here.
int vynq_handle_setup(VynqClient *c) {
  c->handle = curl_easy_init();
  if (!c->handle) return -1;
  CURL *h = c->handle;
  // NOSIGNAL keeps libcurl from using signals for timeouts, which threaded processes need. The
  // progress function is called only while NOPROGRESS is 0. With FAILONERROR at 0, libcurl does
  // not itself fail on a status of 400 or more, so vynq_status_code gets to map it.
  if (curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(c->timeout)) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(c->connect_timeout)) !=
          CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, transfer_progress) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_FAILONERROR, 0L) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_USERAGENT, vynq_user_agent) != CURLE_OK)
    return -1;
  if (vynq_verbose) {
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, vynq_curl_debug_callback);
  }
  return 0;
}

// A kept input lives in input_pool and dies with it; otherwise input points into libcurl's buffer
// and is just forgotten. Anything still needed from the input must be copied out before this call.
void vynq_drop_input(VynqClient *c) {
  c->input_kept = 0;
  if (c->input_pool) apr_pool_destroy(c->input_pool);
  c->input_pool = nullptr;
  c->input = nullptr;
  c->input_len = 0;
}

// Only 200 counts as success; a 204 or a redirect ends in the default branch as -1. A 404 shares
// -22 with a failed connection.
int vynq_status_code(long status) {
  switch (status) {
    case 200: return 0;
    case 401:
      vynq_log(VYNQ_ERROR, "Authorization needed but none provided (or wrong credentials)");
      return -5;
    case 503: vynq_log(VYNQ_ERROR, "Server is not functional at the moment"); return -4;
    case 404: vynq_log(VYNQ_ERROR, "Invalid URL"); return -22;
    default:
      vynq_log(VYNQ_ERROR, "Error HTTP code received from the server: %d",
               static_cast<int>(status));
      return -1;
  }
}

// Returns 1 to go on and 0 to stop, unlike the 0-for-success functions around it. On 0 the mapped
// code is already in c->error, for example -5 for a 401.
int vynq_check_response_code(VynqClient *c) {
  long status = 0;
  /* 0 means no status line has been read (data fed without a transfer). */
  if (curl_easy_getinfo(c->handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status == 0)
    status = 200;
  vynq_log(VYNQ_TRACE, "HTTP response code is %ld", status);
  int rc = vynq_status_code(status);
  if (rc == 0) return 1;
  vynq_log(VYNQ_ERROR, "Server sent error HTTP code");
  c->error = rc;
  return 0;
}

// Returns 0, which libcurl takes as a write error for a non-empty chunk and ends the transfer. An
// error argument of 0 keeps a cause already recorded and falls back to -1 if there is none, so -5
// from a 401 survives.
static size_t refuse(VynqClient *c, int error) {
  if (c->error == 0 || error != 0) c->error = error ? error : -1;
  vynq_drop_input(c);
  c->answer_index = -1;
  if (c->query) c->query->pending = 0;
  return 0;
}

// Chunk borders need not match answer borders, so one call may finish several answers or none.
// Returning total lets the transfer continue. For example, 40 kept bytes and 100 new ones are
// parsed as 140; if complete answers use up 120, the last 20 are kept for the next call.
size_t vynq_url_data_callback(char *data, size_t size, size_t count, void *arg) {
  VynqClient *c = static_cast<VynqClient *>(arg);
  size_t total = size * count;
  if (!data || total == 0) return total;
  vynq_log(VYNQ_TRACE, "CURL callback, size of data = %u", static_cast<unsigned>(total));
  c->got_body = 1;
  if (!vynq_check_response_code(c)) return refuse(c, 0);
  if (!c->input_kept) {
    c->input = data;
    c->input_len = total;
  } else {
    vynq_log(VYNQ_TRACE, "Previous data (size=%u, joining with the new buffer (size=%u)",
             static_cast<unsigned>(c->input_len), static_cast<unsigned>(total));
    // Limits the joined size only: 60000 kept plus 5535 new bytes just fit, one more is refused. A
    // chunk with nothing kept before it is not measured here.
    if (c->input_len + total > 65535) {
      vynq_log(VYNQ_ERROR, "Temporary buffer size exceeded");
      return refuse(c, -1);
    }
    apr_pool_t *pool = vynq_pool_create(c->pool);
    if (!pool) {
      vynq_log(VYNQ_ERROR, "Error allocating memory for input buffer");
      return refuse(c, -1);
    }
    char *joined = nullptr;
    size_t jlen = 0;
    // The join reads the old kept bytes, so the old pool may go only after it has succeeded.
    if (vynq_buffer_join(pool, c->input, c->input_len, data, total, &joined, &jlen) != 0) {
      vynq_log(VYNQ_ERROR, "Error combining buffers");
      apr_pool_destroy(pool);
      return refuse(c, -1);
    }
    vynq_drop_input(c);
    c->input_pool = pool;
    c->input_kept = 1;
    c->input = joined;
    c->input_len = jlen;
  }
  for (;;) {
    vynq_log(VYNQ_TRACE, "Extracting answer from the input buffer (size=%u)",
             static_cast<unsigned>(c->input_len));
    VynqText buf = {c->input, c->input_len};
    VynqText text = {nullptr, 0};
    int code = 0;
    int rc = vynq_parse_answer(&buf, &code, &text);
    // Everything was consumed: this is the normal way out, and it also clears a -15 left by an
    // earlier chunk.
    if (rc == -10) {
      vynq_log(VYNQ_TRACE, "Returned protocol empty, exiting loop");
      vynq_drop_input(c);
      c->error = 0;
      return total;
    }
    if (rc == -11) {
      vynq_log(VYNQ_ERROR, "Protocol error while extracting server answer");
      return refuse(c, -1);
    }
    if (rc == -15) {
      vynq_log(VYNQ_TRACE, "Incoming answer is incomplete, keeping leftover data: %d bytes",
               static_cast<int>(c->input_len));
      apr_pool_t *pool = vynq_pool_create(c->pool);
      if (!pool) {
        vynq_log(VYNQ_ERROR, "Error allocating new pool for new input buffer");
        return refuse(c, -3);
      }
      // libcurl's buffer is valid only during the callback, so the tail must be copied. The copy
      // goes into a new pool because the tail may itself lie in the old one, which is destroyed
      // next.
      char *copy = static_cast<char *>(apr_pmemdup(pool, c->input, c->input_len));
      if (!copy) {
        vynq_log(VYNQ_ERROR, "Error allocating new buffer");
        apr_pool_destroy(pool);
        return refuse(c, -3);
      }
      size_t len = c->input_len;
      vynq_drop_input(c);
      c->input_pool = pool;
      c->input_kept = 1;
      c->input = copy;
      c->input_len = len;
      // Not a failure yet, as the transfer goes on. If the body ends here, -15 remains as the sign
      // of a cut-off answer.
      c->error = -15;
      return total;
    }
    // Moves past the parsed answer before dispatching, so the next round starts at the following
    // one.
    c->input = buf.ptr;
    c->input_len = buf.len;
    if (vynq_dispatch_answer(c, code, &text) != 0) return refuse(c, 0);
  }
}

// Groups CURLcode values by cause. A failed TLS handshake (35) counts as a connection error, while
// certificate and CA file problems give -28 and other TLS trouble -29. A write refused by the data
// callback (23) becomes a plain -1; the precise cause is in c->error.
int vynq_curl_result_code(CURLcode rc) {
  switch (static_cast<int>(rc)) {
    case 0: return 0;
    case 5: case 6: return -23;
    case 7: case 35: return -22;
    case 26: return -21;
    case 27: return -3;
    case 28: return -24;
    case 34: return -4;
    case 42: return -27;
    case 53: case 54: case 59: case 64: case 66: case 80: return -29;
    case 58: case 60: case 77: case 82: case 83: return -28;
    default: return -1;
  }
}

// To libcurl, 0 means its built-in default connect timeout, not an unlimited wait.
int vynq_set_connect_timeout(VynqClient *c, int seconds) {
  if (!c || seconds < 0) return -2;
  c->connect_timeout = seconds;
  return curl_easy_setopt(c->handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(seconds)) ==
                 CURLE_OK ? 0 : -2;
}

// Covers the whole transfer, connecting included; 0 means no limit.
int vynq_set_timeout(VynqClient *c, int seconds) {
  if (!c || seconds < 0) return -2;
  c->timeout = seconds;
  return curl_easy_setopt(c->handle, CURLOPT_TIMEOUT, static_cast<long>(seconds)) == CURLE_OK
             ? 0 : -2;
}

int vynq_set_user_agent(VynqClient *c, const char *agent) {
  if (!c || !agent) return -2;
  return curl_easy_setopt(c->handle, CURLOPT_USERAGENT, agent) == CURLE_OK ? 0 : -2;
}

// Allowing Digest alone means libcurl does not answer a server that offers just Basic with the
// password.
int vynq_set_credentials(VynqClient *c, const char *user, const char *password) {
  if (!c || !user || !password) return -2;
  if (curl_easy_setopt(c->handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST)) !=
          CURLE_OK ||
      curl_easy_setopt(c->handle, CURLOPT_USERNAME, user) != CURLE_OK ||
      curl_easy_setopt(c->handle, CURLOPT_PASSWORD, password) != CURLE_OK)
    return -1;
  return 0;
}

// The strings of the previous proxy, credentials included, live in proxy_pool, so their pointers
// are cleared before the pool is destroyed.
int vynq_set_proxy(VynqClient *c, const char *address, int type) {
  if (!c) return -2;
  c->proxy = c->proxy_user = c->proxy_password = nullptr;
  c->proxy_type = 0;
  if (c->proxy_pool) apr_pool_destroy(c->proxy_pool);
  c->proxy_pool = vynq_pool_create(c->pool);
  if (!c->proxy_pool) return -3;
  static const long types[] = {CURLPROXY_HTTP, CURLPROXY_SOCKS4, CURLPROXY_SOCKS4A,
                               CURLPROXY_SOCKS5};
  if (type < 0 || type > 3) return -2;
  c->proxy_type = static_cast<int32_t>(types[type]);
  // An empty string tells libcurl to use no proxy, even if environment variables name one; NULL
  // would let those variables apply.
  c->proxy = apr_pstrdup(c->proxy_pool, address ? address : "");
  if (!c->proxy) return -3;
  if (curl_easy_setopt(c->handle, CURLOPT_PROXY, c->proxy) != CURLE_OK ||
      curl_easy_setopt(c->handle, CURLOPT_PROXYTYPE, types[type]) != CURLE_OK)
    return -1;
  return 0;
}

// Needs the pool made by vynq_set_proxy, hence -1 without it. The next vynq_set_proxy discards
// these strings.
int vynq_set_proxy_credentials(VynqClient *c, const char *user, const char *password) {
  if (!c) return -2;
  if (!c->proxy_pool) return -1;
  c->proxy_user = apr_pstrdup(c->proxy_pool, user ? user : "");
  c->proxy_password = apr_pstrdup(c->proxy_pool, password ? password : "");
  if (!c->proxy_user || !c->proxy_password) return -3;
  if (curl_easy_setopt(c->handle, CURLOPT_PROXYUSERNAME, c->proxy_user) != CURLE_OK ||
      curl_easy_setopt(c->handle, CURLOPT_PROXYPASSWORD, c->proxy_password) != CURLE_OK ||
      curl_easy_setopt(c->handle, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY)) != CURLE_OK)
    return -1;
  return 0;
}

int vynq_set_ca_certificate(VynqClient *c, const char *path) {
  if (!c || !path) return -2;
  if (c->ca_pool) apr_pool_destroy(c->ca_pool);
  c->ca_path = nullptr;
  c->ca_pool = vynq_pool_create(c->pool);
  if (!c->ca_pool) return -3;
  c->ca_path = apr_pstrdup(c->ca_pool, path);
  if (!c->ca_path) {
    vynq_log(VYNQ_ERROR, "Error converting CA certificate path");
    return -1;
  }
  if (curl_easy_setopt(c->handle, CURLOPT_CAINFO, c->ca_path) != CURLE_OK) {
    vynq_log(VYNQ_ERROR, "Error setting CA certificate path");
    return -1;
  }
  if (curl_easy_setopt(c->handle, CURLOPT_SSL_VERIFYPEER, 1L) != CURLE_OK) {
    vynq_log(VYNQ_ERROR, "Error setting curlopt_ssl_verifypeer");
    return -1;
  }
  // 2 demands that the certificate match the host name; the peer check alone would accept another
  // host's certificate from the same CA.
  if (curl_easy_setopt(c->handle, CURLOPT_SSL_VERIFYHOST, 2L) != CURLE_OK) {
    vynq_log(VYNQ_ERROR, "Error setting curlopt_ssl_verifyhost");
    return -1;
  }
  return 0;
}
