/* URL filter: starts the URL-check library (local database, cloud rating) and the category service, rates request URLs and turns the ratings into one block decision. */
#include "daemon/policy/urlfilter.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "daemon/core/config.h"
#include "daemon/core/control.h"
#include "daemon/core/log.h"
#include "daemon/core/msgcat.h"
#include "daemon/core/mutex.h"
#include "daemon/core/snmp_notify.h"
#include "daemon/core/util.h"
#include "daemon/core/workdir.h"
#include "daemon/policy/catsvc.h"
#include "daemon/policy/policy.h"
#include "support/kspl_stats.h"
#include "urlrating/urlrating.h"

namespace {

enum {
    MSG_BLOCKED = 10933,          /* {1} library blocked request from {2}, matched categories: ... */
    MSG_PARSING = 10935,          /* parsing {1} blocked categories */
    MSG_INITIALIZING = 10939,     /* initializing {1} library */
    MSG_NO_CATEGORIES = 10940,    /* blocked categories missing, no pages will be blocked */
    MSG_INIT_FAILED = 10942,      /* initializing {2} library failed with error: {1} */
    MSG_INIT_DONE = 10946,        /* initializing {1} library succeeded */
    MSG_BLOCK_FAILED = 10958,     /* determining categories for request failed, access ... */
    MSG_BAD_CATEGORIES = 10960,   /* invalid value encountered while parsing {1} block ... */
    MSG_USE_LOCAL = 10971,        /* enabling local URL look up for {1} library */
    MSG_USE_ONLINE = 10972,       /* enabling online URL look up for {1} library */
    MSG_CHECKING = 10973,         /* checking URL {1} using {2} library */
    MSG_ALL_OFF = 10975,          /* all URL filters disabled, no URL checking will be done */
    MSG_NO_DB_ACCESS = 10987,     /* initializing {1} failed: unable to access database files ... */
    MSG_RATING_FAILED = 10989,    /* determining categories using {1} failed ({2}) */
    MSG_BLOCKED_FORWARDED = 10991,/* {1} library blocked request from {2} (forwarded for {3}) ... */
    MSG_DB_VERSION = 10995,       /* URL Filtering DB Version: {1}.{2}.{3}.{4} */
    MSG_NO_DB_VERSION = 11002,    /* failed to get {1} library database version (error {2}) */
    MSG_ERR_CONNECT = 11035,      /* could not connect to the online service */
    MSG_ERR_SERVER = 11036,       /* server error ( maybe the configured lookup server ... */
    MSG_ERR_DNS = 11037,          /* can not resolve the DNS name of the service */
    MSG_ERR_TIMEOUT = 11038,      /* timeout while connecting to the online service */
    MSG_ERR_SERVICE = 11039,      /* the online service is not working properly */
    MSG_ERR_NO_UPDATE = 11040,    /* no list update available */
    MSG_ERR_CERT = 11041          /* invalid or expired VYNQ server certificate file */
};

const char NAME_URLCHECK[] = "Ormak URL Filtering";
const char NAME_LOCAL[] = "Ormak URL Filtering (local)";
const char NAME_ONLINE[] = "Ormak URL Filtering (online)";
const char NAME_SERVICE[] = "Ormak Velsacor";

/* Reason codes of the statistics records. */
enum { REASON_SERVICE = 10, REASON_LOCAL = 11, REASON_ONLINE = 12 };

std::atomic<int> g_urlfilter_active{0};
/* Filtering is switched on but its last start failed (a daemon in worker-pool mode goes
 * on after such a reload): requests are decided as ratings that failed. */
std::atomic<int> g_urlfilter_down{0};
int g_urlcheck_in_use = 0;
/* The stop flag of the last start; a cloud lookup waiting on a silent server ends once
 * it is set. */
std::atomic<const std::atomic<int> *> g_stop_flag{nullptr};

int stop_requested(void)
{
    const std::atomic<int> *flag = g_stop_flag.load();
    return flag != nullptr && flag->load() != 0;
}

/* The global blocked set; rebuilt by the main thread while session threads read it. */
std::mutex g_blocked_mutex;
CategorySet g_blocked_categories{};

/* URLCategory of the URL-check library to category number and name. */
const struct {
    int category;
    int number;
    const char *name;
} k_urlcheck_categories[] = {{4, 59, "Spam"}, {2, 60, "Malware"}, {1, 61, "Phishing"},
                              {8, 63, "Fraud"}};

int urlcheck_number(int category)
{
    for (const auto &c : k_urlcheck_categories)
        if (c.category == category)
            return c.number;
    return -1;
}

const char *urlcheck_name(int category)
{
    for (const auto &c : k_urlcheck_categories)
        if (c.category == category)
            return c.name;
    return "";
}

std::string option_text(int id)
{
    return config_text(id);
}

bool option_on(int id)
{
    return config_get_number(id, nullptr) != 0;
}

/* A heap copy of text without a trailing ", ". */
char *finish_list(std::string text)
{
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, ", ") == 0)
        text.resize(text.size() - 2);
    return strdup(text.c_str());
}

