/* The product object, the factory and the exported data of libuxpls: construction, events,
 * queries, the local configuration watch and the lifecycle. The product commands are in
 * control.cpp. */
#include "plugin/unixplugin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <typeinfo>

#include "plugin/cfgtypes.h"
#include "plugin/cfgwriter.h"
#include "plugin/confvalue.h"
#include "plugin/cthread.h"
#include "plugin/eventsender.h"
#include "plugin/execute.h"
#include "plugin/ks_util.h"
#include "plugin/md5.h"
#include "plugin/productcontroller.h"
#include "plugin/simplefile.h"
#include "plugin/soapclient.h"
#include "plugin/versionhandler.h"

static const char kInitFailed[] = "Failed to initialize qvb plugin.";

extern "C" {
EnterprisePlugin *plugin = nullptr;
const EP_MODULE_VERSION_INFO module_version_info = {
    "unixplugin", "0.00.000.000", "QVB Unix Plugin", {}};

EnterprisePlugin *PluginFactory(const char *hostArgument, void *pluginName)
{
    UnixPalis *p;
    try {
        p = new UnixPalis(hostArgument, static_cast<const char *>(pluginName),
                          UXPLS_PRODUCT_NAME, UXPLS_PRODUCT_ID);
    } catch (const Exception &) {
        throw;
    } catch (...) {
        /* The host catches only Exception. */
        throw Exception(kInitFailed, 0);
    }
    plugin = p;
    return p;
}
}

/* The host catches these by type, so their type information is in the library even before
 * anything here throws them. */
[[gnu::used]] static const std::type_info *const kExportedTypes[] = {
    &typeid(Exception), &typeid(KS_semantic_exception)};

/* ---- UnixPlugin ---- */

UnixPlugin::UnixPlugin(const char *, const char *name, const char *productName,
                       unsigned int productId)
    : EnterprisePlugin(productName, productId), pluginName(name ? name : "")
{
    try {
        m_eventSender = make<cEventSender>("sender", this);
        m_productController = make<cProductController>("controller", m_eventSender);
        m_versionHandler = make<CKS_VersionHandler>("handler", m_productController, m_eventSender);
    } catch (...) {
        /* The destructor does not run for a constructor that throws: what was made goes
         * here, the last made first. */
        delete m_versionHandler;
        m_versionHandler = nullptr;
        delete m_productController;
        m_productController = nullptr;
        delete m_eventSender;
        m_eventSender = nullptr;
        throw Exception(kInitFailed, 0);
    }
}

/* Constructs one of the plug-in's parts. Test builds fail the part that
 * KSPL_TEST_PLUGIN_INIT_FAIL names as allocation would. */
template <class T, class... Args>
T *UnixPlugin::make(const char *part, Args... args)
{
#ifdef UXPLS_TEST_SEAMS
    const char *fail = getenv("KSPL_TEST_PLUGIN_INIT_FAIL");
    if (fail && strcmp(fail, part) == 0) throw std::bad_alloc();
#else
    (void)part;
#endif
    return new T(args...);
}

UnixPlugin::~UnixPlugin()
{
    /* A host that deletes without stopping still leaves no thread behind. */
    UnixPlugin::stop(0);
    release_updaters(true);
    delete m_threads;
    delete m_versionHandler;
    delete m_productController;
    delete m_eventSender;
    /* The host may delete an object that a later factory call has replaced; only the one
     * still published may be unpublished. */
    if (plugin == this) plugin = nullptr;
}

void UnixPlugin::setConfig(const EP_CONFIGURATION &) {}

/* ---- events ---- */

void UnixPlugin::sendEvent(std::string module, EP_ATTRIBUTE attribute, EP_LEVEL level,
                           EP_TYPE type, std::string message, int messageId, std::string a1,
                           std::string a2, std::string a3, std::string a4, std::string a5,
                           std::string a6, std::string a7, std::string a8)
{
    EP_EVENT e(productId, productName, module);
    e.attribute = attribute;
    e.level = level;
    e.type = type;
    e.message = message;
    e.messageId = messageId;
    e.arg1 = a1;
    e.arg2 = a2;
    e.arg3 = a3;
    e.arg4 = a4;
    e.arg5 = a5;
    e.extra1 = a6;
    e.extra2 = a7;
    e.extra3 = a8;
    e.time = time(nullptr);
    e.reserved = 0;
    forwardEvent(e);
}

