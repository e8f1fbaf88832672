/* ConfigurationParser: configuration file syntax, parse, reload, tree release and dump. */
#include "config/library/config_parser.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <new>

#include "config/types/msg_log.h"
#include "config/types/string_types.h"

bool config_grammar_usable(const Grammar *grammar)
{
    // The count covers the whole Grammar class, not this one pointer, so the check catches a null
    // or a process without grammars; keeping this grammar alive stays the caller's duty.
    return grammar && Counter<Grammar>::alive() > 0;
}

/* Whether the type joins repeated assignments (IncrementalString) instead of replacing. */
static bool joins_assignments(IType *type)
{
    // A null type gives false, so an option without a type is treated as one whose assignments
    // replace each other.
    return type && strcasecmp(type->getName().c_str(), "IncrementalString") == 0;
}

/* The "Name value" lines of an option for a dump. The value of an IncrementalString joins
 * its assignments by line feeds: it gives one line per assignment, so that the dump reads
 * back as the same value. */
static std::string option_lines(const std::string &lead, GrammarInfo *info,
                                const std::string &text)
{
    if (!joins_assignments(info ? info->getDescriptors()->getType() : nullptr))
        return lead + " " + text + "\n";
    std::string lines;
    size_t start = 0;
    // With lead "X" and text "a\nb", the first pass finds the feed at 1 and adds "X a", the second
    // starts at 2, finds none and adds "X b". An empty text still gives one line, the lead and a
    // blank.
    for (;;) {
        size_t end = text.find('\n', start);
        lines += lead + " " + text.substr(start, end - start) + "\n";
        if (end == std::string::npos)
            return lines;
        start = end + 1;
    }
}

static void report_no_grammar()
{
    MsgLog::getInstance()->log(PM_ST_NO_GRAMMAR, PM_SEV_INTERNAL, PM_MSG_NO_GRAMMAR, 0);
}

static void report_no_memory()
{
    MsgLog::getInstance()->log(PM_ST_NO_MEMORY, PM_SEV_WARNING, PM_MSG_NOT_ENOUGH_MEMORY, 0);
}

/* Reads one line (its line feed removed) into line. Stores at most the line limit;
 * a longer line sets tooLong and returns at once, as reading stops there anyway.
 * Returns false at the end of the file when nothing was read. */
static bool read_line(FILE *f, std::string &line, bool &tooLong)
{
    line.clear();
    tooLong = false;
    // Tells an empty line, which returns true with line empty, from the end of the file. A last
    // line without a line feed is delivered too, and the next call then returns false.
    bool any = false;
    int c;
    while ((c = getc_unlocked(f)) != EOF) {
        any = true;
        if (c == '\n')
            return true;
        // The line feed is tested first, so a line of exactly 10500 bytes passes; a 10501st byte
        // other than a line feed sets tooLong.
        if (line.size() >= PM_MAX_LINE_LENGTH) {
            tooLong = true;
            return true;
        }
        line.push_back(static_cast<char>(c));
    }
    return any;
}

ConfigurationParser::ConfigurationParser() : current(nullptr), grammar(nullptr)
{
    // newRoot reports a shortage by null, and a constructor has no result to return, so it throws.
    // Every constructed parser therefore has a root; ConfigurationWriter::writeTree catches this
    // exception.
    tree = newRoot();
    if (!tree)
        throw std::bad_alloc();
    current = tree.get();
}

ConfigurationParser::~ConfigurationParser()
{
    // Must come before the tree is moved away: unregister recognises its own registry entry by
    // comparing it with tree.get(). The release after it still needs the grammar, through whose
    // types the values are freed.
    unregister();
    releaseTree(std::move(tree));
    defaultMap.clear();
}

std::unique_ptr<ConfigNode> ConfigurationParser::newRoot()
{
    Container *c = new (std::nothrow) Container();
    if (!c)
        return nullptr;
    c->setRoot();
    // ConfigNode does not own its container, so when the node cannot be allocated the container
    // has to be deleted by hand.
    std::unique_ptr<ConfigNode> node(new (std::nothrow) ConfigNode(c));
    if (!node)
        delete c;
    return node;
}

