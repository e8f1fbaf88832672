/* Option descriptors: the pieces of a grammar entry's definition (value type, status
 * bits, range, SET aliases, connection points), their set and their key registry. */
#ifndef CONFIG_LIBRARY_OPTION_DESCRIPTORS_H
#define CONFIG_LIBRARY_OPTION_DESCRIPTORS_H

#include <stdint.h>

#include <map>
#include <string>

#include "config/library/counter.h"
#include "config/types/base_class.h"
#include "config/types/itype.h"

/* Descriptor indexes; one numbering for the whole library. */
enum PmDescriptorIndex {
    PM_DESC_TYPE = 0,           /* "Type": OptionType, get() gives the IType object */
    PM_DESC_DEFAULT_VALUE = 1,  /* "DefaultValue": known key, no object in a set */
    PM_DESC_BYTE_STATUS = 2,    /* "ByteStatus": get() gives an int32_t * */
    PM_DESC_MIN_RANGE = 3,      /* "MinRange": get() gives an int32_t * */
    PM_DESC_MAX_RANGE = 4,      /* "MaxRange": get() gives an int32_t * */
    PM_DESC_SET_LIST = 5,       /* "SETList": get() gives a SetTable * */
    PM_DESC_CP_LIST = 6,        /* "CPList": get() gives a TextList * */
    PM_DESC_COUNT = 7
};

/* Status bits of ByteStatus. */
enum PmStatusBit {
    PM_BIT_DEPRECATED = 1,  /* warned about by the parser; left out of the dump */
    PM_BIT_NO_DUMP = 2,     /* left out of the dump */
    PM_BIT_NO_STATUS = 4,   /* set when a descriptor text gives no ByteStatus */
    PM_BIT_OBSOLETE = 8     /* refused by the parser */
};

/* Catalogue messages of the descriptors. */
enum PmDescriptorMessage : unsigned int {
    /* "Data type {1} is not added to grammar, add type to grammar or change the
     * configuration file." */
    PM_MSG_TYPE_NOT_ADDED = 100313,
    PM_MSG_TEMPLATE_INDEX = 100353,       /* "Index for option in template is wrong." */
    PM_MSG_DESC_INDEX_UNKNOWN = 100364,   /* "The descriptor index {1} is unknown." */
    PM_MSG_DESC_INDEX_MISSING = 100365,   /* "The descriptor index {1} is not found." */
    /* "Attention the type of data will be changed to {1}, the change may cause memory
     * leaks." */
    PM_MSG_TYPE_CHANGED = 100366,
    /* "The SET alias {1} must not contain spaces or TAB characters." */
    PM_MSG_SET_ALIAS_BLANK = 100368
};

/* SET table: alias to value, aliases compared and ordered ignoring case. */
typedef std::map<std::string, std::string, NameLess> SetTable;

/* One descriptor: parses its piece of a descriptor text and keeps the result. */
class IDescriptor : public BaseClass {
public:
    IDescriptor() = default;
    ~IDescriptor() override = default;
    IDescriptor(const IDescriptor &) = delete;
    IDescriptor &operator=(const IDescriptor &) = delete;

    /* Parses text and replaces what was stored; never fails (bad texts fall back to
     * the descriptor's no-value state after a report). */
    virtual void set(const std::string &text) = 0;

    /* The stored value; its type depends on the class (see PmDescriptorIndex). The
     * descriptor keeps ownership. */
    virtual void *get() = 0;
};

/* Index 0: the entry's value type, created by name through TypesManager and owned. */
class OptionType : public IDescriptor {
public:
    OptionType();
    ~OptionType() override;

    /* Creates the type of that name (ignoring case). Unknown or empty name: the
     * registry's report, then 100313 (status 10, severity 4); the held type stays.
     * A second valid name reports 100366 (status 22, severity 4) and replaces the
     * held type, deleting the old object. */
    void set(const std::string &typeName) override;

    /* The IType object itself (not a pointer to the field), or null. */
    void *get() override;

    IType *getType() const { return type; }

private:
    IType *type;
};

/* Index 2: status bits, 4 until set. */
class ByteStatus : public IDescriptor {
public:
    ByteStatus();
    ~ByteStatus() override;
    /* Empty text: 4. Otherwise a number 0..255 (the registry's shared "Integer" type
     * converts it); anything else stores 0 after the type's own report. */
    void set(const std::string &text) override;
    void *get() override;  /* int32_t * */
    int32_t getBits() const { return bits; }

private:
    int32_t bits;
};

