/* Access-control file: good and bad files with the messages they log, value files, long lines, and loads that keep the rules in force. */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "daemon/core/policy_view.h"
#include "daemon/policy/acl.h"
#include "tests/daemon/option_fixture.h"

namespace {

/* The English catalogue text of id up to its first placeholder: what a log line of the
 * message holds whatever its arguments. */
std::string catalogue_prefix(int id)
{
    // Filled on the first call and kept for the rest of the run. If the catalogue cannot be read
    // the map stays empty, and the lookup below throws instead of letting a test pass.
    static std::map<int, std::string> texts;
    if (texts.empty()) {
        std::ifstream in(PALISAR_MESSAGES_EN);
        std::string line;
        while (std::getline(in, line)) {
            // An entry is a number, a tab and the text. Comment lines and lines without a tab are
            // passed over before std::stoi, which would throw on them.
            size_t tab = line.find('\t');
            if (line.empty() || line[0] == '#' || tab == std::string::npos)
                continue;
            texts[std::stoi(line.substr(0, tab))] = line.substr(tab + 1);
        }
    }
    // at() throws for an id that is not in the catalogue, so a mistyped number in a table fails
    // the test.
    std::string t = texts.at(id);
    size_t brace = t.find('{');
    return brace == std::string::npos ? t : t.substr(0, brace);
}

// Fixture for reading and loading access-control files. Trickle and reserve sizes are checked
// against the global options too, so each test starts with the same known reserve.
class AclFileTest : public OptionTest {
protected:
    bool with_scanner() override { return false; }

    void SetUp() override
    {
        OptionTest::SetUp();
        /* A global reserve large enough that a trickle size in a rule is checked
         * against the reserve named in the same rule. */
        load("ReserveDataSize 1000000\n");
    }

    void TearDown() override
    {
        // A load puts its model in force for the whole process, so it is dropped before the next
        // test expects to find none.
        acl_file_unload();
        OptionTest::TearDown();
    }

    /* Reads text as an access-control file; rc and the model through out. */
    int read_text(const std::string &text, std::unique_ptr<AclModel> *out)
    {
        // Each call overwrites the same file. The name matters: the line-number test looks for
        // "acl.conf) at line" in the log.
        std::string path = write("acl.conf", text);
        return acl_file_read(path.c_str(), out);
    }

