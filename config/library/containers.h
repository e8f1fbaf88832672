/* Containers of parsed and default configuration: the root, option, action and policy
 * items, the generic Container that owns one of them, and the default-option set. */
#ifndef CONFIG_LIBRARY_CONTAINERS_H
#define CONFIG_LIBRARY_CONTAINERS_H

#include <map>
#include <memory>
#include <string>

#include "config/library/counter.h"
#include "config/types/base_class.h"

/* Catalogue messages of the containers. */
enum PmContainerMessage : unsigned int {
    PM_MSG_UNKNOWN_CONTAINER = 100310,  /* "Unknown container type {1}." */
    PM_MSG_DEFAULT_EXISTS = 100311,     /* "Default option already added, using old one." */
    PM_MSG_OPTION_NOT_FOUND = 100312    /* "Option not found {1}." */
};

/* Kinds of a Container's item. */
enum PmContainerKind {
    PM_KIND_POLICY = 0,   /* ContainerPol */
    PM_KIND_OPTION = 1,   /* ContainerOpt */
    PM_KIND_ACTION = 2,   /* ContainerAct */
    PM_KIND_CONTEXT = 3,  /* ContainerOpt */
    PM_KIND_ROOT = 4,     /* ContainerRoot */
    PM_KIND_NONE = 5      /* no item, or a refused kind */
};

/* The root of a parsed tree; its name is always "ROOT". */
class ContainerRoot : public BaseClass, private Counter<ContainerRoot> {
public:
    ContainerRoot();
    ~ContainerRoot() override;
    ContainerRoot(const ContainerRoot &) = delete;
    ContainerRoot &operator=(const ContainerRoot &) = delete;

    std::string getName() const { return name; }

private:
    std::string name;
};

/* An option or context-information entry: a name and a binary value that the
 * container does not own (whoever stored it frees it through the option's type). */
class ContainerOpt : public BaseClass, private Counter<ContainerOpt> {
public:
    ContainerOpt();
    ContainerOpt(const std::string &name, void *value);
    ~ContainerOpt() override;
    ContainerOpt(const ContainerOpt &) = delete;
    ContainerOpt &operator=(const ContainerOpt &) = delete;

    std::string getName() const { return name; }
    /* The name as a C text owned by the container, valid while it lives. */
    const char *getNameText() const { return name.c_str(); }
    void *getValue() const { return value; }
    /* Replaces the pointer; the old value is not freed. */
    void setValue(void *newValue) { value = newValue; }

private:
    std::string name;
    void *value;
};

/* An action: a name and its value texts (owned). */
class ContainerAct : public BaseClass, private Counter<ContainerAct> {
public:
    /* Empty name, no values. */
    ContainerAct();
    /* The values are BaseClass::split of valuesText at ","; an empty text gives one
     * empty value. */
    ContainerAct(const std::string &name, const std::string &valuesText);
    ~ContainerAct() override;
    ContainerAct(const ContainerAct &) = delete;
    ContainerAct &operator=(const ContainerAct &) = delete;

    std::string getName() const { return name; }
    const char *getNameText() const { return name.c_str(); }
    /* The owned list, never null. */
    TextList *getValues() const { return values.get(); }

private:
    std::string name;
    std::unique_ptr<TextList> values;
};

/* A policy: a name and its condition as postfix terms (owned, possibly absent). */
class ContainerPol : public BaseClass, private Counter<ContainerPol> {
public:
    /* No terms, empty name. */
    ContainerPol();
    /* Takes the term list over (null allowed). */
    ContainerPol(std::unique_ptr<ConditionTermList> terms, const std::string &name);
    ~ContainerPol() override;
    ContainerPol(const ContainerPol &) = delete;
    ContainerPol &operator=(const ContainerPol &) = delete;

    std::string getName() const { return name; }
    const char *getNameText() const { return name.c_str(); }
    /* The owned list, or null. */
    ConditionTermList *getTerms() const { return terms.get(); }

    /* The condition as fully parenthesised infix text without blanks, e.g.
     * "(((a==1)&&(b!=2))||(c>=5))". An empty or absent list, or an && / || without
     * two operands before it, reports 100320 (status 14, severity 4) with the text
     * built so far and returns that text. */
    std::string getConditionText() const;

private:
    std::unique_ptr<ConditionTermList> terms;
    std::string name;
};

/* A node's content: owns exactly one item and records its kind. Never copied. */
class Container : public BaseClass, private Counter<Container> {
public:
    /* No item, kind 5. */
    Container();
    /* Stores item and kind; a kind outside 0..4 is reported (100310, status 7,
     * severity 4) and becomes 5: the item is then kept but not owned. */
    Container(void *item, int kind);
    /* Deletes the item when the kind is 0..4. */
    ~Container() override;
    Container(const Container &) = delete;
    Container &operator=(const Container &) = delete;

    int getKind() const { return kind; }
    void *getItem() const { return item; }

    /* Typed views of the item: null unless the kind matches (setOption / setContext
     * for getOption). */
    ContainerRoot *getRoot() const;
    ContainerOpt *getOption() const;
    ContainerAct *getAction() const;
    ContainerPol *getPolicy() const;

    /* Setters: each destroys the previous item (if owned), stores a new one and its
     * kind, and returns this container. When memory is short the item is null while
     * the kind is still set. */
    Container *setRoot();
    Container *setPolicy(std::unique_ptr<ConditionTermList> terms, const std::string &name);
    Container *setContext(const std::string &name, void *value);
    Container *setOption(const std::string &name, void *value);
    Container *setAction(const std::string &name, const std::string &valuesText);

private:
    void releaseItem();
    Container *store(void *newItem, int newKind);

    void *item;
    int kind;
};

/* Name-keyed maps, keys ordered and compared as strcasecmp does. Their containers
 * belong to whoever filled the map. */
typedef std::map<std::string, ContainerOpt *, NameLess> OptionMap;
typedef std::map<std::string, ContainerAct *, NameLess> ActionMap;

/* The built-in default of each option. Owns its option containers, not their values
 * (the owner frees those through the option's type before deleting the set). */
class DefaultOpt : public BaseClass, private Counter<DefaultOpt> {
public:
    DefaultOpt();
    ~DefaultOpt() override;
    DefaultOpt(const DefaultOpt &) = delete;
    DefaultOpt &operator=(const DefaultOpt &) = delete;

    /* Stores a new ContainerOpt (name, value). Returns 0; 9 after 100311 (status 9,
     * severity 4) when the name is present ignoring case: the old entry stays and
     * value stays the caller's; 25 after 100012 (status 25) when memory is short. */
    int addOption(const std::string &name, void *value);

    /* The container of name (ignoring case), or null; a miss with report set reports
     * 100312 (status 65535, severity 4) with the name. */
    ContainerOpt *findOption(const std::string &name, bool report);

    /* A copy of the map (name order, ignoring case) sharing the containers, which
     * stay owned by this set. */
    OptionMap getOptions() const { return options; }
    /* The map itself, for reading without a copy. */
    const OptionMap &optionMap() const { return options; }

    /* Number of entries, without copying. */
    int count() const { return static_cast<int>(options.size()); }

private:
    OptionMap options;
    OptionMap::iterator cursor;
};

#endif
