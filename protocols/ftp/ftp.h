/* Native FTP proxy: the control channels, the command table, the session with its login,
 * and the data channels that hold transfers until they are released. */
#ifndef PROTOCOLS_FTP_FTP_H
#define PROTOCOLS_FTP_FTP_H

#include <stdint.h>
#include <stdio.h>

#include "daemon/net/sock.h"
#include "daemon/verdict/verdict.h"
#include "scanner/scan_context.h"

/* Longest control line (with its line end) taken from either peer; a command line is
 * sent on no longer, as the client of ftp:// URLs sends none longer (FTP_COMMAND_MAX). */
#define FTP_LINE_MAX 8192

/* Results of the line readers besides 0 (a line), 1 (no complete line) and -1. */
enum {
    FTP_LINE_TOO_LONG = 2, /* no line end within FTP_LINE_MAX bytes */
    FTP_LINE_REFUSED = 3   /* the line held a NUL, a CR before its end or an IAC that
                              is not doubled (a server could read it otherwise); it was
                              dropped */
};

/* Command states of a session. */
enum {
    FTP_AWAIT_COMMAND = 1,
    FTP_AWAIT_REPLY = 2
};

/* How the next data connection is made (set by PORT and PASV). */
enum class FtpDataMode {
    None,
    Active, /* PORT: the proxy connects to the client, the server to the proxy */
    Passive /* PASV: the client connects to the proxy, the proxy to the server */
};

/* What a transfer command moves. */
enum class FtpTransferKind {
    Listing,  /* LIST, NLST */
    Download, /* RETR */
    Upload    /* STOR, STOU */
};

/* How far the proxy has taken a transfer's data. */
enum class FtpTransferPhase { Started, Scanning, Releasing };

/* How far the server has got with a transfer command (ordered). */
enum class FtpServerProgress {
    Held, /* a held upload's command has not been sent yet */
    Sent,
    Preliminary, /* a 1xx reply came */
    Final        /* a final reply came */
};

/* One control connection. */
typedef struct FtpChannel {
    Socket *socket;       /* owned; NULL for the server channel before a connection */
    char *buffer;         /* received bytes, NUL behind; NULL when empty */
    uint32_t length;      /* bytes in buffer */
    uint32_t start;       /* offset of the first byte not yet consumed */
    char *command;        /* name of the last command line parsed (client channel) */
    char *argument;       /* its argument or NULL */
    int32_t reply_code;   /* last reply line: >0 last line, <0 continued, 0 uncoded */
    char *reply_text;
    int open_code;        /* code of the multi-line reply in progress, 0 when none */
    uint32_t lines_taken; /* lines consumed so far (wraps), to tell a new line under way */
} FtpChannel;

/* One data connection and the data received on it. */
typedef struct FtpDataChannel {
    Socket *socket;          /* owned: NULL, listening or connected */
    char *memory;            /* data held in memory; NULL when none or in a file */
    uint64_t size;           /* bytes held */
    uint64_t read_offset;    /* bytes already sent on */
    char *file_name;         /* the transfer's file argument */
    char *temp_name;         /* temporary file holding the data, NULL before */
    FILE *stream;            /* open on the temporary file, or NULL */
    int stream_position;     /* 0 unknown, 1 at the read offset, 2 at the end */
    uint64_t memory_limit;   /* MemoryCacheSize */
    int complete;            /* the peer closed after sending, or reset (broken) */
    int broken;              /* the peer reset the connection: what came may be cut */
    int answered;            /* the transfer's final reply came while this connection stood */
} FtpDataChannel;

