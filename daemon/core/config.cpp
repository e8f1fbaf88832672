/* The option table: load, validation, reload in place, reads and writes by id, and the dump. */
#include "daemon/core/config.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <mutex>

#include "config/library/pm.h"
#include "daemon/core/config_catalogue.h"
#include "daemon/core/log.h"
#include "daemon/core/msgcat.h"
#include "daemon/core/policy_view.h"

namespace {

/* Library statuses that a first parse may end with and still load: success, an
 * option given twice (the last one wins) and a deprecated option. */
enum { PM_OK = 0, PM_REPEATED = 45, PM_DEPRECATED = 53, PM_CONVERTED = 22 };

/* Library messages whose second argument is an option's value text, with the
 * option's name as the first: a password's value must not reach the log. */
enum { PM_MSG_VALIDATION_FAILED = 100003, PM_MSG_MULTIPLE_ASSIGNMENTS = 100049 };

const char SECRET_MASK[] = "********";

/* The library's status of a file that holds no option line. */
const int k_status_no_options = 51;

/* Numbers published to readers. A reader gets a pointer into the block current at
 * its read; writers never touch a published block but publish a new one, and old
 * blocks live until config_free, so a reader holding an old pointer reads a stable
 * old value instead of racing with the reload. */
union NumberCell {
    int32_t i32;
    uint64_t u64;
};

struct NumberBlock {
    NumberCell cells[CONFIG_TABLE_SIZE];
    bool trickle_mode; /* KeepaliveMode is "trickle" */
    NumberBlock *older;
};

struct OptionStore {
    pm_grammar *grammar;
    pm_defaults *defaults;
    pm_conf *conf;
};

/* The configuration lock: serialises loading, reads, writes and every call into the
 * configuration library. Static, so it exists before any thread or load. */
std::mutex config_lock;

OptionStore *store;                        /* NULL while nothing is loaded */
ConfigOption *table[CONFIG_TABLE_SIZE];    /* the writers' values */
NumberBlock *numbers;                      /* the readers' numbers, newest first */
/* numbers while a table is loaded, else NULL: what reads without the lock may use. */
std::atomic<NumberBlock *> published{nullptr};
int32_t network_resolved = -1;             /* NetworkConfiguration once resolved */

std::atomic<int> last_status{0};
std::atomic<unsigned> changes{0};                /* see config_changes */
std::atomic<pm_message_callback> forward_message{nullptr};
std::atomic<bool> callbacks_registered{false};

/* Answers for computed results and for reads before loading; never written. */
const NumberCell zero_cell = {0};
const int32_t one_value = 1;

void *constant_zero()
{
    return const_cast<NumberCell *>(&zero_cell);
}

void *constant_one()
{
    return const_cast<int32_t *>(&one_value);
}

bool is_number_type(int type)
{
    return type == CONFIG_TYPE_INTEGER || type == CONFIG_TYPE_TIMESPAN ||
           type == CONFIG_TYPE_SIZE || type == CONFIG_TYPE_BOOL;
}

/* ---- the library's message callback: passwords masked ---- */

ksmres_args *copy_args_masking(const ksmres_args *args, int masked_index)
{
    ksmres_args *copy = ksmres_args_new();
    if (copy == NULL)
        return NULL;
    int count = ksmres_args_count(args);
    for (int i = 0; i < count; i++) {
        uint32_t kind = 0;
        long value = ksmres_args_get(args, i, &kind);
        int rc;
        switch (kind) {
        case KSMRES_INT: rc = ksmres_args_add_int(copy, (int)value); break;
        case KSMRES_LONG: rc = ksmres_args_add_long(copy, value); break;
        case KSMRES_ULONG: rc = ksmres_args_add_ulong(copy, (unsigned long)value); break;
        case KSMRES_CHAR: rc = ksmres_args_add_char(copy, (int)value); break;
        case KSMRES_UINT: rc = ksmres_args_add_uint(copy, (unsigned int)value); break;
        case KSMRES_STRING:
            rc = ksmres_args_add_string(copy, i == masked_index ? SECRET_MASK
                                                                : (const char *)value);
            break;
        default: rc = ksmres_args_add_kind(copy, kind); break;
        }
        if (rc != 0) {
            ksmres_args_free(copy);
            return NULL;
        }
    }
    return copy;
}

void filter_message(int severity, unsigned int id, ksmres_args *args)
{
    pm_message_callback forward = forward_message.load();
    if (forward == NULL)
        return;
    if ((id == PM_MSG_VALIDATION_FAILED || id == PM_MSG_MULTIPLE_ASSIGNMENTS) && args != NULL) {
        uint32_t kind = 0;
        long name = ksmres_args_get(args, 0, &kind);
        if (kind == KSMRES_STRING && config_catalogue_is_secret((const char *)name)) {
            ksmres_args *masked = copy_args_masking(args, 1);
            /* Without memory for the masked copy the message is dropped, never sent raw. */
            if (masked != NULL) {
                forward(severity, id, masked);
                ksmres_args_free(masked);
            }
            return;
        }
    }
    forward(severity, id, args);
}

void ensure_callbacks()
{
    if (!callbacks_registered.load())
        config_set_message_callback(NULL);
}

int noop_error(int, int, ...)
{
    return 0;
}

/* ---- publishing numbers ---- */

/* Fills spare with the table's numbers and makes it current, or frees it when the
 * numbers did not change. Takes ownership of spare. */
void publish_numbers(NumberBlock *spare)
{
    for (int id = 0; id < CONFIG_TABLE_SIZE; id++) {
        ConfigOption *option = table[id];
        if (option == NULL)
            continue;
        int type = config_option_type(option);
        if (type == CONFIG_TYPE_SIZE)
            spare->cells[id].u64 = *(const uint64_t *)config_option_get(option);
        else if (is_number_type(type))
            spare->cells[id].i32 = *(const int32_t *)config_option_get(option);
    }
    const char *mode = (const char *)config_option_get(table[CONFIG_KEEPALIVE_MODE]);
    spare->trickle_mode = mode != NULL && strcasecmp(mode, "trickle") == 0;
    if (numbers != NULL && memcmp(numbers->cells, spare->cells, sizeof spare->cells) == 0 &&
        numbers->trickle_mode == spare->trickle_mode) {
        free(spare);
    } else {
        spare->older = numbers;
        numbers = spare;
    }
    published.store(numbers, std::memory_order_release);
}

NumberBlock *new_block()
{
    return (NumberBlock *)calloc(1, sizeof(NumberBlock));
}

void free_blocks()
{
    published.store(nullptr, std::memory_order_release);
    while (numbers != NULL) {
        NumberBlock *older = numbers->older;
        free(numbers);
        numbers = older;
    }
}

/* ---- building and freeing ---- */

void free_table(ConfigOption **options)
{
    for (int id = 0; id < CONFIG_TABLE_SIZE; id++) {
        config_option_destroy(options[id]);
        options[id] = NULL;
    }
}

void free_store(OptionStore *s)
{
    if (s == NULL)
        return;
    pm_conf_free(&s->conf);
    config_catalogue_free_defaults(s->grammar, s->defaults);
    if (s->defaults != NULL)
        pm_defaults_free(s->defaults);
    if (s->grammar != NULL)
        pm_grammar_free(s->grammar);
    free(s);
}

/* A fresh table of options without values, one per catalogue entry. 0 or -1. */
int new_table(ConfigOption **options)
{
    size_t count = 0;
    const ConfigCatalogueEntry *entries = config_catalogue_entries(&count);
    for (size_t i = 0; i < count; i++) {
        options[entries[i].id] = config_option_new(entries[i].name, entries[i].type);
        if (options[entries[i].id] == NULL) {
            free_table(options);
            return -1;
        }
    }
    return 0;
}

OptionStore *build_grammar()
{
    OptionStore *s = (OptionStore *)calloc(1, sizeof *s);
    if (s == NULL)
        return NULL;
    s->defaults = pm_defaults_create();
    s->grammar = pm_grammar_create();
    if (s->defaults == NULL || s->grammar == NULL) {
        free_store(s);
        return NULL;
    }
    pm_grammar_set_version(s->grammar, CONFIG_GRAMMAR_VERSION);
    if (config_catalogue_register(s->grammar, s->defaults) != 0) {
        free_store(s);
        return NULL;
    }
    return s;
}

/* ---- applying a parsed configuration ---- */

bool library_bool(pm_conf *conf, const char *name)
{
    const unsigned char *v = (const unsigned char *)pm_conf_get_value(conf, name);
    return v != NULL && *v != 0;
}

const char *library_text(pm_conf *conf, const char *name)
{
    return (const char *)pm_conf_get_value(conf, name);
}

uint64_t library_u64(pm_conf *conf, const char *name)
{
    const uint64_t *v = (const uint64_t *)pm_conf_get_value(conf, name);
    return v != NULL ? *v : 0;
}

const char *name_of(int id)
{
    return config_catalogue_entry(id)->name;
}

/* The checks between options; each failure is reported through error. 0 or -1. */
int validate(pm_conf *conf, config_error_callback error)
{
    if (library_u64(conf, name_of(CONFIG_TRICKLE_DATA_SIZE)) >=
        library_u64(conf, name_of(CONFIG_RESERVE_DATA_SIZE))) {
        error(CONFIG_MSG_TRICKLE_RESERVE, 0);
        return -1;
    }
    if (library_bool(conf, name_of(CONFIG_DB_SUPPORT)) ||
        library_bool(conf, name_of(CONFIG_GUI_SUPPORT))) {
        const char *cert = library_text(conf, name_of(CONFIG_GUI_CERT_FILE));
        if (cert == NULL || cert[0] == '\0') {
            error(CONFIG_MSG_GUI_CERT, 0);
            return -1;
        }
    }
    const char *tmp = library_text(conf, name_of(CONFIG_TEMPORARY_DIR));
    if (tmp == NULL || tmp[0] == '\0') {
        error(CONFIG_MSG_TEMPDIR_EMPTY, 0);
        return -1;
    }
    if (tmp[0] != '/') {
        error(CONFIG_MSG_TEMPDIR_RELATIVE, 1, KSMRES_STRING, tmp);
        return -1;
    }
    const void *ftp = pm_conf_get_value(conf, name_of(CONFIG_FTP_DEFAULT_SERVER));
    if (ftp != NULL) {
        char *host = NULL;
        int port = 0;
        int rc = pm_hostport_get(ftp, &host, &port);
        bool no_host = host == NULL || host[0] == '\0';
        free(host);
        if (rc != 0)
            return -1;
        if (no_host) {
            error(CONFIG_MSG_NO_HOST, 1, KSMRES_STRING, name_of(CONFIG_FTP_DEFAULT_SERVER));
            return -1;
        }
    }
    return 0;
}

/* Stores the library's value of the option's name into option, converting the
 * library's forms (one-byte Bool, 64-bit TimeSpan, HostPort object). 0 or -1. */
int store_library_value(ConfigOption *option, pm_conf *conf)
{
    const void *v = pm_conf_get_value(conf, config_option_name(option));
    switch (config_option_type(option)) {
    case CONFIG_TYPE_BOOL: {
        int32_t on = v != NULL && *(const unsigned char *)v != 0;
        return config_option_set(option, &on);
    }
    case CONFIG_TYPE_TIMESPAN: {
        uint64_t raw = v != NULL ? *(const uint64_t *)v : 0;
        int64_t seconds = raw > (uint64_t)INT32_MAX ? INT32_MAX : (int64_t)raw;
        return config_option_set(option, &seconds);
    }
    case CONFIG_TYPE_HOSTPORT: {
        if (v == NULL)
            return config_option_set(option, NULL);
        char *host = NULL;
        int port = 0;
        if (pm_hostport_get(v, &host, &port) != 0) {
            free(host);
            return -1;
        }
        HostPortValue value = {host, port};
        int rc = config_option_set(option, &value);
        free(host);
        return rc;
    }
    default:
        return config_option_set(option, v);
    }
}

const char *staged_text(ConfigOption **staged, int id)
{
    return (const char *)config_option_get(staged[id]);
}

/* The adjustments after copying: ConfigFile, the slash of TemporaryDir, a relative
 * TemplateDir, and the two deprecated options. 0 or -1. */
int adjust(ConfigOption **staged, pm_conf *conf, const char *path)
{
    if (config_option_set(staged[CONFIG_CONFIG_FILE], path) != 0)
        return -1;

    const char *tmp = staged_text(staged, CONFIG_TEMPORARY_DIR);
    size_t len = strlen(tmp);
    if (tmp[len - 1] != '/') {
        char *with_slash = (char *)malloc(len + 2);
        if (with_slash == NULL)
            return -1;
        memcpy(with_slash, tmp, len);
        memcpy(with_slash + len, "/", 2);
        int rc = config_option_set(staged[CONFIG_TEMPORARY_DIR], with_slash);
        free(with_slash);
        if (rc != 0)
            return -1;
    }

    const char *tpl = staged_text(staged, CONFIG_TEMPLATE_DIR);
    const char *base = staged_text(staged, CONFIG_QUELLOR_DIR);
    if (tpl != NULL && tpl[0] != '/' && base != NULL) {
        size_t n = strlen(base) + 1 + strlen(tpl) + 1;
        char *joined = (char *)malloc(n);
        if (joined == NULL)
            return -1;
        snprintf(joined, n, "%s/%s", base, tpl);
        int rc = config_option_set(staged[CONFIG_TEMPLATE_DIR], joined);
        free(joined);
        if (rc != 0)
            return -1;
    }

    const char *ws = library_text(conf, "WsBlockCategories");
    if (ws != NULL && ws[0] != '\0' && staged_text(staged, CONFIG_BLOCK_CATEGORIES) == NULL) {
        if (config_option_set(staged[CONFIG_BLOCK_CATEGORIES], ws) != 0)
            return -1;
    }

    const unsigned char *archive =
        (const unsigned char *)pm_conf_get_value(conf, "BlockSuspiciousArchive");
    if (archive != NULL && *archive == 0) {
        int32_t off = 0;
        config_option_set(staged[CONFIG_BLOCK_SUSPICIOUS_FILE], &off);
    }
    return 0;
}

/* Validates conf and copies its values into the table. On reload (keep_modes) the
 * table's DebugMode and DaemonMode stay. Everything is prepared before the table is
 * touched, so a failure leaves every value as it was. 0 or -1. */
int apply(pm_conf *conf, const char *path, config_error_callback error, bool keep_modes)
{
    if (validate(conf, error) != 0)
        return -1;

    ConfigOption *staged[CONFIG_TABLE_SIZE] = {};
    NumberBlock *spare = new_block();
    if (spare == NULL || new_table(staged) != 0) {
        free(spare);
        return -1;
    }
    int rc = 0;
    for (int id = 0; id < CONFIG_TABLE_SIZE && rc == 0; id++)
        if (staged[id] != NULL)
            rc = store_library_value(staged[id], conf);
    if (rc == 0)
        rc = adjust(staged, conf, path);
    if (rc == 0 && keep_modes) {
        int32_t debug = (int32_t)config_option_number(table[CONFIG_DEBUG_MODE]);
        int32_t daemon = (int32_t)config_option_number(table[CONFIG_DAEMON_MODE]);
        config_option_set(staged[CONFIG_DEBUG_MODE], &debug);
        config_option_set(staged[CONFIG_DAEMON_MODE], &daemon);
    }
    if (rc != 0) {
        free_table(staged);
        free(spare);
        return -1;
    }
    for (int id = 0; id < CONFIG_TABLE_SIZE; id++)
        if (table[id] != NULL)
            config_option_swap(table[id], staged[id]);
    free_table(staged);
    publish_numbers(spare);
    return 0;
}

int load_first(const char *path, config_error_callback error)
{
    OptionStore *s = build_grammar();
    if (s == NULL)
        return -1;
    if (new_table(table) != 0) {
        free_store(s);
        return -1;
    }
    s->conf = pm_conf_create(path, s->grammar, s->defaults);
    int status = last_status.load();
    if (s->conf == NULL ||
        (status != PM_OK && status != PM_REPEATED && status != PM_DEPRECATED) ||
        apply(s->conf, path, error, false) != 0) {
        free_table(table);
        free_store(s);
        free_blocks();
        return -1;
    }
    store = s;
    return 0;
}

/* Whether a table is in place: after config_free_table the store stays without one. */
bool table_loaded()
{
    return store != NULL && table[CONFIG_NETWORK_CONFIGURATION] != NULL;
}

int reload(const char *path, config_error_callback error)
{
    if (!table_loaded() && new_table(table) != 0)
        return -1;
    int rc = pm_conf_reload(store->conf, path);
    /* The library refuses a file without options (an empty or cut file) in silence. */
    if (rc == k_status_no_options)
        error(CONFIG_MSG_NO_OPTIONS, 1, KSMRES_STRING, path);
    if (rc != 0)
        return rc;
    return apply(store->conf, path, error, true) == 0 ? 0 : -1;
}

/* ---- reading (configuration lock held) ---- */

ConfigOption *override_of(int id, PolicyView *view)
{
    return view != NULL ? policy_override_get(id, view) : NULL;
}

void *table_number_ptr(int id)
{
    return numbers != NULL ? static_cast<void *>(&numbers->cells[id]) : constant_zero();
}

/* The effective number's address: the request's override, else the published value. */
void *number_ptr(int id, PolicyView *view)
{
    ConfigOption *o = override_of(id, view);
    return o != NULL ? config_option_get(o) : table_number_ptr(id);
}

int64_t effective_number(int id, PolicyView *view)
{
    ConfigOption *o = override_of(id, view);
    return config_option_number(o != NULL ? o : table[id]);
}

const char *effective_text(int id, PolicyView *view)
{
    ConfigOption *o = override_of(id, view);
    return (const char *)config_option_get(o != NULL ? o : table[id]);
}

bool has_effective_value(int id, PolicyView *view)
{
    ConfigOption *o = override_of(id, view);
    return config_option_get(o != NULL ? o : table[id]) != NULL;
}

/* Whether an access rule gave the request another value of number option id. */
bool rule_changed(int id, PolicyView *view)
{
    ConfigOption *o = override_of(id, view);
    return o != NULL && config_option_number(o) != config_option_number(table[id]);
}

bool mode_is(PolicyView *view, const char *mode)
{
    const char *m = effective_text(CONFIG_KEEPALIVE_MODE, view);
    return m != NULL && strcasecmp(m, mode) == 0;
}

void *read_keepalive(int id, PolicyView *view)
{
    if (effective_number(CONFIG_SEND_PROGRESS, view) == 0)
        return constant_zero();
    if (id != CONFIG_KEEPALIVE_INTERVAL) {
        const char *m = effective_text(CONFIG_KEEPALIVE_MODE, view);
        if (m != NULL && strcasecmp(m, "header") != 0)
            return constant_zero();
    }
    if (rule_changed(id, view))
        return number_ptr(id, view);
    if (rule_changed(CONFIG_KEEPALIVE_INTERVAL, view) ||
        rule_changed(CONFIG_REFRESH_INTERVAL, view) ||
        rule_changed(CONFIG_REDIRECT_INTERVAL, view))
        return constant_zero();
    return number_ptr(id, view);
}

/* The option a derived trickle value reads in trickle mode, or -1 for another id. */
int trickle_base(int id)
{
    if (id == CONFIG_TRICKLE_KEEPALIVE_INTERVAL)
        return CONFIG_KEEPALIVE_INTERVAL;
    if (id == CONFIG_TRICKLE_KEEPALIVE_DELAY)
        return CONFIG_KEEPALIVE_DELAY;
    return -1;
}

/* Number options whose value read_locked computes instead of reading it (its special
 * cases below): a read of the published block must leave them to it. */
bool computed_number(int id)
{
    return id == CONFIG_NETWORK_CONFIGURATION || id == CONFIG_KEEPALIVE_INTERVAL ||
           id == CONFIG_REFRESH_INTERVAL || id == CONFIG_REDIRECT_INTERVAL ||
           (id >= CONFIG_DETECT_ADSPY && id <= CONFIG_DETECT_SPR);
}

void *read_locked(int id, PolicyView *view)
{
    const int base = trickle_base(id);
    if (base >= 0) {
        if (!table_loaded() || !mode_is(view, "trickle"))
            return constant_zero();
        return number_ptr(base, view);
    }
    const ConfigCatalogueEntry *entry = config_catalogue_entry(id);
    if (entry == NULL)
        return NULL;
    if (!table_loaded())
        return is_number_type(entry->type) ? constant_zero() : NULL;

    switch (id) {
    case CONFIG_NETWORK_CONFIGURATION:
        if (network_resolved == -1) {
            int32_t v = (int32_t)config_option_number(table[id]);
            if (v == -1)
                v = config_option_get(table[CONFIG_HTTP_PROXY_SERVER]) != NULL ? 1 : 0;
            network_resolved = v;
        }
        return &network_resolved;
    case CONFIG_HTTP_PORT:
        if (has_effective_value(id, view)) {
            ConfigOption *o = override_of(id, view);
            return config_option_copy(o != NULL ? o : table[id]);
        }
        if (!has_effective_value(CONFIG_FTP_PORT, view) &&
            !has_effective_value(CONFIG_ICAP_PORT, view)) {
            HostPortValue fallback = {NULL, 8080};
            ConfigOption *tmp = config_option_new("HTTPPort", CONFIG_TYPE_HOSTPORT);
            void *copy = NULL;
            if (tmp != NULL && config_option_set(tmp, &fallback) == 0)
                copy = config_option_copy(tmp);
            config_option_destroy(tmp);
            return copy;
        }
        return NULL;
    case CONFIG_KEEPALIVE_INTERVAL:
    case CONFIG_REFRESH_INTERVAL:
    case CONFIG_REDIRECT_INTERVAL:
        return read_keepalive(id, view);
    case CONFIG_BLOCK_CATEGORIES: {
        const char *global = (const char *)config_option_get(table[id]);
        if (view == NULL)
            return global != NULL ? strdup(global) : NULL;
        const char *mine = effective_text(id, view);
        if (strcasecmp(mine != NULL ? mine : "", global != NULL ? global : "") == 0)
            return NULL;
        /* An override without categories is the empty set, not the global one. */
        return strdup(mine != NULL ? mine : "");
    }
    default:
        break;
    }
    if (id >= CONFIG_DETECT_ADSPY && id <= CONFIG_DETECT_SPR) {
        if (config_option_number(table[CONFIG_DETECT_ALL_TYPES]) != 0)
            return constant_one();
        return table_number_ptr(id);
    }
    ConfigOption *o = override_of(id, view);
    if (o != NULL)
        return config_option_copy(o);
    if (is_number_type(entry->type))
        return table_number_ptr(id);
    return config_option_copy(table[id]);
}

/* ---- writing (configuration lock held) ---- */

/* Rebuilds a HostPort value through the library's HostPort type, so that only what
 * a configuration file could hold is stored. 0 (out->host heap or NULL; out->port 0
 * for no value) or -1 when the library refuses it. */
int normalise_hostport(const HostPortValue *in, HostPortValue *out)
{
    out->host = NULL;
    out->port = 0;
    char text[1100];
    int n;
    if (in->host == NULL || in->host[0] == '\0')
        n = snprintf(text, sizeof text, "%d", (int)in->port);
    else if (strchr(in->host, ':') != NULL && in->host[0] != '[')
        n = snprintf(text, sizeof text, "[%s]:%d", in->host, (int)in->port);
    else
        n = snprintf(text, sizeof text, "%s:%d", in->host, (int)in->port);
    if (n < 0 || (size_t)n >= sizeof text)
        return -1;
    pm_type *type = pm_type_create(config_type_name(CONFIG_TYPE_HOSTPORT));
    if (type == NULL)
        return -1;
    void *value = NULL;
    int rc = pm_type_convert(type, text, &value) == PM_CONVERTED ? 0 : -1;
    if (rc == 0 && value != NULL) {
        char *host = NULL;
        int port = 0;
        if (pm_hostport_get(value, &host, &port) == 0) {
            out->host = host;
            out->port = port;
        } else {
            free(host);
            rc = -1;
        }
    }
    if (value != NULL)
        pm_type_free_value(type, value);
    pm_type_free(type);
    return rc;
}

int store_value(int id, const void *value, PolicyView *view)
{
    if (view != NULL) {
        if (!policy_acl_loaded())
            return 1;
        return policy_override_put(id, value, view) == 0 ? 1 : 0;
    }
    ConfigOption *option = table[id];
    if (!is_number_type(config_option_type(option))) {
        int rc = config_option_set(option, value) == 0 ? 1 : 0;
        changes.fetch_add(1, std::memory_order_release);
        return rc;
    }
    NumberBlock *spare = new_block();
    if (spare == NULL)
        return 0;
    config_option_set(option, value);
    publish_numbers(spare);
    changes.fetch_add(1, std::memory_order_release);
    return 1;
}

int write_locked(int id, const void *value, PolicyView *view)
{
    const ConfigCatalogueEntry *entry = config_catalogue_entry(id);
    if (entry == NULL || !table_loaded())
        return 0;
    if (entry->type == CONFIG_TYPE_HOSTPORT) {
        const HostPortValue *in = (const HostPortValue *)value;
        if (in == NULL || in->port == 0)
            return store_value(id, NULL, view);
        HostPortValue normal;
        if (normalise_hostport(in, &normal) != 0)
            return 0;
        int rc = store_value(id, normal.port != 0 ? &normal : NULL, view);
        free(normal.host);
        return rc;
    }
    if (id == CONFIG_TRICKLE_DATA_SIZE) {
        uint64_t trickle = value != NULL ? *(const uint64_t *)value : 0;
        ConfigOption *o = override_of(CONFIG_RESERVE_DATA_SIZE, view);
        const uint64_t *reserve =
            (const uint64_t *)config_option_get(o != NULL ? o : table[CONFIG_RESERVE_DATA_SIZE]);
        /* The trickled part must leave some of the reserve held back. */
        if (trickle >= *reserve)
            return 0;
    }
    return store_value(id, value, view);
}

/* Whether two options of one type hold the same value. */
bool same_value(const ConfigOption *a, const ConfigOption *b)
{
    switch (config_option_type(a)) {
    case CONFIG_TYPE_STRING:
    case CONFIG_TYPE_EMAIL: {
        const char *x = (const char *)config_option_get(a);
        const char *y = (const char *)config_option_get(b);
        return x == NULL || y == NULL ? x == y : strcmp(x, y) == 0;
    }
    case CONFIG_TYPE_HOSTPORT: {
        const HostPortValue *x = (const HostPortValue *)config_option_get(a);
        const HostPortValue *y = (const HostPortValue *)config_option_get(b);
        if (x == NULL || y == NULL)
            return x == y;
        if (x->port != y->port)
            return false;
        return x->host == NULL || y->host == NULL ? x->host == y->host
                                                  : strcmp(x->host, y->host) == 0;
    }
    default:
        return config_option_number(a) == config_option_number(b);
    }
}

} // namespace

