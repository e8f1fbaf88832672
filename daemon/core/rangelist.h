/* Lists of IPv4 address ranges (with masks) and port ranges: parsing, membership, dotted text. */
#ifndef DAEMON_CORE_RANGELIST_H
#define DAEMON_CORE_RANGELIST_H

#include <stddef.h>
#include <stdint.h>

/* One node of a list; a list is a pointer to its first node (NULL when empty), nodes in
 * the order of the text they came from. Addresses are 32-bit numbers whose most
 * significant byte is the first octet (ntohl of a socket address). */
struct RangeList {
    RangeList *next;
    uint32_t low;   /* the single value, or the lower end of a range */
    uint32_t high;  /* upper end of a range; 0 for a single value */
    uint32_t mask;  /* address lists: applied before comparing; port lists: 0 */
    int is_range;   /* 1 for a range; a range whose upper end is below its lower end
                       matches nothing */
};

/* Parses the address items of text (each: address ["-" address] ["/" mask]; an address
 * is one to four dotted decimal octets, missing ones 0; a mask is a dotted address or a
 * prefix length 0..32) and appends a node per item to *list. text is cut in place: each
 * separator behind an item is overwritten with a zero byte. Logs each node (DEBUG), a
 * masked-out host portion (WARNING) and an invalid item (WARNING).
 * Returns the number of nodes made (0 for a text without items); -1 for a NULL text or
 * list, and for an invalid item, in which case the whole *list is freed (left NULL). */
int rangelist_parse_addresses(char *text, RangeList **list, const char *separators);

/* The same for port items (port ["-" port], each 0..65535; "80-" is the single port 80;
 * "0-65535" is every port, a single 0 matches nothing). */
int rangelist_parse_ports(char *text, RangeList **list, const char *separators);

/* 1 when *address, masked with a node's mask, equals a single node's value or lies in a
 * range node; 0 otherwise, for an empty list or a NULL address. No lock. */
int rangelist_has_address(const RangeList *list, const uint32_t *address);

/* 1 when port equals a single node's value or lies in a range node; else 0. No lock. */
int rangelist_has_port(const RangeList *list, int port);

/* Frees all nodes and sets *list to NULL; NULL list pointers are ignored. */
void rangelist_free(RangeList **list);

/* Logs error_message (ERROR, no arguments) and returns -1 for a negative count; else logs
 * success_message with the count (DEBUG) and returns 0. */
int rangelist_log_result(int error_message, int success_message, int count);

/* Writes address as "%u.%u.%u.%u", first octet first, into buffer (at most size bytes,
 * always terminated when size > 0) and returns buffer; NULL for a NULL buffer. */
char *ip_to_string(uint32_t address, char *buffer, size_t size);

#endif
