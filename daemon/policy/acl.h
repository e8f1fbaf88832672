/* The access-control rule model inside the policy folder: ACL definitions, rules, the loaded snapshot and the checks' internals. */
#ifndef DAEMON_POLICY_ACL_H
#define DAEMON_POLICY_ACL_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/core/rangelist.h"
#include "daemon/policy/policy.h"

typedef struct pcre2_real_code_8 pcre2_code_8;

/* ACL types; the number is the one statistics and logs show. */
enum AclType {
    ACL_BROWSER = 0,
    ACL_SRC = 1,
    ACL_PORT = 2,
    ACL_DSTDOMAIN = 3,
    ACL_DSTDOMAIN_REGEXP = 4,
    ACL_DSTURI = 5,
    ACL_DSTURI_REGEXP = 6,
    ACL_REQ_MIME_TYPE = 7,
    ACL_REP_MIME_TYPE = 8,
    ACL_SET = 9,
    ACL_ALL = 10,
    ACL_INVALID = 11
};

/* Rule kinds and actions. */
enum { ACL_RULE_HTTP_ACCESS = 0, ACL_RULE_HTTP_REPLY_ACCESS = 1 };
enum { ACL_ACTION_ALLOW = 0, ACL_ACTION_DENY = 1, ACL_ACTION_SCAN = 2, ACL_ACTION_TUNNEL = 3,
       ACL_ACTION_ERROR = 4 };

/* One compiled pattern (owned; released with the definition). */
struct AclPattern {
    pcre2_code_8 *code = nullptr;
    AclPattern() = default;
    AclPattern(const AclPattern &) = delete;
    AclPattern &operator=(const AclPattern &) = delete;
    ~AclPattern();
};

/* The option change of a `set` ACL. */
struct AclSetValue {
    int option = -1;     /* CONFIG_KEEPALIVE_INTERVAL, ... CONFIG_RESERVE_DATA_SIZE */
    uint64_t number = 0; /* seconds or bytes */
    std::string text;    /* KeepAliveMode as written */
};

/* One named condition. Which value member is used follows the type. */
struct AclDefinition {
    std::string name;
    int type = ACL_INVALID;
    std::vector<std::unique_ptr<AclPattern>> patterns; /* browser, *_regexp, *_mime_type */
    RangeList *ranges = nullptr;                       /* src, port */
    std::vector<std::string> words;                    /* dstdomain (lower case), dsturi */
    AclSetValue set;
    AclDefinition() = default;
    AclDefinition(const AclDefinition &) = delete;
    AclDefinition &operator=(const AclDefinition &) = delete;
    ~AclDefinition();
};

/* One rule; acls holds the resolved definitions in written order (tested last first). */
struct AclRule {
    int kind = ACL_RULE_HTTP_ACCESS;
    int action = ACL_ACTION_ALLOW;
    std::string names;
    std::vector<const AclDefinition *> acls;
};

/* A whole loaded file: never changed once published, shared by every check that
 * started with it. */
struct AclModel {
    std::vector<std::unique_ptr<AclDefinition>> acls; /* "all" first, then file order */
    std::vector<AclRule> rules;                       /* file order */
};

/* Reads the file at path into a new model (logging every failure, 10927 and 11050 also
 * on standard error). Returns 0 with *out set (an empty rule list for a file without
 * entries), or -1 with *out left empty. Blocks on the file; never throws. */
int acl_file_read(const char *path, std::unique_ptr<AclModel> *out);

/* The definition named name (ignoring letter case), or NULL when there is none or when
 * there are two (logged as 10959). */
const AclDefinition *acl_find(const AclModel *model, const char *name);

/* The model in force (NULL while no access-control file is configured or none loaded);
 * the holder keeps it alive while using it. Thread-safe. */
std::shared_ptr<const AclModel> acl_current(void);

/* What a rule check tests, prepared from an AclRequest: lower-case host, URL text
 * (user, no password, host in lower case), port, client address and header values. */
struct AclSubject {
    std::string host;
    std::string url_text;
    /* The URL text without user information when the URL carries some, else empty: a
     * URL rule matches either text, so a user name put into the URL does not get the
     * resource past a rule written without one. */
    std::string url_text_plain;
    int port = 0;
    int have_address = 0;
    uint32_t address = 0;          /* most significant byte first */
    /* The values of every User-Agent field of the request, in head order. */
    std::vector<std::string> user_agents;
    /* The values of every Content-Type field of the request and of the response, in
     * head order (none without the field): the next hop may take any of them. */
    std::vector<std::string> request_types;
    std::vector<std::string> response_types;
};

/* Tests one definition against a subject: 1 match, 0 no match, -1 cannot be tested
 * (logged as 10932). */
int acl_definition_matches(const AclDefinition *acl, const AclSubject *subject);

/* Walks the rules of kind in file order: the action of the first rule whose ACLs all
 * match (its names text in *names, its set ACLs stored into view), ACL_ACTION_ALLOW and
 * no names when none matches, ACL_ACTION_ERROR when a rule could not be evaluated. */
int acl_evaluate(const AclModel *model, int kind, const AclSubject *subject, PolicyView *view,
                 const std::string **names);

#endif
