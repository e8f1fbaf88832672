/* Delivery of events, status changes and version reports to the host. Status changes and
 * version lists are held back until the plug-in is started (only the latest of each); status
 * changes then reach the host on one forwarding thread, in the order they were made. */
#ifndef PLUGIN_EVENTSENDER_H
#define PLUGIN_EVENTSENDER_H

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/cthread.h"
#include "plugin/ep_interface.h"

class UnixPlugin;

/* The forwarding thread: hands queued status changes to the host one after the other, so
 * the caller never waits for the host and no thread object is made per change. */
class cForward_status_change : public cThread {
public:
    explicit cForward_status_change(UnixPlugin *plugin) : cThread(""), m_plugin(plugin) {}
    ~cForward_status_change() override;
    /* Queues s; starts the thread when it is not running. */
    void post(EP_MODULE_ERROR_STATUS s);
    /* Returns after every queued change has been delivered and the thread ended; a later
     * change starts it again, unless closing. */
    void drain(bool closing);
    int Run() override;
    void SignalStop() override;

private:
    /* Starts the thread; a refusal leaves it stopped until the next change. */
    void launch();

    UnixPlugin *m_plugin;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<EP_MODULE_ERROR_STATUS> m_queue;
    bool m_quit = false;
    bool m_started = false;
    bool m_closed = false;
};

class cEventSender {
public:
    explicit cEventSender(UnixPlugin *plugin);
    /* Waits for the forwarding thread (it may be inside the host's callback). */
    ~cEventSender();
    cEventSender(const cEventSender &) = delete;
    cEventSender &operator=(const cEventSender &) = delete;

    /* Delivers the held-back status change and version list, then passes later ones on. */
    void start();
    /* Holds later status changes and version lists back again; returns once the changes
     * made so far have reached the host, with no forwarding thread left. */
    void stop();
    void send_product_status_change(EP_MODULE_ERROR_STATUS s);
    /* Two events: 1006 "Versions: %1." and 1017 "Engine version: %1. VDF Version: %2.". */
    void send_version_information(const std::vector<EP_VERSION_INFO> &rows);
    /* Passes the event to the plug-in at once, started or not. */
    void send_event(std::string module, EP_ATTRIBUTE attribute, EP_LEVEL level, EP_TYPE type,
                    std::string message, int messageId, std::string a1, std::string a2,
                    std::string a3, std::string a4, std::string a5, std::string a6,
                    std::string a7, std::string a8);
    static void version2string(const std::vector<EP_VERSION_INFO> &rows, std::string &all,
                               std::string &product, std::string &engine,
                               std::string &signatures);

private:
    void deliver_versions(const std::vector<EP_VERSION_INFO> &rows);

    UnixPlugin *m_plugin;
    std::mutex m_lock;
    bool m_started = false;
    bool m_statusPending = false;
    bool m_versionsPending = false;
    EP_MODULE_ERROR_STATUS m_pendingStatus = EP_STATUS_OK;
    std::vector<EP_VERSION_INFO> m_pendingVersions;
    cForward_status_change m_forwarder;
};

#endif
