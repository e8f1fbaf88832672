/* SNMPv1 trap notifications of the daemon: set-up from the SNMP options and one call per event kind. */
#ifndef DAEMON_CORE_SNMP_NOTIFY_H
#define DAEMON_CORE_SNMP_NOTIFY_H

/* Enterprise subtree of every trap: 1.3.6.1.4.1.53817.0.1. Trap identifiers below it
 * (the enterprise of the SNMPv1 trap is the identifier without its last sub-identifier
 * and without a 0 before that; the last sub-identifier is the specific trap):
 *   service started              .1.0.1      service stopped          .1.0.2
 *   malware found                .2.1.0.1    object let through       .2.1.0.2
 *   scanning service unreachable .2.1.0.3
 *   URL blocked: category service .2.2.0.1, cloud rating .2.3.0.1, local database .2.4.0.1
 * Bindings after snmpTrapOID.0 (OCTET STRING texts without their NUL, INTEGER code):
 *   .64.1.0 alert name, .64.2.0 request URL text, .64.3.0 verdict code,
 *   .64.4.0 blocked category names. */

/* Catalogue messages of this module. */
enum {
    SNMP_MSG_SENDER_FALLBACK = 11012, /* cannot resolve '{1}'. Will use {2} as a fallback ... */
    SNMP_MSG_NOT_SENT = 11013,        /* SNMP trap {1} could not be sent to {2} */
    SNMP_MSG_ENABLED = 11014,         /* SNMP module enabled successfully with recipient ... */
    SNMP_MSG_DISABLED = 11015,        /* SNMP module disabled successfully. */
    SNMP_MSG_SENT_UP = 11016,         /* SNMP trap sent: Palisar is up */
    SNMP_MSG_SENT_DOWN = 11017,       /* SNMP trap sent: Palisar is down */
    SNMP_MSG_SENT_MALWARE = 11018,    /* SNMP trap sent: alert found for request {1} */
    SNMP_MSG_SENT_SCANNER = 11019,    /* SNMP trap sent: could not connect to malware scanner */
    SNMP_MSG_SENT_CATEGORY = 11020,   /* SNMP trap sent: online filter rejected request {1} */
    SNMP_MSG_SENT_ONLINE = 11021,     /* SNMP trap sent: VYNQ filter rejected request {1} */
    SNMP_MSG_SENT_LOCAL = 11022       /* SNMP trap sent: local filter rejected request {1} */
};

/* Agent address used when SNMPSender does not resolve to an IPv4 address. */
#define SNMP_SENDER_FALLBACK "127.0.0.1"

/* Sets SNMP up from SNMPRecipient, SNMPSender and SNMPCommunity (copies are kept).
 * Without a recipient SNMP stays off and nothing is logged. The agent address is the
 * first IPv4 address SNMPSender resolves to (getaddrinfo; may block on name look-up);
 * when there is none, message 11012 is logged and 127.0.0.1 used. A set-up made
 * before is shut down first. Returns 0 (enabled, or off for want of a recipient), else
 * the trap sender's failure code (-1) and SNMP stays off. Logs 11014 when enabled. */
int snmp_notifier_init(void);

/* When enabled: disables SNMP, shuts net-snmp down and logs 11015. Frees the option
 * copies in every case. */
void snmp_notifier_shutdown(void);

/* As snmp_notifier_shutdown followed by snmp_notifier_init with the current options
 * (logging 11015, then 11014), but net-snmp itself stays initialised while SNMP stays
 * on. Returns the set-up's result. */
int snmp_notifier_reload(void);

/* 1 while SNMP is enabled, else 0. */
int snmp_notifier_enabled(void);

/* One call per event. Each does nothing and returns 0 while SNMP is off. Otherwise it
 * sends the trap (sends from several threads are serialized; the call blocks for the
 * send) and returns 0 when the trap went out, after logging its "SNMP trap sent"
 * message (DEBUG, sub-level 3; the let-through trap has none); -1 when the send failed
 * and 3 when a text it needs is NULL (nothing sent), in both cases after logging
 * message 11013 (WARNING, sub-level 3) with the trap identifier and the recipient.
 * Texts are borrowed. */
int snmp_notify_service_up(void);
int snmp_notify_service_down(void);
int snmp_notify_malware(const char *alert, const char *request);
int snmp_notify_allowed(int code, const char *request);
int snmp_notify_scanner_unreachable(void);
int snmp_notify_blocked_category(const char *categories, const char *request);
int snmp_notify_blocked_online(const char *categories, const char *request);
int snmp_notify_blocked_local(const char *categories, const char *request);

#endif