void UnixPlugin::SendEvent(std::string message, int messageId, EP_ATTRIBUTE attribute,
                           EP_LEVEL level, int type, std::string a1, std::string a2,
                           std::string a3, std::string a4, std::string a5)
{
    sendEvent("Palisar", attribute, level, static_cast<EP_TYPE>(type), message, messageId, a1, a2,
              a3, a4, a5, "", "", "");
}

void UnixPlugin::SendStatus(EP_MODULE_ERROR_STATUS status)
{
    forwardStatusChange(status);
}

void UnixPlugin::SendAlert(std::string message, int messageId, int type, std::string a1,
                           std::string a2, std::string a3, std::string a4, std::string a5)
{
    size_t p = a1.find(" ; ");
    if (p != std::string::npos) a1 = a1.substr(0, p);
    if (!a1.empty() && a1[0] == '[' && (p = a1.find(']')) != std::string::npos)
        a1 = a1.substr(1, p - 1);
    if ((p = a1.find(" <<< ")) != std::string::npos) a1 = a1.substr(p + 5);
    if ((p = a1.find(' ', 1)) != std::string::npos) a1 = a1.substr(0, p);
    if (a5.empty()) a5 = "unknown";
    EP_EVENT e(productId, productName, "");
    e.level = static_cast<EP_LEVEL>(0);
    e.type = static_cast<EP_TYPE>(type);
    e.time = time(nullptr);
    e.message = message;
    e.messageId = messageId;
    e.attribute = EP_ATTR_NONE;
    e.arg1 = a1;
    e.arg2 = a2;
    e.arg3 = a3;
    e.arg4 = a4;
    e.arg5 = a5;
    forwardEvent(e);
}

void UnixPlugin::addThread(cThread *thread)
{
    cThreadGroup *group;
    {
        std::lock_guard<std::mutex> hold(m_updatersLock);
        if (!m_threads) m_threads = new cThreadGroup();
        group = m_threads;
    }
    group->AddThread(thread);
}

void UnixPlugin::removeThread(cThread *thread)
{
    if (m_threads) m_threads->RemoveThread(thread);
}

/* ---- queries ---- */

/* An option of the daemon's file as the daemon reads it: the writer quotes and escapes a
 * text that would not read back unchanged otherwise (a pass phrase with a quote, say). */
static std::string daemonValue(const char *key)
{
    return cfgDaemonRead(key, getDaemonConfValue(CFG_DAEMON_FILE, key));
}

void UnixPlugin::getVersionInfo(std::vector<EP_VERSION_INFO> &rows)
{
    if (m_versionHandler) m_versionHandler->get_module_version(rows);
}

void UnixPlugin::getProductVersion(EP_VERSION_INFO &row)
{
    if (m_versionHandler) m_versionHandler->get_product_version(row);
}

void UnixPlugin::getProductStatus(EP_PRODUCT_STATUS &status)
{
    isProductRunning();
    if (m_productController) m_productController->getProductStatus(status);
}

void UnixPlugin::getModuleStatus(std::vector<EP_MODULE_STATUS> &rows)
{
    isProductRunning();
    if (m_productController) m_productController->getModuleStatus(rows);
}

long UnixPlugin::getFileSize(std::string path)
{
    /* Only a regular file has a size to list: a directory's end position is a hash value
     * (a 2 GiB "log"), and opening a named pipe without O_NONBLOCK would wait for a writer
     * and hang the host's call. */
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    long size = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<long>(st.st_size) : 0;
    close(fd);
    return size < 0 ? 0 : size;
}

long UnixPlugin::getFileDate(std::string)
{
    return static_cast<long>(time(nullptr));
}

void UnixPlugin::getLogFileList(std::vector<EP_LOG_FILE> &files)
{
    files.clear();
    const struct {
        std::string name, path;
    } candidates[] = {
        {productName, daemonValue("LogFile")},
        {productName + " Updater", getConfKeyValue(CFG_UPDATER_FILE, "log")},
        {productName + " last failed startup", UXPLS_FAILED_START_LOG},
    };
    for (const auto &c : candidates) {
        if (c.path.empty()) continue;
        long size = getFileSize(c.path);
        if (size <= 0) continue;
        EP_LOG_FILE f;
        f.name = c.name;
        f.path = c.path;
        /* A size past the record's int (a log of some GiB) would wrap to a negative or
         * small number. */
        f.size = static_cast<int32_t>(size > INT32_MAX ? INT32_MAX : size);
        f.date = static_cast<int32_t>(getFileDate(c.path));
        files.push_back(f);
    }
}

/* ---- SOAP settings and the product-running check ---- */