/* A heap text holding a copy of text, NULL kept. */
char *take(char *text)
{
    if (text == nullptr)
        return nullptr;
    std::string s(text);
    free(text);
    return finish_list(s);
}

/* The request's blocked set: text's when it parses, else the global one. */
CategorySet request_set(const char *text)
{
    if (text != nullptr) {
        CategorySet own{};
        if (catset_parse(&own, text) == 0)
            return own;
    }
    std::lock_guard<std::mutex> hold(g_blocked_mutex);
    return g_blocked_categories;
}

void urlcheck_log_init_error(int code)
{
    static const struct {
        int code;
        int msgid;
    } texts[] = {{-22, MSG_ERR_CONNECT}, {-4, MSG_ERR_SERVER},  {-23, MSG_ERR_DNS},
                 {-24, MSG_ERR_TIMEOUT}, {-15, MSG_ERR_SERVICE}, {-12, MSG_ERR_SERVICE},
                 {-10, MSG_ERR_SERVICE}, {-30, MSG_ERR_NO_UPDATE}, {-28, MSG_ERR_CERT}};
    if (code == URLCHECK_DB_OPEN) {
        std::string dir = option_text(CONFIG_URL_CHECK_DAT_FILES);
        log_msg(3, KSLOG_ERROR, MSG_NO_DB_ACCESS, 2, KSMRES_STRING, NAME_URLCHECK, KSMRES_STRING,
                dir.c_str());
    }
    for (const auto &t : texts) {
        if (t.code != code)
            continue;
        char text[512];
        char *out = text;
        if (msg_format(t.msgid, 0, &out, sizeof text) != 0)
            snprintf(text, sizeof text, "%d", code);
        log_msg(3, KSLOG_ERROR, MSG_INIT_FAILED, 2, KSMRES_STRING, text, KSMRES_STRING,
                NAME_URLCHECK);
        return;
    }
    char number[24];
    snprintf(number, sizeof number, "%d", code);
    log_msg(3, KSLOG_ERROR, MSG_INIT_FAILED, 2, KSMRES_STRING, number, KSMRES_STRING,
            NAME_URLCHECK);
}

/* Logs (to_log) or prints the local database's version. 0, or GetLocalDBInfo's error. */
int urlcheck_print_version(bool to_log)
{
    LocalDBInfo info{};
    int rc = GetLocalDBInfo(&info);
    if (rc != 0) {
        log_msg(3, KSLOG_ERROR, MSG_NO_DB_VERSION, 2, KSMRES_STRING, NAME_URLCHECK, KSMRES_INT,
                rc);
        return rc;
    }
    if (to_log)
        log_msg(3, KSLOG_INFO, MSG_DB_VERSION, 4, KSMRES_INT, (int)info.version[0], KSMRES_INT,
                (int)info.version[1], KSMRES_INT, (int)info.version[2], KSMRES_INT,
                (int)info.version[3]);
    else
        msg_print(stdout, MSG_DB_VERSION, 4, KSMRES_INT, (int)info.version[0], KSMRES_INT,
                  (int)info.version[1], KSMRES_INT, (int)info.version[2], KSMRES_INT,
                  (int)info.version[3]);
    return 0;
}

/* The cloud part of the start: servers, credentials, CA file, proxy, cache file, and a
 * first exchange that fetches the pattern list. 0 or the failing step's result. */
