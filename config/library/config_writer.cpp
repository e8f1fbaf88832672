/* ConfigurationWriter: rewrites option lines of configuration files and writes parsed
 * trees out, always through a temporary file renamed over the old one. */
#include "config/library/config_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "config/library/config_parser.h"
#include "config/types/msg_log.h"

namespace {

/* Size of the text buffer that a tree is dumped into before it is written. */
const size_t kTreeBufferSize = 1048576;

/* Base name of temporary files; mkstemp fills the X's. */
const char kTemporaryBase[] = "ruruvodevavurXXXXXX";

/* A temporary file beside a target file; removed unless committed by rename. */
class TemporaryFile {
public:
    TemporaryFile() = default;
    ~TemporaryFile()
    {
        if (out)
            fclose(out);
        if (!name.empty())
            unlink(name.c_str());
    }
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;

    /* Creates the file (owner-only mode) in the directory of target, whose symbolic
     * links are followed so that the link itself stays in place. */
    bool create(const std::string &target)
    {
        char *real = realpath(target.c_str(), nullptr);
        finalPath = real ? real : target;
        free(real);
        size_t slash = finalPath.rfind('/');
        std::string dir = slash == std::string::npos ? std::string("./")
                                                     : finalPath.substr(0, slash + 1);
        name = dir + kTemporaryBase;
        std::vector<char> pattern(name.begin(), name.end());
        pattern.push_back('\0');
        int fd = mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) {
            failedName = name;
            name.clear();
            return false;
        }
        name = pattern.data();
        out = fdopen(fd, "w");
        if (!out) {
            close(fd);
            return false;
        }
        return true;
    }

    /* Gives the file the permission bits and, where allowed, the owner of the file
     * it replaces; the umask plays no part. */
    void adopt(const struct stat &old)
    {
        int fd = fileno(out);
        fchmod(fd, old.st_mode & 07777);
        /* Only a privileged writer can keep another owner; when it cannot, the
         * set-id bits are dropped rather than granted to the writer's own file. */
        if ((old.st_uid != geteuid() || old.st_gid != getegid()) &&
            fchown(fd, old.st_uid, old.st_gid) != 0)
            fchmod(fd, old.st_mode & 0777);
    }

    bool write(const char *data, size_t len)
    {
        if (len && fwrite(data, 1, len, out) != len)
            writeFailed = true;
        return !writeFailed;
    }

    /* Flushes the content to disk and closes the file; false on any write error. */
    bool finish()
    {
        bool ok = !writeFailed && fflush(out) == 0 && fsync(fileno(out)) == 0;
        if (fclose(out) != 0)
            ok = false;
        out = nullptr;
        return ok;
    }

    /* Renames the file over the target; afterwards nothing is left to remove. */
    bool commit()
    {
        if (rename(name.c_str(), finalPath.c_str()) != 0)
            return false;
        name.clear();
        return true;
    }

    const std::string &getName() const { return name.empty() ? failedName : name; }

private:
    std::string name;
    std::string failedName;
    std::string finalPath;
    FILE *out = nullptr;
    bool writeFailed = false;
};

/* A name the line syntax can carry: one word that does not start a comment. */
bool writable_name(const std::string &name)
{
    if (name.empty() || name[0] == '#' || name.compare(0, 2, "//") == 0)
        return false;
    return name.find_first_of(std::string(" \t\r\n\0", 5)) == std::string::npos;
}

/* A value must stay on its line. */
bool writable_value(const std::string &value)
{
    return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

/* The first word of a line, as the parser reads it (carriage returns count as
 * blanks); start receives its offset. */
std::string first_word(const std::string &line, size_t &start)
{
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
        ++i;
    start = i;
    size_t end = i;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r')
        ++end;
    return line.substr(i, end - i);
}

}  // namespace

ConfigurationWriter::ConfigurationWriter() : tree(nullptr), grammar(nullptr) {}

ConfigurationWriter::~ConfigurationWriter() = default;

int ConfigurationWriter::setGrammar(Grammar *newGrammar)
{
    MsgLog *log = MsgLog::getInstance();
    if (config_grammar_usable(newGrammar)) {
        if (config_grammar_usable(grammar))
            log->log(PM_ST_NO_GRAMMAR, PM_SEV_INTERNAL, PM_MSG_GRAMMAR_REPLACED, 0);
        grammar = newGrammar;
    } else {
        log->log(PM_ST_NO_GRAMMAR, PM_SEV_INTERNAL, PM_MSG_NO_GRAMMAR, 0);
        grammar = nullptr;
    }
    return 0;
}

