/* Contract header of the URL rating libraries: the interfaces the daemon calls. */
#ifndef URLRATING_URLRATING_H
#define URLRATING_URLRATING_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Category-service client (TARZEL) ----
 * One process-wide client without locks: the caller serialises every call. All memory,
 * network and log traffic goes through the callbacks handed to TRZL_Init. Server
 * addresses are 32-bit numbers whose most significant byte is the first dotted byte
 * (10.1.2.3 is 0x0A010203), from the resolve callback through select_server to send. */

#define TRZL_RC_OK 0
#define TRZL_RC_FAILED 0x780001      /* general failure; cancelled item (never returned) */
#define TRZL_RC_NOITEM 0x78028C      /* TRZL_QueryURL: no memory for the check */
#define TRZL_RC_KEYFILE 0x7801A0     /* last error: key file (or its key) unusable */
#define TRZL_RC_SENDFAIL 0x781001    /* result: request could not be sent, tries used up */
#define TRZL_RC_COMMFAIL 0x781003    /* result: exchange or answer failed */
#define TRZL_RC_NOMEM 0x781004       /* result: out of memory while sending or reading */

/* Bytes 0..11: category n is bit n%8 of byte n/8. Bytes 12..15 are zero in results. */
typedef struct TRZLCategorySet {
    unsigned char bytes[16];
} TRZLCategorySet;

/* One completed check, allocated with the allocation callback; the caller frees the
 * nodes with its release callback. */
typedef struct TRZLResult {
    struct TRZLResult *next;
    void *id;
    int rc;
    TRZLCategorySet set;
} TRZLResult;

/* Server list node, "host" or "host:port". Lists returned by TRZL_Init belong to the
 * caller: nodes from the allocation callback, texts from strdup (free both with the
 * release callback, which must accept blocks of the C library's allocator). */
typedef struct TRZLServerSpec {
    struct TRZLServerSpec *next;
    char *spec;
} TRZLServerSpec;

typedef void *(*TRZLMallocFn)(size_t size);
typedef void (*TRZLFreeFn)(void *block);
/* Sends len bytes; 0 when all were sent. data NULL and len 0 close the connection.
 * addr 0 and port 0 mean the caller's current server. */
typedef int (*TRZLSendFn)(uint32_t addr, uint16_t port, const void *data, int len);
typedef void (*TRZLLogFn)(const char *fmt, ...);
typedef void (*TRZLLogvFn)(const char *fmt, va_list ap);
/* Blocking receive: 0 with a block from the allocation callback and its length, 0 with
 * length 0 at the end of the data, another value on failure. */
typedef int (*TRZLRecvFn)(void **data, int *len);
/* Resolves a host (no port) to an address; 0 on success. */
typedef int (*TRZLResolveFn)(const char *host, uint32_t *addr);
/* Turns a request's address and port (0, 0: the current server) into the destination;
 * the client ignores the return value. */
typedef uint32_t (*TRZLSelectServerFn)(uint32_t addr, uint16_t port, uint32_t *addr_out,
                                       uint16_t *port_out);

typedef struct TRZLSettings {
    TRZLSelectServerFn select_server; /* required */
    int use_proxy;                    /* 1: absolute request target "http://a.b.c.d:port" */
    const char *extra_headers;        /* complete header lines (CR LF each), copied; or NULL */
    int ignore_early_eof;             /* 1: an end of data before any answer byte is ignored */
} TRZLSettings;

/* The 16-byte key under which key files are enciphered. Builds take it from the CMake
 * setting TARZEL_KEYFILE_KEY; this call sets or replaces it (NULL forgets it). Without a
 * key TRZL_Init fails with the last error TRZL_RC_KEYFILE. */
void TRZL_SetKeyFileKey(const unsigned char *key16);

