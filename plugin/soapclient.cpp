/* Management SOAP clients and their threads. */
#include "plugin/soapclient.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "plugin/eventsender.h"
#include "plugin/soap/kspl_soap.h"
#include "plugin/unixplugin.h"

/* ---- SoapClientBase ---- */

SoapClientBase::SoapClientBase(SoapClientParam settings, bool tolerant)
    : m_settings(std::move(settings))
{
    try {
        SetupSoap(m_settings);
    } catch (const Exception &) {
        if (!tolerant) throw;
    }
}

SoapClientBase::~SoapClientBase()
{
    CloseSoap();
}

void SoapClientBase::SetupSoap(const SoapClientParam &settings)
{
    struct soap *soap = soap_new();
    if (!soap) throw Exception("cannot alloc SOAP instance", 0);
    soap_set_namespaces(soap, uxproduct::namespaces);
    soap->user = this;
    m_recv = soap->frecv;
    soap->frecv = recvUntilStopped;
    soap->connect_timeout = SOAP_CLIENT_TIMEOUT;
    soap->send_timeout = SOAP_CLIENT_TIMEOUT;
    soap->recv_timeout = SOAP_CLIENT_TIMEOUT;
    /* The time-outs above bound each single send and receive; this bounds a whole call, so
     * that a service sending its answer a byte at a time cannot hold it longer. */
    soap->transfer_timeout = SOAP_CLIENT_TIMEOUT;
    if (settings.keepAlive) {
        soap_set_imode(soap, SOAP_IO_KEEPALIVE);
        soap_set_omode(soap, SOAP_IO_KEEPALIVE);
    }
    /* The bindings' set-up trusts only the CA file and checks the server's name; an
     * endpoint it refuses counts as a failed set-up. The strings are this client's own
     * settings, which outlive the context. */
    if (settings.tls &&
        kspl_soap_setup(soap, settings.endpoint.c_str(), settings.certFile.c_str(),
                        settings.certPass.c_str(), settings.caFile.c_str(),
                        settings.randFile.c_str()) != SOAP_OK) {
        soap_destroy(soap);
        soap_end(soap);
        soap_free(soap);
        throw Exception("cannot setup SOAP SSL context", 0);
    }
    m_soap = soap;
    m_endpoint = settings.endpoint;
}

static long long monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SoapClientBase::SignalStop()
{
    m_stoppedAt = monotonic_ms();
    m_running = false;
}

size_t SoapClientBase::recvUntilStopped(struct soap *soap, char *buf, size_t len)
{
    SoapClientBase *self = static_cast<SoapClientBase *>(soap->user);
    /* A service that never answers the long poll, not even after unregister-client, would
     * otherwise hold the plug-in's stop for as long as it keeps the connection; so would one
     * that sends its answer slowly enough, so the grace is checked before every read. */
    while (soap->recv_timeout == 0) {
        if (!self->m_running && monotonic_ms() - self->m_stoppedAt >= SOAP_STOP_GRACE_MS)
            return 0;
        if (soap->ssl && SSL_pending(soap->ssl) > 0) break;
        struct pollfd p = {soap->socket, POLLIN, 0};
        int n = poll(&p, 1, 250);
        if (n > 0 || (n < 0 && errno != EINTR)) break;
    }
    return self->m_recv(soap, buf, len);
}

void SoapClientBase::CloseSoap()
{
    if (m_soap) {
        soap_destroy(m_soap);
        soap_end(m_soap);
        soap_free(m_soap);
        m_soap = nullptr;
    }
    m_endpoint.clear();
    m_clientId = 0;
}

void SoapClientBase::ResetConn()
{
    CloseSoap();
    SetupSoap(m_settings);
}

int SoapClientBase::doCheck()
{
    if (!m_soap) return -1;
    int foo = 0;
    int rc = uxproduct::soap_call_kspl__ping(m_soap, m_endpoint.c_str(), "", &foo);
    return rc == SOAP_OK && foo == 1 ? 0 : -1;
}

std::string SoapClientBase::doQuery(ExecuteSoapClient *)
{
    return "";
}

