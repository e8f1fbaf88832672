/* The access-control file: reading ACL definitions and rules into a model, resolving names, and publishing the model for the rule check. */
#include "daemon/policy/acl.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "config/library/pm.h"
#include "daemon/core/config.h"
#include "daemon/core/log.h"
#include "daemon/core/msgcat.h"
#include "daemon/core/policy_view.h"
#include "daemon/core/url.h"

namespace {

enum {
    MSG_PARSING = 10912,         /* parsing acl configuration file ({1}) */
    MSG_AT_LINE = 10913,         /* error parsing acl configuration file ({1}) at line {2} */
    MSG_RULE_FAILED = 10921,     /* error parsing rule, aborting acl configuration file reading */
    MSG_RULE_VALUES = 10922,     /* invalid rule values encountered while reading ... */
    MSG_ACL_FAILED = 10923,      /* error parsing acl, aborting acl configuration file reading */
    MSG_ACL_VALUES = 10924,      /* invalid acl values encountered while reading ... */
    MSG_RESOLVING = 10925,       /* determining corresponding acl for each rule */
    MSG_PCRE = 10926,            /* PCRE compilation failed at offset {1}: {2} */
    MSG_OPEN = 10927,            /* error opening acl configuration file for reading ({1}) */
    MSG_EMPTY = 10931,           /* no valid entries encountered while parsing acl config file ({1}) */
    MSG_BAD_TYPE = 10952,        /* invalid acl type "{1}" encountered ... */
    MSG_BAD_RULE = 10953,        /* invalid acl rule "{1}" encountered ... */
    MSG_BAD_ACTION = 10954,      /* invalid acl action "{1}" encountered ... */
    MSG_BAD_NAME = 10955,        /* invalid acl name "{1}" found in access rules ... */
    MSG_RESOLVE_FAILED = 10956,  /* error parsing acl configuration file ({1}) while determining ... */
    MSG_TWICE = 10959,           /* acl name "{1}" found twice while traversing acl list */
    MSG_CONTEXT = 10962,         /* acl "{3}" of type {2} cannot be used in the context of rule {1} */
    MSG_VALUE_FILE = 10974,      /* could not open file {1} for reading acl values */
    MSG_TRICKLE = 10976,         /* ReserveDataSize must be greater than TrickleDataSize ... */
    MSG_SCAN_CONTEXT = 11047,    /* action "{1}" cannot be used in the context of rule "{2}" */
    MSG_SET_VALUE = 11048,       /* invalid value "{1}" for option {2} encounterd while parsing set acl */
    MSG_NOT_REGULAR = 11049,     /* failed to open file {1}, not a regular file */
    MSG_SEE_LOG = 11050,         /* Error parsing acl configuration file {1}, check log file ... */
    MSG_SECONDS = 100059         /* Accepted values are numbers between {1} and {2} seconds. */
};

/* Longest line of the access-control file or a pattern file. */
const size_t ACL_LINE_MAX = 4095;
const uint64_t ACL_INTERVAL_MAX = 3600;

const char *const TYPE_WORDS[] = {"browser", "src", "port", "dstdomain", "dstdomain_regexp",
                                  "dsturi", "dsturi_regexp", "req_mime_type", "rep_mime_type",
                                  "set"};

struct SetOption {
    const char *name;
    int option;
};
const SetOption SET_OPTIONS[] = {
    {"KeepaliveInterval", CONFIG_KEEPALIVE_INTERVAL}, {"KeepAliveMode", CONFIG_KEEPALIVE_MODE},
    {"RefreshInterval", CONFIG_REFRESH_INTERVAL},     {"RedirectInterval", CONFIG_REDIRECT_INTERVAL},
    {"TrickleDataSize", CONFIG_TRICKLE_DATA_SIZE},    {"ReserveDataSize", CONFIG_RESERVE_DATA_SIZE}};

std::mutex g_model_mutex;
std::shared_ptr<const AclModel> g_model; /* NULL: no file configured or none loaded yet */

int is_blank(int c)
{
    return c == ' ' || c == '\t';
}

int is_space(int c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string trim(const std::string &s)
{
    size_t b = 0, e = s.size();
    while (b < e && is_space((unsigned char)s[b]))
        b++;
    while (e > b && is_space((unsigned char)s[e - 1]))
        e--;
    return s.substr(b, e - b);
}

/* Splits off the next run of non-blank characters from pos; "" at the end. */
std::string next_word(const std::string &s, size_t *pos)
{
    size_t p = *pos;
    while (p < s.size() && is_blank((unsigned char)s[p]))
        p++;
    size_t start = p;
    while (p < s.size() && !is_blank((unsigned char)s[p]))
        p++;
    *pos = p;
    return s.substr(start, p - start);
}

std::vector<std::string> split(const std::string &s, const char *separators)
{
    std::vector<std::string> out;
    size_t p = 0;
    while (p < s.size()) {
        size_t start = s.find_first_not_of(separators, p);
        if (start == std::string::npos)
            break;
        size_t end = s.find_first_of(separators, start);
        if (end == std::string::npos)
            end = s.size();
        out.push_back(s.substr(start, end - start));
        p = end;
    }
    return out;
}

void lower(std::string *s)
{
    for (char &c : *s)
        c = (char)tolower((unsigned char)c);
}

/* Opens a file of values for reading: NULL after 11049 (not a regular file) and
 * `message` when it cannot be used. Symbolic links to regular files are followed. */
FILE *open_values_file(const char *path, int message)
{
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        log_msg(4, KSLOG_WARNING, MSG_NOT_REGULAR, 1, KSMRES_STRING, path);
        log_msg(4, KSLOG_ERROR, message, 1, KSMRES_STRING, path);
        return nullptr;
    }
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        log_msg(4, KSLOG_ERROR, message, 1, KSMRES_STRING, path);
    return f;
}

/* Reads the next line (without its line feed) into *line: 1 read, 0 end of file,
 * -1 a line longer than ACL_LINE_MAX characters or a read error. */
int read_line(FILE *f, std::string *line)
{
    line->clear();
    int c;
    int any = 0;
    while ((c = getc(f)) != EOF) {
        any = 1;
        if (c == '\n')
            return 1;
        if (line->size() >= ACL_LINE_MAX)
            return -1;
        line->push_back((char)c);
    }
    if (ferror(f))
        return -1;
    return any ? 1 : 0;
}

/* A closing quote at the end: the text between the opening quote at `open` and the
 * last non-blank character, which must be a quote. 0, or -1. */
int quoted_path(const std::string &value, size_t open, std::string *path)
{
    std::string t = trim(value);
    size_t b = value.find_first_not_of(" \t", open);
    if (b == std::string::npos || value[b] != '"' || t.size() < 2 || t.back() != '"')
        return -1;
    size_t e = value.find_last_of('"');
    if (e <= b)
        return -1;
    *path = value.substr(b + 1, e - b - 1);
    return 0;
}

/* Compiles one expression, with an optional "-i" and white space prefix making it
 * case-insensitive. 0, or -1 after 10926. */
int compile_pattern(const std::string &text, AclDefinition *acl)
{
    const char *expr = text.c_str();
    uint32_t options = 0;
    if (text.size() > 2 && text[0] == '-' && text[1] == 'i' && is_space((unsigned char)text[2])) {
        options = PCRE2_CASELESS;
        expr += 2;
        while (is_space((unsigned char)*expr))
            expr++;
    }
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code *re = pcre2_compile((PCRE2_SPTR)expr, PCRE2_ZERO_TERMINATED, options, &code,
                                   &offset, nullptr);
    if (re == nullptr) {
        PCRE2_UCHAR message[256];
        if (pcre2_get_error_message(code, message, sizeof message) < 0)
            message[0] = '\0';
        log_msg(4, KSLOG_ERROR, MSG_PCRE, 2, KSMRES_ULONG, (unsigned long)offset, KSMRES_STRING,
                (const char *)message);
        return -1;
    }
    /* The JIT is only a speed-up: the interpreter runs the pattern when it is missing. */
    pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);
    std::unique_ptr<AclPattern> pattern(new AclPattern);
    pattern->code = re;
    acl->patterns.push_back(std::move(pattern));
    return 0;
}