// A refused grammar does not show in the result, which is 0 either way; it shows in the next parse
// or reparse, which returns PM_ST_NO_GRAMMAR. Values already in the tree are later freed through
// the grammar stored at that time, looked up by option name.
int ConfigurationParser::setGrammar(Grammar *newGrammar)
{
    if (config_grammar_usable(newGrammar)) {
        if (config_grammar_usable(grammar))
            MsgLog::getInstance()->log(PM_ST_NO_GRAMMAR, PM_SEV_INTERNAL,
                                       PM_MSG_GRAMMAR_REPLACED, 0);
        grammar = newGrammar;
    } else {
        report_no_grammar();
        grammar = nullptr;
    }
    return 0;
}

void ConfigurationParser::unregister()
{
    ConfigFileManager *registry = ConfigFileManager::getInstance();
    /* Another parser may have registered the same path since; its entry stays. */
    if (!fileName.empty() && registry->getTree(fileName) == tree.get())
        registry->removeTree(fileName);
    // Cleared even when the registry entry was left to another parser, since this tree is then no
    // longer the one found under that path.
    fileName.clear();
}

// Goes depth first, children before the node's own container. Afterwards the nodes still point to
// deleted containers, so the caller must drop them at once, as releaseTree and parse do.
void ConfigurationParser::releaseContents(ConfigNode *node)
{
    for (int i = 0; i < node->childCount(); ++i)
        releaseContents(node->child(i));
    releaseContainer(node->getContainer());
}

// Taking the pointer by value makes this call the owner: the nodes go when it returns, after
// releaseContents has walked them to reach the containers.
void ConfigurationParser::releaseTree(std::unique_ptr<ConfigNode> node)
{
    if (!node)
        return;
    releaseContents(node.get());
}

void ConfigurationParser::releaseContainer(Container *c)
{
    if (!c)
        return;
    // Only an option container has a value to free, and only the grammar knows the type that can
    // free it. The container itself is deleted in every case, so the grammar should still be set
    // when a tree is released.
    ContainerOpt *option = c->getKind() == PM_KIND_OPTION ? c->getOption() : nullptr;
    if (option && config_grammar_usable(grammar)) {
        const GrammarInfoMap &infos = grammar->getInfos();
        auto found = infos.find(option->getName());
        if (found == infos.end()) {
            MsgLog::getInstance()->log(PM_ST_NONE, PM_SEV_WARNING, PM_MSG_RELEASE_UNKNOWN, 1,
                                       KSMRES_STRING, option->getNameText());
        } else if (IType *type = found->second->getDescriptors()->getType()) {
            type->deallocate(option->getValue());
            option->setValue(nullptr);
        } else {
            MsgLog::getInstance()->log(PM_ST_NONE, PM_SEV_INTERNAL, PM_MSG_NO_DEALLOCATION, 1,
                                       KSMRES_STRING, option->getNameText());
        }
    }
    delete c;
}

/* Logs 100011 for path and, beside it, the call that failed with the system's reason. */
static void logReadError(MsgLog *log, const std::string &path, const char *call, int err)
{
    // The result is used as a text pointer, which is the GNU form of strerror_r; that text may lie
    // outside buf, so why is logged and not buf.
    char buf[128];
    const char *why = strerror_r(err, buf, sizeof buf);
    log->log(PM_ST_FILE_READ, PM_SEV_ERROR, PM_MSG_READ_ERROR, 1, KSMRES_STRING, path.c_str());
    log->log(PM_ST_FILE_READ, PM_SEV_ERROR, PM_MSG_READ_CAUSE, 4, KSMRES_STRING, call,
             KSMRES_STRING, path.c_str(), KSMRES_INT, err, KSMRES_STRING, why);
}

