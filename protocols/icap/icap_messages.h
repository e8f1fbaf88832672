/* Catalogue messages of the ICAP server. */
#ifndef PROTOCOLS_ICAP_ICAP_MESSAGES_H
#define PROTOCOLS_ICAP_ICAP_MESSAGES_H

#include "daemon/core/log.h"

enum {
    ICAP_MSG_ACCESS_REQUEST = 14060, /* ICAP request from {1} : {2} */
    /* The access-line tail of a partial response that does not hold the whole object. */
    ICAP_MSG_PARTIAL_BLOCKED = 14247, /* partial content blocked (range: {1}) */
    ICAP_MSG_ACCESS_ENCAP_BOTH = 14061, /* ICAP request from {1}  (forwarded for {2}) : {3} */
    ICAP_MSG_ACCESS_ENCAP_ONE = 14062, /* ICAP request (forwarded for {1}) : {2} */
    ICAP_MSG_ACCESS_ENCAP = 14063, /* ICAP request  :  {1}  */
    ICAP_MSG_ACCESS_RESPONSE_FROM = 14064, /* response from {1} : {2} */
    ICAP_MSG_ACCESS_RESPONSE = 14065, /* response : {1} */
    ICAP_MSG_ACCESS_FAILED = 14066, /* failed to build log message for ICAP request from {1}: {2} */
    ICAP_MSG_UNKNOWN_ENTITY = 14067, /* unknown encapsulated entity type ({1}) */
    ICAP_MSG_UNKNOWN_ENTITY_KIND = 14068, /* unknown encpsulated entity type ({1}) */
    ICAP_MSG_METHOD_UNSUPPORTED = 14070, /* method {1} is not supported */
    ICAP_MSG_ALREADY_TRICKLED = 14072, /* number of bytes of blocked encapsulated body already trickled: {1} */
    ICAP_MSG_CLIENT_TIMEOUT = 14074, /* connection to ICAP client ({1}) timed out */
    ICAP_MSG_SIGNAL_END = 14075, /* signal received: terminating ICAP session ... */
    ICAP_MSG_INVALID_REQUEST = 14076, /* invalid ICAP request received */
    ICAP_MSG_TOO_MANY_ENTITIES = 14077, /* too many encapsulated entities */
    ICAP_MSG_ENTITY_ORDER = 14078, /* wrong order of encapsulated entities */