int parse_pattern_file(const std::string &path, AclDefinition *acl)
{
    FILE *f = open_values_file(path.c_str(), MSG_VALUE_FILE);
    if (f == nullptr)
        return -1;
    std::string line;
    long number = 0;
    int rc;
    int result = 0;
    while ((rc = read_line(f, &line)) == 1) {
        number++;
        std::string t = trim(line);
        if (t.empty() || t[0] == '#')
            continue;
        if (compile_pattern(t, acl) != 0) {
            result = -1;
            break;
        }
    }
    if (rc < 0)
        number++; /* the line that could not be read */
    if (rc < 0 || result < 0) {
        log_msg(4, KSLOG_ERROR, MSG_AT_LINE, 2, KSMRES_STRING, path.c_str(), KSMRES_LONG, number);
        fclose(f);
        return -1;
    }
    fclose(f);
    return acl->patterns.empty() ? -1 : 0;
}

int parse_patterns(const std::string &value, AclDefinition *acl)
{
    if (value.size() > 2 && value[0] == '-' && value[1] == 'f' && is_space((unsigned char)value[2])) {
        std::string path;
        if (quoted_path(value, 2, &path) != 0)
            return -1;
        return parse_pattern_file(path, acl);
    }
    return compile_pattern(value, acl);
}

