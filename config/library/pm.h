/* The configuration library's C interface: value types, descriptor sets, containers,
 * the grammar, default sets and parsed configurations behind plain C calls. */
#ifndef CONFIG_LIBRARY_PM_H
#define CONFIG_LIBRARY_PM_H

#include <stddef.h>

#include "support/ksmres.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Conventions of every function below:
 * - Handles are opaque pointers to the library's objects. A null handle (the first
 *   pointer argument) is reported as message 100343 "{1} is NULL." (severity 4) with
 *   the handle's class label as argument and the status named in the function's
 *   comment; the function then does nothing else and returns the stated result.
 * - Texts passed in are copied or only read; a null text counts as the empty text.
 * - Texts handed out as char * come from malloc and are freed by the caller with
 *   free(); texts handed out as const char * belong to the object named.
 * - Values ("binary values") are untyped pointers in the form of their value type;
 *   a value belongs to whoever obtained it and is released through a type object of
 *   its own type (pm_type_free_value).
 * - The functions on a configuration handle (pm_conf_*) first send status 0 to the
 *   status callback, so the last status the callback received is the outcome of the
 *   call, warnings included.
 * - No function takes a lock: the caller serialises all calls. No C++ exception
 *   crosses this interface; memory running out is reported as message 100012 with
 *   status 25 and the function's failure result.
 */

/* Reports: severity (1 user error, 2 warning, 4 internal error), message id and the
 * typed arguments (borrowed, valid during the call); then the status. */
#ifndef PM_CALLBACK_TYPES_DEFINED
#define PM_CALLBACK_TYPES_DEFINED
typedef void (*pm_message_callback)(int severity, unsigned int id, ksmres_args *args);
typedef void (*pm_status_callback)(int status);
#endif

/* Supplies the current value of a context information for condition evaluation, in
 * the binary form of its type, or null; context is passed through unchanged. */
#ifndef PM_CONTEXT_CALLBACK_DEFINED
#define PM_CONTEXT_CALLBACK_DEFINED
typedef const void *(*pm_context_callback)(const char *name, void *context);
#endif

typedef struct pm_type pm_type;                 /* a value type object ("IType") */
typedef struct pm_descriptors pm_descriptors;   /* an option's descriptor set */
typedef struct pm_container pm_container;       /* a tree node's content ("Container") */
typedef struct pm_root pm_root;                 /* a tree root ("ContainerRoot") */
typedef struct pm_option pm_option;             /* an option and its value ("ContainerOpt") */
typedef struct pm_action pm_action;             /* an action and its texts ("ContainerAct") */
typedef struct pm_policy pm_policy;             /* a named condition ("ContainerPol") */
typedef struct pm_optionmap pm_optionmap;       /* options by name ("ContainerOpt" map) */
typedef struct pm_actionmap pm_actionmap;       /* actions by name ("ContainerAct" map) */
typedef struct pm_grammar pm_grammar;           /* the option grammar ("Grammar") */
typedef struct pm_grammarinfo pm_grammarinfo;   /* one grammar entry ("GrammarInfo") */
typedef struct pm_defaults pm_defaults;         /* built-in defaults ("DefaultOpt") */
typedef struct pm_conf pm_conf;                 /* a parsed configuration ("Conf Structure") */

/* ==== Value types. Label "IType", status -5, unless stated. ==== */

/* A new object of the type name (ignoring case: "TimeSpan" gives "Timespan"), owned
 * by the caller; null after message 100335 (status 29) for an unknown name. */
pm_type *pm_type_create(const char *name);

/* Deletes the type object. */
void pm_type_free(pm_type *type);

/* New zero-filled storage for count values (a list type: one empty list), owned by
 * the caller; null on a null type, a negative count or when memory is short. */
void *pm_type_allocate(pm_type *type, int count);

/* Releases a value of this type; a null value is ignored. */
void pm_type_free_value(pm_type *type, void *value);

/* Converts text into *value: *value must be null (a new value is created) or a value
 * of this type (overwritten or appended to, as the type does). Returns the type's
 * result: 22 success (*value may still be null: a HostPort from the empty text has
 * no value), else 23, 24, ... with *value untouched; -5 for a null type, or for a
 * null value pointer (label "Value"). */
