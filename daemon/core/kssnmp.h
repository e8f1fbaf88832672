/* Trap sender on top of net-snmp: one SNMPv1 session description, notifications sent as SNMPv1 traps. */
#ifndef DAEMON_CORE_KSSNMP_H
#define DAEMON_CORE_KSSNMP_H

#include <stdint.h>

/* net-snmp's variable list (netsnmp_variable_list); callers that build one include
 * <net-snmp/net-snmp-includes.h>. */
struct variable_list;

/* Where net-snmp's own log goes unless kssnmp_set_log_file chose another file. */
#define KSSNMP_DEFAULT_LOG_FILE "/var/log/kssnmp.log"

/* Community sent when none (or the empty one) is configured. */
#define KSSNMP_DEFAULT_COMMUNITY "Ormak"

/* The net-snmp application name the library is initialised and shut down for. */
#define KSSNMP_APPLICATION "snmpapp"

/* Chooses the file that net-snmp's own log is appended to from the next kssnmp_init on
 * (a copy is kept); NULL returns to KSSNMP_DEFAULT_LOG_FILE. 0, or -1 when memory is
 * short (the old choice stays). */
int kssnmp_set_log_file(const char *path);

/* Initialises net-snmp for KSSNMP_APPLICATION (unless it is still initialised from an
 * earlier call: kssnmp_shutdown ends that), appends its log to the chosen log file and
 * prepares the SNMPv1 session description: peer (a net-snmp peer name such as
 * "host", "udp:host:port"; port 162 by default), community (KSSNMP_DEFAULT_COMMUNITY for
 * NULL or ""), and agent_address (IPv4, network byte order) put into every trap.
 * A session prepared before is replaced. Returns 0; -1 when peer is NULL or memory is
 * short (nothing is prepared then). */
int kssnmp_init(const char *peer, uint32_t agent_address, const char *community);

/* Sends one notification given as a variable list whose first binding is snmpTrapOID.0
 * (1.3.6.1.6.3.1.1.4.1.0) holding the trap identifier, converted into an SNMPv1 trap:
 * generic trap 6, specific trap = the identifier's last sub-identifier, enterprise = the
 * identifier without it (and without the one before it when that one is 0), the other
 * bindings as they are. Opens a transport to the peer for this trap and closes it again.
 * Takes ownership of bindings in every case. Sends are serialized: net-snmp's session
 * list is shared, so concurrent callers wait for each other (the call blocks while the
 * peer name is resolved and the datagram is sent).
 * Returns 0 when the trap was handed to the transport; -1 when nothing is prepared, the
 * list is NULL or does not start with snmpTrapOID.0 holding an identifier of more than
 * two sub-identifiers, the transport cannot be opened or the send fails (net-snmp's
 * reason is written to its log). */
int kssnmp_send(struct variable_list *bindings);

/* Forgets the session description and shuts net-snmp down for KSSNMP_APPLICATION.
 * Returns 0 (also when nothing was initialised). */
int kssnmp_shutdown(void);

/* 1 while a session description is prepared, else 0. */
int kssnmp_is_ready(void);

#endif
