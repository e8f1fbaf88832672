/* Logging front end: catalogue messages and access lines, and the process logger opened from the options. */
#ifndef DAEMON_CORE_LOG_H
#define DAEMON_CORE_LOG_H

#include <stdarg.h>

#include "support/kslogger.h"
#include "support/ksmres.h"

/* Levels of log_msg are those of the logging library: KSLOG_ALERT (0), KSLOG_ERROR,
 * KSLOG_WARNING, KSLOG_INFO, KSLOG_DEBUG (4). Sub-levels run from 0 to 15; a larger
 * one counts as 15. */

/* Catalogue messages of this module. */
enum {
    LOG_MSG_ACCESS_1 = 10873, /* "{1}" */
    LOG_MSG_ACCESS_2 = 10874, /* "{1} ; {2}" */
    LOG_MSG_ACCESS_3 = 10875, /* "{1} ; {2} ; {3}" */
    LOG_MSG_ACCESS_4 = 10876, /* "{1} ; {2} ; {3} ; {4}" */
    LOG_MSG_INIT_FAILED = 11031,   /* "Could not initialize the logging system" */
    LOG_MSG_INIT_LOGFILE = 11033,  /* ... not enough rights to access the LogFile "{1}" */
    LOG_MSG_SCAN_MAX_SIZE = 10861,      /* "scan result : suspicious archive, maximum size reached" */
    LOG_MSG_SCAN_MAX_RATIO = 10862,
    LOG_MSG_SCAN_MAX_RECURSION = 10863,
    LOG_MSG_SCAN_ARCHIVE_ERROR = 10864, /* "scan result: error processing archive" */
    LOG_MSG_SCAN_ENCRYPTED = 10865,
    LOG_MSG_SCAN_MULTI_VOLUME = 10866,
    LOG_MSG_SCAN_UNSUPPORTED = 10867,
    LOG_MSG_SCAN_BLACKLISTED = 10868,
    LOG_MSG_SCAN_OK = 10869,            /* "scan result : ok" */
    LOG_MSG_SCAN_ARCHIVE_BOMB = 10983,
    LOG_MSG_SCAN_SUSPICIOUS = 10984,
    LOG_MSG_SCAN_OLE_DAMAGED = 10985,
    LOG_MSG_SCAN_HEADER_MALFORMED = 10986
};

/* Scan result flags, in the order that decides the access-line message of a scan. */
enum {
    LOG_SCAN_HIT_MAX_SIZE = 1u << 0,
    LOG_SCAN_HIT_MAX_RATIO = 1u << 1,
    LOG_SCAN_HIT_MAX_RECURSION = 1u << 2,
    LOG_SCAN_SUSPICIOUS = 1u << 3,
    LOG_SCAN_OLE_DAMAGED = 1u << 4,
    LOG_SCAN_HEADER_MALFORMED = 1u << 5,
    LOG_SCAN_ARCHIVE_BOMB = 1u << 6,
    LOG_SCAN_ENCRYPTED = 1u << 7,
    LOG_SCAN_PARTIAL = 1u << 8,      /* multi-volume archive */
    LOG_SCAN_UNSUPPORTED = 1u << 9,
    LOG_SCAN_PROCESSING_ERROR = 1u << 10,
    LOG_SCAN_BLACKLISTED_EXTENSION = 1u << 11
};

/* The logging options a logger is opened from. */
typedef struct LogSettings {
    int log_level;               /* LogLevel: 0 off, 1 ALERT ... 7 and above DEBUG */
    int debug_level;             /* DebugLevel: sub-level threshold (0 to 15) */
    const char *log_file;        /* LogFile, or NULL/"" for syslog only */
    const char *syslog_facility; /* SyslogFacility name, or NULL for the user facility */
    const char *user;            /* owner of a created log file, or NULL */
    const char *group;
} LogSettings;

/* ---- program path ---- */

/* Keeps a copy of argv[0] (NULL clears it). Called by the start-up before any thread
 * runs; the catalogue is found through it and the program name taken from it. */
void log_set_program_path(const char *argv0);

/* The kept program path, or NULL. */
const char *log_program_path(void);