int pm_type_convert(pm_type *type, const char *text, void **value);

/* The type's check of text: 22 valid, 23 bad format, 24 out of range, ...; -5. */
int pm_type_validate(pm_type *type, const char *text);

/* 1 when the type compares with the operator text, 0 when not; -5. */
int pm_type_check_operand(pm_type *type, const char *op);

/* Whether value stands in relation op ("==", "!=", ">", ">=", "<", "<=", "~=",
 * ignoring case; any other text is the unknown operator 9) to the text's value:
 * 1 true, 0 false; -5. What value points to is the type's (HostPort: a value of its
 * own; DstDomain: a C text). */
int pm_type_compare(pm_type *type, const char *text, const char *op, const void *value);

/* The value rendered as option text, in a new buffer of at least 10240 bytes (longer
 * renderings get a buffer of their length plus one, never truncated); null on a null
 * type or when memory is short. */
char *pm_type_to_string(pm_type *type, const void *value);

/* The registry name / the input mask, each in a new buffer of at least 255 bytes;
 * null on a null type or when memory is short. */
char *pm_type_get_name(pm_type *type);
char *pm_type_get_input_mask(pm_type *type);

/* Sets the inclusive bound that validation enforces. 0; -5 for a null type. */
int pm_type_set_min_range(pm_type *type, long double bound);
int pm_type_set_max_range(pm_type *type, long double bound);

/* Copies a HostPort value out: *host gets a new calloc'd copy of the host text (the
 * empty text for a bare port), *port the port. 0; 25 when the copy cannot be made
 * (*host null). A null value: *host null, *port 0, label "HostPortType", status -4,
 * result -4. */
int pm_hostport_get(const void *value, char **host, int *port);

/* Bounds of a BlockCategories type object. 0; a null object, or one of another type:
 * label "BlockCategoriesType", status -4, result -4. */
int pm_blockcategories_set_min_range(pm_type *type, int bound);
int pm_blockcategories_set_max_range(pm_type *type, int bound);

/* *result = 1 when category lies in the categories the object parsed last (convert
 * or validate the text through the same object first), else 0. 0; -4 as above, also
 * for a null result pointer. */
int pm_blockcategories_contains(pm_type *type, int category, int *result);

/* Bounds of a PortList type object. 0; a null object, or one of another type: label
 * "PortListType", status -4, result -4. */
int pm_portlist_set_min_range(pm_type *type, int bound);
int pm_portlist_set_max_range(pm_type *type, int bound);

/* The number of ranges of a port-list (or block-categories) value; label
 * "Collection", status -4, result -4 for a null value. */
int pm_portlist_count(const void *value);

/* Range index of a port-list value into *first and *last. A null output pointer:
 * label "Collection", status -4, result -4. Otherwise both outputs are set to -1
 * first; a null value (no report) or an index outside 0..count-1 gives -1; else 0. */
int pm_portlist_get_range(const void *value, int index, int *first, int *last);

/* ==== Descriptor sets. Label "OptionDescriptors", status -5. ==== */

/* A new set holding its six descriptors in their initial states; null when memory
 * is short. */
pm_descriptors *pm_descriptors_create(void);

/* Deletes the set with its descriptors and its value type object. */
void pm_descriptors_free(pm_descriptors *set);

/* Parses text into the descriptor of index (0 Type, 2 ByteStatus, 3 MinRange,
 * 4 MaxRange, 5 SETList, 6 CPList). 22; 8 after message 100353 for an index without
 * descriptor; -4 for a null set (the status callback sees -5). */
int pm_descriptors_set(pm_descriptors *set, const char *text, int index);

/* The stored value of the descriptor of index, kept by the set: index 0 the value
 * type object (a pm_type *, or null), 2/3/4 an int32_t *, 5 the SET table, 6 the
 * list of texts. Null after 100353 for an index without descriptor; null. */
void *pm_descriptors_get(pm_descriptors *set, int index);

/* ==== Containers. Label "Container", status -4. ==== */

/* A new container without item (kind 5); null when memory is short. */
pm_container *pm_container_create(void);

/* Deletes the container and the item it owns. */
void pm_container_free(pm_container *container);

/* The kind: 0 policy, 1 option, 2 action, 3 context, 4 root, 5 none; -4. */
int pm_container_get_kind(pm_container *container);