/* Starts the client: loads the key file, fetches and rates the server list from the
 * first usable old server, fetches the category names and creates a result cache of
 * cache_size slots. Blocks on the servers through send/recv. *session_new receives
 * session_old unchanged; *servers_new the sorted list (the caller's). 0, or
 * TRZL_RC_FAILED (everything released; also when the client is already started, which
 * then stays as it is). */
int TRZL_Init(const char *keyfile, const char *credential, int session_old,
              TRZLServerSpec *servers_old, int cache_size, int log_level, int *session_new,
              TRZLServerSpec **servers_new, TRZLMallocFn alloc_fn, TRZLFreeFn free_fn,
              TRZLSendFn send_fn, TRZLLogFn log_fn, TRZLLogvFn logv_fn, TRZLRecvFn recv_fn,
              TRZLResolveFn resolve_fn);

/* Queues a check of url (cut to 511 characters) under id; an earlier check under the same
 * id is cancelled. May send a batch. 0; TRZL_RC_NOITEM for want of memory; TRZL_RC_FAILED
 * when not started or the URL holds CR or LF (such a check completes at once with that
 * code and is never sent). */
int TRZL_QueryURL(const char *url, void *id);

/* Cancels every check under id; cancelled checks are never returned. 0. */
int TRZL_CancelQuery(void *id);

/* Hands over the completed checks, newest first (may send the next batch). 0, or
 * TRZL_RC_FAILED for a NULL place, a client not started or a node that could not be
 * allocated (the nodes built so far are handed over). */
int TRZL_GetQueryResult(TRZLResult **results);

/* Feeds bytes received from the category server; the address and port are not used. */
void TRZL_ReceivedFromServer(uint32_t addr, uint16_t port, const void *data, int len);

/* Reports that the category server closed the connection. */
void TRZL_ServerClosed(uint32_t addr, uint16_t port);

/* Releases everything and restores the default settings and callbacks. */
void TRZL_Exit(void);

/* Copies the settings (extra_headers is copied). 0, or -1 for NULL or a failed copy. */
int TRZL_Customize(const TRZLSettings *settings);

/* Fetches the category names in a language ("de", "en" or a service language name);
 * blocks. 0, or -1 (no language, not started, no answer: the old names stay). */
int TRZL_FetchCategoryLanguage(const char *language);

/* The display name of category number (bit index of a set), owned by the client and
 * valid until the names are replaced or released; NULL when unknown. */
const char *TRZL_GetCategoryName(int number);

/* The last error code (0 when none), reset to 0 by the call. */
int TRZL_GetLastError(void);

/* ---- URL-check front end (local database ZORBEL, cloud service VYNQ) ----
 * InitURLCheck, the default setters (session NULL), LoadLocalDB and ShutdownURLCheck run
 * while no check is in flight; CheckURL runs on many threads, each with its own session.
 * Results are URLCheckStatus codes; negative cloud results pass through unchanged. */

typedef int URLCheckStatus;
enum {
  URLCHECK_OK = 0,          /* success; CheckURL: not rated */
  URLCHECK_LOCAL = 9,       /* CheckURL: rated by the local database */
  URLCHECK_ONLINE = 10,     /* CheckURL: rated by the cloud service */
  URLCHECK_NOMUTEX = 1,     /* InitURLCheck: the local library's mutex */
  URLCHECK_NOCLOUD = 2,     /* InitURLCheck: the cloud library */
  URLCHECK_NOLOOKUP = 3,    /* CheckURL: neither lookup enabled */
  URLCHECK_NOLOCAL = 4,     /* local library not initialised or no database loaded */
  URLCHECK_DB_OPEN = 6,     /* LoadLocalDB: a file cannot be opened */
  URLCHECK_DB_READ = 7,     /* LoadLocalDB: read error or malformed header */
  URLCHECK_DB_FORMAT = 8,   /* LoadLocalDB: format word or required version */
  URLCHECK_FAILED = -1,
  URLCHECK_BADARG = -2,
  URLCHECK_NOMEM = -3,
  URLCHECK_NOTINIT = -6,    /* cloud library not initialised, or no cloud client */
  URLCHECK_ABORTED = -27,   /* the stop check ended a wait on a cloud server */
  URLCHECK_NOUPDATE = -30   /* UpdateWhitelist: no newer list */
};