int urlcheck_start_cloud(void)
{
    int rc = 0;
    std::string servers = option_text(CONFIG_URLCHECK_LOOKUP_SERVER);
    std::string user = option_text(CONFIG_URLCHECK_USER);
    std::string password = option_text(CONFIG_URLCHECK_PASSWORD);
    std::string cert = option_text(CONFIG_URLCHECK_SSL_CERT);
    std::string proxy = option_text(CONFIG_HTTP_PROXY_SERVER);
    std::string proxy_user = option_text(CONFIG_HTTP_PROXY_USERNAME);
    std::string proxy_password = option_text(CONFIG_HTTP_PROXY_PASSWORD);
    char *cache = workdir_path_join(workdir_cache(), "urlcheck.dat");

    if (servers.empty())
        rc = URLCHECK_BADARG;
    if (rc == 0)
        rc = SetServiceAddress(nullptr, servers.c_str(), config_cstr(user), config_cstr(password));
    if (rc == 0 && !cert.empty())
        rc = SetCACertificate(nullptr, cert.c_str());
    if (rc == 0) {
        if (!proxy.empty()) {
            std::string address = proxy + ":" +
                                  std::to_string(config_get_number(CONFIG_HTTP_PROXY_PORT, nullptr));
            rc = SetProxyAddress(nullptr, address.c_str(), 0, config_cstr(proxy_user),
                                 config_cstr(proxy_password));
        } else {
            rc = SetProxyAddress(nullptr, "", 4, nullptr, nullptr);
        }
    }
    if (rc == 0)
        rc = cache != nullptr ? SetCacheFile(cache) : URLCHECK_NOMEM;
    if (rc == 0) {
        URLCheckSession *session = CreateURLCheckSession();
        if (session == nullptr) {
            rc = URLCHECK_BADARG;
        } else {
            rc = ApplyURLCheckSession(session);
            if (rc == 0) {
                rc = UpdateWhitelist(session);
                if (rc == URLCHECK_NOUPDATE)
                    rc = 0;
            }
            DestroyURLCheckSession(&session);
        }
    }
    free(cache);
    return rc;
}

/* Starts the URL-check library for the local (4) and cloud (8) bits of mask. A start
 * cut short by a stop request is not logged as failed. */
int urlcheck_start(int mask, bool log_version)
{
    if ((mask & (URLFILTER_MASK_LOCAL | URLFILTER_MASK_CLOUD)) == 0)
        return 0;
    g_urlcheck_in_use = 1;
    log_msg(4, KSLOG_DEBUG, MSG_INITIALIZING, 1, KSMRES_STRING, NAME_URLCHECK);
    int rc = InitURLCheck();
    if (rc == 0 && (mask & URLFILTER_MASK_CLOUD) != 0) {
        rc = SetUseOnline(nullptr, 1);
        log_msg(3, KSLOG_DEBUG, MSG_USE_ONLINE, 1, KSMRES_STRING, NAME_URLCHECK);
    }
    if (rc == 0 && (mask & URLFILTER_MASK_LOCAL) != 0) {
        rc = SetUseLocal(nullptr, 1);
        log_msg(3, KSLOG_DEBUG, MSG_USE_LOCAL, 1, KSMRES_STRING, NAME_URLCHECK);
    }
    if (rc == 0 && (mask & URLFILTER_MASK_LOCAL) != 0) {
        std::string dir = option_text(CONFIG_URL_CHECK_DAT_FILES);
        rc = !dir.empty() ? LoadLocalDB(dir.c_str()) : URLCHECK_DB_OPEN;
    }
    if (rc == 0 && (mask & URLFILTER_MASK_CLOUD) != 0)
        rc = urlcheck_start_cloud();
    if (rc != 0) {
        ShutdownURLCheck();
        g_urlcheck_in_use = 0;
        if (!stop_requested())
            urlcheck_log_init_error(rc);
        return rc;
    }
    log_msg(3, KSLOG_INFO, MSG_INIT_DONE, 1, KSMRES_STRING, NAME_URLCHECK);
    if ((mask & URLFILTER_MASK_LOCAL) != 0 && log_version)
        urlcheck_print_version(true);
    return 0;
}

/* The URL-check rating of url (user name, never the password). */
int urlcheck_lookup(const char *url, int *category)
{
    *category = 0;
    if (!g_urlcheck_in_use)
        return 0;
    log_msg(3, KSLOG_INFO, MSG_CHECKING, 2, KSMRES_STRING, url, KSMRES_STRING, NAME_URLCHECK);
    URLCheckSession *session = CreateURLCheckSession();
    if (session == nullptr)
        return URLCHECK_NOMEM;
    int rc = ApplyURLCheckSession(session);
    if (rc == 0)
        rc = CheckURL(session, url, category);
    DestroyURLCheckSession(&session);
    return rc;
}