typedef struct FtpProxySession {
    FtpChannel *client;
    FtpChannel *server;
    FtpDataChannel *client_data;
    FtpDataChannel *server_data;
    ScanContext *scan;
    int state;               /* FTP_AWAIT_* */
    int login_phase;         /* 0 none, 1 greeting awaited, 2 parent's greeting relayed */
    char *parent_host;
    uint32_t parent_port;
    char *user;
    char *server_host;
    uint32_t server_port;
    char *directory;         /* "/" at start and after USER; plain concatenation */
    char *file;              /* argument of the last transfer command */
    char client_data_address[16];
    int client_data_port;
    char server_data_address[16];
    int server_data_port;
    char pasv_numbers[32];   /* "a,b,c,d,p,q" from a line of a multi-line 227 reply */
    FtpDataMode data_mode;
    FtpTransferKind transfer_kind;
    FtpTransferPhase transfer_phase;
    FtpServerProgress server_progress;
    int upload_held;
    int upload_scanned;      /* the upload's data was found clean; its release waits */
    char *transfer_command;
    int blocked;
    int status_interval;
    int64_t last_status;
    int status_open;
    int status_due;          /* an upload's status lines came due during its scan */
    char *keepalive_command; /* NULL: none */
    int keepalive_interval;
    int64_t last_keepalive;
    int keepalive_pending;
    int trickle_interval;
    int64_t trickle_start;   /* time early forwarding may begin; 0 not yet computed */
    int64_t trickle_time;    /* data start, then the last early forwarding */
    uint64_t forwarded;      /* bytes forwarded early */
    uint64_t cleared;        /* bytes scanned clean and not yet forwarded */
    /* The clean-up behind an ABOR sent to the server (ABOR, then NOOP): the final replies
     * still owed to the two (2, 1, then 0 when it is over), none of which reaches the
     * client; abort_extra while the aborted command's own final reply may still come
     * ahead of ABOR's; abort_since: the time of the last reply (or of the ABOR). */
    int abort_replies;
    int abort_extra;
    int64_t abort_since;
    int cut_off;             /* the client closed a download's data connection early, or
                                an upload's release did not reach the server whole: the
                                server's positive final reply becomes 426 */
    int upload_tunnel;
    /* Times (seconds) since which the open transfer waits for the client, and for the
     * server, to connect to the proxy's listening data socket; 0 when it does not. */
    int64_t client_data_wait;
    int64_t server_data_wait;
    /* The scan-result line (and an upload's release-status lines), each ending in '\n',
     * held until the transfer's final reply gives them their code: the server's for an
     * upload, the proxy's after a download's release; NULL when none. */
    char *held_lines;
    /* The statistics record of the transfer's final scan when the data passed: sent
     * once the release shows that the data went out, dropped when it did not. */
    VerdictHeld record;
    /* Address of the client's control connection, dotted. */
    char client_address[49];
} FtpProxySession;

typedef int (*FtpHandler)(FtpProxySession *session);

typedef struct FtpCommandRow {
    const char *name;
    FtpHandler handler;
} FtpCommandRow;

/* ---- control channels ---- */

FtpChannel *ftp_channel_new(Socket *socket);
void ftp_channel_free(FtpChannel *channel);
/* Frees socket and strings and zeroes every field; 0, or -1 for NULL. */
int ftp_channel_reset(FtpChannel *channel);
/* One receive: bytes received, 0 when the peer closed or is gone, -1 on failure. */
int ftp_channel_receive(FtpChannel *channel);
/* 0 and a new copy of the next line (with its line end) when line is given, 1 without a
 * complete line, FTP_LINE_TOO_LONG, or -1 when memory is short. *length (when given)
 * gets the line's byte count. */
int ftp_channel_take_line(FtpChannel *channel, char **line, size_t *length);
/* Bytes received and not yet consumed. */
uint32_t ftp_channel_pending(const FtpChannel *channel);
/* 1 when a complete line is queued, would not be refused (FTP_LINE_REFUSED) and its
 * command word (Telnet IP and Synch before it skipped) is name, ignoring case; else 0.
 * Nothing is consumed. */
int ftp_channel_next_is(const FtpChannel *channel, const char *name);
/* Parses a client command line: 0, 1, FTP_LINE_TOO_LONG, FTP_LINE_REFUSED or -1. Telnet
 * commands (IAC and one byte) before the command word are skipped. */
int ftp_channel_read_command(FtpChannel *channel);
/* Parses a server reply line: 0, 1, FTP_LINE_TOO_LONG or -1 (bad line). */
int ftp_channel_read_reply(FtpChannel *channel);
/* Sends one reply line; >= 0 also when the peer is gone, -1 on failure. */
int ftp_reply_send(FtpChannel *channel, int code, const char *text);
/* Sends one command line; >= 0 also when the peer is gone, -1 on failure. */
int ftp_command_send(FtpChannel *channel, const char *command, const char *argument);