int ConfigurationParser::readFile(const std::string &path, bool &failed)
{
    failed = false;
    MsgLog *log = MsgLog::getInstance();
    /* Opened without blocking, so that a FIFO without a writer reads as an empty file
     * instead of holding the start or the reload forever; reads then block again. */
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        logReadError(log, path, "open", errno);
        return PM_ST_FILE_READ;
    }
    int flags = fcntl(fd, F_GETFL);
    FILE *f = flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0 ? nullptr
                                                                         : fdopen(fd, "r");
    // A null f stands for a failure of either fcntl call or of fdopen, all logged as "open". The
    // descriptor is still ours to close here, and errno is saved first because close may change
    // it.
    if (!f) {
        int err = errno;
        close(fd);
        logReadError(log, path, "open", err);
        return PM_ST_FILE_READ;
    }
    int result = PM_ST_OK;
    int lineNumber = 0;
    bool tooLong = false;
    std::string line;
    while (read_line(f, line, tooLong)) {
        ++lineNumber;
        // Tested before the content, so an overlong comment line stops the reading as well. failed
        // stays false on purpose of the callers' rules: parse keeps the options read so far, while
        // reparse refuses this status.
        if (tooLong) {
            log->log(PM_ST_PARSE_STOPPED, PM_SEV_ERROR, PM_MSG_LINE_TOO_LONG, 1, KSMRES_INT,
                     static_cast<int>(PM_MAX_LINE_LENGTH));
            log->log(PM_ST_PARSE_STOPPED, PM_SEV_ERROR, PM_MSG_ERROR_AT_LINE, 2, KSMRES_INT,
                     lineNumber, KSMRES_STRING, path.c_str());
            result = PM_ST_PARSE_STOPPED;
            break;
        }
        // Makes files with CR LF line ends readable. It has to precede the trimming and the
        // splitting, which know only blanks and tabs.
        for (char &c : line)
            if (c == '\r')
                c = ' ';
        trimRight(line, " \t");
        trimLeft(line, " \t");
        // A comment is recognised only at the start of a line; in "Name value # note" the text "#
        // note" belongs to the value. Comment lines are skipped before the zero byte check, so a
        // zero byte in them does no harm.
        if (line.empty() || line[0] == '#' || line.compare(0, 2, "//") == 0)
            continue;
        /* Values are kept as C texts: a zero byte would silently cut the name or value
         * there, so the daemon would use another value than the file holds. */
        if (line.find('\0') != std::string::npos) {
            failed = true;
            result = PM_ST_BAD_FORMAT;
            log->log(PM_ST_BAD_FORMAT, PM_SEV_ERROR, PM_MSG_ZERO_BYTE, 0);
            log->log(PM_ST_PARSE_STOPPED, PM_SEV_ERROR, PM_MSG_ERROR_AT_LINE, 2, KSMRES_INT,
                     lineNumber, KSMRES_STRING, path.c_str());
            break;
        }
        // The name ends at the first blank or tab, and inner blanks of the value are kept: "Port
        // 80 x" gives "Port" and "80 x". A line of one word gives an empty value.
        size_t cut = line.find_first_of(" \t");
        std::string name = line.substr(0, cut);
        std::string value;
        if (cut != std::string::npos) {
            value = line.substr(cut);
            trimLeft(value, " \t");
        }
        result = optionLine(name, value);
        // A repeated or deprecated option is no reason to stop. Any other status ends the reading
        // and sets failed, upon which both callers throw away what was read.
        if (result != PM_ST_OK && result != PM_ST_ASSIGNED_TWICE && result != PM_ST_DEPRECATED) {
            failed = true;
            log->log(PM_ST_PARSE_STOPPED, PM_SEV_ERROR, PM_MSG_ERROR_AT_LINE, 2, KSMRES_INT,
                     lineNumber, KSMRES_STRING, path.c_str());
            break;
        }
    }
    /* A read error must not pass for the end of a shorter file. */
    if (!failed && result != PM_ST_PARSE_STOPPED && ferror(f)) {
        failed = true;
        result = PM_ST_FILE_READ;
        logReadError(log, path, "read", errno);
    }
    fclose(f);
    return result;
}

