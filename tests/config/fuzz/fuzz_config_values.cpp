/* Fuzz target: the value types of the configuration library, each as an option line hands
 * it a value text. The first byte picks the type (its number in the registry's list), the
 * second the range bounds and the operator, the rest is the text. Runs the type's check and
 * conversion; a converted value is compared under the operator, rendered, and the rendering
 * must convert again to a value that renders the same (a dumped configuration reads back).
 * A joined string's type object joins every text it converts, as the parser hands it the
 * repeated lines of one option, so the rendering is read by an object of its own. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "config/library/pm.h"

namespace {

const char *const kTypes[] = {
    "Action",     "BlockCategories", "Bool",         "DstDomain",    "EmailAddress",
    "Float",      "HostPort",        "Integer",      "IncrementalString",
    "IPAddress",  "IPAddressList",   "IPRange",      "IPRangeList",  "Long",
    "Port",       "PortList",        "RegularExpression", "Size",    "String",
    "StringList", "Timespan",        "UnsignedInteger",   "UnsignedLong",
};
const char *const kOperators[] = {"==", "!=", ">", ">=", "<", "<=", "~=", "&&"};

/* A new object of the type, with the range bounds that flags pick. */
pm_type *make_type(const char *name, uint8_t flags)
{
    pm_type *type = pm_type_create(name);
    if (type == nullptr)
        abort();
    if (flags & 0x10) {
        (void)pm_type_set_min_range(type, (flags & 0x20) ? -100 : 1);
        (void)pm_type_set_max_range(type, (flags & 0x40) ? 65535 : 1e12L);
    }
    return type;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const char *name = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
    const char *op = kOperators[data[1] % 8];
    const std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
    if (text.find('\0') != std::string::npos)
        return 0; /* a configuration line never holds a zero byte */

    pm_type *type = make_type(name, data[1]);
    (void)pm_type_validate(type, text.c_str());
    (void)pm_type_check_operand(type, op);

    void *value = nullptr;
    if (pm_type_convert(type, text.c_str(), &value) == 22 && value != nullptr) {
        (void)pm_type_compare(type, text.c_str(), op, value);
        char *shown = pm_type_to_string(type, value);
        if (shown == nullptr)
            abort();
        /* A type object of its own: a joined string's object joins what it converts. */
        pm_type *reader = make_type(name, data[1]);
        void *again = nullptr;
        if (pm_type_convert(reader, shown, &again) != 22)
            abort(); /* a rendered value must read back */
        if (again != nullptr) { /* null: an empty list, which reads back as no value */
            char *shown_again = pm_type_to_string(reader, again);
            if (shown_again == nullptr || strcmp(shown, shown_again) != 0)
                abort(); /* ... as the same value */
            free(shown_again);
        }
        pm_type_free_value(reader, again);
        pm_type_free(reader);
        free(shown);
    }
    pm_type_free_value(type, value);
    pm_type_free(type);
    return 0;
}
