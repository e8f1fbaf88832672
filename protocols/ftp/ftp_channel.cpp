/* FTP control channels: receiving, splitting into lines, parsing commands and replies,
 * sending replies and commands; the command table and the handlers without data. */
#include "protocols/ftp/ftp.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

#include "daemon/core/util.h"
#include "protocols/ftp/ftp_messages.h"

namespace {

const char *peer_text(const FtpChannel *channel)
{
    return channel->socket != nullptr ? channel->socket->address_text : "";
}

int masked(const char *name)
{
    return strcasecmp(name, "PASS") == 0 || strcasecmp(name, "ACCT") == 0;
}

/* Sends line (len bytes); 0 when sent or the peer is gone, -1 (logged with failed_id). */
int send_line(FtpChannel *channel, const char *line, size_t len, int failed_id, int sublevel)
{
    if (channel->socket == nullptr || channel->socket->fd < 0)
        return 0;
    int n = sock_send(channel->socket, line, static_cast<int>(len));
    if (n == SOCK_GONE) {
        /* The peer left or stopped reading for its whole time-out: it is given up, so
         * that the session ends instead of serving (and forwarding) every line still
         * queued behind this one. */
        shutdown(channel->socket->fd, SHUT_RDWR);
        return 0;
    }
    if (n < 0) {
        log_msg(sublevel, KSLOG_ERROR, failed_id, 0);
        return -1;
    }
    return 0;
}

/* Length of the Telnet commands (IAC and one command byte, such as the IP and Synch
 * that clients send before ABOR) at the start of a line of len bytes. */
size_t telnet_prefix(const char *line, size_t len)
{
    size_t at = 0;
    while (at + 1 < len && static_cast<unsigned char>(line[at]) == 0xff &&
           static_cast<unsigned char>(line[at + 1]) >= 0xf0 &&
           static_cast<unsigned char>(line[at + 1]) != 0xff)
        at += 2;
    return at;
}

/* 1 when a command line (len bytes with its line end, behind any Telnet prefix) holds
 * what a server could read otherwise than the proxy: a NUL (a C string ends there); a
 * CR that is not the one before the LF (the argument would go on cut there, and a
 * server may take it for a line end and the rest for a command of its own); or an IAC
 * (255) that is not doubled (a Telnet-aware server takes it and the byte behind it as a
 * Telnet command, out of the line; a doubled IAC is a data byte 255 to it and two to
 * another, as the client sent it). */
int line_refused(const char *line, size_t len)
{
    if (len > 0 && line[len - 1] == '\n')
        len--;
    if (len > 0 && line[len - 1] == '\r')
        len--;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == '\0' || c == '\r')
            return 1;
        if (c == 0xff) {
            if (i + 1 == len || static_cast<unsigned char>(line[i + 1]) != 0xff)
                return 1;
            i++;
        }
    }
    return 0;
}

char *dup_range(const char *from, size_t len)
{
    char *out = static_cast<char *>(malloc(len + 1));
    if (out != nullptr) {
        memcpy(out, from, len);
        out[len] = '\0';
    }
    return out;
}

/* A blank for each byte of a reply text that could end a line or the text where the
 * proxy did not (RFC 959: a line ends with CR LF, and a CR NUL in a text is a bare CR):
 * a CR, an LF or a NUL. A client that took a bare CR for a line end would otherwise read
 * the rest as a reply line of its own that the proxy never saw. */
void blank_line_breaks(char *text, size_t len)
{
    for (size_t i = 0; i < len; i++)
        if (text[i] == '\r' || text[i] == '\n' || text[i] == '\0')
            text[i] = ' ';
}

/* The text of a reply line (len bytes from text, with its line end): up to its LF and
 * the CR before it, any other CR or NUL a blank (blank_line_breaks). NULL when memory
 * is short. */
char *reply_text_of(const char *text, size_t len)
{
    if (len > 0 && text[len - 1] == '\n')
        len--;
    if (len > 0 && text[len - 1] == '\r')
        len--;
    char *out = dup_range(text, len);
    if (out != nullptr)
        blank_line_breaks(out, len);
    return out;
}

} // namespace

