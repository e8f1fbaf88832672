/* The daemon's option catalogue and its registration with the configuration library's grammar. */
#include "daemon/core/config_catalogue.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* id, name, type, default, has_range, min, max, ByteStatus */
static const ConfigCatalogueEntry catalogue[] = {
    {0, "NetworkConfiguration", CONFIG_TYPE_INTEGER, "-1", 1, -1, 3, 3},
    {1, "HTTPPort", CONFIG_TYPE_HOSTPORT, NULL, 0, 0, 0, 0},
    {2, "FTPPort", CONFIG_TYPE_HOSTPORT, NULL, 0, 0, 0, 0},
    {3, "ICAPPort", CONFIG_TYPE_HOSTPORT, NULL, 0, 0, 0, 0},
    {4, "HTTPProxyServer", CONFIG_TYPE_STRING, NULL, 0, 0, 0, 0},
    {5, "HTTPProxyPort", CONFIG_TYPE_INTEGER, "3128", 1, 0, 65535, 0},
    {6, "FTPProxyServer", CONFIG_TYPE_STRING, NULL, 0, 0, 0, 0},
    {7, "FTPProxyPort", CONFIG_TYPE_INTEGER, "21", 1, 0, 65535, 0},
    {8, "HTTPProxyUsername", CONFIG_TYPE_STRING, NULL, 0, 0, 0, 0},
    {9, "HTTPProxyPassword", CONFIG_TYPE_STRING, NULL, 0, 0, 0, 0},
    {10, "FTPProxyUsername", CONFIG_TYPE_STRING, NULL, 0, 0, 0, 0},
    {11, "FTPProxyPassword", CONFIG_TYPE_STRING, NULL, 0, 0, 0, 0},
    {12, "FTPDefaultServer", CONFIG_TYPE_HOSTPORT, NULL, 0, 0, 0, 0},
    {13, "MaxConnections", CONFIG_TYPE_INTEGER, "1024", 1, 0, 15000, 0},
    {14, "MemoryCacheSize", CONFIG_TYPE_SIZE, "10240", 0, 0, 0, 2},
    {15, "KeepaliveInterval", CONFIG_TYPE_TIMESPAN, "30", 1, 0, 3600, 4},
    {16, "KeepAliveMode", CONFIG_TYPE_STRING, NULL, 0, 0, 0, 4},
    {17, "KeepaliveDelay", CONFIG_TYPE_TIMESPAN, "0", 1, 0, 600, 0},
    {18, "SendProgress", CONFIG_TYPE_BOOL, "1", 0, 0, 0, 2},
    {19, "RefreshInterval", CONFIG_TYPE_TIMESPAN, "0", 1, 0, 3600, 4},
    {20, "RedirectInterval", CONFIG_TYPE_TIMESPAN, "0", 1, 0, 3600, 4},
    {21, "RefreshDelay", CONFIG_TYPE_TIMESPAN, "3", 1, 0, 600, 0},
    {22, "RefreshTimeout", CONFIG_TYPE_TIMESPAN, "30", 1, 0, 3600, 0},
    {23, "ProgressUseRedirect", CONFIG_TYPE_BOOL, "1", 0, 0, 0, 2},
    {24, "ProgressAutoSend", CONFIG_TYPE_BOOL, "0", 0, 0, 0, 0},
    {25, "ProgressHoldTime", CONFIG_TYPE_TIMESPAN, "1800", 1, 0, 36000, 0},
    {26, "ProgressHoldTimeAfterGetFile", CONFIG_TYPE_TIMESPAN, "0", 1, 0, 7200, 0},
    {27, "ProgressHost", CONFIG_TYPE_HOSTPORT, CONFIG_DEFAULT_PROGRESS_HOST, 0, 0, 0, 0},
    {28, "ProgressFilesizeThreshold", CONFIG_TYPE_SIZE, "20971520", 0, 0, 0, 0},
    {29, "RefreshUserAgents", CONFIG_TYPE_STRING, "Mozilla, Opera", 0, 0, 0, 2},
    {30, "RefreshSkipContentTypes", CONFIG_TYPE_STRING, "text/, image/", 0, 0, 0, 2},
    {31, "RefreshSkipFileExtensions", CONFIG_TYPE_STRING, "htm, html, shtml, css, gif, jpg, jpeg, png, swf, flv", 0, 0, 0, 0},
    {32, "RefreshFileExtensions", CONFIG_TYPE_STRING, "bin, exe, zip, tar, gz, tgz, bz2, tbz2, tbz, rar, arj, lzh, lha, ace, zoo, cab, rpm, deb, iso, img, mdf, nrg, dmg", 0, 0, 0, 2},
    {33, "FTPProgressDisable", CONFIG_TYPE_BOOL, "0", 0, 0, 0, 2},
    {34, "ProgressTopLocation", CONFIG_TYPE_BOOL, "1", 0, 0, 0, 2},
    {35, "User", CONFIG_TYPE_STRING, "nobody", 0, 0, 0, 0},
    {36, "Group", CONFIG_TYPE_STRING, "quellor", 0, 0, 0, 0},
    {37, "LogFile", CONFIG_TYPE_STRING, NULL, 0, 0, 0, 0},
    {38, "LogLevel", CONFIG_TYPE_INTEGER, "4", 1, 0, 7, 0},
    {39, "DebugLevel", CONFIG_TYPE_INTEGER, "4", 1, 0, 7, 0},
    {40, "EmailTo", CONFIG_TYPE_EMAIL, NULL, 0, 0, 0, 0},
    {41, "NotificationProcess", CONFIG_TYPE_BOOL, "1", 0, 0, 0, 2},
    {42, "ClientTimeout", CONFIG_TYPE_TIMESPAN, "60", 1, 0, 600, 0},
    {43, "ServerTimeout", CONFIG_TYPE_TIMESPAN, "120", 1, 0, 600, 0},
    {44, "QuellorDir", CONFIG_TYPE_STRING, "/usr/lib/Quellor/palisar", 0, 0, 0, 2},
    {45, "TemporaryDir", CONFIG_TYPE_STRING, "/var/tmp/", 0, 0, 0, 0},
    {46, "TemplateDir", CONFIG_TYPE_STRING, "templates", 0, 0, 0, 0},
    {47, "CacheDir", CONFIG_TYPE_STRING, "/var/cache/palisar", 0, 0, 0, 0},
    {48, "ArchiveScan", CONFIG_TYPE_BOOL, "1", 0, 0, 0, 0},
    {49, "ArchiveMaxSize", CONFIG_TYPE_SIZE, "2147483648", 0, 0, 0, 0},
    {50, "ArchiveMaxRatio", CONFIG_TYPE_INTEGER, "150", 1, 0, 1000, 0},
    {51, "ArchiveMaxRecursion", CONFIG_TYPE_INTEGER, "20", 1, 0, 1000, 0},
    {52, "ScanTimeout", CONFIG_TYPE_TIMESPAN, "3600", 1, 0, 7200, 2},
    {53, "BlockSuspiciousFile", CONFIG_TYPE_BOOL, "1", 0, 0, 0, 0},
    {54, "BlockEncryptedArchive", CONFIG_TYPE_BOOL, "0", 0, 0, 0, 0},
    {55, "BlockPartialArchive", CONFIG_TYPE_BOOL, "0", 0, 0, 0, 0},
    {56, "BlockUnsupportedArchive", CONFIG_TYPE_BOOL, "1", 0, 0, 0, 0},
    {57, "BlockArchiveBomb", CONFIG_TYPE_BOOL, "1", 0, 0, 0, 0},
    {58, "BlockOnError", CONFIG_TYPE_BOOL, "1", 0, 0, 0, 0},
    {59, "BlockExtensions", CONFIG_TYPE_STRING, NULL, 0, 0, 0, 0},
    {60, "MoveConcerningFilesTo", CONFIG_TYPE_STRING, NULL, 0, 0, 0, 0},
    {61, "DNSTTL", CONFIG_TYPE_INTEGER, "300", 0, 0, 0, 2},
    {62, "DNSHelpers", CONFIG_TYPE_INTEGER, "8", 1, 0, 64, 0},
    {63, "AddXForwardedForHeader", CONFIG_TYPE_BOOL, "0", 0, 0, 0, 0},
    {64, "RemoveXForwardedForHeader", CONFIG_TYPE_BOOL, "0", 0, 0, 0, 0},
    {65, "AddViaHeader", CONFIG_TYPE_BOOL, "0", 0, 0, 0, 0},
    {66, "FTPNOOPCommand", CONFIG_TYPE_STRING, NULL, 0, 0, 0, 2},
    {67, "FTPDelayUploadTransferCommand", CONFIG_TYPE_BOOL, "1", 0, 0, 0, 2},
    {68, "FTPUploadTunnel", CONFIG_TYPE_BOOL, "0", 0, 0, 0, 2},
    {69, "ICAPErrorResponseOnBlocked", CONFIG_TYPE_BOOL, "0", 0, 0, 0, 0},
    {70, "AllowClientAddresses", CONFIG_TYPE_STRING, NULL, 0, 0, 0, 2},
    {71, "AllowDestinationPorts", CONFIG_TYPE_STRING, NULL, 0, 0, 0, 2},
    {72, "AllowHTTPSTunnel", CONFIG_TYPE_BOOL, "0", 0, 0, 0, 0},
    {73, "AllowHTTPConnect", CONFIG_TYPE_BOOL, "0", 0, 0, 0, 0},
    {74, "AllowSMTPConnect", CONFIG_TYPE_BOOL, "0", 0, 0, 0, 2},
    {75, "AllowSimpleResponse", CONFIG_TYPE_BOOL, "1", 0, 0, 0, 2},
    {76, "GuiSupport", CONFIG_TYPE_BOOL, "0", 0, 0, 0, 0},
    {77, "GuiHostname", CONFIG_TYPE_STRING, "127.0.0.1", 0, 0, 0, 0},
    {78, "GuiCertFile", CONFIG_TYPE_STRING, NULL, 0, 0, 0, 0},
    {79, "GuiCertPass", CONFIG_TYPE_STRING, NULL, 0, 0, 0, 0},
    {80, "GuiCAFile", CONFIG_TYPE_STRING, NULL, 0, 0, 0, 0},
    {81, "GuiRandFile", CONFIG_TYPE_STRING, NULL, 0, 0, 0, 0},
    {82, "ConfigFile", CONFIG_TYPE_STRING, NULL, 0, 0, 0, 2},
    {83, "DaemonMode", CONFIG_TYPE_INTEGER, "3", 1, 0, 3, 2},
    {84, "DebugMode", CONFIG_TYPE_BOOL, "0", 0, 0, 0, 2},
    {85, "ForbiddenUserAgents", CONFIG_TYPE_STRING, NULL, 0, 0, 0, 0},
    {86, "OpenMax", CONFIG_TYPE_INTEGER, "0", 1, 0, 2147483647, 0},
    {87, "AllowedHttpConnectPorts", CONFIG_TYPE_STRING, "443, 563", 0, 0, 0, 0},
    {88, "CheckHttpsHandshake", CONFIG_TYPE_BOOL, "1", 0, 0, 0, 0},
    {89, "UseActiveFtp", CONFIG_TYPE_BOOL, "0", 0, 0, 0, 0},
    {90, "AllowActiveFtpPorts", CONFIG_TYPE_STRING, NULL, 0, 0, 0, 0},
    {91, "AclConfigFile", CONFIG_TYPE_STRING, NULL, 0, 0, 0, 0},
    {92, "HeuristicsMacro", CONFIG_TYPE_BOOL, "1", 0, 0, 0, 0},
    {93, "HeuristicsLevel", CONFIG_TYPE_INTEGER, "2", 1, 0, 3, 0},
    {94, "WSKeyFile", CONFIG_TYPE_STRING, "/usr/lib/Quellor/palisar/wskeyfile", 0, 0, 0, 2},
    {96, "BlockCategories", CONFIG_TYPE_STRING, NULL, 0, 0, 0, 4},
    {97, "WSInitServer", CONFIG_TYPE_HOSTPORT, CONFIG_DEFAULT_WS_INIT_SERVER, 0, 0, 0, 0},
    {98, "BlockOnFilteringError", CONFIG_TYPE_BOOL, "1", 0, 0, 0, 2},
    {99, "DetectADSPY", CONFIG_TYPE_BOOL, "1", 0, 0, 0, 0},
    {100, "DetectAPPL", CONFIG_TYPE_BOOL, "0", 0, 0, 0, 0},
    {101, "DetectBDC", CONFIG_TYPE_BOOL, "1", 0, 0, 0, 0},
    {102, "DetectDIAL", CONFIG_TYPE_BOOL, "1", 0, 0, 0, 0},
    {103, "DetectGAME", CONFIG_TYPE_BOOL, "0", 0, 0, 0, 0},
    {104, "DetectHEUR-DBLEXT", CONFIG_TYPE_BOOL, "1", 0, 0, 0, 0},
    {105, "DetectJOKE", CONFIG_TYPE_BOOL, "0", 0, 0, 0, 0},
    {106, "DetectPCK", CONFIG_TYPE_BOOL, "0", 0, 0, 0, 0},
    {107, "DetectPHISH", CONFIG_TYPE_BOOL, "1", 0, 0, 0, 0},
    {108, "DetectSPR", CONFIG_TYPE_BOOL, "0", 0, 0, 0, 0},
    {109, "TrickleDataSize", CONFIG_TYPE_SIZE, "1", 0, 0, 0, 4},
    {110, "ReserveDataSize", CONFIG_TYPE_SIZE, "1024", 0, 0, 0, 4},
    {111, "WorkerPoolSize", CONFIG_TYPE_INTEGER, "0", 1, 0, 10000, 0},
    {112, "ScannerPoolSize", CONFIG_TYPE_INTEGER, "100", 1, 0, 250, 0},
    {113, "UrlCheckDatFiles", CONFIG_TYPE_STRING, "/usr/lib/Quellor/palisar", 0, 0, 0, 2},
    {114, "LocalFilter", CONFIG_TYPE_BOOL, "1", 0, 0, 0, 0},
    {115, "VynqFilter", CONFIG_TYPE_BOOL, "0", 0, 0, 0, 2},
    {116, "OnlineFilter", CONFIG_TYPE_BOOL, "1", 0, 0, 0, 0},
    {117, "UrlcheckLookupServer", CONFIG_TYPE_STRING, CONFIG_DEFAULT_URLCHECK_SERVERS, 0, 0, 0, 2},
    {118, "UrlcheckUser", CONFIG_TYPE_STRING, NULL, 0, 0, 0, 2},
    {119, "UrlcheckPassword", CONFIG_TYPE_STRING, NULL, 0, 0, 0, 2},
    {120, "UrlcheckSslCert", CONFIG_TYPE_STRING, "/usr/lib/Quellor/palisar/ormak_ca.crt", 0, 0, 0, 2},
    {121, "ScannerListenAddress", CONFIG_TYPE_STRING, "/var/run/kspalisar/scanner", 0, 0, 0, 0},
    {122, "SNMPRecipient", CONFIG_TYPE_STRING, NULL, 0, 0, 0, 0},
    {123, "SNMPSender", CONFIG_TYPE_STRING, "127.0.0.1", 0, 0, 0, 0},
    {124, "SNMPCommunity", CONFIG_TYPE_STRING, "Ormak", 0, 0, 0, 0},
    {125, "DBSupport", CONFIG_TYPE_BOOL, "0", 0, 0, 0, 0},
    {126, "DBLogCleanRequests", CONFIG_TYPE_BOOL, "0", 0, 0, 0, 0},
    {127, "DetectAllTypes", CONFIG_TYPE_BOOL, "0", 0, 0, 0, 0},
    {128, "SyslogFacility", CONFIG_TYPE_STRING, "user", 0, 0, 0, 0},
    {129, "AddIcapDateHeader", CONFIG_TYPE_BOOL, "0", 0, 0, 0, 2},
    {130, "AddIcapPreviewHeader", CONFIG_TYPE_BOOL, "0", 0, 0, 0, 2},
};

