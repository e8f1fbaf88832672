/* Catalogue messages of the ICAP server. */
#ifndef PROTOCOLS_ICAP_ICAP_MESSAGES_H
#define PROTOCOLS_ICAP_ICAP_MESSAGES_H

#include "daemon/core/log.h"

enum {
    ICAP_MSG_ACCESS_REQUEST = 14060, /* ICAP request from {1} : {2} */
    ICAP_MSG_ACCESS_ENCAP_BOTH = 14061, /* ICAP request from {1}  (forwarded for {2}) : {3} */
    ICAP_MSG_ACCESS_ENCAP_ONE = 14062, /* ICAP request (forwarded for {1}) : {2} */
    ICAP_MSG_ACCESS_ENCAP = 14063, /* ICAP request  :  {1}  */
    ICAP_MSG_ACCESS_RESPONSE_FROM = 14064, /* response from {1} : {2} */
    ICAP_MSG_ACCESS_RESPONSE = 14065, /* response : {1} */
    ICAP_MSG_ACCESS_FAILED = 14066, /* failed to build log message for ICAP request from {1}: {2} */
    ICAP_MSG_UNKNOWN_ENTITY = 14067, /* unknown encapsulated entity type ({1}) */
    ICAP_MSG_UNKNOWN_ENTITY_KIND = 14068, /* unknown encpsulated entity type ({1}) */
    ICAP_MSG_INVALID_LINE = 14069, /* {1} is invalid */
    ICAP_MSG_METHOD_UNSUPPORTED = 14070, /* method {1} is not supported */
    ICAP_MSG_FAILED = 14071, /* failed to {1} */
    ICAP_MSG_ALREADY_TRICKLED = 14072, /* number of bytes of blocked encapsulated body already trickled: {1} */
    ICAP_MSG_SEND_BYTES_FAILED = 14073, /* number of bytes of {1} failed to send: {2} */
    ICAP_MSG_CLIENT_TIMEOUT = 14074, /* connection to ICAP client ({1}) timed out */
    ICAP_MSG_SIGNAL_END = 14075, /* signal received: terminating ICAP session ... */
    ICAP_MSG_INVALID_REQUEST = 14076, /* invalid ICAP request received */
    ICAP_MSG_TOO_MANY_ENTITIES = 14077, /* too many encapsulated entities */
    ICAP_MSG_ENTITY_ORDER = 14078, /* wrong order of encapsulated entities */
    ICAP_MSG_ALREADY_READ = 14079, /* {1} has already been read{2} */

    /* Texts the catalogue holds for the HTTP proxy as well. */
    ICAP_MSG_NO_MORVEX_OBJECT = 13302, /* failed to create morvex object */
    ICAP_MSG_NO_SOCKET_SET = 13308, /* failed to create socket set ({1} "{2}") */
    ICAP_MSG_CLIENT_CLOSED = 13342, /* connection closed by client */
    ICAP_MSG_SCAN_RESULT = 13501, /* scan result : {1} */
    ICAP_MSG_FILE_BLOCKED = 13502, /* file blocked */
    ICAP_MSG_PAGE_FAILED = 10791, /* failed to generate response from template */
    ICAP_MSG_MULTIPART = 10776, /* {1} contains multi-part message body */
    ICAP_MSG_RANGE_REMOVED = 10210, /* Range request header removed (ranges not supported) */
    ICAP_MSG_ACCEPT_RANGES_REMOVED = 10677, /* Accept-Ranges response header removed (ranges not supported) */
    ICAP_MSG_TRICKLED = 10000, /* number of bytes of data trickled to client: {1} */
    ICAP_MSG_TRICKLE_SCANNED = 10583, /* number of bytes of received data for trickling scanned: {1} ... */
    ICAP_MSG_TRICKLE_SEND_FAILED = 10797, /* number of bytes of trickle data failed to send: {1} */
    ICAP_MSG_TPL_BLOCKED_GET = 10332, /* failed to get template for blocked message */
    ICAP_MSG_TPL_ALERT_GET = 10214, /* failed to get template for alert message */
    ICAP_MSG_TPL_BLOCKED_PARSE = 10741, /* failed to parse template for blocked message */
    ICAP_MSG_TPL_ALERT_PARSE = 10360, /* failed to parse template for alert message */
    ICAP_MSG_MAIL_BLOCKED_GET = 10455, /* failed to get template for blocked email */
    ICAP_MSG_MAIL_ALERT_GET = 10787, /* failed to get template for alert email */
    ICAP_MSG_MAIL_BLOCKED_PARSE = 10323, /* failed to parse template for blocked email */
    ICAP_MSG_MAIL_ALERT_PARSE = 10197, /* failed to parse template for alert email */
    ICAP_MSG_MAIL_BLOCKED_SEND = 10384, /* failed to send blocked email to {1} */
    ICAP_MSG_MAIL_ALERT_SEND = 10655, /* failed to send alert email to {1} */

    /* Debug traces of the request loop: the English text is the argument. */
    ICAP_MSG_TRACE = 10873 /* {1} */
};

#endif
