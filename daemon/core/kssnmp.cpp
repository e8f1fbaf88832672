/* Trap sender on top of net-snmp: one SNMPv1 session description, notifications sent as SNMPv1 traps. */
#include "daemon/core/kssnmp.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "daemon/core/mutex.h"

namespace {

/* net-snmp keeps every open session in one process-wide list and its initialisation
 * state in globals, none of it locked: every call into it goes through this mutex. */
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

// Template for the session each send opens. Its community and peername are heap copies owned here
// and released by forget_session.
netsnmp_session g_session;
int g_ready = 0;
int g_library_up = 0;
uint32_t g_agent_address = 0;
char *g_log_file = nullptr;

const oid k_snmp_trap_oid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};

// The callers hold g_lock. Freeing NULL does nothing, so this may run before the first init or
// twice in a row; the pointers are cleared so that no string is freed again.
void forget_session(void)
{
    free(g_session.community);
    free(g_session.peername);
    g_session.community = nullptr;
    g_session.community_len = 0;
    g_session.peername = nullptr;
    g_ready = 0;
}

/* 1 when the binding is snmpTrapOID.0 holding an object identifier. */
int is_trap_oid_binding(const netsnmp_variable_list *v)
{
    // Counted in sub-identifiers, as name_length is, not in bytes: 11 here.
    const size_t n = sizeof k_snmp_trap_oid / sizeof k_snmp_trap_oid[0];
    return v != nullptr && v->type == ASN_OBJECT_ID && v->name_length == n
           && snmp_oid_compare(v->name, v->name_length, k_snmp_trap_oid, n) == 0
           && v->val.objid != nullptr;
}

} // namespace

int kssnmp_set_log_file(const char *path)
{
    char *copy = nullptr;
    if (path != nullptr && (copy = strdup(path)) == nullptr)
        return -1;
    // The copy is made before the lock is taken, so a shortage leaves the old path alone. The swap
    // needs the lock because kssnmp_init reads the path under it.
    MutexHold hold(&g_lock);
    free(g_log_file);
    g_log_file = copy;
    return 0;
}

int kssnmp_init(const char *peer, uint32_t agent_address, const char *community)
{
    if (peer == nullptr)
        return -1;
    const char *c = (community != nullptr && community[0] != '\0') ? community
                                                                   : KSSNMP_DEFAULT_COMMUNITY;
    char *peer_copy = strdup(peer);
    char *community_copy = strdup(c);
    if (peer_copy == nullptr || community_copy == nullptr) {
        free(peer_copy);
        free(community_copy);
        return -1;
    }

    MutexHold hold(&g_lock);
    // Reached only once both copies exist, so a failed call keeps the session prepared earlier. It
    // must precede snmp_sess_init, which overwrites the structure and would lose the old strings.
    forget_session();
    // Until kssnmp_shutdown clears the flag, further calls skip this block and only replace the
    // session description.
    if (!g_library_up) {
        init_snmp(KSSNMP_APPLICATION);
        snmp_enable_filelog(g_log_file != nullptr ? g_log_file : KSSNMP_DEFAULT_LOG_FILE, 1);
        g_library_up = 1;
    }
    snmp_sess_init(&g_session);
    g_session.version = SNMP_VERSION_1;
    g_session.community = reinterpret_cast<u_char *>(community_copy);
    g_session.community_len = strlen(community_copy);
    g_session.peername = peer_copy;
    g_agent_address = agent_address;
    g_ready = 1;
    return 0;
}

int kssnmp_send(struct variable_list *bindings)
{
    MutexHold hold(&g_lock);
    if (!g_ready || !is_trap_oid_binding(bindings)) {
        snmp_free_varbind(bindings);
        return -1;
    }
    // val_len is in bytes, so it is divided to get the number of sub-identifiers.
    const size_t trap_len = bindings->val_len / sizeof(oid);
    // With at least three, one sub-identifier is still left for the enterprise after the last and
    // a possible 0 are dropped.
    if (trap_len <= 2) {
        snmp_free_varbind(bindings);
        return -1;
    }

    netsnmp_transport *transport = netsnmp_transport_open_client("snmptrap", g_session.peername);
    if (transport == nullptr) {
        /* The transport layer leaves no session error behind; name the peer instead. */
        snmp_log(LOG_ERR, "snmptrap: cannot open a transport to %s\n", g_session.peername);
        snmp_free_varbind(bindings);
        return -1;
    }
    /* snmp_add releases the transport itself when it fails. */
    netsnmp_session *ss = snmp_add(&g_session, transport, nullptr, nullptr);
    if (ss == nullptr) {
        snmp_sess_perror("snmptrap", &g_session);
        snmp_free_varbind(bindings);
        return -1;
    }

    netsnmp_pdu *pdu = snmp_pdu_create(SNMP_MSG_TRAP);
    if (pdu == nullptr) {
        snmp_close(ss);
        snmp_free_varbind(bindings);
        return -1;
    }
    const oid *trap = bindings->val.objid;
    size_t enterprise_len = trap_len - 1;
    if (trap[enterprise_len - 1] == 0)
        enterprise_len--;
    pdu->trap_type = SNMP_TRAP_ENTERPRISESPECIFIC;
    pdu->specific_type = static_cast<long>(trap[trap_len - 1]);
    // A copy is needed because trap points into the first binding, which is freed below while the
    // PDU lives on.
    pdu->enterprise = snmp_duplicate_objid(trap, enterprise_len);
    pdu->enterprise_length = enterprise_len;
    memcpy(pdu->agent_addr, &g_agent_address, sizeof pdu->agent_addr);
    pdu->time = get_uptime();
    pdu->variables = bindings->next_variable;
    // The PDU now owns the remaining bindings. Cutting the link makes the next call free the first
    // binding only, not the list just handed over.
    bindings->next_variable = nullptr;
    snmp_free_varbind(bindings);
    // Checked only after the bindings have changed hands, so freeing the PDU releases them too.
    if (pdu->enterprise == nullptr) {
        snmp_free_pdu(pdu);
        snmp_close(ss);
        return -1;
    }

    /* On success the library owns and frees the PDU. */
    if (snmp_send(ss, pdu) == 0) {
        // The reason is read from the session, so it is logged before the session is closed.
        snmp_sess_perror("snmptrap", ss);
        snmp_free_pdu(pdu);
        snmp_close(ss);
        return -1;
    }
    // An SNMPv1 trap is never answered, so there is no reply to keep the session open for.
    snmp_close(ss);
    return 0;
}

int kssnmp_shutdown(void)
{
    MutexHold hold(&g_lock);
    forget_session();
    if (g_library_up) {
        snmp_shutdown(KSSNMP_APPLICATION);
        // Lets a later kssnmp_init start the library again.
        g_library_up = 0;
    }
    return 0;
}

int kssnmp_is_ready(void)
{
    MutexHold hold(&g_lock);
    return g_ready;
}