/* ---- callbacks ---- */

void config_set_message_callback(pm_message_callback message)
{
    forward_message.store(message);
    callbacks_registered.store(true);
    pm_set_log_callbacks(filter_message, config_status_callback);
}

void config_status_callback(int status)
{
    last_status.store(status);
}

int config_last_status(void)
{
    return last_status.load();
}

/* ---- load, free, dump ---- */

int config_load(const char *path, config_error_callback error)
{
    if (path == NULL)
        return -1;
    if (error == NULL)
        error = noop_error;
    ensure_callbacks();
    std::lock_guard<std::mutex> hold(config_lock);
    int rc = store == NULL ? load_first(path, error) : reload(path, error);
    changes.fetch_add(1, std::memory_order_release);
    return rc;
}

void config_free(void)
{
    std::lock_guard<std::mutex> hold(config_lock);
    free_table(table);
    free_store(store);
    store = NULL;
    free_blocks();
    changes.fetch_add(1, std::memory_order_release);
}

unsigned config_changes(void)
{
    return changes.load(std::memory_order_acquire);
}

void config_forget_network_resolution(void)
{
    std::lock_guard<std::mutex> hold(config_lock);
    network_resolved = -1;
}

char *config_dump_text(void)
{
    std::lock_guard<std::mutex> hold(config_lock);
    if (store == NULL)
        return NULL;
    size_t size = 4096;
    char *text = NULL;
    for (;;) {
        char *grown = (char *)realloc(text, size);
        if (grown == NULL)
            break;
        text = grown;
        int rc = pm_conf_dump(store->conf, text, size);
        if (rc == 0) {
            last_status.store(0);
            return text;
        }
        /* A configuration's text is bounded by its file's lines; stop at 64 MiB. */
        if (rc != -2 || size >= ((size_t)64 << 20))
            break;
        size *= 2;
    }
    free(text);
    last_status.store(0);
    return NULL;
}

