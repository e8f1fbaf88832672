/* The listening sockets of the three protocols: binding, listening, and the changes a reload makes to them. */
#include "daemon/net/listeners.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include "daemon/core/log.h"
#include "daemon/core/msgcat.h"
#include "daemon/core/util.h"
#include "daemon/core/product.h"

/* Catalogue messages of the listeners. */
enum {
    MSG_ADD_FAILED = 10024,          /* "failed to add socket (fd {1}) to listen socket set ..." */
    MSG_SOCKET_CREATED = 10201,      /* "listen socket created (fd {1})" */
    MSG_RESTART_FTP = 10248,         /* "restart is required to change FTP port to {1}" */
    MSG_ALREADY_RUNNING = 10218,     /* "(maybe {1} is already running)" */
    MSG_REMOVE_FAILED = 10231,       /* "failed to remove socket (fd {1}) from listen socket set" */
    MSG_LISTEN_PORT_FAILED = 10252,  /* "listening on port {1} ({2} "{3}")" */
    MSG_LISTENING_PORT = 10273,      /* "listening on port {1}" */
    MSG_RESTART_HTTP = 10312,        /* "restart is required to change HTTP port to {1}" */
    MSG_LISTEN_HOST_FAILED = 10467,  /* "listening on {1}:{2} ({3} "{4}")" */
    MSG_RESTART_ICAP = 10485,        /* "restart is required to change ICAP port to {1}" */
    MSG_BIND_HOST = 10492,           /* "ERROR: binding address {1}:{2} to socket" */
    MSG_SOCKET_FAILED = 10581,       /* "failed to create listen socket object" */
    MSG_LISTENING_HOST = 10582,      /* "listening on {1}:{2}" */
    MSG_CLOSED_HOST = 10588,         /* "listen socket on {1}:{2} closed" */
    MSG_LISTEN_PORT_CONSOLE = 10618, /* "ERROR: listening on port {1}" */
    MSG_BIND_PORT = 10739,           /* "ERROR: binding port {1} to socket" */
    MSG_CLOSED_PORT = 10743,         /* "listen socket on port {1} closed" */
    MSG_LISTEN_HOST_CONSOLE = 10845  /* "ERROR: listening on {1}:{2}" */
};

// Null until a reporter is set, so bind_one tests it before each call; bind failures go to stderr
// either way.
static ListenerReport g_report = nullptr;

// Replaces the previous reporter; a null report turns the extra reporting off.
void listeners_set_reporter(ListenerReport report)
{
    g_report = report;
}

// Null and "" both count as no host. The result picks between the address:port and port-only
// messages and drives the comparison in same_host.
static int has_host(const char *host)
{
    return host != nullptr && host[0] != '\0';
}

// Makes, binds and tags one socket and hands it to the set, without listening on it yet;
// listeners_listen does that later. Returns 1 on failure, 0 when the socket was added or there was
// nothing to bind.
static int bind_one(SocketSet *listeners, const HostPortValue *setting, int protocol,
                    int option)
{
    // A missing setting or port 0 means no listener for this protocol, which counts as success.
    if (setting == nullptr || setting->port == 0)
        return 0;
    Socket *sock = sock_new(1);
    if (sock == nullptr) {
        log_msg(1, KSLOG_ERROR, MSG_SOCKET_FAILED, 0);
        return 1;
    }
    log_msg(3, KSLOG_DEBUG, MSG_SOCKET_CREATED, 1, KSMRES_INT, sock->fd);
    /* Closed on every failure below; the set takes it on success. */
    SocketHold held(sock);

    // Cleared so that a bind failure that sets no errno is not mistaken for EADDRINUSE through a
    // value left by an earlier call.
    errno = 0;
    if (sock_bind(sock, setting->host, setting->port) == 0) {
        // close_matching later finds the socket by this tag, together with its port and host.
        sock->protocol = protocol;
        if (sockset_add(listeners, sock) == 0) {
            // The set holds the socket from here on; without the release, the hold would close it
            // on return.
            held.release();
            return 0;
        }
        // Saved before logging, since later library calls may overwrite errno.
        int err = errno;
        log_msg(1, KSLOG_ERROR, MSG_ADD_FAILED, 3, KSMRES_INT, sock->fd, KSMRES_INT, err,
                KSMRES_STRING, util_strerror(err));
        return 1;
    }
    int err = errno;
    if (has_host(setting->host)) {
        msg_print(stderr, MSG_BIND_HOST, 2, KSMRES_STRING, setting->host, KSMRES_INT,
                  setting->port);
        if (g_report != nullptr)
            g_report(MSG_BIND_HOST, 2, KSMRES_STRING, setting->host, KSMRES_INT, setting->port);
    } else {
        msg_print(stderr, MSG_BIND_PORT, 1, KSMRES_INT, setting->port);
        if (g_report != nullptr)
            g_report(MSG_BIND_PORT, 1, KSMRES_INT, setting->port);
    }
    // Address in use often means another instance holds the port, so the hint follows the bind
    // error.
    if (err == EADDRINUSE) {
        msg_print(stderr, MSG_ALREADY_RUNNING, 1, KSMRES_STRING, PRODUCT_NAME);
        if (g_report != nullptr)
            g_report(MSG_ALREADY_RUNNING, 1, KSMRES_STRING, PRODUCT_NAME);
    }
    fflush(stderr);
    // Reached only when the bind itself failed: the option is cleared. A failure to create the
    // socket or to add it to the set leaves the option as it was.
    config_set(option, nullptr);
    return 1;
}

