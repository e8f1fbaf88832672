/* Statistics client: turns daemon events into fixed-size records and sends them,
 * never blocking, to the statistics program over the generic IPC transport. */
#ifndef KSPL_STATS_H
#define KSPL_STATS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Event ids. */
typedef enum kspl_stats_event {
    KSPL_STATS_CONFIG_FILE = 1,
    KSPL_STATS_SESSIONS = 2,
    KSPL_STATS_EVENT3 = 3,
    KSPL_STATS_MEMORY_CACHE = 4,
    KSPL_STATS_BYTES_RECEIVED = 5,
    KSPL_STATS_BYTES_SENT = 6,
    KSPL_STATS_REQUEST = 7,
    KSPL_STATS_ACCESS_RECORD = 8,
    KSPL_STATS_ENGINE_VERSION = 9,
    KSPL_STATS_SIGNATURE_VERSION = 10,
    KSPL_STATS_PROXY_STARTED = 11,
    KSPL_STATS_PROXY_STOPPING = 12
} kspl_stats_event;

#define KSPL_STATS_EVENTS 12

/* Record types and payload forms (the codes are the characters). */
enum {
    KSPL_STATS_TYPE_S = 'S',
    KSPL_STATS_TYPE_I = 'I',
    KSPL_STATS_FORM_STRING = 'S',
    KSPL_STATS_FORM_INT = 'I',
    KSPL_STATS_FORM_INT64 = 'Z',
    KSPL_STATS_FORM_TWO_STRINGS = '2',
    KSPL_STATS_FORM_TEXT = 's'
};

#define KSPL_STATS_RECORD_SIZE 3048
#define KSPL_STATS_QUEUE_PAYLOAD 3044 /* the record behind its message type */
#define KSPL_STATS_MESSAGE_TYPE 1
#define KSPL_STATS_STRING_MAX 999
#define KSPL_STATS_TEXT_SIZE 3000
#define KSPL_STATS_INDEX_SLOTS 100
#define KSPL_STATS_INDEX_FIELDS 98

/* The channel's project id: the sender tag "KSTQ" read as a big-endian number. */
#define KSPL_STATS_PROJECT_ID 0x4B535451

/* A string of a binary form: its length (at most 999), its bytes (not terminated;
 * the area is zeroed) and 1 when it was cut to 999 bytes (fewer when the cut would split
 * a UTF-8 character). */
typedef struct kspl_stats_string {
    int32_t length;
    char bytes[1000];
    int32_t cut;
} kspl_stats_string;

/* Text form: fields "\n" key "=" value. used + free is 2999, so the text always ends
 * in a zero byte; overflow is 1 when a field or byte did not fit. */
typedef struct kspl_stats_text {
    char text[KSPL_STATS_TEXT_SIZE];
    int32_t used;
    int32_t free;
    int32_t overflow;
} kspl_stats_text;

/* One record, 3048 bytes in host byte order. */
typedef struct kspl_stats_record {
    int32_t message_type; /* always 1 */
    char sender[4];       /* "KSTQ" */
    char tag[4];          /* "STAT" */
    int32_t reserved1;
    int32_t record_type;  /* 'S' or 'I' */
    int32_t event;        /* 1 to 12 */
    int32_t form;         /* payload form */
    int32_t reserved2;
    union {
        kspl_stats_string strings[2]; /* 'S': [0]; '2': both */
        int32_t value32;              /* 'I' */
        int64_t value64;              /* 'Z' */
        kspl_stats_text text;         /* 's' */
        unsigned char raw[3016];
    } payload;
} kspl_stats_record;

/* Parsed text: (key, value) pointers into the parsed area. */
typedef struct kspl_stats_text_index {
    int count;
    struct {
        const char *key;
        const char *value;
    } slot[KSPL_STATS_INDEX_SLOTS];
} kspl_stats_text_index;

/* ---- client state ---- */

/* Sets up the client for the statistics program's directory path (copied) and opens
 * the channel (queue first, else loopback UDP; never created here). flag has no
 * effect. A second call replaces the first. Returns 0, or -1 when memory is short or
 * no channel opens (the client stays set up and retries on each event). */
int kspl_stats_init(const char *path, int flag);

/* Sends the sums still held back, closes the channel without removing it and forgets
 * the path; events are dropped (-1) until the next kspl_stats_init. */
void kspl_stats_shutdown(void);

