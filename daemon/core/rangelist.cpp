/* Lists of IPv4 address ranges (with masks) and port ranges: parsing, membership, dotted text. */
#include "daemon/core/rangelist.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "daemon/core/log.h"

namespace {

// Turns configuration text into linked lists of address or port ranges and tests single values
// against them. One shared loop cuts the text at separators and hands each item to an address or
// port parser, which fills a zeroed node; the node is linked only after it parsed. Addresses are
// masked when stored, so a membership test needs to mask only the address it is given. One bad
// item discards the whole list, including nodes that were there before the call. The numbers below
// select the log messages for parsed and rejected items.
enum {
    MSG_ADDRESS_MASKED_OUT = 10750,   /* host portion of address in '{1}' is masked out */
    MSG_ADDRESS_RANGE_PARSED = 10232, /* parsed entry in address list: {1}-{2}/{3} */
    MSG_ADDRESS_PARSED = 10637,       /* parsed entry in address list: {1}/{2} */
    MSG_PORT_RANGE_PARSED = 10310,    /* parsed entry in port list: {1}-{2} */
    MSG_PORT_PARSED = 10385,          /* parsed entry in port list: {1} */
    MSG_ADDRESS_INVALID = 10162,      /* invalid entry in address list: '{1}' */
    MSG_PORT_INVALID = 10059          /* invalid entry in port list: "{1}" */
};

// The cast matters because isdigit is undefined for negative values other than EOF, which a plain
// char above 127 may become.
bool is_digit(char c)
{
    return isdigit(static_cast<unsigned char>(c)) != 0;
}

/* One to four dotted decimal components below 256, beginning with a digit; missing
 * trailing components are 0. *end is left behind the address. */
bool parse_address(const char *s, uint32_t *out, const char **end)
{
    const char *p = s;
    uint32_t value = 0;
    int components = 0;
    for (;;) {
        if (!is_digit(*p))
            return false;
        unsigned component = 0;
        while (is_digit(*p)) {
            component = component * 10 + static_cast<unsigned>(*p - '0');
            // Checking after each digit keeps the number small: it can reach at most 2559 before
            // being refused, so long digit strings cannot overflow.
            if (component > 255)
                return false;
            p++;
        }
        value = (value << 8) | component;
        components++;
        if (*p != '.')
            break;
        // A dot after the fourth component is refused here; a dot with no digit behind it fails at
        // the top of the loop.
        if (components == 4)
            return false;
        p++;
    }
    // Moves a short address up to its leading octets: "10.1" gives 0x0a01 after two components and
    // becomes 0x0a010000, that is 10.1.0.0.
    if (components < 4)
        value <<= 8 * (4 - components);
    *out = value;
    *end = p;
    return true;
}

/* The mask an address implies when none is written: as many leading octets as are not
 * followed only by zero octets. */
uint32_t implied_mask(uint32_t address)
{
    if (address == 0)
        return 0;
    if ((address & 0x00ffffffu) == 0)
        return 0xff000000u;
    if ((address & 0x0000ffffu) == 0)
        return 0xffff0000u;
    if ((address & 0x000000ffu) == 0)
        return 0xffffff00u;
    return 0xffffffffu;
}

/* A port of 0 to 65535 written in decimal; *end behind it. 0 is allowed so that
 * "0-65535" can name every port. */
bool parse_port_number(const char *s, uint32_t *out, const char **end)
{
    const char *p = s;
    if (!is_digit(*p))
        return false;
    uint32_t value = 0;
    while (is_digit(*p)) {
        value = value * 10 + static_cast<uint32_t>(*p - '0');
        if (value > 65535)
            return false;
        p++;
    }
    *out = value;
    *end = p;
    return true;
}

// Reads the low address, an optional high address and an optional mask from left to right, with p
// moving behind each part; anything left over makes the item invalid. The node is written only
// once the whole item has been accepted.
bool parse_address_item(const char *item, RangeList *node)
{
    const char *p = item;
    uint32_t low = 0, high = 0, mask = 0;
    if (!parse_address(p, &low, &p))
        return false;
    bool is_range = false;
    if (*p == '-') {
        if (!parse_address(p + 1, &high, &p))
            return false;
        is_range = true;
    }
    if (*p == '/') {
        p++;
        // A dot anywhere in the rest selects the dotted form. Without one, at most two digits are
        // read, so "/255" leaves a 5 behind and is refused by the end check.
        if (strchr(p, '.') != nullptr) {
            if (!parse_address(p, &mask, &p))
                return false;
        } else {
            if (!is_digit(*p))
                return false;
            unsigned bits = static_cast<unsigned>(*p++ - '0');
            if (is_digit(*p))
                bits = bits * 10 + static_cast<unsigned>(*p++ - '0');
            if (bits > 32)
                return false;
            // Zero bits are handled apart because shifting a 32-bit value by 32 is undefined; 24
            // bits give 0xffffffff << 8, that is 255.255.255.0.
            mask = bits == 0 ? 0 : 0xffffffffu << (32 - bits);
        }
    } else {
        mask = implied_mask(low);
        if (is_range)
            mask &= implied_mask(high);
    }
    if (*p != '\0')
        return false;

    if ((low & mask) != low || (is_range && (high & mask) != high))
        log_msg(4, KSLOG_WARNING, MSG_ADDRESS_MASKED_OUT, 1, KSMRES_STRING, item);
    node->low = low & mask;
    node->high = is_range ? high & mask : 0;
    node->mask = mask;
    node->is_range = is_range ? 1 : 0;

    char a[16], b[16], m[16];
    ip_to_string(node->low, a, sizeof(a));
    ip_to_string(node->mask, m, sizeof(m));
    if (is_range) {
        ip_to_string(node->high, b, sizeof(b));
        log_msg(6, KSLOG_DEBUG, MSG_ADDRESS_RANGE_PARSED, 3, KSMRES_STRING, a, KSMRES_STRING, b,
                KSMRES_STRING, m);
    } else {
        log_msg(6, KSLOG_DEBUG, MSG_ADDRESS_PARSED, 2, KSMRES_STRING, a, KSMRES_STRING, m);
    }
    return true;
}

bool parse_port_item(const char *item, RangeList *node)
{
    const char *p = item;
    uint32_t low = 0, high = 0;
    if (!parse_port_number(p, &low, &p))
        return false;
    bool is_range = false;
    if (*p == '-') {
        p++;
        // A dash without a digit behind it leaves the item a single port, while "80-x" still fails
        // at the end check.
        if (is_digit(*p)) {
            if (!parse_port_number(p, &high, &p))
                return false;
            is_range = true;
        }
    }
    if (*p != '\0')
        return false;
    node->low = low;
    node->high = is_range ? high : 0;
    node->mask = 0;
    node->is_range = is_range ? 1 : 0;
    if (is_range)
        log_msg(6, KSLOG_DEBUG, MSG_PORT_RANGE_PARSED, 2, KSMRES_INT, static_cast<int>(low),
                KSMRES_INT, static_cast<int>(high));
    else
        log_msg(6, KSLOG_DEBUG, MSG_PORT_PARSED, 1, KSMRES_INT, static_cast<int>(low));
    return true;
}

/* Cuts text into items and appends a node per item; shared by both list kinds. */
int parse_list(char *text, RangeList **list, const char *separators,
               bool (*parse_item)(const char *, RangeList *), int invalid_message)
{
    if (text == nullptr || list == nullptr)
        return -1;
    // With no separators the whole text is taken as one item.
    if (separators == nullptr)
        separators = "";
    // tail points at the link to fill next, so an empty list and a list with nodes are extended in
    // the same way, and new items follow the existing ones.
    RangeList **tail = list;
    while (*tail != nullptr)
        tail = &(*tail)->next;

    int count = 0;
    char *p = text;
    for (;;) {
        // Skipping a run of separators means that leading, trailing and doubled ones produce no
        // empty items.
        p += strspn(p, separators);
        if (*p == '\0')
            break;
        char *item = p;
        p += strcspn(p, separators);
        if (*p != '\0')
            *p++ = '\0';

        RangeList *node = static_cast<RangeList *>(calloc(1, sizeof(RangeList)));
        if (node == nullptr || !parse_item(item, node)) {
            if (node != nullptr)
                log_msg(3, KSLOG_WARNING, invalid_message, 1, KSMRES_STRING, item);
            // This node is not linked yet, so rangelist_free would miss it; a failed allocation
            // also ends here, but without a log line.
            free(node);
            rangelist_free(list);
            return -1;
        }
        *tail = node;
        tail = &node->next;
        count++;
    }
    return count;
}

} // namespace