void UnixPlugin::SetupSoapClientParam(SoapClientParam *settings)
{
    settings->keepAlive = true;
    settings->tls = true;
    std::string host = daemonValue("GuiHostname");
    if (host.empty()) host = "127.0.0.1:" + m_servicePort;
    settings->endpoint = (settings->tls ? "https://" : "http://") + host;
    settings->caFile = daemonValue("GuiCAFile");
    settings->certFile = daemonValue("GuiCertFile");
    settings->certPass = daemonValue("GuiCertPass");
    settings->randFile = daemonValue("GuiRandFile");
}

bool UnixPlugin::isProductRunning()
{
    bool running = false;
    try {
        SoapClientParam settings;
        SetupSoapClientParam(&settings);
        SoapClientPalisAlert client(settings);
        running = client.doCheck() == 0;
    } catch (const Exception &) {
        /* a client that cannot be set up reaches no service */
        running = false;
    }
    if (m_productController)
        m_productController->set_product_is_state(running ? EP_EXEC_RUNNING : EP_EXEC_NOT_RUNNING);
    return running;
}

bool UnixPlugin::waitForProductStart(int seconds)
{
    for (int left = seconds;; --left) {
        if (isProductRunning()) return true;
        if (left < 0) return false;
        sleep(1);
    }
}

bool UnixPlugin::waitForProductShutdown(int seconds)
{
    for (int left = seconds;; --left) {
        if (!isProductRunning()) return true;
        if (left < 0) return false;
        sleep(1);
    }
}

void UnixPlugin::setGuiDate(const EP_CONFIGURATION &configuration)
{
    if (m_productController) m_productController->set_gui_date(configuration);
}

/* ---- local configuration watch ---- */

bool UnixPlugin::verifyConfig(const char *file, std::string digestKey)
{
    bool unchanged;
    bool allowKeyLost = false;
    {
        /* A writer holds the lock from putting the files into place until their digests
         * are stored: a file compared in between would look edited. A busy lock means a
         * write is under way, and the check is made again shortly. */
        CfgWriteLock hold(false);
        if (!hold.held()) {
            m_checkDeferred = true;
            return true;
        }
        std::string allow;
        if (!getRegValue("allowLocalConfigChanges", allow)) {
            /* The watch goes on as for "0". A state file that does not take the key is
             * reported once, until a write succeeds again, not at every check. */
            allowKeyLost = !setRegValue("allowLocalConfigChanges", "0");
            if (!allowKeyLost) m_allowKeyFailureSent = false;
        } else if (allow != "0") {
            return true;
        }
        std::string stored;
        getRegValue(digestKey, stored);
        unchanged = stored == getMD5(file);
    }
    /* Events and notices go out without the lock: the host may answer with a new
     * configuration. */
    if (allowKeyLost && !m_allowKeyFailureSent) {
        m_allowKeyFailureSent = true;
        sendEvent("Palisar", EP_ATTR_NONE, EP_LEVEL_FAILURE, EP_TYPE_COMMAND_FAILED,
                  stateWriteFailed(), -1, "", "", "", "", "", "", "", "");
    }
    if (unchanged) return true;
    forwardConfigurationChange(true);
    return false;
}

void *UnixPlugin::thread_checkForLocalConfigChanges(void *arg)
{
    UnixPlugin *self = static_cast<UnixPlugin *>(arg);
    int countdown = 0;
    while (!self->m_watcherStop) {
        sleep(1);
        if (self->m_watcherStop) break;
        if (countdown == 0) {
            self->m_checkDeferred = false;
            try {
                self->verifyConfig();
            } catch (...) {
                /* a check that fails is made again at the next turn */
            }
            countdown = self->m_checkDeferred ? 1 : 120;
        }
        --countdown;
    }
    return nullptr;
}

/* ---- lifecycle ---- */

bool UnixPlugin::start()
{
    /* A second start without a stop between them replaces the running threads. */
    if (m_started || m_watcherJoinable) stop(0);
    m_eventSender->start();
    m_versionHandler->start();

    if (pthread_attr_init(&m_watcherAttr) != 0) return false;
    m_watcherStop = false;
    if (pthread_create(&m_watcherThread, &m_watcherAttr, thread_checkForLocalConfigChanges, this) != 0) {
        pthread_attr_destroy(&m_watcherAttr);
        return false;
    }
    pthread_attr_destroy(&m_watcherAttr);
    m_watcherJoinable = true;

    /* A later start replaces the threads of the earlier run, which stop has ended. */
    release_updaters(true);
    {
        std::lock_guard<std::mutex> hold(m_updatersLock);
        delete m_threads;
        m_threads = new cThreadGroup();
    }

    SoapClientParam settings;
    SetupSoapClientParam(&settings);
    try {
        m_alertClient = new SoapClientPalisAlert(settings);
        m_soapClient = new ExecuteSoapClient(this, 0, m_alertClient, 0);
        m_soapClient->Start();
        m_ping = new ExecutePing(10, this, 0);
        m_ping->Start();
    } catch (const Exception &) {
        /* Whatever was made is ended again; the watcher and the version handler stay until
         * stop, which is safe after this. */
        stop(0);
        throw;
    }
    m_started = true;
    return true;
}