// Derived from the array, so adding or removing a row needs no count to be kept by hand. The
// present rows run from 0 to 94 and from 96 to 130, which makes 130 rows for the 131 slots of
// CONFIG_TABLE_SIZE.
static const size_t catalogue_count = sizeof(catalogue) / sizeof(catalogue[0]);

/* Grammar entries without a slot: the deprecated WsBlockCategories and
 * BlockSuspiciousArchive (mapped onto options after loading) and four options that
 * older files carry and that are accepted but never read. */
typedef struct ExtraEntry {
    // Matched without regard to case by find_extra, but passed to the grammar and the default set
    // in the spelling given here.
    const char *name;
    int type;
    // Default as configuration text, converted by the grammar when registered. NULL still puts the
    // name into the default set, only without a value, unless plain is set.
    const char *def;
    // Copied unchanged into the ByteStatus part of the descriptor; ignored for plain entries.
    int byte_status;
    int plain;          /* descriptor "Type=String" alone, not in the default set */
} ExtraEntry;

// The order matters: register_extras works on index ranges, and DEPRECATED_EXTRAS marks where the
// second range starts. A new deprecated entry belongs before DBodbcDataSource and needs that
// constant raised; an accepted but unread one can simply go at the end.
static const ExtraEntry extras[] = {
    {"WsBlockCategories", CONFIG_TYPE_STRING, NULL, 3, 0},
    {"BlockSuspiciousArchive", CONFIG_TYPE_BOOL, "1", 3, 0},
    {"DBodbcDataSource", CONFIG_TYPE_STRING, "Palisar", 0, 0},
    {"DBUpdateDelay", CONFIG_TYPE_STRING, "1h", 0, 0},
    {"DBodbcIni", CONFIG_TYPE_STRING, NULL, 0, 1},
    {"DBodbcLib", CONFIG_TYPE_STRING, NULL, 0, 1},
};

