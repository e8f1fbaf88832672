/* Catalogue messages of the HTTP session, request side, forwarding and built-in pages: ids and the English texts used until the catalogue holds them. */
#ifndef DAEMON_HTTP_MESSAGES_H
#define DAEMON_HTTP_MESSAGES_H

/* Each entry: HTTP_MSG_<NAME> (the id) and HTTP_TXT_<NAME> (the English text). */
#define HTTP_MESSAGE_LIST(X)                                                                  \
    /* session */                                                                             \
    X(NO_SERVER_OBJECT, 13300, "failed to create server object")                              \
    X(NO_CLIENT_OBJECT, 13301, "failed to create client object")                              \
    X(NO_MORVEX_OBJECT, 13302, "failed to create morvex object")                              \
    X(NO_HTTP_OBJECT, 13303, "failed to create HTTP object")                                  \
    X(NO_REQUEST_EOT, 13304, "failed to create request eot object")                           \
    X(NO_EOT, 13305, "failed to create eot object")                                           \
    X(SESSION_INIT, 13306, "initializing new session with id {1} ...")                        \
    X(SESSION_INIT_FAILED, 13307, "failed to initialize new session")                         \
    X(NO_SOCKET_SET, 13308, "failed to create socket set ({1} \"{2}\")")                     \
    X(SESSION_READY, 13309, "session successfully initialized ({1})")                         \
    X(CLIENT_DENIED, 13310, "access from {1} will be denied")                                 \
    X(CLIENT_GRANTED, 13311, "access from {1} will be granted")                               \
    X(PROCESSING, 13312, "ready to process requests ...")                                     \
    X(ADD_CLIENT_FAILED, 13313, "failed to add server socket (fd {1}) to socket set ({2} \"{3}\")") \
    X(ADD_ORIGIN_FAILED, 13314, "failed to add client socket (fd {1}) to socket set ({2} \"{3}\")") \
    X(ADD_FTP_FAILED, 13315,                                                                  \
      "failed to add FTP client socket (fd {1}) to socket set ({2} \"{3}\")")                \
    X(REMOVE_CLIENT_FAILED, 13316, "failed to remove server socket (fd {1}) from socket set") \
    X(REMOVE_ORIGIN_FAILED, 13317, "failed to remove client socket (fd {1}) from socket set") \
    X(REMOVE_FTP_FAILED, 13318, "failed to remove FTP client socket (fd {1}) from socket set") \
    X(SIGNAL_END, 13319, "signal received: terminating session ...")                          \
    X(DOWNLOAD_ABORTED, 10416, "download aborted: terminating session ...")                   \
    X(REFRESH_TIMEOUT, 10418, "refresh timeout expired: aborting download ...")               \
    X(POLL_FAILED, 13321, "error while watching sockets ({1} \"{2}\")")                      \
    X(SERVER_TIMEOUT, 13322, "connection to server ({1}) timed out")                          \
    X(CLIENT_TIMEOUT, 13323, "connection to client ({1}) timed out")                          \
    X(SENDING_ERROR, 13325, "sending HTTP error response ...")                                \
    X(ERROR_SENT, 13326, "HTTP error message sent to client ({1})")                           \
    X(ERROR_SEND_FAILED, 13327, "failed to send HTTP error response")                         \
    X(SESSION_END, 13328, "finished session with id {1}")                                     \
    X(PIPELINED_KEPT, 13339, "bytes of a further request kept for the next round: {1}")       \
    /* connect step */                                                                        \
    X(ALREADY_CONNECTED, 13329, "already connected to {1}:{2}")                               \
    X(SMTP_REFUSED, 13330, "connection to port 25 (SMTP) not allowed ({1}:{2})")              \
    X(PORT_DENIED, 13331, "access to port {1} denied by access control list")                 \
    X(CONNECTING, 13332, "connecting to {1}:{2} ...")                                         \
    X(CONNECTED, 13333, "connection to {1}:{2} successfully established")                     \
    X(LOOP, 13334, "forwarding loop detected ({1}:{2})")                                      \
    X(NO_SERVER_NAME, 13335, "failed to get server socket name ({1} \"{2}\")")               \
    X(NO_CLIENT_NAME, 13336, "failed to get client socket name ({1} \"{2}\")")               \
    X(COULD_NOT_CONNECT, 13337, "could not connect to {1}:{2}")                               \
    X(CONNECT_FAILED, 13338, "failed to connect to {1}:{2}")                                  \
    /* request side */                                                                        \
    X(HEAD_RECV_FAILED, 13340, "failed to get HTTP request header")                           \
    X(HEAD_TOO_LARGE, 13341, "maximum request header size ({1}) exceeded")                    \
    X(CLIENT_CLOSED, 13342, "connection closed by client")                                    \
    X(HEAD_COMPLETE, 13343, "HTTP request header complete (size in bytes: {1})")              \
    X(PARSING_HEAD, 13344, "parsing HTTP request header ...")                                 \
    X(HEAD_PARSE_FAILED, 13345, "failed to parse HTTP request header")                        \
    X(INVALID_REQUEST, 13346, "invalid HTTP request received")                                \
    X(PARSING_URI, 13347, "parsing request URI ...")                                          \
    X(URI_PARSE_FAILED, 13348, "failed to parse request URI")                                 \
    X(INVALID_URI, 13349, "invalid request URI")                                              \
    X(ACL_DENIED, 13350, "access from {1} denied by access control list")                     \
    X(HEAD_TO_BODY_FAILED, 13351, "failed to write HTTP header to request object")            \
    X(BODY_INIT_FAILED, 13352, "failed to initialize HTTP request body")                      \
    X(NO_BODY, 13353, "request without message body")                                         \
    X(BODY_RECV_FAILED, 13354, "failed to get HTTP request body")                             \
    X(TEMP_CLOSED, 10070, "temporary file {1} for HTTP body closed")                          \
    X(TEMP_CLOSE_FAILED, 13355,                                                               \
      "failed to close temporary file {1} (fd {2}) for HTTP body ({3} \"{4}\")")             \
    X(BODY_COMPLETE, 13356, "HTTP request body complete (size in bytes: {1})")                \
    X(SCANNING, 13357, "scanning HTTP request ...")                                           \
    X(SCAN_FAILED, 13358, "failed to scan HTTP request body")                                 \
    X(SCAN_ALERT, 13359, "alert found in HTTP request body")                                  \
    X(SCAN_BLOCKED, 13360, "HTTP request body scanned and blocked")                           \
    X(SCAN_OK, 13361, "HTTP request body scanned and found ok")                               \
    X(SENDING_RESPONSE, 10327, "sending HTTP response ...")                                   \
    X(RESPONSE_SEND_FAILED, 10376, "failed to send HTTP response")                            \
    X(UNSUPPORTED_SCHEME, 13364, "unsupported scheme ({1})")                                  \
    X(REQUEST_FORWARDED_FOR, 13365, "request from {1} (forwarded for {2}): {3}")              \
    X(REQUEST_FROM, 13366, "request from {1}: {2}")                                           \
    X(INVALID_REQUEST_LINE, 13367, "request line of request header is invalid")               \
    X(NO_TRANSFER_LENGTH, 10752, "failed to determine transfer length of message body")       \
    X(CONNECT_NOT_ALLOWED, 13369, "method CONNECT not allowed")                               \
    X(AGENT_NOT_ALLOWED, 13370, "user agent not allowed ({1})")                               \
    X(BAD_HOST_PORT, 13371, "host or port of request URI invalid")                            \
    X(TUNNEL_ERROR, 13375, "error while tunneling data to server")                            \
    X(TUNNEL_CLOSED, 13376, "tunnel connection closed by client")                             \
    X(PROGRESS_CHECK_FAILED, 10051, "failed to check if progress message was requested")      \
    X(NOT_BUILT, 13377, "{1} requests are not served by this build")                          \
    /* forwarding */                                                                          \
    X(PROCESSING_REQUEST, 13380, "processing HTTP request ...")                               \
    X(PROCESS_FAILED, 13381, "failed to process HTTP request")                                \
    X(SENDING_REQUEST, 13382, "sending HTTP request ...")                                     \
    X(SEND_FAILED, 13383, "failed to send HTTP request")                                      \
    X(TE_REMOVED, 13384, "Transfer-Encoding request header removed")                          \
    X(CL_ADDED, 13385, "Content Length: {1} header added to request")                         \
    X(CL_ADD_FAILED, 13386, "failed to add Content Length header to request")                 \
    X(AUTH_ADD_FAILED, 13387, "failed to add Proxy Authorization header to request")          \
    X(AUTH_ADDED, 13388, "Proxy Authorization header added to request")                       \
    X(NO_HEAD_MEMORY, 13389, "failed to allocate memory for modified request header")         \
    X(XFF_APPENDED, 13390, "peer address ({1}) appended to X-Forwarded-For header")           \
    X(XFF_APPEND_FAILED, 13391, "failed to append peer IP to X-Forwarded-For header")         \
    X(XFF_ADDED, 13392, "X-Forwarded-For header with peer address ({1}) added to request")    \
    X(XFF_ADD_FAILED, 13393, "failed to add X-Forwarded-For header to request")               \
    X(TOKEN_REMOVED, 13394, "{1} request header removed (connection-token)")                  \
    X(CONNECTION_REMOVED, 13395, "Connection request header removed")                         \
    X(HEAD_SEND_FAILED, 13396, "failed to send request header")                               \
    X(BODY_SEND_FAILED, 13397, "failed to send request body")                                 \
    X(CLIENT_AUTH_REMOVED, 13398,                                                             \
      "Proxy-Authorization request header removed (not sent to an origin server)")           \
    /* built-in pages */                                                                      \
    X(PAGE_HEAD_FAILED, 10542, "failed to write HTTP response header")                        \
    X(ERROR_HEAD_FAILED, 10733, "failed to build HTTP header for error message")              \
    X(ERROR_BODY_FAILED, 10139, "failed to write HTTP body for error message")

