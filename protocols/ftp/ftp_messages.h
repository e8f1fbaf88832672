/* Catalogue messages of the FTP proxy. */
#ifndef PROTOCOLS_FTP_FTP_MESSAGES_H
#define PROTOCOLS_FTP_FTP_MESSAGES_H

#include "daemon/core/log.h"

enum {
    FTP_MSG_FILE_TOO_LARGE = 10540, /* file size limit exceeded (file too large) */
    FTP_MSG_REPLY_ALLOC_FAILED = 10593, /* failed to allocate buffer for FTP reply ({1} "{2}") */
    FTP_MSG_COMMAND_ALLOC_FAILED = 10132, /* failed to allocate buffer for FTP command ({1} "{2}") */
    FTP_MSG_NO_CONTROL_OBJECT = 10164, /* failed to create FTP control object */
    FTP_MSG_NO_DATA_OBJECT = 10553, /* failed to create FTP data object */
    FTP_MSG_NO_SCAN_OBJECT = 13302, /* failed to create morvex object */
    FTP_MSG_NO_SOCKET_SET = 13308, /* failed to create socket set ({1} "{2}") */
    FTP_MSG_CLIENT_DENIED = 13350, /* access from {1} denied by access control list */
    FTP_MSG_PORT_DENIED = 13331, /* access to port {1} denied by access control list */
    FTP_MSG_CONNECTING = 13332, /* connecting to {1}:{2} ... */
    FTP_MSG_COULD_NOT_CONNECT = 13337, /* could not connect to {1}:{2} */
    FTP_MSG_CONNECT_FAILED = 13338, /* failed to connect to {1}:{2} */
    FTP_MSG_SERVER_CLOSED = 10591, /* FTP control connection closed by server */
    FTP_MSG_GET_REPLY_FAILED = 10603, /* failed to get FTP reply */
    FTP_MSG_DATA_SERVER_CLOSED = 10493, /* FTP data connection closed by server */
    FTP_MSG_TEMP_NAME_FAILED = 10699, /* failed to get temporary file name for FTP data ({1} "{2}") */
    FTP_MSG_TEMP_OPEN_WRITE_FAILED = 10047, /* failed to open temporary file {1} for writing FTP data ({2} "{3}") */
    FTP_MSG_TEMP_OPEN_READ_FAILED = 10465, /* failed to open temporary file {1} for reading FTP data ({2} "{3}") */
    FTP_MSG_TEMP_WRITE_FAILED = 10773, /* failed to write FTP data into file {1} ({2} "{3}") */
    FTP_MSG_TEMP_READ_FAILED = 10392, /* failed to read FTP data from file {1} ({2} "{3}") */
    FTP_MSG_TEMP_WRITTEN = 10758, /* number of bytes of FTP data written to temporary file {2}: {1} */
    FTP_MSG_TEMP_READING = 10219, /* reading FTP data from temporary file {1} (fd {2}) ... */
    FTP_MSG_TEMP_DELETE_FAILED = 10796, /* could not delete temporary file {1} for FTP data ({2} "{3}") */
    FTP_MSG_MEMORY_WRITTEN = 10138, /* bytes of FTP data written to memory cache: {1} */
    FTP_MSG_MEMORY_APPENDED = 10530, /* number of bytes of FTP data appended to memory cache: {1} */

