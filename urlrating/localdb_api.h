/* The zb_ interface of the local URL category database. Its caller is the URL-check
 * front end; nothing else reaches the database. Every operation returns one of the
 * ZB_ codes; a database pointer of NULL is refused with ZB_ERR_ARG. */
#ifndef URLRATING_LOCALDB_API_H
#define URLRATING_LOCALDB_API_H

#include <stdint.h>

#ifdef __cplusplus
class UrlDatabase;
extern "C" {
#else
typedef struct UrlDatabase UrlDatabase;
#endif

enum {
  ZB_OK = 0,
  ZB_ERR_OPEN = 1,      /* a database file cannot be opened */
  ZB_ERR_READ = 2,      /* read error, header too long or malformed, bad chain */
  ZB_ERR_FORMAT = 3,    /* format word not 4, or required version not met */
  ZB_ERR_ARG = 4,       /* an argument is NULL */
  ZB_NOT_RATED = 5,     /* zb_check: no entry rates the URL */
  ZB_ERR_NOMEM = 6,     /* memory exhausted */
  ZB_ERR_NOKEY = 7      /* zb_add: the URL has no key */
};

/* Header information of a loaded chain: the last file's values, earlier files' values
 * kept where the last file is silent. */
typedef struct UrlDatabaseInfo {
  char title[128];        /* first header line, at most 127 characters */
  uint16_t version[4];    /* "Version" a.b.c.d */
  uint32_t date;          /* "Date" as seconds since the epoch; 0 when none */
  uint32_t entry_count;   /* entries after loading */
  uint16_t compiler[4];   /* "Compiler" a.b.c.d */
} UrlDatabaseInfo;

/* Library set-up and tear-down around the databases; nothing to do. zb_init returns 0. */
int zb_init(void);
void zb_shutdown(void);

/* Creates a database and loads the chain that starts at "zorbel0.dat" in dir. Returns 0
 * with *db set; otherwise *db becomes NULL and the result is ZB_ERR_ARG, ZB_ERR_NOMEM
 * or the first failing file's code (1, 2, 3). Blocks while reading the files. */
int zb_create(UrlDatabase **db, const char *dir);

/* Looks url up: 0 with *category set to the best entry's word, ZB_NOT_RATED with
 * *category 0. Safe from many threads at once, also during zb_commit. */
int zb_check(UrlDatabase *db, const char *url, uint32_t *category);

/* Adds an entry for url to the pending entries: 0, ZB_ERR_NOKEY or ZB_ERR_NOMEM. It
 * takes part in lookups after the next zb_commit. */
int zb_add(UrlDatabase *db, const char *url, uint32_t category);

/* Merges the pending entries into the table: 0, or ZB_ERR_NOMEM, in which case the
 * table and the pending entries stay as they were. Lookups go on meanwhile. */
int zb_commit(UrlDatabase *db);

/* Copies the header information of the loaded chain into *info: 0 or ZB_ERR_ARG. */
int zb_get_info(UrlDatabase *db, UrlDatabaseInfo *info);

/* Frees the database and sets *db to NULL; nothing happens when db or *db is NULL. */
void zb_destroy(UrlDatabase **db);

#ifdef __cplusplus
}
#endif

#endif
