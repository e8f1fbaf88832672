/* The daemon's value types of the options the writer puts into the daemon's file, checked
 * through the configuration library's grammar. */
#include "plugin/cfgtypes.h"

#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "config/library/config_parser.h"
#include "config/library/pm.h"

namespace {

/* As the daemon registers them; a unit test holds this list against the daemon's own table. */
const CfgDaemonOption kOptions[] = {
    {"HTTPPort", "HostPort", false, 0, 0},
    {"FTPPort", "HostPort", false, 0, 0},
    {"ICAPPort", "HostPort", false, 0, 0},
    {"AllowHTTPSTunnel", "Bool", false, 0, 0},
    {"AllowedHTTPConnectPorts", "String", false, 0, 0},
    {"TemporaryDir", "String", false, 0, 0},
    {"MoveConcerningFilesTo", "String", false, 0, 0},
    {"MaxConnections", "Integer", true, 0, 15000},
    {"AddXForwardedForHeader", "Bool", false, 0, 0},
    {"BlockExtensions", "String", false, 0, 0},
    {"UseActiveFTP", "Bool", false, 0, 0},
    {"AllowActiveFTPPorts", "String", false, 0, 0},
    {"KeepAliveMode", "String", false, 0, 0},
    {"RefreshInterval", "TimeSpan", true, 0, 3600},
    {"RedirectInterval", "TimeSpan", true, 0, 3600},
    {"KeepaliveInterval", "TimeSpan", true, 0, 3600},
    {"KeepaliveDelay", "TimeSpan", true, 0, 600},
    {"TrickleDataSize", "Size", false, 0, 0},
    {"ReserveDataSize", "Size", false, 0, 0},
    {"WorkerPoolSize", "Integer", true, 0, 10000},
    {"ScannerPoolSize", "Integer", true, 0, 250},
    {"AllowClientAddresses", "String", false, 0, 0},
    {"AllowDestinationPorts", "String", false, 0, 0},
    {"AclConfigFile", "String", false, 0, 0},
    {"HTTPProxyServer", "String", false, 0, 0},
    {"HTTPProxyPort", "Integer", true, 0, 65535},
    {"HTTPProxyUsername", "String", false, 0, 0},
    {"HTTPProxyPassword", "String", false, 0, 0},
    {"FTPProxyServer", "String", false, 0, 0},
    {"FTPProxyPort", "Integer", true, 0, 65535},
    {"User", "String", false, 0, 0},
    {"Group", "String", false, 0, 0},
    {"BlockSuspiciousFile", "Bool", false, 0, 0},
    {"HeuristicsMacro", "Bool", false, 0, 0},
    {"HeuristicsLevel", "Integer", true, 0, 3},
    {"DetectADSPY", "Bool", false, 0, 0},
    {"DetectAPPL", "Bool", false, 0, 0},
    {"DetectBDC", "Bool", false, 0, 0},
    {"DetectDIAL", "Bool", false, 0, 0},
    {"DetectGAME", "Bool", false, 0, 0},
    {"DetectHEUR-DBLEXT", "Bool", false, 0, 0},
    {"DetectJOKE", "Bool", false, 0, 0},
    {"DetectPCK", "Bool", false, 0, 0},
    {"DetectPHISH", "Bool", false, 0, 0},
    {"DetectSPR", "Bool", false, 0, 0},
    {"ArchiveScan", "Bool", false, 0, 0},
    {"ArchiveMaxSize", "Size", false, 0, 0},
    {"ArchiveMaxRecursion", "Integer", true, 0, 1000},
    {"ArchiveMaxRatio", "Integer", true, 0, 1000},
    {"BlockEncryptedArchive", "Bool", false, 0, 0},
    {"BlockPartialArchive", "Bool", false, 0, 0},
    {"BlockArchiveBomb", "Bool", false, 0, 0},
    {"LogFile", "String", false, 0, 0},
    {"LogLevel", "Integer", true, 0, 7},
    {"SyslogFacility", "String", false, 0, 0},
    {"EmailTo", "EmailAddress", false, 0, 0},
    {"SNMPSender", "String", false, 0, 0},
    {"SNMPRecipient", "String", false, 0, 0},
    {"SNMPCommunity", "String", false, 0, 0},
    {"GuiSupport", "Bool", false, 0, 0},
    {"GuiCAFile", "String", false, 0, 0},
    {"GuiCertFile", "String", false, 0, 0},
    {"GuiCertPass", "String", false, 0, 0},
    {"BlockCategories", "String", false, 0, 0},
    {"LocalFilter", "Bool", false, 0, 0},
    {"OnlineFilter", "Bool", false, 0, 0},
    {"VYNQFilter", "Bool", false, 0, 0},
    {"UrlCheckLookupServer", "String", false, 0, 0},
    {"UrlcheckSslCert", "String", false, 0, 0},
    {"UrlcheckUser", "String", false, 0, 0},
    {"UrlcheckPassword", "String", false, 0, 0},
    {"DBsupport", "Bool", false, 0, 0},
    {"DBLogCleanRequests", "Bool", false, 0, 0},
    {"ScannerListenAddress", "String", false, 0, 0},
    /* Never written, but read back for the GUI client as the daemon reads them. */
    {"GuiHostname", "String", false, 0, 0},
    {"GuiRandFile", "String", false, 0, 0},
    /* Accepted by the daemon as plain texts without a slot of their own. */
    {"DBodbcIni", "String", false, 0, 0},
    {"DBodbcLib", "String", false, 0, 0},
    {"DBodbcDataSource", "String", false, 0, 0},
    {"DBUpdateDelay", "String", false, 0, 0},
};

std::mutex g_lock;
pm_grammar *g_grammar = nullptr; /* built on first use, kept for the process */

pm_grammar *grammar()
{
    if (g_grammar) return g_grammar;
    pm_grammar *g = pm_grammar_create();
    if (!g) return nullptr;
    for (const CfgDaemonOption &o : kOptions) {
        std::string d = std::string("Type=") + o.type;
        if (o.hasRange)
            d += ";MinRange=" + std::to_string(o.min) + ";MaxRange=" + std::to_string(o.max);
        if (pm_grammar_add_option(g, o.name, d.c_str()) != 0) {
            pm_grammar_free(g);
            return nullptr;
        }
    }
    g_grammar = g;
    return g;
}

/* The option's type object, owned by the grammar. */
pm_type *typeOf(pm_grammar *g, const char *name)
{
    pm_grammarinfo *info = pm_grammar_get_info(g, name);
    return info ? static_cast<pm_type *>(pm_descriptors_get(pm_grammarinfo_get_descriptors(info), 0))
                : nullptr;
}

/* Whether the daemon accepts text for the option and, for a text type, reads want. */
bool readsAs(pm_grammar *g, const CfgDaemonOption &o, const std::string &text,
             const std::string &want)
{
    /* The daemon takes the rest of the line without its outer blanks and tabs. A leading "="
     * is part of the value for the daemon, but readers of the "key = value" form (the
     * plug-in's reader of the other product files) take it for a separator, so such a text
     * goes in quotes. */
    if (!text.empty() && (strchr(" \t=", text.front()) || strchr(" \t", text.back()))) return false;
    void *value = nullptr;
    bool ok = pm_grammar_convert_value(g, o.name, text.c_str(), &value) == 22;
    if (ok && (strcmp(o.type, "String") == 0 || strcmp(o.type, "EmailAddress") == 0)) ok = value && want == static_cast<const char *>(value);
    if (value) {
        pm_type *t = typeOf(g, o.name);
        if (t) pm_type_free_value(t, value);
    }
    return ok;
}

std::string escaped(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

} // namespace

const CfgDaemonOption *cfgDaemonOptions(size_t &count)
{
    count = sizeof kOptions / sizeof kOptions[0];
    return kOptions;
}

bool cfgDaemonText(const std::string &key, const std::string &value, std::string &text)
{
    const CfgDaemonOption *option = nullptr;
    for (const CfgDaemonOption &o : kOptions)
        if (strcasecmp(o.name, key.c_str()) == 0) option = &o;
    if (!option) return false;
    try {
        std::lock_guard<std::mutex> hold(g_lock);
        pm_grammar *g = grammar();
        if (!g) return false;
        const bool isText =
            strcmp(option->type, "String") == 0 || strcmp(option->type, "EmailAddress") == 0;
        std::string plain = value;
        if (!isText) {
            /* Outer blanks of a number, size or switch are dropped by the daemon anyway. */
            size_t b = plain.find_first_not_of(" \t");
            plain = b == std::string::npos ? "" : plain.substr(b, plain.find_last_not_of(" \t") + 1 - b);
        }
        const std::string candidates[] = {plain, escaped(value), "\"" + escaped(value) + "\""};
        for (const std::string &c : candidates) {
            if (key.size() + 1 + c.size() > PM_MAX_LINE_LENGTH) continue;
            if (readsAs(g, *option, c, value)) {
                text = c;
                return true;
            }
        }
    } catch (...) {
        /* memory ran out: nothing is written */
    }
    return false;
}

std::string cfgDaemonRead(const std::string &key, const std::string &text)
{
    const CfgDaemonOption *option = nullptr;
    for (const CfgDaemonOption &o : kOptions)
        if (strcasecmp(o.name, key.c_str()) == 0) option = &o;
    if (!option ||
        (strcmp(option->type, "String") != 0 && strcmp(option->type, "EmailAddress") != 0))
        return text;
    /* The daemon takes the rest of the line without its outer blanks and tabs. */
    size_t b = text.find_first_not_of(" \t");
    const std::string line =
        b == std::string::npos ? "" : text.substr(b, text.find_last_not_of(" \t") + 1 - b);
    std::string read = text;
    try {
        std::lock_guard<std::mutex> hold(g_lock);
        pm_grammar *g = grammar();
        void *value = nullptr;
        if (g && pm_grammar_convert_value(g, option->name, line.c_str(), &value) == 22 && value)
            read = static_cast<const char *>(value);
        if (value) {
            pm_type *t = typeOf(g, option->name);
            if (t) pm_type_free_value(t, value);
        }
    } catch (...) {
        /* memory ran out: the text as it stands */
    }
    return read;
}

const char *cfgDaemonDefault(const std::string &key)
{
    static const struct {
        const char *name, *value;
    } defaults[] = {{"TrickleDataSize", "1"}, {"ReserveDataSize", "1024"}};
    for (const auto &d : defaults)
        if (strcasecmp(d.name, key.c_str()) == 0) return d.value;
    return nullptr;
}

bool cfgDaemonNumber(const std::string &key, const std::string &text, unsigned long long &number)
{
    const CfgDaemonOption *option = nullptr;
    for (const CfgDaemonOption &o : kOptions)
        if (strcasecmp(o.name, key.c_str()) == 0) option = &o;
    if (!option) return false;
    const bool isBool = strcmp(option->type, "Bool") == 0;
    if (!isBool && strcmp(option->type, "Size") != 0) return false;
    size_t b = text.find_first_not_of(" \t");
    const std::string line =
        b == std::string::npos ? "" : text.substr(b, text.find_last_not_of(" \t") + 1 - b);
    bool ok = false;
    try {
        std::lock_guard<std::mutex> hold(g_lock);
        pm_grammar *g = grammar();
        void *value = nullptr;
        if (g && pm_grammar_convert_value(g, option->name, line.c_str(), &value) == 22 && value) {
            /* The library's forms: one byte for a Bool, 64 bits for a Size. */
            if (isBool) {
                number = *static_cast<const unsigned char *>(value) != 0;
            } else {
                uint64_t bytes;
                memcpy(&bytes, value, sizeof bytes);
                number = bytes;
            }
            ok = true;
        }
        if (value) {
            pm_type *t = typeOf(g, option->name);
            if (t) pm_type_free_value(t, value);
        }
    } catch (...) {
        /* memory ran out: no number */
    }
    return ok;
}
