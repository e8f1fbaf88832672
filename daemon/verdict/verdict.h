/* The scan verdict: block or pass a scanned object, and why, from the scanner's result and the Block* options; its log messages, statistics records and SNMP traps; the one wording of block reasons and alert lines that every protocol shows. */
#ifndef DAEMON_VERDICT_H
#define DAEMON_VERDICT_H

#include <stdint.h>

#include "scanner/scan_context.h"

/* Reason kinds (also the reason field of the statistics record). */
enum {
    VERDICT_KIND_MALWARE = 0,
    VERDICT_KIND_ARCHIVE_LIMIT = 1,
    VERDICT_KIND_SUSPICIOUS = 2,
    VERDICT_KIND_PROCESSING_ERROR = 3,
    VERDICT_KIND_ENCRYPTED = 4,
    VERDICT_KIND_UNSUPPORTED = 5,
    VERDICT_KIND_BLACKLISTED = 6,
    VERDICT_KIND_ARCHIVE_BOMB = 7,
    VERDICT_KIND_MULTI_VOLUME = 8
};

/* Reason codes (sent with the SNMP verdict trap); 0 = none. */
enum {
    VERDICT_CODE_NONE = 0,
    VERDICT_CODE_BLACKLISTED = 1,
    VERDICT_CODE_MAX_RATIO = 2,
    VERDICT_CODE_RECURSION = 3,
    VERDICT_CODE_MULTI_VOLUME = 4,
    VERDICT_CODE_MAX_SIZE = 5,
    VERDICT_CODE_PROCESSING_ERROR = 6,
    VERDICT_CODE_UNSUPPORTED = 7,
    VERDICT_CODE_ENCRYPTED = 8,
    VERDICT_CODE_ARCHIVE_BOMB = 9,
    VERDICT_CODE_OLE_DAMAGED = 10,
    VERDICT_CODE_MALFORMED_HEADER = 11,
    VERDICT_CODE_TIMEOUT = 12,
    VERDICT_CODE_INCOMPLETE = 13
};

/* The reason field of the statistics record of a clean object. */
#define VERDICT_RECORD_CLEAN 13

/* Catalogue messages of this module. */
enum {
    VERDICT_MSG_SOURCE_BLOCKED = 10096,     /* source of blocked {1}: {2} */
    VERDICT_MSG_SOURCE_SCANNED = 10401,     /* source of scanned {1}: {2} */
    VERDICT_MSG_SOURCE_PARTLY = 10336,      /* source of (partly) scanned {1}: {2} */
    VERDICT_MSG_SCAN_FAILED_URL = 10780,    /* failed to scan {1}: {2} */
    VERDICT_MSG_PART_FAILED_URL = 10343,    /* failed to scan part of {1}: {2} */
    VERDICT_MSG_SCAN_FAILED = 10821,        /* failed to scan {1} */
    VERDICT_MSG_PART_FAILED = 10021,        /* failed to scan part of "{1}" */
    VERDICT_MSG_BLACKLISTED = 10011,        /* source of file with blacklisted extension ({1}): {2} */
    VERDICT_MSG_SUSPICIOUS_ARCHIVE = 10638, /* source of suspicious archive ({1}): {2} */
    VERDICT_MSG_ENCRYPTED = 10667,          /* source of encrypted archive ({1}): {2} */
    VERDICT_MSG_MULTI_VOLUME = 10293,       /* source of multi volume archive ({1}): {2} */
    VERDICT_MSG_UNSUPPORTED = 10115,        /* source of unsupported archive ({1}): {2} */
    VERDICT_MSG_PROCESSING_ERROR = 10203,   /* source of archive which caused a processing error ... */
    VERDICT_MSG_ARCHIVE_BOMB = 10982,       /* source of potential archive bomb ({1}): {2} */
    VERDICT_MSG_SUSPICIOUS_FILE = 10351     /* source of suspicious file ({1}): {2} */
};

/* The decision about one scanned object. The caller zeroes it and keeps it on its
 * stack; verdict_from_scan_flags fills it. The texts are static. */
typedef struct ScanVerdict {
    uint32_t block;          /* 1: the object is blocked */
    uint32_t reason_kind;    /* VERDICT_KIND_* */
    uint32_t message_id;     /* VERDICT_MSG_* logged for the object, 0 = none */
    uint32_t reason_code;    /* VERDICT_CODE_* */
    uint32_t complete;       /* the whole object was present when it was scanned */
    const char *reason_text; /* BLOCKED_REASON of pages and mails, or NULL */
    const char *detail_text; /* finer reason of the suspicious group, or NULL */
} ScanVerdict;

/* Where verdict_log_action sends its records and traps. Every member is called on the
 * calling thread with borrowed texts (NULL where a record has none). */
typedef struct VerdictSink {
    void (*record)(void *arg, int reason, const char *url, const char *alert_url,
                   const char *type, const char *detail, const char *action,
                   const char *client, const char *categories, const char *engine_version,
                   const char *signature_version, const char *policy);
    void (*malware)(void *arg, const char *alert, const char *url);
    void (*allowed)(void *arg, int reason_code, const char *url);
    void *arg;
} VerdictSink;