int listeners_bind(SocketSet *listeners, const HostPortValue *http_setting,
                   const HostPortValue *ftp_setting, const HostPortValue *icap_setting)
{
    // Each protocol is tried even if an earlier one failed, since |= does not short-circuit. With
    // HTTP failing and FTP and ICAP bound, the result is 1 and the other two sockets stay in the
    // set.
    int failed = 0;
    failed |= bind_one(listeners, http_setting, SOCK_PROTO_HTTP, CONFIG_HTTP_PORT);
    failed |= bind_one(listeners, ftp_setting, SOCK_PROTO_FTP, CONFIG_FTP_PORT);
    failed |= bind_one(listeners, icap_setting, SOCK_PROTO_ICAP, CONFIG_ICAP_PORT);
    return failed ? 1 : 0;
}

// Starts listening on the sockets in the set that are not listening yet, so it can run again after
// new ones were bound. A socket that fails is dropped and the walk goes on; the result is 1 if at
// least one failed.
int listeners_listen(SocketSet *listeners)
{
    int failed = 0;
    // With daemon mode 0, successes are shown on stdout as well as logged.
    int foreground = config_get_number(CONFIG_DAEMON_MODE, nullptr) == 0;
    /* Removing a socket sends the cursor back to the head; listeners already
     * listening are skipped, so the walk simply starts over. */
    sockset_seek(listeners, nullptr);
    Socket *sock;
    while ((sock = sockset_next(listeners)) != nullptr) {
        if (sock->state == SOCK_STATE_LISTENING)
            continue;
        int named = has_host(sock->address_text);
        if (sock_listen(sock, LISTENERS_BACKLOG) != 0) {
            int err = errno;
            if (named) {
                msg_print(stderr, MSG_LISTEN_HOST_CONSOLE, 2, KSMRES_STRING, sock->address_text,
                          KSMRES_INT, sock->port);
                log_msg(1, KSLOG_ERROR, MSG_LISTEN_HOST_FAILED, 4, KSMRES_STRING,
                        sock->address_text, KSMRES_INT, sock->port, KSMRES_INT, err,
                        KSMRES_STRING, util_strerror(err));
            } else {
                msg_print(stderr, MSG_LISTEN_PORT_CONSOLE, 1, KSMRES_INT, sock->port);
                log_msg(1, KSLOG_ERROR, MSG_LISTEN_PORT_FAILED, 3, KSMRES_INT, sock->port,
                        KSMRES_INT, err, KSMRES_STRING, util_strerror(err));
            }
            // Taken out of the set before it is freed, and only after the messages above have read
            // its address and port.
            sockset_remove(listeners, sock);
            sock_free(sock);
            failed = 1;
            continue;
        }
        if (named) {
            log_msg(1, KSLOG_INFO, MSG_LISTENING_HOST, 2, KSMRES_STRING, sock->address_text,
                    KSMRES_INT, sock->port);
            if (foreground)
                msg_print(stdout, MSG_LISTENING_HOST, 2, KSMRES_STRING, sock->address_text,
                          KSMRES_INT, sock->port);
        } else {
            log_msg(1, KSLOG_INFO, MSG_LISTENING_PORT, 1, KSMRES_INT, sock->port);
            if (foreground)
                msg_print(stdout, MSG_LISTENING_PORT, 1, KSMRES_INT, sock->port);
        }
    }
    fflush(stdout);
    fflush(stderr);
    return failed;
}

