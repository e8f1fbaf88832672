/* One option value with its name and type, and the four value operations of each type. */
#include "daemon/core/config.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// Keeps one typed configuration value per option and hides the type behind a table of four
// operations. An option is created with a name and type, which fix its table for life; the public
// set, get, copy and release calls check for NULL and then go through that table. Text and
// host-port values live on the heap and belong to the option, while numbers sit directly in its
// cell. Clone, swap and destroy are built on the same cell, so its content must always match the
// type.
typedef struct ConfigOptionOps {
    int (*set)(ConfigOption *option, const void *value);
    void *(*get)(const ConfigOption *option);
    void *(*copy)(const ConfigOption *option);
    void (*release)(ConfigOption *option);
} ConfigOptionOps;

// The type decides which union member is live: text for strings and e-mail addresses, hostport for
// host-port pairs, u64 for sizes, and i32 for integers, booleans and time spans. Reading another
// member would misinterpret a number as a pointer.
struct ConfigOption {
    char *name;
    int type;
    union {
        int32_t i32;
        uint64_t u64;
        char *text;
        HostPortValue *hostport;
    } cell;
    const ConfigOptionOps *ops;
};

/* ---- texts (String, EmailAddress) ---- */

static void text_release(ConfigOption *option)
{
    free(option->cell.text);
    option->cell.text = NULL;
}

static int text_set(ConfigOption *option, const void *value)
{
    const char *text = (const char *)value;
    // Setting an option to its own current pointer is a no-op, which spares a needless copy. The
    // NULL test lets an unset option fall through to the release below.
    if (text == option->cell.text && text != NULL)
        return 0;
    // An empty text counts as no value, so a stored text is never "" and get returns NULL for it.
    if (text == NULL || text[0] == '\0') {
        text_release(option);
        return 0;
    }
    // The copy is made before the old text is released, so a memory shortage returns -1 with the
    // old value intact.
    char *copy = strdup(text);
    if (copy == NULL)
        return -1;
    text_release(option);
    option->cell.text = copy;
    return 0;
}

static void *text_get(const ConfigOption *option)
{
    return option->cell.text;
}

static void *text_copy(const ConfigOption *option)
{
    return option->cell.text != NULL ? strdup(option->cell.text) : NULL;
}

/* ---- HostPort ---- */

static HostPortValue *hostport_new(const char *host, int32_t port)
{
    // The zeroed block leaves host NULL, which is how a missing or empty host is stored, and lets
    // a failed strdup be undone by freeing the block alone.
    HostPortValue *v = (HostPortValue *)calloc(1, sizeof *v);
    if (v == NULL)
        return NULL;
    if (host != NULL && host[0] != '\0') {
        v->host = strdup(host);
        if (v->host == NULL) {
            free(v);
            return NULL;
        }
    }
    v->port = port;
    return v;
}

void config_hostport_free(HostPortValue *value)
{
    if (value == NULL)
        return;
    free(value->host);
    free(value);
}

static void hostport_release(ConfigOption *option)
{
    config_hostport_free(option->cell.hostport);
    option->cell.hostport = NULL;
}

static int hostport_set(ConfigOption *option, const void *value)
{
    const HostPortValue *v = (const HostPortValue *)value;
    if (v == option->cell.hostport && v != NULL)
        return 0;
    // Port 0 means no value, even when a host is given: the pair "proxy" with port 0 clears the
    // option.
    if (v == NULL || v->port == 0) {
        hostport_release(option);
        return 0;
    }
    // Copy first, release second, as for texts: on failure the old pair survives.
    HostPortValue *copy = hostport_new(v->host, v->port);
    if (copy == NULL)
        return -1;
    hostport_release(option);
    option->cell.hostport = copy;
    return 0;
}

static void *hostport_get(const ConfigOption *option)
{
    return option->cell.hostport;
}

static void *hostport_copy(const ConfigOption *option)
{
    const HostPortValue *v = option->cell.hostport;
    return v != NULL ? hostport_new(v->host, v->port) : NULL;
}

/* ---- numbers ---- */

static int int32_set(ConfigOption *option, const void *value)
{
    // Clears all eight bytes of the cell, since i32 covers just four of them.
    option->cell.u64 = 0;
    option->cell.i32 = value != NULL ? *(const int32_t *)value : 0;
    return 0;
}

/* TimeSpans are given as the library's 64-bit seconds and held as 32-bit seconds. */
static int timespan_set(ConfigOption *option, const void *value)
{
    // Reads a full 64-bit number, so callers must pass an int64_t here, not the int32_t that get
    // points to.
    int64_t seconds = value != NULL ? *(const int64_t *)value : 0;
    // Clamps rather than truncates: 3000000000 seconds becomes 2147483647, where a plain cast
    // would typically turn negative.
    if (seconds > INT32_MAX)
        seconds = INT32_MAX;
    if (seconds < INT32_MIN)
        seconds = INT32_MIN;
    option->cell.u64 = 0;
    option->cell.i32 = (int32_t)seconds;
    return 0;
}

static int size_set(ConfigOption *option, const void *value)
{
    option->cell.u64 = value != NULL ? *(const uint64_t *)value : 0;
    return 0;
}

