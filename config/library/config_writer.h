/* ConfigurationWriter: changes option values in configuration files line by line
 * (following include lines) and writes a parsed tree out as a file. */
#ifndef CONFIG_LIBRARY_CONFIG_WRITER_H
#define CONFIG_LIBRARY_CONFIG_WRITER_H

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "config/library/config_files.h"
#include "config/library/counter.h"
#include "config/library/grammar.h"
#include "config/types/base_class.h"

/* Catalogue messages of the writer. */
enum PmWriterMessage : unsigned int {
    PM_MSG_CONDITION_UNKNOWN = 100007,   /* "Condition type {1} is unknown." */
    PM_MSG_OPEN_WRITE = 100039,          /* "Unable to open file {1} for write." */
    PM_MSG_WRITE_ERROR = 100040,         /* "Write error in file {1}." */
    PM_MSG_OPEN_READ = 100041,           /* "Unable to open file {1} for read." */
    PM_MSG_REMOVE_FILE = 100042,         /* "Unable to remove file {1}." */
    PM_MSG_RENAME_FILE = 100043,         /* "Unable to rename file {1}." */
    PM_MSG_OPEN_TEMPORARY = 100044,      /* "Unable to open temporary file {1}." */
    /* "The new value {1} for {2} is not a valid data, the change will not be
     * performed." */
    PM_MSG_VALUE_REFUSED = 100047,
    /* "Context information {1} missing deallocation function." */
    PM_MSG_CONTEXT_NO_DEALLOCATION = 100303,
    /* "Parser from configuration writer is empty, call setParser method." */
    PM_MSG_WRITER_NO_PARSER = 100363
};

/* A file is always replaced whole (a temporary file in its directory renamed over
 * it, keeping its mode) or left untouched. Owns neither grammar nor tree. No lock:
 * two writers on one file overwrite each other's result. */
class ConfigurationWriter : public BaseClass, private Counter<ConfigurationWriter> {
public:
    ConfigurationWriter();
    ~ConfigurationWriter() override;
    ConfigurationWriter(const ConfigurationWriter &) = delete;
    ConfigurationWriter &operator=(const ConfigurationWriter &) = delete;

    /* As ConfigurationParser::setGrammar. Returns 0. */
    int setGrammar(Grammar *newGrammar);

    /* Takes the tree registered under fileName (null when none). */
    void setParser(const std::string &fileName);

    /* Sets option name to value in fileName: every line whose first word is name
     * (ignoring case) becomes its leading blanks, name, a blank and value; lines
     * whose first word is "include" have the same change applied to the file they
     * name (each file once per include chain); when no line of the file sets the
     * option, "name value" is appended. Empty lines are dropped. With validate the
     * value must convert through the grammar. Returns 22 on success; 1 without a
     * grammar (validate); 44 for an option the grammar lacks or without type; the
     * conversion's status after 100047 (23 for a name or value holding a line
     * break, a NUL, or a name holding a blank); 5 when the file cannot be read
     * (100041) or the temporary file cannot be made (100044); 40 when the file
     * cannot be replaced (100042); 41 when the new content cannot be written
     * (100043). The file is unchanged unless 22 is returned. */
    int setOption(const std::string &fileName, const std::string &name, const std::string &value,
                  bool validate);

    /* setOption without validation. */
    int setAction(const std::string &fileName, const std::string &name, const std::string &value);

    /* Writes the tree taken with setParser as a file (the dump of the tree without
     * defaults). Returns 0; 1 without a grammar; 19 without a tree (100363); 25 when
     * memory is short; the dump's result when it fails; 5 when the file cannot be
     * created (100039); 39 when it cannot be written (100040). */
    int writeTree(const std::string &fileName);

private:
    typedef std::pair<dev_t, ino_t> FileId;

    int rewrite(const std::string &fileName, const std::string &name, const std::string &value,
                bool validate, std::vector<FileId> &chain);
    int checkValue(const std::string &name, const std::string &value);

    ConfigNode *tree;
    Grammar *grammar;
};

#endif
