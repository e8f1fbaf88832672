/* The zb_ C interface over UrlDatabase for the URL-check front end. */
#include "urlrating/localdb_api.h"

#include <new>

#include "urlrating/localdb/url_database.h"

// Checks the pointers of each C call and hands the work to a UrlDatabase object, which does its
// own locking. zb_create comes first and zb_destroy last; no other call may still be using the
// database when it is destroyed.
int zb_init(void) { return ZB_OK; }

void zb_shutdown(void) {}

int zb_create(UrlDatabase **db, const char *dir) {
  if (!db) return ZB_ERR_ARG;
  *db = nullptr;
  if (!dir) return ZB_ERR_ARG;
  UrlDatabase *made = new (std::nothrow) UrlDatabase();
  if (!made) return ZB_ERR_NOMEM;
  // The load fills the object's own info record, which zb_get_info copies later. The caller
  // receives the object only after a complete load.
  int rc = made->load(dir, made->info(), false);
  if (rc != ZB_OK) {
    delete made;
    return rc;
  }
  *db = made;
  return ZB_OK;
}

int zb_check(UrlDatabase *db, const char *url, uint32_t *category) {
  if (!db || !url || !category) return ZB_ERR_ARG;
  return db->check(url, category);
}

int zb_add(UrlDatabase *db, const char *url, uint32_t category) {
  if (!db || !url) return ZB_ERR_ARG;
  return db->add(url, category);
}

int zb_commit(UrlDatabase *db) {
  if (!db) return ZB_ERR_ARG;
  return db->commit();
}

int zb_get_info(UrlDatabase *db, UrlDatabaseInfo *info) {
  if (!db || !info) return ZB_ERR_ARG;
  *info = *db->info();
  return ZB_OK;
}

void zb_destroy(UrlDatabase **db) {
  if (!db || !*db) return;
  delete *db;
  *db = nullptr;
}