/* New heap text (free with free()): the program path after its last "/", all of it
 * when it has none, "kspalisar" when no path is kept. NULL when out of memory. */
char *log_program_name(void);

/* ---- the logger from the options ---- */

/* The logger's level threshold for a LogLevel: -1 (logging off) for 0 and below,
 * 1 -> 0 ALERT, 2 -> 1 ERROR, 3 to 5 -> 2 WARNING, 6 -> 3 INFO, 7 and above -> 4. */
int log_level_threshold(int log_level);

/* The syslog facility of a SyslogFacility name: LOG_USER for NULL; the facility of
 * "auth", "cron", "daemon", "kern", "local0" to "local7", "lpr", "mail", "news",
 * "syslog", "user" or "uucp" (any case); LOG_KERN for any other name. */
int log_facility_from_name(const char *name);

/* log_facility_from_name of the SyslogFacility option. */
int log_syslog_facility(void);

/* The DebugLevel option (0 when unset). */
int log_debug_level(void);

/* Opens a logger into *logger (which must be NULL) from the logging options, with the
 * given catalogue (borrowed; it must outlive the logger). Returns 0 (opened, or
 * logging switched off by LogLevel 0: *logger stays NULL), 1 (a NULL argument),
 * 3 (the logging library refused) or 5 (the log file could not be prepared). */
int log_open_from_config(kslog_handle **logger, const ksmres_catalogue *catalogue);

/* As log_open_from_config from explicit settings. */
int log_open_from_settings(kslog_handle **logger, const ksmres_catalogue *catalogue,
                           const LogSettings *settings);

/* Opens the process logger from the options and puts it in place of any logger open
 * before (threads still logging through the old one finish with it; it is closed
 * when the last of them is done). On failure prints message 11033 with the LogFile
 * (log file not preparable) or 11031 on standard error, leaves no logger in place and
 * returns 2; else 0. */
int log_open(void);

/* As log_open from explicit settings. */
int log_open_settings(const LogSettings *settings);

/* The reload form of log_open: opens a new logger from the options and swaps it in;
 * when it cannot be opened the message is printed, the old logger stays in place
 * and the result is 2. Logging never pauses across the swap. */
int log_reopen(void);

/* Takes the process logger out of use; it is closed once no call still uses it (so
 * a close error cannot be reported here). Returns 0, also when none was open. */
int log_close(void);

/* 1 when a logger is in place, else 0. */
int log_is_open(void);

/* ---- log calls (safe from any thread, no lock of their own) ---- */

/* 1 when a logger is open and a message of level and sublevel would pass its filter,
 * else 0. Lets a caller skip preparing the texts of a message that would be dropped. */
int log_enabled(int sublevel, int level);

/* Logs catalogue message msgid with nargs (kind, value) pairs (kinds: 1 int, 2 long,
 * 3 unsigned long, 4 char, 6 text, 8 unsigned int). Returns -1 when no logger is open
 * (or the text cannot be rendered or written), else 0 (written or filtered out).
 * Blocks while another process holds the log file's lock. */
int log_msg(int sublevel, int level, int msgid, int nargs, ...);

/* The same with a va_list of pairs, or with a prepared argument list (may be NULL). */
int log_vmsg(int sublevel, int level, int msgid, int nargs, va_list ap);
int log_msg_args(int sublevel, int level, int msgid, const ksmres_args *args);

/* Logs an access line: a, then each of b, c, d that is not NULL, joined by " ; "
 * (messages 10873 to 10876). 0; -1 when a is NULL. */
int log_strings(const char *a, const char *b, const char *c, const char *d, int sublevel,
                int level);

/* Logs msgid at ERROR, sub-level 3, and prints its text and "\n" on standard error.
 * Returns the logging result. The error callback of the configuration load. */
int log_msg_stderr(int msgid, int nargs, ...);

/* The access-line message of a scan: the first LOG_SCAN_* flag set in flags, in the
 * enum's order, chooses its LOG_MSG_SCAN_* message; no flag gives LOG_MSG_SCAN_OK. */
int log_scan_result_msgid(unsigned int flags);

#endif
