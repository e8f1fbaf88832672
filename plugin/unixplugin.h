/* The product object that libuxpls hands to the host: the generic Unix product class
 * UnixPlugin and its product class UnixPalis for Ormak Quellor Palisar. */
#ifndef PLUGIN_UNIXPLUGIN_H
#define PLUGIN_UNIXPLUGIN_H

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/ep_interface.h"

class cEventSender;
class cProductController;
class CKS_VersionHandler;
class ExecuteSoapClient;
class SoapClientPalisAlert;
class ExecutePing;
class ExecuteUpdater;
class cThreadGroup;
class cThread;
class SoapClientParam;

#define UXPLS_PRODUCT_NAME "Ormak Quellor Palisar (UNIX)"
#define UXPLS_PRODUCT_ID 111
#define UXPLS_INIT_SCRIPT "/usr/lib/Quellor/palisar/kspalisar"
#define UXPLS_UPDATER "/usr/lib/Quellor/palisar/ksupdate-palisar"
#define UXPLS_UPDATER_CONF "/etc/ormak/ksupdate-palisar.conf"
#define UXPLS_FAILED_START_LOG "/var/log/kspalisar-last-failed-startup.log"

class UnixPlugin : public EnterprisePlugin {
public:
    /* hostArgument is not used. Makes the event sender, the product controller and the
     * version handler; when one cannot be made, those made are destroyed again and
     * Exception "Failed to initialize qvb plugin." (code 0) is thrown. */
    UnixPlugin(const char *hostArgument, const char *pluginName, const char *productName,
               unsigned int productId);
    /* Stops what still runs, writes the state file, and clears `plugin` when it still
     * points to this object. */
    ~UnixPlugin() override;

    void setConfig(const EP_CONFIGURATION &configuration) override;
    /* Runs the named command; an unknown name throws "Command not supported (<name>)". */
    void sendCommand(const EP_COMMAND &command) override;
    void getVersionInfo(std::vector<EP_VERSION_INFO> &rows) override;
    void getLogFileList(std::vector<EP_LOG_FILE> &files) override;
    bool start() override;
    bool stop(unsigned int timeout) override;
    void getProductVersion(EP_VERSION_INFO &row) override;
    void getProductStatus(EP_PRODUCT_STATUS &status) override;
    void getModuleStatus(std::vector<EP_MODULE_STATUS> &rows) override;
    void uninstallProduct(const EP_CONFIGURATION &configuration) override;
    void updateProduct(const std::string &intranetServers) override;
    virtual void SendEvent(std::string message, int messageId, EP_ATTRIBUTE attribute,    /* 21 */
                           EP_LEVEL level, int type, std::string a1, std::string a2,
                           std::string a3, std::string a4, std::string a5);
    virtual void SendStatus(EP_MODULE_ERROR_STATUS status);                               /* 22 */
    virtual void SendAlert(std::string message, int messageId, int type, std::string a1,  /* 23 */
                           std::string a2, std::string a3, std::string a4, std::string a5);
    virtual bool verifyConfig() = 0;                                                      /* 24 */
    virtual void cmdUpdate(const EP_COMMAND &command, const std::string &intranetServers); /* 25 */
    virtual void cmdStart(const EP_COMMAND &command);                                     /* 26 */
    virtual void cmdReload(const EP_COMMAND &command);                                    /* 27 */
    virtual void cmdStop(const EP_COMMAND &command);                                      /* 28 */

    std::string getPluginName() const { return pluginName; }
    cEventSender *getEventSender() const { return m_eventSender; }
    cProductController *getProductController() const { return m_productController; }
    /* Lists a thread in the thread group (made when there is none yet), so that stopping a
     * started plug-in stops it too; the group never owns it. */
    void addThread(cThread *thread);
    /* Unlists a thread from the thread group (updaters do so when destroyed). */
    void removeThread(cThread *thread);
    /* Builds an event with this product's id and name and hands it to the host. */
    void sendEvent(std::string module, EP_ATTRIBUTE attribute, EP_LEVEL level, EP_TYPE type,
                   std::string message, int messageId, std::string a1, std::string a2,
                   std::string a3, std::string a4, std::string a5, std::string a6,
                   std::string a7, std::string a8);