// Held as ids so that the spelling of each name stays in the catalogue alone. Every id listed here
// must have a catalogue row, because config_catalogue_is_secret uses the looked-up row without
// testing it for NULL.
static const int secret_ids[] = {CONFIG_HTTP_PROXY_PASSWORD, CONFIG_FTP_PROXY_PASSWORD,
                                 CONFIG_GUI_CERT_PASS, CONFIG_URLCHECK_PASSWORD};

// Finds the row by computing its index instead of searching. The result points into the static
// table, so the caller never frees it, and it is NULL for an id without a row.
const ConfigCatalogueEntry *config_catalogue_entry(int id)
{
    // Rejects negative ids before the cast to size_t, and also the derived ids 131 and 132, which
    // have no row of their own.
    if (id < 0 || id >= CONFIG_TABLE_SIZE)
        return NULL;
    /* The table is in id order with one gap (95). */
    size_t i = (size_t)id < 95 ? (size_t)id : (size_t)id - 1;
    // Comparing the stored id is what catches the gap: 95 maps to index 94, whose row has id 94,
    // so the answer is NULL, while 96 maps to index 95 and matches. The same test turns a
    // misplaced row into NULL instead of returning the wrong option.
    if (i >= catalogue_count || catalogue[i].id != id)
        return NULL;
    return &catalogue[i];
}

