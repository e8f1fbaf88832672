/* Process-id files and process-id directories through which cooperating daemons find each other. */
#ifndef KSUTIL_PID_H
#define KSUTIL_PID_H

#include <sys/types.h>

#include "support/ks_stream.h"
#include "support/ksutil.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A process-id file is "<directory>/.pid_quellor_<pid>" holding the lines "uid:<uid>",
 * "uidblob:BLB1<uid as 8 hex digits>", "int:<interface>", "exe:<path>" and, for a
 * daemon in the foreground, "fg:<flag>". */
#define KSUTIL_PIDFILE_PREFIX ".pid_quellor_"

/* The interface name this collection writes and the group it selects. */
#define KSUTIL_PIDDIR_PRODUCT "palisar"

/* Interface flag of a record without an "int" line; it matches every interface. */
#define KSUTIL_PIDREC_ANY_IFACE 255

/* What a process-id file says. */
typedef struct ksutil_pidrec {
    long pid;
    long uid;            /* -1 when the file names none */
    int iface;           /* KSUTIL_PIDREC_ANY_IFACE without an "int" line, else -1 */
    int fg;              /* the "fg" line's value, 0 without one */
    char iface_name[64]; /* the "int" line's value, "" without one */
} ksutil_pidrec;

/* Writes the process-id file of pid into directory (a "/" is added when missing) with
 * permissions 0600: written to a temporary name beside it and renamed into place, so
 * readers never see a partial file. executable must not hold a line break. Returns 0,
 * or -1 (errno set; "OUT OF MEMORY!\n" on ks_stderr when memory runs out). */
int ksutil_pidfile_write(const char *directory, pid_t pid, const char *executable,
                         int foreground);

/* Removes the process-id file of pid from directory. 0, or -1 (errno from unlink). */
int ksutil_pidfile_remove(const char *directory, pid_t pid);

/* Reads the process-id file path into *record; the pid comes from the name (the
 * characters from the 14th on of its part behind the last "/", strtoll base 0, above
 * 0). Symbolic links and files that are not regular are not read. Lines are at most
 * 1023 bytes (longer ones are skipped) and only the first 64 KiB count. Returns 0, or
 * -1 for an empty path, a NULL record, a bad name or a file that cannot be opened. */
int ksutil_pidfile_read(const char *path, ksutil_pidrec *record);

/* New list of the process ids named by the entries of list that name process-id files
 * (the part behind the last "/", less a leading ".pid_quellor_", is a whole number). */
ksutil_strlist *ksutil_pidfile_names(const ksutil_strlist *list);

/* Selects the group "palisar", creating it when missing, and remembers value when it is
 * not empty; the value "unicode" (any case) switches ksutil_shell_quote to its Unicode
 * mode, any other value switches it off. name only appears in the diagnostic line.
 * Returns 0, or -1 when memory runs out. */
int ksutil_piddir_select(const char *name, const char *value);

/* Adds directories (a NULL-terminated list) to the selected group, selecting first when
 * none is selected, without duplicates. 0, or -1 when memory runs out. */
int ksutil_piddir_add(const char *directory, ...) __attribute__((sentinel));

/* Adds configuration files (a NULL-terminated list) to the selected group likewise. */
int ksutil_piddir_add_conf(const char *path, ...) __attribute__((sentinel));

/* Frees all groups; nothing is selected afterwards and the Unicode mode is off. */
void ksutil_piddir_free(void);

/* 1 in the Unicode mode of the configuration, else 0. */
int ksutil_piddir_unicode(void);

/* Writes the configuration as shell assignments:
 *   <prefix>_PIDDIR_GROUP_NAMES='<names separated by blanks>'
 *   <prefix>_<GROUP>_PATH_COUNT=<n>, <prefix>_<GROUP>_PATH_<i>='<directory>' (i from 0)
 *   <prefix>_<GROUP>_CONF_COUNT=<n>, <prefix>_<GROUP>_CONF_<i>='<file>'
 *   <prefix>_PIDDIR_TEMP='<temporary directory>' (when given)
 * with GROUP the group name in upper case and characters other than letters and digits
 * as "_", and values quoted by ksutil_shell_quote. 0, or -1 when a write fails. */
int ksutil_piddir_dump(ks_stream *stream, const char *prefix, const char *temporary_directory);

/* Appends to *result (which must be empty) the process ids, in decimal, of running
 * daemons of interface: those whose process-id file in extra_directory (may be NULL)
 * or a directory of the group "palisar" names that interface (any case) and the
 * caller's real user id (same_user set) or another one (same_user 0). The caller's own
 * process is left out; files of processes that no longer exist are removed, and so are
 * the temporary files ("<process-id file>.XXXXXX") that a write of such a process left
 * when it was killed before renaming one into place. Returns the
 * number listed, or -1 for a NULL or non-empty result or a NULL interface. */
int ksutil_piddir_getprocesses(ksutil_strlist **result, const char *interface, int same_user,
                               const char *extra_directory);

/* For each process id of *list, reads its process-id files in the group's directories,
 * removes stale ones, and drops the id from the list when a file whose interface
 * matches (interface NULL, or a file without "int" line, match all) marks the process
 * as running in the foreground. Returns the number of ids dropped, -1 for a NULL list. */
int ksutil_piddir_remove_foreground(const char *interface, ksutil_strlist **list);

/* Adds to *result the entries of *list it does not hold yet and frees *list. */
void ksutil_piddir_merge(ksutil_strlist **result, ksutil_strlist **list);

#ifdef __cplusplus
}
#endif

#endif
