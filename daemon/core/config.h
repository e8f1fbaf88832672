/* The daemon's option table: option ids, typed reads and writes by id, load, reload in place and dump. */
#ifndef DAEMON_CORE_CONFIG_H
#define DAEMON_CORE_CONFIG_H

#include <stdint.h>

#include <memory>
#include <string>

#include "support/ksmres.h"

/* The configuration library's callback types (also declared by its pm.h). */
#ifndef PM_CALLBACK_TYPES_DEFINED
#define PM_CALLBACK_TYPES_DEFINED
typedef void (*pm_message_callback)(int severity, unsigned int id, ksmres_args *args);
typedef void (*pm_status_callback)(int status);
#endif

typedef struct PolicyView PolicyView;   /* a request's access-control state (policy_view.h) */

/* Option ids: the slot of each option in the table. 95 and 130 have no option;
 * 131 and 132 are derived values that only the read calls know. */
enum {
    CONFIG_NETWORK_CONFIGURATION = 0,
    CONFIG_HTTP_PORT = 1,
    CONFIG_FTP_PORT = 2,
    CONFIG_ICAP_PORT = 3,
    CONFIG_HTTP_PROXY_SERVER = 4,
    CONFIG_HTTP_PROXY_PORT = 5,
    CONFIG_FTP_PROXY_SERVER = 6,
    CONFIG_FTP_PROXY_PORT = 7,
    CONFIG_HTTP_PROXY_USERNAME = 8,
    CONFIG_HTTP_PROXY_PASSWORD = 9,
    CONFIG_FTP_PROXY_USERNAME = 10,
    CONFIG_FTP_PROXY_PASSWORD = 11,
    CONFIG_FTP_DEFAULT_SERVER = 12,
    CONFIG_MAX_CONNECTIONS = 13,
    CONFIG_MEMORY_CACHE_SIZE = 14,
    CONFIG_KEEPALIVE_INTERVAL = 15,
    CONFIG_KEEPALIVE_MODE = 16,
    CONFIG_KEEPALIVE_DELAY = 17,
    CONFIG_SEND_PROGRESS = 18,
    CONFIG_REFRESH_INTERVAL = 19,
    CONFIG_REDIRECT_INTERVAL = 20,
    CONFIG_REFRESH_DELAY = 21,
    CONFIG_REFRESH_TIMEOUT = 22,
    CONFIG_PROGRESS_USE_REDIRECT = 23,
    CONFIG_PROGRESS_AUTO_SEND = 24,
    CONFIG_PROGRESS_HOLD_TIME = 25,
    CONFIG_PROGRESS_HOLD_TIME_AFTER_GET_FILE = 26,
    CONFIG_PROGRESS_HOST = 27,
    CONFIG_PROGRESS_FILESIZE_THRESHOLD = 28,
    CONFIG_REFRESH_USER_AGENTS = 29,
    CONFIG_REFRESH_SKIP_CONTENT_TYPES = 30,
    CONFIG_REFRESH_SKIP_FILE_EXTENSIONS = 31,
    CONFIG_REFRESH_FILE_EXTENSIONS = 32,
    CONFIG_FTP_PROGRESS_DISABLE = 33,
    CONFIG_PROGRESS_TOP_LOCATION = 34,
    CONFIG_USER = 35,
    CONFIG_GROUP = 36,
    CONFIG_LOG_FILE = 37,
    CONFIG_LOG_LEVEL = 38,
    CONFIG_DEBUG_LEVEL = 39,
    CONFIG_EMAIL_TO = 40,
    CONFIG_NOTIFICATION_PROCESS = 41,
    CONFIG_CLIENT_TIMEOUT = 42,
    CONFIG_SERVER_TIMEOUT = 43,
    CONFIG_QUELLOR_DIR = 44,
    CONFIG_TEMPORARY_DIR = 45,
    CONFIG_TEMPLATE_DIR = 46,
    CONFIG_CACHE_DIR = 47,
    CONFIG_ARCHIVE_SCAN = 48,
    CONFIG_ARCHIVE_MAX_SIZE = 49,
    CONFIG_ARCHIVE_MAX_RATIO = 50,
    CONFIG_ARCHIVE_MAX_RECURSION = 51,
    CONFIG_SCAN_TIMEOUT = 52,
    CONFIG_BLOCK_SUSPICIOUS_FILE = 53,
    CONFIG_BLOCK_ENCRYPTED_ARCHIVE = 54,
    CONFIG_BLOCK_PARTIAL_ARCHIVE = 55,
    CONFIG_BLOCK_UNSUPPORTED_ARCHIVE = 56,
    CONFIG_BLOCK_ARCHIVE_BOMB = 57,
    CONFIG_BLOCK_ON_ERROR = 58,
    CONFIG_BLOCK_EXTENSIONS = 59,
    CONFIG_MOVE_CONCERNING_FILES_TO = 60,
    CONFIG_DNS_TTL = 61,
    CONFIG_DNS_HELPERS = 62,
    CONFIG_ADD_X_FORWARDED_FOR_HEADER = 63,
    CONFIG_REMOVE_X_FORWARDED_FOR_HEADER = 64,
    CONFIG_ADD_VIA_HEADER = 65,
    CONFIG_FTP_NOOP_COMMAND = 66,
    CONFIG_FTP_DELAY_UPLOAD_TRANSFER_COMMAND = 67,
    CONFIG_FTP_UPLOAD_TUNNEL = 68,
    CONFIG_ICAP_ERROR_RESPONSE_ON_BLOCKED = 69,
    CONFIG_ALLOW_CLIENT_ADDRESSES = 70,
    CONFIG_ALLOW_DESTINATION_PORTS = 71,
    CONFIG_ALLOW_HTTPS_TUNNEL = 72,
    CONFIG_ALLOW_HTTP_CONNECT = 73,
    CONFIG_ALLOW_SMTP_CONNECT = 74,
    CONFIG_ALLOW_SIMPLE_RESPONSE = 75,
    CONFIG_GUI_SUPPORT = 76,
    CONFIG_GUI_HOSTNAME = 77,
    CONFIG_GUI_CERT_FILE = 78,
    CONFIG_GUI_CERT_PASS = 79,
    CONFIG_GUI_CA_FILE = 80,
    CONFIG_GUI_RAND_FILE = 81,
    CONFIG_CONFIG_FILE = 82,
    CONFIG_DAEMON_MODE = 83,
    CONFIG_DEBUG_MODE = 84,
    CONFIG_FORBIDDEN_USER_AGENTS = 85,
    CONFIG_OPEN_MAX = 86,
    CONFIG_ALLOWED_HTTP_CONNECT_PORTS = 87,
    CONFIG_CHECK_HTTPS_HANDSHAKE = 88,
    CONFIG_USE_ACTIVE_FTP = 89,
    CONFIG_ALLOW_ACTIVE_FTP_PORTS = 90,
    CONFIG_ACL_CONFIG_FILE = 91,
    CONFIG_HEURISTICS_MACRO = 92,
    CONFIG_HEURISTICS_LEVEL = 93,
    CONFIG_WS_KEY_FILE = 94,
    CONFIG_BLOCK_CATEGORIES = 96,
    CONFIG_WS_INIT_SERVER = 97,
    CONFIG_BLOCK_ON_FILTERING_ERROR = 98,
    CONFIG_DETECT_ADSPY = 99,
    CONFIG_DETECT_APPL = 100,
    CONFIG_DETECT_BDC = 101,
    CONFIG_DETECT_DIAL = 102,
    CONFIG_DETECT_GAME = 103,
    CONFIG_DETECT_HEUR_DBLEXT = 104,
    CONFIG_DETECT_JOKE = 105,
    CONFIG_DETECT_PCK = 106,
    CONFIG_DETECT_PHISH = 107,
    CONFIG_DETECT_SPR = 108,
    CONFIG_TRICKLE_DATA_SIZE = 109,
    CONFIG_RESERVE_DATA_SIZE = 110,
    CONFIG_WORKER_POOL_SIZE = 111,
    CONFIG_SCANNER_POOL_SIZE = 112,
    CONFIG_URL_CHECK_DAT_FILES = 113,
    CONFIG_LOCAL_FILTER = 114,
    CONFIG_VYNQ_FILTER = 115,
    CONFIG_ONLINE_FILTER = 116,
    CONFIG_URLCHECK_LOOKUP_SERVER = 117,
    CONFIG_URLCHECK_USER = 118,
    CONFIG_URLCHECK_PASSWORD = 119,
    CONFIG_URLCHECK_SSL_CERT = 120,
    CONFIG_SCANNER_LISTEN_ADDRESS = 121,
    CONFIG_SNMP_RECIPIENT = 122,
    CONFIG_SNMP_SENDER = 123,
    CONFIG_SNMP_COMMUNITY = 124,
    CONFIG_DB_SUPPORT = 125,
    CONFIG_DB_LOG_CLEAN_REQUESTS = 126,
    CONFIG_DETECT_ALL_TYPES = 127,
    CONFIG_SYSLOG_FACILITY = 128,
    CONFIG_ADD_ICAP_DATE_HEADER = 129,
    CONFIG_ADD_ICAP_PREVIEW_HEADER = 130,