void ConfigurationWriter::setParser(const std::string &fileName)
{
    tree = ConfigFileManager::getInstance()->getTree(fileName);
}

int ConfigurationWriter::checkValue(const std::string &name, const std::string &value)
{
    MsgLog *log = MsgLog::getInstance();
    if (!config_grammar_usable(grammar)) {
        log->log(PM_ST_NO_GRAMMAR, PM_SEV_INTERNAL, PM_MSG_NO_GRAMMAR, 0);
        return PM_ST_NO_GRAMMAR;
    }
    /* The entry is checked first so that an unknown option is refused with its own
     * status rather than the 0 that a conversion gives for it. */
    const GrammarInfoMap &infos = grammar->getInfos();
    auto found = infos.find(name);
    if (found == infos.end()) {
        log->log(PM_ST_UNKNOWN_CONDITION, PM_SEV_WARNING, PM_MSG_CONDITION_UNKNOWN, 1,
                 KSMRES_STRING, name.c_str());
        return PM_ST_UNKNOWN_CONDITION;
    }
    IType *type = found->second->getDescriptors()->getType();
    if (!type) {
        log->log(PM_ST_UNKNOWN_CONDITION, PM_SEV_INTERNAL, PM_MSG_CONTEXT_NO_DEALLOCATION, 1,
                 KSMRES_STRING, name.c_str());
        return PM_ST_UNKNOWN_CONDITION;
    }
    void *converted = nullptr;
    int status = grammar->convertValue(name, value, &converted);
    if (status != PM_ST_VALID) {
        log->log(status, PM_SEV_WARNING, PM_MSG_VALUE_REFUSED, 2, KSMRES_STRING, value.c_str(),
                 KSMRES_STRING, name.c_str());
        return status;
    }
    type->deallocate(converted);
    return PM_ST_VALID;
}

int ConfigurationWriter::setOption(const std::string &fileName, const std::string &name,
                                   const std::string &value, bool validate)
{
    if (!writable_name(name) || !writable_value(value)) {
        MsgLog::getInstance()->log(PM_ST_BAD_FORMAT, PM_SEV_WARNING, PM_MSG_VALUE_REFUSED, 2,
                                   KSMRES_STRING, value.c_str(), KSMRES_STRING, name.c_str());
        return PM_ST_BAD_FORMAT;
    }
    std::vector<FileId> chain;
    return rewrite(fileName, name, value, validate, chain);
}

int ConfigurationWriter::setAction(const std::string &fileName, const std::string &name,
                                   const std::string &value)
{
    return setOption(fileName, name, value, false);
}