/* Words of a word file, split by blanks, tabs, line feeds and carriage returns. */
int read_word_file(const std::string &path, std::vector<std::string> *words)
{
    FILE *f = open_values_file(path.c_str(), MSG_VALUE_FILE);
    if (f == nullptr)
        return -1;
    std::string text;
    char block[4096];
    size_t n;
    while ((n = fread(block, 1, sizeof block, f)) > 0)
        text.append(block, n);
    int bad = ferror(f);
    fclose(f);
    if (bad) {
        log_msg(4, KSLOG_ERROR, MSG_VALUE_FILE, 1, KSMRES_STRING, path.c_str());
        return -1;
    }
    *words = split(text, " \t\r\n");
    return 0;
}

/* Host names compare without regard to case: the host part of a URL word goes to lower
 * case, the path stays as written. */
void lower_url_host(std::string *word)
{
    size_t p = word->find("://");
    if (p == std::string::npos)
        return;
    size_t start = p + 3;
    size_t end = word->find_first_of("/?#", start);
    if (end == std::string::npos)
        end = word->size();
    size_t at = word->rfind('@', end);
    if (at != std::string::npos && at >= start)
        start = at + 1;
    for (size_t i = 0; i < p; i++)
        (*word)[i] = (char)tolower((unsigned char)(*word)[i]);
    for (size_t i = start; i < end; i++)
        (*word)[i] = (char)tolower((unsigned char)(*word)[i]);
}

/* A dsturi word in the form the URL texts of requests are compared in: read by the
 * request-target parser and written as the URL text with the user name, so that its
 * scheme and host are in canonical form, a default port is left out, dot segments are
 * resolved and encoded unreserved characters decoded as in a request's text. A word
 * that is no URL a request could carry, or that holds a password (which no request's
 * text shows), only has its scheme and host put in lower case. */