typedef int URLCategory; /* 1 Phishing, 2 Malware, 4 Spam, 8 Fraud, 0 none */

typedef struct LocalDBInfo {
  uint16_t version[4];
  uint16_t compiler[4];
  uint32_t entries;
  uint32_t date; /* seconds since the epoch; 0 when no file gave one */
} LocalDBInfo;

typedef struct URLCheckSession URLCheckSession;
typedef void (*URLCheckLogCallback)(unsigned level, const char *line);

int InitURLCheck(void);
/* Saves the cache file, releases both libraries and the defaults. 0. */
int ShutdownURLCheck(void);
/* Saves the cache file (when one is set and the cloud library runs) and releases
 * nothing, so lookups may go on meanwhile: for a process that ends with lookups still
 * running. 0, or -1 when the file could not be written. */
int SaveURLCheckCache(void);
/* A session copying the defaults, without a cloud client; NULL without memory. */
URLCheckSession *CreateURLCheckSession(void);
/* Makes the session's cloud client and pushes its settings, the server list last (which
 * sends INFO at once: blocks). 0, or the failing step's result. */
int ApplyURLCheckSession(URLCheckSession *session);
int DestroyURLCheckSession(URLCheckSession **session);
/* Rates url locally, then online; *category gets the URLCategory. The password of a URL
 * is never logged, sent or cached. 9, 10, 0 or an error; blocks. */
int CheckURL(URLCheckSession *session, const char *url, URLCategory *category);
int SetUseLocal(URLCheckSession *session, int flag);
int SetUseOnline(URLCheckSession *session, int flag);
int LoadLocalDB(const char *dir);
int GetLocalDBInfo(LocalDBInfo *info);
int AddLocalURL(const char *url, uint32_t category);
int CommitLocalDB(void);
/* Servers separated by blanks, commas, semicolons or tabs; Digest user and password. */
int SetServiceAddress(URLCheckSession *session, const char *servers, const char *user,
                      const char *password);
/* "host:port"; type 0 HTTP, 1 SOCKS4, 2 SOCKS4A, 3 SOCKS5, 4 no proxy. */
int SetProxyAddress(URLCheckSession *session, const char *address, int type, const char *user,
                    const char *password);
int SetCACertificate(URLCheckSession *session, const char *file);
/* Path of "urlcheck.dat"; loaded at once while the cloud library is initialised. */
int SetCacheFile(const char *path);
/* GETWLIST: 0, -30 (no newer list) or an error; blocks. */
int UpdateWhitelist(URLCheckSession *session);
int UpdateServiceAddressList(URLCheckSession *session, int reselect);
int SetProductId(URLCheckSession *session, unsigned id);
int SetServerMaxFailures(URLCheckSession *session, unsigned count);
int SetServerBackoff(URLCheckSession *session, unsigned seconds);
int SetConnectTimeout(URLCheckSession *session, unsigned seconds);
int SetCacheTTL(unsigned seconds);
int SetCacheSize(unsigned bytes);
/* Installs (or with NULL removes) the stop check of the cloud lookups: once fn answers
 * non-zero, a lookup or start-up step waiting on a server ends within about a second
 * with -27 instead of waiting for the server's time-out. 0. */
int SetURLCheckAbortCallback(int (*fn)(void));
/* Installs (or with NULL removes) the receiver of the libraries' diagnostic lines; the
 * daemon installs none, which keeps them silent. */
int SetLogCallback(unsigned level, URLCheckLogCallback cb);
int GetURLCheckVersion(uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d);
/* Verdict callback of the cloud check: *(URLCategory *)user from the service category. */
int StoreOnlineCategory(const char *url, int status, int category, void *user);

#ifdef __cplusplus
}
#endif

#endif