int config_dump(void)
{
    char *text = config_dump_text();
    if (text == NULL)
        return -1;
    int rc = msg_print(stdout, CONFIG_MSG_DUMP, 1, KSMRES_STRING, text);
    free(text);
    fflush(stdout);
    return rc == 0 ? 0 : -1;
}

int config_load_initial(const char *path)
{
    config_set_message_callback(NULL);
    int rc = config_load(path, noop_error);
    if (rc != 0) {
        /* Repeat the load so that the library's messages, and the checks between
         * options, explain the failure on standard error. */
        config_set_message_callback(msgcat_error_callback);
        rc = config_load(path, log_msg_stderr);
    } else {
        config_dump();
        config_free();
        config_set_message_callback(msgcat_error_callback);
        rc = config_load(path, noop_error);
    }
    if (rc < 0)
        msg_print(stderr, CONFIG_MSG_LOAD_FAILED, 1, KSMRES_STRING, path != NULL ? path : "");
    return rc;
}

/* ---- access ---- */

void *config_get(int id)
{
    return config_get_for_policy(id, NULL);
}

namespace {

/* A plain number option's value as the locked read would give it, read without the
 * lock: a published block never changes and lives until the configuration is freed, so
 * sessions that read several options per request do not queue on the lock. NULL where
 * the locked read must answer (a request's override, a derived or computed value). */
void *published_number(int id, PolicyView *view)
{
    const int base = trickle_base(id);
    if (base >= 0) {
        NumberBlock *block = published.load(std::memory_order_acquire);
        if (block == NULL || override_of(CONFIG_KEEPALIVE_MODE, view) != NULL ||
            override_of(base, view) != NULL)
            return NULL;
        return block->trickle_mode ? &block->cells[base] : constant_zero();
    }
    if (computed_number(id))
        return NULL;
    const ConfigCatalogueEntry *entry = config_catalogue_entry(id);
    if (entry == NULL || !is_number_type(entry->type))
        return NULL;
    NumberBlock *block = published.load(std::memory_order_acquire);
    if (block == NULL || override_of(id, view) != NULL)
        return NULL;
    return &block->cells[id];
}

} // namespace