/* The item (a pm_policy, pm_option, pm_action or pm_root by kind), owned by the
 * container; null. */
void *pm_container_get_item(pm_container *container);

/* Each replaces the item (deleting the old one) and returns the container; null for
 * a null container. set_option keeps the value pointer without owning it;
 * set_action splits values at ","; set_policy turns the tokens (an array ended by a
 * null pointer: operand, operand, operator; "&&" and "||" alone) into terms. */
pm_container *pm_container_set_root(pm_container *container);
pm_container *pm_container_set_option(pm_container *container, const char *name, void *value);
pm_container *pm_container_set_action(pm_container *container, const char *name,
                                      const char *values);
pm_container *pm_container_set_policy(pm_container *container, const char *const *tokens,
                                      const char *name);

/* A new root named "ROOT" / deletes it (label "ContainerRoot", status -4). */
pm_root *pm_root_create(void);
void pm_root_free(pm_root *root);

/* ==== Options. Label "ContainerOpt", status -4. ==== */

/* A new option holding a copy of name and the value pointer (not owned) / an empty
 * name and no value; null when memory is short. */
pm_option *pm_option_create(const char *name, void *value);
pm_option *pm_option_create_empty(void);

/* Deletes the option, not its value. */
void pm_option_free(pm_option *option);

/* The name, owned by the option and valid while it lives; "" for a null option. */
const char *pm_option_get_name(pm_option *option);

/* The value pointer; null. */
void *pm_option_get_value(pm_option *option);

/* Replaces the value pointer; the old value is not freed. */
void pm_option_set_value(pm_option *option, void *value);

/* ==== Actions. Label "ContainerAct", status -4. ==== */

/* A new action with a copy of name and the texts of values split at "," / an empty
 * action; null when memory is short. */
pm_action *pm_action_create(const char *name, const char *values);
pm_action *pm_action_create_empty(void);

/* Deletes the action with its texts. */
void pm_action_free(pm_action *action);

/* The name, owned by the action; "" for a null action. */
const char *pm_action_get_name(pm_action *action);

/* The number of value texts; 0 for a null action. */
int pm_action_count_values(pm_action *action);

/* The value text at index, owned by the action; "" after message 100340 "Index out
 * of bound." (status 8, severity 4) when index is not below the count; "" for a null
 * action. */
const char *pm_action_get_value(pm_action *action, unsigned int index);

/* ==== Policies. Label "ContainerPol", status -4. ==== */

/* A new policy named name whose condition is built from tokens (as
 * pm_container_set_policy) / one without terms and name; null when memory is short. */
pm_policy *pm_policy_create(const char *const *tokens, const char *name);
pm_policy *pm_policy_create_empty(void);

/* Deletes the policy with its terms. */
void pm_policy_free(pm_policy *policy);

/* The name, owned by the policy; "" for a null policy. */
const char *pm_policy_get_name(pm_policy *policy);

/* The terms as 3 x n new texts (left, right, operator text of each term in order) in
 * a new array, released with pm_terms_free. 0 (a policy without terms leaves both
 * outputs untouched); 25 when memory runs out (*terms null, nothing left
 * allocated); -4 for a null policy or a null output pointer. */
int pm_policy_get_terms(pm_policy *policy, char ***terms, int *count);

/* Frees the first count texts of *terms that are not null, then the array, and sets
 * *terms to null; a null array does nothing. */
void pm_terms_free(char ***terms, int count);

/* ==== Option and action maps (name order, ignoring case). ==== */

/* Number of entries; 0 for a null map (label "ContainerOpt" / "ContainerAct",
 * status -4). */
int pm_optionmap_count(pm_optionmap *map);
int pm_actionmap_count(pm_actionmap *map);

/* The entry at index in name order; null without report outside 0..count-1; null
 * for a null map. */
pm_option *pm_optionmap_get(pm_optionmap *map, int index);
pm_action *pm_actionmap_get(pm_actionmap *map, int index);

/* The entry of name (ignoring case); null without report when absent; null for a
 * null map. */
pm_option *pm_optionmap_find(pm_optionmap *map, const char *name);
pm_action *pm_actionmap_find(pm_actionmap *map, const char *name);

/* ==== Reports. ==== */