std::string SoapClientBase::createEventString(std::string file, std::string name,
                                              std::string reason)
{
    std::string s;
    if (!name.empty()) s += " \"" + name + "\"";
    if (!file.empty()) s += " in file \"" + file + "\"";
    if (!reason.empty()) s += " because of \"" + reason + "\"";
    return s;
}

void SoapClientBase::getUnblockID()
{
    if (!m_soap) ResetConn();
    if (m_clientId != 0 && !m_soap->keep_alive) m_clientId = 0;
    if (m_clientId != 0) return;
    sleep(1);
    unsigned long id = 0;
    if (uxproduct::soap_call_kspl__register_client(m_soap, m_endpoint.c_str(), "", &id) != SOAP_OK ||
        id == 0)
        return;
    m_clientId = id;
    uxproduct::kspl__versionInfo info;
    info.interface_version = 0;
    if (uxproduct::soap_call_kspl__get_versionInfo(m_soap, m_endpoint.c_str(), "", &info) == SOAP_OK)
        setInterfaceVersion(static_cast<unsigned int>(info.interface_version));
    else
        setInterfaceVersion(1);
}

SoapClientBase *SoapClientBase::mkUnblockRequest()
{
    unsigned long id = m_clientId;
    if (id == 0) return nullptr;
    return new SoapClientUnblockCall(m_settings, id);
}

/* ---- the concrete clients ---- */

SoapClientPalisAlert::SoapClientPalisAlert(SoapClientParam settings)
    : SoapClientBase(std::move(settings), true)
{
    m_nextIndex = 0;
    m_firstQuery = true;
}

static std::string text_of(const char *s)
{
    return s ? s : "";
}

std::string SoapClientPalisAlert::doQuery(ExecuteSoapClient *owner)
{
    std::string result;
    if (!m_running) return result;
    getUnblockID();
    if (m_clientId == 0) return result;

    uxproduct::kspl__processedObject object;
    uxproduct::soap_default_kspl__processedObject(m_soap, &object);
    if (m_firstQuery) {
        int rc = uxproduct::soap_call_kspl__get_lastProcessedObject(m_soap, m_endpoint.c_str(), "",
                                                                    &object);
        if (rc != SOAP_OK) {
            if (rc == SOAP_EOF) ResetConn();
            return result;
        }
        m_nextIndex = object.index;
        m_firstQuery = false;
    }
    if (!m_running) return result;

    /* The long poll waits as long as the service takes; only it has no receive limit. */
    uxproduct::soap_default_kspl__processedObject(m_soap, &object);
    m_soap->recv_timeout = 0;
    m_soap->transfer_timeout = 0;
    int rc = uxproduct::soap_call_kspl__get_processedObject(m_soap, m_endpoint.c_str(), "",
                                                            m_nextIndex, &object);
    if (m_soap) {
        m_soap->recv_timeout = SOAP_CLIENT_TIMEOUT;
        m_soap->transfer_timeout = SOAP_CLIENT_TIMEOUT;
    }
    if (rc == SOAP_EOF) {
        ResetConn();
        return result;
    }
    if (rc != SOAP_OK) throw Exception("SOAP communication failed", 0);

    /* The call that stopping released may be answered with an empty object or an earlier
     * one: neither is an object of the index asked for, so neither is a gap nor an alert. */
    if (!m_running && object.index < m_nextIndex) {
        soap_destroy(m_soap);
        soap_end(m_soap);
        return result;
    }
    if (m_nextIndex != object.index && m_nextIndex != 0) {
        m_nextIndex = object.index;
        if (m_nextIndex != 0) {
            result = "Missed Alert Information, please view the Log-File for Details";
            if (owner) owner->SendAlert(result, "", "", "", "access denied", "");
        }
    }
    if (object.status != uxproduct::BLOCKED_CLEAN) {
        std::string info = text_of(object.info), url = text_of(object.url);
        std::string text = "ALERT \"" + info + "\"  in URL " + url;
        UnixPlugin *p = owner ? owner->plugin() : nullptr;
        cEventSender *sender = p ? p->getEventSender() : nullptr;
        if (sender)
            sender->send_event("Ormak Quellor Scan Module", EP_ATTR_NONE, EP_LEVEL_ALERT,
                               EP_TYPE_ALERT, text, 21, info, text_of(object.additional_info), url,
                               text_of(object.action), "", "", "", "");
    }
    m_nextIndex = object.index + 1;
    /* The per-call allocations of this object are released at once. */
    soap_destroy(m_soap);
    soap_end(m_soap);
    return result;
}