// Searches the rows one after the other, ignoring case, so "httpport" finds HTTPPort. The names in
// extras are not covered; for them the answer is NULL, as it is for a NULL name.
const ConfigCatalogueEntry *config_catalogue_find(const char *name)
{
    if (name == NULL)
        return NULL;
    for (size_t i = 0; i < catalogue_count; i++)
        if (strcasecmp(catalogue[i].name, name) == 0)
            return &catalogue[i];
    return NULL;
}

// Gives direct access to the static rows, in id order. The position equals the id only below 95;
// from 96 on it is one less, so callers should read the id field instead of counting. count may be
// NULL when the number is not wanted.
const ConfigCatalogueEntry *config_catalogue_entries(size_t *count)
{
    if (count != NULL)
        *count = catalogue_count;
    return catalogue;
}

// Builds the descriptor text that the grammar takes for one option. HTTPProxyPort, for example,
// becomes Type=Integer;CPList="";ByteStatus=0;MinRange=0;MaxRange=65535. The type must be one that
// config_type_name knows, since its result goes straight into the format. Returns 0, or -1 when
// buf is too small, in which case its content must not be used.
static int format_descriptor(int type, int byte_status, int has_range, int32_t min, int32_t max,
                             char *buf, size_t size)
{
    int n = snprintf(buf, size, "Type=%s;CPList=\"%s\";ByteStatus=%d", config_type_name(type),
                     "", byte_status);
    // snprintf returns the length the full text would need, so a value equal to size already means
    // that the last character was cut off to make room for the terminator.
    if (n < 0 || (size_t)n >= size)
        return -1;
    // Rows without a range carry 0 and 0 as placeholders, as DNSTTL does. Writing those out would
    // declare a range that admits nothing but 0, so the two parts are left out altogether.
    if (has_range) {
        // Continues at the terminator of the first part, with only the remaining space as the
        // limit. NetworkConfiguration gets ;MinRange=-1;MaxRange=3 appended here.
        int m = snprintf(buf + n, size - (size_t)n, ";MinRange=%d;MaxRange=%d", (int)min,
                         (int)max);
        if (m < 0 || (size_t)m >= size - (size_t)n)
            return -1;
    }
    return 0;
}

