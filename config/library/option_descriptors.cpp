/* Option descriptors: value type, status bits, bounds, SET table and connection
 * points of a grammar entry, the descriptor set and the key registry. */
#include "config/library/option_descriptors.h"

#include <new>

#include "config/types/msg_log.h"
#include "config/types/types_manager.h"

namespace {

void report_template_index()
{
    MsgLog::getInstance()->log(PM_ST_BAD_INDEX, PM_SEV_INTERNAL, PM_MSG_TEMPLATE_INDEX, 0);
}

/* Converts text with type into a 32-bit number; false when the type refuses it. The
 * converted value is released at once: only the number is kept. */
bool convert_number(IType *type, const std::string &text, int32_t *number)
{
    void *value = nullptr;
    int rc = type->convert(text, &value);
    // A refusing type may still have left a value behind, so both the status and the pointer are
    // tested, and the value is released on this path too.
    if (rc != PM_ST_VALID || !value) {
        if (value)
            type->deallocate(value);
        return false;
    }
    *number = *static_cast<int32_t *>(value);
    // The number has to be copied out before this call. It is read as an int32_t, so a type passed
    // in must store its value in that form.
    type->deallocate(value);
    return true;
}

/* The bound that text gives through a fresh "Long" type, or fallback. */
int32_t parse_bound(const std::string &text, int32_t fallback)
{
    if (text.empty())
        return fallback;
    // The type object belongs to this function and is deleted below. Being fresh, it carries no
    // range that another user set on a shared object, such as the 0..255 that ByteStatus::set puts
    // on the shared "Integer".
    IType *type = TypesManager::getInstance()->createType("Long");
    if (!type)
        return fallback;
    int32_t number = fallback;
    if (!convert_number(type, text, &number))
        number = fallback;
    delete type;
    return number;
}

bool has_blank(const std::string &text)
{
    return text.find_first_of(" \t") != std::string::npos;
}

}  // namespace

/* ---- OptionType ---- */

OptionType::OptionType() : type(nullptr) {}

OptionType::~OptionType()
{
    delete type;
}

// The new type is created before the old one is touched, so an unknown name leaves the entry
// usable with the type it had.
void OptionType::set(const std::string &typeName)
{
    IType *fresh = TypesManager::getInstance()->createType(std::string(typeName));
    if (!fresh) {
        MsgLog::getInstance()->log(PM_ST_TYPE_MISSING, PM_SEV_INTERNAL, PM_MSG_TYPE_NOT_ADDED, 1,
                                   KSMRES_STRING, typeName.c_str());
        return;
    }
    if (type) {
        MsgLog::getInstance()->log(PM_ST_VALID, PM_SEV_INTERNAL, PM_MSG_TYPE_CHANGED, 1,
                                   KSMRES_STRING, typeName.c_str());
        // Pointers obtained earlier from get() or getType() dangle after this. Bounds applied to
        // the old object go with it, so they must be set again on the new one.
        delete type;
    }
    type = fresh;
}

// Unlike the other descriptors, this returns the held pointer and not the address of the field.
// Callers cast the result straight to IType *.
void *OptionType::get()
{
    return type;
}

/* ---- ByteStatus ---- */

ByteStatus::ByteStatus() : bits(PM_BIT_NO_STATUS) {}

ByteStatus::~ByteStatus() = default;

// An absent status and a refused one stay distinguishable: "" stores 4, "9" stores 9, and "256"
// lies outside the range and stores 0, which means no bit at all.
void ByteStatus::set(const std::string &text)
{
    if (text.empty()) {
        bits = PM_BIT_NO_STATUS;
        return;
    }
    IType *integer = TypesManager::getInstance()->getType("Integer");
    int32_t number = 0;
    if (integer) {
        // The "Integer" object is shared through the registry, so its range is set on each call
        // and does not depend on what was set before.
        integer->setMinRange(0);
        integer->setMaxRange(255);
        if (!convert_number(integer, text, &number))
            number = 0;
    }
    bits = number;
}

void *ByteStatus::get()
{
    return &bits;
}

/* ---- MinRange / MaxRange ---- */

MinRange::MinRange() : bound(INT32_MIN) {}

MinRange::~MinRange() = default;

// A refused text and an empty one both end as INT32_MIN, the same state the constructor gives. A
// caller that must tell "no bound" from that number has to look at the text, as Grammar::addOption
// does.
void MinRange::set(const std::string &text)
{
    bound = parse_bound(text, INT32_MIN);
}

void *MinRange::get()
{
    return &bound;
}

MaxRange::MaxRange() : bound(INT32_MAX) {}

MaxRange::~MaxRange() = default;

void MaxRange::set(const std::string &text)
{
    bound = parse_bound(text, INT32_MAX);
}

void *MaxRange::get()
{
    return &bound;
}

