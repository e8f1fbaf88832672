/* The FTP client of ftp:// URLs: the staged control dialogue, data connections, the session part and its I/O. */
#include "daemon/ftpclient/ftpclient.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

#include <string>

#include "daemon/core/allow_lists.h"
#include "daemon/core/body_store.h"
#include "daemon/core/config.h"
#include "daemon/core/http_message.h"
#include "daemon/core/log.h"
#include "daemon/core/rangelist.h"
#include "daemon/core/util.h"
#include "daemon/ftpclient/ftp_messages.h"
#include "daemon/net/conn.h"
#include "daemon/net/sock.h"
#include "support/ksmres.h"
#include "support/ksutil.h"

namespace {

const char MASKED_PASS[] = "PASS ********";

/* Texts of the failed fetch, shown on the error page. */
const char TEXT_GREETING[] = "Error while establishing FTP control connection:";
const char TEXT_LOGIN[] = "FTP login failed.";
const char TEXT_SYSTEM[] = "Unable to get type of FTP server.";
const char TEXT_DATA[] = "Could not establish FTP data connection.";
const char TEXT_RETRIEVE[] = "Unable to retrieve FTP data.";
const char TEXT_UPLOAD[] = "Unable to upload FTP data.";
const char TEXT_LOGOUT[] = "FTP Logout failed.";
const char TEXT_SEND_DATA[] = "Unable to send FTP data.";
const char TEXT_REPLY[] = "Unable to get FTP reply.";

/* Steps of a stage beyond its commands. */
enum { STEP_FAILED = -1, STEP_DONE = 0, STEP_START = 1 };

/* Results of the step functions. */
enum { STEP_RC_FAILED = -1, STEP_RC_DONE = 0, STEP_RC_BUSY = 1 };

/* Handler runs per readable event: bounds the driver's loop over one reply. */
const int DRIVER_ROUNDS = 64;

void set_status(FtpFetch *f, int status, const char *text)
{
    f->status = status;
    free(f->status_text);
    f->status_text = text != nullptr ? strdup(text) : nullptr;
}

/* The reply's last line up to its CR or LF, as a new text for messages. */
char *last_line_text(const FtpControl *c)
{
    if (c->last_line == nullptr)
        return strdup("");
    size_t n = strcspn(c->last_line, "\r\n");
    char *t = static_cast<char *>(malloc(n + 1));
    if (t != nullptr) {
        memcpy(t, c->last_line, n);
        t[n] = '\0';
    }
    return t;
}

void log_code(int sub, int level, int id, int code)
{
    log_msg(sub, level, id, 1, KSMRES_INT, code);
}

/* Starts a command step: stores the command and sets the flags; a command that cannot
 * be stored fails the step. */
int issue(FtpControl *c, const char *command, const char *argument)
{
    if (ftp_control_set_command(c, command, argument) != 0) {
        c->step = STEP_FAILED;
        c->awaiting_reply = 1;
        return STEP_RC_BUSY;
    }
    c->command_pending = 1;
    c->awaiting_reply = 1;
    return STEP_RC_BUSY;
}

/* Judges a reply: a preliminary one (1xx) keeps waiting for the final reply. */
int preliminary(FtpControl *c)
{
    int code = c->reply_code;
    if (code == 120 || code == 125 || code == 150) {
        c->wait = 1;
        return 1;
    }
    return 0;
}

void judged(FtpControl *c, int next)
{
    c->step = next;
    c->awaiting_reply = 0;
}

/* Ends a stage: resets the step, returns the stage's result. */
int finish_step(FtpControl *c, int ok)
{
    c->step = STEP_START;
    c->awaiting_reply = 0;
    return ok ? STEP_RC_DONE : STEP_RC_FAILED;
}

/* ---- login ---- */

int step_login(FtpControl *c)
{
    switch (c->step) {
    case STEP_START:
        c->step = 2;
        return STEP_RC_BUSY;
    case 2:
        if (!c->awaiting_reply)
            return issue(c, "USER", c->user);
        judged(c, c->reply_code == 230 ? STEP_DONE
                  : (c->reply_code == 331 || c->reply_code == 332) ? 3 : STEP_FAILED);
        return STEP_RC_BUSY;
    case 3:
        if (!c->awaiting_reply)
            return issue(c, "PASS", c->password);
        judged(c, (c->reply_code == 230 || c->reply_code == 202) ? STEP_DONE : STEP_FAILED);
        return STEP_RC_BUSY;
    case STEP_DONE:
        log_msg(4, KSLOG_DEBUG, FTP_MSG_LOGIN_OK, 0);
        return finish_step(c, 1);
    default:
        log_code(4, KSLOG_INFO, FTP_MSG_LOGIN_FAILED, c->reply_code);
        return finish_step(c, 0);
    }
}

/* ---- system type ---- */

const char *system_name(int type)
{
    static const char *const names[] = {"unknown", "Unix", "DOS", "NetWare", "MacOS", "VMS"};
    return type >= 0 && type <= FTP_SYSTEM_VMS ? names[type] : "unknown";
}

int system_from_syst(const char *reply)
{
    static const struct {
        const char *word;
        int type;
    } words[] = {{"UNIX", FTP_SYSTEM_UNIX},       {"DOS", FTP_SYSTEM_DOS},
                 {"Windows_NT", FTP_SYSTEM_DOS},  {"NetWare", FTP_SYSTEM_NETWARE},
                 {"MACOS", FTP_SYSTEM_MACOS},     {"VMS", FTP_SYSTEM_VMS}};
    for (const auto &w : words)
        if (strcasestr(reply, w.word) != nullptr)
            return w.type;
    return FTP_SYSTEM_NONE;
}

int step_system_type(FtpControl *c)
{
    switch (c->step) {
    case STEP_START:
        c->step = 2;
        return STEP_RC_BUSY;
    case 2:
        if (!c->awaiting_reply)
            return issue(c, "SYST", nullptr);
        if (c->reply_code == 215) {
            c->system_type = system_from_syst(c->reply != nullptr ? c->reply : "");
            judged(c, c->system_type != FTP_SYSTEM_NONE ? STEP_DONE : 3);
        } else {
            judged(c, c->system_type != FTP_SYSTEM_NONE ? STEP_DONE : 3);
        }
        return STEP_RC_BUSY;
    case 3:
        if (!c->awaiting_reply)
            return issue(c, "PWD", nullptr);
        if (c->reply_code == 257 && c->reply != nullptr) {
            const char *q = strchr(c->reply, '"');
            if (q != nullptr && q[1] == '/') {
                c->system_type = FTP_SYSTEM_UNIX;
            } else if (q != nullptr) {
                const char *q2 = strchr(q + 1, '"');
                if (q2 != nullptr && q2 > q + 1 && q2[-1] == ']')
                    c->system_type = FTP_SYSTEM_VMS;
            }
        }
        judged(c, STEP_DONE);
        return STEP_RC_BUSY;
    case STEP_DONE:
        log_msg(4, KSLOG_DEBUG, FTP_MSG_SYSTEM_OK, 1, KSMRES_STRING, system_name(c->system_type));
        return finish_step(c, 1);
    default:
        log_code(4, KSLOG_INFO, FTP_MSG_SYSTEM_FAILED, c->reply_code);
        return finish_step(c, 0);
    }
}

/* ---- data connection ---- */

int use_active(void)
{
    return config_get_number(CONFIG_USE_ACTIVE_FTP, nullptr) != 0;
}

/* Binds sock to address on port 0 or on the first free port of AllowActiveFtpPorts and
 * listens. 0, or -1 (logged). */
int data_listen(Socket *sock, const char *address)
{
    if (sock->fd >= 0 && sock_reset(sock, 1) != 0)
        return -1;
    if (sock->fd < 0 && sock_reset(sock, 1) != 0)
        return -1;
    int off = 0;
    if (setsockopt(sock->fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0) {
        int e = errno;
        log_msg(5, KSLOG_WARNING, FTP_MSG_SOCKOPT_FAILED, 3, KSMRES_INT, sock->fd, KSMRES_INT, e,
                KSMRES_STRING, util_strerror(e));
        return -1;
    }
    if (address == nullptr || address[0] == '\0')
        return -1;
    int listed = !config_text(CONFIG_ALLOW_ACTIVE_FTP_PORTS).empty();
    if (!listed) {
        if (sock_bind(sock, address, 0) != 0)
            return -1;
    } else {
        const RangeList *cursor = nullptr;
        int port = 0;
        for (;;) {
            port = allow_next_active_ftp_port(&cursor, port);
            if (port < 0) {
                log_msg(4, KSLOG_INFO, FTP_MSG_NO_ACTIVE_PORT, 0);
                return -1;
            }
            if (port > 0 && port < 65536 && sock_bind(sock, address, port) == 0)
                break;
            /* A failed bind may leave the socket unusable for the next try. */
            if (sock_reset(sock, 1) != 0 ||
                setsockopt(sock->fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0)
                return -1;
        }
    }
    return sock_listen(sock, 1);
}

/* The PORT command for a listening data socket on the control connection's local
 * address; the data endpoint then waits for the server. 0, or -1. */
int build_port_command(FtpControl *c, Connection *control, Endpoint *data)
{
    struct sockaddr_in local;
    socklen_t len = sizeof local;
    if (control == nullptr || control->socket == nullptr || data == nullptr ||
        data->connection == nullptr || data->connection->socket == nullptr)
        return -1;
    if (getsockname(control->socket->fd, reinterpret_cast<sockaddr *>(&local), &len) != 0 ||
        local.sin_family != AF_INET)
        return -1;
    char address[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &local.sin_addr, address, sizeof address) == nullptr)
        return -1;
    if (data->connected || data->connection->connected) {
        data->connected = 0;
        data->connection->connected = 0;
    }
    Socket *sock = data->connection->socket;
    if (data_listen(sock, address) != 0)
        return -1;
    struct sockaddr_in bound;
    len = sizeof bound;
    if (getsockname(sock->fd, reinterpret_cast<sockaddr *>(&bound), &len) != 0)
        return -1;
    const unsigned char *a = reinterpret_cast<const unsigned char *>(&local.sin_addr.s_addr);
    unsigned port = ntohs(bound.sin_port);
    char argument[64];
    snprintf(argument, sizeof argument, "%u,%u,%u,%u,%u,%u", a[0], a[1], a[2], a[3], port >> 8,
             port & 0xff);
    if (ftp_control_set_command(c, "PORT", argument) != 0)
        return -1;
    /* Polled by the session while it waits; accepted by ftp_data_accept. */
    data->connected = 1;
    return 0;
}

/* Reads "a,b,c,d,p,q" from a 227 reply: the first place behind the code where six
 * numbers stand, so that other numbers in the lines of a multi-line reply are passed
 * over. 0, or -1 when the reply holds no such six numbers. */
int parse_pasv(FtpControl *c)
{
    if (c->reply == nullptr || c->reply_length < 4)
        return -1;
    unsigned v[6];
    if (ftp_find_address_numbers(c->reply + 3, v) != 0)
        return -1;
    snprintf(c->passive_host, sizeof c->passive_host, "%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
    c->passive_port = (uint16_t)(v[4] * 256 + v[5]);
    return 0;
}

int step_data_connection(FtpControl *c, Connection *control, Endpoint *data)
{
    switch (c->step) {
    case STEP_START:
        c->step = c->transfer_type[0] != '\0' ? 2 : use_active() ? 3 : 4;
        return STEP_RC_BUSY;
    case 2:
        if (!c->awaiting_reply)
            return issue(c, "TYPE", c->transfer_type);
        judged(c, c->reply_code == 200 ? (use_active() ? 3 : 4) : STEP_FAILED);
        return STEP_RC_BUSY;
    case 3:
        if (!c->awaiting_reply) {
            if (build_port_command(c, control, data) != 0) {
                c->step = STEP_FAILED;
                return STEP_RC_BUSY;
            }
            c->command_pending = 1;
            c->awaiting_reply = 1;
            c->active_listen = 1;
            c->active_mode = 1;
            return STEP_RC_BUSY;
        }
        judged(c, c->reply_code == 200 ? STEP_DONE : STEP_FAILED);
        return STEP_RC_BUSY;
    case 4:
        if (!c->awaiting_reply) {
            c->active_mode = 0;
            return issue(c, "PASV", nullptr);
        }
        judged(c, c->reply_code == 227 && parse_pasv(c) == 0 ? STEP_DONE : STEP_FAILED);
        return STEP_RC_BUSY;
    case STEP_DONE:
        if (!c->active_mode)
            log_msg(4, KSLOG_DEBUG, FTP_MSG_DATA_READY, 2, KSMRES_STRING, c->passive_host,
                    KSMRES_INT, (int)c->passive_port);
        return finish_step(c, 1);
    default:
        log_code(4, KSLOG_INFO, FTP_MSG_DATA_FAILED, c->reply_code);
        return finish_step(c, 0);
    }
}

/* ---- download ---- */

/* The first command step of a download or upload once the directory is entered. */
int after_directory(const FtpControl *c, int file_step, int listing_file_step, int listing_step)
{
    if (!c->listing_mode)
        return file_step;
    return c->file != nullptr ? listing_file_step : listing_step;
}

int start_transfer_step(FtpControl *c, int file_step, int listing_file_step, int listing_step)
{
    if (c->directory == nullptr)
        c->directory_entered = 1;
    if (!c->directory_entered)
        return 2;
    return after_directory(c, file_step, listing_file_step, listing_step);
}

/* The CWD into the directory part; a refusal excludes both the file and the listing. */
int step_enter_directory(FtpControl *c, int file_step, int listing_file_step, int listing_step)
{
    if (!c->awaiting_reply)
        return issue(c, "CWD", c->directory);
    if (c->reply_code == 250) {
        c->directory_entered = 1;
        judged(c, after_directory(c, file_step, listing_file_step, listing_step));
    } else {
        c->file_tried = 1;
        c->listing_tried = 1;
        judged(c, STEP_FAILED);
    }
    return STEP_RC_BUSY;
}

/* The next step after the final reply to RETR or LIST: done on 226 or 250, else failed. A
 * failure after a preliminary reply ends the fetch (transfer_cut): the server began the
 * transfer, so the file or listing is there and the data that came may be cut; another
 * attempt (the listing after a file) would answer for something else. */
int transfer_judged(FtpControl *c)
{
    if (c->reply_code == 226 || c->reply_code == 250)
        return STEP_DONE;
    if (c->preliminary_replies > 0)
        c->transfer_cut = 1;
    return STEP_FAILED;
}

int step_download(FtpControl *c)
{
    switch (c->step) {
    case STEP_START:
        c->step = start_transfer_step(c, 6, 3, 5);
        return STEP_RC_BUSY;
    case 2:
        return step_enter_directory(c, 6, 3, 5);
    case 3:
        if (!c->awaiting_reply)
            return issue(c, "CWD", c->file);
        c->listing_tried = 1;
        judged(c, c->reply_code == 250 ? 5 : STEP_FAILED);
        return STEP_RC_BUSY;
    case 5:
        if (!c->awaiting_reply)
            return issue(c, "LIST", nullptr);
        c->listing_tried = 1;
        if (preliminary(c))
            return STEP_RC_BUSY;
        judged(c, transfer_judged(c));
        return STEP_RC_BUSY;
    case 6:
        if (!c->awaiting_reply)
            return issue(c, "SIZE", c->file != nullptr ? c->file : "/");
        if (c->reply_code == 213) {
            uint64_t size = 0;
            /* The size stands on the reply's last line (the only one of a plain reply). */
            const char *line = c->last_line != nullptr ? c->last_line : "";
            const char *text = strlen(line) > 4 ? line + 4 : "";
            if (ftp_parse_size(text, &size) != 0) {
                log_msg(4, KSLOG_ERROR, FTP_MSG_SIZE_REFUSED, 0);
                /* The fetch ends here: the file attempt is not repeated. */
                c->size_refused = 1;
                c->file_tried = 1;
                c->listing_tried = 1;
                judged(c, STEP_FAILED);
                return STEP_RC_BUSY;
            }
            /* In ASCII mode the data is the file with its line ends converted, which
             * servers commonly leave out of the size they report: a length taken from
             * it would cut the file or run past it. */
            if (strcmp(c->transfer_type, "A") != 0)
                c->announced_size = size;
            /* A HEAD needs the length alone, and in binary mode the SIZE reply is the
             * length of the data (RFC 3659, 4): the file is not fetched. RETR still
             * asks for it, since a file that has a size may still be refused (no read
             * permission): HEAD gets the answer GET would get. Otherwise RETR gives
             * the length, as for GET. */
            if (c->head_only && strcmp(c->transfer_type, "I") == 0)
                c->size_only = 1;
        }
        judged(c, 7);
        return STEP_RC_BUSY;
    case 7:
        if (!c->awaiting_reply)
            return issue(c, "RETR", c->file != nullptr ? c->file : "/");
        c->file_tried = 1;
        if (preliminary(c)) {
            if (c->size_only && c->reply_code != 120) {
                /* The transfer begins (125, 150), so the file is there: it is aborted
                 * before any data is read. */
                c->wait = 0;
                c->transfer_aborted = 1;
                judged(c, 8);
            }
            return STEP_RC_BUSY;
        }
        /* Refused: the listing attempt that follows, as for GET, reads its data. */
        if (c->reply_code != 226 && c->reply_code != 250)
            c->size_only = 0;
        judged(c, transfer_judged(c));
        return STEP_RC_BUSY;
    case 8:
        /* The transfer's final reply comes first (426 for the abort, or 226 when it
         * ended before), then the reply to ABOR (RFC 959, 4.1.3); both may come in one
         * read. */
        if (!c->awaiting_reply)
            return issue(c, "ABOR", nullptr);
        if (preliminary(c))
            return STEP_RC_BUSY;
        if (c->earlier_finals > 0) {
            judged(c, STEP_DONE);
        } else {
            c->step = 9;
            c->wait = 1;
        }
        return STEP_RC_BUSY;
    case 9:
        if (!preliminary(c))
            judged(c, STEP_DONE);
        return STEP_RC_BUSY;
    case STEP_DONE:
        log_msg(4, KSLOG_DEBUG, c->listing_mode ? FTP_MSG_LISTING_OK : FTP_MSG_FILE_OK, 0);
        return finish_step(c, 1);
    default:
        if (c->size_refused) {
            /* logged already */
        } else if (c->reply_code <= 499) {
            log_code(4, KSLOG_INFO, FTP_MSG_RETRIEVE_FAILED, c->reply_code);
        } else if (c->file_tried && c->listing_tried) {
            log_code(4, KSLOG_INFO, c->directory_entered ? FTP_MSG_RETRIEVE_FAILED : FTP_MSG_CWD_FAILED,
                     c->reply_code);
        }
        return finish_step(c, 0);
    }
}

/* ---- upload ---- */

int step_upload(FtpControl *c)
{
    switch (c->step) {
    case STEP_START:
        c->step = c->upload_stored ? 6 : start_transfer_step(c, 5, 3, 5);
        return STEP_RC_BUSY;
    case 2:
        return step_enter_directory(c, 5, 3, 5);
    case 3:
        if (!c->awaiting_reply)
            return issue(c, "CWD", c->file);
        c->listing_tried = 1;
        if (c->reply_code == 250)
            judged(c, 5);
        else if (c->reply_code == 550 && !c->directory_created)
            judged(c, 4);
        else
            judged(c, STEP_FAILED);
        return STEP_RC_BUSY;
    case 4:
        if (!c->awaiting_reply)
            return issue(c, "MKD", c->file);
        if (c->reply_code == 257) {
            c->directory_created = 1;
            judged(c, c->announced_size > 0 ? 3 : STEP_DONE);
        } else {
            judged(c, STEP_FAILED);
        }
        return STEP_RC_BUSY;
    case 5:
        if (!c->awaiting_reply) {
            if (!c->listing_mode && c->file != nullptr && !c->directory_created)
                return issue(c, "STOR", c->file);
            return issue(c, "STOU", nullptr);
        }
        c->file_tried = 1;
        if (preliminary(c)) {
            c->upload_data_pending = 1;
            return STEP_RC_BUSY;
        }
        judged(c, (c->reply_code == 226 || c->reply_code == 250) ? STEP_DONE : STEP_FAILED);
        return STEP_RC_BUSY;
    case 6:
        if (!c->awaiting_reply)
            return issue(c, "LIST", nullptr);
        c->listing_tried = 1;
        if (preliminary(c))
            return STEP_RC_BUSY;
        judged(c, STEP_DONE);
        return STEP_RC_BUSY;
    case STEP_DONE:
        if (!c->upload_stored)
            log_msg(4, KSLOG_DEBUG, c->directory_created ? FTP_MSG_DIR_CREATED : FTP_MSG_UPLOADED, 0);
        return finish_step(c, 1);
    default:
        if (!c->upload_stored) {
            if (c->reply_code <= 499)
                log_code(4, KSLOG_INFO, FTP_MSG_UPLOAD_FAILED, c->reply_code);
            else if (c->directory_entered)
                log_code(4, KSLOG_INFO, c->file_tried ? FTP_MSG_UPLOAD_FAILED : FTP_MSG_MKD_FAILED,
                         c->reply_code);
            else if (c->file_tried && c->listing_tried)
                log_code(4, KSLOG_INFO, FTP_MSG_CWD_FAILED, c->reply_code);
        }
        return finish_step(c, 0);
    }
}

/* ---- logout ---- */

int step_logout(FtpControl *c)
{
    switch (c->step) {
    case STEP_START:
        c->step = 2;
        return STEP_RC_BUSY;
    case 2:
        if (!c->awaiting_reply)
            return issue(c, "QUIT", nullptr);
        judged(c, c->reply_code == 221 ? STEP_DONE : STEP_FAILED);
        return STEP_RC_BUSY;
    case STEP_DONE:
        log_msg(4, KSLOG_DEBUG, FTP_MSG_LOGOUT_OK, 0);
        return finish_step(c, 1);
    default:
        log_code(4, KSLOG_INFO, FTP_MSG_LOGOUT_FAILED, c->reply_code);
        return finish_step(c, 0);
    }
}

/* ---- stage handlers ---- */

void fail(FtpFetch *f, int status, const char *text)
{
    if (status != 0)
        set_status(f, status, text);
    f->client->control->stage = FTP_STAGE_FAILED;
}

void reset_for_next_fetch(FtpControl *c)
{
    c->finished = 1;
    char **texts[] = {&c->user, &c->password, &c->path, &c->directory, &c->file};
    for (char **text : texts) {
        free(*text);
        *text = nullptr;
    }
    c->split_done = 0;
    c->type_letter = 0;
    c->listing_tried = 0;
    c->file_tried = 0;
    c->directory_entered = 0;
    c->directory_created = 0;
    c->stage = FTP_STAGE_GREETING;
    c->step = STEP_START;
}

void greeting(FtpFetch *f)
{
    FtpControl *c = f->client->control;
    int code = c->reply_code;
    if (code == 220) {
        c->stage = FTP_STAGE_LOGIN;
        return;
    }
    if (code == 120) {
        c->wait = 1;
        return;
    }
    char *line = last_line_text(c);
    if (code == 421)
        log_msg(4, KSLOG_INFO, FTP_MSG_NOT_AVAILABLE, 1, KSMRES_STRING, line != nullptr ? line : "");
    char *text = nullptr;
    if (line != nullptr) {
        size_t n = strlen(TEXT_GREETING) + strlen(line) + 2;
        text = static_cast<char *>(malloc(n));
        if (text != nullptr)
            snprintf(text, n, "%s %s", TEXT_GREETING, line);
    }
    if (text == nullptr)
        log_msg(4, KSLOG_ERROR, FTP_MSG_ERROR_TEXT_FAILED, 0);
    fail(f, 503, text != nullptr ? text : TEXT_GREETING);
    free(text);
    free(line);
}

void data_stage(FtpFetch *f, Connection *control, const UrlRecord *url)
{
    FtpControl *c = f->client->control;
    if (c->step == STEP_START && !c->awaiting_reply)
        ftp_choose_transfer_mode(c, url);
    int rc = step_data_connection(c, control, f->data);
    if (rc == STEP_RC_BUSY)
        return;
    if (rc == STEP_RC_FAILED) {
        c->active_listen = 0;
        fail(f, 502, TEXT_DATA);
        return;
    }
    ftp_data_store_reset(f->client->data);
    f->data_received = 0;
    f->data_lost = 0;
    if (!c->active_mode) {
        if (f->data->connected)
            endpoint_close(f->data);
        /* The data connection goes to the server the control connection reached, never
         * to another address a reply names. */
        char host[INET_ADDRSTRLEN] = "";
        Socket *cs = control->socket;
        struct in_addr peer;
        peer.s_addr = cs->address;
        inet_ntop(AF_INET, &peer, host, sizeof host);
        sock_set_timeout(f->data->connection->socket,
                         (int)config_get_number(CONFIG_SERVER_TIMEOUT, nullptr) * 1000);
        if (endpoint_connect(f->data, host, c->passive_port) != 0) {
            log_msg(3, KSLOG_INFO, FTP_MSG_DATA_CONNECT_FAILED, 2, KSMRES_STRING, host, KSMRES_INT,
                    (int)c->passive_port);
            fail(f, 502, TEXT_DATA);
            return;
        }
        log_msg(2, KSLOG_DEBUG, FTP_MSG_DATA_CONNECTED, 2, KSMRES_STRING, host, KSMRES_INT,
                (int)c->passive_port);
    }
    c->stage = c->upload ? FTP_STAGE_UPLOAD : FTP_STAGE_DOWNLOAD;
}

void download_stage(FtpFetch *f)
{
    FtpControl *c = f->client->control;
    int rc = step_download(c);
    if (c->transfer_aborted) {
        /* Closed before ABOR goes out, so that a server that reads no command during a
         * transfer stops writing the data that nobody reads. */
        c->active_listen = 0;
        if (f->data->connected)
            endpoint_close(f->data);
    }
    if (rc == STEP_RC_BUSY)
        return;
    if (rc == STEP_RC_DONE) {
        c->transfer_done = 1;
        c->stage = FTP_STAGE_LOGOUT;
        if (c->size_only) {
            /* No data comes: the data connection made for RETR is not used. */
            c->active_listen = 0;
            if (f->data->connected)
                endpoint_close(f->data);
            f->client->data->complete = 1;
        }
        return;
    }
    c->active_listen = 0;
    /* The failed attempt's data connection, listening or accepted, is not used again
     * (the next attempt makes its own): left in the session's poll, a server's
     * connection waiting on it would be read as data. */
    if (f->data->connected)
        endpoint_close(f->data);
    if (c->size_refused || c->transfer_cut)
        fail(f, 502, TEXT_RETRIEVE);
    else if (c->listing_tried && c->file_tried)
        fail(f, 404, TEXT_RETRIEVE);
    else
        c->stage = FTP_STAGE_DATA;
}

void upload_stage(FtpFetch *f)
{
    FtpControl *c = f->client->control;
    int rc = step_upload(c);
    if (rc == STEP_RC_BUSY)
        return;
    c->active_listen = rc == STEP_RC_DONE ? c->active_listen : 0;
    if (c->upload_stored) {
        if (rc == STEP_RC_DONE)
            c->transfer_done = 1;
        c->stage = FTP_STAGE_LOGOUT;
        return;
    }
    if (rc != STEP_RC_DONE) {
        fail(f, 502, TEXT_UPLOAD);
        return;
    }
    c->upload_stored = 1;
    c->file_tried = 1;
    c->listing_tried = 0;
    c->stage = FTP_STAGE_DATA;
}

void run_stage(FtpFetch *f, Connection *control, const UrlRecord *url)
{
    FtpControl *c = f->client->control;
    int rc;
    switch (c->stage) {
    case FTP_STAGE_FINISHED:
        reset_for_next_fetch(c);
        break;
    case FTP_STAGE_GREETING:
        greeting(f);
        break;
    case FTP_STAGE_LOGIN:
        if (c->user == nullptr && ftp_set_login_from_url(c, url) != 0) {
            fail(f, 400, nullptr);
            break;
        }
        rc = step_login(c);
        if (rc == STEP_RC_DONE)
            c->stage = FTP_STAGE_SYSTEM;
        else if (rc == STEP_RC_FAILED)
            fail(f, 403, TEXT_LOGIN);
        break;
    case FTP_STAGE_SYSTEM:
        rc = step_system_type(c);
        if (rc == STEP_RC_DONE)
            c->stage = FTP_STAGE_DATA;
        else if (rc == STEP_RC_FAILED)
            fail(f, 502, TEXT_SYSTEM);
        break;
    case FTP_STAGE_DATA:
        data_stage(f, control, url);
        break;
    case FTP_STAGE_DOWNLOAD:
    case FTP_STAGE_UPLOAD:
        if (!c->split_done && ftp_split_url_path(c, url) != 0) {
            fail(f, 400, nullptr);
            break;
        }
        if (c->stage == FTP_STAGE_DOWNLOAD)
            download_stage(f);
        else
            upload_stage(f);
        break;
    case FTP_STAGE_LOGOUT:
        rc = step_logout(c);
        if (rc == STEP_RC_DONE)
            c->stage = FTP_STAGE_FINISHED;
        else if (rc == STEP_RC_FAILED)
            fail(f, 502, TEXT_LOGOUT);
        break;
    default:
        c->stage = FTP_STAGE_FAILED;
        break;
    }
}

/* Sends the pending command; the password never reaches the log. 0, or -1. */
int send_command(FtpFetch *f, Connection *control)
{
    FtpControl *c = f->client->control;
    /* The command as sent, whole: a name cut short in the log would name another file. */
    std::string shown = strncasecmp(c->command, "PASS", 4) == 0
                            ? std::string(MASKED_PASS)
                            : std::string(c->command, strcspn(c->command, "\r\n"));
    if (conn_send_text(control, c) < 0) {
        log_msg(4, KSLOG_ERROR, FTP_MSG_SEND_FAILED, 1, KSMRES_STRING, shown.c_str());
        const std::string text = "Unable to send FTP command " + shown + ".";
        set_status(f, 500, text.c_str());
        c->stage = FTP_STAGE_FAILED;
        c->command_pending = 0;
        return -1;
    }
    log_msg(4, KSLOG_DEBUG, FTP_MSG_SENT, 1, KSMRES_STRING, shown.c_str());
    c->command_pending = 0;
    c->preliminary_replies = 0;
    return 0;
}

/* Waits (bounded) for the server's data connection of an active-mode upload. */
int wait_for_active_data(FtpFetch *f, uint32_t peer)
{
    int seconds = (int)config_get_number(CONFIG_SERVER_TIMEOUT, nullptr);
    if (seconds <= 0)
        seconds = 60;
    Socket *sock = f->data->connection->socket;
    for (int waited = 0; waited < seconds; waited++) {
        struct pollfd p = {sock->fd, POLLIN, 0};
        int n = poll(&p, 1, 1000);
        if (n < 0 && errno != EINTR)
            return -1;
        if (n > 0) {
            int rc = ftp_data_accept(f, peer);
            if (rc != 0)
                return rc > 0 ? 0 : -1;
        }
    }
    return -1;
}

/* Sends the request body on the data connection, then closes it. 0, or -1. */
int send_upload(FtpFetch *f, Connection *control, HttpExchange *exchange)
{
    FtpControl *c = f->client->control;
    log_msg(4, KSLOG_DEBUG, FTP_MSG_SENDING_DATA, 0);
    if (c->active_mode && c->active_listen && wait_for_active_data(f, control->socket->address) != 0) {
        log_msg(4, KSLOG_ERROR, FTP_MSG_SEND_DATA_FAILED, 0);
        set_status(f, 500, TEXT_SEND_DATA);
        return -1;
    }
    BodyStore *body = exchange->request_body;
    uint64_t unread = body->size > body->start_offset + body->read_offset
                          ? body->size - body->start_offset - body->read_offset
                          : 0;
    uint64_t sent = unread > 0 ? conn_send_body(f->data->connection, body, unread) : 0;
    if (sent != unread) {
        log_msg(4, KSLOG_ERROR, FTP_MSG_SEND_DATA_FAILED, 0);
        set_status(f, 500, TEXT_SEND_DATA);
        return -1;
    }
    endpoint_close(f->data);
    c->upload_data_pending = 0;
    http_head_clear(exchange->request_head);
    body_store_reset(body);
    return 0;
}

} // namespace

FtpClient *ftp_client_new(void)
{
    FtpClient *client = static_cast<FtpClient *>(calloc(1, sizeof(FtpClient)));
    if (client == nullptr) {
        log_msg(4, KSLOG_ERROR, FTP_MSG_CONTROL_NEW_FAILED, 0);
        return nullptr;
    }
    client->control = ftp_control_new();
    if (client->control == nullptr) {
        log_msg(4, KSLOG_ERROR, FTP_MSG_CONTROL_NEW_FAILED, 0);
        free(client);
        return nullptr;
    }
    client->data = ftp_data_store_new();
    if (client->data == nullptr) {
        log_msg(4, KSLOG_ERROR, FTP_STORE_MSG_NEW_FAILED, 0);
        ftp_control_free(client->control);
        free(client);
        return nullptr;
    }
    return client;
}

void ftp_client_free(FtpClient *client)
{
    if (client == nullptr)
        return;
    ftp_control_free(client->control);
    ftp_data_store_free(client->data);
    free(client);
}

/* ---- the session part ---- */

int ftpclient_prepare(FtpFetch *ftp, const UrlRecord *url, const char *method,
                      const char *content_length)
{
    if (ftp == nullptr || url == nullptr)
        return -1;
    set_status(ftp, 0, nullptr);
    ftp->relay_length = 0;
    ftp->relayed = 0;
    ftp->relay_held = 0;
    ftp->relay_overlong = 0;
    ftp->data_received = 0;
    ftp->data_lost = 0;
    if (ftp->data == nullptr) {
        ftp->data = endpoint_new_outgoing();
        if (ftp->data == nullptr) {
            log_msg(5, KSLOG_ERROR, FTP_MSG_DATA_ENDPOINT_FAILED, 0);
            return -1;
        }
    }
    if (ftp->client == nullptr) {
        ftp->client = ftp_client_new();
        if (ftp->client == nullptr) {
            log_msg(5, KSLOG_ERROR, FTP_MSG_CLIENT_FAILED, 0);
            return -1;
        }
    }
    FtpClient *client = ftp->client;
    FtpControl *c = client->control;
    /* Every ftp:// request has a control connection of its own. */
    ftp_control_restart(c);
    ftp_data_store_reset(client->data);
    if (ftp->data->connected)
        endpoint_close(ftp->data);
    c->upload = method != nullptr && strcmp(method, "PUT") == 0;
    c->head_only = method != nullptr && strcmp(method, "HEAD") == 0;
    c->announced_size = 0;
    if (c->upload && content_length != nullptr) {
        uint64_t size = 0;
        if (ftp_parse_size(content_length, &size) != 0) {
            log_msg(4, KSLOG_ERROR, FTP_MSG_SIZE_REFUSED, 0);
            return 400;
        }
        c->announced_size = size;
    }
    int rc = ftp_set_login_from_url(c, url);
    if (rc == 0)
        rc = ftp_split_url_path(c, url);
    if (rc == -2) {
        log_msg(3, KSLOG_INFO, FTP_MSG_CONTROL_REFUSED, 0);
        return 400;
    }
    return rc == 0 ? 0 : -1;
}

int ftp_http_fetch(FtpFetch *ftp, Endpoint *control, const UrlRecord *url, HttpExchange *exchange)
{
    if (ftp == nullptr || ftp->client == nullptr || control == nullptr ||
        control->connection == nullptr || ftp->data == nullptr)
        return -1;
    FtpControl *c = ftp->client->control;
    Connection *cc = control->connection;
    int n = conn_recv_ftp_reply(cc, c);
    if (n < 0) {
        log_msg(3, KSLOG_ERROR, FTP_MSG_REPLY_FAILED, 0);
        if (ftp->status == 0)
            set_status(ftp, 502, TEXT_REPLY);
        c->stage = FTP_STAGE_FAILED;
        return -1;
    }
    if (n == 0) {
        log_msg(3, KSLOG_DEBUG, FTP_MSG_CONTROL_CLOSED, 0);
        if (control->connected)
            endpoint_close(control);
        return 0;
    }
    if (!c->reply_complete)
        return n;
    char *line = last_line_text(c);
    log_msg(4, KSLOG_DEBUG, FTP_MSG_REPLY, 1, KSMRES_STRING, line != nullptr ? line : "");
    free(line);
    c->preliminary_replies += c->earlier_preliminaries;
    if (c->reply_code < 200)
        c->preliminary_replies++;
    if (c->preliminary_replies > FTP_PRELIMINARY_MAX) {
        /* Preliminary replies without end: the final one is not coming. */
        log_msg(3, KSLOG_ERROR, FTP_MSG_REPLY_FAILED, 0);
        if (ftp->status == 0)
            set_status(ftp, 502, TEXT_REPLY);
        c->stage = FTP_STAGE_FAILED;
        return -1;
    }

    if (c->stage == FTP_STAGE_FAILED) {
        if (c->command_pending && c->command != nullptr)
            send_command(ftp, cc);
        return -1;
    }
    for (int round = 0; round < DRIVER_ROUNDS; round++) {
        run_stage(ftp, cc, url);
        if (c->stage == FTP_STAGE_FAILED) {
            if (c->command_pending && c->command != nullptr)
                send_command(ftp, cc);
            break;
        }
        if (c->command_pending) {
            send_command(ftp, cc);
            break;
        }
        if (c->wait || c->finished)
            break;
    }
    if (c->upload_data_pending && c->stage != FTP_STAGE_FAILED &&
        send_upload(ftp, cc, exchange) != 0)
        c->stage = FTP_STAGE_FAILED;
    c->wait = 0;
    return c->stage == FTP_STAGE_FAILED ? -1 : n;
}

int ftp_data_accept(FtpFetch *ftp, uint32_t peer_address)
{
    if (ftp == nullptr || ftp->client == nullptr || ftp->data == nullptr ||
        ftp->data->connection == nullptr || ftp->data->connection->socket == nullptr)
        return -1;
    Connection *conn = ftp->data->connection;
    Socket *accepted = sock_accept(conn->socket);
    if (accepted == nullptr)
        return 0;
    if (accepted->address != peer_address) {
        /* Only the server of the control connection may deliver the data. */
        log_msg(3, KSLOG_WARNING, FTP_MSG_FOREIGN_DATA, 1, KSMRES_STRING, accepted->address_text);
        sock_free(accepted);
        return 0;
    }
    log_msg(3, KSLOG_DEBUG, FTP_MSG_ACCEPTING, 0);
    int timeout = conn->socket->timeout_ms;
    sock_free(conn->socket);
    conn->socket = accepted;
    sock_set_timeout(accepted, timeout > 0 ? timeout
                                           : (int)config_get_number(CONFIG_SERVER_TIMEOUT, nullptr) * 1000);
    conn->connected = 1;
    ftp->data->connected = 1;
    ftp->client->control->active_listen = 0;
    ftp->client->control->wait = 0;
    return 1;
}

int ftpclient_reply_overdue(const FtpFetch *ftp, int seconds)
{
    const FtpControl *c = ftp != nullptr && ftp->client != nullptr ? ftp->client->control : nullptr;
    return c != nullptr && seconds > 0 && c->reply_started_ms != 0 &&
           ksutil_monotonic_ms() - c->reply_started_ms >= (int64_t)seconds * 1000;
}

int ftpclient_reads_data(const FtpFetch *ftp)
{
    const FtpControl *c = ftp != nullptr && ftp->client != nullptr ? ftp->client->control : nullptr;
    return c == nullptr || !(c->size_only && c->stage == FTP_STAGE_DOWNLOAD);
}

void ftpclient_release(FtpFetch *ftp)
{
    if (ftp == nullptr)
        return;
    ftp_client_free(ftp->client);
    ftp->client = nullptr;
    free(ftp->status_text);
    ftp->status_text = nullptr;
    ftp->status = 0;
}

/* ---- I/O ---- */

namespace {

/* Receives one block; logs the end of the stream and failures with the given messages.
 * Bytes, 0 at the end (also when the peer is gone), -1. */
int recv_logged(Connection *conn, char **data, int eof_id, int failed_id)
{
    int length = 0;
    int r = conn_recv(conn, data, &length);
    if (r == 0 || r == SOCK_GONE) {
        log_msg(5, KSLOG_DEBUG, eof_id, 0);
        return 0;
    }
    if (r < 0) {
        log_msg(5, KSLOG_ERROR, failed_id, 0);
        return -1;
    }
    return r;
}

} // namespace

int conn_recv_ftp_reply(Connection *conn, FtpControl *control)
{
    char *data = nullptr;
    int r = recv_logged(conn, &data, FTP_MSG_REPLY_EOF, FTP_MSG_REPLY_RECV_FAILED);
    if (r > 0 && ftp_client_feed_reply(control, data, (size_t)r) != r) {
        log_msg(4, KSLOG_ERROR, FTP_MSG_REPLY_WRITE_FAILED, 1, KSMRES_INT, r);
        return -1;
    }
    return r;
}

int conn_recv_ftp_block(Connection *conn, char **data)
{
    int length = 0;
    int r = conn_recv(conn, data, &length);
    if (r == 0) {
        log_msg(5, KSLOG_DEBUG, FTP_MSG_DATA_EOF, 0);
        return 0;
    }
    if (r == SOCK_GONE) {
        /* A reset is no end of the data: what came may be cut. */
        log_msg(5, KSLOG_INFO, FTP_MSG_DATA_RECV_FAILED, 0);
        return SOCK_GONE;
    }
    if (r < 0) {
        log_msg(5, KSLOG_ERROR, FTP_MSG_DATA_RECV_FAILED, 0);
        return -1;
    }
    return r;
}

int conn_recv_ftp_data(Connection *conn, FtpDataStore *store)
{
    char *data = nullptr;
    int r = conn_recv_ftp_block(conn, &data);
    if (r > 0 && ftp_data_store_append(store, data, (size_t)r) != r) {
        log_msg(4, KSLOG_ERROR, FTP_MSG_DATA_WRITE_FAILED, 1, KSMRES_INT, r);
        return -1;
    }
    return r;
}

int conn_send_text(Connection *conn, FtpControl *control)
{
    if (control == nullptr || control->command == nullptr)
        return -1;
    return conn_send(conn, control->command, (int)strlen(control->command));
}