    CONFIG_TABLE_SIZE = 131,        /* slots 0..130 */
    CONFIG_TRICKLE_KEEPALIVE_INTERVAL = 131,   /* derived: KeepaliveInterval in trickle mode */
    CONFIG_TRICKLE_KEEPALIVE_DELAY = 132       /* derived: KeepaliveDelay in trickle mode */
};

/* Option types; config_type_name gives the name the configuration library knows. */
enum {
    CONFIG_TYPE_STRING = 0,        /* held: heap text or none; read: new copy or NULL */
    CONFIG_TYPE_INTEGER = 1,       /* held: int32_t; set: int32_t *; read: const int32_t * */
    CONFIG_TYPE_TIMESPAN = 2,      /* held: int32_t seconds; set: int64_t *; read: const int32_t * */
    CONFIG_TYPE_EMAIL = 3,         /* as String */
    CONFIG_TYPE_SIZE = 4,          /* held: uint64_t bytes; set and read: uint64_t * */
    CONFIG_TYPE_HOSTPORT = 5,      /* held: HostPortValue or none; read: new copy or NULL */
    CONFIG_TYPE_BOOL = 6           /* held: int32_t, 0 = no; set: int32_t *; read: const int32_t * */
};

/* Catalogue messages this module reports (through the error callback or msg_print). */
enum {
    CONFIG_MSG_LOAD_FAILED = 10436,        /* "ERROR: could not load config file {1}" */
    CONFIG_MSG_DUMP = 10947,               /* "{1}" */
    CONFIG_MSG_TRICKLE_RESERVE = 10963,    /* ReserveDataSize must be greater than TrickleDataSize */
    CONFIG_MSG_DEPRECATED = 11027,         /* deprecated option "{1}" found ... */
    CONFIG_MSG_GUI_CERT = 11028,           /* DbSupport requires a certificate file ... */
    CONFIG_MSG_NO_HOST = 11064,            /* Using option {1} without a host will disable it */
    CONFIG_MSG_TEMPDIR_EMPTY = 12015,      /* TemporaryDir can't be empty */
    CONFIG_MSG_TEMPDIR_RELATIVE = 12016,   /* TemporaryDir "{1}" must be an absolute path */
    CONFIG_MSG_NO_OPTIONS = 14502          /* configuration file {1} holds no option */
};

