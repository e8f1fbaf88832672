// Tests of ConfigurationWriter: option rewrites of real files, includes, replacement
// through a temporary file, and writing a parsed tree.
#include "config/library/config_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/library/config_parser.h"
#include "config_file_test_support.h"

namespace {

using cfgtest::read_file;
using cfgtest::reports;
using cfgtest::write_file;

// Runs ConfigurationWriter on small files in the test directory and compares three things after a
// call: the returned status, the recorded reports in order, and the full text left on disk. Option
// changes go through setOption, which can check the value against the grammar, or setAction, which
// takes no such flag; writeTree instead needs a grammar and a parsed file chosen with setParser.
// The report list is shared by everything a test runs, so it has to be cleared just before the
// calls whose reports are compared. extraFiles is checked after many of the calls to show that no
// temporary file stays behind.
class ConfigWriterTest : public cfgtest::ConfigFileTest {
protected:
    // The base set-up has to run before grammar is handed to the writer. Clearing the reports last
    // keeps anything recorded during set-up out of a test's expectations.
    void SetUp() override
    {
        cfgtest::ConfigFileTest::SetUp();
        writer.setGrammar(grammar);
        reports().clear();
    }

    /* Files of the test directory other than the named ones: leftovers. */
    std::vector<std::string> extraFiles(const std::vector<std::string> &known)
    {
        std::vector<std::string> extra;
        for (const std::string &n : cfgtest::list_dir(dir))
            if (std::find(known.begin(), known.end(), n) == known.end())
                extra.push_back(n);
        return extra;
    }