/* For tests: the clock that decides "the second" of summed events; NULL restores
 * time(). */
void kspl_stats_set_clock(time_t (*clock)(void));

/* ---- events ----
 * Each returns 0 when the record was sent or held back for summing, -1 when the
 * client is not set up, no channel opens or the send fails. None blocks. Texts may
 * be NULL (sent empty). */

/* 1 while the client is set up (kspl_stats_init with a path), else 0: a caller can skip
 * building an event's text that no record would carry. Takes no lock. */
int kspl_stats_enabled(void);

int kspl_stats_config_file(const char *path);      /* 1 */
int kspl_stats_sessions(int delta);                /* 2, summed, mark 1 */
int kspl_stats_event3_count(int value);            /* 3, summed, mark 10 */
int kspl_stats_memory_cache(int64_t delta);        /* 4, summed, mark 1 MiB */
/* 5 and 6 with the policy group: UDP only (-1 over a queue), not summed. */
int kspl_stats_bytes_received(uint32_t high, uint32_t low, const char *group);
int kspl_stats_bytes_sent(uint32_t high, uint32_t low, const char *group);
/* 5 and 6 without a group, summed, mark 1 MiB. */
int kspl_stats_bytes_received_total(uint32_t high, uint32_t low);
int kspl_stats_bytes_sent_total(uint32_t high, uint32_t low);
int kspl_stats_request(const char *url);           /* 7 */
/* 8: one verdict. url is shortened to 1000 characters, url2 to 200, detail to 399. */
int kspl_stats_access_record(int reason, const char *url, const char *url2, const char *alert,
                             const char *detail, const char *action, const char *client,
                             const char *qi, const char *engine_version,
                             const char *signature_version, const char *group);
int kspl_stats_engine_version(const char *version);    /* 9 */
int kspl_stats_signature_version(const char *version); /* 10 */
int kspl_stats_proxy_started(pid_t pid);               /* 11 */
int kspl_stats_proxy_stopping(pid_t pid);              /* 12 */

/* Sends a built record without waiting; when the channel's queue is gone (EINVAL,
 * EIDRM) the channel is reopened and the record sent once more. 0 when sent, else
 * -1 (also when the client is not set up). */
int kspl_stats_send(kspl_stats_record *record);

/* The channel's UDP socket, or -1. */
int kspl_stats_socket(void);

/* ---- text form ---- */

/* Makes area an empty text (zeroed, free 2999). */
void kspl_stats_text_init(kspl_stats_text *area);

/* Appends the field "\n" key "=" value, value formatted with printf and bytes below
 * 0x20, 0x7F, '\\' and 0x80 and above written as "\x%02X". Returns 0; 1 when the
 * area became full (overflow set, the value cut); -1 for a null area, key or format,
 * a key that is not a letter followed by a letter or digit, a formatting error, or
 * fewer than 4 bytes free (overflow set, nothing appended). */
int kspl_stats_field_encode(kspl_stats_text *area, const char *key, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* Splits a received text in place into index (at most 98 fields) and undoes the
 * escapes. Returns 0; 1 when there were more fields than fit; -1 when the area is not
 * a proper text (used must equal its length, under 3000) or a field is malformed. */
int kspl_stats_text_parse(kspl_stats_text *area, kspl_stats_text_index *index);

/* Sets *value to the value of the first field named key: 0, or -1 when absent. */
int kspl_stats_text_get(const kspl_stats_text_index *index, const char *key,
                        const char **value);

/* ---- text helpers ---- */

/* Writes text into out (size bytes): a text of size bytes or more as its first
 * size - 5 bytes (less a UTF-8 character the cut would split) and " ...", a shorter one
 * whole. 0, or -1 for null arguments or a size under 5. */
int kspl_stats_fit_text(const char *text, size_t size, char *out);

/* Writes url shortened to at most max characters into out (max + 1 bytes, zeroed
 * here): the query dropped, else middle path segments replaced by "/.../", else its
 * beginning kept (never ending in half a UTF-8 character) and "...". 0, or -1 for null
 * arguments or a max under 5. */
int kspl_stats_shorten_url(const char *url, size_t max, char *out);

/* Removes the last line feed and then the last carriage return of text. */
void kspl_stats_strip_crlf(char *text);

/* Replaces every line feed and carriage return of text by c. */
void kspl_stats_replace_crlf(char *text, int c);

#ifdef __cplusplus
}
#endif

#endif