// Unpacks a catalogue row for format_descriptor. A size of 0 needs no check of its own, because
// any text is then too long and the result is -1.
int config_catalogue_descriptor(const ConfigCatalogueEntry *entry, char *buf, size_t size)
{
    if (entry == NULL || buf == NULL)
        return -1;
    return format_descriptor(entry->type, entry->byte_status, entry->has_range, entry->min,
                             entry->max, buf, size);
}

/* Converts def with the option's grammar type and adds it (or no value) to the
 * default set. 0 or -1. */
static int register_default(pm_grammar *grammar, pm_defaults *defaults, const char *name,
                            int type, const char *def)
{
    // Stays NULL for an option without default, which is then added to the set by name only.
    void *value = NULL;
    if (def != NULL) {
        /* The type object only proves that the library knows the type name. */
        pm_type *probe = pm_type_create(config_type_name(type));
        if (probe == NULL)
            return -1;
        pm_type_free(probe);
        // Here 22 is the result that counts as success, so the usual test against 0 would be
        // wrong. The conversion goes by option name, which is why the callers in this module that
        // add options do so before they register the default.
        if (pm_grammar_convert_value(grammar, name, def, &value) != 22)
            return -1;
    }
    // Until the set has accepted the value it still belongs to this function, which therefore has
    // to release it when the add fails.
    if (pm_defaults_add(defaults, name, value) != 0) {
        if (value != NULL) {
            // The value was made by the grammar's type for this name, so it is released through
            // that same type object, read as the first descriptor of the option. The probe above
            // cannot serve, as it is already freed.
            pm_grammarinfo *info = pm_grammar_get_info(grammar, name);
            pm_type *type_object =
                (pm_type *)pm_descriptors_get(pm_grammarinfo_get_descriptors(info), 0);
            pm_type_free_value(type_object, value);
        }
        return -1;
    }
    return 0;
}

