/* Client side of the product's local management SOAP service: connection settings, the
 * client base with its gSOAP context, the thread that drives a client's query step, the
 * alert poller, the unblocking and stop calls, and the ping thread. */
#ifndef PLUGIN_SOAPCLIENT_H
#define PLUGIN_SOAPCLIENT_H

#include <atomic>
#include <string>

#include "plugin/cthread.h"
#include "plugin/ep_interface.h"

struct soap;
class UnixPlugin;
class ExecuteSoapClient;

/* Seconds for connecting, and for sending and receiving every call but the long poll. */
#define SOAP_CLIENT_TIMEOUT 15
/* How long a stopped client's long poll still waits for the service to release it. */
#define SOAP_STOP_GRACE_MS 3000

class SoapClientParam {
public:
    std::string endpoint;
    bool keepAlive = false;
    bool tls = false;
    std::string caFile;
    std::string certFile;
    std::string certPass; /* goes only to the TLS context */
    std::string randFile;
};

class SoapClientBase {
public:
    /* Sets up the context; throws "cannot alloc SOAP instance" or "cannot setup SOAP SSL
     * context" (code 0). With tolerant, a failed set-up leaves the client without a context
     * instead: its calls then fail, and its next query step tries the set-up again. */
    explicit SoapClientBase(SoapClientParam settings, bool tolerant = false);
    virtual ~SoapClientBase();
    SoapClientBase(const SoapClientBase &) = delete;
    SoapClientBase &operator=(const SoapClientBase &) = delete;

    /* 0 when the service's ping answers 1, else -1. Blocks at most the time-outs. */
    virtual int doCheck();
    virtual std::string doQuery(ExecuteSoapClient *owner);
    /* Stops the client: its waiting long poll ends when the service releases it, or at the
     * latest SOAP_STOP_GRACE_MS later. */
    virtual void SignalStop();
    bool isRunning() const { return m_running; }
    virtual void setInterfaceVersion(unsigned int v) { m_interfaceVersion = v; }
    virtual std::string createEventString(std::string file, std::string name, std::string reason);

    void SetupSoap(const SoapClientParam &settings);
    void CloseSoap();
    void ResetConn();
    void getUnblockID();
    /* A new unblocking client for this client's id (the caller deletes it), or null. */
    SoapClientBase *mkUnblockRequest();

    unsigned long clientId() const { return m_clientId; }
    unsigned int interfaceVersion() const { return m_interfaceVersion; }
    unsigned int nextIndex() const { return m_nextIndex; }

protected:
    /* The context's receive function: a call without a receive limit (the long poll) also
     * ends, as a closed connection, once its client has been stopped for the grace time. */
    static size_t recvUntilStopped(struct soap *soap, char *buf, size_t len);

    std::atomic<bool> m_running{true};
    std::atomic<long long> m_stoppedAt{0}; /* monotonic milliseconds of SignalStop */
    size_t (*m_recv)(struct soap *, char *, size_t) = nullptr; /* the runtime's own */
    struct soap *m_soap = nullptr;
    std::string m_endpoint;
    const SoapClientParam m_settings; /* the context points into these strings */
    unsigned int m_interfaceVersion = 0;
    unsigned int m_nextIndex = 0;
    bool m_firstQuery = false;
    std::atomic<unsigned long> m_clientId{0};
};

/* The long poll over the processed objects: alerts for objects that are not clean, a
 * missed-alert alert for gaps in the sequence. A set-up that fails (an unreadable CA file)
 * does not prevent its construction: the ping check then answers "not running" and the
 * poller's steps try the set-up again. */
class SoapClientPalisAlert : public SoapClientBase {
public:
    explicit SoapClientPalisAlert(SoapClientParam settings);
    std::string doQuery(ExecuteSoapClient *owner) override;
};

/* Sends unregister-client for an id, which releases that client's waiting long poll. */
class SoapClientUnblockCall : public SoapClientBase {
public:
    SoapClientUnblockCall(SoapClientParam settings, unsigned long id);
    std::string doQuery(ExecuteSoapClient *owner) override;
};

/* Sends the service's one-way stop operation (offered, used by nothing). */
class SoapClientPalisStop : public SoapClientBase {
public:
    explicit SoapClientPalisStop(SoapClientParam settings) : SoapClientBase(settings) {}
    std::string doQuery(ExecuteSoapClient *owner) override;
};

/* Runs a client's query step in a loop until stopped; stopping releases the client's
 * waiting call through an unblocking request on a connection of its own. */
class ExecuteSoapClient : public cThread {
public:
    ExecuteSoapClient(UnixPlugin *plugin, unsigned int, SoapClientBase *client, int oneShot);
    ~ExecuteSoapClient() override;
    int Run() override;
    void SignalStop() override;
    void SendAlert(std::string text, std::string a, std::string b, std::string c, std::string d,
                   std::string e);
    void SendEvent(std::string message, EP_ATTRIBUTE attribute, EP_LEVEL level, int type,
                   std::string a1, std::string a2, std::string a3, std::string a4, std::string a5);
    UnixPlugin *plugin() const { return m_plugin; }

private:
    UnixPlugin *m_plugin;
    SoapClientBase *m_client;
    std::atomic<bool> m_runningFlag{false};
    int m_oneShot;
};

/* Checks whether the product runs: first after 3 seconds, then every interval (slept in
 * 3-second steps) plus the check's own time. */
class ExecutePing : public cThread {
public:
    ExecutePing(int interval, UnixPlugin *plugin, unsigned int);
    ~ExecutePing() override;
    int Run() override;

private:
    /* Sleeps up to seconds, in short steps; false when stopped meanwhile. */
    bool pause(int seconds);

    int m_interval;
    UnixPlugin *m_plugin;
};

#endif
