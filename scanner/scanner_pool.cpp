/* The scanner connection pool: a slot pool whose values hold configured scanning-service connections. */
#include "scanner/scanner_pool.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "daemon/core/config.h"
#include "daemon/core/log.h"
#include "daemon/core/mutex.h"
#include "scanner/scanner_setup.h"
#include "scanner/slot_pool.h"

namespace {

// Both pointers are process-wide state. The mutex is made and freed through the callbacks in
// POOL_OPS, and a NULL g_pool is how the functions below recognise that there is no pool.
pthread_mutex_t *g_pool_mutex = NULL;
SlotPool *g_pool = NULL;

// The initialiser goes by position, so it must follow the field order of SlotPoolOps; swapping two
// callbacks of the same type, such as lock and unlock, would still compile.
const SlotPoolOps POOL_OPS = {scanner_pool_conn_create,  scanner_pool_conn_destroy,
                              scanner_pool_lock,         scanner_pool_unlock,
                              scanner_pool_lock_init,    scanner_pool_lock_destroy};

// Returns a copy that the caller must free.
char *listen_address(void)
{
    return config_text_dup(CONFIG_SCANNER_LISTEN_ADDRESS);
}

/* slot_pool_each_free's visit of scanner_pool_close_outdated: arg is the settings text
 * in force. */
void close_if_outdated(void *value, void *arg)
{
    ScannerPoolEntry *entry = (ScannerPoolEntry *)value;
    const std::string *now = (const std::string *)arg;
    // An entry without settings also goes on to the close below, since nothing shows what it was
    // set up with.
    if (entry->settings != NULL && *now == entry->settings)
        return;
    morvex_close(entry->conn);
    free(entry->settings);
    // The entry keeps its slot and its connection object. NULL makes scanner_pool_entry_current
    // answer 0, so the next user reopens it, and it keeps the freed text from being freed again.
    entry->settings = NULL;
}

} // namespace

int scanner_pool_conn_create(void **value)
{
    if (value == NULL)
        return SLOT_POOL_BAD_ARG;
    // The zeroed entry starts with settings NULL, which scanner_pool_entry_set_up can pass to
    // free. Until release, each early return frees the entry.
    std::unique_ptr<ScannerPoolEntry, void (*)(void *)> entry(
        (ScannerPoolEntry *)calloc(1, sizeof(ScannerPoolEntry)), free);
    if (entry == NULL)
        return SLOT_POOL_NO_MEMORY;
    MorvexConnHolder conn;
    if (conn.get() == NULL)
        return SLOT_POOL_NO_MEMORY;
    std::string settings;
    unsigned changes = 0;
    int rc = scanner_connect_current(conn.get(), SCANNER_POOL_OPEN_TIMEOUT, &settings, &changes);
    if (rc == 0)
        rc = scanner_cache_versions(conn.get());
    if (rc != 0) {
        // errno is saved first because later calls, logging included, may change it.
        int err = errno;
        log_msg(4, KSLOG_ERROR, SCANNER_POOL_MSG_OPEN_FAILED, 2, KSMRES_INT, rc, KSMRES_INT, err);
        return SLOT_POOL_UNAVAILABLE;
    }
    // From here the entry owns the connection, but the smart pointer's free would not close it, so
    // no step that can fail may come between this line and the release of the entry.
    entry->conn = conn.release();
    scanner_pool_entry_set_up(entry.get(), settings, changes);
    *value = entry.release();
    return 0;
}

int scanner_pool_entry_current(ScannerPoolEntry *entry)
{
    if (entry == NULL || entry->settings == NULL)
        return 0;
    // The counter is read before the settings: a change arriving in between only causes one more
    // comparison, whereas the other order could mark an old text as checked.
    const unsigned changes = config_changes();
    if (changes == entry->checked)
        return 1;
    if (scanner_settings_now() != entry->settings)
        return 0;
    // With checked 4, a counter of 5 and an unchanged text, checked becomes 5 and the next call
    // returns at the counter test. A differing text leaves checked alone, so the entry stays
    // outdated.
    entry->checked = changes;
    return 1;
}

void scanner_pool_entry_set_up(ScannerPoolEntry *entry, const std::string &settings,
                               unsigned changes)
{
    if (entry == NULL)
        return;
    free(entry->settings);
    /* Without memory for the text the connection is set up anew at its next use. */
    entry->settings = settings.empty() ? NULL : strdup(settings.c_str());
    entry->checked = changes;
}

void scanner_pool_close_outdated(void)
{
    if (g_pool == NULL)
        return;
    // One text is built for the whole walk, and close_if_outdated only reads it through the
    // pointer.
    const std::string now = scanner_settings_now();
    slot_pool_each_free(g_pool, close_if_outdated, (void *)&now);
}

