/* Module versions from the product's programs. */
#include "plugin/versionhandler.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <sstream>

#include "plugin/eventsender.h"
#include "plugin/execute.h"
#include "plugin/productcontroller.h"
#include "plugin/releasedate.h"
#include "plugin/unixplugin.h"

// Finds the versions of the product's parts by running its two programs, and caches one row for
// each name in this table. The check thread and both getters go through update, which reruns the
// programs when the product directory's modification time has moved and reports the rows when they
// differ from the cached ones. Refreshing and reading the cache happen under m_lock; the event
// goes out after its release. A name's position here is also its slot number in the conversion, so
// the order matters.
static const char *const kModules[6] = {"QVB Plugin", "Pattern definition file", "Scanner Engine",
                                        "Scanner Packlib", "Scanner Morvex", UXPLS_PRODUCT_NAME};

CKS_VersionHandler::CKS_VersionHandler(cProductController *productState, cEventSender *eventSender)
    : m_productState(productState), m_eventSender(eventSender)
{
}

CKS_VersionHandler::~CKS_VersionHandler()
{
    // The check thread works on this object through a plain pointer, so it must be joined before
    // the members go away.
    stop();
}

void CKS_VersionHandler::start()
{
    // Set before the thread exists: the thread would otherwise see false after its first update
    // and end at once.
    m_running = true;
    update();
    if (m_threadJoinable) return;
    if (pthread_create(&m_thread, nullptr, check_periodically, this) != 0) {
        m_running = false;
        throw Exception("Failed to start start version handler.", 0);
    }
    m_threadJoinable = true;
}

void CKS_VersionHandler::stop()
{
    m_running = false;
    if (m_threadJoinable) {
        pthread_join(m_thread, nullptr);
        m_threadJoinable = false;
    }
}

void *CKS_VersionHandler::check_periodically(void *arg)
{
    CKS_VersionHandler *self = static_cast<CKS_VersionHandler *>(arg);
    for (;;) {
        try {
            self->update();
        } catch (...) {
            /* a failed refresh is tried again at the next check */
        }
        // Waits 120 seconds in one-second steps, so that a stop request is seen between steps and
        // not only after the whole wait.
        for (int i = 0; i < 120; ++i) {
            if (!self->m_running) return nullptr;
            sleep(1);
        }
    }
}

bool CKS_VersionHandler::is_update_necessary()
{
    struct stat st;
    // A directory that cannot be examined counts as changed, and the remembered time stays as it
    // was.
    if (stat(UXPLS_PRODUCT_DIR, &st) != 0) return true;
    if (st.st_mtim.tv_sec != m_dirTime.tv_sec || st.st_mtim.tv_nsec != m_dirTime.tv_nsec) {
        // This time was read before the programs run, so a directory change during their run still
        // differs at the next check.
        m_dirTime = st.st_mtim;
        m_unchangedChecks = 0;
        return true;
    }
    ++m_unchangedChecks;
    return false;
}

/* Runs each program with the time limit; a run past it is ended and yields no lines. */
void CKS_VersionHandler::get_raw_versioninfos(std::vector<std::string> &scanner,
                                              std::vector<std::string> &daemon)
{
    ExecuteCollector morvex(std::vector<std::string>{UXPLS_PRODUCT_DIR "morvex", "--version"},
                            nullptr, &scanner);
    ExecuteCollector bin(std::vector<std::string>{UXPLS_PRODUCT_DIR "kspalisar.bin", "--version"},
                         nullptr, &daemon);
    bin.set_env("LC_MESSAGES", "ANSI");
    morvex.SetKillGrace(1);
    bin.SetKillGrace(1);
    bool morvexStarted = true, binStarted = true;
    try { morvex.Start(); } catch (const Exception &) { morvexStarted = false; }
    try { bin.Start(); } catch (const Exception &) { binStarted = false; }
    struct timespec t0, now;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    bool overdue = false;
    while ((morvexStarted && morvex.IsRunning()) || (binStarted && bin.IsRunning())) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Both programs share one start time, and only whole seconds are compared: started at
        // 10.9, the limit of 30 is reached at 40.0, after 29.1 seconds.
        if (now.tv_sec - t0.tv_sec >= kRunLimit) {
            overdue = true;
            break;
        }
        usleep(20000);
    }
    if (overdue) {
        /* Stop waits for the runner thread, which writes into the vectors until then. */
        if (morvex.IsRunning()) {
            morvex.Stop(-1);
            scanner.clear();
        }
        // Only a program still running loses its lines; one that finished in time keeps its
        // output.
        if (bin.IsRunning()) {
            bin.Stop(-1);
            daemon.clear();
        }
    }
    morvex.Wait(-1);
    bin.Wait(-1);
}

