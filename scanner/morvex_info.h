/* Engine and signature-file versions and information of the scanning service, read
 * with GET. Self-contained: never logs. */
#ifndef SCANNER_MORVEX_INFO_H
#define SCANNER_MORVEX_INFO_H

#include <time.h>

#include "scanner/morvex_conn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Engine version a.b.c.d and signature-file version a.b.c.d. */
typedef struct MorvexVersionInfo {
    int engine[4];
    int signatures[4];
} MorvexVersionInfo;

/* Answer of morvex_get_info; texts are owned (morvex_info_clear frees them). */
typedef struct MorvexInfo {
    char *engine_version;        /* "a.b.c.d" */
    int engine[4];
    long engine_date;            /* seconds since the epoch */
    int engine_year, engine_month, engine_day;   /* local time; month 1 to 12 */
    char *engine_path;
    char *signature_version;
    int signatures[4];
    long signature_date;
    int signature_year, signature_month, signature_day;
    int signature_hour, signature_minute, signature_second;
    char *signature_path;
    long signature_count;
} MorvexInfo;

/* Codes of morvex_get_versions. */
enum {
    MORVEX_VER_ERR_CONN = -10,        /* connection missing or broken, or memory short */
    MORVEX_VER_ERR_NO_KSE = -17,      /* no "KSE:" in the reply */
    MORVEX_VER_ERR_KSE = -19,         /* engine's first number not followed by "." */
    MORVEX_VER_ERR_NO_VDF = -21,      /* no "VDF:" in the reply */
    MORVEX_VER_ERR_VDF1 = -23,        /* signature numbers 1 to 3 not followed by "." */
    MORVEX_VER_ERR_VDF2 = -25,
    MORVEX_VER_ERR_VDF3 = -27
};

/* Codes of morvex_get_info. */
enum {
    MORVEX_INFO_ERR_CONN = -110,      /* no usable connection or no record */
    MORVEX_INFO_ERR_MEMORY = -111,
    MORVEX_INFO_ERR_READ = -119       /* a part could not be read */
};

/* Sends "GET KSE VDF" (morvex_command, waiting at most timeout seconds for the reply)
 * and reads the engine version behind "KSE:" (two to four numbers; missing ones are 0)
 * and the signature version behind "VDF:" (four numbers; the last may be empty, 0).
 * 0 with *info filled, MORVEX_VER_ERR_CONN, a morvex_command code, or a MORVEX_VER_ERR_*
 * code for a reply that cannot be read (*info then unchanged). Blocks for the reply. */
int morvex_get_versions(MorvexConn *conn, MorvexVersionInfo *info, int timeout);

/* Fills *info from "GET KSE KSEDATE KSEPATH" and "GET VDF VDFDATE VDFPATH VDFCOUNT"
 * (cleared first). 0, MORVEX_INFO_ERR_CONN, MORVEX_INFO_ERR_MEMORY or
 * MORVEX_INFO_ERR_READ (what was read stays). Blocks for two replies. */
int morvex_get_info(MorvexConn *conn, MorvexInfo *info, int timeout);

/* Reads "key:value" (or "key value") at the start of text, after white space: the value
 * is the longest run of characters of allowed, which must be followed by white space
 * or the end. The value is terminated in place and *next (when given) points behind
 * it. Returns the value, or NULL when text does not begin with the key, the key is
 * followed by another character, or the value is followed by another character. */
char *morvex_reply_value(char *text, const char *key, const char *allowed, char **next);

MorvexInfo *morvex_info_new(void);
/* Frees the texts and zeroes the record. NULL is ignored. */
void morvex_info_clear(MorvexInfo *info);
/* Clears, frees and sets *info to NULL. */
void morvex_info_free(MorvexInfo **info);

MorvexVersionInfo *morvex_version_new(void);
void morvex_version_free(MorvexVersionInfo **info);

/* Removed call: prints "warning get_verinfo HAS BEEN REMOVED!, use morvex_get_info()"
 * on standard output and returns -2. */
int get_verinfo(void);

#ifdef __cplusplus
}
#endif

#endif