int rangelist_parse_addresses(char *text, RangeList **list, const char *separators)
{
    return parse_list(text, list, separators, parse_address_item, MSG_ADDRESS_INVALID);
}

int rangelist_parse_ports(char *text, RangeList **list, const char *separators)
{
    return parse_list(text, list, separators, parse_port_item, MSG_PORT_INVALID);
}

int rangelist_has_address(const RangeList *list, const uint32_t *address)
{
    if (address == nullptr)
        return 0;
    for (const RangeList *node = list; node != nullptr; node = node->next) {
        uint32_t a = *address & node->mask;
        if (node->is_range ? (a >= node->low && a <= node->high) : a == node->low)
            return 1;
    }
    return 0;
}

int rangelist_has_port(const RangeList *list, int port)
{
    // Refused before the cast, which would turn a negative port into a large unsigned number.
    if (port < 0)
        return 0;
    uint32_t p = static_cast<uint32_t>(port);
    for (const RangeList *node = list; node != nullptr; node = node->next) {
        /* A single 0 names no port: nothing is ever reached on port 0. */
        if (node->is_range ? (p >= node->low && p <= node->high) : (p == node->low && p != 0))
            return 1;
    }
    return 0;
}

void rangelist_free(RangeList **list)
{
    if (list == nullptr)
        return;
    RangeList *node = *list;
    while (node != nullptr) {
        RangeList *next = node->next;
        free(node);
        node = next;
    }
    *list = nullptr;
}

int rangelist_log_result(int error_message, int success_message, int count)
{
    if (count < 0) {
        log_msg(4, KSLOG_ERROR, error_message, 0);
        return -1;
    }
    log_msg(4, KSLOG_DEBUG, success_message, 1, KSMRES_INT, count);
    return 0;
}

char *ip_to_string(uint32_t address, char *buffer, size_t size)
{
    if (buffer == nullptr)
        return nullptr;
    if (size > 0)
        snprintf(buffer, size, "%u.%u.%u.%u", (address >> 24) & 0xffu, (address >> 16) & 0xffu,
                 (address >> 8) & 0xffu, address & 0xffu);
    return buffer;
}