void *config_get_for_policy(int id, PolicyView *view)
{
    if (void *number = published_number(id, view))
        return number;
    std::lock_guard<std::mutex> hold(config_lock);
    return read_locked(id, view);
}

int64_t config_get_number(int id, PolicyView *view)
{
    int type = (id == CONFIG_TRICKLE_KEEPALIVE_INTERVAL || id == CONFIG_TRICKLE_KEEPALIVE_DELAY)
                   ? CONFIG_TYPE_TIMESPAN
                   : config_option_id_type(id);
    void *v = config_get_for_policy(id, view);
    if (v == NULL)
        return 0;
    switch (type) {
    case CONFIG_TYPE_SIZE: {
        uint64_t n = *(const uint64_t *)v;
        return n > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)n;
    }
    case CONFIG_TYPE_INTEGER:
    case CONFIG_TYPE_TIMESPAN:
    case CONFIG_TYPE_BOOL:
        return *(const int32_t *)v;
    case CONFIG_TYPE_HOSTPORT:
        config_hostport_free((HostPortValue *)v);
        return 0;
    default:
        free(v);
        return 0;
    }
}

/* ---- typed reads ---- */

namespace {

/* The type of option id as the reads know it: the derived ids are TimeSpans. */
int read_type(int id)
{
    if (id == CONFIG_TRICKLE_KEEPALIVE_INTERVAL || id == CONFIG_TRICKLE_KEEPALIVE_DELAY)
        return CONFIG_TYPE_TIMESPAN;
    return config_option_id_type(id);
}

/* The stored number of a number option of one of the types a and b (under the lock
 * where published_number cannot answer); 0 for another type. */
template <typename T>
T typed_number(int id, PolicyView *view, int a, int b)
{
    int type = read_type(id);
    if (type != a && type != b)
        return 0;
    if (const T *number = (const T *)published_number(id, view))
        return *number;
    std::lock_guard<std::mutex> hold(config_lock);
    const T *v = (const T *)read_locked(id, view);
    return v != NULL ? *v : 0;
}

} // namespace