    // Requires each id to show up somewhere in the lines. Neither the order nor further messages
    // are checked, so a table row may list just the messages that matter to it.
    void expect_logged(const std::vector<std::string> &lines, const std::vector<int> &ids,
                       const std::string &what)
    {
        for (int id : ids)
            EXPECT_TRUE(contains(lines, catalogue_prefix(id))) << what << ": message " << id;
    }
};

// Builds an acl line of n characters, not counting the newline. "acl long dstdomain " takes 19 of
// them, so 4095 gives 4076 letters. n must be at least 19, or the unsigned subtraction wraps
// round.
std::string long_line(size_t n)
{
    return "acl long dstdomain " + std::string(n - 19, 'a') + "\n";
}

// Runs each text through a read that leaves the rules in force alone, and compares the return
// code, the number of rules and the logged messages.
TEST_F(AclFileTest, FilesAndTheirMessages)
{
    write("empty.words", "");
    write("comments.patterns", "# only\n\n   # comments\n");
    write("bad3.patterns", "^a\n# fine\n(\n");
    mkdir((dir + "/a-directory").c_str(), 0700);
    const std::string d = dir + "/";
    // The size rows pin down that the trickle must be strictly below the reserve: with 5000 for
    // the reserve, 4999 passes and 5000 fails. The order of the two names in the rule does not
    // matter. A rule that sets no reserve is measured against the global 1000000 from SetUp.
    const struct {
        const char *what;
        std::string text;
        int rc;
        // Compared when the read succeeds; failing rows carry 0. Unused definitions do not count,
        // which is why the accepted line of 4095 characters gives 0 rules. A name defined twice
        // makes the read fail when a rule names it, and passes otherwise.
        size_t rules;
        // Messages that must appear, by catalogue number. An empty list asks for none, and does
        // not claim that nothing was logged.
        std::vector<int> ids;
    } cases[] = {
        {"empty file", "", 0, 0, {10931}},
        {"comments only", "# a\n\n   # b\n\t\n", 0, 0, {10931}},
        {"any letter case", "ACL Foo DstDomain .x.test\nHTTP_ACCESS DENY foo\nHttp_Reply_Access Allow FOO\n",
         0, 2, {}},
        {"ACL defined further down", "http_access deny later\nacl later port 80\n", 0, 1, {}},
        {"name defined twice and named", "acl a port 80\nacl A port 81\nhttp_access deny a\n", -1, 0,
         {10959, 10955, 10956, 11050}},
        {"name defined twice, not named", "acl a port 80\nacl A port 81\nhttp_access deny all\n", 0, 1, {}},
        {"all redefined", "acl all port 80\nhttp_access deny all\n", -1, 0, {10959, 10955, 10956}},
        {"scan in http_reply_access", "http_reply_access scan all\n", -1, 0, {11047, 10921, 10913}},
        {"RefreshInterval 3600", "acl r set RefreshInterval 3600\nhttp_access allow r\n", 0, 1, {}},
        {"RefreshInterval 3601", "acl r set RefreshInterval 3601\nhttp_access allow r\n", -1, 0,
         {100059, 11048, 10923, 10913}},
        {"KeepAliveMode HEADER", "acl k set KeepAliveMode HEADER\nhttp_access allow k\n", 0, 1, {}},
        {"KeepAliveMode other word", "acl k set KeepAliveMode slow\n", -1, 0, {11048, 10923, 10913}},
        {"set with a third word", "acl k set KeepAliveMode trickle more\n", -1, 0, {10923, 10913}},
        {"set of another option", "acl k set MaxConnections 5\n", -1, 0, {10923}},
        {"reserve before a larger trickle",
         "acl r set ReserveDataSize 50000\nacl t set TrickleDataSize 100000\nhttp_access allow r t\n", -1, 0,
         {10976, 10956}},
        {"trickle before a smaller reserve",
         "acl r set ReserveDataSize 50000\nacl t set TrickleDataSize 100000\nhttp_access allow t r\n", -1, 0,
         {10976, 10956}},
        {"equal sizes", "acl r set ReserveDataSize 5000\nacl t set TrickleDataSize 5000\nhttp_access allow r t\n",
         -1, 0, {10976, 10956}},
        {"trickle equal to the global reserve", "acl t set TrickleDataSize 1000000\nhttp_access allow t\n", -1, 0,
         {10976, 10956}},
        {"trickle just below the reserve",
         "acl r set ReserveDataSize 5000\nacl t set TrickleDataSize 4999\nhttp_access allow r t\n", 0, 1, {}},
        {"rep_mime_type in http_access", "acl m rep_mime_type ^image/\nhttp_access deny m\n", -1, 0,
         {10962, 10956}},
        {"keyword glued to the next word", "http_accessx deny all\n", -1, 0, {10953, 10921, 10913}},
        {"unknown type", "acl a colour red\n", -1, 0, {10952, 10923, 10913}},
        {"unknown action", "http_access permit all\n", -1, 0, {10954, 10921}},
        {"rule without names", "http_access deny\n", -1, 0, {10922, 10921}},
        {"acl without values", "acl a port\n", -1, 0, {10924, 10923}},
        {"undefined name", "http_access deny nobody\n", -1, 0, {10955, 10956, 11050}},
        {"pattern that does not compile", "acl b browser (\n", -1, 0, {10926, 10923, 10913}},
        {"bad port item", "acl p port 80 x\n", -1, 0, {10059, 10923}},
        {"bad address item", "acl s src 10.0.0.300\n", -1, 0, {10162, 10923}},
        {"missing pattern file", "acl b browser -f \"" + d + "none\"\n", -1, 0, {10974, 10923}},
        {"pattern file a directory", "acl b browser -f \"" + d + "a-directory\"\n", -1, 0,
         {11049, 10974, 10923}},
        {"pattern file of comments", "acl b browser -f \"" + d + "comments.patterns\"\n", -1, 0,
         {10923, 10913}},
        {"pattern file without quotes", "acl b browser -f " + d + "comments.patterns\n", -1, 0, {10923}},
        {"bad pattern in a pattern file", "acl b browser -f \"" + d + "bad3.patterns\"\n", -1, 0,
         {10926, 10913, 10923}},
        {"empty word file", "acl w dstdomain \"" + d + "empty.words\"\nhttp_access deny w\n", 0, 1, {}},
        {"word file without closing quote", "acl w dstdomain \"" + d + "empty.words\n", -1, 0, {10923}},
        {"word file with text after the quote", "acl w dstdomain \"" + d + "empty.words\" x\n", -1, 0,
         {10921, 10923}},
        {"missing word file", "acl w dsturi \"" + d + "none\"\n", -1, 0, {10974, 10923}},
        {"line of 4095 characters", long_line(4095), 0, 0, {}},
        {"line of 5000 characters", long_line(5000), -1, 0, {10913}},
        {"file cut in the middle of a rule", "acl a port 80\nhttp_access deny", -1, 0, {10922, 10921}},
    };
    for (const auto &c : cases) {
        // Throws away what is already in the log, so that a message from an earlier row cannot
        // satisfy this one.
        logged();
        std::unique_ptr<AclModel> model;
        int rc = read_text(c.text, &model);
        // Taken once and kept, because both the id check and the search for errors below need the
        // same lines.
        std::vector<std::string> lines = logged();
        EXPECT_EQ(rc, c.rc) << c.what;
        expect_logged(lines, c.ids, c.what);
        if (rc == 0) {
            // Must stop the test on null, as the next line reads through the pointer.
            ASSERT_NE(model, nullptr) << c.what;
            EXPECT_EQ(model->rules.size(), c.rules) << c.what;
            // An accepted file may still log, as the empty one does with 10931, but not as an
            // error.
            EXPECT_FALSE(contains(lines, "ERROR ")) << c.what;
        } else {
            // A failed read hands out no model, so a caller cannot go on with half of the rules.
            EXPECT_EQ(model, nullptr) << c.what;
        }
    }
}

TEST_F(AclFileTest, FailureLineNumbersCountSkippedLines)
{
    write("bad3.patterns", "^a\n# fine\n(\n");
    std::string patterns = dir + "/bad3.patterns";
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"# one\n\nacl a port 80\nhttp_access nope all\n", "acl.conf) at line 4"},
        {"acl b browser -f \"" + patterns + "\"\n", "bad3.patterns) at line 3"},
        {"\n" + long_line(4200) + "acl a port 80\n", "acl.conf) at line 2"},
    };
    for (const auto &c : cases) {
        logged();
        std::unique_ptr<AclModel> model;
        EXPECT_EQ(read_text(c.text, &model), -1);
        EXPECT_TRUE(contains(logged(), c.expected)) << c.expected;
    }
}