    FTP_MSG_GOT_COMMAND = 14300, /* got FTP command from {1}: {2} */
    FTP_MSG_GOT_COMMAND_ARG = 14301, /* got FTP command from {1}: {2} {3} */
    FTP_MSG_GOT_COMMAND_MASKED = 14302, /* got FTP command from {1}: {2} ******** */
    FTP_MSG_CONTROL_READ_FAILED = 14303, /* failed to read from FTP control socket */
    FTP_MSG_CONTROL_EOF = 14304, /* reached EOF while reading from FTP control socket */
    FTP_MSG_BAD_REPLY = 14305, /* bad response received from FTP server ({1}) */
    FTP_MSG_GOT_REPLY = 14306, /* got FTP reply from {1}: {2} {3} */
    FTP_MSG_REPLY_SEND_FAILED = 14307, /* failed to send FTP reply */
    FTP_MSG_SENT_REPLY = 14308, /* sent FTP reply to {1}: {2} {3} */
    FTP_MSG_SEND_REPLY = 14309, /* send FTP reply to {1}: {2} */
    FTP_MSG_COMMAND_SEND_FAILED = 14310, /* failed to send FTP command */
    FTP_MSG_SENT_COMMAND = 14311, /* sent FTP command to {1}: {2} */
    FTP_MSG_SENT_COMMAND_ARG = 14312, /* sent FTP command to {1}: {2} {3} */
    FTP_MSG_SENT_COMMAND_MASKED = 14313, /* sent FTP command to {1}: {2} ******** */
    FTP_MSG_SESSION_STARTING = 14314, /* initializing new FTP session with id {1} ... */
    FTP_MSG_SESSION_INIT_FAILED = 14315, /* failed to initialize new FTP session */
    FTP_MSG_SESSION_READY = 14316, /* FTP session successfully initialized ({1}) */
    FTP_MSG_CLIENT_GRANTED = 14317, /* access from {1} granted */
    FTP_MSG_GREETING_FAILED = 14318, /* failed to send initial response (greeting) to the FTP client */
    FTP_MSG_READY = 14319, /* ready to process FTP requests ... */
    FTP_MSG_SIGNAL_END = 14320, /* signal received: terminating FTP session ... */
    FTP_MSG_WATCH_FAILED = 14321, /* error while watching FTP sockets ({1} "{2}") */
    FTP_MSG_CLIENT_TIMEOUT = 14322, /* connection to FTP client ({1}) timed out */
    FTP_MSG_SESSION_FINISHED = 14323, /* finished FTP session with id {1} ... */
    FTP_MSG_ADD_CLIENT_CONTROL_FAILED = 14324, /* failed to add client control socket (fd {1}) to socket set ({2} "{3}") */
    FTP_MSG_ADD_SERVER_CONTROL_FAILED = 14325, /* failed to add server control socket (fd {1}) to socket set ({2} "{3}") */
    FTP_MSG_ADD_CLIENT_DATA_FAILED = 14326, /* failed to add client data socket (fd {1}) to socket set ({2} "{3}") */
    FTP_MSG_ADD_SERVER_DATA_FAILED = 14327, /* failed to add server data socket (fd {1}) to socket set ({2} "{3}") */
    FTP_MSG_CLIENT_READ_FAILED = 14328, /* failed to read FTP command from client */
    FTP_MSG_CLIENT_CLOSED = 14329, /* FTP control connection closed by client */
    FTP_MSG_SERVER_READ_FAILED = 14330, /* failed to read FTP reply from server */
    FTP_MSG_NOOP_REPLY_FAILED = 14331, /* failed to get FTP reply (noop) */
    FTP_MSG_GET_COMMAND_FAILED = 14332, /* failed to get FTP command */
    FTP_MSG_UNKNOWN_COMMAND = 14333, /* unknown FTP command '{1}' */
    FTP_MSG_CLOSING_CLIENT = 14334, /* closing control connection to FTP client ... */
    FTP_MSG_COMMAND_ERROR = 14335, /* error while processing {1} command */
    FTP_MSG_REPLY_ERROR = 14336, /* error while processing {1} reply */
    FTP_MSG_LINE_TOO_LONG = 14337, /* FTP control line from {1} exceeds {2} bytes */
    FTP_MSG_LINE_NUL = 14338, /* FTP command line from {1} holds a NUL byte */
    FTP_MSG_DATA_READ_FAILED = 14339, /* failed to read from FTP data socket */
    FTP_MSG_DATA_EOF = 14340, /* reached EOF while reading from FTP data socket */
    FTP_MSG_DATA_SEND_FAILED = 14341, /* number of bytes of FTP data failed to send: {1} */
    FTP_MSG_MEMORY_READ = 14342, /* bytes of FTP data read from memory cache: {1} */
    FTP_MSG_TEMP_READ = 14343, /* number of bytes of FTP data read from temporary file {2}: {1} */
    FTP_MSG_TEMP_SEEK_FAILED = 14344, /* failed to reposition file stream (fd {1}) of temporary file {2} for FTP data ({3} "{4}") */
    FTP_MSG_CLIENT_DATA_READ_FAILED = 14345, /* failed to read FTP data from client */
    FTP_MSG_SERVER_DATA_READ_FAILED = 14346, /* failed to read FTP data from server */
    FTP_MSG_DATA_CLIENT_CLOSED = 14347, /* FTP data connection closed by client */
    FTP_MSG_LISTEN_SERVER = 14348, /* listening on {1}:{2} for data connection from FTP server */
    FTP_MSG_LISTEN_CLIENT = 14349, /* listening on {1}:{2} for data connection from FTP client */
    FTP_MSG_DATA_CLIENT_FAILED = 14350, /* could not establish data connection to FTP client ({1}:{2}) */
    FTP_MSG_DATA_CLIENT_DONE = 14351, /* data connection to FTP client ({1}:{2}) established */
    FTP_MSG_DATA_SERVER_FAILED = 14352, /* could not establish data connection to FTP server ({1}:{2}) */
    FTP_MSG_DATA_SERVER_DONE = 14353, /* data connection to FTP server ({1}:{2}) established */
    FTP_MSG_PASV_OTHER_ADDRESS = 14354, /* FTP server named data address {1}; connecting to {2} instead */
    FTP_MSG_DATA_PEER_REFUSED = 14355, /* data connection from {1} refused: only {2} may connect */
    FTP_MSG_TEMP_CREATED = 14356, /* created fpr scanning file {1} */
    FTP_MSG_ACCEPT_FAILED = 14357, /* failed to accept FTP data connection */
    FTP_MSG_ACCESS_DOWNLOAD = 14358, /* FTP download by {1} : {2} {3} */
    FTP_MSG_ACCESS_UPLOAD = 14359, /* FTP upload by {1} : {2} {3} */
    FTP_MSG_ACCESS_FAILED = 14360, /* failed to build log message for FTP file transfer initiated by {1} */
    FTP_MSG_QUARANTINE_CREATE_FAILED = 14361, /* failed to create (unique) quarantine file in {1} ({2} "{3}") */
    FTP_MSG_QUARANTINE_FAILED = 14362, /* failed to quarantine file {1} ({2} "{3}") */
    FTP_MSG_TUNNEL_MODE = 14363, /* switching to FTP upload tunneling mode ... */
    FTP_MSG_TUNNEL_FAILED = 14364, /* Failed to tunnel FTP upload data */
    FTP_MSG_MAIL_ALERT_GET = 10787, /* failed to get template for alert email */
    FTP_MSG_MAIL_BLOCKED_GET = 10455, /* failed to get template for blocked email */
    FTP_MSG_MAIL_ALERT_PARSE = 10197, /* failed to parse template for alert email */
    FTP_MSG_MAIL_BLOCKED_PARSE = 10323, /* failed to parse template for blocked email */
    FTP_MSG_MAIL_ALERT_SEND = 10655, /* failed to send alert email to {1} */
    FTP_MSG_MAIL_BLOCKED_SEND = 10384, /* failed to send blocked email to {1} */
    FTP_MSG_QUARANTINED = 10204 /* file quarantined in {1} */
};

#endif