static int same_host(const char *a, const char *b)
{
    if (!has_host(a) || !has_host(b))
        return !has_host(a) && !has_host(b);
    return strcasecmp(a, b) == 0;
}

// Decides whether a reload has to touch one listener. When nothing is to change, both values are
// freed and both pointers set to null, which close_matching and bind_one treat as nothing to do.
// Otherwise both are left in place and still belong to the caller.
void listeners_compare_setting(HostPortValue **old_setting, HostPortValue **new_setting,
                               int option)
{
    HostPortValue *old_value = *old_setting;
    HostPortValue *new_value = *new_setting;
    if (old_value == nullptr && new_value == nullptr)
        return;
    if (old_value != nullptr && new_value != nullptr && old_value->port == new_value->port &&
        same_host(old_value->host, new_value->host)) {
        config_hostport_free(old_value);
        config_hostport_free(new_value);
        *old_setting = nullptr;
        *new_setting = nullptr;
        return;
    }
    // Root may bind any port, so the change stands.
    if (geteuid() == 0)
        return;
    // Ports 1 to 1023 normally need root to bind. Going from 8080 to 80 without root is therefore
    // refused and 8080 kept, while a change to 1024, or to port 0, passes.
    if (new_value != nullptr && new_value->port >= 1 && new_value->port <= 1023) {
        int msgid = option == CONFIG_FTP_PORT    ? MSG_RESTART_FTP
                    : option == CONFIG_ICAP_PORT ? MSG_RESTART_ICAP
                                                 : MSG_RESTART_HTTP;
        log_msg(1, KSLOG_INFO, msgid, 1, KSMRES_INT, new_value->port);
        // Puts the old value back in the configuration so that it agrees with the listener that
        // keeps running. This has to come before old_value is freed; it may be null when nothing
        // was configured before.
        config_set(option, old_value);
        config_hostport_free(old_value);
        config_hostport_free(new_value);
        *old_setting = nullptr;
        *new_setting = nullptr;
    }
}

// Closes the first listener whose protocol, port and host all match the setting. Returns 1 when
// one was closed, 0 when none matched or the setting names no port.
static int close_matching(SocketSet *listeners, const HostPortValue *setting, int protocol)
{
    if (setting == nullptr || setting->port == 0)
        return 0;
    // The cursor belongs to the set and may stand anywhere after an earlier walk, so the search
    // starts from the head.
    sockset_seek(listeners, nullptr);
    Socket *sock;
    while ((sock = sockset_next(listeners)) != nullptr) {
        if (sock->protocol != protocol || sock->port != setting->port ||
            !same_host(sock->address_text, setting->host))
            continue;
        if (sockset_remove(listeners, sock) != 0)
            log_msg(1, KSLOG_WARNING, MSG_REMOVE_FAILED, 1, KSMRES_INT, sock->fd);
        // Logged before sock_free, because the text and port are read from the socket.
        if (has_host(sock->address_text))
            log_msg(1, KSLOG_INFO, MSG_CLOSED_HOST, 2, KSMRES_STRING, sock->address_text,
                    KSMRES_INT, sock->port);
        else
            log_msg(1, KSLOG_INFO, MSG_CLOSED_PORT, 1, KSMRES_INT, sock->port);
        sock_free(sock);
        return 1;
    }
    return 0;
}

// Returns how many listeners were closed, 0 to 3. Settings that listeners_compare_setting reset to
// null add 0: with HTTP and FTP changed and both found, the sum is 1 + 1 + 0 = 2.
int listeners_close_changed(SocketSet *listeners, const HostPortValue *old_http,
                            const HostPortValue *old_ftp, const HostPortValue *old_icap)
{
    return close_matching(listeners, old_http, SOCK_PROTO_HTTP) +
           close_matching(listeners, old_ftp, SOCK_PROTO_FTP) +
           close_matching(listeners, old_icap, SOCK_PROTO_ICAP);
}