/* Registers the callbacks through which the library reports; either may be null.
 * Call it before any other function. */
void pm_set_log_callbacks(pm_message_callback message, pm_status_callback status);

/* ==== Default sets. Label "DefaultOpt", status -5. ==== */

/* A new empty set; null when memory is short. */
pm_defaults *pm_defaults_create(void);

/* Deletes the set and its option containers, not the values in them (free those
 * first through their types). */
void pm_defaults_free(pm_defaults *defaults);

/* Adds name with value (null allowed: no default); the value stays the caller's.
 * 0; 9 after message 100311 (status 9) when the name is present (ignoring case),
 * the old entry staying; -5 for a null set. */
int pm_defaults_add(pm_defaults *defaults, const char *name, void *value);

/* The number of entries; -4 for a null set. */
int pm_defaults_count(pm_defaults *defaults);

/* The entry at index in name order (ignoring case), owned by the set. Null after
 * message 100340 (status 8) when index is not below the count; null without report
 * for a negative index; null. */
pm_option *pm_defaults_get(pm_defaults *defaults, int index);

/* The entry of name (ignoring case); null after message 100312 when absent; null. */
pm_option *pm_defaults_find(pm_defaults *defaults, const char *name);

/* ==== Grammar. Label "Grammar", status -4; int results -4, pointers null. ==== */

/* A new grammar without entries, version 1000; null when memory is short. */
pm_grammar *pm_grammar_create(void);

/* Deletes the grammar with its entries. */
void pm_grammar_free(pm_grammar *grammar);

/* Stores the version; 1003 and above switch the parser's deprecation and
 * obsolescence checks on. */
void pm_grammar_set_version(pm_grammar *grammar, int version);

/* Adds option name from a descriptor text ("Type=Integer;CPList=\"\";ByteStatus=0;
 * MinRange=1;MaxRange=10"; keys Type, ByteStatus, MinRange, MaxRange, SETList,
 * CPList). 0, also when a descriptor value is refused; 11 after message 100314 when
 * the name is present (ignoring case), the first entry staying. add_entry also sets
 * the entry's kind: 1 option, 2 context, 3 action, anything else 0. */
int pm_grammar_add_option(pm_grammar *grammar, const char *name, const char *descriptor);
int pm_grammar_add_entry(pm_grammar *grammar, const char *name, const char *descriptor,
                         int kind);

/* The entry of name (ignoring case), owned by the grammar; null after message
 * 100316 (status 12) when absent. */
pm_grammarinfo *pm_grammar_get_info(pm_grammar *grammar, const char *name);

/* Resolves text against the option's SET aliases, then converts it with the option's
 * type into *value (null: a new value, owned by the caller and freed through the
 * option's type). The type's result, 22 success; 24 after message 100061 for a text
 * outside the SET aliases; 0 for an option not in the grammar (after 100316) or
 * without type (after 100315); -5 for a null value pointer (label "Value"). */
int pm_grammar_convert_value(pm_grammar *grammar, const char *name, const char *text,
                             void **value);

/* The same checks keeping no value: 22, the type's refusal, 0 as above. */
int pm_grammar_validate_value(pm_grammar *grammar, const char *name, const char *text);

/* Status-bit checks: 53 (after 100004) for a deprecated option, 55 (after 100069)
 * for an obsolete one, 52 (silently) for status bit 4; otherwise 22; 12 when the
 * name is not in the grammar. */
int pm_grammar_check_deprecated(pm_grammar *grammar, const char *name);
int pm_grammar_check_obsolete(pm_grammar *grammar, const char *name);
int pm_grammar_check_flag4(pm_grammar *grammar, const char *name);

/* Whether "name op value" is a well-formed context comparison: 22; 28 (100367) when
 * the type lacks the operator; the type's refusal (after 100006); 10 (100318)
 * without type; 12 (100319) when name is not in the grammar. */
int pm_grammar_check_context(pm_grammar *grammar, const char *name, const char *value,
                             const char *op);

/* Evaluates the condition of tokens (an array ended by a null pointer: operand,
 * operand, operator; "&&" and "||" alone), reading context values through callback
 * with context: 1 when it holds, 0 otherwise (a malformed condition included). */
