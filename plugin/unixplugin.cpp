/* The product object, the factory and the exported data of libuxpls. The event sender,
 * product controller, version handler, threads and clients join as they are built; until
 * then the slots answer with the interface's defaults and every command is refused. */
#include "plugin/unixplugin.h"

#include <cstring>
#include <ctime>
#include <typeinfo>

#include "plugin/ks_util.h"

extern "C" {
EnterprisePlugin *plugin = nullptr;
const EP_MODULE_VERSION_INFO module_version_info = {
    "unixplugin", "0.00.000.000", "QVB Unix Plugin", {}};

EnterprisePlugin *PluginFactory(const char *hostArgument, void *pluginName)
{
    UnixPalis *p = new UnixPalis(hostArgument, static_cast<const char *>(pluginName),
                                 UXPLS_PRODUCT_NAME, UXPLS_PRODUCT_ID);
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
}

UnixPlugin::~UnixPlugin()
{
    /* The host may delete an object that a later factory call has replaced; only the one
     * still published may be unpublished. */
    if (plugin == this) plugin = nullptr;
}

void UnixPlugin::setConfig(const EP_CONFIGURATION &) {}

void UnixPlugin::sendCommand(const EP_COMMAND &command)
{
    throw Exception("Command not supported (" + command.name + ")", 0);
}

void UnixPlugin::getVersionInfo(std::vector<EP_VERSION_INFO> &rows)
{
    rows.clear();
}

void UnixPlugin::getLogFileList(std::vector<EP_LOG_FILE> &files)
{
    files.clear();
}

bool UnixPlugin::start()
{
    return true;
}

bool UnixPlugin::stop(unsigned int)
{
    return true;
}

void UnixPlugin::getProductVersion(EP_VERSION_INFO &) {}
void UnixPlugin::getProductStatus(EP_PRODUCT_STATUS &) {}

void UnixPlugin::getModuleStatus(std::vector<EP_MODULE_STATUS> &rows)
{
    rows.clear();
}

void UnixPlugin::uninstallProduct(const EP_CONFIGURATION &) {}
void UnixPlugin::updateProduct(const std::string &) {}

void UnixPlugin::SendEvent(std::string, int, EP_ATTRIBUTE, EP_LEVEL, int, std::string,
                           std::string, std::string, std::string, std::string)
{
}

void UnixPlugin::SendStatus(EP_MODULE_ERROR_STATUS status)
{
    forwardStatusChange(status);
}

void UnixPlugin::SendAlert(std::string, int, int, std::string, std::string, std::string,
                           std::string, std::string)
{
}

void UnixPlugin::cmdUpdate(const EP_COMMAND &, const std::string &) {}
void UnixPlugin::cmdStart(const EP_COMMAND &) {}
void UnixPlugin::cmdReload(const EP_COMMAND &) {}
void UnixPlugin::cmdStop(const EP_COMMAND &) {}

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

bool UnixPlugin::isProductRunning()
{
    return false;
}

void UnixPlugin::setGuiDate(const EP_CONFIGURATION &)
{
    /* Nothing to do while the plug-in has no product controller. */
}

/* ---- UnixPalis ---- */

UnixPalis::UnixPalis(const char *hostArgument, const char *pluginName, const char *productName,
                     unsigned int productId)
    : UnixPlugin(hostArgument, pluginName, productName, productId)
{
    m_servicePort = "50358";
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
    return true;
}