FtpChannel *ftp_channel_new(Socket *socket)
{
    FtpChannel *channel = static_cast<FtpChannel *>(calloc(1, sizeof(FtpChannel)));
    if (channel != nullptr)
        channel->socket = socket;
    return channel;
}

int ftp_channel_reset(FtpChannel *channel)
{
    if (channel == nullptr)
        return -1;
    if (channel->socket != nullptr)
        sock_free(channel->socket);
    free(channel->buffer);
    free(channel->command);
    free(channel->argument);
    free(channel->reply_text);
    memset(channel, 0, sizeof(*channel));
    return 0;
}

void ftp_channel_free(FtpChannel *channel)
{
    if (channel == nullptr)
        return;
    ftp_channel_reset(channel);
    free(channel);
}

int ftp_channel_receive(FtpChannel *channel)
{
    char *data = nullptr;
    int len = 0;
    int n = sock_recv(channel->socket, &data, &len);
    if (n == SOCK_GONE)
        return 0;
    if (n < 0) {
        log_msg(5, KSLOG_ERROR, FTP_MSG_CONTROL_READ_FAILED, 0);
        return -1;
    }
    if (len == 0) {
        log_msg(5, KSLOG_DEBUG, FTP_MSG_CONTROL_EOF, 0);
        return 0;
    }
    if (channel->start > 0) {
        /* Consumed lines leave the buffer before new bytes join it. */
        channel->length -= channel->start;
        memmove(channel->buffer, channel->buffer + channel->start, channel->length);
        channel->start = 0;
    }
    uint64_t grown = static_cast<uint64_t>(channel->length) + static_cast<uint64_t>(len);
    if (grown >= UINT32_MAX) {
        log_msg(4, KSLOG_ERROR, FTP_MSG_FILE_TOO_LARGE, 0);
        return -1;
    }
    char *buffer = static_cast<char *>(realloc(channel->buffer, grown + 1));
    if (buffer == nullptr)
        return -1;
    memcpy(buffer + channel->length, data, static_cast<size_t>(len));
    buffer[grown] = '\0';
    channel->buffer = buffer;
    channel->length = static_cast<uint32_t>(grown);
    return len;
}

int ftp_channel_take_line(FtpChannel *channel, char **line, size_t *length)
{
    if (line != nullptr)
        *line = nullptr;
    if (channel->buffer == nullptr)
        return 1;
    const char *from = channel->buffer + channel->start;
    uint32_t pending = channel->length - channel->start;
    /* The whole rest is searched, NUL bytes included, so that a line holding one is
     * still found (and refused) instead of blocking the channel. */
    const char *end = static_cast<const char *>(memchr(from, '\n', pending));
    if (end == nullptr)
        return pending >= FTP_LINE_MAX ? FTP_LINE_TOO_LONG : 1;
    size_t len = static_cast<size_t>(end - from) + 1;
    if (len > FTP_LINE_MAX)
        return FTP_LINE_TOO_LONG;
    if (line != nullptr) {
        *line = dup_range(from, len);
        if (*line == nullptr)
            return -1;
    }
    if (length != nullptr)
        *length = len;
    /* Lines are taken by offset: the rest is not copied. */
    channel->start += static_cast<uint32_t>(len);
    channel->lines_taken++;
    if (channel->start == channel->length) {
        free(channel->buffer);
        channel->buffer = nullptr;
        channel->length = 0;
        channel->start = 0;
    }
    return 0;
}

uint32_t ftp_channel_pending(const FtpChannel *channel)
{
    return channel->buffer != nullptr ? channel->length - channel->start : 0;
}

int ftp_channel_next_is(const FtpChannel *channel, const char *name)
{
    uint32_t pending = ftp_channel_pending(channel);
    if (pending == 0)
        return 0;
    const char *from = channel->buffer + channel->start;
    const char *end = static_cast<const char *>(memchr(from, '\n', pending));
    if (end == nullptr)
        return 0;
    size_t len = static_cast<size_t>(end - from);
    size_t skip = telnet_prefix(from, len);
    size_t n = strlen(name);
    /* A line that is refused when it is read is no command of that name. */
    if (line_refused(from + skip, len - skip + 1))
        return 0;
    return len - skip >= n && strncasecmp(from + skip, name, n) == 0 &&
        (len - skip == n || strchr(" \t\r", from[skip + n]) != nullptr);
}