/* The extra entries first to first + count: the deprecated ones (status bits 3) lead
 * the list, the four accepted but never read follow. */
static const size_t DEPRECATED_EXTRAS = 2;
static const size_t EXTRAS_COUNT = sizeof extras / sizeof extras[0];

// Also returns plain entries, which have no place in the default set, so the caller has to look at
// the plain field itself.
static const ExtraEntry *find_extra(const char *name)
{
    for (size_t i = 0; i < EXTRAS_COUNT; i++)
        if (strcasecmp(extras[i].name, name) == 0)
            return &extras[i];
    return NULL;
}

// Registers extras[first] up to, but not including, extras[first + count]; the caller keeps that
// range within EXTRAS_COUNT. It stops at the first failure and does not take back the entries
// already added, so after -1 both the grammar and the default set may be partly filled.
static int register_extras(pm_grammar *grammar, pm_defaults *defaults, size_t first,
                           size_t count)
{
    char descriptor[1024];
    if (grammar == NULL || defaults == NULL)
        return -1;
    for (size_t i = first; i < first + count; i++) {
        const ExtraEntry *e = &extras[i];
        // These entries skip format_descriptor and register_default: the grammar learns the name,
        // but the default set gets no entry for it, not even an empty one.
        if (e->plain) {
            if (pm_grammar_add_option(grammar, e->name, "Type=String") != 0)
                return -1;
            continue;
        }
        // The zeros stand for no range, so WsBlockCategories yields
        // Type=String;CPList="";ByteStatus=3 and nothing more.
        if (format_descriptor(e->type, e->byte_status, 0, 0, 0, descriptor, sizeof descriptor) !=
            0)
            return -1;
        if (pm_grammar_add_option(grammar, e->name, descriptor) != 0)
            return -1;
        if (register_default(grammar, defaults, e->name, e->type, e->def) != 0)
            return -1;
    }
    return 0;
}

