/* The vynq_ interface of the cloud rating client that the URL-check front end uses.
 * Results are 0 or the negative VYNQ_ codes below; vynq_strerror names them. */
#ifndef URLRATING_CLOUD_API_H
#define URLRATING_CLOUD_API_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VynqClient VynqClient;

enum {
  VYNQ_OK = 0,
  VYNQ_ERR_GENERIC = -1,
  VYNQ_ERR_PARAM = -2,
  VYNQ_ERR_NOMEM = -3,
  VYNQ_ERR_SERVER = -4,
  VYNQ_ERR_AUTH = -5,
  VYNQ_ERR_NOINIT = -6,
  VYNQ_ERR_NOSERVERS = -7,
  VYNQ_ERR_CACHEFILE = -8,
  VYNQ_ERR_BUSY = -9,
  VYNQ_ERR_PROTO_EMPTY = -10,
  VYNQ_ERR_PROTO = -11,
  VYNQ_ERR_TOOLARGE = -12,
  VYNQ_ERR_EMPTYCHAIN = -14,
  VYNQ_ERR_INCOMPLETE = -15,
  VYNQ_ERR_UPLOAD_DENIED = -16,
  VYNQ_ERR_READ = -21,
  VYNQ_ERR_CONNECT = -22,
  VYNQ_ERR_RESOLVE = -23,
  VYNQ_ERR_TIMEOUT = -24,
  VYNQ_ERR_OPEN = -25,
  VYNQ_ERR_EXISTS = -26,
  VYNQ_ERR_ABORTED = -27,
  VYNQ_ERR_SSLCERT = -28,
  VYNQ_ERR_SSL = -29,
  VYNQ_ERR_NOUPDATE = -30
};

/* Verdict callback of a URL check. status: 0 unknown, 1 rated, 2 whitelisted,
 * 3 blacklisted; category: the service's number, -1 for none. The result is ignored. */
typedef struct VynqCheckCallback {
  int (*fn)(const char *url, int status, int category, void *user);
  void *user;
} VynqCheckCallback;

typedef void (*VynqLogCallback)(unsigned level, const char *line);

/* Process-wide set-up: runtime, gray list, pattern list. 0, -1 or -3. Called while no
 * client exists; vynq_lib_shutdown (-6 when not set up) likewise. */
int vynq_lib_init(void);
int vynq_lib_shutdown(void);

/* A new client with its own easy handle, or NULL (library not set up, or a failure).
 * vynq_client_destroy frees everything of it; -2 for NULL. */
VynqClient *vynq_client_create(void);
int vynq_client_destroy(VynqClient *client);

/* Installs fn (NULL removes it): asked at least once a second while a transfer of any
 * client waits on a server; a non-zero answer ends the transfer at once with -27, and
 * no other server is tried. Lets a process that is stopping leave a silent server. */
void vynq_set_abort_check(int (*fn)(void));

/* Replaces the server list ("url url,url;url") and selects a server, asking it for its
 * maximum query size at once (blocks on the network). 0 or a result code. */
int vynq_set_servers(VynqClient *client, const char *list);
int vynq_set_max_failures(VynqClient *client, unsigned count);
int vynq_set_backoff(VynqClient *client, unsigned seconds);
int vynq_set_product_id(VynqClient *client, unsigned id);
int vynq_set_connect_timeout(VynqClient *client, int seconds);
/* HTTP Digest credentials of the service; libcurl keeps the copies. */
int vynq_set_credentials(VynqClient *client, const char *user, const char *password);
/* type 0 HTTP, 1 SOCKS4, 2 SOCKS4A, 3 SOCKS5; an empty or NULL address turns every
 * proxy off. Credentials must follow the proxy. */
int vynq_set_proxy(VynqClient *client, const char *address, int type);
int vynq_set_proxy_credentials(VynqClient *client, const char *user, const char *password);
/* Verifies the servers against this CA file, host name included. */
int vynq_set_ca_certificate(VynqClient *client, const char *path);

/* Rates one URL: the pattern list and gray list first, the service for the rest. The
 * callback (NULL allowed) gets every verdict. 0 or a result code; blocks. */
int vynq_check_url(VynqClient *client, const char *url, const VynqCheckCallback *cb);
/* GETWLIST: 0 when a new list was installed, -30 when there is none newer. */
int vynq_update_patterns(VynqClient *client);
/* USL: 0, -30, or a result code; reselect chooses a server again afterwards. */
int vynq_update_server_list(VynqClient *client, int reselect);

/* Gray-list settings: -2 for 0 (and for a smaller budget). */
int vynq_set_gray_list_ttl(unsigned seconds);
int vynq_set_gray_list_budget(unsigned bytes);

/* The cache file: the gray list and the pattern list. load: 0, -2, -8 (cannot open,
 * parse, or another marker), -3, -1; it first removes the temporary files (".NAME.XXXXXX"
 * beside path) that a killed save left, never one of a save under way. save: written to a
 * new file beside path, synced and renamed over it (mode 0600); 0, -2, -8 (cannot
 * create), -3, -1 (the old file stays). */
int vynq_cache_load(const char *path);
int vynq_cache_save(const char *path);

/* The library logger: silent while none is open. */
void vynq_log(unsigned level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void vynq_log_v(unsigned level, const char *fmt, va_list ap);
int vynq_log_open(unsigned level, VynqLogCallback cb);
int vynq_log_close(void);

int vynq_get_version(unsigned *a, unsigned *b, unsigned *c, unsigned *d);
const char *vynq_strerror(int code);

#ifdef __cplusplus
}
#endif

#endif
