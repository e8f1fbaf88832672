// Tests of ConfigurationParser: real files through parse, reparse and dump.
#include "config/library/config_parser.h"

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "config_file_test_support.h"

namespace {

using cfgtest::reports;

/* The option containers at the top of a tree, in order. */
std::vector<ContainerOpt *> options_of(const ConfigNode *root)
{
    // Children without a container, or with one of another kind, are passed over. The pointers
    // lead into the tree, so they must not be used once the tree is gone.
    std::vector<ContainerOpt *> out;
    for (int i = 0; i < root->childCount(); ++i) {
        Container *c = root->child(i)->getContainer();
        if (c && c->getKind() == PM_KIND_OPTION)
            out.push_back(c->getOption());
    }
    return out;
}

// Names match without regard to case, so "Port" also finds an option the file spells "port". Null
// means that the tree does not hold it.
ContainerOpt *find_option(const ConfigNode *root, const std::string &name)
{
    for (ContainerOpt *o : options_of(root))
        if (strcasecmp(o->getNameText(), name.c_str()) == 0)
            return o;
    return nullptr;
}

/* The value of an option as text: integers in decimal, strings as they are. */
std::string value_of(const ConfigNode *root, const std::string &name)
{
    ContainerOpt *o = find_option(root, name);
    if (!o)
        return "<absent>";
    if (!o->getValue())
        return "<null>";
    // The stored value carries no type, so the name decides how it is read: these three as C
    // strings, Enabled as a single byte, the rest as 32-bit integers. An option of another type
    // added to the test grammar needs its own branch here, or its bytes are read as an integer.
    if (strcasecmp(name.c_str(), "ServerName") == 0 || strcasecmp(name.c_str(), "Notes") == 0 ||
        strcasecmp(name.c_str(), "HiddenKey") == 0)
        return static_cast<const char *>(o->getValue());
    if (strcasecmp(name.c_str(), "Enabled") == 0)
        return std::to_string(*static_cast<const unsigned char *>(o->getValue()));
    return std::to_string(*static_cast<const int32_t *>(o->getValue()));
}

class ConfigParserTest : public cfgtest::ConfigFileTest {
protected:
    void SetUp() override
    {
        // The base class goes first because it creates the grammar that the parser is given here.
        cfgtest::ConfigFileTest::SetUp();
        parser.reset(new ConfigurationParser());
        parser->setGrammar(grammar);
        reports().clear();
    }

    void TearDown() override
    {
        // The parser must go before the base class deletes the grammar, since it releases its
        // option values through that grammar.
        parser.reset();
        cfgtest::ConfigFileTest::TearDown();
    }

    std::string dumpText(DefaultOpt *defaults = nullptr)
    {
        // The buffer starts without a zero byte, so the returned text can end only where dump
        // itself wrote its terminator.
        std::vector<char> buf(65536, 'x');
        EXPECT_EQ(parser->dump(defaults, buf.data(), buf.size()), 0);
        return buf.data();
    }