/* ---- SETList ---- */

SETList::SETList() = default;

SETList::~SETList() = default;

void SETList::set(const std::string &text)
{
    // Cleared first, so that each call replaces the table and does not merge into it.
    table.clear();
    try {
        std::unique_ptr<TextList> items = BaseClass::split(text, ",");
        // The item is taken by value because the trimming below changes it.
        for (std::string item : *items) {
            BaseClass::trimLeft(item, " \t");
            BaseClass::trimRight(item, " \t");
            // The first "=" divides the item, so "a=b=c" gives alias "a" and value "b=c". For " on
            // = 1 " the outer trim leaves "on = 1", and the two inner trims turn "on " and " 1"
            // into "on" and "1".
            size_t eq = item.find('=');
            if (eq == std::string::npos)
                continue;
            std::string alias = item.substr(0, eq);
            std::string value = item.substr(eq + 1);
            BaseClass::trimRight(alias, " \t");
            BaseClass::trimLeft(value, " \t");
            // Outer blanks are gone by now, so a hit means one inside the alias, as in "turn
            // on=1". Just this item is dropped; the rest of the list is still read.
            if (has_blank(alias)) {
                MsgLog::getInstance()->log(PM_ST_NONE, PM_SEV_WARNING, PM_MSG_SET_ALIAS_BLANK, 1,
                                           KSMRES_STRING, alias.c_str());
                continue;
            }
            // The map keeps the first spelling of a key and takes the last value: "On=1,on=2"
            // leaves one entry, "On" with "2". That spelling is the one shown in the list of
            // accepted values.
            table[alias] = value;
        }
    } catch (const std::bad_alloc &) {
        // Drops the items stored so far, so a partly read list is not mistaken for the full set of
        // aliases.
        table.clear();
        MsgLog::getInstance()->log(PM_ST_NO_MEMORY, PM_SEV_ERROR, PM_MSG_NOT_ENOUGH_MEMORY, 0);
    }
}

void *SETList::get()
{
    return &table;
}

/* ---- CPList ---- */

CPList::CPList() = default;

CPList::~CPList() = default;

void CPList::set(const std::string &text)
{
    list.clear();
    try {
        std::unique_ptr<TextList> items = BaseClass::split(text, ",");
        // The swap takes over the split items without copying them. Nothing is trimmed here,
        // unlike in SETList::set.
        list.swap(*items);
    } catch (const std::bad_alloc &) {
        list.clear();
        MsgLog::getInstance()->log(PM_ST_NO_MEMORY, PM_SEV_ERROR, PM_MSG_NOT_ENOUGH_MEMORY, 0);
    }
}

void *CPList::get()
{
    return &list;
}

/* ---- Descriptors ---- */

Descriptors Descriptors::single;

// Runs during static initialisation. The indexes listed are all within the known range, so
// addDescriptor has no cause to use the message log this early.
Descriptors::Descriptors()
{
    static const int order[] = {PM_DESC_CP_LIST, PM_DESC_DEFAULT_VALUE, PM_DESC_BYTE_STATUS,
                                PM_DESC_TYPE, PM_DESC_MIN_RANGE, PM_DESC_MAX_RANGE,
                                PM_DESC_SET_LIST};
    for (int index : order)
        addDescriptor(index);
    cursor = entries.end();
}

Descriptors::~Descriptors()
{
    for (auto &entry : entries)
        delete entry.second;
    entries.clear();
}

Descriptors *Descriptors::getInstance()
{
    return &single;
}

void Descriptors::addDescriptor(int index)
{
    static const struct { const char *key; const char *defaultText; } known[PM_DESC_COUNT] = {
        {"Type", ""}, {"DefaultValue", ""}, {"ByteStatus", "6"}, {"MinRange", ""},
        {"MaxRange", ""}, {"SETList", ""}, {"CPList", ""}};
    // This test also guards the access to known[index] below, so a new index needs both a higher
    // PM_DESC_COUNT and a row in the table, at the position equal to its number.
    if (index < 0 || index >= PM_DESC_COUNT) {
        MsgLog::getInstance()->log(PM_ST_UNKNOWN_NAME, PM_SEV_INTERNAL, PM_MSG_DESC_INDEX_UNKNOWN, 1,
                                   KSMRES_INT, index);
        return;
    }
    if (entries.count(index))
        return;
    Entry *entry = new (std::nothrow) Entry{known[index].key, known[index].defaultText};
    if (!entry)
        return;
    try {
        entries[index] = entry;
    } catch (const std::bad_alloc &) {
        // Without an entry in the map nothing else would free the object. The index then stays
        // unregistered, and getKey reports it as missing.
        delete entry;
    }
}

