/* The HTTP proxy's policy services: the access-control file and its rule check, and the URL filter with the category-service glue. */
#ifndef DAEMON_POLICY_POLICY_H
#define DAEMON_POLICY_POLICY_H

#include <atomic>

#include "daemon/core/http_message.h"
#include "daemon/core/policy_view.h"
#include "daemon/core/url.h"
#include "daemon/policy/urlfilter.h"

struct UrlFilterResult;

/* Access decisions of a request (the access-control rules' actions). */
enum {
    HTTP_ACCESS_ALLOW = 0,   /* URL filter and scanning */
    HTTP_ACCESS_DENY = 1,    /* answered with 403 */
    HTTP_ACCESS_SCAN = 2,    /* URL-filter decision skipped, body scanned */
    HTTP_ACCESS_TUNNEL = 3   /* forwarded without scanning */
};

/* Phases of acl_check. */
enum {
    HTTP_ACL_REQUEST = 0, /* the http_access rules, after the request head */
    HTTP_ACL_REPLY = 1    /* the http_reply_access rules, after the response head */
};

/* The policy part of an HTTP session: what the rules and the URL filter decided for the
 * current request. Owned by the session; url_filter and view are owned by this part. */
typedef struct RequestPolicy {
    int access;                         /* HTTP_ACCESS_* of the current request */
    int acl_state;                      /* rule-check phase of the current request */
    struct UrlFilterResult *url_filter; /* URL-filter result of the current URL, or NULL */
    int category_blocked;               /* 1 when the URL filter blocked by category */
    PolicyView *view;                   /* the request's option view with rule overrides */
} RequestPolicy;

/* What the rule check sees of the current request; filled by the HTTP session. Every
 * pointer is borrowed for the call. */
typedef struct AclRequest {
    const UrlRecord *url;               /* the request URL */
    const char *client_address;         /* dotted IPv4 text of the client */
    const HttpStartLine *request_line;  /* parsed request head, or NULL */
    const HttpStartLine *response_line; /* parsed response head (reply phase), or NULL */
    const char *user_agent;             /* the request's User-Agent, or NULL */
    const char *forwarded_for;          /* the request's X-Forwarded-For, or NULL */
    const char *host;                   /* the host the rules see, NULL for the URL's (a
                                         * progress request names its download's host) */
} AclRequest;

/* Loads the access-control file at path (NULL or "": no file, every request allowed
 * and no overrides). 0, or -1 after its own messages (10927 and 11050 also on standard
 * error); the rules in force stay when a load fails. Main thread only; blocks on the
 * file and its pattern and word files. */
int acl_file_load(const char *path);

/* Drops the loaded rules; checks that already started finish with them. */
void acl_file_unload(void);

/* 0 when the file at path can be opened for appending (it is created, mode 0600, when
 * missing; a symbolic link is not followed), 4 when it cannot, 10 for no path. */
int file_can_append(const char *path);

/* Evaluates the rules for the request and stores the decision in policy->access.
 * policy->acl_state says what is left to check (0 the request, 1 the response, 2
 * nothing; the caller sets 0 for a new request): the request rules move it to 1, the
 * reply rules to 2 (an interim "100 Continue" keeps 1, an ftp:// request gets the reply
 * rules right after its request rules), and a deny or tunnel to 2. phase names the
 * caller (HTTP_ACL_REQUEST or HTTP_ACL_REPLY). `set` overrides of the matching rule go
 * into policy->view. Logs the decision (10914, 10915, 11046, 10916, or 10857/10858 and
 * 10917). 0, or -1 when the rules could not be evaluated (access is then
 * HTTP_ACCESS_DENY). Runs on the session's thread; does not block; a reload meanwhile
 * does not disturb it. */
int acl_check(RequestPolicy *policy, int phase, const AclRequest *request);

/* Frees the part's URL-filter result (urlfilter_result_free), if any. */
void url_filter_release(RequestPolicy *policy);

#endif
