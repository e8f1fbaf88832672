/* C interface to the grammar, default sets and parsed configurations: declare
 * options, parse, reload, read and dump a configuration file, and apply command-line
 * changes to it. */
#include "config/library/pm.h"

#include <string.h>
#include <strings.h>

#include <memory>
#include <new>
#include <string>

#include "config/library/config_files.h"
#include "config/library/config_parser.h"
#include "config/library/config_writer.h"
#include "config/library/containers.h"
#include "config/library/context_conditions.h"
#include "config/library/grammar.h"
#include "config/library/pm_private.h"
#include "config/library/policy.h"

/* The configuration handle. The parser and policy are owned; the grammar and the
 * default set stay the caller's. path is the file last parsed or reloaded, of any
 * length. */
struct pm_conf {
    // Created after the parser in pm_conf_create. It stays null when that allocation fails, which
    // destroy() accepts because delete ignores a null pointer.
    Policy *policy = nullptr;
    ConfigurationParser *parser = nullptr;
    Grammar *grammar = nullptr;
    // Set only when pm_conf_create got both a grammar and a default set. pm_conf_dump hands it to
    // the parser as it is, null included.
    DefaultOpt *defaults = nullptr;
    // pm_conf_apply_args starts from this path, so an "-o" without an earlier "-C" edits this
    // file.
    std::string path;
};

namespace {

// These labels become the argument of message 100343 through pm_report_null, so callers of the
// library see these exact words.
const char LABEL_DEFAULTS[] = "DefaultOpt";
const char LABEL_GRAMMAR[] = "Grammar";
const char LABEL_INFO[] = "GrammarInfo";
const char LABEL_CONF[] = "Conf Structure";
const char LABEL_PARSER[] = "ConfigurationParser";
const char LABEL_VALUE[] = "Value";

// Static storage, so the pointer that pm_grammarinfo_get_name gives for a null entry stays valid
// and is never freed.
const char EMPTY_TEXT[] = "";

// Reported only when an argv slot itself is null. "-C", "-o" and "-a" report their own shorter
// usage text when their argument is missing.
const char USAGE[] = "-C configuration_file_path -o option_name=new_value -a action_name=new_value";

Grammar *as_grammar(pm_grammar *grammar)
{
    return pm_cast<Grammar>(grammar);
}

/* Reports and answers false when conf, or its parser and policy, are missing. */
bool usable_conf(pm_conf *conf, int nullStatus)
{
    // The caller chooses this status because the interface promises different ones: the two
    // reading calls pass PM_ST_NULL_VALUE, while pm_conf_set_value and pm_conf_reload pass
    // PM_ST_HANDLE_NO_MEMORY.
    if (!conf) {
        pm_report_null(LABEL_CONF, nullStatus);
        return false;
    }
    // A handle without its parts gets a fixed status, whatever nullStatus says. Callers may use
    // conf->parser and conf->policy without further tests once this function has answered true.
    if (!conf->parser || !conf->policy) {
        pm_report_null(LABEL_PARSER, PM_ST_NULL_VALUE);
        return false;
    }
    return true;
}

/* Points the policy at the tree that conf's own parser registered under path; when
 * the parser registered none there (missing or empty file) the policy keeps only
 * the defaults, never another parser's tree under the same path. */
void attach_tree(pm_conf *conf, const std::string &path)
{
    // The file manager is a single instance keyed by path, so two handles on the same file meet in
    // one entry. Comparing the entry with this parser's own tree tells whose it is. The null test
    // is needed as well: a parser without a tree would otherwise match an absent entry, both
    // pointers being null.
    ConfigNode *registered = ConfigFileManager::getInstance()->getTree(path);
    if (registered && registered == conf->parser->getTree())
        conf->policy->setConfTree(path);
}

// Also cleans up after a creation that stopped half way, when parser or policy may still be null.
// The grammar and the default set are left alone because the caller owns them.
void destroy(pm_conf *conf)
{
    delete conf->parser;
    delete conf->policy;
    delete conf;
}

void report_argument_missing(const char *usage, const char *missing)
{
    // The 2 counts the arguments that follow, each passed as a type tag and its text: first the
    // usage, then the part that is missing. Count and pairs must be changed together.
    MsgLog::getInstance()->log(PM_ST_ARG_MISSING, PM_SEV_WARNING, PM_MSG_ARGUMENT_MISSING, 2,
                               KSMRES_STRING, usage, KSMRES_STRING, missing);
}

/* "-o" and "-a": splits argument ("name=value") into name and value; false after
 * 100046 when it is missing or has no "=". */
bool split_assignment(const char *argument, bool isOption, std::string &name, std::string &value)
{
    const char *usage = isOption ? "-o option_name=new_value" : "-a action_name=new_value";
    // Null here means that "-o" or "-a" was the last argument on the command line.
    if (!argument) {
        report_argument_missing(usage,
                                isOption ? "option_name=new_value" : "action_name=new_value");
        return false;
    }
    // The first "=" splits the text, so the value may hold more of them: "a=b=c" gives name "a"
    // and value "b=c". "a=" is accepted with an empty value. Both outputs are written only on
    // success.
    const char *equals = strchr(argument, '=');
    if (!equals) {
        report_argument_missing(usage, "=new_value");
        return false;
    }
    name.assign(argument, static_cast<size_t>(equals - argument));
    value.assign(equals + 1);
    return true;
}

/* Rewrites option (or action) name to value in the file at path. */
int rewrite(pm_conf *conf, const std::string &path, const std::string &name,
            const std::string &value, bool isOption)
{
    // The writer lives for one rewrite and is released even when the call below throws. Nothing is
    // reparsed here: the writer gets the grammar and the path, so a caller who wants to read the
    // new value through the handle follows up with pm_conf_reload.
    std::unique_ptr<ConfigurationWriter> writer(new ConfigurationWriter());
    writer->setGrammar(conf->grammar);
    return isOption ? writer->setOption(path, name, value, true)
                    : writer->setAction(path, name, value);
}

}  // namespace