int ftp_channel_read_command(FtpChannel *channel)
{
    free(channel->command);
    free(channel->argument);
    channel->command = nullptr;
    channel->argument = nullptr;
    char *line = nullptr;
    size_t len = 0;
    int rc = ftp_channel_take_line(channel, &line, &len);
    if (rc != 0)
        return rc;
    size_t skip = telnet_prefix(line, len);
    if (line_refused(line + skip, len - skip)) {
        log_msg(4, KSLOG_INFO, FTP_MSG_LINE_REFUSED, 1, KSMRES_STRING, peer_text(channel));
        free(line);
        return FTP_LINE_REFUSED;
    }
    if (skip > 0) {
        memmove(line, line + skip, len - skip + 1);
        len -= skip;
    }
    size_t name_len = strcspn(line, " \t\r\n");
    channel->command = dup_range(line, name_len);
    if (channel->command == nullptr) {
        free(line);
        return -1;
    }
    if (line[name_len] == ' ' || line[name_len] == '\t') {
        const char *arg = line + name_len + 1;
        channel->argument = dup_range(arg, strcspn(arg, "\r\n"));
        if (channel->argument == nullptr) {
            free(line);
            return -1;
        }
    }
    free(line);
    if (channel->argument == nullptr)
        log_msg(5, KSLOG_DEBUG, FTP_MSG_GOT_COMMAND, 2, KSMRES_STRING, peer_text(channel),
                KSMRES_STRING, channel->command);
    else if (masked(channel->command))
        log_msg(5, KSLOG_DEBUG, FTP_MSG_GOT_COMMAND_MASKED, 2, KSMRES_STRING,
                peer_text(channel), KSMRES_STRING, channel->command);
    else
        log_msg(5, KSLOG_DEBUG, FTP_MSG_GOT_COMMAND_ARG, 3, KSMRES_STRING, peer_text(channel),
                KSMRES_STRING, channel->command, KSMRES_STRING, channel->argument);
    return 0;
}

int ftp_channel_read_reply(FtpChannel *channel)
{
    channel->reply_code = 0;
    free(channel->reply_text);
    channel->reply_text = nullptr;
    char *line = nullptr;
    size_t len = 0;
    int rc = ftp_channel_take_line(channel, &line, &len);
    if (rc != 0)
        return rc;
    const char *text = line;
    int code = 0;
    if (len >= 4 && line[0] >= '0' && line[0] <= '9' && line[1] >= '0' && line[1] <= '9' &&
        line[2] >= '0' && line[2] <= '9' && (line[3] == ' ' || line[3] == '-')) {
        code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        text = line + 4;
        if (line[3] == '-') {
            if (channel->open_code == 0)
                channel->open_code = code;
        } else if (channel->open_code == code) {
            channel->open_code = 0;
        }
    } else if (channel->open_code == 0) {
        line[strcspn(line, "\r\n")] = '\0';
        log_msg(4, KSLOG_INFO, FTP_MSG_BAD_REPLY, 1, KSMRES_STRING, line);
        free(line);
        return -1;
    }
    channel->reply_text = reply_text_of(text, len - static_cast<size_t>(text - line));
    free(line);
    if (channel->reply_text == nullptr)
        return -1;
    channel->reply_code = channel->open_code != 0 ? -code : code;
    if (channel->reply_code > 0)
        log_msg(4, KSLOG_DEBUG, FTP_MSG_GOT_REPLY, 3, KSMRES_STRING, peer_text(channel),
                KSMRES_INT, channel->reply_code, KSMRES_STRING, channel->reply_text);
    return 0;
}