static void first_words(const std::string &line, std::string w[3])
{
    std::istringstream in(line);
    for (int i = 0; i < 3; ++i) {
        w[i].clear();
        in >> w[i];
    }
}

bool CKS_VersionHandler::convert_raw_2_cache(const std::vector<std::string> &scanner,
                                             const std::vector<std::string> &daemon)
{
    std::string versions[6] = {UXPLS_QVB_PLUGIN_VERSION, "", "", "", "", ""};
    bool outOfDate = false;
    std::string w[3];
    for (const std::string &line : daemon) {
        first_words(line, w);
        if (w[0] == "product") versions[5] = FormatVersion(w[2]);
    }
    for (const std::string &line : scanner) {
        if (line == "Warning: the vdf file is more than 14 days old") {
            outOfDate = true;
            continue;
        }
        first_words(line, w);
        if (w[1] != "version:" || w[2].empty()) continue;
        // "engine version: 8.2" gives slot 2 and the text "8.2". The scanner's "product" line
        // fills slot 4, while the daemon's fills slot 5. Other first words give -1 and are
        // skipped.
        int slot = w[0] == "product" ? 4 : w[0] == "vdf" ? 1 : w[0] == "engine" ? 2
                 : w[0] == "packlib" ? 3 : -1;
        if (slot >= 0) versions[slot] = FormatVersion(w[2]);
    }

    // The cache counts as current only if it is not empty, each row has a known name and an equal
    // version, and all six slots were seen. One differing version rebuilds all the rows.
    bool cached = !m_cache.empty();
    bool seen[6] = {};
    for (const EP_VERSION_INFO &r : m_cache) {
        int found = -1;
        for (int i = 0; i < 6; ++i)
            if (r.moduleName == kModules[i]) found = i;
        if (found < 0 || r.version != versions[found]) {
            cached = false;
            break;
        }
        seen[found] = true;
    }
    for (bool s : seen) cached = cached && s;
    if (cached) return false;

    m_cache.clear();
    for (int i = 0; i < 6; ++i) {
        EP_VERSION_INFO r;
        r.productId = UXPLS_PRODUCT_ID;
        r.productName = UXPLS_PRODUCT_NAME;
        r.moduleName = kModules[i];
        // A part whose program printed no version line still gets its row, with an empty version.
        r.version = versions[i];
        r.description = i == 0 ? "Ormak Quellor Palisar QVB plugin" : i == 5 ? "Palisar application" : "";
        m_cache.push_back(r);
    }
    if (m_productState) m_productState->set_morvex_out_of_date(outOfDate);
    return true;
}

void CKS_VersionHandler::update()
{
    std::vector<EP_VERSION_INFO> copy;
    bool changed;
    {
        AutoLock hold(m_lock);
        if (!is_update_necessary()) return;
        std::vector<std::string> scanner, daemon;
        get_raw_versioninfos(scanner, daemon);
        changed = convert_raw_2_cache(scanner, daemon);
        if (changed) copy = m_cache;
    }
    // Works on the copy outside the lock, so a slow send does not hold up callers waiting for the
    // cache.
    if (changed && m_eventSender) m_eventSender->send_version_information(copy);
}

void CKS_VersionHandler::get_module_version(std::vector<EP_VERSION_INFO> &rows)
{
    // Takes the lock itself, so it is called before this method locks for the copy.
    update();
    AutoLock hold(m_lock);
    rows = m_cache;
}

void CKS_VersionHandler::get_product_version(EP_VERSION_INFO &row)
{
    update();
    AutoLock hold(m_lock);
    for (const EP_VERSION_INFO &r : m_cache) {
        if (r.moduleName == UXPLS_PRODUCT_NAME) {
            row = r;
            return;
        }
    }
    // Without a matching row the caller gets a fresh one, not its old contents.
    row = EP_VERSION_INFO();
}