TEST_F(AclFileTest, ModelKeepsOrderAndResolvedNames)
{
    std::unique_ptr<AclModel> model;
    // The rule names a and b before either is defined, and in another letter case than "acl A".
    // Names are therefore resolved after the whole file is read.
    ASSERT_EQ(read_text("http_access tunnel a b\nacl A port 80\nacl b dstdomain .X.Test Y.test\n"
                        "http_reply_access deny all\n",
                        &model),
              0);
    ASSERT_EQ(model->rules.size(), 2u);
    const AclRule &first = model->rules[0];
    EXPECT_EQ(first.kind, ACL_RULE_HTTP_ACCESS);
    EXPECT_EQ(first.action, ACL_ACTION_TUNNEL);
    // The rule keeps its names as written, while the resolved entries carry the name from the
    // definition: "a b" here, but "A" below.
    EXPECT_EQ(first.names, "a b");
    ASSERT_EQ(first.acls.size(), 2u);
    EXPECT_EQ(first.acls[0]->name, "A");
    // Domain words are stored in lower case and in file order.
    EXPECT_EQ(first.acls[1]->words, (std::vector<std::string>{".x.test", "y.test"}));
    EXPECT_EQ(model->rules[1].acls[0]->type, ACL_ALL);
    // The same pointer, not an equal copy: the rule and the lookup share one definition, and the
    // lookup ignores letter case.
    EXPECT_EQ(acl_find(model.get(), "B"), first.acls[1]);
    EXPECT_EQ(acl_find(model.get(), "c"), nullptr);
}