int ConfigurationParser::optionLine(const std::string &name, const std::string &value)
{
    if (!config_grammar_usable(grammar)) {
        report_no_grammar();
        return PM_ST_NO_GRAMMAR;
    }
    // Grammars below this version are not asked about deprecated, obsolete or unknown names; the
    // line goes straight to assign.
    if (grammar->getVersion() < PM_GRAMMAR_VERSION_CHECKS)
        return assign(name, value);
    // The obsolete check runs only for a name that the first check found valid. A deprecated
    // option is still assigned, and the caller gets the result of assign, not the deprecation.
    int check = grammar->checkDeprecated(name);
    if (check == PM_ST_VALID)
        check = grammar->checkObsolete(name);
    if (check == PM_ST_VALID || check == PM_ST_DEPRECATED)
        return assign(name, value);
    if (check == PM_ST_OBSOLETE)
        return PM_ST_OBSOLETE;
    MsgLog::getInstance()->log(PM_ST_UNKNOWN_OPTION, PM_SEV_ERROR, PM_MSG_OPTION_UNKNOWN, 1,
                               KSMRES_STRING, name.c_str());
    return PM_ST_UNKNOWN_OPTION;
}

// Works on the children of current, which is the parser's own root during parse and the fresh root
// during reparse. A name already there, ignoring case, gets a new value in its existing container,
// so each option keeps one node.
int ConfigurationParser::assign(const std::string &name, const std::string &value)
{
    MsgLog *log = MsgLog::getInstance();
    ContainerOpt *found = nullptr;
    for (int i = 0; i < current->childCount() && !found; ++i) {
        Container *c = current->child(i)->getContainer();
        ContainerOpt *option = c && c->getKind() == PM_KIND_OPTION ? c->getOption() : nullptr;
        if (option && strcasecmp(option->getNameText(), name.c_str()) == 0)
            found = option;
    }

    if (found) {
        GrammarInfo *info = grammar->getInfo(name);
        IType *type = info ? info->getDescriptors()->getType() : nullptr;
        int result = PM_ST_OK;
        if (!joins_assignments(type)) {
            log->log(PM_ST_ASSIGNED_TWICE, PM_SEV_WARNING, PM_MSG_MULTIPLE_ASSIGNMENTS, 2,
                     KSMRES_STRING, name.c_str(), KSMRES_STRING, value.c_str());
            result = PM_ST_ASSIGNED_TWICE;
        }
        if (!type)
            return result;
        // The old value is freed before the new one is converted. Setting null keeps the freed
        // pointer from reaching deallocate again through releaseContainer when one of the returns
        // below leaves the option without a new value.
        type->deallocate(found->getValue());
        found->setValue(nullptr);
        /* A SET alias means the same in every assignment, not only in the first. */
        std::string resolved;
        int status = grammar->resolveSetValue(info, value, resolved);
        if (status != PM_ST_VALID)
            return status;
        void *converted = nullptr;
        status = type->convert(resolved, &converted);
        if (status != PM_ST_VALID)
            return status;
        found->setValue(converted);
        return result;
    }

    void *converted = nullptr;
    int status = grammar->convertValue(name, value, &converted);
    // PM_ST_NOT_CHECKED counts as success here. For any other failure the first assignment returns
    // PM_ST_UNKNOWN_OPTION in place of the type's status, which a repeated assignment passes on
    // unchanged.
    if (status != PM_ST_VALID && status != PM_ST_NOT_CHECKED) {
        log->log(PM_ST_NONE, PM_SEV_ERROR, PM_MSG_VALIDATION_FAILED, 2, KSMRES_STRING,
                 name.c_str(), KSMRES_STRING, value.c_str());
        return PM_ST_UNKNOWN_OPTION;
    }
    GrammarInfo *info = grammar->getInfo(name);
    Container *c = new (std::nothrow) Container();
    if (c)
        c->setOption(name, converted);
    // Until appendChild succeeds, the container and the converted value belong to this function,
    // and appendChild changes nothing when it fails. Both must be freed separately here, the value
    // through its type; after success the tree holds them.
    if (!c || !c->getOption() || !current->appendChild(c)) {
        IType *type = info ? info->getDescriptors()->getType() : nullptr;
        if (type)
            type->deallocate(converted);
        delete c;
        report_no_memory();
        return PM_ST_NO_MEMORY;
    }
    // Kept in the grammar, not in the tree: dumpTree reads this kind when it decides which options
    // to list as having no default.
    if (info)
        info->setInfoType(PM_INFO_OPTION);
    return PM_ST_OK;
}

