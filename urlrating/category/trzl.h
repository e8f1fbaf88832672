/* Internals of the category-service client: its state, ciphers, markup readers, log,
 * requests, response reader, server list, names and result cache. Only the client's own
 * files and its tests include this; the daemon uses urlrating/urlrating.h. */
#ifndef URLRATING_CATEGORY_TRZL_H
#define URLRATING_CATEGORY_TRZL_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "urlrating/urlrating.h"

namespace trzl {

/* ---- ciphers and digests ---- */

struct TRZLAesContext {
    uint32_t keybits;
    uint32_t rounds;   /* 10, 12, 14; 0 after an unsupported key size */
    uint32_t dk[60];   /* decryption round keys (equivalent inverse cipher) */
    uint32_t ek[60];   /* encryption round keys */
};

struct TRZLMd4Context {
    uint32_t state[4];
    uint32_t count[2]; /* bits, low word first */
    unsigned char buffer[64];
};

void aessetkey(const unsigned char *key, int bits, TRZLAesContext *ctx);
/* ECB with PKCS#7 padding. Output length ((len/16)+1)*16; 0 for no input; -1 for no
 * context or a context without rounds. */
int aesencrypt(const TRZLAesContext *ctx, const unsigned char *in, int len,
               unsigned char *out);
/* Plain length; 0 for no input; -1 for a length not a multiple of 16, bad padding, no
 * context or one without rounds. out must hold len bytes. A padding byte of 0 is taken
 * as "no padding". */
int aesdecrypt(const TRZLAesContext *ctx, const unsigned char *in, int len,
               unsigned char *out);
void aes_encrypt_block(const TRZLAesContext *ctx, const unsigned char in[16],
                       unsigned char out[16]);
void aes_decrypt_block(const TRZLAesContext *ctx, const unsigned char in[16],
                       unsigned char out[16]);
void md4init(TRZLMd4Context *ctx);
void md4update(TRZLMd4Context *ctx, const unsigned char *data, size_t len);
void md4final(unsigned char digest[16], TRZLMd4Context *ctx);
int islittleendian(void);
int fromlittleendian(unsigned char *bytes, int len);

/* ---- answer markup ---- */

const char *findtag(const char **cursor, char letter);
const char *findnamedtag(const char **cursor, const char *name);
const char *tagcontent(const char *text, const char *name, int *len_out);
int copytagcontent(const char *text, const char *name, char *buf, int size);
const char *findattr(const char *element, char letter);
const char *findnamedattr(const char *element, const char *name);
int attrlong(const char *element, char letter, long *out);
int attrstring(const char *element, char letter, char *buf, int size);
int namedattrstring(const char *element, const char *name, char *buf, int size);
int attrhex(const char *element, char letter, unsigned char *bytes, int count);
int hexdigit(char c);
int hexbyte(char a, char b);

/* ---- settings and log ---- */

extern TRZLSettings g_settings;
uint32_t sameserver(uint32_t addr, uint16_t port, uint32_t *addr_out, uint16_t *port_out);
void resetsettings(void);
int customize(const TRZLSettings *settings);
void logmsg(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void logdump(int level, const char *title, int indent, const void *data, int len);
/* Writes the 16 bytes as 32 upper-case hex digits, byte 15 first, into out[33]. */
void sethex(const TRZLCategorySet *set, char out[33]);

/* ---- queues and requests ---- */

struct TRZLCheckItem {
    TRZLCheckItem *next;
    int valid;
    char *url;
    void *id;
    int tries;
    int rc;
    TRZLCategorySet set;
};

struct TRZLQueue {
    TRZLCheckItem *head;
    TRZLCheckItem *tail;
};

enum { BATCH_MAX_URLS = 49, BATCH_MAX_CHARS = 9999, URL_MAX = 511 };

TRZLCheckItem *newitem(const char *url, void *id);
void freeitem(TRZLCheckItem **item);
int queueappend(TRZLQueue *queue, TRZLCheckItem *item);
void queueremove(TRZLQueue *queue, TRZLCheckItem *item);
TRZLCheckItem *queuetake(TRZLQueue *queue);
void queuefree(TRZLQueue *queue);
/* Every in-flight item loses a try: back to the input queue, or completed with rc when
 * none is left. */
void requeue(int rc);
int sendbatch(void);
int commnonblocking(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int sendrequest(uint32_t addr, uint16_t port, const char *body, int len);

/* ---- receive buffer and HTTP response reader ---- */

enum { HTTP_STATUS = 0, HTTP_HEADERS = 1, HTTP_HEADER_DONE = 2, HTTP_BODY = 3,
       HTTP_FINISHED = 4 };
enum { HTTPF_CHUNKED = 0x40000000, HTTPF_INVALIDATED = 0x08000000 };
enum { RECV_MIN = 1024, RECV_MAX = 65536, RECV_STEP = 8192, RECV_PREP = 32768 };

struct TRZLHttpParser {
    int state;
    int valid;
    int scan;
    int end;
    int status;
    int flags;
    int body;
    int content_length;
    int expected;
    int received;
};

struct TRZLRecvBuffer {
    char *data;
    int capacity;
    int used;
    TRZLHttpParser *parser;
};

int prepbuffer(int size);
int growbuffer(int extra);
int freebuffer(void);
TRZLHttpParser *prepparser(void);
void freeparser(void);
int parseprogress(void);
int checkresponse(char *body, int len);
char *commblocking(uint32_t addr, uint16_t port, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* ---- server list and database version ---- */

TRZLServerSpec *parseservers(const char *text);
long stopwatch(int start);
/* Weight of a server: ((100 - rating) / 20 + 1) * ticks in 64 bits, saturated to 32. */
int serverweight(unsigned long long rating, long ticks);
/* Replaces *list by its nodes ordered by weights (the measured ones, rising; then the
 * unmeasured, weight 0, in reverse order). 0, or -1 when memory runs out (list kept). */
int sortservers(TRZLServerSpec **list, int *weights, int n);
int rateservers(TRZLServerSpec **list);
int parseversion(const char *text, long *major, long *minor);
int compareversion(const char *a, const char *b);
int raiseversion(const char *text);
int seedversion(const char *text);
void freeservers(TRZLServerSpec *list);

/* ---- category names ---- */

int parsecategories(const char *text);
void freecategories(void);
int fetchlanguage(const char *language);
const char *categoryname(int number);

/* ---- result cache and URL answers ---- */

enum { CACHE_BUCKETS = 223, URL_SEGMENTS = 16, URL_WORK = 1024 };

struct TRZLCacheSlot {
    TRZLCacheSlot *chain;
    TRZLCacheSlot *ring;
    unsigned char digest[16];
    TRZLCategorySet value;
    int linked;
};

struct TRZLCache {
    int capacity;
    TRZLCacheSlot *slots;
    TRZLCacheSlot *cursor;
    /* At least CACHE_BUCKETS chains, one per slot for large caches, so that a look-up
     * walks a short chain. */
    int nbuckets;
    TRZLCacheSlot **buckets;
};

struct TRZLUrlParts {
    char work[URL_WORK + 2];
    const char *scheme; int scheme_len;          /* scheme_len -1: none */
    const char *host; int host_len;
    const char *subdomain; int subdomain_len;    /* subdomain_len -1: none */
    const char *domain; int domain_len;
    int segment_count;
    const char *segments[URL_SEGMENTS];
    int segment_len[URL_SEGMENTS];
};

int cachecreate(int slots);
void cacheclear(void);
void cacherelease(void);
TRZLCacheSlot *cacheinsert(const char *key, int len);
TRZLCacheSlot *cachefind(const char *key, int len);
void spliturl(const char *url, TRZLUrlParts *parts);
/* Writes key(k) into out (size at least URL_WORK + 2); returns its length. */
int urlkey(const TRZLUrlParts *parts, int k, char *out);
int urldepth(const TRZLCategorySet *value, const TRZLUrlParts *parts);
uint16_t depthmask(const TRZLCategorySet *value);
int cachelookup(const char *url, TRZLCategorySet *set);
void cachestore(const char *url, const char *section, TRZLCategorySet *set);
int levelvalue(const char *section, int level, TRZLCategorySet *value);
int readanswer(char *text, int n, const char **urls, int **rcs, TRZLCategorySet **sets);

/* ---- client state ---- */

struct TRZLClient {
    TRZLMallocFn malloc_fn;
    TRZLFreeFn free_fn;
    TRZLSendFn send_fn;
    TRZLRecvFn recv_fn;
    TRZLResolveFn resolve_fn;
    TRZLLogFn log_fn;
    TRZLLogvFn logv_fn;
    int loglevel;
    int ready;
    TRZLQueue input, inflight, completed;
    TRZLRecvBuffer *recvbuf;
    char *credential;
    int session;
    int budget;
    long last_clear;
    char *dbversion;
    int additionals_countdown;
    long additionals_time;
    char prodid[5];
    uint32_t customer_id;
    unsigned char commkey[32];
    TRZLAesContext rdkey;
    int last_error;
    TRZLCache cache;
};

extern TRZLClient g;

/* Allocation through the client's callbacks. */
void *tmalloc(size_t size);
void tfree(void *block);
/* strdup whose copy the release callback frees. */
char *tstrdup(const char *text);

int loadkeyfile(const char *path);
int keyfilekey_set(void);
void receivedata(const char *data, int len);
void finalize(void);
/* Current time in seconds; tests may replace it. */
extern long (*g_now)(void);

}  // namespace trzl

#endif
