/* The interface between the management console's agent (the host) and libuxpls: the records
 * both sides exchange, the plug-in's exception types, the abstract plug-in class and the
 * library's exports. The host is built apart and compiled against this header alone, so the
 * member order, the types, the enumeration values and the virtual slot order are binding. */
#ifndef PLUGIN_EP_INTERFACE_H
#define PLUGIN_EP_INTERFACE_H

#include <cstdint>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

/* Symbols the host may look up or whose type information it matches against. */
#define EP_EXPORT __attribute__((visibility("default")))

/* ---- enumerations (32-bit; the values are all the plug-in produces or tests) ---- */

enum EP_MODULE_EXECUTION_STATUS : int32_t {
    EP_EXEC_NOT_AVAILABLE = 0,
    EP_EXEC_RUNNING = 1,
    EP_EXEC_NOT_RUNNING = 2,
    EP_EXEC_DISABLED = 3,
    EP_EXEC_NOT_INSTALLED = 4
};

enum EP_MODULE_ERROR_STATUS : int32_t {
    EP_STATUS_OK = 1,             /* every module in its target state, no warning */
    EP_STATUS_STATE_DIFFERS = 2,  /* a module's current state differs from its target */
    EP_STATUS_WARNING = 3         /* release dates differ or the scanner is out of date */
};

enum EP_LEVEL : int32_t {
    EP_LEVEL_UPDATE_FAILED = 1,
    EP_LEVEL_INFO = 2,
    EP_LEVEL_ALERT = 4,
    EP_LEVEL_FAILURE = 5
};

enum EP_TYPE : int32_t {
    EP_TYPE_COMMAND_RUNNER = -1,
    EP_TYPE_START_OK = 1000,
    EP_TYPE_STOP_OK = 1002,
    EP_TYPE_MODULE_VERSIONS = 1006,
    EP_TYPE_COMMAND_FAILED = 1016,
    EP_TYPE_ENGINE_VERSIONS = 1017,
    EP_TYPE_ALERT = 1021
};

enum EP_ATTRIBUTE : int32_t {
    EP_ATTR_NONE = 0,
    EP_ATTR_STILL_RUNNING = 2,
    EP_ATTR_VERSION_REPORT = 7
};

/* ---- records: plain values, copied member by member ---- */

class EP_CONF_PARAM {
public:
    std::string name;
    std::string value;
};

class EP_CONF_SECTION {
public:
    std::vector<EP_CONF_PARAM> params; /* in the order the host sent them */
    std::string name;
};

class EP_CONFIGURATION {
public:
    std::vector<EP_CONF_SECTION> sections;
    std::string name;
};

class EP_COMMAND_PARAM {
public:
    std::string name;
    std::string value;
};

class EP_COMMAND {
public:
    std::vector<EP_COMMAND_PARAM> params;
    std::string name;
};

class EP_VERSION_INFO {
public:
    int32_t productId = 0;
    std::string productName;
    std::string moduleName;
    std::string version;
    std::string description;
    int32_t reserved = 0;
};

class EP_PRODUCT_STATUS {
public:
    EP_MODULE_ERROR_STATUS status = EP_STATUS_OK;
    std::string message;
};

class EP_MODULE_STATUS {
public:
    std::string moduleName;
    EP_MODULE_ERROR_STATUS status = EP_STATUS_OK;
    EP_MODULE_EXECUTION_STATUS executionState = EP_EXEC_NOT_AVAILABLE;
    std::string message;
};

class EP_LOG_FILE {
public:
    std::string name;
    std::string path;
    int32_t size = 0;
    int32_t date = 0;
};

class EP_EVENT {
public:
    int32_t productId;
    std::string productName;
    std::string module;
    EP_LEVEL level;
    EP_TYPE type;
    int32_t reserved;
    time_t time;
    std::string message; /* may hold "%1" to "%5", replaced by arg1 to arg5 */
    int32_t messageId;
    std::string arg1, arg2, arg3, arg4, arg5;
    EP_ATTRIBUTE attribute;
    std::string extra1, extra2, extra3;

    EP_EVENT() : EP_EVENT(0, std::string(), std::string()) {}
    EP_EVENT(int32_t id, const std::string &product, const std::string &mod)
        : productId(id), productName(product), module(mod), level(EP_LEVEL_INFO),
          type(static_cast<EP_TYPE>(0)), reserved(0), time(::time(nullptr)), messageId(0),
          attribute(EP_ATTR_NONE) {}
};

class EP_PRODUCT_INFO {
public:
    int32_t productId = 0;
    std::string productName;
    std::string shortName;
    std::string packageFile;
    std::string secondFile;
};

/* The host's own record for setProductData; the plug-in never looks into it. */
struct EP_PRODUCT_DATA;

/* ---- exceptions ----
 * Defined here in full so that a host that never links the library catches them by type. */