void canonical_url_word(std::string *word)
{
    char *canonical = nullptr;
    if (word->find("://") != std::string::npos) {
        std::string request = "GET " + *word + " HTTP/1.1\r\n\r\n";
        HttpHead *head = http_head_new(HTTP_HEAD_REQUEST);
        HttpStartLine *line = nullptr;
        if (head != nullptr &&
            http_head_set(head, request.data(), request.size()) == (long)request.size())
            line = http_start_line_parse(head);
        UrlRecord *url = line != nullptr ? http_url_parse(line) : nullptr;
        if (url != nullptr && url->absolute && url->password == nullptr)
            canonical = url_to_string(url, URL_TEXT_USER);
        url_free(url);
        http_start_line_free(line);
        http_head_free(head);
    }
    if (canonical == nullptr) {
        lower_url_host(word);
        return;
    }
    *word = canonical;
    free(canonical);
}

/* A dstdomain word in the form request hosts are compared in: a name in lower case
 * without a trailing dot, an IPv4 address in dotted decimal; a ".suffix" loses its
 * trailing dot. A word that has no such form stays as written in lower case (no host
 * can equal it). */
void canonical_domain(std::string *word)
{
    lower(word);
    if (!word->empty() && (*word)[0] == '.') {
        if (word->size() > 2 && word->back() == '.')
            word->pop_back();
        return;
    }
    char *canonical = nullptr;
    if (url_canonical_host(word->c_str(), &canonical) == 0) {
        *word = canonical;
        free(canonical);
    }
}

int parse_words(const std::string &value, AclDefinition *acl)
{
    if (value[0] == '"') {
        std::string path;
        size_t close = value.find('"', 1);
        if (close == std::string::npos)
            return -1;
        if (trim(value.substr(close + 1)).size() != 0) {
            log_msg(4, KSLOG_ERROR, MSG_RULE_FAILED, 0);
            return -1;
        }
        path = value.substr(1, close - 1);
        if (read_word_file(path, &acl->words) != 0)
            return -1;
    } else {
        acl->words = split(value, " \t");
    }
    for (std::string &w : acl->words) {
        if (acl->type == ACL_DSTDOMAIN)
            canonical_domain(&w);
        else
            canonical_url_word(&w);
    }
    return 0;
}

int parse_ranges(const std::string &value, AclDefinition *acl)
{
    std::vector<char> text(value.begin(), value.end());
    text.push_back('\0');
    int n = acl->type == ACL_SRC ? rangelist_parse_addresses(text.data(), &acl->ranges, " \t\r\n")
                                 : rangelist_parse_ports(text.data(), &acl->ranges, " \t\r\n");
    return n < 0 ? -1 : 0;
}

/* Converts text with the configuration library's type (TimeSpan or Size): 0, -1. */
int convert_number(const char *type_name, const std::string &text, uint64_t *out)
{
    pm_type *type = pm_type_create(type_name);
    if (type == nullptr)
        return -1;
    void *value = nullptr;
    int rc = pm_type_convert(type, text.c_str(), &value);
    int result = -1;
    if (rc == 22 && value != nullptr) {
        *out = *static_cast<const uint64_t *>(value);
        result = 0;
    }
    pm_type_free_value(type, value);
    pm_type_free(type);
    return result;
}

int parse_set(const std::string &value, AclDefinition *acl)
{
    std::vector<std::string> words = split(value, " \t");
    if (words.size() != 2)
        return -1;
    const SetOption *option = nullptr;
    for (const SetOption &o : SET_OPTIONS)
        if (strcasecmp(o.name, words[0].c_str()) == 0)
            option = &o;
    if (option == nullptr)
        return -1;
    AclSetValue &set = acl->set;
    set.option = option->option;
    const std::string &v = words[1];
    int ok;
    switch (option->option) {
    case CONFIG_KEEPALIVE_MODE:
        ok = strcasecmp(v.c_str(), "trickle") == 0 || strcasecmp(v.c_str(), "header") == 0;
        set.text = v;
        break;
    case CONFIG_TRICKLE_DATA_SIZE:
    case CONFIG_RESERVE_DATA_SIZE:
        ok = convert_number("Size", v, &set.number) == 0;
        break;
    default:
        ok = convert_number("TimeSpan", v, &set.number) == 0;
        if (ok && set.number > ACL_INTERVAL_MAX) {
            log_msg(4, KSLOG_ERROR, MSG_SECONDS, 2, KSMRES_INT, 0, KSMRES_INT, (int)ACL_INTERVAL_MAX);
            ok = 0;
        }
        break;
    }
    if (!ok) {
        log_msg(4, KSLOG_ERROR, MSG_SET_VALUE, 2, KSMRES_STRING, v.c_str(), KSMRES_STRING,
                option->name);
        return -1;
    }
    return 0;
}