SoapClientUnblockCall::SoapClientUnblockCall(SoapClientParam settings, unsigned long id)
    : SoapClientBase(std::move(settings))
{
    m_clientId = id;
}

std::string SoapClientUnblockCall::doQuery(ExecuteSoapClient *)
{
    if (m_clientId != 0 && m_soap)
        uxproduct::soap_send_kspl__unregister_client(m_soap, m_endpoint.c_str(), "", m_clientId);
    return "";
}

std::string SoapClientPalisStop::doQuery(ExecuteSoapClient *)
{
    if (!m_soap) ResetConn();
    m_soap->send_timeout = SOAP_CLIENT_TIMEOUT;
    int rc = uxproduct::soap_send_kspl__stop(m_soap, m_endpoint.c_str(), "");
    if (rc == SOAP_EOF) ResetConn();
    else if (rc != SOAP_OK && m_running) throw Exception("SOAP communication failed", 0);
    return "";
}

/* ---- ExecuteSoapClient ---- */

ExecuteSoapClient::ExecuteSoapClient(UnixPlugin *plugin, unsigned int, SoapClientBase *client,
                                     int oneShot)
    : cThread("PluginSoapClient"), m_plugin(plugin), m_client(client), m_oneShot(oneShot)
{
}

ExecuteSoapClient::~ExecuteSoapClient()
{
    if (IsRunning()) SignalStop();
    Wait(-1);
}

int ExecuteSoapClient::Run()
{
    m_runningFlag = true;
    /* A stopped client ends the loop even before the stop request reaches this thread. */
    while (!CheckStop() && (!m_client || m_client->isRunning())) {
        try {
            m_client->doQuery(this);
        } catch (...) {
            sleep(1);
        }
        if (m_oneShot) {
            SignalStop();
            break;
        }
    }
    m_runningFlag = false;
    return 0;
}

void ExecuteSoapClient::SignalStop()
{
    if (m_client) {
        m_client->SignalStop();
        try {
            SoapClientBase *unblock = m_client->mkUnblockRequest();
            if (unblock) {
                unblock->doQuery(this);
                delete unblock;
            }
        } catch (...) {
            /* the stop flag is set in any case */
        }
    }
    cThread::SignalStop();
}

void ExecuteSoapClient::SendAlert(std::string text, std::string a, std::string b, std::string c,
                                  std::string d, std::string e)
{
    if (m_plugin) m_plugin->SendAlert(text, -1, 2, a, b, c, d, e);
}

void ExecuteSoapClient::SendEvent(std::string message, EP_ATTRIBUTE attribute, EP_LEVEL level,
                                  int type, std::string a1, std::string a2, std::string a3,
                                  std::string a4, std::string a5)
{
    if (m_plugin) m_plugin->SendEvent(message, -1, attribute, level, type, a1, a2, a3, a4, a5);
}

/* ---- ExecutePing ---- */

ExecutePing::ExecutePing(int interval, UnixPlugin *plugin, unsigned int)
    : cThread("ExecutePing"), m_interval(interval), m_plugin(plugin)
{
}

ExecutePing::~ExecutePing()
{
    if (IsRunning()) SignalStop();
    Wait(-1);
}

bool ExecutePing::pause(int seconds)
{
    for (int i = 0; i < seconds * 10; ++i) {
        if (CheckStop()) return false;
        usleep(100000);
    }
    return !CheckStop();
}

int ExecutePing::Run()
{
    if (!pause(3)) return 0;
    for (;;) {
        if (CheckStop()) return 0;
        if (m_plugin) m_plugin->isProductRunning();
        for (int remaining = m_interval; remaining > 0; remaining -= 3)
            if (!pause(3)) return 0;
    }
}
