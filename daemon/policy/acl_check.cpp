/* The access-rule check of a request: the two phases, matching each ACL type, per-request overrides, the decision log and statistics. */
#include "daemon/policy/acl.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <arpa/inet.h>
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>

#include "daemon/core/config.h"
#include "daemon/core/log.h"
#include "daemon/core/url.h"
#include "support/kspl_stats.h"

namespace {

enum {
    MSG_ALLOWED = 10914,      /* session allowed by access control list */
    MSG_BLOCKED = 10915,      /* session blocked by access control list */
    MSG_TUNNELED = 10916,     /* session allowed by access control list, switching to tunnel mode */
    MSG_CHECK_ERROR = 10917,  /* error while evaluating access control list, access will be blocked */
    MSG_UNKNOWN_TYPE = 10920, /* unknown acl type for "{1}" acl */
    MSG_ACL_ERROR = 10932,    /* error evaluating acl "{1}" */
    MSG_SCAN_ONLY = 11046,    /* session allowed by access control list, URL filters will not be applied */
    MSG_REQUEST = 10857,      /* request from {1} : {2} */
    MSG_REQUEST_FOR = 10858   /* request from {1} (forwarded for {2}) : {3} */
};

/* Block reasons of the statistics records. */
const int STATS_REASON_ACL_DENY = 9;
const int STATS_REASON_ACL_TUNNEL = 14;

/* What the reply rules need of the request after its head is gone (it is cleared once
 * forwarded): its User-Agent and Content-Type, kept in the view's acl field. */
struct RequestHeaders {
    std::vector<std::string> agents;
    std::vector<std::string> types;
};

void free_request_headers(void *state)
{
    delete static_cast<RequestHeaders *>(state);
}

/* Phases kept in RequestPolicy.acl_state. */
enum { PHASE_REQUEST = 0, PHASE_REPLY = 1, PHASE_DONE = 2 };

struct MatchDataFree {
    void operator()(pcre2_match_data *d) const { pcre2_match_data_free(d); }
};

/* One match block per thread: patterns are only read, so checks run in parallel. */
pcre2_match_data *thread_match_data(void)
{
    thread_local std::unique_ptr<pcre2_match_data, MatchDataFree> data(
        pcre2_match_data_create(15, nullptr));
    return data.get();
}

/* 1 a pattern matches, 0 none, -1 a pattern run failed. */
int patterns_match(const AclDefinition *acl, const char *subject, size_t length)
{
    pcre2_match_data *data = thread_match_data();
    if (data == nullptr)
        return -1;
    for (const std::unique_ptr<AclPattern> &p : acl->patterns) {
        int rc = pcre2_match(p->code, (PCRE2_SPTR)subject, length, 0, 0, data, nullptr);
        if (rc >= 0)
            return 1;
        if (rc != PCRE2_ERROR_NOMATCH)
            return -1;
    }
    return 0;
}

/* A word with a leading dot matches every subject ending in it; any other word only the
 * equal subject. */
int words_match(const AclDefinition *acl, const std::string &subject)
{
    for (const std::string &w : acl->words) {
        if (!w.empty() && w[0] == '.') {
            if (subject.size() >= w.size() &&
                subject.compare(subject.size() - w.size(), w.size(), w) == 0)
                return 1;
        } else if (subject == w) {
            return 1;
        }
    }
    return 0;
}

/* 1 a pattern matches one of the values, 0 none (or no value), -1 a pattern run failed. */
int any_value_matches(const AclDefinition *acl, const std::vector<std::string> &values)
{
    for (const std::string &v : values) {
        int m = patterns_match(acl, v.data(), v.size());
        if (m != 0)
            return m;
    }
    return 0;
}

/* The value of the field line at (its name name_length bytes long), up to its line end
 * (or end) without the white space around it: its start in *value, its length returned. */
size_t value_span(const char *at, const char *end, size_t name_length, const char **value)
{
    const char *v = at + name_length;
    while (v < end && (*v == ' ' || *v == '\t'))
        v++;
    const char *e = v;
    while (e < end && *e != '\r' && *e != '\n' && *e != '\0')
        e++;
    while (e > v && (e[-1] == ' ' || e[-1] == '\t'))
        e--;
    *value = v;
    return static_cast<size_t>(e - v);
}

/* Adds a field value and, when it is a list, each of its comma-separated items (commas
 * inside double quotes belong to their item): a browser takes the last type of a list. */
void add_value(std::vector<std::string> *values, const char *v, size_t n)
{
    values->emplace_back(v, n);
    if (memchr(v, ',', n) == nullptr)
        return;
    size_t start = 0;
    int quoted = 0;
    for (size_t i = 0; i <= n; i++) {
        if (i < n && v[i] == '"')
            quoted = !quoted;
        if (i < n && (v[i] != ',' || quoted))
            continue;
        size_t b = start, e = i;
        while (b < e && (v[b] == ' ' || v[b] == '\t'))
            b++;
        while (e > b && (v[e - 1] == ' ' || v[e - 1] == '\t'))
            e--;
        if (e > b)
            values->emplace_back(v + b, e - b);
        start = i + 1;
    }
}

/* The values of every field called name (colon included) of the head behind line, in
 * head order, each up to its line end without the white space around it; with items,
 * list items are added after their field's value. */
std::vector<std::string> field_values(const HttpStartLine *line, const char *name,
                                      bool items = true)
{
    std::vector<std::string> values;
    const char *at = line != nullptr ? http_header_find(line, name) : nullptr;
    if (at == nullptr)
        return values;
    const char *end = line->head->text + line->head->text_len;
    size_t name_length = strlen(name);
    while (at != nullptr) {
        const char *v;
        size_t n = value_span(at, end, name_length, &v);
        if (items)
            add_value(&values, v, n);
        else
            values.emplace_back(v, n);
        /* The next line that begins with the name. */
        at = nullptr;
        for (const char *p = v + n; p < end;) {
            const char *lf = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
            if (lf == nullptr)
                break;
            p = lf + 1;
            if ((size_t)(end - p) >= name_length && strncasecmp(p, name, name_length) == 0) {
                at = p;
                break;
            }
        }
    }
    return values;
}

/* The request's header values: read from its head at the request check and kept in
 * the view; later checks of the same request use what was kept. */
const RequestHeaders *request_headers(PolicyView *view, const HttpStartLine *line, int fresh)
{
    RequestHeaders *kept = static_cast<RequestHeaders *>(view->acl);
    if (kept == nullptr) {
        kept = new RequestHeaders;
        view->acl = kept;
        view->acl_free = free_request_headers;
        fresh = 1;
    }
    if (fresh) {
        /* A browser rule sees every User-Agent field: the next hop gets them all. */
        kept->agents = field_values(line, "User-Agent:", false);
        kept->types = field_values(line, "Content-Type:");
    }
    return kept;
}

/* Stores one `set` ACL's value for the request: 0, -1. */
int store_override(const AclSetValue &set, PolicyView *view)
{
    if (set.option == CONFIG_KEEPALIVE_MODE)
        return config_set_for_policy(set.option, set.text.c_str(), view) == 1 ? 0 : -1;
    int64_t seconds = (int64_t)set.number;
    return config_set_for_policy(set.option, &seconds, view) == 1 ? 0 : -1;
}

uint64_t size_in_force(int id, PolicyView *view)
{
    return config_size(id, view);
}

/* Applies the set ACLs of a matching rule: 1 applied, 0 the trickle size is above the
 * reserve in force (the rule does not match), -1 a store failed. */
int apply_overrides(const AclRule &rule, PolicyView *view)
{
    uint64_t trickle = size_in_force(CONFIG_TRICKLE_DATA_SIZE, view);
    uint64_t reserve = size_in_force(CONFIG_RESERVE_DATA_SIZE, view);
    int sizes = 0;
    for (size_t i = rule.acls.size(); i-- > 0;) {
        const AclDefinition *acl = rule.acls[i];
        if (acl->type != ACL_SET)
            continue;
        if (acl->set.option == CONFIG_TRICKLE_DATA_SIZE) {
            trickle = acl->set.number;
            sizes = 1;
        } else if (acl->set.option == CONFIG_RESERVE_DATA_SIZE) {
            reserve = acl->set.number;
            sizes = 1;
        } else if (store_override(acl->set, view) != 0) {
            log_msg(3, KSLOG_ERROR, MSG_ACL_ERROR, 1, KSMRES_STRING, acl->name.c_str());
            return -1;
        }
    }
    if (!sizes)
        return 1;
    if (config_set_for_policy(CONFIG_RESERVE_DATA_SIZE, &reserve, view) != 1)
        return -1;
    return config_set_for_policy(CONFIG_TRICKLE_DATA_SIZE, &trickle, view) == 1 ? 1 : 0;
}

/* 1 every ACL of the rule matches (overrides applied), 0 not, -1 an error. */
int rule_matches(const AclRule &rule, const AclSubject *subject, PolicyView *view)
{
    if (rule.acls.empty())
        return -1;
    int failed = 0;
    int sets = 0;
    for (size_t i = rule.acls.size(); i-- > 0;) {
        const AclDefinition *acl = rule.acls[i];
        int m = acl_definition_matches(acl, subject);
        if (m == 0)
            return 0;
        if (m < 0)
            failed = 1; /* the remaining ACLs are still tested */
        if (acl->type == ACL_SET)
            sets = 1;
    }
    if (failed)
        return -1;
    return sets ? apply_overrides(rule, view) : 1;
}

/* Fills a subject from the request: -1 when it has no host. */
int fill_subject(const AclRequest *request, AclSubject *subject)
{
    const UrlRecord *url = request->url;
    if (url == nullptr || url->host == nullptr || url->host[0] == '\0')
        return -1;
    subject->host = request->host != nullptr ? request->host : url->host;
    for (char &c : subject->host)
        c = (char)tolower((unsigned char)c);
    subject->port = url->port;
    UrlRecord *copy = url_copy(url);
    if (copy == nullptr)
        return -1;
    for (char *p = copy->host; *p != '\0'; p++)
        *p = (char)tolower((unsigned char)*p);
    char *text = url_to_string(copy, URL_TEXT_USER);
    char *plain = copy->user != nullptr ? url_to_string(copy, URL_TEXT_PLAIN) : nullptr;
    int no_plain = copy->user != nullptr && plain == nullptr;
    url_free(copy);
    if (text == nullptr || no_plain) {
        free(text);
        free(plain);
        return -1;
    }
    subject->url_text = text;
    free(text);
    if (plain != nullptr && subject->url_text != plain)
        subject->url_text_plain = plain;
    free(plain);
    struct in_addr a;
    if (request->client_address != nullptr && inet_pton(AF_INET, request->client_address, &a) == 1) {
        subject->address = ntohl(a.s_addr);
        subject->have_address = 1;
    }
    return 0;
}

/* The request text of logs and statistics; the caller frees it. */
char *request_text(const AclRequest *request)
{
    char *text = nullptr;
    const UrlRecord *url = request->url;
    int kind = url != nullptr && url->scheme != nullptr && strcasecmp(url->scheme, "ftp") == 0
                   ? URL_REQUEST_FTP
                   : URL_REQUEST_HTTP;
    request_url_text(&text, request->request_line, url, kind);
    return text;
}

void stats_record(int reason, const AclRequest *request, const std::string *names,
                  const char *alert, const char *action, PolicyView *view)
{
    char *url = request_text(request);
    std::string detail;
    if (names != nullptr)
        detail = "matched ACLs: " + *names;
    const char *client = request->forwarded_for != nullptr ? request->forwarded_for
                                                           : request->client_address;
    kspl_stats_access_record(reason, url != nullptr ? url : "", nullptr, alert,
                             names != nullptr ? detail.c_str() : nullptr, action, client, nullptr,
                             nullptr, nullptr, config_policy_name(view));
    free(url);
}

void log_decision(int decision, const AclRequest *request, const std::string *names,
                  PolicyView *view)
{
    switch (decision) {
    case ACL_ACTION_ALLOW:
        log_msg(4, KSLOG_INFO, MSG_ALLOWED, 0);
        break;
    case ACL_ACTION_DENY:
        log_msg(4, KSLOG_WARNING, MSG_BLOCKED, 0);
        stats_record(STATS_REASON_ACL_DENY, request, names, "access denied by ACL", "blocked", view);
        break;
    case ACL_ACTION_SCAN:
        log_msg(4, KSLOG_INFO, MSG_SCAN_ONLY, 0);
        break;
    case ACL_ACTION_TUNNEL:
        stats_record(STATS_REASON_ACL_TUNNEL, request, names, nullptr, "tunneled", view);
        log_msg(4, KSLOG_INFO, MSG_TUNNELED, 0);
        break;
    default: {
        char *text = request != nullptr ? request_text(request) : nullptr;
        const char *client = request != nullptr && request->client_address != nullptr
                                 ? request->client_address
                                 : "";
        const char *shown = text != nullptr ? text : "";
        if (request != nullptr && request->forwarded_for != nullptr)
            log_msg(4, KSLOG_ERROR, MSG_REQUEST_FOR, 3, KSMRES_STRING, client, KSMRES_STRING,
                    request->forwarded_for, KSMRES_STRING, shown);
        else
            log_msg(4, KSLOG_ERROR, MSG_REQUEST, 2, KSMRES_STRING, client, KSMRES_STRING, shown);
        log_msg(4, KSLOG_ERROR, MSG_CHECK_ERROR, 0);
        free(text);
        break;
    }
    }
}

int has_rules(const AclModel *model, int kind)
{
    if (model == nullptr)
        return 0;
    for (const AclRule &rule : model->rules)
        if (rule.kind == kind)
            return 1;
    return 0;
}

int is_continue(const HttpStartLine *response)
{
    return response->status == 100 && response->reason != nullptr &&
           strcasecmp(response->reason, "Continue") == 0;
}

int is_ftp(const AclRequest *request)
{
    return request->url != nullptr && request->url->scheme != nullptr &&
           strcasecmp(request->url->scheme, "ftp") == 0;
}

/* The check behind acl_check; may throw std::bad_alloc. */
int check(RequestPolicy *policy, int phase, const AclRequest *request)
{
    if (policy->acl_state == PHASE_DONE)
        return 0;
    if (request == nullptr || policy->view == nullptr) {
        policy->access = HTTP_ACCESS_DENY;
        log_decision(ACL_ACTION_ERROR, request, nullptr, nullptr);
        return -1;
    }
    /* A response checked before its request (the request step had nothing to test) is
     * checked against the reply rules. */
    if (phase == HTTP_ACL_REPLY && policy->acl_state == PHASE_REQUEST)
        policy->acl_state = PHASE_REPLY;

    AclSubject subject;
    int kind = -1;
    if (policy->acl_state == PHASE_REQUEST) {
        if (request->request_line != nullptr) {
            kind = ACL_RULE_HTTP_ACCESS;
            policy->acl_state = PHASE_REPLY;
        }
    } else if (is_ftp(request)) {
        kind = ACL_RULE_HTTP_REPLY_ACCESS; /* there is no response head */
        policy->acl_state = PHASE_DONE;
    } else if (request->response_line != nullptr) {
        kind = ACL_RULE_HTTP_REPLY_ACCESS;
        if (!is_continue(request->response_line))
            policy->acl_state = PHASE_DONE;
    }
    /* The rules this check started with stay alive to its end, whatever a reload does. */
    std::shared_ptr<const AclModel> model = acl_current();
    /* The request's header values are kept for the reply rules (its head is cleared
     * once forwarded). */
    if (kind == ACL_RULE_HTTP_ACCESS && model != nullptr)
        request_headers(policy->view, request->request_line, 1);
    /* Without a rule of the kind every request is allowed: nothing needs preparing. */
    if (kind >= 0 && !has_rules(model.get(), kind))
        kind = -1;
    if (kind >= 0 && fill_subject(request, &subject) != 0)
        kind = -1;
    if (kind < 0) {
        policy->access = HTTP_ACCESS_ALLOW;
        log_decision(ACL_ACTION_ALLOW, request, nullptr, policy->view);
        return 0;
    }

    const RequestHeaders *headers =
        request_headers(policy->view, request->request_line, 0);
    subject.user_agents = headers->agents;
    subject.request_types = headers->types;
    if (kind == ACL_RULE_HTTP_REPLY_ACCESS && request->response_line != nullptr)
        subject.response_types = field_values(request->response_line, "Content-Type:");

    const std::string *names = nullptr;
    int decision = acl_evaluate(model.get(), kind, &subject, policy->view, &names);
    if (decision == ACL_ACTION_ERROR) {
        policy->access = HTTP_ACCESS_DENY;
        log_decision(ACL_ACTION_ERROR, request, nullptr, policy->view);
        return -1;
    }
    policy->access = decision;
    if (decision == ACL_ACTION_DENY || decision == ACL_ACTION_TUNNEL)
        policy->acl_state = PHASE_DONE;
    log_decision(decision, request, names, policy->view);
    return 0;
}

} // namespace