int type_from_name(const std::string &word)
{
    for (int i = 0; i < (int)(sizeof TYPE_WORDS / sizeof TYPE_WORDS[0]); i++)
        if (strcasecmp(TYPE_WORDS[i], word.c_str()) == 0)
            return i;
    return ACL_INVALID;
}

/* "acl" name type values. 0, or -1 (logged). */
int parse_definition(const std::string &line, AclModel *model)
{
    size_t pos = 3;
    std::string name = next_word(line, &pos);
    std::string type_word = next_word(line, &pos);
    std::string values = trim(line.substr(pos));
    if (name.empty() || type_word.empty() || values.empty()) {
        log_msg(4, KSLOG_INFO, MSG_ACL_VALUES, 0);
        return -1;
    }
    std::unique_ptr<AclDefinition> acl(new AclDefinition);
    acl->name = name;
    acl->type = type_from_name(type_word);
    int rc;
    switch (acl->type) {
    case ACL_BROWSER:
    case ACL_DSTDOMAIN_REGEXP:
    case ACL_DSTURI_REGEXP:
    case ACL_REQ_MIME_TYPE:
    case ACL_REP_MIME_TYPE:
        rc = parse_patterns(values, acl.get());
        break;
    case ACL_SRC:
    case ACL_PORT:
        rc = parse_ranges(values, acl.get());
        break;
    case ACL_DSTDOMAIN:
    case ACL_DSTURI:
        rc = parse_words(values, acl.get());
        break;
    case ACL_SET:
        rc = parse_set(values, acl.get());
        break;
    default:
        log_msg(4, KSLOG_ERROR, MSG_BAD_TYPE, 1, KSMRES_STRING, type_word.c_str());
        rc = -1;
        break;
    }
    if (rc != 0)
        return -1;
    model->acls.push_back(std::move(acl));
    return 0;
}

int starts_keyword(const std::string &line, const char *keyword)
{
    size_t n = strlen(keyword);
    return line.size() > n && strncasecmp(line.c_str(), keyword, n) == 0 &&
           is_blank((unsigned char)line[n]);
}

/* "http_access" or "http_reply_access", an action and ACL names. 0, or -1 (logged). */
int parse_rule(const std::string &line, AclModel *model)
{
    AclRule rule;
    size_t pos;
    if (starts_keyword(line, "http_access")) {
        rule.kind = ACL_RULE_HTTP_ACCESS;
        pos = strlen("http_access");
    } else if (starts_keyword(line, "http_reply_access")) {
        rule.kind = ACL_RULE_HTTP_REPLY_ACCESS;
        pos = strlen("http_reply_access");
    } else {
        log_msg(4, KSLOG_ERROR, MSG_BAD_RULE, 1, KSMRES_STRING, line.c_str());
        return -1;
    }
    std::string action = next_word(line, &pos);
    if (pos >= line.size()) {
        log_msg(4, KSLOG_INFO, MSG_RULE_VALUES, 0);
        return -1;
    }
    rule.names = trim(line.substr(pos));
    static const char *const actions[] = {"allow", "deny", "scan", "tunnel"};
    rule.action = -1;
    for (int i = 0; i < 4; i++)
        if (strcasecmp(actions[i], action.c_str()) == 0)
            rule.action = i;
    if (rule.action < 0) {
        log_msg(4, KSLOG_ERROR, MSG_BAD_ACTION, 1, KSMRES_STRING, action.c_str());
        return -1;
    }
    if (rule.action == ACL_ACTION_SCAN && rule.kind == ACL_RULE_HTTP_REPLY_ACCESS) {
        log_msg(4, KSLOG_ERROR, MSG_SCAN_CONTEXT, 2, KSMRES_STRING, "scan", KSMRES_STRING,
                "http_reply_access");
        return -1;
    }
    model->rules.push_back(std::move(rule));
    return 0;
}

