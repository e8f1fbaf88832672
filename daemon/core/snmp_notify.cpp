/* SNMPv1 trap notifications of the daemon: set-up from the SNMP options and one call per event kind. */
#include "daemon/core/snmp_notify.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "daemon/core/config.h"
#include "daemon/core/kssnmp.h"
#include "daemon/core/log.h"
#include "daemon/core/mutex.h"

namespace {

/* Guards the enabled flag and the option copies, and keeps set-up, reload and
 * shutdown from running while a trap is being sent. */
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
// Sends one SNMP trap per daemon event, provided a recipient is configured. Set-up copies the
// options, resolves the sender address and initialises the SNMP layer; only then is the enabled
// flag raised. Each event function passes its trap kind and texts to one common path, which takes
// the lock, returns 0 at once while disabled, and otherwise builds the bindings and sends them.
// Reload is the same set-up run again, since set-up starts by taking down the old state. Functions
// ending in _locked expect g_lock to be held and must not call the public ones, which take it
// themselves.
int g_enabled = 0;
// Owned copies of the option texts, replaced on each set-up and released by free_copies. The
// recipient is also named in the log lines about traps that were not sent.
char *g_recipient = nullptr;
char *g_sender = nullptr;
char *g_community = nullptr;

// Name of the first binding in every trap; its value is the identifier of the trap kind.
const oid k_snmp_trap_oid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};

/* Bindings of the traps. */
const oid k_bind_alert[] = {1, 3, 6, 1, 4, 1, 53817, 0, 1, 64, 1, 0};
const oid k_bind_request[] = {1, 3, 6, 1, 4, 1, 53817, 0, 1, 64, 2, 0};
const oid k_bind_code[] = {1, 3, 6, 1, 4, 1, 53817, 0, 1, 64, 3, 0};
const oid k_bind_categories[] = {1, 3, 6, 1, 4, 1, 53817, 0, 1, 64, 4, 0};

// Fixed description of one event: its identifier as numbers for the trap and as text for the log,
// and the message logged after a successful send. The two forms of the identifier must be kept
// equal by hand.
struct TrapKind {
    oid id[14];
    // Number of components used in id; the remaining ones are zero padding and must not be sent.
    size_t id_len;
    const char *id_text;  /* the identifier for the not-sent warning */
    int sent_msgid;       /* 0: no message */
    // Nonzero when the success message takes the request as its argument; it does not decide
    // whether the request is bound in the trap.
    int sent_with_request;
};

const TrapKind k_up = {{1, 3, 6, 1, 4, 1, 53817, 0, 1, 1, 0, 1}, 12,
                       "1.3.6.1.4.1.53817.0.1.1.0.1", SNMP_MSG_SENT_UP, 0};
const TrapKind k_down = {{1, 3, 6, 1, 4, 1, 53817, 0, 1, 1, 0, 2}, 12,
                         "1.3.6.1.4.1.53817.0.1.1.0.2", SNMP_MSG_SENT_DOWN, 0};
const TrapKind k_malware = {{1, 3, 6, 1, 4, 1, 53817, 0, 1, 2, 1, 0, 1}, 13,
                            "1.3.6.1.4.1.53817.0.1.2.1.0.1", SNMP_MSG_SENT_MALWARE, 1};
// Message number 0 keeps a successful send of this kind out of the log; a failed one is still
// reported.
const TrapKind k_allowed = {{1, 3, 6, 1, 4, 1, 53817, 0, 1, 2, 1, 0, 2}, 13,
                            "1.3.6.1.4.1.53817.0.1.2.1.0.2", 0, 0};
const TrapKind k_scanner = {{1, 3, 6, 1, 4, 1, 53817, 0, 1, 2, 1, 0, 3}, 13,
                            "1.3.6.1.4.1.53817.0.1.2.1.0.3", SNMP_MSG_SENT_SCANNER, 0};
const TrapKind k_category = {{1, 3, 6, 1, 4, 1, 53817, 0, 1, 2, 2, 0, 1}, 13,
                             "1.3.6.1.4.1.53817.0.1.2.2.0.1", SNMP_MSG_SENT_CATEGORY, 1};
const TrapKind k_online = {{1, 3, 6, 1, 4, 1, 53817, 0, 1, 2, 3, 0, 1}, 13,
                           "1.3.6.1.4.1.53817.0.1.2.3.0.1", SNMP_MSG_SENT_ONLINE, 1};