void scanner_pool_conn_destroy(void *value)
{
    ScannerPoolEntry *entry = (ScannerPoolEntry *)value;
    if (entry == NULL)
        return;
    // The connection goes before the entry, which holds the only pointer to it here.
    morvex_close(entry->conn);
    morvex_conn_free(&entry->conn);
    free(entry->settings);
    free(entry);
}

void scanner_pool_lock(void)
{
    mutex_lock(g_pool_mutex);
}

void scanner_pool_unlock(void)
{
    mutex_unlock(g_pool_mutex);
}

int scanner_pool_lock_init(void)
{
    // An existing mutex is kept, so a repeated call neither leaks it nor replaces it while it is
    // held.
    if (g_pool_mutex != NULL)
        return 0;
    g_pool_mutex = mutex_new();
    return g_pool_mutex != NULL ? 0 : SLOT_POOL_NO_MEMORY;
}

void scanner_pool_lock_destroy(void)
{
    mutex_free(g_pool_mutex);
    g_pool_mutex = NULL;
}

int scanner_pool_create(void)
{
    int size = (int)config_get_number(CONFIG_SCANNER_POOL_SIZE, NULL);
    // An existing pool is refused too, without a message, so its pointer is not overwritten.
    if (size < 1 || g_pool != NULL)
        return -1;
    int rc = slot_pool_create(&g_pool, size, &POOL_OPS);
    if (rc != 0) {
        char *path = listen_address();
        log_msg(4, KSLOG_WARNING, SCANNER_POOL_MSG_CHECK_SERVICE, 1, KSMRES_STRING, path);
        free(path);
        log_msg(3, KSLOG_ERROR, SCANNER_POOL_MSG_CREATE_FAILED, 0);
        return -1;
    }
    int made = slot_pool_size(g_pool);
    // With a size of 8 and 5 connections made, 11008 reports 5 and the result is still 0: a partly
    // filled pool counts as created.
    if (made == size)
        log_msg(4, KSLOG_INFO, SCANNER_POOL_MSG_CREATED, 1, KSMRES_INT, made);
    else
        log_msg(4, KSLOG_WARNING, SCANNER_POOL_MSG_CREATED_FEWER, 1, KSMRES_INT, made);
    return 0;
}

int scanner_pool_resize(void)
{
    int size = (int)config_get_number(CONFIG_SCANNER_POOL_SIZE, NULL);
    if (size < 1)
        return -1;
    if (g_pool == NULL)
        return scanner_pool_create();
    if (slot_pool_grow(g_pool, size) != 0) {
        log_msg(4, KSLOG_ERROR, SCANNER_POOL_MSG_RESIZE_FAILED, 0);
        return -1;
    }
    return 0;
}

ScannerPoolEntry *scanner_pool_acquire(void)
{
    return scanner_pool_acquire_by(0, NULL, NULL, NULL);
}

ScannerPoolEntry *scanner_pool_acquire_by(int64_t until_ms, int (*watch)(void *arg),
                                          void *watch_arg, int *abandoned)
{
    // Cleared before the first return, so a caller can tell a NULL caused by its watch from any
    // other.
    if (abandoned != NULL)
        *abandoned = 0;
    if (g_pool == NULL)
        return NULL;
    void *value = NULL;
    int rc = slot_pool_acquire_by(g_pool, &value, until_ms, watch, watch_arg);
    // The two special results are tested before the general failure, which would otherwise log
    // 11004 for them.
    if (rc == SLOT_POOL_ABANDONED) {
        if (abandoned != NULL)
            *abandoned = 1;
        return NULL;
    }
    if (rc == SLOT_POOL_ALL_BUSY) {
        log_msg(4, KSLOG_INFO, SCANNER_POOL_MSG_ALL_BUSY, 0);
        return NULL;
    }
    if (rc != 0 || value == NULL) {
        log_msg(4, KSLOG_INFO, SCANNER_POOL_MSG_NO_CONNECTION, 0);
        return NULL;
    }
    return (ScannerPoolEntry *)value;
}

int scanner_pool_release(ScannerPoolEntry *entry)
{
    // The NULL test comes first, so a release without a pool is reported as a failure and never
    // reaches slot_pool_release.
    if (g_pool == NULL || slot_pool_release(g_pool, entry) != 0) {
        log_msg(4, KSLOG_ERROR, SCANNER_POOL_MSG_RELEASE_FAILED, 0);
        return -1;
    }
    return 0;
}

void scanner_pool_destroy(void)
{
    if (g_pool != NULL)
        slot_pool_destroy(&g_pool);
}

int scanner_pool_size(void)
{
    if (g_pool == NULL)
        return 0;
    // The count is read under the mutex because a resize may be adding connections while sessions
    // run.
    scanner_pool_lock();
    int n = slot_pool_size(g_pool);
    scanner_pool_unlock();
    return n;
}

int scanner_pool_exists(void)
{
    return g_pool != NULL;
}
