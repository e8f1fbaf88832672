/* The semantic check of a console configuration, and the daemon's own checks of the lines
 * written for it: settings the product cannot run with are refused before any product file
 * is replaced. */
#include <strings.h>
#include <sys/stat.h>

#include "plugin/cfgconvert.h"
#include "plugin/cfgtypes.h"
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

/* The whole value names the file the product opens, blanks included: a path with a blank
 * is not a command line whose options would follow the first blank. */
static bool pathExists(const std::string &path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

/* The section's first and second path parameters: the first, when present, must exist
 * (an empty value does not), and only then the second, when present. */
static void checkPaths(EP_SECTION_ITER sec, const char *first, const char *firstMissing,
                       const char *second, const char *secondMissing)
{
    for (const char *const *key : {&first, &second}) {
        EP_PARAM_ITER p = productValue(sec, *key);
        if (p == sec->params.end()) return;
        if (!pathExists(p->value))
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

/* One to four dotted decimal numbers below 256, each beginning with a digit, from i on;
 * i is left behind them. */
static bool dottedAddress(const std::string &item, size_t &i)
{
    for (int components = 1;; ++components) {
        size_t start = i;
        unsigned value = 0;
        while (i < item.size() && item[i] >= '0' && item[i] <= '9') {
            value = value * 10 + static_cast<unsigned>(item[i] - '0');
            if (value > 255) return false;
            ++i;
        }
        if (i == start) return false;
        if (i == item.size() || item[i] != '.') return true;
        if (components == 4) return false;
        ++i;
    }
}

/* One client address item as the daemon reads it: an address or a range "a-b" of two,
 * optionally "/" and a mask (dotted, or one or two digits up to 32). */
static bool validAddressItem(const std::string &item)
{
    size_t i = 0;
    if (!dottedAddress(item, i)) return false;
    if (i < item.size() && item[i] == '-' && !dottedAddress(item, ++i)) return false;
    if (i < item.size() && item[i] == '/') {
        ++i;
        if (item.find('.', i) != std::string::npos) {
            if (!dottedAddress(item, i)) return false;
        } else {
            size_t start = i;
            unsigned bits = 0;
            while (i < item.size() && i < start + 2 && item[i] >= '0' && item[i] <= '9')
                bits = bits * 10 + static_cast<unsigned>(item[i++] - '0');
            if (i == start || bits > 32) return false;
        }
    }
    return i == item.size();
}

/* One blocked category item as the daemon reads it: a number of up to three digits from 0
 * to 79, or two such numbers joined by "-" in ascending order. */
static bool validCategoryItem(const std::string &item)
{
    auto number = [](const std::string &s, unsigned &n) {
        if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string::npos)
            return false;
        n = static_cast<unsigned>(std::stoul(s));
        return n <= 79;
    };
    unsigned first = 0, last = 0;
    size_t dash = item.find('-');
    if (dash == std::string::npos) return number(item, first);
    return number(item.substr(0, dash), first) && number(item.substr(dash + 1), last) &&
           first <= last;
}

/* A list that the daemon parses at its start and refuses whole for one bad item (the port
 * lists, the client addresses, the blocked categories) is refused here: every item between
 * the separators must be one the daemon takes. */
static void checkList(const std::string &text, const char *separators, const char *option,
                      bool (*valid)(const std::string &), const char *kind)
{
    size_t start = 0;
    while ((start = text.find_first_not_of(separators, start)) != std::string::npos) {
        size_t end = text.find_first_of(separators, start);
        std::string item = text.substr(start, end == std::string::npos ? end : end - start);
        if (!valid(item))
            refuse((std::string(option) + " holds an invalid " + kind + " entry \"" + item +
                    "\".")
                       .c_str());
        start = end;
    }
}

/* The value the daemon reads for the option from the lines of its file: that of the last
 * line of the option (names without case). False when no line sets it. */
static bool daemonReads(const std::vector<EP_CONF_PARAM> &lines, const char *option,
                        std::string &value)
{
    bool found = false;
    for (const EP_CONF_PARAM &line : lines) {
        if (strcasecmp(line.name.c_str(), option) != 0) continue;
        value = cfgDaemonRead(line.name, line.value);
        found = true;
    }
    return found;
}

void cfgCheckDaemonLines(const std::vector<EP_CONF_PARAM> &lines)
{
    /* The lists as the daemon splits them: the console's ";" is a blank in the file. */
    static const struct {
        const char *option, *separators;
        bool (*valid)(const std::string &);
        const char *kind;
    } lists[] = {
        {"AllowDestinationPorts", " \t\r\n", validPortItem, "port"},
        {"AllowActiveFTPPorts", " \t\r\n", validPortItem, "port"},
        {"AllowedHTTPConnectPorts", " ,\t\r\n", validPortItem, "port"},
        {"AllowClientAddresses", " \t\r\n", validAddressItem, "address"},
        {"BlockCategories", " \t", validCategoryItem, "category"},
    };
    for (const auto &list : lists) {
        std::string text;
        if (daemonReads(lines, list.option, text))
            checkList(text, list.separators, list.option, list.valid, list.kind);
    }

    std::string trickle = cfgDaemonDefault("TrickleDataSize");
    std::string reserve = cfgDaemonDefault("ReserveDataSize");
    daemonReads(lines, "TrickleDataSize", trickle);
    daemonReads(lines, "ReserveDataSize", reserve);
    unsigned long long trickleBytes = 0, reserveBytes = 0;
    if (cfgDaemonNumber("TrickleDataSize", trickle, trickleBytes) &&
        cfgDaemonNumber("ReserveDataSize", reserve, reserveBytes) && trickleBytes >= reserveBytes)
        refuse("TrickleDataSize must be smaller than ReserveDataSize.");

    bool needsCertificate = false;
    for (const char *option : {"GuiSupport", "DBsupport"}) {
        std::string text;
        unsigned long long on = 0;
        if (daemonReads(lines, option, text) && cfgDaemonNumber(option, text, on) && on)
            needsCertificate = true;
    }
    std::string certificate;
    if (needsCertificate &&
        (!daemonReads(lines, "GuiCertFile", certificate) || certificate.empty()))
        refuse("GUI Support and database support need a GuiCertFile.");

    std::string directory;
    if (daemonReads(lines, "TemporaryDir", directory) &&
        (directory.empty() || directory[0] != '/'))
        refuse("TemporaryDir must be an absolute path.");

    /* The daemon reads its access rules at the start and at each reload from a regular
     * file; without one it does not start, and a reload keeps the old configuration. */
    std::string acl;
    struct stat st;
    if (daemonReads(lines, "AclConfigFile", acl) &&
        (acl.empty() || stat(acl.c_str(), &st) != 0 || !S_ISREG(st.st_mode)))
        refuse("AclConfigFile does not name a file.");

    std::string user;
    uid_t uid;
    if (daemonReads(lines, "User", user) && !user.empty() && get_uid(user, uid) != 0)
        refuse(("User " + user + " does not exist.").c_str());
}

void UnixPalis::checkSemantic(const EP_CONFIGURATION &config)
{
    std::string poolSize, prepared;
    for (EP_SECTION_ITER sec = config.sections.begin(); sec != config.sections.end(); ++sec) {
        const auto end = sec->params.end();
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