/* The size a `set` ACL named earlier in the rule gives option, else the global one. */
uint64_t earlier_size(const AclRule &rule, int option)
{
    for (const AclDefinition *a : rule.acls)
        if (a->type == ACL_SET && a->set.option == option)
            return a->set.number;
    return config_size(option);
}

/* The ACL fits its rule: no rep_mime_type in http_access, trickle below reserve. */
int check_rule_acl(const AclRule &rule, const AclDefinition *acl)
{
    if (acl->type == ACL_REP_MIME_TYPE && rule.kind == ACL_RULE_HTTP_ACCESS) {
        log_msg(4, KSLOG_ERROR, MSG_CONTEXT, 3, KSMRES_STRING, "http_access", KSMRES_STRING,
                "rep_mime_type", KSMRES_STRING, acl->name.c_str());
        return -1;
    }
    if (acl->type != ACL_SET || acl->set.number == 0)
        return 0;
    int bad = 0;
    if (acl->set.option == CONFIG_TRICKLE_DATA_SIZE) {
        uint64_t reserve = earlier_size(rule, CONFIG_RESERVE_DATA_SIZE);
        bad = reserve > 0 && acl->set.number >= reserve;
    } else if (acl->set.option == CONFIG_RESERVE_DATA_SIZE) {
        uint64_t trickle = earlier_size(rule, CONFIG_TRICKLE_DATA_SIZE);
        bad = trickle > 0 && trickle >= acl->set.number;
    }
    if (bad) {
        log_msg(4, KSLOG_ERROR, MSG_TRICKLE, 0);
        return -1;
    }
    return 0;
}

int resolve_rules(AclModel *model)
{
    for (AclRule &rule : model->rules) {
        for (const std::string &name : split(rule.names, " \t")) {
            const AclDefinition *acl = acl_find(model, name.c_str());
            if (acl == nullptr) {
                log_msg(4, KSLOG_ERROR, MSG_BAD_NAME, 1, KSMRES_STRING, name.c_str());
                return -1;
            }
            if (check_rule_acl(rule, acl) != 0)
                return -1;
            rule.acls.push_back(acl);
        }
        if (rule.acls.empty())
            return -1;
    }
    return 0;
}

