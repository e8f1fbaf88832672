/* The grammar: entries by name, descriptor-text parsing, SET resolution, value
 * conversion and the status-bit checks. */
#include "config/library/grammar.h"

#include <strings.h>

#include <memory>
#include <new>

#include "config/types/msg_log.h"

/* ---- GrammarInfo ---- */

GrammarInfo::GrammarInfo() : infoType(PM_INFO_UNSPECIFIED), descriptors(new OptionDescriptors())
{
}

GrammarInfo::~GrammarInfo()
{
    delete descriptors;
}

/* ---- Grammar ---- */

Grammar::Grammar() : version(PM_GRAMMAR_VERSION_DEFAULT) {}

// The map holds plain pointers, so the entries are freed here one by one. Each takes its
// descriptor set with it, and the set its value type, so GrammarInfo and IType pointers handed out
// by this grammar end here too.
Grammar::~Grammar()
{
    for (auto &entry : infos)
        delete entry.second;
    infos.clear();
    version = PM_GRAMMAR_VERSION_DEFAULT;
}

// The map compares through NameLess, so "port" finds an entry added as "Port". A miss is logged at
// internal severity, which makes this unsuited to silently testing whether a name exists;
// addOption searches the map directly for that reason.
GrammarInfo *Grammar::getInfo(const std::string &name)
{
    if (Counter<Grammar>::aliveCount == 0) {
        MsgLog::getInstance()->log(PM_ST_NO_GRAMMAR, PM_SEV_INTERNAL, PM_MSG_NO_GRAMMAR, 0);
        return nullptr;
    }
    auto found = infos.find(name);
    if (found == infos.end()) {
        MsgLog::getInstance()->log(PM_ST_NOT_IN_GRAMMAR, PM_SEV_INTERNAL, PM_MSG_NOT_IN_GRAMMAR, 1,
                                   KSMRES_STRING, name.c_str());
        return nullptr;
    }
    return found->second;
}

GrammarInfo *Grammar::lookup(const std::string &name)
{
    GrammarInfo *info = getInfo(name);
    if (!info || Counter<GrammarInfo>::aliveCount == 0)
        return nullptr;
    return info;
}

// The key is searched for inside each token, so a blank in front of it does no harm, and the first
// token that holds it wins. A missing key and a key with an empty value both give the empty text.
std::string Grammar::descriptorValue(const TextList &tokens, int index)
{
    if (index < 0 || index >= PM_DESC_COUNT) {
        MsgLog::getInstance()->log(PM_ST_BAD_INDEX, PM_SEV_INTERNAL, PM_MSG_TEMPLATE_INDEX, 0);
        return std::string();
    }
    std::string key = Descriptors::getInstance()->getKey(index);
    if (key.empty())
        return std::string();
    for (const std::string &token : tokens) {
        size_t at = token.find(key);
        if (at == std::string::npos)
            continue;
        // For "MinRange=1" the key has 8 characters and is found at 0, so start is 9 and the
        // result is "1". In "SETList=on=1,off=0" just the first "=" is skipped, which leaves
        // "on=1,off=0" whole for SETList::set.
        size_t start = at + key.size() + 1;  // skip the key and its "="
        // A bare "MinRange" gives start 9 with a size of 8; substr would throw std::out_of_range
        // there, so the length is tested first.
        return start < token.size() ? token.substr(start) : std::string();
    }
    return std::string();
}