/* Index 3: lower bound, INT32_MIN (no bound) until set. */
class MinRange : public IDescriptor {
public:
    MinRange();
    ~MinRange() override;
    /* Empty text or a text the "Long" type refuses: INT32_MIN; else the number. */
    void set(const std::string &text) override;
    void *get() override;  /* int32_t * */
    int32_t getBound() const { return bound; }

private:
    int32_t bound;
};

/* Index 4: upper bound, INT32_MAX (no bound) until set. */
class MaxRange : public IDescriptor {
public:
    MaxRange();
    ~MaxRange() override;
    /* Empty text or a text the "Long" type refuses: INT32_MAX; else the number. */
    void set(const std::string &text) override;
    void *get() override;  /* int32_t * */
    int32_t getBound() const { return bound; }

private:
    int32_t bound;
};

/* Index 5: the SET table, empty until set. */
class SETList : public IDescriptor {
public:
    SETList();
    ~SETList() override;
    /* Builds a new table from "alias=value" items separated by ","; items are trimmed
     * of blanks and tabs; items without "=" are skipped; an alias holding a blank or a
     * tab is skipped with 100368 (status 65535, severity 2); a later alias replaces an
     * earlier one that differs only in case. */
    void set(const std::string &text) override;
    void *get() override;  /* SetTable *, never null */
    const SetTable &getTable() const { return table; }

private:
    SetTable table;
};

/* Index 6: the connection points, an empty list until set. */
class CPList : public IDescriptor {
public:
    CPList();
    ~CPList() override;
    /* Replaces the list with BaseClass::split of text at ",". */
    void set(const std::string &text) override;
    void *get() override;  /* TextList *, never null */
    const TextList &getList() const { return list; }

private:
    TextList list;
};

/* The process-wide registry of descriptor keys. Built before main() runs; read-only
 * afterwards, but lookups keep their position in the object (one thread at a time). */
class Descriptors : public BaseClass {
public:
    ~Descriptors() override;
    Descriptors(const Descriptors &) = delete;
    Descriptors &operator=(const Descriptors &) = delete;

    static Descriptors *getInstance();

    /* Registers the key of a known index 0..6; any other index reports 100364
     * (status 29, severity 4) and adds nothing. Registering twice keeps one entry. */
    void addDescriptor(int index);

    /* The key of index ("Type", "DefaultValue", ...); the empty text after 100365
     * (status 29, severity 4) for an unregistered index. */
    std::string getKey(int index);

    /* Key, "=" and the key's default text ("ByteStatus=6"); the empty text after
     * 100365 for an unregistered index. */
    std::string getDescriptorText(int index);

    static Descriptors single;

private:
    Descriptors();

    struct Entry {
        std::string key;
        std::string defaultText;
    };
    typedef std::map<int, Entry *> EntryMap;

    EntryMap entries;  /* owns the entries */
    EntryMap::iterator cursor;
};

/* The descriptor set of one grammar entry: one object per index but 1, owned. */
class OptionDescriptors : public BaseClass {
public:
    /* Creates the objects for 0, 2, 6, 3, 4, 5 in their initial states; an object
     * that cannot be allocated leaves its index empty. */
    OptionDescriptors();
    ~OptionDescriptors() override;
    OptionDescriptors(const OptionDescriptors &) = delete;
    OptionDescriptors &operator=(const OptionDescriptors &) = delete;

    /* get() of the descriptor at index; null after 100353 (status 8, severity 4) for
     * an index without one. */
    void *getValue(int index);

    /* Hands text to set() of the descriptor at index and returns 22; 8 after 100353
     * (status 8, severity 4) for an index without one. */
    int setValue(const std::string &text, int index);

    /* Typed reads that never report: the value type or null; the status bits (4 when
     * the set has no ByteStatus); the SET table or null. */
    IType *getType() const;
    int32_t getStatusBits() const;
    const SetTable *getSetTable() const;

private:
    typedef std::map<int32_t, IDescriptor *> DescriptorMap;

    IDescriptor *find(int index) const;

    DescriptorMap *descriptors;  /* owned, with every descriptor in it */
    DescriptorMap::iterator cursor;
};

#endif
