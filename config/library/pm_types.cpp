/* C interface to the value types: create types by name, convert, check, compare,
 * render and free values, and read host-port and port-list values. */
#include "config/library/pm.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include "config/library/pm_private.h"
#include "config/types/block_categories_type.h"
#include "config/types/hostport_dstdomain_types.h"
#include "config/types/itype.h"
#include "config/types/port_types.h"
#include "config/types/types_manager.h"

namespace {

// Lets C callers create a value type by name and use it to convert, check, compare and render
// values, and to read host-port and port-list values. The type functions cast the handle back to
// IType and call its virtual interface under a guard, so exceptions end as log entries and
// fallback results. Values travel as untyped pointers: nothing here can tell whether a value
// belongs to the type or reader it is passed to, so the caller must keep them matched. Freeing a
// value needs its type, so values go before the type does.
const char LABEL_TYPE[] = "IType";
const char LABEL_HOSTPORT[] = "HostPortType";
const char LABEL_BLOCKCATEGORIES[] = "BlockCategoriesType";
const char LABEL_PORTLIST[] = "PortListType";
const char LABEL_COLLECTION[] = "Collection";
// Names the missing output pointer of pm_type_convert, as distinct from a missing type.
const char LABEL_VALUE[] = "Value";

/* Buffer sizes that callers of the rendering functions may rely on; longer texts get
 * a buffer of their own length, never a cut copy. */
const size_t TO_STRING_BUFFER = 10240;
const size_t NAME_BUFFER = 255;

// Reinterprets the address without adjusting it, so a handle must have been made from an IType
// pointer and not from a pointer to some other base or derived class.
IType *as_type(pm_type *type)
{
    return pm_cast<IType>(type);
}

/* A new zeroed buffer of at least minimum bytes holding text; null when memory is
 * short (reported). */
char *copy_out(const std::string &text, size_t minimum)
{
    // The larger of the promised size and the text with its end: a 4-character name gets 255
    // bytes, while a rendered text of 10240 characters gets 10241.
    size_t size = std::max(minimum, text.size() + 1);
    char *buffer = static_cast<char *>(calloc(size, 1));
    if (!buffer) {
        MsgLog::getInstance()->log(PM_ST_NO_MEMORY, PM_SEV_INTERNAL, PM_MSG_NOT_ENOUGH_MEMORY, 0);
        return nullptr;
    }
    // Copies no terminator; the zeroed buffer already holds one because size is at least one more
    // than the text.
    memcpy(buffer, text.data(), text.size());
    return buffer;
}

// Translates the operator's text into the code that compare expects. The whole text has to match,
// so ">=" is not taken for ">", and surrounding spaces make it unknown. Null and unknown texts
// both give PM_OP_WRONG, which is passed on to compare.
int operator_code(const char *op)
{
    static const struct {
        const char *text;
        int code;
    } table[] = {{"==", PM_OP_EQ}, {">", PM_OP_GT},  {">=", PM_OP_GE},   {"<", PM_OP_LT},
                 {"<=", PM_OP_LE}, {"!=", PM_OP_NE}, {"~=", PM_OP_MATCH}};
    if (!op)
        return PM_OP_WRONG;
    for (const auto &entry : table)
        if (strcasecmp(op, entry.text) == 0)
            return entry.code;
    return PM_OP_WRONG;
}

/* The object behind type when it is a T; otherwise null after reporting label. */
template <typename T>
T *typed(pm_type *type, const char *label)
{
    // The cast yields null both for a null handle and for a type of another class, so both are
    // reported with the same null-handle message.
    T *object = dynamic_cast<T *>(as_type(type));
    if (!object)
        pm_report_null(label, PM_ST_NULL_HANDLE);
    return object;
}

}  // namespace

