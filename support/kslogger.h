/* Logging of numbered catalogue messages to syslog and to an optional log file. */
#ifndef KSLOGGER_H
#define KSLOGGER_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "support/ksmres.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Message levels; the name is written into log-file lines. */
typedef enum {
    KSLOG_ALERT = 0,
    KSLOG_ERROR = 1,
    KSLOG_WARNING = 2,
    KSLOG_INFO = 3,
    KSLOG_DEBUG = 4
} kslog_level;

#define KSLOG_LEVEL_COUNT 5
#define KSLOG_MAX_SUBLEVEL 15
#define KSLOG_PRODUCT_COUNT 13
/* Product index whose code "KSPL" the daemon writes into its lines. */
#define KSLOG_PRODUCT_PALISAR 8

/* syslog priority of each level (ALERT goes out as LOG_INFO). */
extern const int __kslog_syslogmapping[KSLOG_LEVEL_COUNT];
/* Level names: "ALERT", "ERROR", "WARNING", "INFO", "DEBUG". */
extern const char *const __kslog_errorstring[KSLOG_LEVEL_COUNT];
/* Product codes written into every log-file line; entry 8 is "KSPL". */
extern const char *const __kslog_productstring[KSLOG_PRODUCT_COUNT];

/* Open logger; created by kslog_open, ended by kslog_close. */
typedef struct kslog_handle kslog_handle;

/* Receives each passing message: level, message id, the handle's catalogue and the
 * serialized arguments (ksmres_args_serialize form) with their length in bytes. */
typedef void (*kslog_output_fn)(int level, uint32_t msgid, const ksmres_catalogue *catalogue,
                                const void *args, size_t len);

/* Options of kslog_set_option. */
enum {
    KSLOG_OPTION_RECORD_FD = 0, /* value: const int *, a descriptor not below 0 */
    KSLOG_OPTION_LOGFILE = 1,   /* value: const kslog_logfile_option * */
    KSLOG_OPTION_CALLBACK = 2   /* value: const kslog_output_fn * */
};

typedef struct kslog_logfile_option {
    const char *path;  /* required */
    const char *user;  /* owner user name or uid, or NULL */
    const char *group; /* owner group name or gid, or NULL */
} kslog_logfile_option;

/* Opens a logger into *handle, which must be NULL. product: 0 to 12; ident: non-empty
 * syslog ident, also written into log-file lines; logfile: path, or NULL/"" for syslog
 * only; catalogue: loaded catalogue, borrowed (it must outlive the handle); facility:
 * syslog facility; level: 0 to 4 (larger counts as 4); sublevel: 0 to 15 (larger counts
 * as 15); user, group: names or numeric ids of the log file's owner, or NULL.
 * The log file is created when missing (mode 0660 less the umask; owner and mode 0660
 * set on the descriptor when user and group both resolve) and never through a
 * symbolic link.
 * Returns 0; -1 for a NULL handle pointer, a pointer already holding a handle, a
 * product above 12, a NULL catalogue, a NULL or empty ident or no memory (*handle stays
 * NULL); -4 when the log file cannot be prepared (the handle is open and logs to syslog;
 * each later message tries to prepare the file again). */
int kslog_open(kslog_handle **handle, unsigned int product, const char *ident,
               const char *logfile, const ksmres_catalogue *catalogue, int facility,
               unsigned int level, unsigned int sublevel, const char *user, const char *group);

/* As kslog_open, loading catalogue `name` itself: with ksmres_load_embedded from file
 * with charset when file is not NULL, else with ksmres_load_file from the path `name`.
 * The handle owns that catalogue and closes it. -2 when it cannot be loaded; when the
 * open fails with -1 the catalogue is closed again. */
int kslog_open_with_catalogue(kslog_handle **handle, unsigned int product, const char *ident,
                              const char *logfile, const char *name, const char *file,
                              const char *charset, int facility, unsigned int level,
                              unsigned int sublevel, const char *user, const char *group);
int kslog_open_with_catalogue_file(kslog_handle **handle, unsigned int product,
                                   const char *ident, const char *logfile, const char *name,
                                   int facility, unsigned int level, unsigned int sublevel,
                                   const char *user, const char *group);

/* 1 when a message of level and sublevel passes the handle's filter, else 0: it passes
 * when level * 16 + min(sublevel, 15) is not above the handle's level * 16 + its debug
 * sub-level. */
int kslog_level_enabled(const kslog_handle *handle, unsigned int level, unsigned int sublevel);

/* Logs message msgid with nargs (kind, value) pairs as ksmres_args_from_va takes them.
 * Filtered first; a passing message goes to the record descriptor and the output
 * callback when set, then its text, cleaned by ksutil_clean_text for the catalogue's
 * character set (line breaks turned into blanks, control characters and bytes that are
 * no character of that set written as "\xHH"), to syslog and to the log file, whose
 * line is "date host ident[pid]: product: LEVEL text". Argument texts are inserted
 * verbatim, never read as formats. Blocks while another thread or
 * process holds the log file's lock.
 * Returns -1 for a NULL handle, 0 when filtered out, else 0, or -1 when the text cannot
 * be rendered (an argument count that differs from the text's is still written) or the
 * log file cannot be written. Safe to call from several threads on one handle. */
int kslog_log(kslog_handle *handle, unsigned int level, unsigned int sublevel, uint32_t msgid,
              int nargs, va_list ap);
int kslog_logf(kslog_handle *handle, unsigned int level, unsigned int sublevel, uint32_t msgid,
               int nargs, ...);
/* Same with a ready argument list (may be NULL; not freed). */
int kslog_log_args(kslog_handle *handle, unsigned int level, unsigned int sublevel,
                   uint32_t msgid, const ksmres_args *args);

/* Sets an option (KSLOG_OPTION_*). enable 0 turns it off (the log file option drops
 * path, user and group); otherwise value must point to the option's value, and the log
 * file option copies it and prepares the file. Returns 0, or -1 for an unknown option,
 * a missing value, or a log file that cannot be prepared. Not to be called while other
 * threads log through the handle. */
int kslog_set_option(kslog_handle *handle, int option, int enable, const void *value);

/* Closes the owned catalogue, releases the syslog connection when no other logger is
 * open, frees the handle and sets *handle to NULL. -1 when there is no handle. */
int kslog_close(kslog_handle **handle);

#ifdef __cplusplus
}
#endif

#endif