int ftp_reply_send(FtpChannel *channel, int code, const char *text)
{
    /* At most four characters: three digits and the separator. */
    char prefix[16] = "";
    if (code > 0)
        snprintf(prefix, sizeof(prefix), "%.3d ", code % 1000);
    else if (code < 0)
        snprintf(prefix, sizeof(prefix), "%.3d-", (-code) % 1000);
    size_t len = strlen(prefix) + (text != nullptr ? strlen(text) : 0) + 2;
    char *line = static_cast<char *>(malloc(len + 1));
    if (line == nullptr) {
        int e = errno;
        log_msg(4, KSLOG_ERROR, FTP_MSG_REPLY_ALLOC_FAILED, 2, KSMRES_INT, e, KSMRES_STRING,
                util_strerror(e));
        return -1;
    }
    snprintf(line, len + 1, "%s%s\r\n", prefix, text != nullptr ? text : "");
    /* One line, whatever the text holds: the client reads no reply the proxy did not
     * mean to send. */
    blank_line_breaks(line, len - 2);
    int rc = send_line(channel, line, len, FTP_MSG_REPLY_SEND_FAILED, 4);
    free(line);
    if (rc == 0 && code > 0) {
        if (text != nullptr)
            log_msg(5, KSLOG_DEBUG, FTP_MSG_SENT_REPLY, 3, KSMRES_STRING, peer_text(channel),
                    KSMRES_INT, code, KSMRES_STRING, text);
        else
            log_msg(5, KSLOG_DEBUG, FTP_MSG_SEND_REPLY, 2, KSMRES_STRING, peer_text(channel),
                    KSMRES_INT, code);
    }
    return rc;
}

int ftp_command_send(FtpChannel *channel, const char *command, const char *argument)
{
    if (command == nullptr)
        return -1;
    size_t len = strlen(command) + (argument != nullptr ? strlen(argument) + 1 : 0) + 2;
    char *line = static_cast<char *>(malloc(len + 1));
    if (line == nullptr) {
        int e = errno;
        log_msg(4, KSLOG_ERROR, FTP_MSG_COMMAND_ALLOC_FAILED, 2, KSMRES_INT, e, KSMRES_STRING,
                util_strerror(e));
        return -1;
    }
    snprintf(line, len + 1, "%s%s%s\r\n", command, argument != nullptr ? " " : "",
             argument != nullptr ? argument : "");
    int rc = send_line(channel, line, len, FTP_MSG_COMMAND_SEND_FAILED, 5);
    free(line);
    if (rc == 0) {
        if (argument == nullptr)
            log_msg(4, KSLOG_DEBUG, FTP_MSG_SENT_COMMAND, 2, KSMRES_STRING, peer_text(channel),
                    KSMRES_STRING, command);
        else if (masked(command))
            log_msg(4, KSLOG_DEBUG, FTP_MSG_SENT_COMMAND_MASKED, 2, KSMRES_STRING,
                    peer_text(channel), KSMRES_STRING, command);
        else
            log_msg(4, KSLOG_DEBUG, FTP_MSG_SENT_COMMAND_ARG, 3, KSMRES_STRING,
                    peer_text(channel), KSMRES_STRING, command, KSMRES_STRING, argument);
    }
    return rc;
}

/* ---- command table ---- */