// Registers the default of a single option, looking in the catalogue first and then among the
// extras. It does not add the option to the grammar; that must have happened before, or the
// default text cannot be converted. The name may be in any case, as the table's own spelling is
// what gets stored. Returns -1 for an unknown name.
int config_catalogue_register_default(pm_grammar *grammar, pm_defaults *defaults,
                                      const char *name)
{
    if (grammar == NULL || defaults == NULL || name == NULL)
        return -1;
    const ConfigCatalogueEntry *entry = config_catalogue_find(name);
    if (entry != NULL)
        return register_default(grammar, defaults, entry->name, entry->type, entry->def);
    const ExtraEntry *extra = find_extra(name);
    // A plain entry is refused like an unknown name, which keeps this function in step with
    // register_extras, where such entries get no default either.
    if (extra == NULL || extra->plain)
        return -1;
    return register_default(grammar, defaults, extra->name, extra->type, extra->def);
}

// Covers indexes 0 and 1 of extras.
int config_catalogue_register_deprecated(pm_grammar *grammar, pm_defaults *defaults)
{
    return register_extras(grammar, defaults, 0, DEPRECATED_EXTRAS);
}

// Covers the rest of extras, at present indexes 2 to 5: two with a default and two plain ones.
int config_catalogue_register_unread(pm_grammar *grammar, pm_defaults *defaults)
{
    return register_extras(grammar, defaults, DEPRECATED_EXTRAS,
                           EXTRAS_COUNT - DEPRECATED_EXTRAS);
}

