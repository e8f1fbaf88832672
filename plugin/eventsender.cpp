/* Event reporting: held-back status changes and version lists, the forwarding thread. */
#include "plugin/eventsender.h"

#include <ctime>

#include "plugin/unixplugin.h"

/* ---- cForward_status_change ---- */

cForward_status_change::~cForward_status_change()
{
    // Closing here joins the thread while the queue, lock and plug-in pointer that Run uses still
    // exist. After an earlier closing drain this one finds nothing left to deliver.
    drain(true);
}

void cForward_status_change::post(EP_MODULE_ERROR_STATUS s)
{
    bool start = false;
    {
        // The queue and m_started change under one lock, so of two callers posting at once just
        // one sees the flag false and launches the thread.
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_closed) return;
        m_queue.push_back(s);
        start = !m_started;
        m_started = true;
    }
    // launch takes m_lock itself when Start throws, and a std::mutex must not be locked twice by
    // one thread, so this comes after the block.
    if (start) launch();
    m_wake.notify_one();
}

void cForward_status_change::launch()
{
    try {
        Start();
    } catch (const Exception &) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_started = false; /* the next change tries again */
    }
}

void cForward_status_change::SignalStop()
{
    {
        // m_quit is set under m_lock so that Run cannot test its condition, miss the notification
        // and sleep on while drain waits to join it.
        std::lock_guard<std::mutex> hold(m_lock);
        m_quit = true;
    }
    m_wake.notify_all();
    cThread::SignalStop();
}

void cForward_status_change::drain(bool closing)
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (closing) m_closed = true;
    }
    SignalStop();
    Reset(); /* joins the thread, which delivers what is queued first */
    bool restart;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Cleared only after the join, since the old thread needs it to end. Left set, it would
        // make the next thread return at its first empty queue.
        m_quit = false;
        /* A change queued just as the thread ended is not left behind. */
        restart = !m_queue.empty() && !m_closed;
        m_started = restart;
    }
    if (restart) launch();
}

int cForward_status_change::Run()
{
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
        m_wake.wait(hold, [this] { return m_quit || !m_queue.empty(); });
        // An empty queue passes the wait only when m_quit is set, so queued changes go out first:
        // with 2 and 3 queued at a stop, both are delivered and the third round returns.
        if (m_queue.empty()) return 0;
        EP_MODULE_ERROR_STATUS s = m_queue.front();
        m_queue.pop_front();
        // The host's callback runs without m_lock; otherwise post would wait for the host, and a
        // post from inside the callback would deadlock.
        hold.unlock();
        if (m_plugin) m_plugin->forwardStatusChange(s);
        hold.lock();
    }
}

/* ---- cEventSender ---- */

cEventSender::cEventSender(UnixPlugin *plugin) : m_plugin(plugin), m_forwarder(plugin) {}

cEventSender::~cEventSender()
{
    stop();
    m_forwarder.drain(true);
}

void cEventSender::start()
{
    bool status, versions;
    EP_MODULE_ERROR_STATUS s;
    std::vector<EP_VERSION_INFO> rows;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_started = true;
        status = m_statusPending;
        versions = m_versionsPending;
        s = m_pendingStatus;
        // The swap leaves the member empty. Delivery waits until the lock is released, because
        // deliver_versions calls the host on this thread.
        rows.swap(m_pendingVersions);
        m_statusPending = m_versionsPending = false;
    }
    if (status && m_plugin) m_forwarder.post(s);
    if (versions) deliver_versions(rows);
}

void cEventSender::stop()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Cleared before the drain, so that new changes go to the pending members instead of the
        // queue being emptied.
        m_started = false;
    }
    m_forwarder.drain(false);
}

void cEventSender::send_product_status_change(EP_MODULE_ERROR_STATUS s)
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_started) {
            m_statusPending = true;
            // A later change overwrites an earlier one: 2 followed by 1 before the start reports
            // only 1.
            m_pendingStatus = s;
            return;
        }
    }
    if (m_plugin) m_forwarder.post(s);
}

void cEventSender::send_version_information(const std::vector<EP_VERSION_INFO> &rows)
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_started) {
            // The separate flag lets even an empty list count as held back and be reported at the
            // start.
            m_versionsPending = true;
            m_pendingVersions = rows;
            return;
        }
    }
    deliver_versions(rows);
}

void cEventSender::deliver_versions(const std::vector<EP_VERSION_INFO> &rows)
{
    if (!m_plugin) return;
    std::string all, product, engine, signatures;
    version2string(rows, all, product, engine, signatures);
    EP_EVENT e(m_plugin->productId, m_plugin->productName, m_plugin->getPluginName());
    e.attribute = EP_ATTR_VERSION_REPORT;
    e.level = EP_LEVEL_INFO;
    e.type = EP_TYPE_MODULE_VERSIONS;
    e.time = time(nullptr);
    e.message = "Versions: %1.";
    e.messageId = 1006;
    e.arg1 = all;
    e.arg2 = product;
    m_plugin->forwardEvent(e);
    // The same event object is sent again, so attribute, level and time carry over, while type,
    // text, id and both arguments are replaced.
    e.type = EP_TYPE_ENGINE_VERSIONS;
    e.message = "Engine version: %1. VDF Version: %2.";
    e.messageId = 17;
    e.arg1 = engine;
    e.arg2 = signatures;
    m_plugin->forwardEvent(e);
}

void cEventSender::send_event(std::string module, EP_ATTRIBUTE attribute, EP_LEVEL level,
                              EP_TYPE type, std::string message, int messageId, std::string a1,
                              std::string a2, std::string a3, std::string a4, std::string a5,
                              std::string a6, std::string a7, std::string a8)
{
    if (!m_plugin) return;
    m_plugin->sendEvent(module, attribute, level, type, message, messageId, a1, a2, a3, a4, a5,
                        a6, a7, a8);
}

void cEventSender::version2string(const std::vector<EP_VERSION_INFO> &rows, std::string &all,
                                  std::string &product, std::string &engine,
                                  std::string &signatures)
{
    all.clear();
    product.clear();
    engine.clear();
    signatures.clear();
    for (const EP_VERSION_INFO &r : rows) {
        // Rows A with version 1 and B with version 2 give "A:1,B:2". If a name searched for below
        // occurs twice, the last row wins.
        if (!all.empty() || &r != &rows.front()) all += ",";
        all += r.moduleName + ":" + r.version;
        if (r.moduleName == UXPLS_PRODUCT_NAME) product = r.version;
        else if (r.moduleName == "Scanner Engine") engine = r.version;
        else if (r.moduleName == "Pattern definition file") signatures = r.version;
    }
}
