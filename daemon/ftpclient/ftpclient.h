/* ftp:// URLs for HTTP clients: the FTP client, its control state and the session's FTP part. */
#ifndef DAEMON_FTPCLIENT_FTPCLIENT_H
#define DAEMON_FTPCLIENT_FTPCLIENT_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "daemon/core/http_exchange.h"
#include "daemon/core/url.h"
#include "daemon/ftpclient/ftp_data_store.h"

struct Endpoint;
struct Connection;

/* Stages of a fetch (FtpControl.stage). */
enum {
    FTP_STAGE_FAILED = -1,
    FTP_STAGE_FINISHED = 0,
    FTP_STAGE_GREETING = 1,
    FTP_STAGE_LOGIN = 2,
    FTP_STAGE_SYSTEM = 3,
    FTP_STAGE_DATA = 4,
    FTP_STAGE_DOWNLOAD = 5,
    FTP_STAGE_UPLOAD = 6,
    FTP_STAGE_LOGOUT = 7
};

/* Server system types (FtpControl.system_type); only logged. */
enum {
    FTP_SYSTEM_NONE = 0,
    FTP_SYSTEM_UNIX = 1,
    FTP_SYSTEM_DOS = 2,
    FTP_SYSTEM_NETWARE = 3,
    FTP_SYSTEM_MACOS = 4,
    FTP_SYSTEM_VMS = 5
};

/* Longest control reply kept; a longer one fails the fetch. */
#define FTP_REPLY_MAX 65536u

/* Most preliminary (1xx) replies taken for one command or the greeting: RFC 959 allows
 * one, a few more are tolerated; a server that sends more never gets to its final reply
 * and fails the fetch. */
#define FTP_PRELIMINARY_MAX 4

/* Longest command line, with its CR LF, that the client sends: a URL that would need a
 * longer one is refused (414) before any command. The native FTP proxy takes no longer
 * line from its clients (FTP_LINE_MAX), so neither front end sends a server more in one
 * line. */
#define FTP_COMMAND_MAX 8192u

/* Command and reply state of one FTP control connection. The command text comes first
 * (conn_send_text sends it). Every pointer is owned. */
typedef struct FtpControl {
    char *command;              /* next command line with CR LF, or NULL */
    int command_pending;        /* the command is to be sent */
    char *user;                 /* URL-decoded user name */
    char *password;             /* URL-decoded password, or NULL */
    int stage;                  /* FTP_STAGE_* */
    int step;                   /* -1 failed, 0 succeeded, 1 start, 2.. the stage's steps */
    int awaiting_reply;         /* the step's command went out; its reply is expected */
    char *reply;                /* every byte of the current reply, NUL-terminated */
    uint32_t reply_length;
    int reply_code;             /* 0 while incomplete */
    int reply_complete;
    const char *last_line;      /* the reply's last line (into reply) */
    int system_type;            /* FTP_SYSTEM_* */
    char transfer_type[4];      /* "A", "I" or "" (no TYPE) */
    int listing_mode;           /* 1 the attempt fetches a listing, 0 a file */
    char passive_host[32];      /* dotted address named by the 227 reply */
    uint16_t passive_port;
    char *path;                 /* decoded URL path without ";", "?" or "#" part */
    char *directory;            /* directory part, or NULL */
    char *file;                 /* file part, or NULL */
    char type_letter;           /* upper-cased letter after ";type=", 0 without */
    int directory_entered;
    int directory_created;
    int listing_tried;
    int file_tried;
    int active_listen;          /* PORT sent: the data socket waits for the server */
    int active_mode;            /* the current data connection is made by the server */
    int finished;               /* QUIT done and the control reset itself */
    int wait;                   /* a 1xx reply arrived: wait for the next reply */
    int transfer_done;          /* the download (or the upload with its listing) succeeded */
    int upload;                 /* the HTTP request is a PUT */
    int head_only;              /* the HTTP request is a HEAD: a file's length from its SIZE
                                 * reply stands for its data */
    int size_only;              /* the SIZE reply gave the file's length, its data is not
                                 * fetched (head_only): RETR only asks whether GET would get
                                 * the file, and a transfer it begins is aborted unread */
    int transfer_aborted;       /* that transfer began: its data connection is closed and
                                 * ABOR sent */
    int upload_data_pending;    /* the request body is to be sent on the data connection */
    int upload_stored;          /* the store succeeded; the listing follows */
    int control_closed;         /* the server closed the control connection */
    uint64_t announced_size;    /* PUT Content-Length or the SIZE reply */
    int split_done;             /* path, directory and file were taken from the URL */
    int size_refused;           /* the announced size was refused (the fetch ends) */
    int transfer_cut;           /* a transfer failed after its preliminary reply (the fetch
                                 * ends) */
    int preliminary_replies;    /* 1xx replies since the last command was sent */
    int earlier_preliminaries;  /* whole 1xx replies that came in front of the reply just
                                 * completed, in the same text */
    int earlier_finals;         /* whole final replies (2xx to 5xx) that came in front of
                                 * the reply just completed, in the same text */
    int64_t reply_started_ms;   /* monotonic ms (ksutil_monotonic_ms) of the first byte of
                                 * the reply under way, 0 while none is */
} FtpControl;