int pm_grammar_evaluate(pm_grammar *grammar, const char *const *tokens,
                        pm_context_callback callback, void *context);

/* ==== Grammar entries. Label "GrammarInfo", status -4. ==== */

/* A new empty entry / deletes one. */
pm_grammarinfo *pm_grammarinfo_create(void);
void pm_grammarinfo_free(pm_grammarinfo *info);

/* The option name; get gives a text owned by the entry, valid until the name changes
 * ("" for a null entry). */
void pm_grammarinfo_set_name(pm_grammarinfo *info, const char *name);
const char *pm_grammarinfo_get_name(pm_grammarinfo *info);

/* The kind: 1, 2 and 3 are stored as given, anything else as 0; get gives 0 for a
 * null entry. */
void pm_grammarinfo_set_kind(pm_grammarinfo *info, int kind);
int pm_grammarinfo_get_kind(pm_grammarinfo *info);

/* The entry's descriptor set, owned by the entry (descriptor 0 is the option's type
 * object); null. */
pm_descriptors *pm_grammarinfo_get_descriptors(pm_grammarinfo *info);

/* ==== Parsed configurations. Label "Conf Structure"; each call first sends status
 * 0 to the status callback. ==== */

/* Parses the file at path against grammar into a new handle. grammar and defaults
 * (may be null) stay the caller's and must outlive the handle. The handle is
 * returned when the parse gives 0, 45 (an option repeated), 51 (no option lines),
 * 53 (a deprecated option) or, with a default set, 5 (file missing or unreadable);
 * otherwise null, after the parser's reports. The status callback tells these
 * outcomes apart. Without grammar: a handle that parsed nothing. Null after 100343
 * (status -6) when the handle cannot be allocated. */
pm_conf *pm_conf_create(const char *path, pm_grammar *grammar, pm_defaults *defaults);

/* The value of option name (ignoring case): from the file, else from the defaults;
 * null when neither has it. The value belongs to the parsed tree (valid until the
 * next successful reload or pm_conf_free) or to the default set's owner. Null
 * handle: status -5, null. */
void *pm_conf_get_value(pm_conf *conf, const char *name);

/* Makes the option container of name (as pm_conf_get_value finds it) hold value; the
 * old value is not freed. A value set on an option from the file is freed with the
 * parsed tree through the option's type; one set on a default stays the caller's.
 * 0; -1 when there is no such option. Null handle: status -6, -1. */
int pm_conf_set_value(pm_conf *conf, const char *name, void *value);

/* The effective options (file over defaults), owned by the handle and valid until
 * the next call on it. Null handle: status -5, null. */
pm_optionmap *pm_conf_get_options(pm_conf *conf);

/* Parses the file at path again. 0: the new values replace the old ones (values read
 * before become invalid) and path becomes the handle's file. Any other result is the
 * parser's (1, 5, 47, 51, 50, 55, a type's refusal ...) and everything stays as it
 * was, the values read before included. Null handle: status -6, -1. */
int pm_conf_reload(pm_conf *conf, const char *path);

/* Renders the configuration (file options, defaults not set in the file, grammar
 * options without value) into buffer as one zero-ended text. 0; -1 for a null buffer
 * or size 0; -2 when the text does not fit (buffer untouched: enlarge and call
 * again); -3 when nothing was parsed. Null handle: status -6, -5. */
int pm_conf_dump(pm_conf *conf, char *buffer, size_t size);

/* Frees the handle behind *conf (its parser, tree and policy; not the grammar, the
 * default set or their values) and sets *conf to null; a null *conf does nothing. */
void pm_conf_free(pm_conf **conf);

/* Command-line applier over argv[0..argc-1] (other arguments are skipped):
 * "-C path" reloads from path (pm_conf_reload; a non-zero result is returned at
 * once) and makes it the file that later "-o"/"-a" rewrite; "-o name=value"
 * rewrites the option in that file after validating the value; "-a name=value"
 * rewrites without validation. A missing or "="-less argument gives 43 after
 * message 100046. Returns the last operation's result (22 for a rewrite, 0 for a
 * reload) or -6 when none ran. Null handle: status -5, -6. Paths of any length. */
int pm_conf_apply_args(pm_conf *conf, int argc, char *const *argv);

#ifdef __cplusplus
}
#endif

#endif