std::string config_text(int id, PolicyView *view)
{
    char *v = config_text_dup(id, view);
    std::string text = v != NULL ? v : "";
    free(v);
    return text;
}

char *config_text_dup(int id, PolicyView *view)
{
    int type = read_type(id);
    if (type != CONFIG_TYPE_STRING && type != CONFIG_TYPE_EMAIL)
        return NULL;
    return (char *)config_get_for_policy(id, view);
}

int32_t config_number(int id, PolicyView *view)
{
    return typed_number<int32_t>(id, view, CONFIG_TYPE_INTEGER, CONFIG_TYPE_TIMESPAN);
}

uint64_t config_size(int id, PolicyView *view)
{
    return typed_number<uint64_t>(id, view, CONFIG_TYPE_SIZE, CONFIG_TYPE_SIZE);
}

bool config_flag(int id, PolicyView *view)
{
    return typed_number<int32_t>(id, view, CONFIG_TYPE_BOOL, CONFIG_TYPE_BOOL) != 0;
}

ConfigHostPort config_hostport(int id, PolicyView *view)
{
    if (read_type(id) != CONFIG_TYPE_HOSTPORT)
        return ConfigHostPort();
    return ConfigHostPort((HostPortValue *)config_get_for_policy(id, view));
}

int config_set(int id, const void *value)
{
    return config_set_for_policy(id, value, NULL);
}