/* The reader behind acl_file_read; may throw std::bad_alloc. */
int read_model(const char *path, AclModel *model)
{
    struct stat st;
    FILE *f = nullptr;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode))
        log_msg(4, KSLOG_WARNING, MSG_NOT_REGULAR, 1, KSMRES_STRING, path);
    else
        f = fopen(path, "re");
    if (f == nullptr) {
        log_msg(4, KSLOG_ERROR, MSG_OPEN, 1, KSMRES_STRING, path);
        msg_print(stderr, MSG_OPEN, 1, KSMRES_STRING, path);
        return -1;
    }
    std::unique_ptr<AclDefinition> all(new AclDefinition);
    all->name = "all";
    all->type = ACL_ALL;
    model->acls.push_back(std::move(all));

    std::string raw;
    long number = 0;
    int entries = 0;
    int failed = 0;
    int rc;
    while ((rc = read_line(f, &raw)) == 1) {
        number++;
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#')
            continue;
        entries++;
        if (starts_keyword(line, "acl")) {
            if (parse_definition(line, model) != 0) {
                log_msg(4, KSLOG_ERROR, MSG_ACL_FAILED, 0);
                failed = 1;
                break;
            }
        } else if (parse_rule(line, model) != 0) {
            log_msg(4, KSLOG_ERROR, MSG_RULE_FAILED, 0);
            failed = 1;
            break;
        }
    }
    fclose(f);
    if (rc < 0) {
        number++; /* the line that is too long (or could not be read) */
        failed = 1;
    }
    if (!failed && entries == 0) {
        log_msg(4, KSLOG_WARNING, MSG_EMPTY, 1, KSMRES_STRING, path);
        return 0;
    }
    if (!failed) {
        log_msg(4, KSLOG_DEBUG, MSG_RESOLVING, 0);
        if (resolve_rules(model) == 0)
            return 0;
        log_msg(4, KSLOG_ERROR, MSG_RESOLVE_FAILED, 1, KSMRES_STRING, path);
    } else {
        log_msg(4, KSLOG_ERROR, MSG_AT_LINE, 2, KSMRES_STRING, path, KSMRES_LONG, number);
    }
    log_msg(4, KSLOG_ERROR, MSG_SEE_LOG, 1, KSMRES_STRING, path);
    msg_print(stderr, MSG_SEE_LOG, 1, KSMRES_STRING, path);
    return -1;
}

void publish(std::shared_ptr<const AclModel> model, int configured)
{
    std::lock_guard<std::mutex> hold(g_model_mutex);
    g_model = std::move(model);
    policy_set_acl_loaded(configured);
}

} // namespace

AclPattern::~AclPattern()
{
    pcre2_code_free(code);
}

AclDefinition::~AclDefinition()
{
    rangelist_free(&ranges);
}

const AclDefinition *acl_find(const AclModel *model, const char *name)
{
    if (model == nullptr || name == nullptr)
        return nullptr;
    const AclDefinition *found = nullptr;
    for (const std::unique_ptr<AclDefinition> &a : model->acls) {
        if (strcasecmp(a->name.c_str(), name) != 0)
            continue;
        if (found != nullptr) {
            log_msg(3, KSLOG_ERROR, MSG_TWICE, 1, KSMRES_STRING, name);
            return nullptr;
        }
        found = a.get();
    }
    return found;
}

int acl_file_read(const char *path, std::unique_ptr<AclModel> *out)
{
    out->reset();
    try {
        std::unique_ptr<AclModel> model(new AclModel);
        if (read_model(path, model.get()) != 0)
            return -1;
        *out = std::move(model);
        return 0;
    } catch (const std::bad_alloc &) {
        log_msg(4, KSLOG_ERROR, MSG_AT_LINE, 2, KSMRES_STRING, path, KSMRES_LONG, 0L);
        return -1;
    }
}

std::shared_ptr<const AclModel> acl_current(void)
{
    std::lock_guard<std::mutex> hold(g_model_mutex);
    return g_model;
}

int acl_file_load(const char *path)
{
    if (path == nullptr || path[0] == '\0') {
        acl_file_unload();
        return 0;
    }
    log_msg(4, KSLOG_DEBUG, MSG_PARSING, 1, KSMRES_STRING, path);
    std::unique_ptr<AclModel> model;
    if (acl_file_read(path, &model) != 0)
        return -1; /* the rules in force stay */
    try {
        publish(std::shared_ptr<const AclModel>(model.release()), 1);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

void acl_file_unload(void)
{
    publish(nullptr, 0);
}

int file_can_append(const char *path)
{
    if (path == nullptr || path[0] == '\0')
        return 10;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        /* The mode is set on the descriptor, whatever the process's umask. */
        fchmod(fd, 0600);
    } else if (errno == EEXIST) {
        fd = open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0)
        return 4;
    close(fd);
    return 0;
}