    /* Failures of the request loop. */
    ICAP_MSG_NO_REQUEST_HEAD_OBJECT = 14100, /* failed to create ICAP request header object */
    ICAP_MSG_NO_RESPONSE_HEAD_OBJECT = 14101, /* failed to create ICAP response header object */
    ICAP_MSG_NO_EOT_OBJECT = 14102, /* failed to create eot object */
    ICAP_MSG_NO_ENTITY_OBJECT = 14103, /* failed to create encapsulated entity object */
    ICAP_MSG_ENCAPSULATED_PARSE_FAILED = 14104, /* failed to parse ICAP encapsulated header */
    ICAP_MSG_PREVIEW_PARSE_FAILED = 14105, /* failed to parse ICAP preview header */
    ICAP_MSG_RESPONSE_HEAD_WRITE_FAILED = 14106, /* failed to write ICAP response header */
    ICAP_MSG_LIST_REQ_HEAD_FAILED = 14107, /* failed to add encapsulated request header to list of encapsulated entities */
    ICAP_MSG_LIST_RES_HEAD_FAILED = 14108, /* failed to add encapsulated response header to list of encapsulated entities */
    ICAP_MSG_LIST_REQ_BODY_FAILED = 14109, /* failed to add encapsulated request body to list of encapsulated entities */
    ICAP_MSG_LIST_RES_BODY_FAILED = 14110, /* failed to add encapsulated response body to list of encapsulated entities */
    ICAP_MSG_LIST_NULL_BODY_FAILED = 14111, /* failed to add null body to list of encapsulated entities */
    ICAP_MSG_NO_ENCAP_RESPONSE_HEAD = 14112, /* failed to assemble ICAP response (missing encapsulated response header) */
    ICAP_MSG_VIA_MODIFY_REQ_FAILED = 14113, /* failed to modify Via header of request */
    ICAP_MSG_VIA_MODIFY_RES_FAILED = 14114, /* failed to modify Via header of response */
    ICAP_MSG_VIA_ADD_REQ_FAILED = 14115, /* failed to add Via header to request */
    ICAP_MSG_VIA_ADD_RES_FAILED = 14116, /* failed to add Via header to response */
    ICAP_MSG_SCAN_ENTITY_FAILED = 14117, /* failed to scan specified encapsulated entity */
    ICAP_MSG_SCAN_REQ_BODY_FAILED = 14118, /* failed to scan encapsulated request body */
    ICAP_MSG_ADAPT_REQUEST_FAILED = 14119, /* failed to adapt encapsulated request */
    ICAP_MSG_SCAN_RES_BODY_FAILED = 14120, /* failed to scan encapsulated response body */
    ICAP_MSG_ADAPT_RESPONSE_FAILED = 14121, /* failed to adapt encapsulated response */
    ICAP_MSG_PAGE_HEAD_OBJECT_FAILED = 14122, /* failed to create header object for encapsulated response header */
    ICAP_MSG_ALERT_HEAD_WRITE_FAILED = 14123, /* failed to write encapsulated response header for alert message */
    ICAP_MSG_BLOCKED_HEAD_WRITE_FAILED = 14124, /* failed to write encapsulated response header for blocked message */
    ICAP_MSG_PAGE_BODY_OBJECT_FAILED = 14125, /* failed to create body object for encapsulated response body */
    ICAP_MSG_ALERT_BODY_WRITE_FAILED = 14126, /* failed to write encapsulated response body for alert message */
    ICAP_MSG_BLOCKED_BODY_WRITE_FAILED = 14127, /* failed to write encapsulated response body for blocked message */
    ICAP_MSG_SEND_RESPONSE_HEAD_FAILED = 14128, /* failed to send ICAP response header */
    ICAP_MSG_SEND_REQ_HEAD_FAILED = 14129, /* failed to send encapsulated request header */
    ICAP_MSG_SEND_RES_HEAD_FAILED = 14130, /* failed to send encapsulated response header */
    ICAP_MSG_REQ_HEAD_PARSE_FAILED = 14131, /* failed to parse encapsulated request header */
    ICAP_MSG_REQ_URI_PARSE_FAILED = 14132, /* failed to parse encapsulated request URI */
    ICAP_MSG_OPTIONS_FAILED = 14133, /* failed to process ICAP options request */
    ICAP_MSG_REQMOD_FAILED = 14134, /* failed to process ICAP reqmod request */
    ICAP_MSG_RESPMOD_FAILED = 14135, /* failed to process ICAP respmod request */
    ICAP_MSG_REQMOD_PREVIEW_FAILED = 14136, /* failed to process ICAP reqmod preview */
    ICAP_MSG_RESPMOD_PREVIEW_FAILED = 14137, /* failed to process ICAP respmod preview */
    ICAP_MSG_BUILD_RESPONSE_HEAD_FAILED = 14138, /* failed to build ICAP response header */
    ICAP_MSG_SEND_RESPONSE_FAILED = 14139, /* failed to send ICAP response */
    ICAP_MSG_GET_REQUEST_HEAD_FAILED = 14140, /* failed to get ICAP request header */
    ICAP_MSG_REQUEST_HEAD_PARSE_FAILED = 14141, /* failed to parse ICAP request header */
    ICAP_MSG_NO_CURRENT_ENTITY = 14142, /* failed to determine current encapsulated entity */
    ICAP_MSG_GET_REQ_HEAD_FAILED = 14143, /* failed to get encapsulated request header */
    ICAP_MSG_GET_RES_HEAD_FAILED = 14144, /* failed to get encapsulated response header */
    ICAP_MSG_RES_HEAD_PARSE_FAILED = 14145, /* failed to parse encapsulated response header */
    ICAP_MSG_BODY_OBJECT_FAILED = 14146, /* failed to create body object for encapsulated body */
    ICAP_MSG_GET_OPT_BODY_FAILED = 14147, /* failed to get encapsulated options body */
    ICAP_MSG_GET_REQ_BODY_FAILED = 14148, /* failed to get encapsulated request body */
    ICAP_MSG_GET_RES_BODY_FAILED = 14149, /* failed to get encapsulated response body */
    ICAP_MSG_NO_SESSION_OBJECT = 14150, /* failed to create ICAP object */
    ICAP_MSG_RECV_HEAD_FAILED = 14151, /* failed to receive header data */
    ICAP_MSG_RECV_BODY_FAILED = 14152, /* failed to receive body data */
    ICAP_MSG_GET_ENTITY_FAILED = 14153, /* failed to get encapsulated entity */
    ICAP_MSG_READ_BODY_FAILED = 14154, /* failed to read encapsulated body */
    ICAP_MSG_SEND_OPT_BODY_FAILED = 14155, /* failed to send encapsulated options body */
    ICAP_MSG_SEND_REQ_BODY_FAILED = 14156, /* failed to send encapsulated request body */
    ICAP_MSG_SEND_RES_BODY_FAILED = 14157, /* failed to send encapsulated response body */
    ICAP_MSG_SESSION_INIT_FAILED = 14158, /* failed to initialize new ICAP session */
    ICAP_MSG_SOCKET_SET_ADD_FAILED = 14159, /* failed to add ICAP server socket (fd {1}) to socket set */
    ICAP_MSG_SOCKET_WATCH_FAILED = 14160, /* failed to watch socket ({1} "{2}") */
    ICAP_MSG_SEND_ERROR_RESPONSE_FAILED = 14161, /* failed to send ICAP error response */
    ICAP_MSG_SCAN_PART_FAILED = 14162, /* failed to scan part of encapsulated body */
    ICAP_MSG_REQUEST_LINE_INVALID = 14163, /* request line of ICAP request header is invalid */
    ICAP_MSG_ENCAP_REQUEST_LINE_INVALID = 14164, /* request line of encapsulated request header is invalid */
    ICAP_MSG_ENCAP_STATUS_LINE_INVALID = 14165, /* status line of encapsulated response header is invalid */
    ICAP_MSG_HEAD_BYTES_UNSENT = 14166, /* number of bytes of data header failed to send: {1} */
    ICAP_MSG_BODY_BYTES_UNSENT = 14167, /* number of bytes of body data failed to send: {1} */
    ICAP_MSG_REQ_HEAD_READ_TWICE = 14168, /* encapsulated request header has already been read (allowed only once per encapsulating message) */
    ICAP_MSG_RES_HEAD_READ_TWICE = 14169, /* encapsulated response header has already been read (allowed only once per encapsulating message) */
    ICAP_MSG_OPT_BODY_READ_TWICE = 14170, /* options body has already been read */
    ICAP_MSG_REQ_BODY_READ_TWICE = 14171, /* encapsulated request body has already been read */
    ICAP_MSG_RES_BODY_READ_TWICE = 14172, /* encapsulated response body has already been read */