int config_set_for_policy(int id, const void *value, PolicyView *view)
{
    std::lock_guard<std::mutex> hold(config_lock);
    return write_locked(id, value, view);
}

ConfigOption *config_table_option(int id)
{
    if (id < 0 || id >= CONFIG_TABLE_SIZE)
        return NULL;
    return table[id];
}

/* ---- names ---- */

const char *config_type_name(int type)
{
    static const char *const names[] = {"String", "Integer",  "TimeSpan", "EmailAddress",
                                        "Size",   "HostPort", "Bool"};
    if (type < 0 || type >= (int)(sizeof names / sizeof names[0]))
        return NULL;
    return names[type];
}

const char *config_option_id_name(int id)
{
    const ConfigCatalogueEntry *entry = config_catalogue_entry(id);
    return entry != NULL ? entry->name : NULL;
}

int config_option_id_type(int id)
{
    const ConfigCatalogueEntry *entry = config_catalogue_entry(id);
    return entry != NULL ? entry->type : -1;
}

const char *config_policy_name(PolicyView *view)
{
    /* The name is a constant: no shared state to guard. */
    return policy_name(view);
}

const char *config_copyright_text(int flag)
{
    (void)flag;
    return "Ormak Palisar - Copyright (C) Ormak. All rights reserved.";
}