/* The FTP client of one HTTP session: control state and the data of the transfer. */
typedef struct FtpClient {
    FtpControl *control;
    FtpDataStore *data;
} FtpClient;

/* The FTP part of an HTTP session. Owned by the session; released with ftpclient_release. */
typedef struct FtpFetch {
    int request;               /* 1 when the origin endpoint carries an FTP control connection */
    struct FtpClient *client;  /* made on first ftp:// use; NULL before */
    struct Endpoint *data;     /* FTP data connection; NULL before first use */
    int body;                  /* 1 when the response body is the FTP data */
    int status;                /* HTTP status of a failed fetch, 0 none */
    char *status_text;         /* its text (owned), or NULL */
    uint64_t relay_length;     /* Content-Length sent for a file relayed as it arrives, 0 none */
    uint64_t relayed;          /* bytes of that file sent to the client */
    int relay_held;            /* 1 while its last announced byte is held back */
    unsigned char relay_last;  /* that byte */
    int relay_overlong;        /* 1 once data past the announced length came */
    uint64_t data_received;    /* bytes received on the current data connection */
    int data_lost;             /* 1 when the server reset the current data connection before
                                * any data and before the transfer began: the reply to the
                                * transfer command decides */
} FtpFetch;

/* ---- client and control ---- */

/* A new client (control in the greeting stage, empty data store), or NULL after
 * logging 10164 or 10553. */
FtpClient *ftp_client_new(void);

/* Frees control, data store (its temporary file is deleted) and client; NULL ignored. */
void ftp_client_free(FtpClient *client);

/* A control in stage 1, step 1, everything else empty; NULL when out of memory. */
FtpControl *ftp_control_new(void);
void ftp_control_free(FtpControl *control);

/* Sets control back to the start of a new fetch on a new control connection: stage 1,
 * no reply, no command, no login data, no path; the upload flag and announced size
 * stay. */
void ftp_control_restart(FtpControl *control);

/* The reply parser: takes length bytes of a reply. NULL or 0 bytes clears the reply
 * (returns 0). Returns the count taken, -1 when out of memory (10593) or when the reply
 * would pass FTP_REPLY_MAX. */
long ftp_client_feed_reply(FtpControl *control, const char *bytes, size_t length);

/* Replaces the pending command text by "command\r\n" or "command argument\r\n"; NULL
 * command clears it. 0, or -1 (10132). Does not set command_pending. */
int ftp_control_set_command(FtpControl *control, const char *command, const char *argument);

/* Takes user and password from url (anonymous with "proxyuser@" without a user; an
 * empty user name is anonymous with the URL's password, if any), URL-decoded. 0; -1 when out of memory; -2 when a text holds a byte that
 * ftp_text_has_control refuses or the user name blanks around it. */
int ftp_set_login_from_url(FtpControl *control, const UrlRecord *url);

/* Splits url's path into path, directory and file part (decoded). 0; -1 when out of
 * memory; -2 when the path holds a byte that ftp_text_has_control refuses, a dot
 * segment that ftp_path_hides_dot_segment finds or a name with blanks around it
 * (ftp_text_has_padded_name). */
int ftp_split_url_path(FtpControl *control, const UrlRecord *url);

/* Chooses listing or file mode and the transfer type for the next data connection; the
 * type is the letter behind ";type=" at the end of the path (RFC 1738, 3.2.2), never one
 * in the user information or the query. */
void ftp_choose_transfer_mode(FtpControl *control, const UrlRecord *url);

/* 1 when text, as it stands or percent-decoded (%XX), holds a byte that no command may
 * carry: a control byte (CR and LF would end the command and start another, NUL would
 * cut it), DEL, or 255 (Telnet's IAC, which a Telnet-aware server reads with the byte
 * behind it as a Telnet command, out of the line); else 0. NULL gives 0. */
int ftp_text_has_control(const char *text);

/* 1 when the path before any ";", "?" or "#" holds, once decoded, a "." or ".." segment:
 * behind an encoded '/' ("%2F"), which the URL's rules and ratings read as a byte of a
 * name and the server as a separator, such a segment walks to a directory that no rule
 * saw (the URL parser has resolved every plain one). Else 0; NULL gives 0. */
int ftp_path_hides_dot_segment(const char *path);

/* 1 when text, percent-decoded, holds a name with a blank (' ', "%20") at its start or
 * end: the whole text, or with segments each part of the path before any ";", "?" or "#"
 * between its '/' (the directory and file names that go into CWD, SIZE, RETR, STOR, MKD
 * and the like). A server may trim such blanks and then work on another file than the
 * one named. Else 0; NULL gives 0. */
int ftp_text_has_padded_name(const char *text, int segments);