/* Host and port of a HostPort option. A NULL host means no particular host (for a
 * listener: every local address); port 0 counts as no value. */
typedef struct HostPortValue {
    char *host;     /* heap text or NULL */
    int32_t port;
} HostPortValue;

/* Frees a HostPortValue returned by config_get (or released from a ConfigHostPort)
 * and its host; NULL is ignored. */
void config_hostport_free(HostPortValue *value);

/* Error callback of config_load, in the form of the catalogue logging calls:
 * message id, number of (kind, value) argument pairs, then the pairs (kinds as in
 * ksmres.h: 1 int, 2 long, 3 unsigned long, 4 char, 6 text, 8 unsigned int). */
typedef int (*config_error_callback)(int msgid, int nargs, ...);

/* ---- Option objects ----
 * One option value with its name and type. The table owns one per option; the
 * per-request override sets (policy_view.h) own clones. */
typedef struct ConfigOption ConfigOption;

/* A new option without value; NULL for an unknown type or when memory is short. */
ConfigOption *config_option_new(const char *name, int type);

/* Stores value, given in the form config_set takes for the type (see the type enum;
 * NULL stores 0 for numbers and no value for texts and HostPort; an empty text and a
 * HostPort with port 0 also mean no value), releasing the previous value. Setting
 * the very pointer already held does nothing. 0, or -1 when memory is short (the
 * old value then stays). */
int config_option_set(ConfigOption *option, const void *value);

/* The stored value without copying: the text, the HostPortValue, or the address of
 * the stored number; valid until the option is set or destroyed. */
void *config_option_get(const ConfigOption *option);

/* The value in the form config_get returns: a new copy for texts and HostPort
 * values (the caller frees it), the address of the stored number otherwise. */
void *config_option_copy(const ConfigOption *option);

/* Frees a text or HostPortValue and clears the value; numbers become 0. */
void config_option_release(ConfigOption *option);

/* A new option with the same name and type holding a copy of the value; NULL when
 * memory is short. */
ConfigOption *config_option_clone(const ConfigOption *option);

/* Releases the value and frees the option; NULL is ignored. */
void config_option_destroy(ConfigOption *option);