    std::unique_ptr<ConfigurationParser> parser;
};

TEST_F(ConfigParserTest, ReadsOptionLinesByTheSyntaxRules)
{
    // Each line holds one rule. Names match in any case, runs of blanks and tabs separate name and
    // value, and trailing blanks and a carriage return are dropped. "#" opens a comment only at
    // the start of a line, so it stays in the ServerName value. A carriage return inside a value
    // becomes a blank.
    std::string path = file("good.conf",
                            "# comment\n"
                            "   \t# indented comment\n"
                            "// slash comment\n"
                            "\t  // indented slash comment\n"
                            "\n"
                            "   \t  \n"
                            "port\t8080\n"
                            "servername    host  # not a comment\r\n"
                            "  ENABLED yes   \t\n"
                            "Mode fast\n"
                            "OldLimit\t\t 7\r\n"
                            "Notes a\rb\n"
                            "HiddenKey");  // last line without a line feed, no value
    EXPECT_EQ(parser->parse(path), 0);
    const ConfigNode *root = parser->getTree();
    // Values are compared after conversion: "yes" is stored as 1, and "fast" becomes 1 through the
    // SET list of Mode.
    const struct {
        const char *name;
        const char *value;
    } want[] = {
        {"Port", "8080"},
        {"ServerName", "host  # not a comment"},
        {"Enabled", "1"},
        {"Mode", "1"},
        {"OldLimit", "7"},
        {"Notes", "a b"},
        {"HiddenKey", ""},
    };
    for (const auto &w : want)
        EXPECT_EQ(value_of(root, w.name), w.value) << w.name;
    std::vector<std::string> names;
    for (ContainerOpt *o : options_of(root))
        names.push_back(o->getName());
    /* File order and the file's spelling. */
    EXPECT_EQ(names, (std::vector<std::string>{"port", "servername", "ENABLED", "Mode", "OldLimit",
                                                "Notes", "HiddenKey"}));
    /* Only the deprecated option is reported. */
    EXPECT_EQ(reports(), std::vector<std::string>{
                             "100004 53 2: OldLimit"});
    EXPECT_EQ(ConfigFileManager::getInstance()->getTree(path), root);
    EXPECT_EQ(parser->getFileName(), path);
    // Reading an option marks its grammar entry as an option. GoneLimit does not occur in the
    // file, so its entry keeps the unspecified kind it was added with.
    EXPECT_EQ(grammar->getInfo("Port")->getInfoType(), PM_INFO_OPTION);
    EXPECT_EQ(grammar->getInfo("GoneLimit")->getInfoType(), PM_INFO_UNSPECIFIED);
}

TEST_F(ConfigParserTest, EachErrorReportsItsMessagesAndLine)
{
    const struct {
        const char *what;
        int version;
        const char *content;
        int result;
        std::vector<std::string> reports;
    } cases[] = {
        {"unknown option, checks on", 1004, "Port 1\n\nColour red\nPort 2\n", 50,
         {"100316 12 4: Colour", "100048 50 1: Colour", "100002 47 1: 3, @"}},
        {"unknown option, checks off", 1002, "# c\nColour red\n", 50,
         {"100316 12 4: Colour", "100003 65535 1: Colour, red", "100002 47 1: 2, @"}},
        {"name joined by =", 1004, "Port=80\n", 50,
         {"100316 12 4: Port=80", "100048 50 1: Port=80", "100002 47 1: 1, @"}},
        {"bad number", 1004, "Port 8o\n", 50,
         {"100019 23 1: 1, 65535", "100003 65535 1: Port, 8o", "100002 47 1: 1, @"}},
        {"out of range", 1004, "Port 1\r\nPort 70000\r\n", 24,
         {"100049 45 2: Port, 70000", "100019 24 1: 1, 65535", "100002 47 1: 2, @"}},
        {"not in SET list", 1004, "Mode medium\n", 50,
         {"100061 24 1: fast, slow", "100003 65535 1: Mode, medium", "100002 47 1: 1, @"}},
        {"obsolete", 1004, "Port 1\nGoneLimit 3\n", 55,
         {"100069 55 1: GoneLimit", "100002 47 1: 2, @"}},
        {"only comments", 1004, "# a\n\n// b\n   \n", 51, {}},
        {"empty file", 1004, "", 51, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case builds a grammar of its own version. It is declared before the parser and so
        // outlives it, which the parser's destructor needs.
        std::unique_ptr<Grammar> g(makeGrammar(c.version));
        ConfigurationParser p;
        p.setGrammar(g.get());
        std::string path = file("bad.conf", c.content);
        reports().clear();
        EXPECT_EQ(p.parse(path), c.result);
        std::vector<std::string> want;
        for (std::string r : c.reports) {
            // "@" in the table stands for the file's path, which is known only once the test
            // directory exists.
            size_t at = r.find('@');
            if (at != std::string::npos)
                r.replace(at, 1, path);
            want.push_back(r);
        }
        EXPECT_EQ(reports(), want);
        // A failed first parse leaves no trace: even options read before the bad line, such as
        // Port 1 in several rows, are gone, and the path is not registered.
        EXPECT_EQ(p.getTree()->childCount(), 0);
        EXPECT_EQ(ConfigFileManager::getInstance()->getTree(path), nullptr);
        EXPECT_EQ(p.getFileName(), "");
    }
}

TEST_F(ConfigParserTest, MissingOrUnreadableFileYieldsFive)
{
    /* 100011 names the file; 100070 beside it the call that failed and the system's reason. */
    const struct {
        // A directory can be opened for reading, but reading it fails; that is how the second row
        // reaches the other system call. 2 and 21 are the Linux error numbers ENOENT and EISDIR.
        std::string path;
        std::string cause;
    } cases[] = {
        {dir + "/absent.conf", "open, " + dir + "/absent.conf, 2, No such file or directory"},
        {dir, "read, " + dir + ", 21, Is a directory"},
    };
    for (const auto &c : cases) {
        const std::string &path = c.path;
        reports().clear();
        EXPECT_EQ(parser->parse(path), PM_ST_FILE_READ) << path;
        EXPECT_EQ(reports(),
                  (std::vector<std::string>{"100011 5 1: " + path, "100070 5 1: " + c.cause}));
        EXPECT_EQ(parser->getTree()->childCount(), 0);
    }
}

TEST_F(ConfigParserTest, LineLimitCountsBytesBeforeCarriageReturns)
{
    /* "Port 1" padded with trailing blanks (which the syntax drops) to length n. */
    auto line = [](size_t n, bool cr) {
        std::string l = "Port 1";
        // The length n includes the carriage return but not the line feed. For 10500 with a
        // carriage return that makes 6 + 10493 + 1 bytes.
        l.append(n - l.size() - (cr ? 1 : 0), ' ');
        if (cr)
            l += "\r";
        return l + "\n";
    };
    // 10500 is the last length allowed and 10501 the first refused, with or without a carriage
    // return, so that character counts towards the limit.
    const struct {
        size_t length;
        bool cr;
        int result;
    } cases[] = {
        {10500, false, 0},
        {10500, true, 0},
        {10501, false, 47},
        {10501, true, 47},
        {200000, false, 47},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + (c.cr ? " with CR" : ""));
        // Each case has its own parser, whose destruction withdraws the registration. The same
        // path can then be parsed again without a report about a replaced tree.
        ConfigurationParser p;
        p.setGrammar(grammar);
        std::string path = file("long.conf", "Enabled yes\n# x\n" + line(c.length, c.cr) +
                                                 "ServerName after\n");
        reports().clear();
        EXPECT_EQ(p.parse(path), c.result);
        if (c.result == 0) {
            EXPECT_TRUE(reports().empty());
            EXPECT_EQ(value_of(p.getTree(), "Port"), "1");
            EXPECT_EQ(value_of(p.getTree(), "ServerName"), "after");
        } else {
            EXPECT_EQ(reports(), (std::vector<std::string>{"100052 47 1: 10500",
                                                           "100002 47 1: 3, " + path}));
            /* Reading stopped at the long line; what came before stays registered. */
            EXPECT_EQ(value_of(p.getTree(), "Enabled"), "1");
            EXPECT_EQ(value_of(p.getTree(), "ServerName"), "<absent>");
            EXPECT_EQ(ConfigFileManager::getInstance()->getTree(path), p.getTree());
        }
    }
}

TEST_F(ConfigParserTest, ZeroByteInAnOptionLineStopsTheParseNamingTheLine)
{
    /* Names and values are C texts: a zero byte would cut them where it stands. A zero
     * byte in a comment changes nothing and is let pass. */
    const struct {
        const char *what;
        // The lengths are given because a string built from a plain C literal would end at the
        // first zero byte. In the second row the literal is split so that the digit 0 is not taken
        // into the octal escape before it.
        std::string line;
        int result;
    } cases[] = {
        {"in a text value", std::string("ServerName one\0two\n", 19), PM_ST_BAD_FORMAT},
        {"in a number", std::string("Port 8\0" "0\n", 9), PM_ST_BAD_FORMAT},
        {"after the value", std::string("Port 8\0\n", 8), PM_ST_BAD_FORMAT},
        {"in the name", std::string("Po\0rt 8\n", 8), PM_ST_BAD_FORMAT},
        {"leading", std::string("\0Port 8\n", 8), PM_ST_BAD_FORMAT},
        {"in a comment", std::string("# a\0b\n", 6), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each content is read once as a first parse and once as a reload over a file that set
        // Port to 1. The value of Port afterwards tells whether the old tree survived.
        for (bool reload : {false, true}) {
            ConfigurationParser p;
            p.setGrammar(grammar);
            std::string first = file("first.conf", "Port 1\n");
            if (reload) {
                ASSERT_EQ(p.parse(first), 0);
            }
            // The tested line is the second, which is the number the report must name. The valid
            // line before it would show up in the tree if part of the file were kept.
            std::string path = file("zero.conf", "Enabled yes\n" + c.line + "Notes after\n");
            reports().clear();
            EXPECT_EQ(reload ? p.reparse(path) : p.parse(path), c.result);
            if (c.result == 0) {
                EXPECT_TRUE(reports().empty());
                EXPECT_EQ(value_of(p.getTree(), "Notes"), "after");
                continue;
            }
            EXPECT_EQ(reports(), (std::vector<std::string>{"100071 23 1:",
                                                           "100002 47 1: 2, " + path}));
            /* Nothing of the file is taken; a reload keeps what was in force. */
            EXPECT_EQ(ConfigFileManager::getInstance()->getTree(path), nullptr);
            EXPECT_EQ(value_of(p.getTree(), "Enabled"), "<absent>");
            EXPECT_EQ(value_of(p.getTree(), "Port"), reload ? "1" : "<absent>");
        }
    }
}

TEST_F(ConfigParserTest, RepeatedAssignments)
{
    // A repeated option takes the later value and is reported with status 45. That status becomes
    // the result only when the repeat is on the last option line: the second row ends with another
    // option and gives 0. Notes is incremental, so its texts are joined by line feeds and nothing
    // is reported.
    const struct {
        const char *content;
        int result;
        const char *option;
        const char *value;
        std::vector<std::string> reports;
    } cases[] = {
        {"Port 1\nPORT 2\n", 45, "Port", "2", {"100049 45 2: PORT, 2"}},
        {"port 1\nPort 2\nEnabled no\n", 0, "Port", "2", {"100049 45 2: Port, 2"}},
        /* An alias resolves in a repeated assignment as in the first one. */
        {"Mode fast\nmode slow\n", 45, "Mode", "2", {"100049 45 2: mode, slow"}},
        {"Notes one\nnotes two\nNOTES three\n", 0, "Notes", "one\ntwo\nthree", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        ConfigurationParser p;
        p.setGrammar(grammar);
        std::string path = file("rep.conf", c.content);
        reports().clear();
        EXPECT_EQ(p.parse(path), c.result);
        EXPECT_EQ(reports(), c.reports);
        EXPECT_EQ(value_of(p.getTree(), c.option), c.value);
        // The repeat must update the existing container; a second one for the same option would
        // make this count 2.
        int same = 0;
        for (ContainerOpt *o : options_of(p.getTree()))
            same += strcasecmp(o->getNameText(), c.option) == 0;
        EXPECT_EQ(same, 1);
    }
}

TEST_F(ConfigParserTest, IncrementalTextStartsAfreshInEachParse)
{
    std::string path = file("inc.conf", "Notes one\nNotes two\n");
    EXPECT_EQ(parser->parse(path), 0);
    // Had the reload added to the text of the first parse, the value would hold four lines instead
    // of two.
    EXPECT_EQ(parser->reparse(path), 0);
    EXPECT_EQ(value_of(parser->getTree(), "Notes"), "one\ntwo");

    /* The dump gives one line per assignment, which reads back as the same value. */
    std::string text = dumpText();
    const std::string lines = "Notes one\nNotes two\n";
    // Only the end of the dump is compared, because comment lines for the options the file lacks
    // come before it. The size check keeps the subtraction from wrapping below zero.
    ASSERT_GE(text.size(), lines.size());
    EXPECT_EQ(text.substr(text.size() - lines.size()), lines);
    ASSERT_EQ(parser->reparse(file("again.conf", lines)), 0);
    EXPECT_EQ(value_of(parser->getTree(), "Notes"), "one\ntwo");
}

TEST_F(ConfigParserTest, DeprecatedAndObsoleteDependOnVersion)
{
    // Versions 1003 and 1004 warn about a deprecated option, 1002 does not. GoneLimit is accepted
    // silently under 1000, though 1004 refuses it elsewhere in these tests. BothLimit carries both
    // marks and is treated as deprecated: it is taken, with a warning. The warning alone leaves
    // the result at 0, and a repeat warns again before its own report.
    const struct {
        int version;
        const char *content;
        int result;
        std::vector<std::string> reports;
        const char *value;  // of the option on the last line, or null when unset
    } cases[] = {
        {1004, "OldLimit 5\n", 0, {"100004 53 2: OldLimit"}, "5"},
        {1003, "oldlimit 5\n", 0, {"100004 53 2: OldLimit"}, "5"},
        {1002, "OldLimit 5\n", 0, {}, "5"},
        {1004, "BothLimit 6\n", 0, {"100004 53 2: BothLimit"}, "6"},
        {1000, "GoneLimit 4\n", 0, {}, "4"},
        {1004, "OldLimit 5\nOldLimit 6\n", 45,
         {"100004 53 2: OldLimit", "100004 53 2: OldLimit", "100049 45 2: OldLimit, 6"}, "6"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " " + c.content);
        std::unique_ptr<Grammar> g(makeGrammar(c.version));
        ConfigurationParser p;
        p.setGrammar(g.get());
        std::string path = file("dep.conf", c.content);
        reports().clear();
        EXPECT_EQ(p.parse(path), c.result);
        EXPECT_EQ(reports(), c.reports);
        // The option name is the text up to the first blank, in the file's spelling; the look-up
        // ignores case.
        std::string name = std::string(c.content).substr(0, std::string(c.content).find(' '));
        EXPECT_EQ(value_of(p.getTree(), name), c.value);
    }
}

TEST_F(ConfigParserTest, GrammarMustBeUsable)
{
    ConfigurationParser p;
    std::string path = file("a.conf", "Port 1\n");
    reports().clear();
    EXPECT_EQ(p.parse(path), PM_ST_NO_GRAMMAR);
    EXPECT_EQ(p.reparse(path), PM_ST_NO_GRAMMAR);
    // Passing no grammar is reported but still answered with 0, so this call adds the third of
    // three equal reports.
    EXPECT_EQ(p.setGrammar(nullptr), 0);
    EXPECT_EQ(reports(), (std::vector<std::string>{"100301 1 4:", "100301 1 4:", "100301 1 4:"}));

    reports().clear();
    EXPECT_EQ(p.setGrammar(grammar), 0);
    EXPECT_TRUE(reports().empty());
    std::unique_ptr<Grammar> other(makeGrammar(1000));
    reports().clear();
    // Replacing a grammar is reported as well, but the new one takes effect.
    EXPECT_EQ(p.setGrammar(other.get()), 0);
    EXPECT_EQ(reports(), std::vector<std::string>{"100302 1 4:"});
    EXPECT_EQ(p.getGrammar(), other.get());
}

TEST_F(ConfigParserTest, ReloadReplacesTreeOnlyOnSuccess)
{
    std::string first = file("first.conf", "Port 1\nServerName one\n");
    ASSERT_EQ(parser->parse(first), 0);
    // The address is kept to check that a failed reload leaves the very same tree in place, not an
    // equal copy.
    ConfigNode *oldTree = parser->getTree();

    const struct {
        const char *what;
        const char *content;  // null: the file does not exist
        int result;
    } failing[] = {
        {"failing line", "Port 5\nColour x\n", 50},
        {"bad value", "Port 0\n", 50},
        {"obsolete", "GoneLimit 1\n", 55},
        {"no option", "# nothing\n", 51},
        {"missing file", nullptr, 5},
        {"line too long", "Port 9\nServerName x\n# " /* padded below */, 47},
    };
    for (const auto &c : failing) {
        SCOPED_TRACE(c.what);
        std::string path = dir + "/second.conf";
        // All cases use one path, so the file of the case before has to go; otherwise the missing
        // file row would find one.
        unlink(path.c_str());
        if (c.content) {
            std::string text = c.content;
            // The padding extends a comment line to 10602 bytes, so the length limit holds for
            // comments too.
            if (c.result == 47)
                text += std::string(10600, 'x') + "\n";
            cfgtest::write_file(path, text);
        }
        EXPECT_EQ(parser->reparse(path), c.result);
        // A failed reload must leave the tree, the file name and the registration of the first
        // file as they were. This also goes for the line that is too long, where a first parse
        // would keep the options read before it.
        EXPECT_EQ(parser->getTree(), oldTree);
        EXPECT_EQ(parser->getFileName(), first);
        EXPECT_EQ(ConfigFileManager::getInstance()->getTree(first), oldTree);
        EXPECT_EQ(ConfigFileManager::getInstance()->getTree(path), nullptr);
        EXPECT_EQ(value_of(oldTree, "Port"), "1");
        EXPECT_EQ(value_of(oldTree, "ServerName"), "one");
    }

    /* A good file whose last line repeats an option reloads, as a first parse does. */
    std::string second = file("second.conf", "Port 7\nServerName two\nport 8\n");
    reports().clear();
    // The reload answers 0, where parse gives 45 for a file whose last line repeats an option. The
    // repeat is still reported and its value still wins.
    EXPECT_EQ(parser->reparse(second), 0);
    EXPECT_EQ(reports(), std::vector<std::string>{"100049 45 2: port, 8"});
    EXPECT_EQ(value_of(parser->getTree(), "Port"), "8");
    EXPECT_EQ(value_of(parser->getTree(), "ServerName"), "two");
    EXPECT_EQ(parser->getFileName(), second);
    EXPECT_EQ(ConfigFileManager::getInstance()->getTree(second), parser->getTree());
    // The reload moved the registration to the new path, so the old path must no longer lead to a
    // tree.
    EXPECT_EQ(ConfigFileManager::getInstance()->getTree(first), nullptr);

    /* Reloading the same path replaces its registration without a report. */
    cfgtest::write_file(second, "Enabled yes\n");
    reports().clear();
    EXPECT_EQ(parser->reparse(second), 0);
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(value_of(parser->getTree(), "Enabled"), "1");
    EXPECT_EQ(value_of(parser->getTree(), "Port"), "<absent>");
    EXPECT_EQ(ConfigFileManager::getInstance()->getTree(second), parser->getTree());
}

TEST_F(ConfigParserTest, DestructionWithdrawsOnlyItsOwnRegistration)
{
    std::string path = file("shared.conf", "Port 1\n");
    // Held by pointer so that it can be destroyed while the second parser is still alive.
    std::unique_ptr<ConfigurationParser> a(new ConfigurationParser());
    a->setGrammar(grammar);
    ASSERT_EQ(a->parse(path), 0);
    ConfigurationParser b;
    b.setGrammar(grammar);
    reports().clear();
    ASSERT_EQ(b.parse(path), 0);
    EXPECT_EQ(reports(), std::vector<std::string>{"100307 65535 4: " + path});
    reports().clear();
    // The path now leads to the tree of b. The destructor of a must notice that and leave the
    // entry alone, without a report about a failed removal.
    a.reset();
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(ConfigFileManager::getInstance()->getTree(path), b.getTree());
}

TEST_F(ConfigParserTest, ReleaseReportsOptionsItCannotFree)
{
    // Values are released through the grammar the parser holds when it is destroyed. The two rows
    // make that impossible in different ways: Port is absent from the second grammar, or it is
    // there with a type that does not exist.
    const struct {
        const char *descriptor;  // Port in the replacing grammar; null: absent
        const char *report;
    } cases[] = {
        {nullptr, "100001 65535 2: Port"},
        {"Type=NoSuchType", "100300 65535 4: Port"},
    };
    for (const auto &c : cases) {
        std::unique_ptr<ConfigurationParser> p(new ConfigurationParser());
        p->setGrammar(grammar);
        std::string path = file("rel.conf", "Port 3\n");
        ASSERT_EQ(p->parse(path), 0);
        /* Freed here through the first grammar, as the second cannot. */
        ContainerOpt *o = find_option(p->getTree(), "Port");
        grammar->getInfo("Port")->getDescriptors()->getType()->deallocate(o->getValue());
        Grammar other;
        if (c.descriptor)
            other.addOption("Port", c.descriptor, 0);
        p->setGrammar(&other);
        reports().clear();
        // The parser is destroyed by hand because the second grammar was declared after it and
        // would otherwise be gone before the destructor uses it.
        p.reset();
        EXPECT_EQ(reports(), std::vector<std::string>{c.report});
    }
}

TEST_F(ConfigParserTest, DumpListsLackingThenDefaultsThenFileOptions)
{
    /* The example: Alpha set to 5, Beta defaulted to 7, Gamma neither. */
    Grammar g;
    // The options are added in neither alphabetical nor output order, so the expected order must
    // come from dump itself.
    for (const char *n : {"Gamma", "Beta", "Alpha"})
        g.addOption(n, "Type=Integer;ByteStatus=0", 0);
    ConfigurationParser p;
    p.setGrammar(&g);
    ASSERT_EQ(p.parse(file("abc.conf", "alpha 5\n")), 0);
    int32_t seven = 7;
    DefaultOpt defaults;
    defaults.addOption("Beta", &seven);
    char buf[128];
    ASSERT_EQ(p.dump(&defaults, buf, sizeof buf), 0);
    // Only the option set in the file becomes a live line, under the grammar's spelling "Alpha"
    // and not the file's "alpha". The others stand behind "#", so reading the dump back sets
    // nothing that the file did not set.
    EXPECT_STREQ(buf, "# Gamma <no default value available>\n# Beta 7\nAlpha 5\n");
}

TEST_F(ConfigParserTest, DumpRendering)
{
    // "mode 2" must come out as "Mode slow", as the SET list turns the number back into its word.
    // Quotes are part of a text value and return unchanged.
    std::string path = file("d.conf",
                            "mode 2\nHiddenKey \"a b\"\nport 80\nServerName \"x y\"\n");
    ASSERT_EQ(parser->parse(path), 0);
    int32_t p1 = 3128, old = 4, gone = 9;
    DefaultOpt defaults;
    defaults.addOption("Port", &p1);          // set in the file: its file line only
    defaults.addOption("oldlimit", &old);     // deprecated: not listed
    defaults.addOption("GoneLimit", &gone);   // listed with the default set's spelling
    defaults.addOption("Enabled", nullptr);   // a default without value
    defaults.addOption("NotInGrammar", &p1);  // skipped after the look-up's report
    reports().clear();
    std::string text = dumpText(&defaults);
    // OldLimit and BothLimit are missing from the file too, but deprecated options get no line.
    // The obsolete GoneLimit does get one, and ServerName, set in the file, appears only as a live
    // line.
    EXPECT_EQ(text,
              "# Notes <no default value available>\n"
              "# Enabled <no default value available>\n"
              "# GoneLimit 9\n"
              "Mode slow\n"
              "HiddenKey \"a b\"\n"
              "Port 80\n"
              "ServerName \"x y\"\n");
    EXPECT_EQ(reports(), std::vector<std::string>{"100316 12 4: NotInGrammar"});
    // The entry was unspecified before; being named among the defaults has marked it as an option.
    EXPECT_EQ(grammar->getInfo("GoneLimit")->getInfoType(), PM_INFO_OPTION);

    /* Defaults of an earlier dump do not linger. */
    EXPECT_EQ(dumpText(),
              "# Enabled <no default value available>\n"
              "# GoneLimit <no default value available>\n"
              "# Notes <no default value available>\n"
              "Mode slow\n"
              "HiddenKey \"a b\"\n"
              "Port 80\n"
              "ServerName \"x y\"\n");
}

TEST_F(ConfigParserTest, DumpOfAFullFileHasNoCommentLines)
{
    /* Every option but the obsolete one, which the parser refuses. */
    const std::string content = "Port 1\nServerName t\nEnabled no\nMode 1\nNotes t\n"
                                "OldLimit 1\nBothLimit 1\nHiddenKey t\n";
    Grammar g;
    // GoneLimit is left out because it could not be set in the file, and dump would then list it
    // in a comment line as lacking a value.
    for (const cfgtest::OptionDef &d : cfgtest::test_options())
        if (std::string(d.name) != "GoneLimit")
            g.addOption(d.name, d.descriptor, 0);
    ConfigurationParser p;
    p.setGrammar(&g);
    ASSERT_EQ(p.parse(file("full.conf", content)), 0);
    std::vector<char> buf(4096);
    ASSERT_EQ(p.dump(nullptr, buf.data(), buf.size()), 0);
    std::string text = buf.data();
    EXPECT_EQ(text.find('#'), std::string::npos) << text;
    // The file says "Mode 1", which the dump writes as the word from the SET list.
    EXPECT_NE(text.find("Mode fast\n"), std::string::npos) << text;
}

TEST_F(ConfigParserTest, DumpBufferChecks)
{
    ASSERT_EQ(parser->parse(file("b.conf", "Port 80\n")), 0);
    std::vector<char> big(4096);
    ASSERT_EQ(parser->dump(nullptr, big.data(), big.size()), 0);
    // The exact length is taken from a dump with ample room. A buffer of that size is one byte
    // short of holding the closing zero, and one more byte just fits.
    size_t length = strlen(big.data());

    const struct {
        size_t size;
        int result;
        std::vector<std::string> reports;
    } cases[] = {
        {length, -2, {"100305 -2 4:"}},
        {length + 1, 0, {}},
        {0, -1, {"100306 -1 4:"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        // The vector is longer than the size handed to dump and filled with a marker. After a
        // refusal all of it must be unchanged, so dump may not leave half a text behind.
        std::vector<char> buf(length + 8, '!');
        reports().clear();
        EXPECT_EQ(parser->dump(nullptr, buf.data(), c.size), c.result);
        EXPECT_EQ(reports(), c.reports);
        if (c.result == 0)
            EXPECT_STREQ(buf.data(), big.data());
        else
            EXPECT_EQ(std::string(buf.data(), buf.size()), std::string(length + 8, '!'));
    }
    reports().clear();
    // A null buffer gets the same answer as a size of 0. dumpTree called with null for its first
    // two arguments has a result and a report of its own.
    EXPECT_EQ(parser->dump(nullptr, nullptr, 100), -1);
    EXPECT_EQ(parser->dumpTree(nullptr, nullptr, big.data(), big.size()), -3);
    EXPECT_EQ(reports(), (std::vector<std::string>{"100306 -1 4:", "100304 -3 4:"}));
}

TEST_F(ConfigParserTest, DumpWithoutGrammarIsEmpty)
{
    ConfigurationParser p;
    // The buffer starts with other text, so an empty result shows that dump wrote the terminator
    // even with nothing to list.
    char buf[4] = "abc";
    EXPECT_EQ(p.dump(nullptr, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
}

TEST_F(ConfigParserTest, DumpSkipsContextAndActionEntriesAndNamesUnknownSetValues)
{
    Grammar g;
    // A number is turned back into its word by its text: 1 renders as "1", which differs from the
    // "01" in the list. So dump finds no word, reports that and writes the number.
    g.addOption("Level", "Type=Integer;ByteStatus=0;SETList=low=01,high=2", 0);
    // Neither this entry nor the next is in the file, yet no "no default value" line may appear
    // for them, as only options are listed.
    g.addOption("ClientIP", "Type=IPAddress;ByteStatus=0", PM_INFO_CONTEXT);
    g.addOption("Deny", "Type=Action;ByteStatus=0", PM_INFO_ACTION);
    ConfigurationParser p;
    p.setGrammar(&g);
    /* "01" is a SET value and converts to 1, which renders without its zero. */
    ASSERT_EQ(p.parse(file("s.conf", "Level 01\n")), 0);
    reports().clear();
    char buf[256];
    ASSERT_EQ(p.dump(nullptr, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "Level 1\n");
    EXPECT_EQ(reports(), std::vector<std::string>{"100369 65535 2: 1, Level"});
}

}  // namespace