const TrapKind k_local = {{1, 3, 6, 1, 4, 1, 53817, 0, 1, 2, 4, 0, 1}, 13,
                          "1.3.6.1.4.1.53817.0.1.2.4.0.1", SNMP_MSG_SENT_LOCAL, 1};

// Takes the array by reference, so the length follows the initialiser and passing a plain pointer
// does not compile.
template <size_t N> size_t oid_len(const oid (&)[N])
{
    return N;
}

void free_copies(void)
{
    free(g_recipient);
    free(g_sender);
    free(g_community);
    // Clearing the pointers makes a repeated call harmless, as free ignores NULL.
    g_recipient = g_sender = g_community = nullptr;
}

/* Disables SNMP. With keep_library net-snmp stays initialised for a set-up that
 * follows at once: each round of init_snmp and snmp_shutdown leaks memory inside
 * net-snmp, which reloads must not pile up. */
void shutdown_locked(bool keep_library)
{
    if (g_enabled) {
        // The flag falls before the library and the texts go away; the message appears only if
        // SNMP was enabled.
        g_enabled = 0;
        log_msg(3, KSLOG_DEBUG, SNMP_MSG_DISABLED, 0);
    }
    if (!keep_library)
        kssnmp_shutdown();
    free_copies();
}

/* The first IPv4 address of name in network byte order; -1 when there is none. */
int resolve_ipv4(const char *name, uint32_t *address)
{
    if (name == nullptr || name[0] == '\0')
        return -1;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr)
        return -1;
    int rc = -1;
    for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
            *address = reinterpret_cast<const struct sockaddr_in *>(ai->ai_addr)->sin_addr.s_addr;
            rc = 0;
            break;
        }
    }
    freeaddrinfo(res);
    return rc;
}

// Replaces whatever set-up exists by one made from the current options. Returns 0 when enabled and
// also when no recipient is configured, otherwise the error of kssnmp_init; in both cases without
// a working set-up the flag stays 0.
int init_locked(void)
{
    shutdown_locked(true);
    g_recipient = config_text_dup(CONFIG_SNMP_RECIPIENT);
    g_sender = config_text_dup(CONFIG_SNMP_SENDER);
    g_community = config_text_dup(CONFIG_SNMP_COMMUNITY);
    if (g_recipient == nullptr) {
        // The call above kept the library initialised for a set-up that now does not follow, so it
        // is shut down here.
        kssnmp_shutdown();
        return 0;
    }

    uint32_t agent = 0;
    // An unset or unresolvable sender does not stop the set-up: the fallback address is used,
    // written by inet_pton in network byte order just as resolve_ipv4 delivers it.
    if (resolve_ipv4(g_sender, &agent) != 0) {
        log_msg(3, KSLOG_ERROR, SNMP_MSG_SENDER_FALLBACK, 2, 6, g_sender, 6, SNMP_SENDER_FALLBACK);
        inet_pton(AF_INET, SNMP_SENDER_FALLBACK, &agent);
    }
    int rc = kssnmp_init(g_recipient, agent, g_community);
    if (rc != 0) {
        kssnmp_shutdown();
        return rc;
    }
    // Raised last, so a failed set-up leaves notify returning early.
    g_enabled = 1;
    log_msg(3, KSLOG_DEBUG, SNMP_MSG_ENABLED, 1, 6, g_recipient);
    return 0;
}

/* Adds a binding to the list; 0, or -1 when memory is short. */
int add_text(netsnmp_variable_list **list, const oid *name, size_t name_len, const char *text)
{
    return snmp_varlist_add_variable(list, name, name_len, ASN_OCTET_STR,
                                     reinterpret_cast<const u_char *>(text), strlen(text))
                   != nullptr
               ? 0
               : -1;
}

/* Builds the trap's bindings (snmpTrapOID.0, then the text or the code, then the
 * request) and sends it; logs the outcome. Caller holds g_lock and SNMP is enabled.
 * first_text is bound under first_name unless first_name is NULL; with has_code the
 * code is bound under k_bind_code instead. */