static void *number_get(const ConfigOption *option)
{
    // All union members start at the same address, so one getter serves every number type. The
    // caller reads an int32_t, or a uint64_t for a size. The pointer leads into the option itself
    // and must not be freed.
    return (void *)&option->cell;
}

static void number_release(ConfigOption *option)
{
    option->cell.u64 = 0;
}

static const ConfigOptionOps text_ops = {text_set, text_get, text_copy, text_release};
static const ConfigOptionOps hostport_ops = {hostport_set, hostport_get, hostport_copy,
                                             hostport_release};
// Number types use number_get for copy too, so their "copy" is no separate allocation: it follows
// later changes and dies with the option.
static const ConfigOptionOps int32_ops = {int32_set, number_get, number_get, number_release};
static const ConfigOptionOps timespan_ops = {timespan_set, number_get, number_get,
                                             number_release};
static const ConfigOptionOps size_ops = {size_set, number_get, number_get, number_release};

static const ConfigOptionOps *ops_of(int type)
{
    switch (type) {
    case CONFIG_TYPE_STRING:
    case CONFIG_TYPE_EMAIL:
        return &text_ops;
    case CONFIG_TYPE_INTEGER:
    case CONFIG_TYPE_BOOL:
        return &int32_ops;
    case CONFIG_TYPE_TIMESPAN:
        return &timespan_ops;
    case CONFIG_TYPE_SIZE:
        return &size_ops;
    case CONFIG_TYPE_HOSTPORT:
        return &hostport_ops;
    default:
        return NULL;
    }
}

// An unknown type or NULL name is refused here, so ops is non-NULL in every option made by this
// function and the calls through it need no check. The zeroed cell means no text, no pair or the
// number 0.
ConfigOption *config_option_new(const char *name, int type)
{
    const ConfigOptionOps *ops = ops_of(type);
    if (ops == NULL || name == NULL)
        return NULL;
    ConfigOption *option = (ConfigOption *)calloc(1, sizeof *option);
    if (option == NULL)
        return NULL;
    option->name = strdup(name);
    if (option->name == NULL) {
        free(option);
        return NULL;
    }
    option->type = type;
    option->ops = ops;
    return option;
}

int config_option_set(ConfigOption *option, const void *value)
{
    if (option == NULL)
        return -1;
    return option->ops->set(option, value);
}

// The result is borrowed: for texts and pairs it becomes invalid once the value is replaced or
// released.
void *config_option_get(const ConfigOption *option)
{
    return option != NULL ? option->ops->get(option) : NULL;
}

// For a text the caller owns the result and frees it; for a pair it uses config_hostport_free.
// NULL can mean either no value or no memory.
void *config_option_copy(const ConfigOption *option)
{
    return option != NULL ? option->ops->copy(option) : NULL;
}

void config_option_release(ConfigOption *option)
{
    if (option != NULL)
        option->ops->release(option);
}

ConfigOption *config_option_clone(const ConfigOption *option)
{
    if (option == NULL)
        return NULL;
    ConfigOption *clone = config_option_new(option->name, option->type);
    if (clone == NULL)
        return NULL;
    int rc = 0;
    switch (option->type) {
    // Time spans are held in 32 bits but set from 64, so the value is widened first; passing get's
    // pointer would make the setter read eight bytes as one number.
    case CONFIG_TYPE_TIMESPAN: {
        int64_t seconds = option->cell.i32;
        rc = config_option_set(clone, &seconds);
        break;
    }
    default:
        // For the other types set accepts what get returns, including NULL for an unset text or
        // pair, which leaves the clone unset.
        rc = config_option_set(clone, config_option_get(option));
        break;
    }
    if (rc != 0) {
        config_option_destroy(clone);
        return NULL;
    }
    return clone;
}

void config_option_destroy(ConfigOption *option)
{
    if (option == NULL)
        return;
    // The value goes first, because releasing it needs the ops stored in the option.
    config_option_release(option);
    free(option->name);
    free(option);
}

int config_option_type(const ConfigOption *option)
{
    return option != NULL ? option->type : -1;
}

const char *config_option_name(const ConfigOption *option)
{
    return option != NULL ? option->name : NULL;
}

int64_t config_option_number(const ConfigOption *option)
{
    if (option == NULL)
        return 0;
    switch (option->type) {
    case CONFIG_TYPE_INTEGER:
    case CONFIG_TYPE_TIMESPAN:
    case CONFIG_TYPE_BOOL:
        return option->cell.i32;
    case CONFIG_TYPE_SIZE:
        // Sizes above INT64_MAX are capped so that they cannot come out negative.
        return option->cell.u64 > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)option->cell.u64;
    default:
        return 0;
    }
}

int config_option_swap(ConfigOption *a, ConfigOption *b)
{
    // Equal types are required because each option later releases its cell through its own ops.
    if (a == NULL || b == NULL || a->type != b->type)
        return -1;
    // Heap values change owner by pointer, so nothing is allocated and pointers obtained earlier
    // stay valid but now belong to the other option. Names stay where they are.
    auto cell = a->cell;
    a->cell = b->cell;
    b->cell = cell;
    return 0;
}
