// Reading one option back from a product configuration file.
#include <gtest/gtest.h>

#include "plugin/confvalue.h"
#include "tests/support/test_files.h"

TEST(ConfKeyValue, NamesCommentsSeparatorsBlanksAndRepeats)
{
    const struct {
        const char *file;
        const char *value;
    } cases[] = {
        {"LOGFILE /var/log/a\n", "/var/log/a"},
        {"LogFile /first\nLogFile /second\n", "/second"},
        {"LogFile /first\nlogfile /second\nLOGFILE /third\n#LogFile /commented\n", "/third"},
        {"LogFile /first\nLogFile\n", ""},
        {"#LogFile /commented\nLogFile /real\n", "/real"},
        {" LogFile /indented\n", "/indented"},
        {"LogFile /first\n\t LogFile /indented\n  # LogFile /commented\n", "/indented"},
        {"LogFile = /x\n", "/x"},
        {"LogFile\t/tabbed\n", "/tabbed"},
        {"LogFile /x  \n", "/x  "},
        {"LogFile=/x\n", ""},
        {"LogFile\n", ""},
        {"LogFile /crlf\r\n", "/crlf"},
        {"LogFiles /other\nLogFile /mine", "/mine"},
    };
    test_files::TempDir t;
    std::string f = t.file("kspalisar.conf");
    for (const auto &c : cases) {
        test_files::write_file(f, c.file);
        EXPECT_EQ(c.value, getConfKeyValue(f, "LogFile")) << c.file;
    }
    EXPECT_EQ("", getConfKeyValue(t.file("missing.conf"), "LogFile"));
}

TEST(ConfKeyValue, Strip)
{
    const struct {
        const char *in, *out;
    } cases[] = {{"  = /x", "/x"}, {"=\t/y ", "/y "}, {"/z", "/z"}, {"", ""}, {"==a", "=a"}};
    for (const auto &c : cases) {
        std::string s = c.in;
        strip(s);
        EXPECT_EQ(c.out, s) << c.in;
    }
}