/* The text that the raters get for url (detail as url_to_string's): the URL with the path
 * the request asks the next hop for. An empty path is asked for as "/", and a fragment
 * never reaches an origin, so both are rated that way: a rater then reads the host that
 * is connected to and the path that is served. (Without a path, the local database's key
 * takes the user information "a:b@" of "http://a:b@host" for the host "a"; with a
 * fragment, "/dir/#x" would miss the entries of "/dir/".) NULL when memory is short. */
char *rating_text(const UrlRecord *url, int detail)
{
    char *text = url_to_string(url, detail);
    if (text == nullptr || url->scheme == nullptr || url->host == nullptr ||
        url->host[0] == '\0')
        return text;
    /* url_to_string ends with the path ("*" of OPTIONS shows as the empty one). */
    const char *path = url->path != nullptr && strcmp(url->path, "*") != 0 ? url->path : "";
    size_t shown = strlen(path);
    size_t len = strlen(text);
    size_t kept = strcspn(path, "#");
    if (shown > len || (path[0] == '/' && kept == shown))
        return text;
    std::string rated(text, len - shown);
    if (path[0] != '/')
        rated += '/';
    rated.append(path, kept);
    free(text);
    return strdup(rated.c_str());
}

bool rated(int status)
{
    return status == URLCHECK_OK || status == URLCHECK_LOCAL || status == URLCHECK_ONLINE;
}

/* Counts ratings in flight; a reload waiting for them is woken when none is left. */
void in_flight(int delta)
{
    control_lookups_add(delta);
}

} // namespace

/* ---- category sets ---- */

int catset_parse(CategorySet *set, const char *text)
{
    if (text == nullptr)
        return -2;
    const char *p = text;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '\0')
            return 0;
        const char *end = p;
        while (*end != '\0' && *end != ' ' && *end != '\t')
            end++;
        std::string item(p, end);
        p = end;
        long first = -1, last = -1;
        size_t dash = item.find('-');
        auto number = [](const std::string &s, long *out) {
            if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string::npos)
                return false;
            *out = strtol(s.c_str(), nullptr, 10);
            return *out <= 79;
        };
        bool ok = dash == std::string::npos
                      ? number(item, &first) && (last = first, true)
                      : number(item.substr(0, dash), &first) &&
                            number(item.substr(dash + 1), &last) && first <= last;
        if (!ok)
            return -4;
        for (long n = first; n <= last; n++)
            set->bytes[n / 8] |= (unsigned char)(1u << (n % 8));
    }
}

int catset_load_global(void)
{
    log_msg(3, KSLOG_DEBUG, MSG_PARSING, 1, KSMRES_STRING, "");
    std::string text = option_text(CONFIG_BLOCK_CATEGORIES);
    CategorySet set{};
    int rc = catset_parse(&set, config_cstr(text));
    std::lock_guard<std::mutex> hold(g_blocked_mutex);
    g_blocked_categories = set;
    return rc;
}

unsigned char catset_mask_byte(unsigned char mask, int i, const char *text)
{
    if (i < 0 || i >= 16)
        return 0;
    return (unsigned char)(request_set(text).bytes[i] & mask);
}

int catset_contains(int n, const char *text)
{
    if (n < 0 || n >= 128)
        return 0;
    return (request_set(text).bytes[n / 8] >> (n % 8)) & 1;
}

int urlcheck_category_blocked(int category, const char *text)
{
    int n = urlcheck_number(category);
    return n < 0 ? 0 : catset_contains(n, text);
}

/* ---- start and stop ---- */

int urlfilter_configured_mask(void)
{
    return (option_on(CONFIG_LOCAL_FILTER) ? URLFILTER_MASK_LOCAL : 0) +
           (option_on(CONFIG_VYNQ_FILTER) ? URLFILTER_MASK_CLOUD : 0) +
           (option_on(CONFIG_ONLINE_FILTER) ? URLFILTER_MASK_SERVICE : 0);
}