int ConfigurationWriter::rewrite(const std::string &fileName, const std::string &name,
                                 const std::string &value, bool validate,
                                 std::vector<FileId> &chain)
{
    MsgLog *log = MsgLog::getInstance();
    FILE *in = fopen(fileName.c_str(), "re");
    if (!in) {
        log->log(PM_ST_FILE_READ, PM_SEV_WARNING, PM_MSG_OPEN_READ, 1, KSMRES_STRING,
                 fileName.c_str());
        return PM_ST_FILE_READ;
    }
    struct stat old;
    if (fstat(fileno(in), &old) != 0) {
        fclose(in);
        log->log(PM_ST_FILE_READ, PM_SEV_WARNING, PM_MSG_OPEN_READ, 1, KSMRES_STRING,
                 fileName.c_str());
        return PM_ST_FILE_READ;
    }
    /* A file already being rewritten further up the include chain is left to that
     * pass: include cycles end here. */
    FileId id(old.st_dev, old.st_ino);
    if (std::find(chain.begin(), chain.end(), id) != chain.end()) {
        fclose(in);
        return PM_ST_VALID;
    }

    TemporaryFile temp;
    if (!temp.create(fileName)) {
        fclose(in);
        log->log(PM_ST_FILE_READ, PM_SEV_WARNING, PM_MSG_OPEN_TEMPORARY, 1, KSMRES_STRING,
                 temp.getName().c_str());
        return PM_ST_FILE_READ;
    }
    temp.adopt(old);
    chain.push_back(id);

    int result = PM_ST_VALID;
    int check = -1;  /* the value check runs at most once per file */
    bool matched = false;
    char *raw = nullptr;
    size_t rawSize = 0;
    ssize_t got;
    while ((got = getline(&raw, &rawSize, in)) >= 0) {
        std::string line(raw, static_cast<size_t>(got));
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        size_t start = 0;
        std::string word = first_word(line, start);
        if (strcasecmp(word.c_str(), "include") == 0) {
            std::string path = line.substr(start + word.size());
            size_t semicolon = path.find(';');
            if (semicolon != std::string::npos)
                path.erase(semicolon);
            trimLeft(path, " \t\r");
            trimRight(path, " \t\r");
            if (!path.empty()) {
                int included = rewrite(path, name, value, validate, chain);
                /* A failure anywhere is kept: a later success must not hide it. */
                if (result == PM_ST_VALID)
                    result = included;
            }
        } else if (!word.empty() && strcasecmp(word.c_str(), name.c_str()) == 0) {
            matched = true;
            if (validate && check < 0)
                check = checkValue(name, value);
            if (validate && check != PM_ST_VALID) {
                if (result == PM_ST_VALID)
                    result = check;
            } else {
                line = line.substr(0, start) + name + " " + value;
            }
        }
        if (line.empty())
            continue;
        line.push_back('\n');
        temp.write(line.data(), line.size());
    }
    free(raw);
    bool readFailed = ferror(in) != 0;
    fclose(in);
    chain.pop_back();
    if (readFailed) {
        log->log(PM_ST_FILE_READ, PM_SEV_WARNING, PM_MSG_OPEN_READ, 1, KSMRES_STRING,
                 fileName.c_str());
        return PM_ST_FILE_READ;
    }

    if (!matched && result == PM_ST_VALID) {
        if (validate)
            result = checkValue(name, value);
        if (result == PM_ST_VALID) {
            std::string line = name + " " + value + "\n";
            temp.write(line.data(), line.size());
        }
    }
    if (result != PM_ST_VALID)
        return result;
    if (!temp.finish()) {
        log->log(PM_ST_RENAME_ERROR, PM_SEV_WARNING, PM_MSG_RENAME_FILE, 1, KSMRES_STRING,
                 temp.getName().c_str());
        return PM_ST_RENAME_ERROR;
    }
    if (!temp.commit()) {
        log->log(PM_ST_REMOVE_ERROR, PM_SEV_WARNING, PM_MSG_REMOVE_FILE, 1, KSMRES_STRING,
                 fileName.c_str());
        return PM_ST_REMOVE_ERROR;
    }
    return PM_ST_VALID;
}

int ConfigurationWriter::writeTree(const std::string &fileName)
{
    MsgLog *log = MsgLog::getInstance();
    if (!config_grammar_usable(grammar)) {
        log->log(PM_ST_NO_GRAMMAR, PM_SEV_INTERNAL, PM_MSG_NO_GRAMMAR, 0);
        return PM_ST_NO_GRAMMAR;
    }
    char *buffer = static_cast<char *>(calloc(1, kTreeBufferSize));
    ConfigurationParser *parser = nullptr;
    if (buffer) {
        try {
            parser = new ConfigurationParser();
        } catch (const std::bad_alloc &) {
            parser = nullptr;
        }
    }
    if (!buffer || !parser) {
        free(buffer);
        log->log(PM_ST_NO_MEMORY, PM_SEV_WARNING, PM_MSG_NOT_ENOUGH_MEMORY, 0);
        return PM_ST_NO_MEMORY;
    }
    parser->setGrammar(grammar);

    int result;
    if (!tree) {
        log->log(PM_ST_WRITER_NO_PARSER, PM_SEV_INTERNAL, PM_MSG_WRITER_NO_PARSER, 0);
        result = PM_ST_WRITER_NO_PARSER;
    } else {
        result = parser->dumpTree(tree, nullptr, buffer, kTreeBufferSize);
        if (result == PM_ST_OK) {
            TemporaryFile temp;
            struct stat old;
            if (!temp.create(fileName)) {
                log->log(PM_ST_FILE_READ, PM_SEV_WARNING, PM_MSG_OPEN_WRITE, 1, KSMRES_STRING,
                         fileName.c_str());
                result = PM_ST_FILE_READ;
            } else {
                /* A new file stays owner-only; an existing one keeps its mode. */
                if (stat(fileName.c_str(), &old) == 0)
                    temp.adopt(old);
                temp.write(buffer, strlen(buffer));
                if (!temp.finish() || !temp.commit()) {
                    log->log(PM_ST_WRITE_ERROR, PM_SEV_WARNING, PM_MSG_WRITE_ERROR, 1,
                             KSMRES_STRING, fileName.c_str());
                    result = PM_ST_WRITE_ERROR;
                }
            }
        }
    }
    free(buffer);
    delete parser;
    return result;
}