namespace {

const FtpCommandRow COMMANDS[] = {
    {"USER", ftp_cmd_user},     {"PASS", ftp_cmd_forward},  {"ACCT", ftp_cmd_forward},
    {"CWD", ftp_cmd_cwd},       {"CDUP", ftp_cmd_cwd},      {"SMNT", ftp_cmd_forward},
    {"QUIT", ftp_cmd_forward},  {"REIN", ftp_cmd_forward},  {"PORT", ftp_cmd_port},
    {"PASV", ftp_cmd_pasv},     {"TYPE", ftp_cmd_forward},  {"STRU", ftp_cmd_structure},
    {"MODE", ftp_cmd_structure},  {"RETR", ftp_cmd_transfer}, {"STOR", ftp_cmd_transfer},
    {"STOU", ftp_cmd_transfer}, {"APPE", ftp_cmd_transfer}, {"ALLO", ftp_cmd_forward},
    {"REST", ftp_cmd_rest},     {"RNFR", ftp_cmd_forward},  {"RNTO", ftp_cmd_forward},
    {"ABOR", ftp_cmd_forward},  {"DELE", ftp_cmd_forward},  {"RMD", ftp_cmd_forward},
    {"MKD", ftp_cmd_forward},   {"PWD", ftp_cmd_forward},   {"LIST", ftp_cmd_transfer},
    {"NLST", ftp_cmd_transfer}, {"SITE", ftp_cmd_forward},  {"SYST", ftp_cmd_forward},
    {"STAT", ftp_cmd_forward},  {"HELP", ftp_cmd_forward},  {"NOOP", ftp_cmd_forward},
    {"XMKD", ftp_cmd_forward},  {"XRMD", ftp_cmd_forward},  {"XPWD", ftp_cmd_forward},
    {"XCUP", ftp_cmd_forward},  {"SIZE", ftp_cmd_forward},  {"MDTM", ftp_cmd_forward},
    {nullptr, nullptr},
};

/* Relays the server's reply line to the client; a final line ends the command. */
int relay_reply(FtpProxySession *s)
{
    if (ftp_reply_send(s->client, s->server->reply_code, s->server->reply_text) < 0)
        return -1;
    if (s->server->reply_code >= 200)
        s->state = FTP_AWAIT_COMMAND;
    return 0;
}

/* Appends tail to the current directory; 0 or -1. */
int directory_append(FtpProxySession *s, const char *tail)
{
    size_t old = strlen(s->directory);
    char *grown = static_cast<char *>(realloc(s->directory, old + strlen(tail) + 1));
    if (grown == nullptr)
        return -1;
    strcpy(grown + old, tail);
    s->directory = grown;
    return 0;
}

} // namespace

const FtpCommandRow *ftp_cmd_lookup(const char *name)
{
    if (name == nullptr)
        return nullptr;
    for (const FtpCommandRow *row = COMMANDS; row->name != nullptr; row++)
        if (strcasecmp(row->name, name) == 0)
            return row;
    return nullptr;
}

int ftp_cmd_count(void)
{
    return static_cast<int>(sizeof(COMMANDS) / sizeof(COMMANDS[0])) - 1;
}

int ftp_cmd_forward(FtpProxySession *s)
{
    if (s->state == FTP_AWAIT_COMMAND) {
        if (ftp_command_send(s->server, s->client->command, s->client->argument) < 0)
            return -1;
        s->state = FTP_AWAIT_REPLY;
        return 0;
    }
    if (s->state == FTP_AWAIT_REPLY)
        return relay_reply(s);
    return 0;
}

int ftp_cmd_rest(FtpProxySession *s)
{
    if (s->state == FTP_AWAIT_COMMAND)
        return ftp_reply_send(s->client, 502, "Command not allowed.") < 0 ? -1 : 0;
    return ftp_cmd_forward(s);
}

int ftp_cmd_structure(FtpProxySession *s)
{
    /* The held data is scanned as the file itself, which it is only in stream mode with
     * file structure. */
    if (s->state == FTP_AWAIT_COMMAND && s->client->argument != nullptr) {
        const char *only = strcasecmp(s->client->command, "MODE") == 0 ? "S" : "F";
        if (strcasecmp(s->client->argument, only) != 0)
            return ftp_reply_send(s->client, 504, "Command not implemented for that parameter.")
                < 0 ? -1 : 0;
    }
    return ftp_cmd_forward(s);
}

int ftp_cmd_cwd(FtpProxySession *s)
{
    if (s->state != FTP_AWAIT_REPLY)
        return ftp_cmd_forward(s);
    int code = s->server->reply_code;
    if (code >= 200 && code < 300) {
        const char *arg = s->client->argument;
        int changed = 0;
        if (strcasecmp(s->client->command, "CDUP") == 0) {
            if (directory_append(s, "../") < 0)
                return -1;
        } else if (arg != nullptr && arg[0] == '/') {
            char *copy = strdup(arg);
            if (copy == nullptr)
                return -1;
            free(s->directory);
            s->directory = copy;
            changed = 1;
        } else if (arg != nullptr) {
            if (directory_append(s, arg) < 0)
                return -1;
            changed = 1;
        }
        size_t len = strlen(s->directory);
        if (changed && (len == 0 || s->directory[len - 1] != '/') &&
            directory_append(s, "/") < 0)
            return -1;
        ftp_path_resolve_dots(s->directory);
    }
    return relay_reply(s);
}
