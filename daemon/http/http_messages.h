/* Catalogue message ids of the HTTP session, request side, forwarding and built-in pages. */
#ifndef DAEMON_HTTP_MESSAGES_H
#define DAEMON_HTTP_MESSAGES_H

#include "daemon/core/log.h"

enum {
    HTTP_MSG_NO_SERVER_OBJECT = 13300, /* failed to create server object */
    HTTP_MSG_NO_CLIENT_OBJECT = 13301, /* failed to create client object */
    HTTP_MSG_NO_MORVEX_OBJECT = 13302, /* failed to create morvex object */
    HTTP_MSG_NO_HTTP_OBJECT = 13303, /* failed to create HTTP object */
    HTTP_MSG_NO_REQUEST_EOT = 13304, /* failed to create request eot object */
    HTTP_MSG_NO_EOT = 13305, /* failed to create eot object */
    HTTP_MSG_SESSION_INIT = 13306, /* initializing new session with id {1} ... */
    HTTP_MSG_SESSION_INIT_FAILED = 13307, /* failed to initialize new session */
    HTTP_MSG_NO_SOCKET_SET = 13308, /* failed to create socket set ({1} "{2}") */
    HTTP_MSG_SESSION_READY = 13309, /* session successfully initialized ({1}) */
    HTTP_MSG_CLIENT_DENIED = 13310, /* access from {1} will be denied */
    HTTP_MSG_CLIENT_GRANTED = 13311, /* access from {1} will be granted */
    HTTP_MSG_PROCESSING = 13312, /* ready to process requests ... */
    HTTP_MSG_ADD_CLIENT_FAILED = 13313, /* failed to add server socket (fd {1}) to socket set ({2} "{3}") */
    HTTP_MSG_ADD_ORIGIN_FAILED = 13314, /* failed to add client socket (fd {1}) to socket set ({2} "{3}") */
    HTTP_MSG_ADD_FTP_FAILED = 13315, /* failed to add FTP client socket (fd {1}) to socket set ({2} "{3}") */
    HTTP_MSG_REMOVE_CLIENT_FAILED = 13316, /* failed to remove server socket (fd {1}) from socket set */
    HTTP_MSG_REMOVE_ORIGIN_FAILED = 13317, /* failed to remove client socket (fd {1}) from socket set */
    HTTP_MSG_REMOVE_FTP_FAILED = 13318, /* failed to remove FTP client socket (fd {1}) from socket set */
    HTTP_MSG_SIGNAL_END = 13319, /* signal received: terminating session ... */
    HTTP_MSG_DOWNLOAD_ABORTED = 10416, /* download aborted: terminating session ... */
    HTTP_MSG_REFRESH_TIMEOUT = 10418, /* refresh timeout expired: aborting download ... */
    HTTP_MSG_POLL_FAILED = 13321, /* error while watching sockets ({1} "{2}") */
    HTTP_MSG_SERVER_TIMEOUT = 13322, /* connection to server ({1}) timed out */
    HTTP_MSG_CLIENT_TIMEOUT = 13323, /* connection to client ({1}) timed out */
    HTTP_MSG_SENDING_ERROR = 13325, /* sending HTTP error response ... */
    HTTP_MSG_ERROR_SENT = 13326, /* HTTP error message sent to client ({1}) */
    HTTP_MSG_ERROR_SEND_FAILED = 13327, /* failed to send HTTP error response */
    HTTP_MSG_SESSION_END = 13328, /* finished session with id {1} */
    HTTP_MSG_PIPELINED_KEPT = 13339, /* bytes of a further request kept for the next round: {1} */
    HTTP_MSG_ALREADY_CONNECTED = 13329, /* already connected to {1}:{2} */
    HTTP_MSG_EXCESS = 10951, /* excess data received from server, closing connection */
    HTTP_MSG_SERVER_CLOSED = 10570, /* connection closed by server */
    HTTP_MSG_SMTP_REFUSED = 13330, /* connection to port 25 (SMTP) not allowed ({1}:{2}) */
    HTTP_MSG_PORT_DENIED = 13331, /* access to port {1} denied by access control list */
    HTTP_MSG_CONNECTING = 13332, /* connecting to {1}:{2} ... */
    HTTP_MSG_CONNECTED = 13333, /* connection to {1}:{2} successfully established */
    HTTP_MSG_LOOP = 13334, /* forwarding loop detected ({1}:{2}) */
    HTTP_MSG_NO_SERVER_NAME = 13335, /* failed to get server socket name ({1} "{2}") */
    HTTP_MSG_NO_CLIENT_NAME = 13336, /* failed to get client socket name ({1} "{2}") */
    HTTP_MSG_COULD_NOT_CONNECT = 13337, /* could not connect to {1}:{2} */
    HTTP_MSG_CONNECT_FAILED = 13338, /* failed to connect to {1}:{2} */
    HTTP_MSG_HEAD_RECV_FAILED = 13340, /* failed to get HTTP request header */
    HTTP_MSG_HEAD_TOO_LARGE = 13341, /* maximum request header size ({1}) exceeded */
    HTTP_MSG_CLIENT_CLOSED = 13342, /* connection closed by client */
    HTTP_MSG_HEAD_COMPLETE = 13343, /* HTTP request header complete (size in bytes: {1}) */
    HTTP_MSG_PARSING_HEAD = 13344, /* parsing HTTP request header ... */
    HTTP_MSG_HEAD_PARSE_FAILED = 13345, /* failed to parse HTTP request header */
    HTTP_MSG_INVALID_REQUEST = 13346, /* invalid HTTP request received */
    HTTP_MSG_PARSING_URI = 13347, /* parsing request URI ... */
    HTTP_MSG_URI_PARSE_FAILED = 13348, /* failed to parse request URI */
    HTTP_MSG_INVALID_URI = 13349, /* invalid request URI */
    HTTP_MSG_ACL_DENIED = 13350, /* access from {1} denied by access control list */
    HTTP_MSG_HEAD_TO_BODY_FAILED = 13351, /* failed to write HTTP header to request object */
    HTTP_MSG_BODY_INIT_FAILED = 13352, /* failed to initialize HTTP request body */
    HTTP_MSG_NO_BODY = 13353, /* request without message body */
    HTTP_MSG_BODY_RECV_FAILED = 13354, /* failed to get HTTP request body */
    HTTP_MSG_TEMP_CLOSED = 10070, /* temporary file {1} for HTTP body closed */
    HTTP_MSG_TEMP_CLOSE_FAILED = 13355, /* failed to close temporary file {1} (fd {2}) for HTTP body ({3} "{4}") */
    HTTP_MSG_BODY_COMPLETE = 13356, /* HTTP request body complete (size in bytes: {1}) */
    HTTP_MSG_SCANNING = 13357, /* scanning HTTP request ... */
    HTTP_MSG_SCAN_FAILED = 13358, /* failed to scan HTTP request body */
    HTTP_MSG_SCAN_ALERT = 13359, /* alert found in HTTP request body */
    HTTP_MSG_SCAN_BLOCKED = 13360, /* HTTP request body scanned and blocked */
    HTTP_MSG_SCAN_OK = 13361, /* HTTP request body scanned and found ok */
    HTTP_MSG_SENDING_RESPONSE = 10327, /* sending HTTP response ... */
    HTTP_MSG_RESPONSE_SEND_FAILED = 10376, /* failed to send HTTP response */
    HTTP_MSG_UNSUPPORTED_SCHEME = 13364, /* unsupported scheme ({1}) */
    HTTP_MSG_REQUEST_FORWARDED_FOR = 13365, /* request from {1} (forwarded for {2}): {3} */
    HTTP_MSG_REQUEST_FROM = 13366, /* request from {1}: {2} */
    HTTP_MSG_INVALID_REQUEST_LINE = 13367, /* request line of request header is invalid */
    HTTP_MSG_NO_TRANSFER_LENGTH = 10752, /* failed to determine transfer length of message body */
    HTTP_MSG_CONNECT_NOT_ALLOWED = 13369, /* method CONNECT not allowed */
    HTTP_MSG_AGENT_NOT_ALLOWED = 13370, /* user agent not allowed ({1}) */
    HTTP_MSG_BAD_HOST_PORT = 13371, /* host or port of request URI invalid */
    HTTP_MSG_TUNNEL_ERROR = 13375, /* error while tunneling data to server */
    HTTP_MSG_TUNNEL_CLOSED = 13376, /* tunnel connection closed by client */
    HTTP_MSG_PROGRESS_CHECK_FAILED = 10051, /* failed to check if progress message was requested */
    HTTP_MSG_PROCESSING_REQUEST = 13380, /* processing HTTP request ... */
    HTTP_MSG_PROCESS_FAILED = 13381, /* failed to process HTTP request */
    HTTP_MSG_SENDING_REQUEST = 13382, /* sending HTTP request ... */
    HTTP_MSG_SEND_FAILED = 13383, /* failed to send HTTP request */
    HTTP_MSG_TE_REMOVED = 13384, /* Transfer-Encoding request header removed */
    HTTP_MSG_CL_ADDED = 13385, /* Content Length: {1} header added to request */
    HTTP_MSG_CL_ADD_FAILED = 13386, /* failed to add Content Length header to request */
    HTTP_MSG_AUTH_ADD_FAILED = 13387, /* failed to add Proxy Authorization header to request */
    HTTP_MSG_AUTH_ADDED = 13388, /* Proxy Authorization header added to request */
    HTTP_MSG_NO_HEAD_MEMORY = 13389, /* failed to allocate memory for modified request header */
    HTTP_MSG_XFF_APPENDED = 13390, /* peer address ({1}) appended to X-Forwarded-For header */
    HTTP_MSG_XFF_APPEND_FAILED = 13391, /* failed to append peer IP to X-Forwarded-For header */
    HTTP_MSG_XFF_ADDED = 13392, /* X-Forwarded-For header with peer address ({1}) added to request */
    HTTP_MSG_XFF_ADD_FAILED = 13393, /* failed to add X-Forwarded-For header to request */
    HTTP_MSG_TOKEN_REMOVED = 13394, /* {1} request header removed (connection-token) */
    HTTP_MSG_CONNECTION_REMOVED = 13395, /* Connection request header removed */
    HTTP_MSG_HEAD_SEND_FAILED = 13396, /* failed to send request header */
    HTTP_MSG_BODY_SEND_FAILED = 13397, /* failed to send request body */
    HTTP_MSG_CLIENT_AUTH_REMOVED = 13398, /* Proxy-Authorization request header removed (not sent to an origin server) */
    HTTP_MSG_PAGE_HEAD_FAILED = 10542, /* failed to write HTTP response header */
    HTTP_MSG_ERROR_HEAD_FAILED = 10733, /* failed to build HTTP header for error message */
    HTTP_MSG_ERROR_BODY_FAILED = 10139, /* failed to write HTTP body for error message */
    HTTP_MSG_RANGE_REMOVED = 10210, /* Range request header removed (ranges not supported) */
    HTTP_MSG_ACCEPT_RANGES_REMOVED = 10677, /* Accept-Ranges response header removed (ranges not supported) */
};

/* Logs message NAME at level/sub-level with (kind, value) pairs. */
#define HLOG(sub, level, name, ...) log_msg((sub), (level), HTTP_MSG_##name, __VA_ARGS__)

#endif
