/* Reconfiguration on SIGHUP and the orderly release of the running daemon's services at a stop. */
#ifndef DAEMON_RELOAD_H
#define DAEMON_RELOAD_H

#include "daemon/net/sock.h"

/* Runs a pending reload once no URL rating is in flight, clearing g_reload. Returns
 * -1 when no reload was pending, else the result of daemon_reload (so a reload that
 * failed in a later step is also -1: callers that care test g_reload first). Takes
 * g_reload_mutex around the reload; main thread only. */
int daemon_reload_when_idle(SocketSet *listeners);

/* Re-reads the configuration file and rebuilds what depends on it, in order: host
 * cache, URL filter, access-control file, logging, address lists, working directories,
 * listeners (re-bound where their address changed), SNMP, scanner pool, statistics
 * program. Returns 0 when the daemon may go on (also when the configuration file
 * could not be loaded: the old configuration then stays), 1 when the file's name is
 * unknown, -1 when a later step failed (the steps after it still run, so a daemon that
 * goes on has the new options everywhere but in the part that failed: an access-control
 * file that fails keeps its old rules). Call with g_reload_mutex held. */
int daemon_reload(SocketSet *listeners);

/* Releases, in order: the working directories (each removed when this run made it
 * and it is empty), SNMP, the scanner pool, the statistics program, the download
 * registry, the address lists, the host cache, the URL filter, the notification
 * process and the DNS helpers. Session threads must have ended. */
void daemon_shutdown(void);

#endif