bool UnixPlugin::stop(unsigned int)
{
    m_eventSender->stop();
    m_versionHandler->stop();
    if (m_ping) {
        if (m_ping->Stop(-1)) {
            delete m_ping;
            m_ping = nullptr;
        }
    }
    if (m_soapClient) {
        if (m_soapClient->Stop(-1)) {
            delete m_soapClient;
            m_soapClient = nullptr;
        }
    }
    if (!m_soapClient) {
        delete m_alertClient;
        m_alertClient = nullptr;
    }
    if (m_watcherJoinable) {
        m_watcherStop = true;
        pthread_join(m_watcherThread, nullptr);
        m_watcherJoinable = false;
    }
    if (!m_started) return true;
    m_started = false;
    if (m_threads) m_threads->StopAllThreads(1000);
    release_updaters(true);
    return true;
}

void UnixPlugin::release_updaters(bool all)
{
    /* Taken out of the list under the lock, so that two callers never delete the same one,
     * and deleted after it. */
    std::vector<ExecuteUpdater *> gone;
    {
        std::lock_guard<std::mutex> hold(m_updatersLock);
        for (auto it = m_updaters.begin(); it != m_updaters.end();) {
            if (all || !(*it)->IsRunning()) {
                if (*it == m_updater) m_updater = nullptr;
                gone.push_back(*it);
                it = m_updaters.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (ExecuteUpdater *u : gone) delete u; /* joins its thread and unlists it from the group */
}

std::string UnixPlugin::TimeT2Str(long t)
{
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    char buf[64];
    if (!localtime_r(&tt, &tmv) || !asctime_r(&tmv, buf)) return "";
    return trim(buf);
}

void UnixPlugin::AddParamToSection(EP_CONFIGURATION &configuration, const std::string &section,
                                   const std::string &name, const std::string &value,
                                   bool append, char separator)
{
    EP_CONF_SECTION *sec = nullptr;
    for (EP_CONF_SECTION &s : configuration.sections)
        if (s.name == section) { sec = &s; break; }
    if (!sec) {
        configuration.sections.emplace_back();
        sec = &configuration.sections.back();
        sec->name = section;
    }
    for (EP_CONF_PARAM &p : sec->params) {
        if (p.name != name) continue;
        if (append) {
            p.value += separator;
            p.value += value;
        } else {
            p.value = value;
        }
        return;
    }
    EP_CONF_PARAM p;
    p.name = name;
    p.value = value;
    sec->params.push_back(p);
}

/* ---- UnixPalis ---- */

UnixPalis::UnixPalis(const char *hostArgument, const char *pluginName, const char *productName,
                     unsigned int productId)
    : UnixPlugin(hostArgument, pluginName, productName, productId)
{
    m_servicePort = "50358";
}

UnixPalis::~UnixPalis()
{
    UnixPlugin::stop(0);
    /* An updater still running calls the object's virtual event functions: it is joined
     * before the base class's destructor takes the object's type back to UnixPlugin. */
    release_updaters(true);
}

void UnixPalis::setConfig(const EP_CONFIGURATION &configuration)
{
    setConfig2(configuration, this, true, true);
}

void UnixPalis::sendCommand(const EP_COMMAND &command)
{
    try {
        UnixPlugin::sendCommand(command);
    } catch (const Exception &e) {
        if (command.name != "what_else_I_could_do") throw Exception(e);
    }
}

void UnixPalis::getConfiguration(EP_CONFIGURATION &)
{
    throw Exception("Allow local configuration changes is not supported. (E00072)", 0);
}

bool UnixPalis::verifyConfig()
{
    /* Only the first changed file is reported in one check. */
    return UnixPlugin::verifyConfig(CFG_DAEMON_FILE, "conf_palis_md5") &&
           UnixPlugin::verifyConfig(CFG_SCANNER_FILE, "conf_morvex3_md5") &&
           UnixPlugin::verifyConfig(CFG_UPDATER_FILE, "conf_ksupdate_md5");
}
