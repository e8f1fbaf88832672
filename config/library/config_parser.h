/* ConfigurationParser: reads a configuration file against a grammar into a tree of
 * option containers, registers it, reloads it, and renders the configuration as text. */
#ifndef CONFIG_LIBRARY_CONFIG_PARSER_H
#define CONFIG_LIBRARY_CONFIG_PARSER_H

#include <stddef.h>

#include <memory>
#include <string>

#include "config/library/config_files.h"
#include "config/library/containers.h"
#include "config/library/counter.h"
#include "config/library/grammar.h"
#include "config/types/base_class.h"

/* Catalogue messages of the parser and the dump. */
enum PmParserMessage : unsigned int {
    PM_MSG_RELEASE_UNKNOWN = 100001,     /* "Option {1} is unknown." */
    PM_MSG_ERROR_AT_LINE = 100002,       /* "Error at line {1} in {2}." */
    PM_MSG_VALIDATION_FAILED = 100003,   /* "Validation failed for option {1} with value '{2}'." */
    PM_MSG_READ_ERROR = 100011,          /* "Read error in file {1}." */
    PM_MSG_READ_CAUSE = 100070,          /* "{1}() \"{2}\" failed ({3}: {4})" */
    /* "Line holds a zero byte, which no option name or value can contain." */
    PM_MSG_ZERO_BYTE = 100071,
    PM_MSG_OPTION_UNKNOWN = 100048,      /* "Option {1} is unknown." */
    /* "Option {1} has multiple assignments. Value '{2}' will be used." */
    PM_MSG_MULTIPLE_ASSIGNMENTS = 100049,
    /* "Line too long. Length must be shorter than {1} characters." */
    PM_MSG_LINE_TOO_LONG = 100052,
    PM_MSG_NO_DEALLOCATION = 100300,     /* "Option {1} missing deallocation function." */
    /* "Attention the grammar of file will be changed, the change may cause memory
     * leaks." */
    PM_MSG_GRAMMAR_REPLACED = 100302,
    PM_MSG_DUMP_NOT_PARSED = 100304,     /* "Call first Parse method, then dump the file." */
    PM_MSG_DUMP_TOO_SMALL = 100305,      /* "Buffer size to small." */
    PM_MSG_DUMP_NO_BUFFER = 100306,      /* "Buffer not allocated or length is zero." */
    /* "The value {1} was not found in SETList of option {2}." */
    PM_MSG_NOT_IN_SET_LIST = 100369
};

/* Longest configuration line, in bytes (carriage returns included). */
enum { PM_MAX_LINE_LENGTH = 10500 };

/* Parse results beyond the common statuses. */
enum { PM_ST_NO_OPTIONS = 51 };

/* True when grammar is not null and a Grammar object is alive. */
bool config_grammar_usable(const Grammar *grammar);

/* One parser per configuration handle; it owns its tree and the values in it (freed
 * through the grammar's types when the tree is released). The grammar and the
 * default sets stay the caller's and must outlive the parser. No lock. */
class ConfigurationParser : public BaseClass, private Counter<ConfigurationParser> {
public:
    /* An empty tree: a root node holding a root Container. */
    ConfigurationParser();
    /* Withdraws the registration of its tree, releases the tree and its values. */
    ~ConfigurationParser() override;
    ConfigurationParser(const ConfigurationParser &) = delete;
    ConfigurationParser &operator=(const ConfigurationParser &) = delete;

    /* Stores grammar when usable (100302, status 1, when it replaces a usable one);
     * otherwise stores null after 100301 (status 1). Returns 0. */
    int setGrammar(Grammar *newGrammar);
    Grammar *getGrammar() const { return grammar; }

    /* Reads fileName into the tree and registers it under fileName. Returns 0 or
     * 45 (the last option line repeated an option) for a good file; 1 without a
     * grammar; 5 when the file cannot be read (100011); 47 for a line over 10500
     * bytes (the options before it stay registered); 51 for a file without option
     * lines; the failing line's result (50, 55, a type's status) otherwise, after
     * 100002 naming the line. After any failure but 47 the tree is empty. */
    int parse(const std::string &fileName);

    /* Reload: reads fileName into a fresh tree. When the file reads without error
     * and holds at least one option (a repeated option is no error), the fresh tree
     * replaces the current one, is registered under fileName (the old path's
     * registration withdrawn) and 0 is returned. Otherwise the fresh tree is
     * dropped, everything stays as it was, and the result is returned (1, 5, 47,
     * 51, 50, 55, a type's status). */
    int reparse(const std::string &fileName);

    /* Renders the configuration into buffer as one zero-ended text: the lines
     * "# Name <no default value available>" of grammar options neither set nor
     * defaulted, then "# Name value" of defaults not set in the file, then "Name
     * value" of options set in the file. defaults may be null. Returns 0; -1 for a
     * null buffer or size 0 (100306); -2 when the text and its zero do not fit
     * (100305; buffer untouched). Without a usable grammar the text is empty. */
    int dump(DefaultOpt *defaults, char *buffer, size_t size);

    /* As dump, for the tree under root (any registered tree); -3 (100304) for a
     * null root. */
    int dumpTree(const ConfigNode *root, DefaultOpt *defaults, char *buffer, size_t size);

    /* The current tree's root node, never null; owned by the parser. */
    ConfigNode *getTree() const { return tree.get(); }
    /* The path the tree is registered under; empty while none is. */
    const std::string &getFileName() const { return fileName; }

private:
    /* Steps shared by parse and reparse: reads the file into current's children. */
    int readFile(const std::string &path, bool &failed);
    int optionLine(const std::string &name, const std::string &value);
    int assign(const std::string &name, const std::string &value);
    /* Frees the values of the tree under node, deletes its containers and the nodes. */
    void releaseTree(std::unique_ptr<ConfigNode> node);
    /* Frees the values and deletes the containers under node, node's own included;
     * the nodes stay. */
    void releaseContents(ConfigNode *node);
    void releaseContainer(Container *container);
    /* Withdraws the registration of fileName when it still names this tree. */
    void unregister();
    std::unique_ptr<ConfigNode> newRoot();
    /* The value's text, a SET alias in place of the value when the table has one. */
    std::string valueText(GrammarInfo *info, const void *value);

    std::unique_ptr<ConfigNode> tree;
    ConfigNode *current;
    Grammar *grammar;
    OptionMap defaultMap;
    std::string fileName;
};

#endif