/* ---- command table and handlers ---- */

/* The row of name (case-insensitive), or NULL. */
const FtpCommandRow *ftp_cmd_lookup(const char *name);
/* Number of rows of the table. */
int ftp_cmd_count(void);
int ftp_cmd_forward(FtpProxySession *session);
int ftp_cmd_rest(FtpProxySession *session);
int ftp_cmd_cwd(FtpProxySession *session);
/* MODE and STRU: only stream mode and file structure are accepted (504 otherwise). */
int ftp_cmd_structure(FtpProxySession *session);
int ftp_cmd_user(FtpProxySession *session);
int ftp_cmd_port(FtpProxySession *session);
int ftp_cmd_pasv(FtpProxySession *session);
int ftp_cmd_transfer(FtpProxySession *session);

/* ---- session ---- */

/* A new session on the client's control socket, which it owns on success; NULL on
 * failure (logged), when client stays the caller's, as with every session constructor. */
FtpProxySession *ftp_proxy_session_new(Socket *client);
void ftp_proxy_session_free(FtpProxySession *session);
int ftp_proxy_session_reset(FtpProxySession *session);
int ftp_proxy_poll_set(FtpProxySession *session, SocketSet *set);
int ftp_proxy_loop(FtpProxySession *session);
int ftp_proxy_client_command(FtpProxySession *session);
int ftp_proxy_server_reply(FtpProxySession *session);
/* 1 while the client has not had the final reply of its transfer command (the command
 * is at the proxy or the server, or a download's final reply is held back), else 0. */
int ftp_proxy_transfer_unanswered(const FtpProxySession *session);
/* The data-side steps of a poll pass: a mask (4 client data, 8 server data), or -1. */
int ftp_proxy_data_pass(FtpProxySession *session);
/* Releases finished transfers (ftp_upload_complete, then ftp_download_complete, each
 * when its data is complete); 0 or -1. */
int ftp_proxy_data_complete(FtpProxySession *session);
/* Thread entry of a session (a session_frame_run over the greeting and poll loop); the
 * argument is the ThreadStart record. */
void *ftp_proxy_session_thread(void *start);

/* ---- scanning and access lines ---- */

/* Resolves the "." and ".." segments and empty segments of an absolute path in place, as
 * the server reads them: "/sub/../x" is "/x", ".." at the root stays at the root, a path
 * ending in a directory ends in '/'. A relative path is left as it is. */
void ftp_path_resolve_dots(char *path);

/* The transfer's file path: the current file when absolute, else directory + file, with
 * its dot segments resolved. */
char *ftp_proxy_file_path(const FtpProxySession *session);
/* "ftp://[user@]host[:port]path" (the port when it is not 21); NULL when memory is short. */
char *ftp_proxy_url(const FtpProxySession *session, int with_user);
/* Scans the held data of one channel: <0 failure, 0 nothing found, >0 findings. */
int ftp_data_scan(FtpDataChannel *channel, const char *name, ScanContext *scan);
/* Scans the upload (1) or download (0), sets the blocked flag, quarantines blocked
 * complete data and sends the statistics records; the record of complete data that
 * passed is kept in session->record instead while its hold is set. The scan result. */
int ftp_proxy_scan_data(FtpProxySession *session, int upload);
/* Sends the alert mail (alert lines present) or the blocked mail, with the verdict's
 * reason (verdict_reason_text), to recipients. */
int ftp_proxy_mail(FtpProxySession *session, int upload, const char *recipients);
/* Logs the access lines of the transfer; 0 or -1. */
int ftp_access_log(FtpProxySession *session, int with_result);

/* ---- release, status replies and trickling ---- */

/* Scans a finished download or listing and releases it to the client (or answers 550);
 * cleans up after an upload whose server side closed. 0, or -1 (the session ends). */
int ftp_download_complete(FtpProxySession *session);
/* Scans a finished upload, sends a held transfer command, and releases the data to the
 * server once its data connection stands; cleans up after a download whose client side
 * closed. 0, or -1 (the session ends). */
