/* TypesManager: registry of the value types, creating them by name. */
#include "config/types/types_manager.h"

#include <new>

#include "config/types/msg_log.h"
#include "config/types/types.h"

namespace {

/* Builds a type object, null when memory is short. */
template <class T>
IType *make_type()
{
    // Turns the exception into a null result, which createType hands on and addType checks for.
    // Only std::bad_alloc is caught; anything else a constructor throws passes through.
    try {
        return new T();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// Pairs a type name with the make_type instance that builds it, so a new type needs a row in
// type_makers, and one in registered_names if it is to have a prototype from the start.
struct TypeMaker {
    const char *name;
    IType *(*make)();
};

/* The order in which names are compared; no two are equal ignoring case. */
const TypeMaker type_makers[] = {
    {"Integer", make_type<IntegerType>},
    {"UnsignedInteger", make_type<UnsignedIntegerType>},
    {"Long", make_type<LongType>},
    {"UnsignedLong", make_type<UnsignedLongType>},
    {"Float", make_type<FloatType>},
    {"Bool", make_type<BoolType>},
    {"String", make_type<StringType>},
    {"IPAddress", make_type<IPAddressType>},
    {"EmailAddress", make_type<EmailAddressType>},
    {"Port", make_type<PortType>},
    {"StringList", make_type<StringListType>},
    {"Size", make_type<SizeType>},
    {"PortList", make_type<PortListType>},
    {"IPAddressList", make_type<IPAddressListType>},
    {"IPRange", make_type<IPRangeType>},
    {"IPRangeList", make_type<IPRangeListType>},
    {"Timespan", make_type<TimespanType>},
    {"RegularExpression", make_type<RegularExpressionType>},
    {"Action", make_type<ActionType>},
    {"BlockCategories", make_type<BlockCategoriesType>},
    {"DstDomain", make_type<DstDomainType>},
    {"HostPort", make_type<HostPortType>},
    {"IncrementalString", make_type<IncrementalStringType>},
};

/* The order in which the registry registers its prototypes. */
const char *const registered_names[] = {
    "Action", "BlockCategories", "Bool", "DstDomain", "EmailAddress", "Float",
    "HostPort", "Integer", "IncrementalString", "IPAddress", "IPAddressList", "IPRange",
    "IPRangeList", "Long", "Port", "PortList", "RegularExpression", "Size", "String",
    "StringList", "Timespan", "UnsignedInteger", "UnsignedLong",
};

void report_not_defined(const std::string &name)
{
    MsgLog::getInstance()->log(PM_ST_UNKNOWN_NAME, PM_SEV_INTERNAL, PM_MSG_TYPE_NOT_DEFINED, 1,
                               KSMRES_STRING, name.c_str());
}

}  // namespace

TypesManager::TypesManager()
{
    // Each name goes through addType, so it must be spelled exactly as in type_makers; a different
    // case would be reported and leave that prototype out.
    for (const char *name : registered_names)
        addType(name);
}

TypesManager::~TypesManager()
{
    // Pointers handed out by getType end here, both current and replaced ones. Objects from
    // createType are in neither container and stay with their callers.
    for (auto &entry : prototypes)
        delete entry.second;
    prototypes.clear();
    for (IType *old : retired)
        delete old;
    retired.clear();
}

TypesManager *TypesManager::getInstance()
{
    // The first call runs the constructor, and the language makes concurrent first calls wait for
    // it. That covers only the construction: the map has no lock of its own for a later addType
    // beside getType.
    static TypesManager single;
    return &single;
}

IType *TypesManager::getType(const std::string &name)
{
    // The map's comparator ignores case, so "integer" finds "Integer". find, unlike operator[],
    // adds no null entry for an unknown name.
    auto found = prototypes.find(name);
    if (found == prototypes.end()) {
        MsgLog::getInstance()->log(PM_ST_TYPE_MISSING, PM_SEV_INTERNAL,
                                   PM_MSG_TYPE_NOT_REGISTERED, 1, KSMRES_STRING, name.c_str());
        return nullptr;
    }
    return found->second;
}

IType *TypesManager::createType(const std::string &name)
{
    // Builds a separate object on each call and never looks at the prototypes, so a name works
    // here whether or not it is registered.
    for (const TypeMaker &maker : type_makers)
        if (strcasecmp(name.c_str(), maker.name) == 0)
            return maker.make();
    report_not_defined(name);
    return nullptr;
}

void TypesManager::addType(const std::string &name)
{
    for (const TypeMaker &maker : type_makers) {
        // Unlike createType, this compares case too: "integer" matches no row and ends in the
        // report below.
        if (name != maker.name)
            continue;
        // Built before the map is touched, so a null result leaves the earlier entry as it was.
        IType *prototype = maker.make();
        if (!prototype)
            return;  // keep the prototype registered before
        auto found = prototypes.find(name);
        if (found == prototypes.end()) {
            prototypes.emplace(name, prototype);
        } else {
            /* Callers may still hold the old prototype from getType: keep it alive
             * until the registry itself goes. */
            retired.push_back(found->second);
            // Overwritten only after the old pointer went into retired; in the other order nothing
            // would own it any more.
            found->second = prototype;
        }
        return;
    }
    report_not_defined(name);
}
