/* Quarantine of blocked objects: copies "kspl_qf_XXXXXX" in MoveConcerningFilesTo and their lines in its "INDEX" file. */
#ifndef DAEMON_QUARANTINE_H
#define DAEMON_QUARANTINE_H

#include "daemon/core/body_store.h"

/* Name template of quarantine copies. */
#define QUARANTINE_TEMPLATE "kspl_qf_XXXXXX"

/* The index file of the quarantine directory. */
#define QUARANTINE_INDEX "INDEX"

/* Catalogue messages of this module. */
enum {
    QUARANTINE_MSG_CREATE_FAILED = 10090, /* failed to create (unique) quarantine file in {1} ({2} "{3}") */
    QUARANTINE_MSG_STORE_FAILED = 10400,  /* failed to quarantine file {1} ({2} "{3}") */
    QUARANTINE_MSG_INDEX_NAME = 10110,    /* failed to allocate memory for quarantine index file name ... */
    QUARANTINE_MSG_INDEX_OPEN = 10439,    /* failed to open quarantine index file ({1} "{2}") */
    QUARANTINE_MSG_STORED = 10204,        /* file quarantined in {1} */
    /* Texts the catalogue does not hold yet (their English text is in quarantine.cpp): */
    QUARANTINE_MSG_INDEX_WRITE = 13800    /* failed to write quarantine index file {1} ({2} "{3}") */
};

/* Keeps a copy of a blocked object in MoveConcerningFilesTo. held: the object's data
 * (memory or temporary file; the whole held data, a leading head included). A file-held
 * object is moved (renamed) into the quarantine directory, after which the store is
 * empty and owns no file; if that is not possible it is copied. Memory data is written.
 * A copy is first written under a temporary name in the quarantine directory; its
 * writer holds a lock on it until it is renamed, and the first store or put of this
 * process into a directory removes the partial copies there that no writer holds (left
 * by a write that was killed). The object then gets a new unique name by a rename that
 * never replaces a file (no name is made empty beforehand), and one line
 * "<full path> <label>\n" is appended to INDEX (as quarantine_index_append does), both
 * under the lock of INDEX. Under that lock, too, the first store or put of this process
 * into a directory gives the copies that a writer killed between the rename and the line
 * left unlisted the line "<full path> unknown" (only copies named after INDEX last
 * changed, so that lines taken out on purpose stay out). label: the object's source (a
 * URL, a client address); NULL or "" writes "request" or "response" by the store's kind.
 * On success *name_out (when given) receives the new file's name without directory
 * (heap, the caller frees it) and 0 is returned, also when only the INDEX line failed.
 * -1 without MoveConcerningFilesTo (nothing logged) or when the copy could not be made
 * (logged; no file is left behind). Blocks on file I/O and while another writer holds
 * INDEX. Safe from any thread. */
int quarantine_store(BodyStore *held, const char *label, char **name_out);

/* Results of quarantine_put besides 1 (moved) and 0 (copied). */
enum {
    QUARANTINE_PUT_FAILED = -1,  /* the data could not be moved or copied */
    QUARANTINE_PUT_NO_NAME = -2  /* no new file could be made in the directory */
};

/* Puts the data of a holder other than a BodyStore (the FTP proxy's data channels) into
 * a new "kspl_qf_" file of the quarantine directory dir with its INDEX line
 * "<path> <label>\n" (NULL label: "unknown"), and gives its path in *target (heap, the
 * caller frees it): the holder's temporary file (file; its stream flushed or closed) is
 * renamed there where that works, after which the holder no longer has it. Otherwise the
 * file, or the size bytes at data (NULL: none) when file is NULL, are copied. Names,
 * partial copies and INDEX lines are handled as quarantine_store does, so that no
 * quarantine file ever shows a partial copy or stays empty after a killed copy, and no
 * symbolic link is followed. 1 moved, 0 copied (also when only the INDEX line failed,
 * which is logged), else QUARANTINE_PUT_FAILED or QUARANTINE_PUT_NO_NAME with errno set
 * and *target NULL (nothing else logged; file is as it was, nothing is left behind).
 * Blocks on file I/O and while another writer holds INDEX. Safe from any thread. */
int quarantine_put(const char *dir, const char *file, const void *data, uint64_t size,
                   const char *label, char **target);

/* Appends the line "<path> <label>\n" to the INDEX file of directory dir in one write
 * of a descriptor opened for appending (without following a symbolic link; the file
 * is created with mode 0660 when missing), under a lock that serialises the writers of
 * this process (a mutex) and of other processes (a lock on the file). CR and LF in the
 * label are written as "%0D" and "%0A", so that one object is always one line; a NULL
 * label is written as "unknown". 0, or -1 (logged). Blocks while another writer holds
 * the lock. */
int quarantine_index_append(const char *dir, const char *path, const char *label);

#endif