TEST_F(AclFileTest, FailedLoadKeepsTheRulesInForce)
{
    std::string good = write("good.conf", "acl a port 80\nhttp_access deny a\n");
    // Fails because b is not defined, after a valid acl line has already been read.
    std::string bad = write("bad.conf", "acl a port 80\nhttp_access deny b\n");
    EXPECT_EQ(acl_current(), nullptr);
    EXPECT_EQ(policy_acl_loaded(), 0);
    ASSERT_EQ(acl_file_load(good.c_str()), 0);
    std::shared_ptr<const AclModel> loaded = acl_current();
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(policy_acl_loaded(), 1);

    EXPECT_EQ(acl_file_load(bad.c_str()), -1);
    // Compares pointers, so the failed load must have left the very same model in place and not
    // rebuilt an equal one.
    EXPECT_EQ(acl_current(), loaded);
    EXPECT_EQ(acl_file_load((dir + "/missing.conf").c_str()), -1);
    EXPECT_EQ(acl_current(), loaded);
    EXPECT_EQ(policy_acl_loaded(), 1);

    /* A holder keeps the old rules usable after the next load replaces them. */
    ASSERT_EQ(acl_file_load(good.c_str()), 0);
    // The file has not changed, but each load makes a new model. As loaded still holds the old
    // one, its address cannot be reused, so the comparison is reliable.
    EXPECT_NE(acl_current(), loaded);
    EXPECT_EQ(loaded->rules.at(0).acls.at(0)->name, "a");

    // A null path means no access-control file: the rules are dropped and the call succeeds,
    // unlike a path that cannot be read.
    EXPECT_EQ(acl_file_load(nullptr), 0);
    EXPECT_EQ(acl_current(), nullptr);
    EXPECT_EQ(policy_acl_loaded(), 0);
}

// The results tell the cases apart: 0 when the file can be appended to, 4 when it cannot, and 10
// when no name is given.
TEST_F(AclFileTest, FileCanAppend)
{
    std::string fresh = dir + "/storage.dat";
    // The file does not exist yet, so the check creates it, with access for the owner alone.
    EXPECT_EQ(file_can_append(fresh.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    write("urlcheck.dat", "kept");
    // An existing file must come through with its content, so the check may not truncate it.
    EXPECT_EQ(file_can_append((dir + "/urlcheck.dat").c_str()), 0);
    EXPECT_EQ(read(dir + "/urlcheck.dat"), "kept");
    // The link points to storage.dat, which passed above, so the 4 below is due to the link itself
    // and not to its target.
    symlink(fresh.c_str(), (dir + "/link.dat").c_str());
    EXPECT_EQ(file_can_append((dir + "/link.dat").c_str()), 4);
    EXPECT_EQ(file_can_append((dir + "/no/such/dir").c_str()), 4);
    EXPECT_EQ(file_can_append(nullptr), 10);
    EXPECT_EQ(file_can_append(""), 10);
}

} // namespace
