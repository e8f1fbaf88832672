/* The grammar: the catalogue of option, context and action names with each entry's
 * descriptor set, and the conversions and checks made through it. */
#ifndef CONFIG_LIBRARY_GRAMMAR_H
#define CONFIG_LIBRARY_GRAMMAR_H

#include <map>
#include <string>

#include "config/library/context_conditions.h"
#include "config/library/counter.h"
#include "config/library/option_descriptors.h"
#include "config/types/base_class.h"
#include "config/types/itype.h"

/* Catalogue messages of the grammar. */
enum PmGrammarMessage : unsigned int {
    /* "Option {1} is deprecated and will be removed from configuration file in the
     * future." */
    PM_MSG_OPTION_DEPRECATED = 100004,
    PM_MSG_ACCEPTED_VALUES = 100061,  /* "Accepted values are {1}." */
    /* "Option {1} is obsolete and must be removed from the config file. Please consult
     * the manual for more information." */
    PM_MSG_OPTION_OBSOLETE = 100069,
    PM_MSG_NO_GRAMMAR = 100301,       /* "Parsing without grammar, use setGrammar method." */
    /* "Data type {1} is not added to grammar, type already in grammar." */
    PM_MSG_TYPE_IN_GRAMMAR = 100314,
    /* "Option or context information {1} missing validation function (check template
     * file or data type)." */
    PM_MSG_NO_VALIDATION = 100315,
    /* "Option {1} not found in the grammar (check template file or data type)." */
    PM_MSG_NOT_IN_GRAMMAR = 100316
};

/* Result of Grammar::checkStatusBit4 for an entry whose status bits hold 4. */
enum { PM_ST_STATUS_BIT4 = 52 };

/* Info types of a grammar entry. */
enum PmInfoType {
    PM_INFO_UNSPECIFIED = 0,
    PM_INFO_OPTION = 1,   /* set by the parser when the file assigns the option */
    PM_INFO_CONTEXT = 2,
    PM_INFO_ACTION = 3
};

/* The grammar's version after construction; 1003 and above switch the parser's
 * deprecated and obsolete checks on. */
enum { PM_GRAMMAR_VERSION_DEFAULT = 1000, PM_GRAMMAR_VERSION_CHECKS = 1003 };

/* One grammar entry: name, info type and an owned descriptor set. */
class GrammarInfo : public BaseClass, private Counter<GrammarInfo> {
public:
    /* Empty name, info type 0, a new descriptor set (throws std::bad_alloc when memory
     * is short). */
    GrammarInfo();
    ~GrammarInfo() override;
    GrammarInfo(const GrammarInfo &) = delete;
    GrammarInfo &operator=(const GrammarInfo &) = delete;

    std::string getName() const { return name; }
    /* The name as a C text owned by the entry, valid until the name changes. */
    const char *getNameText() const { return name.c_str(); }
    void setName(const std::string &newName) { name = newName; }

    int getInfoType() const { return infoType; }
    void setInfoType(int type) { infoType = type; }

    /* The owned descriptor set, never null. */
    OptionDescriptors *getDescriptors() const { return descriptors; }

private:
    std::string name;
    int infoType;
    OptionDescriptors *descriptors;
};

/* Entries by name, ordered and compared as strcasecmp does; the grammar owns them. */
typedef std::map<std::string, GrammarInfo *, NameLess> GrammarInfoMap;

/* Built once by one thread, then read by the parser, the dump and the policy; one
 * thread at a time. Statuses: 22 success for conversions and checks, 0 for adding. */
class Grammar : public BaseClass, private Counter<Grammar> {
public:
    Grammar();
    ~Grammar() override;
    Grammar(const Grammar &) = delete;
    Grammar &operator=(const Grammar &) = delete;

    void setVersion(int newVersion) { version = newVersion; }
    int getVersion() const { return version; }

    /* Every entry in case-insensitive name order (the dump's order). */
    const GrammarInfoMap &getInfos() const { return infos; }

    /* The entry of name, ignoring case, or null after 100316 (status 12, severity 4);
     * null after 100301 (status 1, severity 4) when no grammar is alive. */
    GrammarInfo *getInfo(const std::string &name);

    /* Adds an entry named name of infoType from a descriptor text ("Type=Integer;
     * ByteStatus=0;MinRange=1;MaxRange=10;SETList=on=1,off=0;CPList=\"a,b\"").
     * Returns 0; 11 after 100314 (status 11, severity 4, the new Type value) when the
     * name is present (ignoring case), the old entry unchanged; 25 after 100012 when
     * memory is short. A rejected descriptor value does not fail the add. */
    int addOption(const std::string &name, const std::string &descriptorText, int infoType);

    /* Resolves SET aliases, then converts with the entry's type into *value (the
     * type allocates a new value when *value is null; it belongs to the caller, freed
     * through the same type). Returns the type's status (22 success), 24 for a value
     * outside the SET table, 0 for an unknown name (after 100316) or an entry without
     * type (after 100315, status 10, severity 4). */
    int convertValue(const std::string &name, const std::string &text, void **value);

    /* As convertValue with the type's validate; keeps no value. */
    int validateValue(const std::string &name, const std::string &text);

    /* Resolves text against info's SET table into resolved: without a table (or an
     * empty one) text itself; an alias (ignoring case) gives its value; a value
     * (ignoring case) gives itself in the table's spelling; 22 in these cases. Else
     * resolved is empty and 24 after 100061 (status 24, severity 1) listing the
     * aliases not starting with "#" in table order, joined by ", ". */
    int resolveSetValue(GrammarInfo *info, const std::string &text, std::string &resolved);

    /* The value of the key of index in split descriptor tokens: the rest of the
     * first token that starts with the key, after the key and one more character;
     * empty when no token does. Index 7 or above: empty after 100353 (status 8). */
    std::string descriptorValue(const TextList &tokens, int index);

    /* Status bit checks. Unknown name: 12. checkDeprecated: bit 1 gives 53 after
     * 100004 (status 53, severity 2); checkObsolete: bit 8 gives 55 after 100069
     * (status 55, severity 1); checkStatusBit4: bit 4 gives 52 silently. Else 22.
     * The messages name the entry as the grammar spells it. */
    int checkDeprecated(const std::string &name);
    int checkObsolete(const std::string &name);
    int checkStatusBit4(const std::string &name);

    /* Context conditions (context_conditions.cpp). */

    /* Whether "name op value" is a well-formed comparison: 22; 12 after 100319
     * (unknown name); 10 after 100318 (no type); 28 after 100367 (the type does not
     * support op); otherwise the type's validate status, after 100006 when not 22. */
    int checkContext(const std::string &name, const std::string &value, const std::string &op);

    /* Compares the callback's current value of name (left) with value by op through
     * the entry's type. False after 100319 (unknown), 100318 (no type) or 100317
     * (status 13, no callback), and when the comparison does not hold. */
    bool evaluateComparison(const std::string &name, int op, const std::string &value,
                            pm_context_callback callback, void *context);

    /* Evaluates a postfix condition: 7 (&&) and 8 (||) combine the two results before
     * them, other codes are comparisons (a failing comparison counts as false). An
     * empty or null list, an operator without two results before it, or more than one
     * result left at the end answers false. */
    bool evaluateCondition(const ConditionTermList *items, pm_context_callback callback,
                           void *context);

private:
    /* The entry of name, null when absent or when no entry is alive; reports as
     * getInfo does. */
    GrammarInfo *lookup(const std::string &name);

    GrammarInfoMap infos;
    int version;
};

#endif