// Moves the shared cursor, so even this lookup changes the object. The empty text marks failure,
// and Grammar::descriptorValue stops on it before searching with an empty key.
std::string Descriptors::getKey(int index)
{
    cursor = entries.find(index);
    if (cursor == entries.end()) {
        MsgLog::getInstance()->log(PM_ST_UNKNOWN_NAME, PM_SEV_INTERNAL, PM_MSG_DESC_INDEX_MISSING, 1,
                                   KSMRES_INT, index);
        return std::string();
    }
    return cursor->second->key;
}

std::string Descriptors::getDescriptorText(int index)
{
    cursor = entries.find(index);
    if (cursor == entries.end()) {
        MsgLog::getInstance()->log(PM_ST_UNKNOWN_NAME, PM_SEV_INTERNAL, PM_MSG_DESC_INDEX_MISSING, 1,
                                   KSMRES_INT, index);
        return std::string();
    }
    return cursor->second->key + "=" + cursor->second->defaultText;
}

/* ---- OptionDescriptors ---- */

namespace {

// One instance per descriptor class gives the constructor below a uniform function pointer to
// store beside each index. Null stands for memory shortage.
template <class T>
IDescriptor *make_descriptor()
{
    try {
        return new T();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

}  // namespace

// The table pairs each index with its class, and the typed getters below cast by that pairing, so
// the two must change together. DefaultValue has no row, so getValue and setValue answer index 1
// with 100353.
OptionDescriptors::OptionDescriptors() : descriptors(new (std::nothrow) DescriptorMap())
{
    // The cursor stays unset on this path. The other methods therefore test descriptors before
    // they use it.
    if (!descriptors)
        return;
    static const struct { int index; IDescriptor *(*make)(); } makers[] = {
        {PM_DESC_TYPE, make_descriptor<OptionType>},
        {PM_DESC_BYTE_STATUS, make_descriptor<ByteStatus>},
        {PM_DESC_CP_LIST, make_descriptor<CPList>},
        {PM_DESC_MIN_RANGE, make_descriptor<MinRange>},
        {PM_DESC_MAX_RANGE, make_descriptor<MaxRange>},
        {PM_DESC_SET_LIST, make_descriptor<SETList>}};
    for (const auto &maker : makers) {
        IDescriptor *descriptor = maker.make();
        if (!descriptor)
            continue;  // the index stays empty; lookups report it as missing
        try {
            (*descriptors)[maker.index] = descriptor;
        } catch (const std::bad_alloc &) {
            delete descriptor;
        }
    }
    cursor = descriptors->end();
}

OptionDescriptors::~OptionDescriptors()
{
    if (!descriptors)
        return;
    for (auto &entry : *descriptors)
        delete entry.second;
    delete descriptors;
}

// The caller must cast to the type that belongs to the index, for example int32_t * for index 3.
// The object stays owned by the descriptor, and a later setValue can change it or, for index 0,
// delete it.
void *OptionDescriptors::getValue(int index)
{
    if (!descriptors) {
        report_template_index();
        return nullptr;
    }
    cursor = descriptors->find(index);
    if (cursor == descriptors->end()) {
        report_template_index();
        return nullptr;
    }
    return cursor->second->get();
}

// The 22 says that the text was handed over, not that it was accepted: a bad bound or type name is
// reported by the descriptor and still returns 22.
int OptionDescriptors::setValue(const std::string &text, int index)
{
    if (!descriptors) {
        report_template_index();
        return PM_ST_BAD_INDEX;
    }
    cursor = descriptors->find(index);
    if (cursor == descriptors->end()) {
        report_template_index();
        return PM_ST_BAD_INDEX;
    }
    cursor->second->set(text);
    return PM_ST_VALID;
}

// Leaves the cursor alone and logs nothing, which lets the getters built on it be const and
// silent.
IDescriptor *OptionDescriptors::find(int index) const
{
    if (!descriptors)
        return nullptr;
    auto found = descriptors->find(index);
    return found == descriptors->end() ? nullptr : found->second;
}

IType *OptionDescriptors::getType() const
{
    IDescriptor *d = find(PM_DESC_TYPE);
    return d ? static_cast<OptionType *>(d)->getType() : nullptr;
}

// The fallback of 4 equals the state of a fresh ByteStatus, so a set without that object counts as
// neither deprecated nor obsolete.
int32_t OptionDescriptors::getStatusBits() const
{
    IDescriptor *d = find(PM_DESC_BYTE_STATUS);
    return d ? static_cast<ByteStatus *>(d)->getBits() : PM_BIT_NO_STATUS;
}

// The pointer refers to the table inside the descriptor and lives as long as the set.
// Grammar::resolveSetValue treats null and an empty table alike: the text passes unchanged.
const SetTable *OptionDescriptors::getSetTable() const
{
    IDescriptor *d = find(PM_DESC_SET_LIST);
    return d ? &static_cast<SETList *>(d)->getTable() : nullptr;
}