/* ---- further operations ---- */

int config_set_for_policy_unlocked(int id, const void *value, PolicyView *view)
{
    return write_locked(id, value, view);
}

ConfigOption *config_option_for_policy_unlocked(int id, PolicyView *view)
{
    if (config_catalogue_entry(id) == NULL || !table_loaded())
        return NULL;
    ConfigOption *o = override_of(id, view);
    return o != NULL ? o : table[id];
}

int config_set_trickle_data_size(uint64_t size, PolicyView *view)
{
    return config_set_for_policy(CONFIG_TRICKLE_DATA_SIZE, &size, view);
}

int config_view_changes(int id, PolicyView *view)
{
    std::lock_guard<std::mutex> hold(config_lock);
    if (view == NULL || config_catalogue_entry(id) == NULL || !table_loaded())
        return 0;
    ConfigOption *o = override_of(id, view);
    return o != NULL && !same_value(o, table[id]) ? 1 : 0;
}

int32_t config_network_configuration_unlocked(void)
{
    return *(const int32_t *)read_locked(CONFIG_NETWORK_CONFIGURATION, NULL);
}

int32_t config_detect_unlocked(int id)
{
    if (id < CONFIG_DETECT_ADSPY || id > CONFIG_DETECT_SPR)
        return -1;
    return *(const int32_t *)read_locked(id, NULL);
}

int config_log_deprecated(const char *name)
{
    if (name == NULL)
        return 0;
    bool has_value;
    {
        std::lock_guard<std::mutex> hold(config_lock);
        if (store == NULL || store->conf == NULL)
            return 0;
        has_value = pm_conf_get_value(store->conf, name) != NULL;
    }
    if (!has_value)
        return 0;
    /* The message names the option as the caller wrote it. */
    log_msg(3, KSLOG_WARNING, CONFIG_MSG_DEPRECATED, 1, KSMRES_STRING, name);
    return 1;
}

void config_free_table(void)
{
    std::lock_guard<std::mutex> hold(config_lock);
    published.store(nullptr, std::memory_order_release);
    free_table(table);
    free_blocks();
    changes.fetch_add(1, std::memory_order_release);
}