/* Fills verdict (zeroed by the caller) from result (NULL counts as no flags), the
 * object's complete flag and the scan's result (above 0 an alert, 0 clean, below 0 a
 * failed scan). An alert or a blacklisted extension always blocks; the archive and
 * suspicious reasons block only a complete object, each by its Block* option. Reads
 * the options; does not block otherwise. */
void verdict_from_scan_flags(const ScanResult *result, ScanVerdict *verdict, int complete,
                             int scan_result);

/* The verdict's block flag (0 for NULL). */
int verdict_is_blocked(const ScanVerdict *verdict);

/* Logs how the scan of an object went: 10096 for an alert, 10401 or 10336 (debug)
 * for a clean complete or partial object, 10780/10343 (with url) or 10821/10021
 * (without) at ERROR for a failed scan. kind names the object ("response"), source
 * where it came from. */
void verdict_log_scan_result(int scan_result, int complete, const char *kind, const char *source,
                             const char *url);

/* Logs the verdict's message (debug) with kind and source when it has one. */
void verdict_log(const ScanVerdict *verdict, const char *kind, const char *source);

/* Sends the statistics records and SNMP traps of a verdict: for a blocked object (the
 * context's blocked flag) one record and a malware trap per alert line, or one record
 * and a verdict trap when there is none, with the action "quarantined" or "deleted"
 * by the context's quarantine file; for a passed complete object with a reason one
 * record "allowed" and a verdict trap, and for a clean one a record only with
 * DBLogCleanRequests. The scanner's versions come from the version cache. Texts are
 * borrowed (NULL allowed). Blocks while a trap is sent. */
void verdict_log_action(const ScanContext *ctx, const char *client, const char *url,
                        const char *categories, const char *policy, const ScanVerdict *verdict);

/* ---- the one wording of block reasons and alert objects ----
 * Every protocol shows what these give (block pages, FTP replies, mails, log records)
 * and adds only its own wire form. */

/* The reason of a partial response that is blocked unscanned. */
extern const char VERDICT_REASON_PARTIAL_CONTENT[];

/* The reason text (BLOCKED_REASON) of the verdict verdict_from_scan_flags gives an
 * object scanned whole with result and no alert line: static, NULL when there is none.
 * Reads the Block* options. */
const char *verdict_reason_text(const ScanResult *result);

/* An alert line ("object <<< name ; type ; description") as shown outside the daemon:
 * its object, the path of the scanned file on this machine, replaced by name, the name
 * the client knows the object by. A new heap text (the line as it is when it has no
 * object or name is NULL); NULL when memory is short or alert is NULL. */
char *verdict_alert_shown(const char *alert, const char *name);

/* verdict_log_action with another destination than the statistics program and SNMP
 * (NULL members are skipped). */
void verdict_log_action_to(const VerdictSink *sink, const ScanContext *ctx, const char *client,
                           const char *url, const char *categories, const char *policy,
                           const ScanVerdict *verdict);

/* ---- reports held until the delivery ----
 * The statistics record (with its traps) and the access lines of an object passed on
 * report it as served: they are kept until the send shows that the object went out,
 * written then, and dropped when it did not. */

/* One kept access line: the texts log_strings takes (NULL where the line has fewer). */
typedef struct VerdictHeldLine {
    char *field[4];
    int sublevel;
    int level;
    struct VerdictHeldLine *next;
} VerdictHeldLine;

/* The report of one object awaiting its delivery. Zeroed to start; owns every text and
 * line it keeps (verdict_held_release frees them). */
typedef struct VerdictHeld {
    int hold;               /* set around the final scan of an object: keep its record */
    int held;               /* a record is kept */
    ScanVerdict verdict;    /* its verdict (static texts) */
    char *client;           /* the record's texts, or NULL: in text, or in text_heap when */
    char *url;              /* together longer than text holds (a rare long URL) */
    char *categories;
    char *policy;
    char text[512];
    char *text_heap;
    VerdictHeldLine *lines; /* kept access lines, in the order they are written */
} VerdictHeld;

/* Drops whatever held keeps and sets hold: the start of the final scan of an object. */
void verdict_held_begin(VerdictHeld *held);

/* Keeps the record of verdict, an object that was not blocked, with copies of the
 * texts (NULL allowed), replacing one kept before. 0; -1 when memory is short: the
 * record is then sent at once (verdict_log_action), so that it is never lost. */
int verdict_held_record(VerdictHeld *held, const ScanVerdict *verdict, const char *client,
                        const char *url, const char *categories, const char *policy);

/* Keeps an access line (copies of a to d, as log_strings takes them) after those kept
 * already. 0; -1 when memory is short: the line is then written at once. */
int verdict_held_line(VerdictHeld *held, const char *a, const char *b, const char *c,
                      const char *d, int sublevel, int level);

/* With delivered set, writes the kept access lines and sends the kept record (and its
 * traps); else drops them. Either way nothing stays kept and hold is cleared. NULL is
 * ignored. Blocks while a trap is sent. */
void verdict_held_release(VerdictHeld *held, int delivered);

/* Hands what from keeps (hold included) to to, whose own report is dropped; from is
 * left empty. */
void verdict_held_move(VerdictHeld *to, VerdictHeld *from);

#endif