int config_option_type(const ConfigOption *option);
const char *config_option_name(const ConfigOption *option);

/* The stored number of an Integer, TimeSpan, Bool or Size option (a Size above
 * INT64_MAX reads as INT64_MAX); 0 for texts, HostPort values and NULL. */
int64_t config_option_number(const ConfigOption *option);

/* Exchanges the values of two options of the same type. 0, or -1 when the types differ. */
int config_option_swap(ConfigOption *a, ConfigOption *b);

/* The table's option of id, or NULL (no option, nothing loaded). Only for the
 * override code of policy_view.cpp, which runs with the configuration lock held. */
ConfigOption *config_table_option(int id);

/* ---- Loading ---- */

/* Registers the configuration library's callbacks: message (may be NULL) and this
 * module's status callback. Use this, not pm_set_log_callbacks, so that load keeps
 * seeing the library's statuses. Messages naming a password option have the value
 * replaced by "********" before they reach message. Not thread-safe: start-up and
 * reload code only. */
void config_set_message_callback(pm_message_callback message);

/* The status callback registered with the library: keeps status as the last
 * library status. */
void config_status_callback(int status);

/* The last library status (0 after a dump). */
int config_last_status(void);

/* First call: builds the option table from the file at path; 0, or -1 (nothing
 * stays loaded). Later calls reload from path in place: 0; the library's non-zero
 * status or -1 on failure, in which case every option keeps its value. DebugMode
 * and DaemonMode keep their values across reloads. error receives the validation
 * messages (NULL: none). When config_set_message_callback was never called, the
 * status callback is registered here (without message callback). Takes the
 * configuration lock; may block on file I/O. */
int config_load(const char *path, config_error_callback error);

/* The dump-config mode's load: silent first attempt, dump on success, then a load
 * that repeats the library's messages on standard error (msgcat_error_callback).
 * Prints message 10436 on standard error when the final result is negative.
 * 0, or negative on failure; the configuration stays loaded on success. */
int config_load_initial(const char *path);

/* Frees the table and everything loaded; readers must have stopped (values and
 * number pointers handed out before become invalid). */
void config_free(void);

/* Forgets the resolved NetworkConfiguration, which otherwise holds for the process's life,
 * so that tests loading several configurations in one process each start unresolved. */
void config_forget_network_resolution(void);

/* The effective configuration as text (defaults marked with "# "), in a new heap
 * buffer that the caller frees; NULL when nothing is loaded or memory is short.
 * Resets the last library status to 0. */
char *config_dump_text(void);

/* Prints config_dump_text() on standard output as message 10947. 0, or -1. */
int config_dump(void);

/* ---- Reading ----
 * Returns the option's value in the form of its type (see the type enum): texts and
 * HostPortValues as new copies that the caller frees (NULL when unset), numbers as a
 * pointer to the value in force at the time of the call, which the caller does not
 * free and never writes. Number pointers stay valid until config_free, also across
 * reloads (a reload publishes new values; read again to see them). With a view, a
 * value that an access-control rule set for the request wins, and pointers into the
 * view's overrides live as long as the view.
 * Safe answers: before the first load a number option reads as a pointer to 0 and
 * a text or HostPort option as NULL; an id without an option (95, 130, 133 and up,
 * negative) reads as NULL.
 * Special rules: NetworkConfiguration, HTTPPort, the keep-alive intervals (15, 19,
 * 20), BlockCategories with a view, the Detect options, ids 131 and 132.
 * Takes the configuration lock; does not block otherwise. The typed reads below give
 * the same values without casts or type-dependent ownership. */
void *config_get(int id);
void *config_get_for_policy(int id, PolicyView *view);

/* Convenience: the number an Integer, TimeSpan, Size or Bool option reads as under
 * the same rules (0 for texts, unset values and ids without option). */
int64_t config_get_number(int id, PolicyView *view);

/* ---- Typed reads ----
 * The values config_get_for_policy reads (same special rules, same view overrides,
 * same lock), returned by value: the caller owns the result and frees nothing by
 * hand (config_text_dup excepted, by its name). Asking an accessor for an option of
 * another type is a programming error; it reads as the accessor's default ("" or
 * NULL, 0, false, no HostPort value), as does an id without option and every
 * option before the first load. */

/* A String or EmailAddress option; "" when unset (an empty text is no value). */
std::string config_text(int id, PolicyView *view = nullptr);

/* A count that moves on whenever a global value may have changed (a load or reload, a
 * write without view, the release); writes into a policy view leave it. Read without
 * the lock: a caller that keeps something it derived from an option reads the option
 * again only when the count differs from the one it read then. */