    // Already has a grammar but no parser; tests of a missing grammar or parser build their own
    // writer.
    ConfigurationWriter writer;
};

TEST_F(ConfigWriterTest, RewritesLinesWhoseFirstWordIsTheOption)
{
    // Each expected text is the whole file, so it also pins line endings and spacing. A rewritten
    // line is built anew from the caller's spelling: "  \tport 80  " keeps its indentation but
    // loses the trailing blanks, and "Port 80\r\n" loses its carriage return while the untouched
    // "Enabled no\r\n" keeps it.
    const struct {
        const char *what;
        const char *before;
        const char *after;
    } cases[] = {
        {"absent: appended", "Enabled yes\n", "Enabled yes\nPort 8080\n"},
        {"absent, last line without line feed", "Enabled yes", "Enabled yes\nPort 8080\n"},
        {"case of the name ignored, indentation kept", "  \tport 80  \nEnabled no\n",
         "  \tPort 8080\nEnabled no\n"},
        {"every assigning line", "Port 1\nEnabled no\nPORT\t2\n",
         "Port 8080\nEnabled no\nPort 8080\n"},
        {"name alone gets the value", "Port\n", "Port 8080\n"},
        {"carriage return line", "Port 80\r\nEnabled no\r\n", "Port 8080\nEnabled no\r\n"},
        {"comments and longer names untouched, empty lines dropped",
         "# Port 80\n// Port 81\n\nPortRange 5\nMyPort 6\n\n#Port 7\n",
         "# Port 80\n// Port 81\nPortRange 5\nMyPort 6\n#Port 7\nPort 8080\n"},
        {"a name inside a value is no match", "ServerName Port 80\n",
         "ServerName Port 80\nPort 8080\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = file("w.conf", c.before);
        reports().clear();
        EXPECT_EQ(writer.setOption(path, "Port", "8080", true), PM_ST_VALID);
        EXPECT_EQ(read_file(path), c.after);
        EXPECT_TRUE(reports().empty());
        EXPECT_TRUE(extraFiles({"w.conf"}).empty());
    }
}

TEST_F(ConfigWriterTest, RefusedChangesLeaveTheFileAsItWas)
{
    // The empty line matters: a successful rewrite drops empty lines, so finding it again proves
    // that the file was not rewritten at all, not merely that Port kept its value.
    const std::string before = "Port 80\n\n# keep\nEnabled yes\n";
    // With validation, 70000 is outside 1 to 65535 and gives 24, while "eighty" is no number and
    // gives 23. The rows with validate false show that text which would break the line structure
    // is refused even so: "80\nEnabled no" would otherwise add a second option line.
    const struct {
        const char *name;
        const char *value;
        bool validate;
        int result;
        std::vector<std::string> reports;
    } cases[] = {
        {"Port", "70000", true, 24, {"100019 24 1: 1, 65535", "100047 24 2: 70000, Port"}},
        {"Port", "eighty", true, 23, {"100019 23 1: 1, 65535", "100047 23 2: eighty, Port"}},
        {"Mode", "medium", true, 24,
         {"100061 24 1: fast, slow", "100047 24 2: medium, Mode"}},
        {"Colour", "red", true, 44, {"100007 44 2: Colour"}},
        {"Port", "80\nEnabled no", false, 23, {"100047 23 2: 80\nEnabled no, Port"}},
        {"Port", "80\r", false, 23, {"100047 23 2: 80\r, Port"}},
        {"Port 2", "80", false, 23, {"100047 23 2: 80, Port 2"}},
        {"#Port", "80", false, 23, {"100047 23 2: 80, #Port"}},
        {"", "80", false, 23, {"100047 23 2: 80, "}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.value);
        std::string path = file("r.conf", before);
        reports().clear();
        EXPECT_EQ(writer.setOption(path, c.name, c.value, c.validate), c.result);
        // The vector comparison fixes the order too: the report on the broken limit comes before
        // the one naming the value and option.
        EXPECT_EQ(reports(), c.reports);
        EXPECT_EQ(read_file(path), before);
        EXPECT_TRUE(extraFiles({"r.conf"}).empty());
    }
}

TEST_F(ConfigWriterTest, ValueCheckNeedsGrammarAndType)
{
    Grammar g;
    g.addOption("Untyped", "Type=Nothing", 0);
    ConfigurationWriter w;
    std::string path = file("t.conf", "Untyped 1\n");
    reports().clear();
    EXPECT_EQ(w.setOption(path, "Untyped", "2", true), PM_ST_NO_GRAMMAR);
    w.setGrammar(&g);
    EXPECT_EQ(w.setOption(path, "Untyped", "2", true), PM_ST_UNKNOWN_CONDITION);
    // The reports are not cleared between the two refused calls, so the list holds one entry from
    // each, in call order.
    EXPECT_EQ(reports(), (std::vector<std::string>{"100301 1 4:", "100303 44 4: Untyped"}));
    EXPECT_EQ(read_file(path), "Untyped 1\n");
    /* Without validation nothing is checked. */
    EXPECT_EQ(w.setAction(path, "Untyped", "2"), PM_ST_VALID);
    EXPECT_EQ(read_file(path), "Untyped 2\n");
}

TEST_F(ConfigWriterTest, IncludesAreFollowedAndCyclesEnd)
{
    std::string inc = dir + "/inc.conf";
    std::string main = dir + "/main.conf";
    // The two files include each other, so following includes without remembering visited files
    // would never end.
    write_file(inc, "Port 1\ninclude " + main + "\n");
    // The keyword matches in upper case and before a tab, and text after the path is ignored. The
    // last two lines name an absent file, so following "#include" or "included" would turn the
    // result into PM_ST_FILE_READ.
    write_file(main, "Enabled yes\nINCLUDE\t" + inc + " ; trailing\n#include " + dir +
                         "/absent.conf\nincluded " + dir + "/absent.conf\n");
    EXPECT_EQ(writer.setOption(main, "Port", "2", true), PM_ST_VALID);
    EXPECT_EQ(read_file(inc), "Port 2\ninclude " + main + "\n");
    /* The including file has no Port line of its own, so it gets one too. */
    EXPECT_EQ(read_file(main), "Enabled yes\nINCLUDE\t" + inc + " ; trailing\n#include " + dir +
                                   "/absent.conf\nincluded " + dir + "/absent.conf\nPort 2\n");
    EXPECT_TRUE(extraFiles({"inc.conf", "main.conf"}).empty());

    /* A file that includes itself. */
    std::string self = file("self.conf", "include " + dir + "/self.conf\nPort 3\n");
    EXPECT_EQ(writer.setOption(self, "Port", "4", true), PM_ST_VALID);
    // The Port line is replaced once and none is appended, although the file is reached again
    // through its own include.
    EXPECT_EQ(read_file(self), "include " + self + "\nPort 4\n");
}

// A failing include protects only the file that includes it. Processing goes on to the later
// includes, so a call that returns an error can still have changed files on disk.
TEST_F(ConfigWriterTest, AFailingIncludeLeavesEveryFileAlone)
{
    std::string good = file("good.conf", "Port 1\n");
    std::string main = file("main.conf", "include " + dir + "/absent.conf\ninclude " + good +
                                             "\nEnabled yes\n");
    reports().clear();
    EXPECT_EQ(writer.setOption(main, "Port", "2", true), PM_ST_FILE_READ);
    EXPECT_EQ(reports(), std::vector<std::string>{"100041 5 2: " + dir + "/absent.conf"});
    /* The later include was rewritten by its own pass; the including file was not. */
    EXPECT_EQ(read_file(good), "Port 2\n");
    EXPECT_EQ(read_file(main), "include " + dir + "/absent.conf\ninclude " + good +
                                   "\nEnabled yes\n");
}

TEST_F(ConfigWriterTest, ReplacementKeepsModeAndLinks)
{
    std::string path = file("m.conf", "Port 1\n");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // The link target is relative, so it resolves to m.conf beside the link.
    ASSERT_EQ(symlink("m.conf", (dir + "/link.conf").c_str()), 0);

    EXPECT_EQ(writer.setOption(dir + "/link.conf", "Port", "9", true), PM_ST_VALID);
    struct stat after, link;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    ASSERT_EQ(lstat((dir + "/link.conf").c_str(), &link), 0);
    // Renaming the new file onto the link's own name would turn the link into a regular file and
    // leave m.conf with the old text.
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed into place
    EXPECT_EQ(read_file(path), "Port 9\n");
    EXPECT_TRUE(extraFiles({"m.conf", "link.conf"}).empty());
}

TEST_F(ConfigWriterTest, FilesThatCannotBeReadOrReplaced)
{
    const struct {
        std::string path;
        // All three paths return the same status, so only the report id separates a failed read
        // from a failed replacement.
        unsigned id;
    } cases[] = {
        {dir + "/absent.conf", 100041},
        {dir, 100041},                       // a directory reads with an error
        {"/proc/self/comm", 100044},         // no temporary file can be made there
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        std::string before = read_file(c.path);
        reports().clear();
        EXPECT_EQ(writer.setAction(c.path, "Port", "1"), PM_ST_FILE_READ);
        EXPECT_EQ(cfgtest::report_ids(), std::vector<unsigned>{c.id});
        EXPECT_EQ(read_file(c.path), before);
    }
    // This test creates no file itself, so an empty directory shows that absent.conf was not
    // created by the attempt.
    EXPECT_TRUE(cfgtest::list_dir(dir).empty());
}

TEST_F(ConfigWriterTest, WriteTreeWritesTheDumpOfARegisteredTree)
{
    std::string source = file("src.conf", "port 81\nMode slow\nServerName \"a b\"\n");
    ConfigurationParser parser;
    parser.setGrammar(grammar);
    ASSERT_EQ(parser.parse(source), 0);

    std::string out = dir + "/out.conf";
    ConfigurationWriter w;
    reports().clear();
    // The grammar is checked before the parser: this writer lacks both and reports only the
    // grammar.
    EXPECT_EQ(w.writeTree(out), PM_ST_NO_GRAMMAR);
    w.setGrammar(grammar);
    EXPECT_EQ(w.writeTree(out), PM_ST_WRITER_NO_PARSER);
    w.setParser(dir + "/unregistered.conf");
    // A path that no parser has parsed ends like having set none.
    EXPECT_EQ(w.writeTree(out), PM_ST_WRITER_NO_PARSER);
    EXPECT_EQ(reports(), (std::vector<std::string>{"100301 1 4:", "100363 19 4:", "100363 19 4:"}));
    EXPECT_EQ(access(out.c_str(), F_OK), -1);

    w.setParser(source);
    EXPECT_EQ(w.writeTree(out), PM_ST_OK);
    // Options without a value come out as comment lines, and "port" takes the grammar's spelling.
    const std::string want = "# Enabled <no default value available>\n"
                             "# GoneLimit <no default value available>\n"
                             "# Notes <no default value available>\n"
                             "Port 81\n"
                             "Mode slow\n"
                             "ServerName \"a b\"\n";
    EXPECT_EQ(read_file(out), want);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // A newly created output file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    /* An existing file keeps its mode; the text parses back to the same values. */
    ASSERT_EQ(chmod(out.c_str(), 0644), 0);
    EXPECT_EQ(w.writeTree(out), PM_ST_OK);
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ConfigurationParser again;
    again.setGrammar(grammar);
    EXPECT_EQ(again.parse(out), 0);
    // The vector starts zero-filled, so reading it as a C string ends correctly for text shorter
    // than the buffer.
    std::vector<char> buf(4096);
    ASSERT_EQ(again.dump(nullptr, buf.data(), buf.size()), 0);
    EXPECT_EQ(std::string(buf.data()), want);
    EXPECT_TRUE(extraFiles({"src.conf", "out.conf"}).empty());
}

}  // namespace