/* Whether url can be fetched with commands that the server reads as the client meant:
 * 0 when it can; 400 when its user name, password or path holds a byte that
 * ftp_text_has_control refuses, its path a dot segment that ftp_path_hides_dot_segment
 * finds, its user name or a name in its path blanks around it (ftp_text_has_padded_name),
 * or its user information a second ':' (which readers split at differently);
 * 414 when a command made of one of them would pass FTP_COMMAND_MAX bytes. The reason
 * of a refusal is logged. */
int ftp_url_refusal(const UrlRecord *url);

/* Whether a URL path (as ftp_url_refusal reads it: percent-encoded, plain dot segments
 * resolved) can be fetched: 0 when it can; 400 when it holds a byte that
 * ftp_text_has_control refuses, a dot segment that ftp_path_hides_dot_segment finds or
 * a name with blanks around it; 414 when a command made of it would pass FTP_COMMAND_MAX
 * bytes. Logs nothing; NULL gives 0. */
int ftp_path_refusal(const char *path);

/* Whether an HTTP request of method (compared exactly, RFC 9110 9.1) can be carried out
 * on an ftp:// URL fetched directly: 0 for GET and HEAD (a fetch) and for PUT (a STOR
 * of the whole body); 501 for any other method, which a fetch would answer as if it had
 * been done (a DELETE or MOVE whose file stays); 400 for a PUT that carries part of a
 * file (content_range set: RFC 9110 14.5), which STOR would keep as the whole file. The
 * reason of a refusal is logged. */
int ftp_request_refusal(const char *method, int content_range);

/* Parses a decimal size ("213 <size>" replies, Content-Length) as unsigned 64-bit:
 * leading blanks skipped, digits up to the end or a blank/CR/LF. 0 and *size set, -1
 * when malformed or overflowing. */
int ftp_parse_size(const char *text, uint64_t *size);

/* Finds the numbers "a,b,c,d,p,q" of a 227 reply or a PORT argument in text: the first
 * place where six numbers stand, each one to three digits and 0-255, with commas and no
 * blanks between, so that other numbers before them are passed over. 0 and v set; -1
 * when text holds no such six numbers or they give port 0. Both FTP front ends read
 * these tuples with it. */
int ftp_find_address_numbers(const char *text, unsigned v[6]);

/* ---- the session's FTP part ---- */

/* Prepares fetching url directly: makes client and data endpoint on first use, resets
 * the control for a new control connection, takes the upload and head-only flags from
 * method and for "PUT" the size from content_length (the header's value or NULL). The
 * caller has answered what ftp_url_refusal refuses already, when it parsed the URL; a
 * login or path that no command can carry still gets 400 here. 0 ready, -1 failure
 * (logged), or an HTTP status (400 or above) that the session answers with. */
int ftpclient_prepare(FtpFetch *ftp, const UrlRecord *url, const char *method,
                      const char *content_length);

/* Drives the FTP dialogue once the control connection is readable. exchange gives the
 * request body for uploads. Returns bytes received (above 0) while the fetch goes on, 0
 * when the server closed the control connection, -1 on failure with ftp->status (and
 * ftp->status_text) set where the failure has one. Blocks on the sends and on the
 * data connection's connect (bounded). */
int ftp_http_fetch(FtpFetch *ftp, struct Endpoint *control, const UrlRecord *url,
                   HttpExchange *exchange);

/* Accepts the server's data connection on the listening data socket of an active-mode
 * transfer. Only a connection from peer_address (the control connection's peer, network
 * order) is taken; others are closed and the wait goes on. 1 accepted, 0 still waiting,
 * -1 failure. */
int ftp_data_accept(FtpFetch *ftp, uint32_t peer_address);

/* 1 when a control reply is under way (bytes of it came, its final line not yet) since
 * seconds or more (above 0): a reply ends within ServerTimeout of its first byte however
 * slowly its lines come, else 0. */
int ftpclient_reply_overdue(const FtpFetch *ftp, int seconds);

/* 0 while the data connection is to be left unread: a HEAD's RETR, sent only to learn
 * whether GET would get the file, awaits its reply (a transfer it begins is aborted, its
 * data never read); else 1. */
int ftpclient_reads_data(const FtpFetch *ftp);

/* Frees the part's FTP client and status text; the part stays usable. */
void ftpclient_release(FtpFetch *ftp);

/* ---- control and data connection I/O ---- */

/* Receives one block of the control connection into the reply parser. Bytes received;
 * 0 at the end of the stream; -1 on failure (also a reply beyond FTP_REPLY_MAX). */
int conn_recv_ftp_reply(struct Connection *conn, FtpControl *control);

/* Receives one block of the data connection; *data points into the socket's receive
 * buffer until its next receive. Bytes; 0 at the end; SOCK_GONE when the server reset
 * the connection or is gone (the data may be cut); -1 on failure. The end and failures
 * are logged. */
int conn_recv_ftp_block(struct Connection *conn, char **data);

/* Receives one block of the data connection into store. Bytes; 0 at the end; SOCK_GONE
 * as conn_recv_ftp_block; -1. */
int conn_recv_ftp_data(struct Connection *conn, FtpDataStore *store);

/* Sends the control's command text. Bytes sent, or a negative result. */
int conn_send_text(struct Connection *conn, FtpControl *control);

#endif