/* Turns one list entry into one enumerator and ignores the text: X(SESSION_INIT, 13306, ...)
   becomes HTTP_MSG_SESSION_INIT = 13306. The comma belongs to this macro because the list puts no
   separator between its entries. That lets the same list also produce declarations, which end in
   semicolons. The macro is undefined right after its single use, so the name does not leak into
   files that include this header. */
#define HTTP_MSG_ENUM_ENTRY(name, id, text) HTTP_MSG_##name = id,
/* Every id is written out, so entries can be moved or inserted without renumbering others, and the
   ids need not ascend: 10416 stands between 13319 and 13321. HTTP_MSG_END_ merely closes the list.
   It takes the last entry's id plus one, 10139 + 1 = 10140, which is neither a count nor an upper
   bound, since ids run up to 13398. A repeated name stops compilation, but a repeated id does not,
   because enumerators may share a value; check a new id by hand. */
enum { HTTP_MESSAGE_LIST(HTTP_MSG_ENUM_ENTRY) HTTP_MSG_END_ };
#undef HTTP_MSG_ENUM_ENTRY

/* Makes the English text of an entry a character array of its own. static gives it internal
   linkage, so several source files can include this header without clashing symbols; each then has
   its own copy. The text has to be a string literal, because it initialises an array. Its
   placeholders run from {1} to {9}, numbered in the order of the (kind, value) pairs at the call,
   and a quote inside the text is escaped, as in the NO_SOCKET_SET entry. */
#define HTTP_MSG_TEXT_ENTRY(name, id, text) static const char HTTP_TXT_##name[] = text;
/* Expanding the same list a second time keeps id and text together: a new message is one new X
   line, with a backslash on each line but the list's last. Comments inside the list must be block
   comments, since a line comment would swallow the joined rest. HLOG pastes its name onto both
   prefixes, so a misspelt name fails to compile. Its last arguments start with the pair count,
   which is 0 for a text without placeholders. The compiler does not compare count and kinds with
   the text; CONNECTING, for example, needs 2 and two pairs. */
HTTP_MESSAGE_LIST(HTTP_MSG_TEXT_ENTRY)
#undef HTTP_MSG_TEXT_ENTRY

/* Logs message NAME at level/sub-level with (kind, value) pairs. */
#define HLOG(sub, level, name, ...) \
    http_log_msg((sub), (level), HTTP_MSG_##name, HTTP_TXT_##name, __VA_ARGS__)

#endif
