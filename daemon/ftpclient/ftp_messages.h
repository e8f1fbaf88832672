/* Catalogue messages of the FTP client for ftp:// URLs. */
#ifndef DAEMON_FTPCLIENT_FTP_MESSAGES_H
#define DAEMON_FTPCLIENT_FTP_MESSAGES_H

enum {
    FTP_MSG_MKD_FAILED = 10014,           /* unable to create FTP directory ({1}) */
    FTP_MSG_RETRIEVE_FAILED = 10038,      /* unable to retrieve FTP data ({1}) */
    FTP_MSG_URL_PATH_NO_MEMORY = 10049,   /* failed to allocate memory for url path (number of bytes: {1}) ({2} "{3}") */
    FTP_MSG_SEND_FAILED = 10053,          /* failed to send FTP command ({1}) */
    FTP_MSG_HEADER_FAILED = 10075,        /* failed to write HTTP header for FTP response */
    FTP_MSG_DATA_CONNECT_FAILED = 10107,  /* could not establish FTP data connection to {1}:{2} */
    FTP_MSG_LOGIN_OK = 10113,             /* FTP login successful */
    FTP_MSG_COMMAND_NO_MEMORY = 10132,    /* failed to allocate buffer for FTP command ({1} "{2}") */
    FTP_MSG_CWD_FAILED = 10147,           /* unable to change FTP working directory ({1}) */
    FTP_MSG_CONTROL_NEW_FAILED = 10164,   /* failed to create FTP control object */
    FTP_MSG_BODY_FAILED = 10187,          /* failed to write HTTP body for FTP response */
    FTP_MSG_DATA_FAILED = 10190,          /* could not prepare FTP data connection ({1}) */
    FTP_MSG_SEND_DATA_FAILED = 10192,     /* failed to send FTP data */
    FTP_MSG_SOCKOPT_FAILED = 10199,       /* could not set socket options on fd {1} ({2} "{3}") */
    FTP_MSG_SENDING_DATA = 10242,         /* sending FTP data ... */
    FTP_MSG_LISTING_OK = 10314,           /* retrieved FTP directory listing */
    FTP_MSG_DIR_CREATED = 10340,          /* FTP directory created */
    FTP_MSG_UPLOADED = 10344,             /* FTP data (file) uploaded */
    FTP_MSG_REPLY = 10432,                /* got FTP reply: {1} */
    FTP_MSG_SENT = 10452,                 /* sent FTP command: {1} */
    FTP_MSG_LOGIN_FAILED = 10456,         /* FTP login failed ({1}) */
    FTP_MSG_SIZE_REFUSED = 10495,         /* file exceeds file size limit (file too large) */
    FTP_MSG_FILE_OBJECT_FAILED = 10512,   /* failed to create HTTP object for FTP data (file) */
    FTP_MSG_LISTING_OBJECT_FAILED = 10525,/* failed to create HTTP object for FTP directory listing */
    FTP_MSG_ENTRY_NO_MEMORY = 10527,      /* failed to allocate fileinfo structure ({1} "{2}") */
    FTP_MSG_SYSTEM_FAILED = 10555,        /* unable to get FTP server info ({1}) */
    FTP_MSG_DATA_CONNECTED = 10561,       /* FTP data connection to {1}:{2} established */
    FTP_MSG_CONTROL_CLOSED = 10591,       /* FTP control connection closed by server */
    FTP_MSG_REPLY_NO_MEMORY = 10593,      /* failed to allocate buffer for FTP reply ({1} "{2}") */
    FTP_MSG_REPLY_FAILED = 10603,         /* failed to get FTP reply */
    FTP_MSG_LOGOUT_FAILED = 10620,        /* FTP logout failed ({1}) */
    FTP_MSG_SYSTEM_OK = 10622,            /* got FTP server info (system type seems to be {1}) */
    FTP_MSG_FILE_OK = 10687,              /* retrieved FTP data (file) */
    FTP_MSG_UPLOAD_FAILED = 10714,        /* unable to upload FTP data ({1}) */
    FTP_MSG_NOT_AVAILABLE = 10715,        /* service not available, closing FTP control connection ({1}) */
    FTP_MSG_DATA_READY = 10716,           /* ready to establish FTP data connection ({1}:{2}) */
    FTP_MSG_PARSING_LISTING = 10798,      /* parsing FTP directory listing ... */
    FTP_MSG_LOGOUT_OK = 10816,            /* FTP logout successful */
    FTP_MSG_NO_ACTIVE_PORT = 10928,       /* no more entries in the allowed ports list for active FTP connections */
    FTP_MSG_ERROR_TEXT_FAILED = 10997,    /* failed to allocate memory for ftp error message */
    FTP_MSG_REPLY_EOF = 13600,            /* reached EOF while receiving FTP reply */
    FTP_MSG_REPLY_RECV_FAILED = 13601,    /* failed to receive FTP reply */
    FTP_MSG_REPLY_WRITE_FAILED = 13602,   /* number of bytes of FTP reply failed to write: {1} */
    FTP_MSG_DATA_EOF = 13603,             /* reached EOF while receiving FTP data */
    FTP_MSG_DATA_RECV_FAILED = 13604,     /* failed to receive FTP data */
    FTP_MSG_DATA_WRITE_FAILED = 13605,    /* number of bytes of FTP data failed to write: {1} */
    FTP_MSG_ACCEPTING = 13606,            /* accepting new active data connection from FTP server */
    FTP_MSG_DATA_ENDPOINT_FAILED = 13607, /* failed to create FTP data client object */
    FTP_MSG_CLIENT_FAILED = 13608,        /* failed to create FTP object */
    FTP_MSG_CONTROL_REFUSED = 13610,      /* FTP URL refused: user name, password or path holds a control byte or a Telnet IAC */
    FTP_MSG_FOREIGN_DATA = 13611,         /* FTP data connection from {1} refused: not the FTP server */
    FTP_MSG_CONTROL_LOST = 13612,         /* FTP control connection closed before the transfer was done */
    FTP_MSG_DOT_SEGMENT_REFUSED = 13613,  /* FTP URL refused: its path holds a "." or ".." segment behind an encoded slash */
    FTP_MSG_TOO_LONG_REFUSED = 13614,     /* FTP URL refused: a command made of it would exceed {1} bytes */
    FTP_MSG_USER_COLON_REFUSED = 13615,   /* FTP URL refused: its user information holds more than one ":" */
    FTP_MSG_PADDED_NAME_REFUSED = 13616,  /* FTP URL refused: its user name or a name in its path begins or ends with a blank */
    FTP_MSG_PARTIAL_PUT_REFUSED = 13617,  /* FTP URL refused: a PUT with Content-Range would store part of a file as the whole file */
    FTP_MSG_METHOD_UNSUPPORTED = 14070    /* method {1} is not supported */
};

#endif