int send_locked(const TrapKind &kind, const oid *first_name, size_t first_len,
                const char *first_text, int has_code, long code, int with_request,
                const char *request)
{
    // A text the trap needs is missing: nothing is built, and 3 tells this apart from the -1 of a
    // failed build or send.
    if ((first_name != nullptr && first_text == nullptr) || (with_request && request == nullptr)) {
        log_msg(3, KSLOG_WARNING, SNMP_MSG_NOT_SENT, 2, 6, kind.id_text, 6, g_recipient);
        return 3;
    }
    netsnmp_variable_list *vars = nullptr;
    // The value length is given in bytes, hence the multiplication: 12 components take 12 *
    // sizeof(oid). Each later step runs only while rc is 0, so the first failure skips the rest.
    int rc = snmp_varlist_add_variable(&vars, k_snmp_trap_oid, oid_len(k_snmp_trap_oid),
                                       ASN_OBJECT_ID, reinterpret_cast<const u_char *>(kind.id),
                                       kind.id_len * sizeof(oid)) != nullptr
                 ? 0
                 : -1;
    if (rc == 0 && first_name != nullptr)
        rc = add_text(&vars, first_name, first_len, first_text);
    if (rc == 0 && has_code)
        rc = snmp_varlist_add_variable(&vars, k_bind_code, oid_len(k_bind_code), ASN_INTEGER,
                                       reinterpret_cast<const u_char *>(&code), sizeof code)
                     != nullptr
                 ? 0
                 : -1;
    if (rc == 0 && with_request)
        rc = add_text(&vars, k_bind_request, oid_len(k_bind_request), request);
    // The list has one owner on either path: kssnmp_send takes it over, even if sending fails, and
    // a list that was not completed is freed here.
    if (rc == 0)
        rc = kssnmp_send(vars); /* takes the list */
    else
        snmp_free_varbind(vars);

    if (rc != 0) {
        log_msg(3, KSLOG_WARNING, SNMP_MSG_NOT_SENT, 2, 6, kind.id_text, 6, g_recipient);
        return -1;
    }
    if (kind.sent_msgid != 0) {
        if (kind.sent_with_request)
            log_msg(3, KSLOG_DEBUG, kind.sent_msgid, 1, 6, request);
        else
            log_msg(3, KSLOG_DEBUG, kind.sent_msgid, 0);
    }
    return 0;
}

// Common path of all event functions. The lock is held across the whole send, so a slow send
// delays other events and a reload. A result of 0 can mean that SNMP is disabled, not only that a
// trap went out.
int notify(const TrapKind &kind, const oid *first_name, size_t first_len, const char *first_text,
           int has_code, long code, int with_request, const char *request)
{
    MutexHold hold(&g_lock);
    if (!g_enabled)
        return 0;
    return send_locked(kind, first_name, first_len, first_text, has_code, code, with_request,
                       request);
}

} // namespace

int snmp_notifier_init(void)
{
    MutexHold hold(&g_lock);
    return init_locked();
}

void snmp_notifier_shutdown(void)
{
    MutexHold hold(&g_lock);
    shutdown_locked(false);
}

int snmp_notifier_reload(void)
{
    MutexHold hold(&g_lock);
    return init_locked(); /* shuts the old set-up down first */
}

// The answer describes the moment of the call; a reload may change it right after, so the event
// functions check the flag again under the lock.
int snmp_notifier_enabled(void)
{
    MutexHold hold(&g_lock);
    return g_enabled;
}

int snmp_notify_service_up(void)
{
    return notify(k_up, nullptr, 0, nullptr, 0, 0, 0, nullptr);
}

int snmp_notify_service_down(void)
{
    return notify(k_down, nullptr, 0, nullptr, 0, 0, 0, nullptr);
}

int snmp_notify_malware(const char *alert, const char *request)
{
    return notify(k_malware, k_bind_alert, oid_len(k_bind_alert), alert, 0, 0, 1, request);
}

// The only event that binds a number: has_code is 1 and no first text is given, so the bindings
// are the trap identifier, the code and the request.
int snmp_notify_allowed(int code, const char *request)
{
    return notify(k_allowed, nullptr, 0, nullptr, 1, code, 1, request);
}

int snmp_notify_scanner_unreachable(void)
{
    return notify(k_scanner, nullptr, 0, nullptr, 0, 0, 0, nullptr);
}

// This and the next two events bind the same data, categories and then request, and differ only in
// the trap kind.
int snmp_notify_blocked_category(const char *categories, const char *request)
{
    return notify(k_category, k_bind_categories, oid_len(k_bind_categories), categories, 0, 0, 1,
                  request);
}

int snmp_notify_blocked_online(const char *categories, const char *request)
{
    return notify(k_online, k_bind_categories, oid_len(k_bind_categories), categories, 0, 0, 1,
                  request);
}

int snmp_notify_blocked_local(const char *categories, const char *request)
{
    return notify(k_local, k_bind_categories, oid_len(k_bind_categories), categories, 0, 0, 1,
                  request);
}
