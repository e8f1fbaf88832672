/* C interface to descriptor sets, containers, option and action maps and policy
 * condition terms. */
#include "config/library/pm.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>
#include <utility>

#include "config/library/containers.h"
#include "config/library/option_descriptors.h"
#include "config/library/pm_private.h"

namespace {

// Gives C callers access to descriptor sets, containers, options, actions and policies through
// opaque handles. A handle is the object's own address, so a call checks it for null, casts it
// back and passes the work to the C++ object. Bodies that build texts or objects run in pm_guard,
// which turns an exception into a logged error and a fallback result. The labels below fill the
// null-handle message, as in "ContainerOpt is NULL."; the map functions borrow the option and
// action labels. Objects from a create function go back through the free function of the same
// type, since the casts check nothing.
const char LABEL_DESCRIPTORS[] = "OptionDescriptors";
const char LABEL_CONTAINER[] = "Container";
const char LABEL_ROOT[] = "ContainerRoot";
const char LABEL_OPTION[] = "ContainerOpt";
const char LABEL_ACTION[] = "ContainerAct";
const char LABEL_POLICY[] = "ContainerPol";

/* Returned for the names of null handles: callers always get a text. */
const char EMPTY_TEXT[] = "";

/* The tokens up to the terminating null pointer, as the condition parser reads them. */
TextList token_list(const char *const *tokens)
{
    // A null array gives an empty list. Only a null pointer ends the tokens, so an empty string in
    // the middle is kept as a token: {"a", "", "b", null} gives three entries.
    TextList list;
    for (size_t i = 0; tokens && tokens[i]; ++i)
        list.emplace_back(tokens[i]);
    return list;
}

// Building the list can throw, so both callers run this inside pm_guard. The result stays in a
// unique_ptr, so it is released if a later step of the same call throws.
std::unique_ptr<ConditionTermList> condition_terms(const char *const *tokens)
{
    return OperandsHelpers::checkCondition(token_list(tokens));
}

/* The container of the index-th entry in the map's order, or null. */
template <typename Map>
typename Map::mapped_type map_entry(Map *map, int index)
{
    // With three entries, 0 to 2 are valid, while -1 and 3 give null without a report.
    if (index < 0 || static_cast<size_t>(index) >= map->size())
        return nullptr;
    // The walk starts again from the first entry on each call, so an index is only meaningful
    // while the map is unchanged: an insertion or removal can shift the entries behind it.
    auto it = map->begin();
    std::advance(it, index);
    return it->second;
}

// Looks up with find rather than operator[], so a missing name gives null and adds no entry. A
// null name is looked up as the empty text. Building the key may allocate, which is why the
// callers wrap this in pm_guard but call map_entry directly.
template <typename Map>
typename Map::mapped_type map_find(Map *map, const char *name)
{
    auto it = map->find(pm_text(name));
    return it == map->end() ? nullptr : it->second;
}

/* A new zero-ended copy of text, or null. */
char *copy_text(const std::string &text)
{
    // malloc rather than new, because pm_terms_free releases the copies with free. "abc" takes 4
    // bytes, the last being the zero that c_str supplies.
    char *copy = static_cast<char *>(malloc(text.size() + 1));
    if (copy)
        memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace

extern "C" {

/* ---- descriptor sets ---- */

pm_descriptors *pm_descriptors_create(void)
{
    // A plain new never returns null but throws, so a null handle from here means that creation
    // failed and the guard has logged it. The other create functions work the same way.
    return pm_guard<pm_descriptors *>(nullptr, [] {
        return pm_cast<pm_descriptors>(new OptionDescriptors());
    });
}

// Unlike the C function free, this logs a null handle instead of ignoring it. The other free
// functions for objects do the same.
void pm_descriptors_free(pm_descriptors *set)
{
    if (!set) {
        pm_report_null(LABEL_DESCRIPTORS, PM_ST_NULL_VALUE);
        return;
    }
    delete pm_cast<OptionDescriptors>(set);
}

int pm_descriptors_set(pm_descriptors *set, const char *text, int index)
{
    if (!set) {
        pm_report_null(LABEL_DESCRIPTORS, PM_ST_NULL_VALUE);
        return PM_ST_NULL_HANDLE;
    }
    // The result is setValue's own status, or PM_ST_NO_MEMORY when anything in the body throws,
    // including the conversion of text. A null text is stored under the index as an empty one
    // would be.
    return pm_guard<int>(PM_ST_NO_MEMORY, [&] {
        return pm_cast<OptionDescriptors>(set)->setValue(pm_text(text), index);
    });
}

// Null is the answer both for a null set and for an exception; the log tells them apart.
void *pm_descriptors_get(pm_descriptors *set, int index)
{
    if (!set) {
        pm_report_null(LABEL_DESCRIPTORS, PM_ST_NULL_VALUE);
        return nullptr;
    }
    return pm_guard<void *>(nullptr,
                            [&] { return pm_cast<OptionDescriptors>(set)->getValue(index); });
}

/* ---- containers ---- */

pm_container *pm_container_create(void)
{
    return pm_guard<pm_container *>(nullptr,
                                    [] { return pm_cast<pm_container>(new Container()); });
}

void pm_container_free(pm_container *container)
{
    if (!container) {
        pm_report_null(LABEL_CONTAINER, PM_ST_NULL_HANDLE);
        return;
    }
    delete pm_cast<Container>(container);
}

// The kind and the null-handle status share one return value, so a caller that may hold a null
// handle has to test it first.
int pm_container_get_kind(pm_container *container)
{
    if (!container) {
        pm_report_null(LABEL_CONTAINER, PM_ST_NULL_HANDLE);
        return PM_ST_NULL_HANDLE;
    }
    return pm_cast<Container>(container)->getKind();
}

void *pm_container_get_item(pm_container *container)
{
    if (!container) {
        pm_report_null(LABEL_CONTAINER, PM_ST_NULL_HANDLE);
        return nullptr;
    }
    return pm_cast<Container>(container)->getItem();
}

// Hands back the container that setRoot returns. Null means a null handle or an exception, and
// both have been logged by then.
pm_container *pm_container_set_root(pm_container *container)
{
    if (!container) {
        pm_report_null(LABEL_CONTAINER, PM_ST_NULL_HANDLE);
        return nullptr;
    }
    return pm_guard<pm_container *>(nullptr, [&] {
        return pm_cast<pm_container>(pm_cast<Container>(container)->setRoot());
    });
}

pm_container *pm_container_set_option(pm_container *container, const char *name, void *value)
{
    if (!container) {
        pm_report_null(LABEL_CONTAINER, PM_ST_NULL_HANDLE);
        return nullptr;
    }
    return pm_guard<pm_container *>(nullptr, [&] {
        return pm_cast<pm_container>(
            pm_cast<Container>(container)->setOption(pm_text(name), value));
    });
}

// The values arrive as one text, not as an array like the policy tokens, and are passed on whole.
// A null name or null values become the empty text.
pm_container *pm_container_set_action(pm_container *container, const char *name,
                                      const char *values)
{
    if (!container) {
        pm_report_null(LABEL_CONTAINER, PM_ST_NULL_HANDLE);
        return nullptr;
    }
    return pm_guard<pm_container *>(nullptr, [&] {
        return pm_cast<pm_container>(
            pm_cast<Container>(container)->setAction(pm_text(name), pm_text(values)));
    });
}

// The tokens must end with a null pointer, as token_list has no other way to find the end. Parsing
// happens inside the guard together with setPolicy, so a failure in either yields null.
pm_container *pm_container_set_policy(pm_container *container, const char *const *tokens,
                                      const char *name)
{
    if (!container) {
        pm_report_null(LABEL_CONTAINER, PM_ST_NULL_HANDLE);
        return nullptr;
    }
    return pm_guard<pm_container *>(nullptr, [&] {
        return pm_cast<pm_container>(
            pm_cast<Container>(container)->setPolicy(condition_terms(tokens), pm_text(name)));
    });
}

pm_root *pm_root_create(void)
{
    return pm_guard<pm_root *>(nullptr, [] { return pm_cast<pm_root>(new ContainerRoot()); });
}

void pm_root_free(pm_root *root)
{
    if (!root) {
        pm_report_null(LABEL_ROOT, PM_ST_NULL_HANDLE);
        return;
    }
    delete pm_cast<ContainerRoot>(root);
}

/* ---- options ---- */

pm_option *pm_option_create(const char *name, void *value)
{
    return pm_guard<pm_option *>(nullptr, [&] {
        return pm_cast<pm_option>(new ContainerOpt(pm_text(name), value));
    });
}

pm_option *pm_option_create_empty(void)
{
    return pm_guard<pm_option *>(nullptr, [] { return pm_cast<pm_option>(new ContainerOpt()); });
}

void pm_option_free(pm_option *option)
{
    if (!option) {
        pm_report_null(LABEL_OPTION, PM_ST_NULL_HANDLE);
        return;
    }
    delete pm_cast<ContainerOpt>(option);
}

// The text for a null handle is a constant of this library, so callers must not free the result.
const char *pm_option_get_name(pm_option *option)
{
    if (!option) {
        pm_report_null(LABEL_OPTION, PM_ST_NULL_HANDLE);
        return EMPTY_TEXT;
    }
    return pm_cast<ContainerOpt>(option)->getNameText();
}

void *pm_option_get_value(pm_option *option)
{
    if (!option) {
        pm_report_null(LABEL_OPTION, PM_ST_NULL_HANDLE);
        return nullptr;
    }
    return pm_cast<ContainerOpt>(option)->getValue();
}

void pm_option_set_value(pm_option *option, void *value)
{
    if (!option) {
        pm_report_null(LABEL_OPTION, PM_ST_NULL_HANDLE);
        return;
    }
    pm_cast<ContainerOpt>(option)->setValue(value);
}

/* ---- actions ---- */

pm_action *pm_action_create(const char *name, const char *values)
{
    return pm_guard<pm_action *>(nullptr, [&] {
        return pm_cast<pm_action>(new ContainerAct(pm_text(name), pm_text(values)));
    });
}

pm_action *pm_action_create_empty(void)
{
    return pm_guard<pm_action *>(nullptr, [] { return pm_cast<pm_action>(new ContainerAct()); });
}

void pm_action_free(pm_action *action)
{
    if (!action) {
        pm_report_null(LABEL_ACTION, PM_ST_NULL_HANDLE);
        return;
    }
    delete pm_cast<ContainerAct>(action);
}

const char *pm_action_get_name(pm_action *action)
{
    if (!action) {
        pm_report_null(LABEL_ACTION, PM_ST_NULL_HANDLE);
        return EMPTY_TEXT;
    }
    return pm_cast<ContainerAct>(action)->getNameText();
}

// A null handle counts as 0 values, so a loop from 0 to the count simply does nothing.
int pm_action_count_values(pm_action *action)
{
    if (!action) {
        pm_report_null(LABEL_ACTION, PM_ST_NULL_HANDLE);
        return 0;
    }
    return static_cast<int>(pm_cast<ContainerAct>(action)->getValues()->size());
}

const char *pm_action_get_value(pm_action *action, unsigned int index)
{
    if (!action) {
        pm_report_null(LABEL_ACTION, PM_ST_NULL_HANDLE);
        return EMPTY_TEXT;
    }
    const TextList *values = pm_cast<ContainerAct>(action)->getValues();
    // The index is unsigned, so a -1 passed from C arrives as a very large number and is caught by
    // this one comparison. With two values, 0 and 1 are valid; 2 logs the index message and gives
    // the empty text.
    if (index >= values->size()) {
        MsgLog::getInstance()->log(PM_ST_BAD_INDEX, PM_SEV_INTERNAL, PM_MSG_INDEX_OUT_OF_BOUND, 0);
        return EMPTY_TEXT;
    }
    // Points into the action's own list, not at a copy: it must not be freed and ends with the
    // string it belongs to.
    return (*values)[index].c_str();
}

/* ---- policies ---- */

pm_policy *pm_policy_create(const char *const *tokens, const char *name)
{
    return pm_guard<pm_policy *>(nullptr, [&] {
        return pm_cast<pm_policy>(new ContainerPol(condition_terms(tokens), pm_text(name)));
    });
}

pm_policy *pm_policy_create_empty(void)
{
    return pm_guard<pm_policy *>(nullptr, [] { return pm_cast<pm_policy>(new ContainerPol()); });
}

void pm_policy_free(pm_policy *policy)
{
    if (!policy) {
        pm_report_null(LABEL_POLICY, PM_ST_NULL_HANDLE);
        return;
    }
    delete pm_cast<ContainerPol>(policy);
}

const char *pm_policy_get_name(pm_policy *policy)
{
    if (!policy) {
        pm_report_null(LABEL_POLICY, PM_ST_NULL_HANDLE);
        return EMPTY_TEXT;
    }
    return pm_cast<ContainerPol>(policy)->getNameText();
}

// Flattens the policy's terms into an array of separately allocated strings, three per term in the
// order left, right, operator. The caller owns the array and the strings and returns them through
// pm_terms_free with the count given here. Check the status before using the count, which is set
// before the copying starts.
int pm_policy_get_terms(pm_policy *policy, char ***terms, int *count)
{
    if (!policy || !terms || !count) {
        pm_report_null(LABEL_POLICY, PM_ST_NULL_HANDLE);
        return PM_ST_NULL_HANDLE;
    }
    const ConditionTermList *list = pm_cast<ContainerPol>(policy)->getTerms();
    // Without a term list the call returns 0 and leaves both outputs as they were, so callers
    // should set terms to null and count to 0 beforehand.
    if (!list)
        return 0;
    // Counts strings, not terms: two terms give 6, with the second term at positions 3 to 5. The
    // array then has 7 slots, and calloc leaves the last one null.
    int n = static_cast<int>(list->size()) * 3;
    *count = n;
    /* One slot more than needed so that an empty list still gets an array. */
    char **array = static_cast<char **>(calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
    *terms = array;
    if (!array)
        return PM_ST_NO_MEMORY;
    // Number of strings copied so far, which is exactly what has to be released if a later copy
    // fails.
    int filled = 0;
    for (const ConditionTerm &term : *list) {
        // Copying the texts may throw, so it happens under the guard and the outcome comes back as
        // a flag. An exception leaving the loop would skip the cleanup below and lose the array.
        std::string texts[3];
        bool ok = pm_guard<bool>(false, [&] {
            texts[0] = term.left;
            texts[1] = term.right;
            texts[2] = OperandsHelpers::operatorToString(term.op);
            return true;
        });
        for (int k = 0; ok && k < 3; ++k) {
            array[filled] = copy_text(texts[k]);
            ok = array[filled] != nullptr;
            // Advances only after a successful copy. If the last string of the second term fails,
            // filled is 5 and the cleanup frees positions 0 to 4.
            if (ok)
                ++filled;
        }
        if (!ok) {
            // Also sets the caller's pointer to null, so a failed call leaves no partial array
            // behind.
            pm_terms_free(terms, filled);
            return PM_ST_NO_MEMORY;
        }
    }
    return 0;
}

// The count is the number of strings from pm_policy_get_terms, not the number of terms; a smaller
// one would leak strings and a larger one would read past the array. Since the pointer is reset to
// null, a second call through the same variable returns at once.
void pm_terms_free(char ***terms, int count)
{
    if (!terms || !*terms)
        return;
    for (int i = 0; i < count; ++i)
        free((*terms)[i]);
    free(*terms);
    *terms = nullptr;
}

/* ---- option and action maps ---- */

int pm_optionmap_count(pm_optionmap *map)
{
    if (!map) {
        pm_report_null(LABEL_OPTION, PM_ST_NULL_HANDLE);
        return 0;
    }
    return static_cast<int>(pm_cast<OptionMap>(map)->size());
}

// Returns the pointer stored in the map, not a copy. The map still refers to the option, so
// freeing it through this handle would leave a dangling entry.
pm_option *pm_optionmap_get(pm_optionmap *map, int index)
{
    if (!map) {
        pm_report_null(LABEL_OPTION, PM_ST_NULL_HANDLE);
        return nullptr;
    }
    return pm_cast<pm_option>(map_entry(pm_cast<OptionMap>(map), index));
}

pm_option *pm_optionmap_find(pm_optionmap *map, const char *name)
{
    if (!map) {
        pm_report_null(LABEL_OPTION, PM_ST_NULL_HANDLE);
        return nullptr;
    }
    // A name that is not in the map gives null without a log entry, unlike a null map or an
    // exception.
    return pm_guard<pm_option *>(nullptr, [&] {
        return pm_cast<pm_option>(map_find(pm_cast<OptionMap>(map), name));
    });
}

int pm_actionmap_count(pm_actionmap *map)
{
    if (!map) {
        pm_report_null(LABEL_ACTION, PM_ST_NULL_HANDLE);
        return 0;
    }
    return static_cast<int>(pm_cast<ActionMap>(map)->size());
}

// Meant for loops from 0 to pm_actionmap_count. An index outside that range gives null silently,
// and the action returned is the one the map holds.
pm_action *pm_actionmap_get(pm_actionmap *map, int index)
{
    if (!map) {
        pm_report_null(LABEL_ACTION, PM_ST_NULL_HANDLE);
        return nullptr;
    }
    return pm_cast<pm_action>(map_entry(pm_cast<ActionMap>(map), index));
}

// Shares map_find with the option lookup, so a null name searches for the empty text and a miss
// leaves the map unchanged.
pm_action *pm_actionmap_find(pm_actionmap *map, const char *name)
{
    if (!map) {
        pm_report_null(LABEL_ACTION, PM_ST_NULL_HANDLE);
        return nullptr;
    }
    return pm_guard<pm_action *>(nullptr, [&] {
        return pm_cast<pm_action>(map_find(pm_cast<ActionMap>(map), name));
    });
}

}  // extern "C"
