/* The semantic check of a console configuration: settings the product cannot run with are
 * refused before any product file is replaced. */
#include "plugin/cfgconvert.h"
#include "plugin/cfgwriter.h"
#include "plugin/ks_util.h"
#include "plugin/unixplugin.h"

static const char kPrefix[] = "Failed to write product configuration. ";

[[noreturn]] static void refuse(const char *text)
{
    throw KS_semantic_exception(std::string(kPrefix) + text, 0);
}

/* The parameter whose line the product goes by: the writer writes a line for every
 * parameter whose lower-cased name is key, and the product takes the last line of an
 * option. section->params.end() when there is none. */
static EP_PARAM_ITER productValue(EP_SECTION_ITER sec, const std::string &key)
{
    EP_PARAM_ITER found = sec->params.end();
    for (EP_PARAM_ITER p = sec->params.begin(); p != sec->params.end(); ++p)
        if (lowerCase(p->name) == key) found = p;
    return found;
}

/* The section's first and second path parameters: the first, when present, must exist
 * (an empty value does not), and only then the second, when present. */
static void checkPaths(EP_SECTION_ITER sec, const char *first, const char *firstMissing,
                       const char *second, const char *secondMissing)
{
    for (const char *const *key : {&first, &second}) {
        EP_PARAM_ITER p = productValue(sec, *key);
        if (p == sec->params.end()) return;
        if (p->value.empty() || !cPathString(p->value).exists())
            refuse(key == &first ? firstMissing : secondMissing);
    }
}

/* The decimal digits at the start of text (no sign, no blanks); 0 without any. Saturates
 * instead of wrapping, so a huge count never compares as a small one. */
static unsigned long long leadingNumber(const std::string &text)
{
    unsigned long long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        unsigned d = static_cast<unsigned>(c - '0');
        n = n > (~0ULL - d) / 10 ? ~0ULL : n * 10 + d;
    }
    return n;
}

/* One port item as the daemon reads it: a decimal port of 0 to 65535, optionally "-" and
 * a second port or nothing ("0-65535" is every port, a single 0 matches nothing). */
static bool validPortItem(const std::string &item)
{
    size_t i = 0;
    for (int part = 0; part < 2; ++part) {
        size_t start = i;
        unsigned long value = 0;
        while (i < item.size() && item[i] >= '0' && item[i] <= '9') {
            value = value * 10 + static_cast<unsigned long>(item[i] - '0');
            if (value > 65535) return false;
            ++i;
        }
        if (i == start) return part == 1 && i == item.size();
        if (part == 0) {
            if (i == item.size()) return true;
            if (item[i] != '-') return false;
            ++i;
        }
    }
    return i == item.size();
}

/* A port list that the daemon would refuse at its start is refused here: every item
 * between the separators must be a port item. */
static void checkPortList(EP_SECTION_ITER sec, const char *key, const char *master,
                          const char *separators, const char *option)
{
    EP_PARAM_ITER p = productValue(sec, key);
    if (p == sec->params.end() || !getMasterCheckbox(sec, master)) return;
    const std::string &text = p->value;
    size_t start = 0;
    while ((start = text.find_first_not_of(separators, start)) != std::string::npos) {
        size_t end = text.find_first_of(separators, start);
        std::string item = text.substr(start, end == std::string::npos ? end : end - start);
        if (!validPortItem(item))
            refuse((std::string(option) + " holds an invalid port entry \"" + item + "\".")
                       .c_str());
        start = end;
    }
}

void UnixPalis::checkSemantic(const EP_CONFIGURATION &config)
{
    std::string poolSize, prepared;
    for (EP_SECTION_ITER sec = config.sections.begin(); sec != config.sections.end(); ++sec) {
        const auto end = sec->params.end();
        checkPortList(sec, "allowdestinationports", "", "; \t\r\n", "AllowDestinationPorts");
        checkPortList(sec, "allowactiveftpport", "useactiveftp", " \t\r\n",
                      "AllowActiveFTPPorts");
        checkPortList(sec, "allowedhttpconnectports", "", " ,\t\r\n",
                      "AllowedHTTPConnectPorts");
        if (sec->name == "extended") {
            EP_PARAM_ITER p = productValue(sec, "scannerpoolsize");
            if (p != end) poolSize += p->value;
        } else if (sec->name == "scan") {
            EP_PARAM_ITER p = productValue(sec, "scan_poolscanners");
            if (p != end) prepared += p->value;
        } else if (sec->name == "gui") {
            if (getMasterCheckbox(sec, "manual_certs")) {
                checkPaths(sec, "guisupp_guicafile", "GUI Support GuiCAFile does not exist! (E00083)",
                           "guisupp_guicertfile",
                           "GUI Support GuiCertFile does not exist! (E00084)");
            } else {
                if (!cPathString(CFG_DEFAULT_CA_FILE).exists())
                    refuse("Default GUI Support GuiCAFile does not exist! The installation "
                           "seams to be damaged. (E00085)");
                if (!cPathString(CFG_DEFAULT_CERT_FILE).exists())
                    refuse("Default GUI Support GuiCertFile does not exist! The installation "
                           "seams to be damaged. (E00086)");
            }
        } else if (sec->name == "dbsupport" && getMasterCheckbox(sec, "dbsupport")) {
            checkPaths(sec, "dbodbcini", "ODBC Ini Path does not exist! (E00088)", "dbodbclib",
                       "ODBC Library Path does not exist! (E00089)");
        }
    }
    unsigned long long pool = leadingNumber(poolSize);
    unsigned long long scanners = leadingNumber(prepared);
    if (pool && scanners && scanners < pool)
        refuse("Scan Prepared Scanners may not be smaller than Extended Settings Scanner Pool "
               "Size. (E00087)");
}