int urlfilter_start(const std::atomic<int> *stop_flag)
{
    g_urlfilter_active = 0;
    g_urlfilter_down = 0;
    g_urlcheck_in_use = 0;
    g_stop_flag = stop_flag;
    SetURLCheckAbortCallback(stop_requested);
    int mask = urlfilter_configured_mask();
    int rc = catset_load_global();
    if (rc == -2) {
        log_msg(3, KSLOG_WARNING, MSG_NO_CATEGORIES, 0);
        return 0;
    }
    if (rc != 0) {
        log_msg(3, KSLOG_ERROR, MSG_BAD_CATEGORIES, 1, KSMRES_STRING, NAME_SERVICE);
        g_urlfilter_down = mask != 0;
        return -4;
    }
    if (mask == 0) {
        log_msg(4, KSLOG_INFO, MSG_ALL_OFF, 0);
        return 0;
    }
    g_urlfilter_active = 1;
    rc = urlcheck_start(mask, true);
    if (rc == 0) {
        rc = catsvc_init(stop_flag, mask);
        /* Nothing stays half started: the caller gives up the start or the reload. */
        if (rc != 0 && g_urlcheck_in_use)
            ShutdownURLCheck();
    }
    if (rc != 0) {
        g_urlcheck_in_use = 0;
        g_urlfilter_active = 0;
        g_urlfilter_down = 1;
    }
    return rc;
}

int urlfilter_restart(const std::atomic<int> *stop_flag)
{
    return urlfilter_start(stop_flag);
}

void urlfilter_stop(void)
{
    if (!g_urlfilter_active)
        return;
    catsvc_exit();
    if (g_urlcheck_in_use)
        ShutdownURLCheck();
    g_urlcheck_in_use = 0;
    g_urlfilter_active = 0;
}

void urlfilter_save_cache(void)
{
    if (g_urlfilter_active && g_urlcheck_in_use)
        SaveURLCheckCache();
}

int urlfilter_print_versions(void)
{
    g_urlfilter_active = 1;
    int rc = urlcheck_start(URLFILTER_MASK_LOCAL, false);
    if (rc == 0) {
        rc = urlcheck_print_version(false);
        fflush(stdout);
        ShutdownURLCheck();
    }
    g_urlcheck_in_use = 0;
    g_urlfilter_active = 0;
    /* The database is shown whenever it can be read; only a filter that is switched on
     * makes an unreadable one a failure of the query. */
    return rc != 0 && config_get_number(CONFIG_LOCAL_FILTER, nullptr) != 0 ? -1 : 0;
}

/* ---- rating and decision ---- */

UrlFilterResult *urlfilter_lookup(const UrlRecord *url, PolicyView *view)
{
    if (url == nullptr)
        return nullptr;
    /* Counted before the filter's state is read: a reload waits for the lookups counted
     * and holds new ones back until it has restarted the filter, so that no request sees
     * the filter stopped in the middle of a reload (and is blocked for it). */
    in_flight(1);
    if (!g_urlfilter_active) {
        in_flight(-1);
        return nullptr;
    }
    /* Ratings leave the machine and land in caches and logs: the user name may go with
     * the URL, the password never does. */
    char *text = rating_text(url, URL_TEXT_USER);
    UrlFilterResult *result = nullptr;
    if (text != nullptr && text[0] != '\0')
        result = static_cast<UrlFilterResult *>(calloc(1, sizeof *result));
    if (result == nullptr) {
        free(text);
        in_flight(-1);
        return nullptr;
    }
    result->blocked_text = config_text_dup(CONFIG_BLOCK_CATEGORIES, view);

    result->status = urlcheck_lookup(text, &result->category);
    bool ask_service;
    if (!rated(result->status)) {
        log_msg(3, KSLOG_WARNING, MSG_RATING_FAILED, 2, KSMRES_STRING, NAME_URLCHECK,
                KSMRES_STRING, text);
        ask_service = true;
    } else {
        ask_service = !urlcheck_category_blocked(result->category, result->blocked_text);
    }
    if (ask_service) {
        /* User information names no other resource, and the category service takes all
         * between "//" and the path for the host: it is asked without it, so that a user
         * name put into a URL does not get the URL past its category. */
        char *plain = url->user != nullptr ? rating_text(url, URL_TEXT_PLAIN) : nullptr;
        result->catsvc = catsvc_lookup(plain != nullptr ? plain : text);
        free(plain);
    }
    in_flight(-1);
    free(text);
    return result;
}

int urlfilter_rates_urls(void)
{
    /* Counted like a lookup: a reload stops and restarts the filter in between. */
    in_flight(1);
    int on = g_urlfilter_active || g_urlfilter_down;
    in_flight(-1);
    return on;
}