    /* Run the init script with "start", "restart", "stop" and wait for it. Throw
     * "Failed to start Product. (E00045)", "Failed to restart Product. (E00046)",
     * "Failed to stop Product. (E00047)". */
    void cmd_start();
    void cmd_reload();
    void cmd_stop();
    /* Without lines removes the failed-start log; with lines puts them in its place (mode
     * 0640) through a temporary file beside it, so that the old log stays whole when the
     * new one cannot be written (a full disk). Never throws for the log. */
    void write_last_failed_installation_log(const std::vector<std::string> *lines) const;
    bool waitForProductStart(int seconds);
    bool waitForProductShutdown(int seconds);
    /* Connection settings of the management service from the daemon's configuration file. */
    void SetupSoapClientParam(SoapClientParam *settings);
    /* False after reporting that file no longer has the digest stored under digestKey.
     * The comparison holds the writer lock (CfgWriteLock); when a writer holds it, here or in
     * another process, nothing is compared, m_checkDeferred is set and true returned.
     * When the missing allowLocalConfigChanges key cannot be written to the state file, a
     * failure event says so (once until a write succeeds again) and the check goes on. */
    bool verifyConfig(const char *file, std::string digestKey);
    static void *thread_checkForLocalConfigChanges(void *plugin);
    /* The size of the file in bytes, 0 when it cannot be opened or measured or is no
     * regular file (a directory, a named pipe, a device). Never blocks. */
    static long getFileSize(std::string path);
    static long getFileDate(std::string path);
    /* Local time of t in asctime form, without its line end. */
    std::string TimeT2Str(long t);
    /* Sets name = value in the named section, adding the section or the parameter when
     * missing; with append, an existing value gets the separator and the new value. */
    void AddParamToSection(EP_CONFIGURATION &configuration, const std::string &section,
                           const std::string &name, const std::string &value, bool append,
                           char separator);
    /* Whether the product's management service answers its ping; records the answer as the
     * product's current state. A client that cannot be set up counts as not running. */
    bool isProductRunning();
    /* Hands the console's package date in configuration to the product controller, when
     * the plug-in has one. */
    void setGuiDate(const EP_CONFIGURATION &configuration);

protected:
    std::atomic<bool> m_watcherStop{false};
    /* Set by a check that found the writer lock taken; the watch then checks again a second
     * later instead of at its next turn. Used by the watch's thread only. */
    bool m_checkDeferred = false;
    /* Set once the watch has reported that it could not store allowLocalConfigChanges;
     * cleared when a write succeeds. Used by the watch's thread only. */
    bool m_allowKeyFailureSent = false;
    cEventSender *m_eventSender = nullptr;
    cProductController *m_productController = nullptr;
    CKS_VersionHandler *m_versionHandler = nullptr;
    std::string m_servicePort; /* default port of the product's management service */
    pthread_t m_watcherThread{};
    pthread_attr_t m_watcherAttr{};
    std::string pluginName;
    ExecuteSoapClient *m_soapClient = nullptr;
    SoapClientPalisAlert *m_alertClient = nullptr;
    ExecutePing *m_ping = nullptr;
    ExecuteUpdater *m_updater = nullptr;
    cThreadGroup *m_threads = nullptr;
    bool m_started = false;

    /* Deletes updaters whose threads have ended (all of them with all, ending and joining
     * those still running). */
    void release_updaters(bool all);

private:
    template <class T, class... Args>
    static T *make(const char *part, Args... args);
    /* Runs the init script with the argument; the output lines when it fails. */
    void run_init_script(const char *argument, const char *okMessage, const char *failMessage,
                         const char *failure);

    bool m_watcherJoinable = false;
    /* Commands from several host threads start updaters at the same time: this guards the
     * list, m_updater and the making of the thread group. Never held while an updater is
     * deleted (which waits for its thread). */
    std::mutex m_updatersLock;
    std::vector<ExecuteUpdater *> m_updaters; /* owned */
};

class UnixPalis : public UnixPlugin {
public:
    UnixPalis(const char *hostArgument, const char *pluginName, const char *productName,
              unsigned int productId);
    /* Ends and joins the threads (the updaters too) while this class's overrides (the
     * watcher's check, the event calls of a running updater) still exist. */
    ~UnixPalis() override;

    /* setConfig2(configuration, this, true, true). */
    void setConfig(const EP_CONFIGURATION &configuration) override;
    /* Passes the command on; a failure of "what_else_I_could_do" is dropped. */
    void sendCommand(const EP_COMMAND &command) override;
    /* Reading the configuration back is refused with E00072. */
    void getConfiguration(EP_CONFIGURATION &configuration) override;
    bool verifyConfig() override;

    /* Writes the updater's, the scanning service's and the daemon's configuration files
     * from the console configuration: all three to their ".new" names and synced, a backup
     * of each file the plug-in did not write, then all renamed into place. check runs
     * checkSemantic first, then the daemon's own checks of its lines (cfgCheckDaemonLines,
     * cfgwriter.h); storeMd5 records each file's MD5 in the state file; a non-null
     * plugin then has a running product reload and gets the console's package date. A value
     * holding a control character, a value for the daemon's file that its option's type
     * refuses, a refused check or an unknown product group throws before any file is
     * touched; a failure while writing (a backup that cannot be made included) leaves every
     * old file and no ".new" file. Digests that cannot be stored throw "cannot write file
     * <state file>" once the files are in place and the reload is sent. GUI support is
     * switched on only with a "gui" section. Throws Exception (KS_semantic_exception from
     * the check). */
    static void setConfig2(const EP_CONFIGURATION &configuration, UnixPlugin *plugin, bool check,
                           bool storeMd5);
    /* Refuses settings the product cannot run with: throws the first KS_semantic_exception
     * (E00083 to E00089), code 0. Paths are looked for whole, blanks included. */
    static void checkSemantic(const EP_CONFIGURATION &configuration);
};

#endif
