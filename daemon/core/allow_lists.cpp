/* The daemon's four global address and port lists built from the options, and their checks. */
#include "daemon/core/allow_lists.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "daemon/core/config.h"
#include "daemon/core/log.h"

namespace {

enum {
    MSG_CLIENTS_FAILED = 10675,     /* error while parsing list of allowed client addresses */
    MSG_DESTINATIONS_FAILED = 10018, /* error while parsing list of allowed destination ports */
    MSG_ACTIVE_FTP_FAILED = 10909,  /* error parsing allowed ports list for active FTP ... */
    MSG_CONNECT_FAILED = 11052,     /* error parsing allowed ports list for SSL connections */
    MSG_CLIENTS_COUNT = 10680,      /* number of valid entries ... client addresses: {1} */
    MSG_DESTINATIONS_COUNT = 10447, /* number of valid entries ... destination ports: {1} */
    MSG_ACTIVE_FTP_COUNT = 10910,   /* number of valid entries ... active FTP connections: {1} */
    MSG_CONNECT_COUNT = 11053       /* number of valid entries ... ports SSL connections: {1} */
};

const char *const LIST_SEPARATORS = " \t\r\n";
const char *const CONNECT_SEPARATORS = " ,\t\r\n";

/* The lists in lock order: client addresses, destination ports, active-FTP ports,
 * CONNECT ports. Every access to a list, also the test for emptiness, holds its mutex. */
enum { LIST_CLIENTS, LIST_DESTINATIONS, LIST_ACTIVE_FTP, LIST_CONNECT, LIST_COUNT };

struct GlobalList {
    pthread_mutex_t lock;
    RangeList *list;
};

GlobalList g_lists[LIST_COUNT] = {
    {PTHREAD_MUTEX_INITIALIZER, nullptr},
    {PTHREAD_MUTEX_INITIALIZER, nullptr},
    {PTHREAD_MUTEX_INITIALIZER, nullptr},
    {PTHREAD_MUTEX_INITIALIZER, nullptr},
};

class ListHold {
public:
    explicit ListHold(int which) : list_(g_lists[which]) { pthread_mutex_lock(&list_.lock); }
    ~ListHold() { pthread_mutex_unlock(&list_.lock); }
    ListHold(const ListHold &) = delete;
    ListHold &operator=(const ListHold &) = delete;
    RangeList *list() const { return list_.list; }

private:
    GlobalList &list_;
};

/* Parses one option's text (a private copy, cut in place) into *list and logs the
 * result; -1 when the text is invalid or memory is short. */
int build_list(const char *text, bool addresses, const char *separators, int error_message,
               int success_message, RangeList **list)
{
    *list = nullptr;
    if (text == nullptr)
        return 0;
    char *copy = strdup(text);
    int count = -1;
    if (copy != nullptr)
        count = addresses ? rangelist_parse_addresses(copy, list, separators)
                          : rangelist_parse_ports(copy, list, separators);
    free(copy);
    return rangelist_log_result(error_message, success_message, count);
}

bool has_port(int which, int port, bool empty_denies)
{
    ListHold hold(which);
    if (hold.list() == nullptr)
        return !empty_denies;
    return rangelist_has_port(hold.list(), port) != 0;
}

} // namespace

int allow_lists_load_texts(const char *client_addresses, const char *destination_ports,
                           const char *active_ftp_ports, const char *connect_ports)
{
    RangeList *fresh[LIST_COUNT] = {nullptr, nullptr, nullptr, nullptr};
    int failed = 0;
    failed |= build_list(client_addresses, true, LIST_SEPARATORS, MSG_CLIENTS_FAILED,
                         MSG_CLIENTS_COUNT, &fresh[LIST_CLIENTS]);
    failed |= build_list(destination_ports, false, LIST_SEPARATORS, MSG_DESTINATIONS_FAILED,
                         MSG_DESTINATIONS_COUNT, &fresh[LIST_DESTINATIONS]);
    failed |= build_list(active_ftp_ports, false, LIST_SEPARATORS, MSG_ACTIVE_FTP_FAILED,
                         MSG_ACTIVE_FTP_COUNT, &fresh[LIST_ACTIVE_FTP]);
    failed |= build_list(connect_ports, false, CONNECT_SEPARATORS, MSG_CONNECT_FAILED,
                         MSG_CONNECT_COUNT, &fresh[LIST_CONNECT]);

    /* A list that fails keeps all four lists as they were: an empty client or
     * destination list would let everything through. */
    if (failed != 0) {
        for (RangeList *&list : fresh)
            rangelist_free(&list);
        return -1;
    }

    for (GlobalList &g : g_lists)
        pthread_mutex_lock(&g.lock);
    RangeList *old[LIST_COUNT];
    for (int i = 0; i < LIST_COUNT; i++) {
        old[i] = g_lists[i].list;
        g_lists[i].list = fresh[i];
    }
    for (GlobalList &g : g_lists)
        pthread_mutex_unlock(&g.lock);
    for (RangeList *&list : old)
        rangelist_free(&list);
    return 0;
}

int allow_lists_load(void)
{
    std::string clients = config_text(CONFIG_ALLOW_CLIENT_ADDRESSES);
    std::string destinations = config_text(CONFIG_ALLOW_DESTINATION_PORTS);
    std::string active_ftp = config_text(CONFIG_ALLOW_ACTIVE_FTP_PORTS);
    std::string connect = config_text(CONFIG_ALLOWED_HTTP_CONNECT_PORTS);
    return allow_lists_load_texts(config_cstr(clients), config_cstr(destinations),
                                  config_cstr(active_ftp), config_cstr(connect));
}

void allow_lists_free(void)
{
    for (GlobalList &g : g_lists) {
        pthread_mutex_lock(&g.lock);
        rangelist_free(&g.list);
        pthread_mutex_unlock(&g.lock);
    }
}

int allow_client_address_denied(uint32_t address)
{
    ListHold hold(LIST_CLIENTS);
    if (hold.list() == nullptr)
        return 0;
    return rangelist_has_address(hold.list(), &address) ? 0 : 1;
}

int allow_destination_port_denied(int port)
{
    return has_port(LIST_DESTINATIONS, port, false) ? 0 : 1;
}

int allow_connect_port_denied(int port)
{
    return has_port(LIST_CONNECT, port, true) ? 0 : 1;
}

int allow_next_active_ftp_port(const RangeList **cursor, int previous)
{
    if (cursor == nullptr)
        return -1;
    ListHold hold(LIST_ACTIVE_FTP);
    const RangeList *node;
    if (*cursor == nullptr) {
        node = hold.list();
    } else {
        /* The cursor is compared, never followed, until it is known to be a node of the
         * list in force: a reload may have freed the node it pointed to. */
        node = hold.list();
        while (node != nullptr && node != *cursor)
            node = node->next;
        if (node == nullptr)
            return -1;
        if (node->is_range && previous >= static_cast<long>(node->low) &&
            previous < static_cast<long>(node->high))
            return previous + 1;
        node = node->next;
    }
    /* Skip nodes that hold no port to hand out: reversed ranges, and port 0, which
     * names no port (a single 0, the range 0-0; a range from 0 starts at 1). */
    while (node != nullptr &&
           (node->is_range ? node->high < node->low || node->high == 0 : node->low == 0))
        node = node->next;
    if (node == nullptr)
        return -1;
    *cursor = node;
    return node->low == 0 ? 1 : static_cast<int>(node->low);
}