int ftp_upload_complete(FtpProxySession *session);
/* Sends the replies of blocked data: "550-Scan result: ALERT" and each alert line with
 * the transfer's URL as its object, or "550-Scan result: <reason>" with the verdict's
 * reason (verdict_reason_text) when there is one; then "550 File blocked. Transfer
 * aborted!". 0/-1. */
int ftp_reply_blocked(FtpProxySession *session);
/* Holds "Scan result: no alert found in: <path>" for the 226 reply that ends the
 * transfer (ftp_send_held_lines); nothing for a listing. 0/-1. */
int ftp_reply_scan_clean(FtpProxySession *session);
/* Holds one line of a transfer's final reply (see held_lines); 0 or -1. */
int ftp_hold_line(FtpProxySession *session, const char *text);
/* Sends the held lines as continuation lines of code (when code is not 0) and drops
 * them; 0 or -1. */
int ftp_send_held_lines(FtpProxySession *session, int code);
/* Progress callback of the scan of a finished transfer (argument: the session): status
 * lines, keep-alive commands, early forwarding. 0 to go on, -1 to abort the scan. */
int ftp_proxy_scan_progress(void *session);
/* The client's ABOR (quit 0) or QUIT (quit 1) while a transfer is open: the held data
 * is dropped, an origin that has the transfer command gets ABOR (its replies are not
 * relayed), and the client gets 426 and then 226 (ABOR) or 221 and the close (QUIT). */
int ftp_transfer_abort(FtpProxySession *session, int quit);
/* Takes one reply line of the clean-up behind an ABOR (abort_replies above 0): matches
 * each final reply to the command it answers, the aborted command's, ABOR's or the
 * NOOP's, and ends the clean-up with the NOOP's. */
void ftp_abort_reply(FtpProxySession *session);
/* A peer did not connect to the proxy's listening data socket in time: the held data
 * is dropped, an origin that has the transfer command gets ABOR (its replies are not
 * relayed), and the client gets 425. 0 or -1. */
int ftp_transfer_no_data_connection(FtpProxySession *session);
/* The data connection that brought the open transfer's data was reset (broken set):
 * what came may be cut, so nothing of it is released. The other side's data connection
 * is reset in turn, an origin that has the transfer command gets ABOR (its replies are
 * not relayed), and the client gets 426. With no transfer unanswered the data channels
 * are only cleared. 0 or -1. */
int ftp_transfer_broken(FtpProxySession *session);
/* The client is gone while an upload's command is at the server and its data not all
 * sent: ABOR goes to the server, whose first reply is awaited (bounded) before the
 * data connections close, so that it does not keep the part as a finished file. */
void ftp_upload_abandoned(FtpProxySession *session);
/* Makes the close of an upload's data connection to the server a reset: the server
 * reads it broken, never an orderly end that it would keep as the whole file (none of
 * the held data, or the part that went early). Nothing for other transfers or without
 * that connection. */
void ftp_upload_break(FtpProxySession *session);
/* Starts the trickle state of a transfer whose data begins now. */
void ftp_trickle_restart(FtpProxySession *session);
/* One step of early forwarding: 0 nothing or a piece sent, 1 the data was blocked (the
 * transfer has been aborted), -1 failure. */
int ftp_trickle(FtpProxySession *session);

/* ---- data channels ---- */

FtpDataChannel *ftp_data_channel_new(Socket *socket);
void ftp_data_channel_free(FtpDataChannel *channel);
int ftp_data_channel_reset(FtpDataChannel *channel);
/* One receive: bytes received, 0 when the peer closed (complete set) or reset the
 * connection or is gone (complete and broken set), -1. */
int ftp_data_channel_receive(FtpDataChannel *channel, FtpProxySession *session);
/* Appends len bytes as received data (memory, then a temporary file); 0 or -1. */
int ftp_data_channel_append(FtpDataChannel *channel, const char *data, size_t len);
/* Sends up to amount held bytes from the read offset: bytes sent, 0 when the peer is
 * gone, -1 on failure. */
int64_t ftp_data_channel_send(FtpDataChannel *channel, FtpProxySession *session,
                              uint64_t amount);
/* Counts n data bytes sent (1) or received (0) for the statistics program. */
void ftp_stats_bytes(int sent, uint64_t n);

#endif
