/* The module versions: the product's two programs asked with "--version", six rows kept in
 * memory, refreshed when the product directory changes, reported when they change. */
#ifndef PLUGIN_VERSIONHANDLER_H
#define PLUGIN_VERSIONHANDLER_H

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <string>
#include <vector>

#include "plugin/cthread.h"
#include "plugin/ep_interface.h"

class cProductController;
class cEventSender;

#define UXPLS_QVB_PLUGIN_VERSION "3.01.00.013"
#define UXPLS_PRODUCT_DIR "/usr/lib/Quellor/palisar/"

class CKS_VersionHandler {
public:
    /* Neither is owned; both may be null. */
    CKS_VersionHandler(cProductController *productState, cEventSender *eventSender);
    ~CKS_VersionHandler();
    CKS_VersionHandler(const CKS_VersionHandler &) = delete;
    CKS_VersionHandler &operator=(const CKS_VersionHandler &) = delete;

    /* One update on the caller's thread, then the check thread (every 120 seconds). Throws
     * "Failed to start start version handler." when the thread cannot be made. */
    void start();
    /* Ends and joins the check thread (within about a second). */
    void stop();
    void get_module_version(std::vector<EP_VERSION_INFO> &rows);
    void get_product_version(EP_VERSION_INFO &row);
    /* Runs the programs when the product directory changed; blocks for them (each run at
     * most the limit below, then it is ended and its output counts as empty). */
    void update();

    /* Converts program output into the cache; true when the cache changed. The caller holds
     * the lock. */
    bool convert_raw_2_cache(const std::vector<std::string> &scanner,
                             const std::vector<std::string> &daemon);

    /* Seconds a "--version" run may take. */
    static const int kRunLimit = 30;

private:
    static void *check_periodically(void *self);
    bool is_update_necessary();
    void get_raw_versioninfos(std::vector<std::string> &scanner, std::vector<std::string> &daemon);

    std::vector<EP_VERSION_INFO> m_cache;
    std::atomic<bool> m_running{false};
    cProductController *m_productState;
    cEventSender *m_eventSender;
    /* The product directory's modification time at the last refresh, to the nanosecond: a
     * change within the same second as the refresh must still count. */
    struct timespec m_dirTime = {0, 0};
    CriticalSection m_lock;
    unsigned m_unchangedChecks = 0;
    pthread_t m_thread{};
    bool m_threadJoinable = false;
};

#endif
