/* Policy: answers which option container holds the value of a named option, from the
 * top level of a registered parsed tree and the caller's built-in defaults. */
#ifndef CONFIG_LIBRARY_POLICY_H
#define CONFIG_LIBRARY_POLICY_H

#include <string>

#include "config/library/config_files.h"
#include "config/library/containers.h"
#include "config/library/counter.h"
#include "config/library/grammar.h"
#include "config/types/base_class.h"

/* Look-ups rebuild the effective option set each time, so an answer always reflects
 * the current tree. No lock: one thread at a time. */
class Policy : public BaseClass, private Counter<Policy> {
public:
    /* The effective option set: name (ignoring case) to container; refers to the
     * containers and owns none. */
    class GroupInfo : public BaseClass, private Counter<GroupInfo> {
    public:
        GroupInfo();
        ~GroupInfo() override;
        GroupInfo(const GroupInfo &) = delete;
        GroupInfo &operator=(const GroupInfo &) = delete;

        /* Empties the map, then copies every entry of options. */
        void assign(const OptionMap &options);
        /* Stores option under its name, replacing an entry of that name (ignoring
         * case). A null option is ignored. */
        void addOption(ContainerOpt *option);
        OptionMap &getOptions() { return options; }
        /* Empties the map and takes options in its place. */
        void setOptions(const OptionMap &newOptions) { options = newOptions; }

    private:
        OptionMap options;
    };

    Policy();
    /* Deletes the own default set and the group; touches no tree and no value. */
    ~Policy() override;
    Policy(const Policy &) = delete;
    Policy &operator=(const Policy &) = delete;

    /* Only stored; the grammar stays the caller's. */
    void setGrammar(Grammar *newGrammar) { grammar = newGrammar; }
    Grammar *getGrammar() const { return grammar; }

    /* Takes the root registered for path in ConfigFileManager; null when the path
     * is not registered (only defaults are found then). */
    void setConfTree(const std::string &path);
    ConfigNode *getConfTree() const { return tree; }

    /* Adds a container (same name, same value pointer) for each entry of defaults
     * to the own default set; a name already present is kept with its first value
     * (100311, status 9). The values stay the caller's. A null set is ignored. */
    void setDefaults(DefaultOpt *defaults);

    /* Rebuilds the effective set: the own defaults, then each option container
     * (kind 1) among the root's direct children in order, a later one replacing an
     * earlier one or a default of the same name. Returns the new group, owned by the
     * policy and valid until the next look-up; null when memory is short. */
    GroupInfo *buildGroup();

    /* buildGroup(), then the group's map (valid until the next look-up); null when
     * memory is short. */
    OptionMap *getOptions();

    /* The container of name (ignoring case) in the set buildGroup() would build, or
     * null; found without building it, so the last group stays as it was. */
    ContainerOpt *findOption(const std::string &name);

private:
    ConfigNode *tree;
    Grammar *grammar;
    DefaultOpt *defaults;  /* owned */
    GroupInfo *group;      /* owned */
    ConfigNode *root;      /* root seen by the last look-up */
};

#endif