extern "C" {

pm_type *pm_type_create(const char *name)
{
    return pm_guard<pm_type *>(nullptr, [&] {
        return pm_cast<pm_type>(TypesManager::getInstance()->createType(pm_text(name)));
    });
}

void pm_type_free(pm_type *type)
{
    if (!type) {
        pm_report_null(LABEL_TYPE, PM_ST_NULL_VALUE);
        return;
    }
    delete as_type(type);
}

// The elements belong to the type's own allocator and go back through pm_type_free_value, not
// free.
void *pm_type_allocate(pm_type *type, int count)
{
    if (!type) {
        pm_report_null(LABEL_TYPE, PM_ST_NULL_VALUE);
        return nullptr;
    }
    /* A negative count would turn into a request for billions of elements. */
    if (count < 0)
        return nullptr;
    return pm_guard<void *>(nullptr, [&] {
        return as_type(type)->allocate(static_cast<unsigned int>(count));
    });
}

// Needs a live type handle, because the type itself knows how its values are released.
void pm_type_free_value(pm_type *type, void *value)
{
    if (!type) {
        pm_report_null(LABEL_TYPE, PM_ST_NULL_VALUE);
        return;
    }
    pm_guard_void([&] { as_type(type)->deallocate(value); });
}

int pm_type_convert(pm_type *type, const char *text, void **value)
{
    if (!type || !value) {
        // The type is looked at first: if both pointers are null, only the type is reported.
        pm_report_null(type ? LABEL_VALUE : LABEL_TYPE, PM_ST_NULL_VALUE);
        return PM_ST_NULL_VALUE;
    }
    return pm_guard<int>(PM_ST_NO_MEMORY,
                         [&] { return as_type(type)->convert(pm_text(text), value); });
}

int pm_type_validate(pm_type *type, const char *text)
{
    if (!type) {
        pm_report_null(LABEL_TYPE, PM_ST_NULL_VALUE);
        return PM_ST_NULL_VALUE;
    }
    return pm_guard<int>(PM_ST_NO_MEMORY, [&] { return as_type(type)->validate(pm_text(text)); });
}

// Answers 1 or 0, where 0 also covers an exception. The operator goes to the type as text here,
// whereas pm_type_compare translates it into a code first.
int pm_type_check_operand(pm_type *type, const char *op)
{
    if (!type) {
        pm_report_null(LABEL_TYPE, PM_ST_NULL_VALUE);
        return PM_ST_NULL_VALUE;
    }
    return pm_guard<int>(0, [&] { return as_type(type)->checkOperand(pm_text(op)) ? 1 : 0; });
}

int pm_type_compare(pm_type *type, const char *text, const char *op, const void *value)
{
    if (!type) {
        pm_report_null(LABEL_TYPE, PM_ST_NULL_VALUE);
        return PM_ST_NULL_VALUE;
    }
    // Gives 1 when the comparison holds. A 0 means that it does not hold or that the body threw,
    // which only the log shows.
    return pm_guard<int>(0, [&] {
        return as_type(type)->compare(pm_text(text), operator_code(op), value) ? 1 : 0;
    });
}

// The caller gets a buffer of its own from calloc and releases it with free. Null means a null
// type, an exception or no memory, each logged.
char *pm_type_to_string(pm_type *type, const void *value)
{
    if (!type) {
        pm_report_null(LABEL_TYPE, PM_ST_NULL_VALUE);
        return nullptr;
    }
    return pm_guard<char *>(nullptr, [&] {
        return copy_out(as_type(type)->toString(value), TO_STRING_BUFFER);
    });
}

char *pm_type_get_name(pm_type *type)
{
    if (!type) {
        pm_report_null(LABEL_TYPE, PM_ST_NULL_VALUE);
        return nullptr;
    }
    return pm_guard<char *>(nullptr,
                            [&] { return copy_out(as_type(type)->getName(), NAME_BUFFER); });
}

char *pm_type_get_input_mask(pm_type *type)
{
    if (!type) {
        pm_report_null(LABEL_TYPE, PM_ST_NULL_VALUE);
        return nullptr;
    }
    return pm_guard<char *>(nullptr,
                            [&] { return copy_out(as_type(type)->getInputMask(), NAME_BUFFER); });
}

int pm_type_set_min_range(pm_type *type, long double bound)
{
    if (!type) {
        pm_report_null(LABEL_TYPE, PM_ST_NULL_VALUE);
        return PM_ST_NULL_VALUE;
    }
    // An exception here is logged by the guard and does not change the result, which is 0 for any
    // non-null type.
    pm_guard_void([&] { as_type(type)->setMinRange(bound); });
    return 0;
}

int pm_type_set_max_range(pm_type *type, long double bound)
{
    if (!type) {
        pm_report_null(LABEL_TYPE, PM_ST_NULL_VALUE);
        return PM_ST_NULL_VALUE;
    }
    pm_guard_void([&] { as_type(type)->setMaxRange(bound); });
    return 0;
}

// Either output may be null if the caller does not want it. The host is a new copy that the caller
// frees; a host of 5 characters takes 6 bytes. With a null value the wanted outputs are cleared
// before the error returns, so no stale pointer is left to be freed.
int pm_hostport_get(const void *value, char **host, int *port)
{
    if (!value) {
        if (host)
            *host = nullptr;
        if (port)
            *port = 0;
        pm_report_null(LABEL_HOSTPORT, PM_ST_NULL_HANDLE);
        return PM_ST_NULL_HANDLE;
    }
    const HostPortValue *hp = static_cast<const HostPortValue *>(value);
    // Set before the host is copied, so the port is filled in even when the copy fails with
    // PM_ST_NO_MEMORY.
    if (port)
        *port = hp->port;
    if (!host)
        return 0;
    *host = static_cast<char *>(calloc(hp->host.size() + 1, 1));
    if (!*host) {
        MsgLog::getInstance()->log(PM_ST_NO_MEMORY, PM_SEV_INTERNAL, PM_MSG_NOT_ENOUGH_MEMORY, 0);
        return PM_ST_NO_MEMORY;
    }
    memcpy(*host, hp->host.data(), hp->host.size());
    return 0;
}

int pm_blockcategories_set_min_range(pm_type *type, int bound)
{
    BlockCategoriesType *object = typed<BlockCategoriesType>(type, LABEL_BLOCKCATEGORIES);
    if (!object)
        return PM_ST_NULL_HANDLE;
    // Every int fits a long double exactly, so the bound reaches the type unchanged.
    pm_guard_void([&] { object->setMinRange(static_cast<long double>(bound)); });
    return 0;
}

int pm_blockcategories_set_max_range(pm_type *type, int bound)
{
    BlockCategoriesType *object = typed<BlockCategoriesType>(type, LABEL_BLOCKCATEGORIES);
    if (!object)
        return PM_ST_NULL_HANDLE;
    pm_guard_void([&] { object->setMaxRange(static_cast<long double>(bound)); });
    return 0;
}

int pm_blockcategories_contains(pm_type *type, int category, int *result)
{
    // A null result skips typed, which would otherwise have done its own reporting; the check
    // below then logs that case itself. Either way there is exactly one report.
    BlockCategoriesType *object =
        result ? typed<BlockCategoriesType>(type, LABEL_BLOCKCATEGORIES) : nullptr;
    if (!object) {
        if (!result)
            pm_report_null(LABEL_BLOCKCATEGORIES, PM_ST_NULL_HANDLE);
        return PM_ST_NULL_HANDLE;
    }
    *result = pm_guard<int>(0, [&] { return object->contains(category) ? 1 : 0; });
    return 0;
}

int pm_portlist_set_min_range(pm_type *type, int bound)
{
    PortListType *object = typed<PortListType>(type, LABEL_PORTLIST);
    if (!object)
        return PM_ST_NULL_HANDLE;
    pm_guard_void([&] { object->setMinRange(static_cast<long double>(bound)); });
    return 0;
}

int pm_portlist_set_max_range(pm_type *type, int bound)
{
    PortListType *object = typed<PortListType>(type, LABEL_PORTLIST);
    if (!object)
        return PM_ST_NULL_HANDLE;
    pm_guard_void([&] { object->setMaxRange(static_cast<long double>(bound)); });
    return 0;
}

// The value must be a port-list value, as the cast from an untyped pointer is not checked.
int pm_portlist_count(const void *value)
{
    if (!value) {
        pm_report_null(LABEL_COLLECTION, PM_ST_NULL_HANDLE);
        return PM_ST_NULL_HANDLE;
    }
    return static_cast<const Collection<_PortRange> *>(value)->size();
}

// Both outputs are required and are set to -1 before anything else is checked, so after an error
// return they never hold an earlier range. A null value or an index outside the list returns -1
// without a report: with three ranges, 0 to 2 succeed and 3 does not.
int pm_portlist_get_range(const void *value, int index, int *first, int *last)
{
    if (!first || !last) {
        pm_report_null(LABEL_COLLECTION, PM_ST_NULL_HANDLE);
        return PM_ST_NULL_HANDLE;
    }
    *first = -1;
    *last = -1;
    if (!value)
        return -1;
    const Collection<_PortRange> *ranges = static_cast<const Collection<_PortRange> *>(value);
    if (index < 0 || index >= ranges->size())
        return -1;
    const _PortRange &range = (*ranges)[index];
    *first = range.first;
    *last = range.last;
    return 0;
}

}  // extern "C"