// Adds the words of the access-control language to a grammar. No default set is involved, since
// these words have no default values. Unlike the other register functions it hands back the
// library's own non-zero code when an entry is refused, so callers should test for non-zero and
// not for -1. Words added before the failure stay in the grammar.
int config_catalogue_register_acl_words(pm_grammar *grammar)
{
    static const struct {
        const char *name;
        const char *descriptor;
        int kind;    /* grammar entry kind: 1 option (a value type), 3 action */
    } words[] = {
        {"allow", "Type=Action", 3},
        {"deny", "Type=Action", 3},
        {"tunnel", "Type=Action", 3},
        {"browser", "Type=RegularExpression", 1},
        {"dstdomain_regexp", "Type=RegularExpression", 1},
        {"dsturi_regexp", "Type=RegularExpression", 1},
        {"req_mime_type", "Type=RegularExpression", 1},
        {"rep_mime_type", "Type=RegularExpression", 1},
        {"src", "Type=IPRangeList", 1},
        {"port", "Type=PortList", 1},
        {"dstdomain", "Type=DstDomain", 1},
        {"dsturi", "Type=StringList", 1},
    };
    if (grammar == NULL)
        return -1;
    for (const auto &w : words) {
        int rc = pm_grammar_add_entry(grammar, w.name, w.descriptor, w.kind);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Registers the whole catalogue and then the extras, each option with its descriptor first and its
// default second. The first failure ends the work with -1 and nothing is undone, so the caller has
// to discard a partly filled grammar and default set, releasing the values with
// config_catalogue_free_defaults while the grammar still exists.
int config_catalogue_register(pm_grammar *grammar, pm_defaults *defaults)
{
    // Reused for each row, so it holds only the descriptor of the option being added.
    char descriptor[1024];

    if (grammar == NULL || defaults == NULL)
        return -1;
    for (size_t i = 0; i < catalogue_count; i++) {
        const ConfigCatalogueEntry *e = &catalogue[i];
        if (config_catalogue_descriptor(e, descriptor, sizeof descriptor) != 0)
            return -1;
        if (pm_grammar_add_option(grammar, e->name, descriptor) != 0)
            return -1;
        if (register_default(grammar, defaults, e->name, e->type, e->def) != 0)
            return -1;
    }
    if (config_catalogue_register_deprecated(grammar, defaults) != 0 ||
        config_catalogue_register_unread(grammar, defaults) != 0)
        return -1;
    return 0;
}

// Releases the values held in the default set but leaves the set and its options in place. It
// needs the grammar to find each value's type, so it must run before the grammar is freed. Options
// without a default are skipped, and a second call finds no values left to release.
void config_catalogue_free_defaults(pm_grammar *grammar, pm_defaults *defaults)
{
    if (grammar == NULL || defaults == NULL)
        return;
    int count = pm_defaults_count(defaults);
    for (int i = 0; i < count; i++) {
        pm_option *option = pm_defaults_get(defaults, i);
        void *value = pm_option_get_value(option);
        if (value == NULL)
            continue;
        // The option itself does not tell how to free its value; the type comes from the grammar
        // entry of the same name, as in register_default.
        pm_grammarinfo *info = pm_grammar_get_info(grammar, pm_option_get_name(option));
        pm_type *type = (pm_type *)pm_descriptors_get(pm_grammarinfo_get_descriptors(info), 0);
        if (type != NULL)
            pm_type_free_value(type, value);
        // Clears the pointer so that neither a later reader of the set nor a repeated call meets a
        // value that has been released.
        pm_option_set_value(option, NULL);
    }
}

// Returns 1 when name is, apart from case, the full name of an option listed in secret_ids, else
// 0. A longer text that merely contains such a name does not match, and a NULL name gives 0.
int config_catalogue_is_secret(const char *name)
{
    if (name == NULL)
        return 0;
    for (size_t i = 0; i < sizeof secret_ids / sizeof secret_ids[0]; i++)
        if (strcasecmp(config_catalogue_entry(secret_ids[i])->name, name) == 0)
            return 1;
    return 0;
}