// Reads into the tree as it stands. Options from an earlier parse stay, and a line naming one of
// them counts as a repeated assignment; reparse is the call that starts from an empty tree.
int ConfigurationParser::parse(const std::string &path)
{
    if (!config_grammar_usable(grammar)) {
        report_no_grammar();
        return PM_ST_NO_GRAMMAR;
    }
    IncrementalStringType::beginParse();
    bool failed = false;
    int result = readFile(path, failed);
    // Holds for a clean file, for repeated options and for an overlong line after at least one
    // option, since none of these sets failed.
    if (tree->childCount() > 0 && !failed) {
        ConfigFileManager *registry = ConfigFileManager::getInstance();
        // For the same path the entry is left for addTree to replace; for another path the old
        // entry must go first, or the tree would be registered twice.
        if (strcasecmp(fileName.c_str(), path.c_str()) != 0)
            unregister();
        registry->addTree(tree.get(), path);
        fileName = path;
    } else if (result == PM_ST_OK) {
        result = PM_ST_NO_OPTIONS;
    } else {
        /* The root stays; only the options read go. */
        unregister();
        // Going child by child spares the root's own container, which releaseContents would delete
        // if given the root. The child nodes must follow at once, as their containers are gone.
        for (int i = 0; i < tree->childCount(); ++i)
            releaseContents(tree->child(i));
        tree->clearChildren();
        current = tree.get();
    }
    return result;
}

int ConfigurationParser::reparse(const std::string &path)
{
    if (!config_grammar_usable(grammar)) {
        report_no_grammar();
        return PM_ST_NO_GRAMMAR;
    }
    std::unique_ptr<ConfigNode> fresh = newRoot();
    if (!fresh) {
        report_no_memory();
        return PM_ST_NO_MEMORY;
    }
    IncrementalStringType::beginParse();
    // Pointing current at the fresh root makes readFile and assign fill that tree while the live
    // one stays untouched. It is restored before the result is judged, so that a refused tree
    // leaves no pointer to itself behind.
    ConfigNode *saved = current;
    current = fresh.get();
    bool failed = false;
    int result = readFile(path, failed);
    current = saved;

    bool hasOptions = fresh->childCount() > 0;
    if (result == PM_ST_OK && !hasOptions)
        result = PM_ST_NO_OPTIONS;
    /* A repeated option (45) is a warning, as in the first parse: the reload counts. */
    bool accepted = !failed && hasOptions &&
                    (result == PM_ST_OK || result == PM_ST_ASSIGNED_TWICE ||
                     result == PM_ST_DEPRECATED);
    if (!accepted) {
        releaseTree(std::move(fresh));
        return result;
    }
    // Done while tree is still the old root, which unregister compares with the registry. As the
    // entry is withdrawn even for an unchanged path, addTree below finds none of ours to replace.
    unregister();
    std::unique_ptr<ConfigNode> old = std::move(tree);
    tree = std::move(fresh);
    current = tree.get();
    // Nodes and values obtained from the old tree end here; callers have to fetch them again
    // through getTree.
    releaseTree(std::move(old));
    ConfigFileManager::getInstance()->addTree(tree.get(), path);
    fileName = path;
    // Unlike parse, an accepted reload gives PM_ST_OK even when the last line repeated an option.
    return PM_ST_OK;
}

std::string ConfigurationParser::valueText(GrammarInfo *info, const void *value)
{
    if (!info)
        return std::string();
    IType *type = info->getDescriptors()->getType();
    if (!type)
        return std::string();
    std::string text = type->toString(value);
    const SetTable *set = info->getDescriptors()->getSetTable();
    if (!set || set->empty())
        return text;
    // Runs the alias table backwards: with an entry "yes" for "1", the text "1" is written as
    // "yes". The first match wins, and a value without an alias is logged but still written as it
    // is.
    for (const auto &entry : *set)
        if (strcasecmp(entry.second.c_str(), text.c_str()) == 0)
            return entry.first;
    MsgLog::getInstance()->log(PM_ST_NONE, PM_SEV_WARNING, PM_MSG_NOT_IN_SET_LIST, 2,
                               KSMRES_STRING, text.c_str(), KSMRES_STRING, info->getNameText());
    return text;
}