class EP_EXPORT Exception : public std::exception {
public:
    Exception(const char *text, int code) : m_code(code), m_message(text ? text : ""),
                                            m_hostText(text ? text : "") {}
    Exception(const std::string &text, int code) : m_code(code), m_message(text),
                                                   m_hostText(text) {}
    Exception(const Exception &other) = default;
    ~Exception() override {}
    const char *what() const noexcept override { return m_message.c_str(); }
    virtual const char *twhat() const noexcept { return m_hostText.c_str(); }
    int code() const noexcept { return m_code; }

private:
    int32_t m_code;
    std::string m_message;
    std::string m_hostText; /* the host's text type is narrow characters here */
};

/* Thrown only by the configuration check, so the host can tell a refused configuration. */
class EP_EXPORT KS_semantic_exception : public Exception {
public:
    KS_semantic_exception(const char *text, int code) : Exception(text, code) {}
    KS_semantic_exception(const std::string &text, int code) : Exception(text, code) {}
    KS_semantic_exception(const KS_semantic_exception &other) = default;
};

/* ---- the plug-in interface ---- */

typedef void (*EP_EVENT_CALLBACK)(const EP_EVENT &event);
typedef void (*EP_STATUS_CALLBACK)(int productId, EP_MODULE_ERROR_STATUS status);
typedef void (*EP_CONFIG_CHANGED_CALLBACK)(int productId, bool changed);

/* The host calls slots 0 to 20 by position; every failure it sees is a thrown Exception. */
class EnterprisePlugin {
public:
    EnterprisePlugin(const char *name, unsigned int id)
        : productName(name ? name : ""), productId(static_cast<int32_t>(id)) {}
    virtual ~EnterprisePlugin() {}                                             /* 0, 1 */
    virtual void reservedSlot2() {}                                            /* 2 */
    virtual void reservedSlot3() {}                                            /* 3 */
    virtual void setConfig(const EP_CONFIGURATION &configuration) = 0;         /* 4 */
    virtual void sendCommand(const EP_COMMAND &command) = 0;                   /* 5 */
    virtual void getVersionInfo(std::vector<EP_VERSION_INFO> &rows) = 0;       /* 6 */
    virtual void getLogFileList(std::vector<EP_LOG_FILE> &) {}                 /* 7 */
    virtual void onPutFile(const std::string &) {}                             /* 8 */
    virtual bool isAlive() { return true; }                                    /* 9 */
    virtual bool start() { return true; }                                      /* 10 */
    virtual bool stop(unsigned int) { return true; }                           /* 11 */
    virtual void setProductData(const EP_PRODUCT_DATA &, EP_PRODUCT_DATA &) {} /* 12 */
    virtual int getInterfaceVersion() const { return 2500; }                   /* 13 */
    virtual std::string getVendor() const { return "ORMAK"; }                  /* 14 */
    virtual void getProductVersion(EP_VERSION_INFO &row) = 0;                  /* 15 */
    virtual void getConfiguration(EP_CONFIGURATION &configuration) = 0;        /* 16 */
    virtual void getProductStatus(EP_PRODUCT_STATUS &status) = 0;             /* 17 */
    virtual void getModuleStatus(std::vector<EP_MODULE_STATUS> &rows) = 0;    /* 18 */
    virtual void uninstallProduct(const EP_CONFIGURATION &configuration) = 0;  /* 19 */
    virtual void updateProduct(const std::string &intranetServers) = 0;        /* 20 */

    std::string getProductName() const { return productName; }
    int getProductID() const { return productId; }

    /* Each reads its callback at the moment of the call; a null callback drops the notice.
     * The event belongs to the caller and lives only for the call. */
    void forwardEvent(const EP_EVENT &event) const {
        EP_EVENT_CALLBACK cb = eventCallback;
        if (cb) cb(event);
    }
    void forwardStatusChange(EP_MODULE_ERROR_STATUS status) const {
        EP_STATUS_CALLBACK cb = statusCallback;
        if (cb) cb(productId, status);
    }
    void forwardConfigurationChange(bool changed) const {
        EP_CONFIG_CHANGED_CALLBACK cb = configChangedCallback;
        if (cb) cb(productId, changed);
    }

    std::string hostText1; /* the host's; the plug-in never reads or writes them */
    std::string hostText2;
    std::string productName;
    int32_t productId;
    /* Stored by the host after the factory returns; the plug-in never changes them. */
    EP_EVENT_CALLBACK eventCallback = nullptr;
    EP_STATUS_CALLBACK statusCallback = nullptr;
    EP_CONFIG_CHANGED_CALLBACK configChangedCallback = nullptr;
    void *unused1 = nullptr;
    void *unused2 = nullptr;
};

/* ---- exports of libuxpls ---- */

/* module_version_info: three texts, then eleven zero words. */
struct EP_MODULE_VERSION_INFO {
    const char *moduleName;
    const char *version;
    const char *description;
    void *reserved[11];
};

/* Creates a new product object on each call, stores it in `plugin` and returns it; the host
 * deletes it through its virtual destructor. Throws Exception when it cannot be set up. */
typedef EnterprisePlugin *(*EP_PLUGIN_FACTORY)(const char *hostArgument, void *pluginName);

extern "C" {
EP_EXPORT EnterprisePlugin *PluginFactory(const char *hostArgument, void *pluginName);
EP_EXPORT extern EnterprisePlugin *plugin;
EP_EXPORT extern const EP_MODULE_VERSION_INFO module_version_info;
}

#endif
