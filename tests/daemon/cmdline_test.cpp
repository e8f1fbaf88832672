/* Tests of the daemon's own command-line parser: clusters, arguments, long options, errors and restarts. */
#include "daemon/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/daemon/startup_fixture.h"

namespace {

/* Runs the parser over args until it ends (or 8 results) and writes each result as
 * text: the option character, "0[index]" for a long option, ":x" for a missing
 * argument of x, "?" for an error, "-1" at the end; "=arg" follows an argument. */
std::string parse(std::vector<std::string> args, std::string *err = nullptr)
{
    args.insert(args.begin(), "kspalisar");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    cmdline_reset();
    CapturedStream capture(2);
    std::string out;
    for (int i = 0; i < 8; ++i) {
        int longindex = -1;
        int c = cmdline_getopt(static_cast<int>(args.size()), argv.data(), CMDLINE_SHORT_OPTIONS,
                               cmdline_long_options, &longindex);
        if (!out.empty())
            out += " ";
        if (c == -1) {
            out += "-1";
            break;
        }
        if (c == 0)
            out += "0[" + std::to_string(longindex) + "]";
        else if (c == ':')
            out += std::string(":") + static_cast<char>(cmdline_optopt);
        else
            out += static_cast<char>(c);
        if (cmdline_optarg != nullptr)
            out += std::string("=") + cmdline_optarg;
    }
    std::string text = capture.text();
    if (err != nullptr)
        *err = text;
    return out;
}

class CmdlineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { load_english_catalogue(); }
};

TEST_F(CmdlineTest, ParsesEveryOptionForm)
{
    const struct {
        std::vector<std::string> args;
        const char *results;
        const char *err;
    } cases[] = {
        {{}, "-1", ""},
        {{"-N", "-d3"}, "N d=3 -1", ""},
        {{"-Nd", "5"}, "N d=5 -1", ""},
        {{"-NV"}, "N V -1", ""},
        {{"-C", "-x"}, "C=-x -1", ""},               /* an argument may begin with "-" */
        {{"-Cfile.conf"}, "C=file.conf -1", ""},
        {{"-d"}, ":d -1", ""},                       /* silent when missing at the end */
        {{"-D"}, ":D -1", ""},
        {{"-C"}, ":C -1", "Option '-C' requires an argument\n"},
        {{"-C", "x", "--", "-V"}, "C=x -1", ""},     /* "--" ends the options */
        {{"--status", "--dump-config"}, "0[2] 0[1] -1", ""},
        {{"--help"}, "0[3] -1", ""},
        {{"--version"}, "V -1", ""},
        {{"--filter-version"}, "0[0] -1", ""},
        {{"--stat"}, "? -1", "Unrecognized option '--stat'\n"},
        {{"--status=1"}, "? -1", "Option '--status' doesn't allow an argument\n"},
        {{"--x=y"}, "? -1", "Unrecognized option '--x=y'\n"},
        {{"-x"}, "? -1", "Unrecognized option '-x'\n"},
        {{"-:"}, "? -1", "Unrecognized option '-:'\n"},
        {{"-?"}, "? -1", ""},                        /* the usage request */
    };
    for (const auto &c : cases) {
        std::string err;
        std::string got = parse(c.args, &err);
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
        EXPECT_EQ(got, c.results);
        EXPECT_EQ(err, c.err);
    }
}

TEST_F(CmdlineTest, StrayArgumentIsAnErrorAndRestarts)
{
    for (const char *stray : {"foo", "-"}) {
        std::string a0 = "kspalisar", a1 = stray, a2 = "-N";
        char *argv[] = {&a0[0], &a1[0], &a2[0], nullptr};
        cmdline_reset();
        int idx;
        CapturedStream capture(2);
        EXPECT_EQ(cmdline_getopt(3, argv, CMDLINE_SHORT_OPTIONS, cmdline_long_options, &idx), '?');
        /* The parser starts over, so the stray argument comes up again. */
        EXPECT_EQ(cmdline_getopt(3, argv, CMDLINE_SHORT_OPTIONS, cmdline_long_options, &idx), '?');
        EXPECT_EQ(capture.text(), "Given argument '" + a1 + "' is not an option\n"
                                  "Given argument '" + a1 + "' is not an option\n");
    }
}

TEST_F(CmdlineTest, LongFlagsAreStored)
{
    parse({"--status", "--filter-version"});
    EXPECT_EQ(opt_status, 1);
    EXPECT_EQ(opt_filter_version, 1);
    EXPECT_EQ(opt_dump_config, 0);
    cmdline_reset();
    EXPECT_EQ(opt_status, 0);
}

TEST_F(CmdlineTest, RestartsAfterTheEnd)
{
    std::string a0 = "kspalisar", a1 = "-N";
    char *argv[] = {&a0[0], &a1[0], nullptr};
    cmdline_reset();
    int idx;
    EXPECT_EQ(cmdline_getopt(2, argv, CMDLINE_SHORT_OPTIONS, cmdline_long_options, &idx), 'N');
    EXPECT_EQ(cmdline_getopt(2, argv, CMDLINE_SHORT_OPTIONS, cmdline_long_options, &idx), -1);
    EXPECT_EQ(cmdline_optind, 2);
    /* The call after the end starts over at argv[1]. */
    EXPECT_EQ(cmdline_getopt(2, argv, CMDLINE_SHORT_OPTIONS, cmdline_long_options, &idx), 'N');
}

} // namespace