int ConfigurationParser::dump(DefaultOpt *defaults, char *buffer, size_t size)
{
    return dumpTree(tree.get(), defaults, buffer, size);
}

// Uses root and never the parser's own tree, so ConfigurationWriter::writeTree can dump a
// registered tree through a parser made just for the call.
int ConfigurationParser::dumpTree(const ConfigNode *root, DefaultOpt *defaults, char *buffer,
                                  size_t size)
{
    MsgLog *log = MsgLog::getInstance();
    if (!buffer || size == 0) {
        log->log(PM_ST_DUMP_NO_BUFFER, PM_SEV_INTERNAL, PM_MSG_DUMP_NO_BUFFER, 0);
        return PM_ST_DUMP_NO_BUFFER;
    }
    if (!root) {
        log->log(PM_ST_DUMP_NOT_PARSED, PM_SEV_INTERNAL, PM_MSG_DUMP_NOT_PARSED, 0);
        return PM_ST_DUMP_NOT_PARSED;
    }
    /* Filled afresh each time: a default set of an earlier dump may be gone. */
    defaultMap.clear();
    if (defaults && Counter<DefaultOpt>::alive() > 0)
        defaultMap = defaults->getOptions();

    std::string setInFile, defaulted, lacking;
    if (config_grammar_usable(grammar)) {
        // A copy, like defaultMap, so that names can be struck off without touching the grammar.
        // Each name found in the file leaves both maps, which keeps it out of the two commented
        // groups.
        GrammarInfoMap remaining = grammar->getInfos();
        for (int i = 0; i < root->childCount(); ++i) {
            Container *c = root->child(i)->getContainer();
            ContainerOpt *option = c && c->getKind() == PM_KIND_OPTION ? c->getOption() : nullptr;
            if (!option)
                continue;
            std::string name = option->getName();
            defaultMap.erase(name);
            remaining.erase(name);
            GrammarInfo *info = grammar->getInfo(name);
            setInFile += option_lines(info ? info->getName() : name, info,
                                      valueText(info, option->getValue()));
        }
        for (const auto &entry : defaultMap) {
            // Struck off before the checks below, so a default that is hidden from the dump does
            // not turn up as an option without one. Options set in the file are written whatever
            // their status bits.
            remaining.erase(entry.first);
            GrammarInfo *info = grammar->getInfo(entry.first);
            if (!info)
                continue;
            info->setInfoType(PM_INFO_OPTION);
            if (info->getDescriptors()->getStatusBits() & (PM_BIT_DEPRECATED | PM_BIT_NO_DUMP))
                continue;
            ContainerOpt *option = entry.second;
            std::string name = option ? option->getName() : entry.first;
            /* A default without a value renders as one, not as a type's leftover. */
            if (!option || !option->getValue())
                defaulted += "# " + name + " <no default value available>\n";
            else
                defaulted += option_lines("# " + name, info, valueText(info, option->getValue()));
        }
        for (const auto &entry : remaining) {
            GrammarInfo *info = entry.second;
            if (info->getDescriptors()->getStatusBits() & (PM_BIT_DEPRECATED | PM_BIT_NO_DUMP))
                continue;
            int kind = info->getInfoType();
            if (kind == PM_INFO_UNSPECIFIED || kind == PM_INFO_OPTION)
                lacking += "# " + info->getName() + " <no default value available>\n";
        }
    }

    size_t total = lacking.size() + defaulted.size() + setInFile.size();
    // Equality is refused because the closing zero needs a byte: with size 100, a text of 99 bytes
    // fits and one of 100 does not. Nothing has been written to buffer yet.
    if (total >= size) {
        log->log(PM_ST_DUMP_TOO_SMALL, PM_SEV_INTERNAL, PM_MSG_DUMP_TOO_SMALL, 0);
        return PM_ST_DUMP_TOO_SMALL;
    }
    char *at = buffer;
    for (const std::string *part : {&lacking, &defaulted, &setInFile}) {
        memcpy(at, part->data(), part->size());
        at += part->size();
    }
    *at = '\0';
    return PM_ST_OK;
}
