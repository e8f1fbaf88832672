/* The listening sockets of the three protocols: binding, listening, and the changes a reload makes to them. */
#ifndef DAEMON_LISTENERS_H
#define DAEMON_LISTENERS_H

#include "daemon/core/config.h"
#include "daemon/net/sock.h"

/* Backlog of every listener: room for a burst of a few thousand clients connecting at
 * once, so none waits for a SYN retransmission (the kernel caps it at somaxconn). */
#define LISTENERS_BACKLOG 4096

/* Receives a failure message for the operator waiting on the start-up: catalogue id and
 * nargs (kind, value) pairs. */
typedef void (*ListenerReport)(int msgid, int nargs, ...);

/* Installs the reporter of bind failures (NULL: they are only logged). */
void listeners_set_reporter(ListenerReport report);

/* Binds one listener per given setting, in the order HTTP, FTP, ICAP (a NULL setting
 * or port 0 is skipped), and adds it with its protocol to listeners. A setting that
 * cannot be bound is reported on standard error and through the status pipe (with the
 * "already running" hint when the address is in use) and its port option is cleared.
 * Returns 0, or 1 when any listener could not be made. Settings stay the caller's. */
int listeners_bind(SocketSet *listeners, const HostPortValue *http_setting,
                   const HostPortValue *ftp_setting, const HostPortValue *icap_setting);

/* Starts listening on every listener not yet listening. One that fails is reported,
 * removed from the set and freed. Returns 0, or 1 when any failed. In the foreground
 * (DaemonMode 0) the listening messages are also printed on standard output. */
int listeners_listen(SocketSet *listeners);

/* Reload: decides whether the listener of option (CONFIG_HTTP_PORT, CONFIG_FTP_PORT or
 * CONFIG_ICAP_PORT) changes. When it stays (same host and port, or a privileged port
 * that a non-root process cannot take, whose old value is then stored back), both
 * settings are freed and set to NULL; otherwise both stay for
 * listeners_close_changed and listeners_bind. */
void listeners_compare_setting(HostPortValue **old_setting, HostPortValue **new_setting,
                               int option);

/* Reload: removes from listeners, and frees, the listener of each given old setting
 * (same port, host and protocol). Returns the number closed. */
int listeners_close_changed(SocketSet *listeners, const HostPortValue *old_http,
                            const HostPortValue *old_ftp, const HostPortValue *old_icap);

#endif