extern "C" {

void pm_set_log_callbacks(pm_message_callback message, pm_status_callback status)
{
    // The callbacks go to the one MsgLog instance, so they are shared by all handles and not set
    // per configuration.
    MsgLog::getInstance()->setCallbacks(message, status);
}

/* ---- default sets ---- */

pm_defaults *pm_defaults_create(void)
{
    // pm_guard runs the lambda and gives its first argument when an exception is thrown, so a
    // failed new becomes null here instead of crossing the C interface.
    return pm_guard<pm_defaults *>(nullptr, [] { return pm_cast<pm_defaults>(new DefaultOpt()); });
}

void pm_defaults_free(pm_defaults *defaults)
{
    if (!defaults) {
        pm_report_null(LABEL_DEFAULTS, PM_ST_NULL_VALUE);
        return;
    }
    // A pm_conf made with this set keeps the bare pointer in its policy and in its defaults field,
    // so free such handles before the set.
    delete pm_cast<DefaultOpt>(defaults);
}

int pm_defaults_add(pm_defaults *defaults, const char *name, void *value)
{
    if (!defaults) {
        pm_report_null(LABEL_DEFAULTS, PM_ST_NULL_VALUE);
        return PM_ST_NULL_VALUE;
    }
    return pm_guard<int>(PM_ST_NO_MEMORY, [&] {
        return pm_cast<DefaultOpt>(defaults)->addOption(pm_text(name), value);
    });
}

int pm_defaults_count(pm_defaults *defaults)
{
    if (!defaults) {
        pm_report_null(LABEL_DEFAULTS, PM_ST_NULL_VALUE);
        // The status callback sees PM_ST_NULL_VALUE but the result is PM_ST_NULL_HANDLE.
        // pm_defaults_add uses PM_ST_NULL_VALUE for both.
        return PM_ST_NULL_HANDLE;
    }
    return pm_cast<DefaultOpt>(defaults)->count();
}

pm_option *pm_defaults_get(pm_defaults *defaults, int index)
{
    if (!defaults) {
        pm_report_null(LABEL_DEFAULTS, PM_ST_NULL_VALUE);
        return nullptr;
    }
    // Must come before the size test below: cast to size_t, -1 would become a huge number and be
    // reported as out of bounds, while a negative index is meant to stay silent.
    if (index < 0)
        return nullptr;
    return pm_guard<pm_option *>(nullptr, [&]() -> pm_option * {
        const OptionMap &options = pm_cast<DefaultOpt>(defaults)->optionMap();
        // With 3 entries, index 2 gives the last one and index 3 is reported.
        if (static_cast<size_t>(index) >= options.size()) {
            MsgLog::getInstance()->log(PM_ST_BAD_INDEX, PM_SEV_INTERNAL,
                                       PM_MSG_INDEX_OUT_OF_BOUND, 0);
            return nullptr;
        }
        // The map has no access by position, so the iterator walks there from the first entry.
        // Positions follow name order, so adding an entry can shift the index of those after it.
        auto it = options.begin();
        std::advance(it, index);
        return pm_cast<pm_option>(it->second);
    });
}

pm_option *pm_defaults_find(pm_defaults *defaults, const char *name)
{
    if (!defaults) {
        pm_report_null(LABEL_DEFAULTS, PM_ST_NULL_VALUE);
        return nullptr;
    }
    return pm_guard<pm_option *>(nullptr, [&] {
        return pm_cast<pm_option>(pm_cast<DefaultOpt>(defaults)->findOption(pm_text(name), true));
    });
}

/* ---- grammar ---- */

pm_grammar *pm_grammar_create(void)
{
    return pm_guard<pm_grammar *>(nullptr, [] { return pm_cast<pm_grammar>(new Grammar()); });
}

void pm_grammar_free(pm_grammar *grammar)
{
    if (!grammar) {
        pm_report_null(LABEL_GRAMMAR, PM_ST_NULL_HANDLE);
        return;
    }
    // Entries obtained from pm_grammar_get_info die with the grammar, and a pm_conf made with it
    // still holds the pointer, so free those handles first.
    delete as_grammar(grammar);
}

void pm_grammar_set_version(pm_grammar *grammar, int version)
{
    if (!grammar) {
        pm_report_null(LABEL_GRAMMAR, PM_ST_NULL_HANDLE);
        return;
    }
    // Set the version before pm_conf_create, because that call parses the file at once with the
    // grammar as it then stands.
    as_grammar(grammar)->setVersion(version);
}

int pm_grammar_add_entry(pm_grammar *grammar, const char *name, const char *descriptor, int kind)
{
    if (!grammar) {
        pm_report_null(LABEL_GRAMMAR, PM_ST_NULL_HANDLE);
        return PM_ST_NULL_HANDLE;
    }
    // An unknown kind is folded to unspecified rather than refused: 7 is stored as 0 and the entry
    // is still added.
    if (kind != PM_INFO_OPTION && kind != PM_INFO_CONTEXT && kind != PM_INFO_ACTION)
        kind = PM_INFO_UNSPECIFIED;
    return pm_guard<int>(PM_ST_NO_MEMORY, [&] {
        return as_grammar(grammar)->addOption(pm_text(name), pm_text(descriptor), kind);
    });
}

int pm_grammar_add_option(pm_grammar *grammar, const char *name, const char *descriptor)
{
    // The null test is left to pm_grammar_add_entry, so a null grammar is reported once.
    return pm_grammar_add_entry(grammar, name, descriptor, PM_INFO_UNSPECIFIED);
}

pm_grammarinfo *pm_grammar_get_info(pm_grammar *grammar, const char *name)
{
    if (!grammar) {
        pm_report_null(LABEL_GRAMMAR, PM_ST_NULL_HANDLE);
        return nullptr;
    }
    return pm_guard<pm_grammarinfo *>(nullptr, [&] {
        // This is the grammar's own entry, not a copy, so it must not be passed to
        // pm_grammarinfo_free.
        return pm_cast<pm_grammarinfo>(as_grammar(grammar)->getInfo(pm_text(name)));
    });
}

int pm_grammar_convert_value(pm_grammar *grammar, const char *name, const char *text, void **value)
{
    if (!grammar) {
        pm_report_null(LABEL_GRAMMAR, PM_ST_NULL_HANDLE);
        return PM_ST_NULL_HANDLE;
    }
    if (!value) {
        pm_report_null(LABEL_VALUE, PM_ST_NULL_VALUE);
        return PM_ST_NULL_VALUE;
    }
    return pm_guard<int>(PM_ST_NO_MEMORY, [&] {
        return as_grammar(grammar)->convertValue(pm_text(name), pm_text(text), value);
    });
}

int pm_grammar_validate_value(pm_grammar *grammar, const char *name, const char *text)
{
    if (!grammar) {
        pm_report_null(LABEL_GRAMMAR, PM_ST_NULL_HANDLE);
        return PM_ST_NULL_HANDLE;
    }
    // The fallback 25 differs from the type's 22, 23 and 24, so a caller can tell lack of memory
    // from a refused text.
    return pm_guard<int>(PM_ST_NO_MEMORY, [&] {
        return as_grammar(grammar)->validateValue(pm_text(name), pm_text(text));
    });
}

int pm_grammar_check_deprecated(pm_grammar *grammar, const char *name)
{
    if (!grammar) {
        pm_report_null(LABEL_GRAMMAR, PM_ST_NULL_HANDLE);
        return PM_ST_NULL_HANDLE;
    }
    // The pass result is 22, not 0, here and in the two checks that follow, so a test for zero
    // would misread it.
    return pm_guard<int>(PM_ST_NO_MEMORY,
                         [&] { return as_grammar(grammar)->checkDeprecated(pm_text(name)); });
}

int pm_grammar_check_obsolete(pm_grammar *grammar, const char *name)
{
    if (!grammar) {
        pm_report_null(LABEL_GRAMMAR, PM_ST_NULL_HANDLE);
        return PM_ST_NULL_HANDLE;
    }
    return pm_guard<int>(PM_ST_NO_MEMORY,
                         [&] { return as_grammar(grammar)->checkObsolete(pm_text(name)); });
}

int pm_grammar_check_flag4(pm_grammar *grammar, const char *name)
{
    if (!grammar) {
        pm_report_null(LABEL_GRAMMAR, PM_ST_NULL_HANDLE);
        return PM_ST_NULL_HANDLE;
    }
    return pm_guard<int>(PM_ST_NO_MEMORY,
                         [&] { return as_grammar(grammar)->checkStatusBit4(pm_text(name)); });
}

int pm_grammar_check_context(pm_grammar *grammar, const char *name, const char *value,
                             const char *op)
{
    if (!grammar) {
        pm_report_null(LABEL_GRAMMAR, PM_ST_NULL_HANDLE);
        return PM_ST_NULL_HANDLE;
    }
    return pm_guard<int>(PM_ST_NO_MEMORY, [&] {
        return as_grammar(grammar)->checkContext(pm_text(name), pm_text(value), pm_text(op));
    });
}

int pm_grammar_evaluate(pm_grammar *grammar, const char *const *tokens,
                        pm_context_callback callback, void *context)
{
    if (!grammar) {
        pm_report_null(LABEL_GRAMMAR, PM_ST_NULL_HANDLE);
        // This result is not zero, so callers should compare with 1 instead of testing for truth.
        return PM_ST_NULL_HANDLE;
    }
    // The fallback is 0, unlike the 25 used elsewhere: a caller could take a non-zero number for a
    // condition that holds, so running out of memory counts as not holding.
    return pm_guard<int>(0, [&] {
        // Operators follow their operands: "Hour", "8", ">=", "Hour", "18", "<", "&&", null stands
        // for Hour >= 8 && Hour < 18, with the value of Hour supplied by callback.
        return context_evaluate_tokens(as_grammar(grammar), tokens, callback, context);
    });
}

/* ---- grammar entries ---- */

pm_grammarinfo *pm_grammarinfo_create(void)
{
    return pm_guard<pm_grammarinfo *>(nullptr,
                                      [] { return pm_cast<pm_grammarinfo>(new GrammarInfo()); });
}

void pm_grammarinfo_free(pm_grammarinfo *info)
{
    if (!info) {
        pm_report_null(LABEL_INFO, PM_ST_NULL_HANDLE);
        return;
    }
    delete pm_cast<GrammarInfo>(info);
}

void pm_grammarinfo_set_name(pm_grammarinfo *info, const char *name)
{
    if (!info) {
        pm_report_null(LABEL_INFO, PM_ST_NULL_HANDLE);
        return;
    }
    // Copying the name can run out of memory. With no return value, the caller learns of that only
    // through the callbacks.
    pm_guard_void([&] { pm_cast<GrammarInfo>(info)->setName(pm_text(name)); });
}

const char *pm_grammarinfo_get_name(pm_grammarinfo *info)
{
    if (!info) {
        pm_report_null(LABEL_INFO, PM_ST_NULL_HANDLE);
        return EMPTY_TEXT;
    }
    return pm_cast<GrammarInfo>(info)->getNameText();
}

void pm_grammarinfo_set_kind(pm_grammarinfo *info, int kind)
{
    if (!info) {
        pm_report_null(LABEL_INFO, PM_ST_NULL_HANDLE);
        return;
    }
    // The same folding as in pm_grammar_add_entry, so both ways of setting a kind agree.
    if (kind != PM_INFO_OPTION && kind != PM_INFO_CONTEXT && kind != PM_INFO_ACTION)
        kind = PM_INFO_UNSPECIFIED;
    pm_cast<GrammarInfo>(info)->setInfoType(kind);
}

int pm_grammarinfo_get_kind(pm_grammarinfo *info)
{
    if (!info) {
        pm_report_null(LABEL_INFO, PM_ST_NULL_HANDLE);
        // 0 is also the unspecified kind, so only the report tells a null entry from one without a
        // kind.
        return 0;
    }
    return pm_cast<GrammarInfo>(info)->getInfoType();
}

pm_descriptors *pm_grammarinfo_get_descriptors(pm_grammarinfo *info)
{
    if (!info) {
        pm_report_null(LABEL_INFO, PM_ST_NULL_HANDLE);
        return nullptr;
    }
    // The set is still owned by the entry, so it must not go to pm_descriptors_free.
    return pm_cast<pm_descriptors>(pm_cast<GrammarInfo>(info)->getDescriptors());
}

/* ---- parsed configurations ---- */

pm_conf *pm_conf_create(const char *path, pm_grammar *grammar, pm_defaults *defaults)
{
    MsgLog::getInstance()->resetStatus();
    // This allocation lies outside pm_guard, so it must not throw. Failure gets its own report
    // below, with the status kept for a missing handle.
    pm_conf *conf = new (std::nothrow) pm_conf();
    if (!conf) {
        pm_report_null(LABEL_CONF, PM_ST_HANDLE_NO_MEMORY);
        return nullptr;
    }
    // False comes either from a refused parse or from an exception in the lambda. Both end in
    // destroy() below, whatever had been built by then.
    bool accepted = pm_guard<bool>(false, [&] {
        conf->parser = new ConfigurationParser();
        conf->policy = new Policy();
        // Returning here leaves the path empty and the default set unused, even when one was
        // passed.
        if (!grammar)
            return true;
        Grammar *g = as_grammar(grammar);
        std::string file = pm_text(path);
        conf->parser->setGrammar(g);
        conf->grammar = g;
        int result = conf->parser->parse(file);
        // These outcomes still leave something to read. An unreadable file counts only with a
        // default set, which can then answer for the options; without one the same result 5 gives
        // a null handle.
        bool ok = result == PM_ST_OK || result == PM_ST_ASSIGNED_TWICE ||
                  result == PM_ST_NO_OPTIONS || result == PM_ST_DEPRECATED ||
                  (result == PM_ST_FILE_READ && defaults);
        if (ok) {
            conf->policy->setGrammar(g);
            attach_tree(conf, file);
        }
        conf->path = file;
        if (defaults) {
            // The default set is stored twice: the policy needs it to look options up, the handle
            // to pass it to dump.
            conf->policy->setDefaults(pm_cast<DefaultOpt>(defaults));
            conf->defaults = pm_cast<DefaultOpt>(defaults);
        }
        return ok;
    });
    if (!accepted) {
        destroy(conf);
        return nullptr;
    }
    return conf;
}

void *pm_conf_get_value(pm_conf *conf, const char *name)
{
    MsgLog::getInstance()->resetStatus();
    if (!usable_conf(conf, PM_ST_NULL_VALUE))
        return nullptr;
    return pm_guard<void *>(nullptr, [&]() -> void * {
        ContainerOpt *option = conf->policy->findOption(pm_text(name));
        // Null covers both an unknown option and a known one whose value is null, so the result
        // alone cannot tell them apart.
        return option ? option->getValue() : nullptr;
    });
}

int pm_conf_set_value(pm_conf *conf, const char *name, void *value)
{
    MsgLog::getInstance()->resetStatus();
    if (!usable_conf(conf, PM_ST_HANDLE_NO_MEMORY))
        return -1;
    return pm_guard<int>(-1, [&] {
        ContainerOpt *option = conf->policy->findOption(pm_text(name));
        if (!option)
            return -1;
        // The old pointer is lost here. A caller who has to free it reads it with
        // pm_conf_get_value first.
        option->setValue(value);
        return 0;
    });
}

pm_optionmap *pm_conf_get_options(pm_conf *conf)
{
    MsgLog::getInstance()->resetStatus();
    if (!usable_conf(conf, PM_ST_NULL_VALUE))
        return nullptr;
    return pm_guard<pm_optionmap *>(nullptr, [&] {
        return pm_cast<pm_optionmap>(conf->policy->getOptions());
    });
}

int pm_conf_reload(pm_conf *conf, const char *path)
{
    MsgLog::getInstance()->resetStatus();
    if (!usable_conf(conf, PM_ST_HANDLE_NO_MEMORY))
        return -1;
    return pm_guard<int>(PM_ST_NO_MEMORY, [&] {
        std::string file = pm_text(path);
        // Stricter than pm_conf_create: only 0 is accepted. A file with a repeated option (45) or
        // a deprecated one (53) can open a handle but cannot replace what a handle already holds.
        int result = conf->parser->reparse(file);
        if (result != PM_ST_OK)
            return result;
        // The parser now holds a new tree, so the policy has to be pointed at it before the next
        // lookup. The path is changed only after that, and only on success.
        attach_tree(conf, file);
        conf->path = file;
        return static_cast<int>(PM_ST_OK);
    });
}

int pm_conf_dump(pm_conf *conf, char *buffer, size_t size)
{
    MsgLog::getInstance()->resetStatus();
    // usable_conf is not used because the policy plays no part in a dump and because the null
    // result must be -5, apart from the -1, -2 and -3 that describe the buffer and the parse.
    if (!conf) {
        pm_report_null(LABEL_CONF, PM_ST_HANDLE_NO_MEMORY);
        return PM_ST_NULL_VALUE;
    }
    if (!conf->parser) {
        pm_report_null(LABEL_PARSER, PM_ST_NULL_VALUE);
        return PM_ST_NULL_VALUE;
    }
    return pm_guard<int>(PM_ST_NO_MEMORY,
                         [&] { return conf->parser->dump(conf->defaults, buffer, size); });
}

void pm_conf_free(pm_conf **conf)
{
    MsgLog::getInstance()->resetStatus();
    // Unlike the other calls, this one reports nothing for null. As *conf is cleared below, a
    // second call with the same variable does nothing.
    if (!conf || !*conf)
        return;
    destroy(*conf);
    *conf = nullptr;
}

int pm_conf_apply_args(pm_conf *conf, int argc, char *const *argv)
{
    MsgLog::getInstance()->resetStatus();
    if (!conf) {
        pm_report_null(LABEL_CONF, PM_ST_NULL_VALUE);
        return PM_ST_HANDLE_NO_MEMORY;
    }
    return pm_guard<int>(PM_ST_NO_MEMORY, [&] {
        // This start value is returned when no operation runs. For "-o A=1 -C new.conf -o B=2", A
        // is changed in the old file, the reload switches path, B is changed in new.conf, and the
        // result is B's alone.
        int result = PM_ST_HANDLE_NO_MEMORY;
        std::string path = conf->path;
        // A null argv skips the loop. The program name in argv[0] is looked at too and passed over
        // like other unknown arguments.
        for (int i = 0; argv && i < argc; ++i) {
            const char *argument = argv[i];
            // Processing stops here, but rewrites made for earlier arguments stay in the file.
            if (!argument) {
                report_argument_missing(USAGE, "");
                return static_cast<int>(PM_ST_ARG_MISSING);
            }
            const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
            // Case is ignored, so "-c" works like "-C".
            if (strcasecmp(argument, "-C") == 0) {
                if (!next) {
                    report_argument_missing("-C configuration_file_path",
                                            "configuration file path");
                    return static_cast<int>(PM_ST_ARG_MISSING);
                }
                // Consumes the path, so it is not examined as a switch: in "-C -o" the "-o" is
                // taken as the file name.
                ++i;
                // The reload has its own guard and sends status 0 again, so the status callback
                // sees a fresh start for each "-C".
                result = pm_conf_reload(conf, next);
                if (result != PM_ST_OK)
                    return result;
                path = next;
            } else if (strcasecmp(argument, "-o") == 0 || strcasecmp(argument, "-a") == 0) {
                bool isOption = strcasecmp(argument, "-o") == 0;
                std::string name, value;
                if (!split_assignment(next, isOption, name, value))
                    return static_cast<int>(PM_ST_ARG_MISSING);
                ++i;
                // A refused rewrite does not end the loop, and the next operation overwrites its
                // result. The callbacks are then the only trace of the earlier refusal.
                result = rewrite(conf, path, name, value, isOption);
            }
        }
        return result;
    });
}

}  // extern "C"