int urlfilter_decide(const UrlFilterResult *result)
{
    /* A result is decided as rated, also when a reload has stopped the filter since
     * (the decision may come once a request body is in). */
    if (result == nullptr && !g_urlfilter_active && !g_urlfilter_down)
        return URLFILTER_PASS;
    int block_on_error = config_get_number(CONFIG_BLOCK_ON_FILTERING_ERROR, nullptr) != 0;
    if (result == nullptr)
        return block_on_error ? URLFILTER_RATING_FAILED : URLFILTER_PASS;
    if (!rated(result->status)) {
        if (block_on_error)
            return URLFILTER_RATING_FAILED;
        return catsvc_decide(result->catsvc, result->blocked_text);
    }
    if (urlcheck_category_blocked(result->category, result->blocked_text))
        return result->status == URLCHECK_ONLINE ? URLFILTER_BLOCKED_ONLINE
                                                 : URLFILTER_BLOCKED_LOCAL;
    return catsvc_decide(result->catsvc, result->blocked_text);
}

void urlfilter_log_block(int decision, const UrlFilterResult *result, const char *policy_name,
                         const char *url_text, const char *client_address,
                         const char *forwarded_for)
{
    const char *url = url_text != nullptr ? url_text : "";
    const char *client = client_address != nullptr ? client_address : "";
    if (decision != URLFILTER_BLOCKED_LOCAL && decision != URLFILTER_BLOCKED_SERVICE &&
        decision != URLFILTER_BLOCKED_ONLINE) {
        log_msg(3, KSLOG_ERROR, MSG_BLOCK_FAILED, 1, KSMRES_STRING, url);
        return;
    }
    char *matched = urlfilter_matched_categories(result);
    char *all = urlfilter_category_names(result);
    const char *m = matched != nullptr ? matched : "";
    const char *name;
    int reason;
    if (decision == URLFILTER_BLOCKED_LOCAL) {
        snmp_notify_blocked_local(m, url);
        reason = REASON_LOCAL;
        name = NAME_LOCAL;
    } else if (decision == URLFILTER_BLOCKED_ONLINE) {
        snmp_notify_blocked_online(m, url);
        reason = REASON_ONLINE;
        name = NAME_ONLINE;
    } else {
        snmp_notify_blocked_category(m, url);
        reason = REASON_SERVICE;
        name = NAME_SERVICE;
    }
    if (forwarded_for != nullptr)
        log_msg(3, KSLOG_ALERT, MSG_BLOCKED_FORWARDED, 5, KSMRES_STRING, name, KSMRES_STRING,
                client, KSMRES_STRING, forwarded_for, KSMRES_STRING, m, KSMRES_STRING, url);
    else
        log_msg(3, KSLOG_ALERT, MSG_BLOCKED, 4, KSMRES_STRING, name, KSMRES_STRING, client,
                KSMRES_STRING, m, KSMRES_STRING, url);
    kspl_stats_access_record(reason, url, nullptr, "access denied by URL filters", m, "blocked",
                             forwarded_for != nullptr ? forwarded_for : client,
                             all != nullptr ? all : "", "", "",
                             policy_name != nullptr ? policy_name : "");
    free(matched);
    free(all);
}

void urlfilter_result_free(UrlFilterResult *result)
{
    if (result == nullptr)
        return;
    catsvc_record_free(result->catsvc);
    free(result->blocked_text);
    free(result);
}

/* ---- category texts ---- */

char *urlfilter_matched_categories(const UrlFilterResult *result)
{
    if (result == nullptr)
        return strdup("");
    if (urlcheck_category_blocked(result->category, result->blocked_text))
        return strdup(urlcheck_name(result->category));
    char *names = catsvc_matched_categories(result->catsvc, result->blocked_text);
    return names != nullptr ? take(names) : strdup("");
}

char *urlfilter_matched_categories_li(const UrlFilterResult *result)
{
    if (result == nullptr)
        return strdup("");
    if (urlcheck_category_blocked(result->category, result->blocked_text))
        return strdup((std::string("<li>") + urlcheck_name(result->category) + "</li>").c_str());
    char *items = catsvc_matched_categories_li(result->catsvc, result->blocked_text);
    return items != nullptr ? items : strdup("");
}

char *urlfilter_category_names(const UrlFilterResult *result)
{
    if (result == nullptr)
        return nullptr;
    std::string text = urlcheck_name(result->category);
    if (!text.empty())
        text += ", ";
    catsvc_category_names(&text, result->catsvc);
    return finish_list(text);
}

/* ---- the HTTP session's request policy ---- */

void url_filter_release(RequestPolicy *policy)
{
    urlfilter_result_free(policy->url_filter);
    policy->url_filter = nullptr;
}