int acl_definition_matches(const AclDefinition *acl, const AclSubject *subject)
{
    int m;
    switch (acl->type) {
    case ACL_BROWSER:
        m = any_value_matches(acl, subject->user_agents);
        break;
    case ACL_SRC:
        m = subject->have_address ? rangelist_has_address(acl->ranges, &subject->address) : 0;
        break;
    case ACL_PORT:
        m = rangelist_has_port(acl->ranges, subject->port);
        break;
    case ACL_DSTDOMAIN:
        m = subject->host.empty() ? -1 : words_match(acl, subject->host);
        break;
    case ACL_DSTDOMAIN_REGEXP:
        m = subject->host.empty() ? -1
                                  : patterns_match(acl, subject->host.data(), subject->host.size());
        break;
    case ACL_DSTURI:
        m = subject->url_text.empty() ? -1 : words_match(acl, subject->url_text);
        if (m == 0 && !subject->url_text_plain.empty())
            m = words_match(acl, subject->url_text_plain);
        break;
    case ACL_DSTURI_REGEXP:
        m = subject->url_text.empty()
                ? -1
                : patterns_match(acl, subject->url_text.data(), subject->url_text.size());
        if (m == 0 && !subject->url_text_plain.empty())
            m = patterns_match(acl, subject->url_text_plain.data(), subject->url_text_plain.size());
        break;
    case ACL_REQ_MIME_TYPE:
        m = any_value_matches(acl, subject->request_types);
        break;
    case ACL_REP_MIME_TYPE:
        m = any_value_matches(acl, subject->response_types);
        break;
    case ACL_SET:
    case ACL_ALL:
        m = 1;
        break;
    default:
        log_msg(4, KSLOG_ERROR, MSG_UNKNOWN_TYPE, 1, KSMRES_STRING, acl->name.c_str());
        m = -1;
        break;
    }
    if (m < 0)
        log_msg(3, KSLOG_ERROR, MSG_ACL_ERROR, 1, KSMRES_STRING, acl->name.c_str());
    return m;
}

int acl_evaluate(const AclModel *model, int kind, const AclSubject *subject, PolicyView *view,
                 const std::string **names)
{
    *names = nullptr;
    if (model == nullptr)
        return ACL_ACTION_ALLOW;
    for (const AclRule &rule : model->rules) {
        if (rule.kind != kind)
            continue;
        int m = rule_matches(rule, subject, view);
        if (m < 0)
            return ACL_ACTION_ERROR;
        if (m > 0) {
            *names = &rule.names;
            return rule.action;
        }
    }
    return ACL_ACTION_ALLOW;
}

int acl_check(RequestPolicy *policy, int phase, const AclRequest *request)
{
    if (policy == nullptr)
        return -1;
    try {
        return check(policy, phase, request);
    } catch (const std::bad_alloc &) {
        policy->access = HTTP_ACCESS_DENY;
        log_decision(ACL_ACTION_ERROR, request, nullptr, policy->view);
        return -1;
    }
}
