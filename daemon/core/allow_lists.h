/* The daemon's four global address and port lists built from the options, and their checks. */
#ifndef DAEMON_CORE_ALLOW_LISTS_H
#define DAEMON_CORE_ALLOW_LISTS_H

#include <stdint.h>

#include "daemon/core/rangelist.h"

/* (Re)builds the four lists from AllowClientAddresses, AllowDestinationPorts,
 * AllowActiveFtpPorts and AllowedHttpConnectPorts and logs each list's result. All four
 * are parsed first and only then put in place together; when any of them fails, -1 is
 * returned and the lists in force stay as they were (empty at start-up). 0 on success.
 * Takes the four list mutexes (client addresses, destination ports, active-FTP ports,
 * CONNECT ports, in that order) and the configuration lock (never both at once). */
int allow_lists_load(void);

/* As allow_lists_load with the option texts given (NULL: option without value). */
int allow_lists_load_texts(const char *client_addresses, const char *destination_ports,
                           const char *active_ftp_ports, const char *connect_ports);

/* Frees the four lists, each under its own mutex. */
void allow_lists_free(void);

/* 1 when address (first octet most significant) is not in the client-address list;
 * 0 when it is, or when the list is empty. */
int allow_client_address_denied(uint32_t address);

/* 1 when port is not in the destination-port list; 0 when it is, or the list is empty. */
int allow_destination_port_denied(int port);

/* 1 when port is not in the CONNECT-port list, also when that list is empty; else 0. */
int allow_connect_port_denied(int port);

/* Hands out the ports of the active-FTP list one after the other. *cursor NULL starts at
 * the first node; previous is the port handed out last. Returns the next port, or -1
 * when there are no more, the list is empty, cursor is NULL or *cursor is no longer a
 * node of the list (after a reload). Ranges whose upper end is below their lower end
 * hand out nothing. Takes the list's mutex. */
int allow_next_active_ftp_port(const RangeList **cursor, int previous);

#endif