unsigned config_changes(void);

/* The same text as a heap copy for structures that own their texts: the caller frees
 * it with free(); NULL when unset or memory is short. BlockCategories with a view
 * keeps config_get_for_policy's distinction: NULL when the request follows the
 * global list, "" when its own list is empty. */
char *config_text_dup(int id, PolicyView *view = nullptr);

/* An Integer or TimeSpan option (seconds), also the derived ids 131 and 132. */
int32_t config_number(int id, PolicyView *view = nullptr);

/* A Size option in bytes. */
uint64_t config_size(int id, PolicyView *view = nullptr);

/* A Bool option. */
bool config_flag(int id, PolicyView *view = nullptr);

/* A HostPort option as an owned HostPortValue (freed when the holder goes); empty
 * (NULL) when unset. */
struct ConfigHostPortDeleter {
    void operator()(HostPortValue *value) const { config_hostport_free(value); }
};
typedef std::unique_ptr<HostPortValue, ConfigHostPortDeleter> ConfigHostPort;
ConfigHostPort config_hostport(int id, PolicyView *view = nullptr);

/* A text read by config_text in the form the C interfaces take: NULL for no value. */
inline const char *config_cstr(const std::string &text)
{
    return text.empty() ? nullptr : text.c_str();
}

/* ---- Writing ----
 * Stores value (the form config_set takes for the option's type, see the type enum;
 * HostPort: a HostPortValue * or NULL to clear) into the table, or with a view into
 * the request's overrides (nothing is stored while no access-control file is loaded,
 * and the result is still 1). Returns 1 when stored or ignored, 0 when refused: a
 * TrickleDataSize not below the effective ReserveDataSize, an id without option, a
 * HostPort value the library does not accept, nothing loaded, or no memory.
 * A changed number publishes a new set of numbers (about 1 KiB kept until
 * config_free), so this is for start-up and rare changes, not per request.
 * Takes the configuration lock. */
int config_set(int id, const void *value);
int config_set_for_policy(int id, const void *value, PolicyView *view);

/* ---- Further operations (for tools and tests; the daemon does not call them) ---- */

/* config_set_for_policy without taking the configuration lock: for a caller that
 * serialises every configuration access itself. */
int config_set_for_policy_unlocked(int id, const void *value, PolicyView *view);

/* The option object in force for a request: the view's override when it holds option
 * id, else the table's option; NULL for an id without option or while nothing is
 * loaded. Without the lock; valid until the next load, config_free or change of view. */
ConfigOption *config_option_for_policy_unlocked(int id, PolicyView *view);

/* Stores a TrickleDataSize given by value under the rule of config_set_for_policy
 * (refused, 0, unless below the effective ReserveDataSize). Takes the lock. */
int config_set_trickle_data_size(uint64_t size, PolicyView *view);

/* 1 when view holds a value for option id that differs from the table's (texts compared
 * exactly, HostPort values by host and port, a missing value differing from any), else
 * 0; 0 also for a NULL view and an id without option. Takes the lock. */
int config_view_changes(int id, PolicyView *view);

/* NetworkConfiguration as config_get reads it (resolved once for the process), and a
 * Detect option (99 to 108) as config_get reads it (1 while DetectAllTypes is on), as
 * numbers and without the lock. Before the first load both read 0; another id than a
 * Detect option reads -1. */
int32_t config_network_configuration_unlocked(void);
int32_t config_detect_unlocked(int id);

/* Logs message 11027 "deprecated option "{1}" found while parsing configuration file"
 * (WARNING, sub-level 3) with name when the loaded configuration gives the option name a
 * value (from the file or its default). 1 when logged, else 0. Takes the lock, but not
 * while logging. */
int config_log_deprecated(const char *name);

/* Frees the option table and its values alone; the grammar and the parsed configuration
 * stay, and the next config_load fills a new table from the file as a reload does (the
 * modes then start from 0). Meanwhile reads answer as before the first load and writes
 * are refused. Readers must have stopped, as for config_free. Takes the lock. */
void config_free_table(void);

/* ---- Names ---- */

/* The library's name of a type number ("String", "Integer", ...); NULL when unknown. */
const char *config_type_name(int type);

/* The catalogue name of option id ("MaxConnections"); NULL for an id without option. */
const char *config_option_id_name(int id);

/* The type number of option id; -1 for an id without option. */
int config_option_id_type(int id);

/* The name of the policy in force for a request: always "default". */
const char *config_policy_name(PolicyView *view);

/* The notice text of the page template variable "%COPYRIGHT%"; static. */
const char *config_copyright_text(int flag);

#endif