// Builds the complete entry before the map sees it, so a failed add leaves the grammar as it was.
// The statuses of setValue are ignored on purpose of the contract: a descriptor that refuses its
// text reports it and falls back, and the entry is still added.
int Grammar::addOption(const std::string &name, const std::string &descriptorText, int infoType)
{
    /* Fill order matters: it is the order of the descriptors' messages. */
    static const int fillOrder[] = {PM_DESC_BYTE_STATUS, PM_DESC_CP_LIST, PM_DESC_TYPE,
                                    PM_DESC_SET_LIST, PM_DESC_MIN_RANGE, PM_DESC_MAX_RANGE};
    // Declared outside the try block so that the handler can free a half-built entry; deleting
    // null is harmless when the failure comes before the allocation.
    GrammarInfo *info = nullptr;
    try {
        std::unique_ptr<TextList> tokens = BaseClass::split(descriptorText, ";");
        if (infos.find(name) != infos.end()) {
            std::string typeName = descriptorValue(*tokens, PM_DESC_TYPE);
            MsgLog::getInstance()->log(PM_ST_TYPE_EXISTS, PM_SEV_INTERNAL, PM_MSG_TYPE_IN_GRAMMAR, 1,
                                       KSMRES_STRING, typeName.c_str());
            return PM_ST_TYPE_EXISTS;
        }
        info = new GrammarInfo();
        info->setName(name);
        info->setInfoType(infoType);
        OptionDescriptors *set = info->getDescriptors();
        for (int index : fillOrder)
            set->setValue(descriptorValue(*tokens, index), index);

        // OptionType::get returns the IType pointer itself as void *, so the cast must name
        // exactly IType. It is null when the type name was unknown, and the bounds below are then
        // skipped.
        IType *type = static_cast<IType *>(set->getValue(PM_DESC_TYPE));
        // The text is tested, not the stored bound, because MinRange holds INT32_MIN both for no
        // text and for a refused one. Without a text the type keeps the range it was created with.
        if (!descriptorValue(*tokens, PM_DESC_MIN_RANGE).empty() && type) {
            const int32_t *bound = static_cast<const int32_t *>(set->getValue(PM_DESC_MIN_RANGE));
            if (bound)
                type->setMinRange(static_cast<long double>(*bound));
        }
        if (!descriptorValue(*tokens, PM_DESC_MAX_RANGE).empty() && type) {
            const int32_t *bound = static_cast<const int32_t *>(set->getValue(PM_DESC_MAX_RANGE));
            if (bound)
                type->setMaxRange(static_cast<long double>(*bound));
        }
        // Ownership passes to the map here. If the insertion itself throws, the map is unchanged
        // and the handler still owns info.
        infos[name] = info;
        return PM_ST_OK;
    } catch (const std::bad_alloc &) {
        delete info;
        MsgLog::getInstance()->log(PM_ST_NO_MEMORY, PM_SEV_ERROR, PM_MSG_NOT_ENOUGH_MEMORY, 0);
        return PM_ST_NO_MEMORY;
    }
}

// With the table "on=1,off=0", "ON" resolves to "1", "1" stays "1", and "2" is refused with "off,
// on" as the accepted values. Aliases are tried before values, so a text that is both is taken as
// the alias.
int Grammar::resolveSetValue(GrammarInfo *info, const std::string &text, std::string &resolved)
{
    const SetTable *table = info ? info->getDescriptors()->getSetTable() : nullptr;
    if (!table || table->empty()) {
        resolved = text;
        return PM_ST_VALID;
    }
    auto alias = table->find(text);
    if (alias != table->end()) {
        resolved = alias->second;
        return PM_ST_VALID;
    }
    std::string accepted;
    // The loop does two jobs: it looks for a matching value and meanwhile collects the aliases for
    // the message, which is used just when no value matches.
    for (const auto &entry : *table) {
        if (strcasecmp(entry.second.c_str(), text.c_str()) == 0) {
            resolved = entry.second;
            return PM_ST_VALID;
        }
        if (entry.first.empty() || entry.first[0] != '#')
            accepted += entry.first + ", ";
    }
    // Drops the last ", ". The guard matters when each alias starts with "#": the list is then
    // empty and size() - 2 would wrap around.
    if (!accepted.empty())
        accepted.resize(accepted.size() - 2);
    MsgLog::getInstance()->log(PM_ST_OUT_OF_RANGE, PM_SEV_ERROR, PM_MSG_ACCEPTED_VALUES, 1,
                               KSMRES_STRING, accepted.c_str());
    resolved.clear();
    return PM_ST_OUT_OF_RANGE;
}