    /* Debug traces of the request loop. */
    ICAP_MSG_REQ_BODY_ALERT = 14200, /* alert found in encapsulated request body */
    ICAP_MSG_REQ_BODY_BLOCKED = 14201, /* encapsulated request body scanned and blocked */
    ICAP_MSG_REQ_BODY_OK = 14202, /* encapsulated request body scanned and found ok */
    ICAP_MSG_RES_BODY_ALERT = 14203, /* alert found in encapsulated response body */
    ICAP_MSG_RES_BODY_BLOCKED = 14204, /* encapsulated response body scanned and blocked */
    ICAP_MSG_RES_BODY_OK = 14205, /* encapsulated response body scanned and found ok */
    ICAP_MSG_VIA_REQ_MODIFIED = 14206, /* Via header of request modified */
    ICAP_MSG_VIA_RES_MODIFIED = 14207, /* Via header of response modified */
    ICAP_MSG_VIA_REQ_ADDED = 14208, /* Via header added to request */
    ICAP_MSG_VIA_RES_ADDED = 14209, /* Via header added to response */
    ICAP_MSG_SCANNING_REQ_BODY = 14210, /* scanning encapsulated request body ... */
    ICAP_MSG_SCANNING_RES_BODY = 14211, /* scanning encapsulated response body ... */
    ICAP_MSG_PROCESSING_REQ_HEAD = 14212, /* processing encapsulated request header ... */
    ICAP_MSG_PROCESSING_RES_HEAD = 14213, /* processing encapsulated response header ... */
    ICAP_MSG_REQUEST_COMPLETE = 14214, /* ICAP request complete (encapsulated entities: {1}) */
    ICAP_MSG_PROCESSING_REQUEST = 14215, /* processing ICAP request ... */
    ICAP_MSG_PROCESSING_PREVIEW = 14216, /* processing ICAP preview ... */
    ICAP_MSG_SENDING_INTERIM = 14217, /* sending ICAP interim response ... */
    ICAP_MSG_SENDING_RESPONSE = 14218, /* sending ICAP response ... */
    ICAP_MSG_SESSION_RESET = 14219, /* reset ICAP session for reuse */
    ICAP_MSG_REQMOD_PREVIEW_DONE = 14220, /* reqmod preview complete (size in bytes: {1}) */
    ICAP_MSG_RESPMOD_PREVIEW_DONE = 14221, /* respmod preview complete (bytes: {1}) */
    ICAP_MSG_REQ_BODY_DONE = 14222, /* encapsulated request body complete (size: {1} bytes) */
    ICAP_MSG_RES_BODY_DONE = 14223, /* encapsulated response body complete (size: {1} bytes) */
    ICAP_MSG_OPT_BODY_DONE = 14224, /* encapsulated options body complete (size in bytes: {1}) */
    ICAP_MSG_REQUEST_HEAD_DONE = 14225, /* ICAP request header complete (size in bytes: {1}) */
    ICAP_MSG_PARSING_REQUEST_HEAD = 14226, /* parsing ICAP request header ... */
    ICAP_MSG_REQ_HEAD_DONE = 14227, /* encapsulated request header complete (size in bytes: {1}) */
    ICAP_MSG_RES_HEAD_DONE = 14228, /* encapsulated response header complete (size in bytes: {1}) */
    ICAP_MSG_EOF_IN_HEAD = 14229, /* reached EOF while receiving header data */
    ICAP_MSG_EOF_IN_BODY = 14230, /* reached EOF while receiving body data */
    ICAP_MSG_ICAP_CLIENT_CLOSED = 14231, /* connection closed by ICAP client */
    ICAP_MSG_SESSION_STARTING = 14232, /* initializing new ICAP session with id {1} ... */
    ICAP_MSG_SESSION_READY = 14233, /* ICAP session successfully initialized ({1}) */
    ICAP_MSG_READY = 14234, /* ready to process ICAP requests ... */
    ICAP_MSG_SENDING_ERROR_RESPONSE = 14235, /* sending ICAP error response ... */
    ICAP_MSG_ERROR_RESPONSE_SENT = 14236, /* ICAP error message sent to client ({1}) */
    ICAP_MSG_SESSION_FINISHED = 14237, /* finished ICAP session with id {1} */
    ICAP_MSG_PART_ALERT = 14238, /* alert found in part of encapsulated body */
    ICAP_MSG_PART_BLOCKED = 14239, /* part of encapsulated body scanned and blocked */
    ICAP_MSG_PART_OK = 14240, /* part of encapsulated body scanned and found ok */
    ICAP_MSG_REQ_MULTIPART = 14241, /* encapsulated request contains multi-part message body */
    ICAP_MSG_RES_MULTIPART = 14242, /* encapsulated response contains multi-part message body */
    /* Refusals of an ICAP request head. */
    ICAP_MSG_FIELD_TWICE = 14243, /* invalid ICAP header: more than one {1} header field */
    ICAP_MSG_FIELD_MALFORMED = 14244, /* invalid ICAP header: malformed {1} header field */
    ICAP_MSG_VERSION_UNSUPPORTED = 14245, /* ICAP version {1} is not supported */

    /* Texts the catalogue holds for the HTTP proxy as well. */
    ICAP_MSG_NO_MORVEX_OBJECT = 13302, /* failed to create morvex object */
    ICAP_MSG_NO_SOCKET_SET = 13308, /* failed to create socket set ({1} "{2}") */
    ICAP_MSG_CLIENT_CLOSED = 13342, /* connection closed by client */
    ICAP_MSG_SCAN_RESULT = 13501, /* scan result : {1} */
    ICAP_MSG_FILE_BLOCKED = 13502, /* file blocked */
    ICAP_MSG_PAGE_FAILED = 10791, /* failed to generate response from template */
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

    /* The first line of an ICAP request as received. */
    ICAP_MSG_REQUEST_LINE = 10873 /* {1} */
};

#endif