namespace {

/* The entry's value type, or null after 100315. */
IType *entry_type(GrammarInfo *info)
{
    IType *type = info->getDescriptors()->getType();
    if (!type)
        MsgLog::getInstance()->log(PM_ST_TYPE_MISSING, PM_SEV_INTERNAL, PM_MSG_NO_VALIDATION, 1,
                                   KSMRES_STRING, info->getNameText());
    return type;
}

/* The first steps of convertValue and validateValue for info (null: unknown name):
 * its value type into *type and text with SET aliases resolved into resolved. Returns
 * 22; 0 without an entry or a type; the SET table's refusal. */
int prepare_value(Grammar &grammar, GrammarInfo *info, const std::string &text, IType **type,
                  std::string &resolved)
{
    // The status 0 used here differs from PM_ST_VALID (22), so callers that go on only after 22
    // never reach a null type.
    if (!info)
        return PM_ST_OK;
    *type = entry_type(info);
    if (!*type)
        return PM_ST_OK;
    return grammar.resolveSetValue(info, text, resolved);
}

}  // namespace

int Grammar::convertValue(const std::string &name, const std::string &text, void **value)
{
    IType *type = nullptr;
    std::string resolved;
    int rc = prepare_value(*this, lookup(name), text, &type, resolved);
    if (rc != PM_ST_VALID)
        return rc;
    // The type works on the resolved text, not on the caller's: with "on=1" an Integer type is
    // given "1".
    if (value)
        return type->convert(resolved, value);
    /* No place for the result: convert anyway for the status, keep nothing. */
    void *scratch = nullptr;
    rc = type->convert(resolved, &scratch);
    // The value must go back to the type that allocated it. It is released whatever the status,
    // since a value may be present even after a refusal.
    if (scratch)
        type->deallocate(scratch);
    return rc;
}

int Grammar::validateValue(const std::string &name, const std::string &text)
{
    IType *type = nullptr;
    std::string resolved;
    int rc = prepare_value(*this, lookup(name), text, &type, resolved);
    if (rc != PM_ST_VALID)
        return rc;
    return type->validate(resolved);
}

namespace {

/* The answer of a status-bit check for info (null: not in the grammar): status after
 * reporting id (severity, the option's name) when its bits hold bit, else 22. */
int report_status_bit(GrammarInfo *info, int bit, int status, int severity, unsigned int id)
{
    if (!info)
        return PM_ST_NOT_IN_GRAMMAR;
    // The bits are independent: a ByteStatus of 9 (8 + 1) answers both the deprecated and the
    // obsolete check. An entry without a ByteStatus text holds 4 and passes both.
    if (!(info->getDescriptors()->getStatusBits() & bit))
        return PM_ST_VALID;
    MsgLog::getInstance()->log(status, severity, id, 1, KSMRES_STRING, info->getNameText());
    return status;
}

}  // namespace

int Grammar::checkDeprecated(const std::string &name)
{
    return report_status_bit(lookup(name), PM_BIT_DEPRECATED, PM_ST_DEPRECATED, PM_SEV_WARNING,
                             PM_MSG_OPTION_DEPRECATED);
}

int Grammar::checkObsolete(const std::string &name)
{
    return report_status_bit(lookup(name), PM_BIT_OBSOLETE, PM_ST_OBSOLETE, PM_SEV_ERROR,
                             PM_MSG_OPTION_OBSOLETE);
}

// Does not go through report_status_bit because that helper logs each hit, while this check must
// stay silent for a known name.
int Grammar::checkStatusBit4(const std::string &name)
{
    GrammarInfo *info = lookup(name);
    if (!info)
        return PM_ST_NOT_IN_GRAMMAR;
    if (info->getDescriptors()->getStatusBits() & PM_BIT_NO_STATUS)
        return PM_ST_STATUS_BIT4;
    return PM_ST_VALID;
}
