// Tests of Policy: look-ups over a registered parsed tree and the caller's defaults.
#include "config/library/policy.h"

#include <memory>
#include <string>
#include <vector>

#include "config/library/config_parser.h"
#include "config_file_test_support.h"

namespace {

using cfgtest::reports;

// Checks where a policy look-up gets its answer when a configuration tree and the caller's
// defaults can both supply one. The parser turns a file into a tree registered under its path, and
// the policy is then given that path to read the tree. One test registers a hand-built tree
// instead, and another uses the defaults alone. The defaults hold the addresses of two fixture
// members, so comparing a returned value pointer with those addresses tells which source answered.
class PolicyTest : public cfgtest::ConfigFileTest {
protected:
    void SetUp() override
    {
        cfgtest::ConfigFileTest::SetUp();
        parser.reset(new ConfigurationParser());
        parser->setGrammar(grammar);
        policy.setGrammar(grammar);
        defaults.addOption("Port", &defaultPort);
        defaults.addOption("Enabled", &defaultEnabled);
        // Drops anything reported during the set-up, so a test sees only the reports of its own
        // steps.
        reports().clear();
    }

    void TearDown() override
    {
        parser.reset();
        cfgtest::ConfigFileTest::TearDown();
    }

    int32_t defaultPort = 3128;
    unsigned char defaultEnabled = 1;
    // Members are destroyed in reverse order, so the defaults and the two values above outlive the
    // policy that is handed their address.
    DefaultOpt defaults;
    Policy policy;
    std::unique_ptr<ConfigurationParser> parser;
};

TEST_F(PolicyTest, FileAssignmentsWinOverDefaults)
{
    std::string path = file("p.conf", "PORT 8080\nServerName here\n");
    ASSERT_EQ(parser->parse(path), 0);
    policy.setDefaults(&defaults);

    /* Before a tree is taken, and for an unregistered path: defaults only. */
    for (const std::string &taken : {std::string(), dir + "/other.conf"}) {
        // The empty string marks the pass that makes no setConfTree call; it is not a path given
        // to the policy.
        if (!taken.empty())
            policy.setConfTree(taken);
        ContainerOpt *port = policy.findOption("port");
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(port->getValue(), &defaultPort);
        // The parsed file does assign ServerName, so finding nothing shows that parsing alone does
        // not feed the policy.
        EXPECT_EQ(policy.findOption("ServerName"), nullptr);
    }

    policy.setConfTree(path);
    EXPECT_EQ(policy.getConfTree(), parser->getTree());
    const struct {
        const char *asked;
        const char *name;      // of the container found; null: none
        bool fromDefaults;
    } cases[] = {
        {"Port", "PORT", false},
        {"pOrT", "PORT", false},
        {"servername", "ServerName", false},
        {"ENABLED", "Enabled", true},
        {"Mode", nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.asked);
        ContainerOpt *o = policy.findOption(c.asked);
        if (!c.name) {
            EXPECT_EQ(o, nullptr);
            continue;
        }
        ASSERT_NE(o, nullptr);
        // The container keeps the spelling of its source: asking for "pOrT" yields "PORT" as the
        // file wrote it.
        EXPECT_EQ(o->getName(), c.name);
        EXPECT_EQ(o->getValue() == &defaultPort || o->getValue() == &defaultEnabled,
                  c.fromDefaults);
    }
    EXPECT_EQ(*static_cast<int32_t *>(policy.findOption("Port")->getValue()), 8080);
    OptionMap *all = policy.getOptions();
    ASSERT_NE(all, nullptr);
    // PORT and ServerName come from the file and Enabled from the defaults; the default Port is
    // not counted beside the file's PORT.
    EXPECT_EQ(all->size(), 3u);
    EXPECT_TRUE(reports().empty());
}

TEST_F(PolicyTest, ReloadIsSeenAfterSetConfTree)
{
    std::string path = file("p.conf", "Port 1\n");
    ASSERT_EQ(parser->parse(path), 0);
    // No defaults are set in this test, so whatever is found comes from the file.
    policy.setConfTree(path);
    ContainerOpt *before = policy.findOption("Port");
    ASSERT_NE(before, nullptr);

    cfgtest::write_file(path, "Port 2\n");
    ASSERT_EQ(parser->reparse(path), 0);
    policy.setConfTree(path);
    ContainerOpt *after = policy.findOption("Port");
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(*static_cast<int32_t *>(after->getValue()), 2);

    /* A failed reload keeps the tree the policy reads. */
    cfgtest::write_file(path, "Port 0\n");
    EXPECT_NE(parser->reparse(path), 0);
    policy.setConfTree(path);
    // The same container as before: neither the refused reparse nor the repeated setConfTree
    // replaced it.
    EXPECT_EQ(policy.findOption("Port"), after);
    EXPECT_EQ(*static_cast<int32_t *>(after->getValue()), 2);
}

TEST_F(PolicyTest, OnlyTopLevelOptionsCount)
{
    /* root -> option A, policy P -> option B (nested), option Port (nested) */
    int32_t a = 1, b = 2, nestedPort = 3;
    Container rootC, optA, pol, optB, optPort;
    rootC.setRoot();
    optA.setOption("A", &a);
    pol.setPolicy(nullptr, "P");
    optB.setOption("B", &b);
    optPort.setOption("Port", &nestedPort);
    ConfigNode root(&rootC);
    root.appendChild(&optA);
    ConfigNode *p = root.appendChild(&pol);
    p->appendChild(&optB);
    p->appendChild(&optPort);
    std::string key = dir + "/handmade";
    // The manager is a shared instance while root is a local object, so the entry is removed again
    // at the end of the test.
    ConfigFileManager::getInstance()->addTree(&root, key);

    policy.setDefaults(&defaults);
    policy.setConfTree(key);
    ASSERT_NE(policy.findOption("a"), nullptr);
    EXPECT_EQ(policy.findOption("a")->getValue(), &a);
    EXPECT_EQ(policy.findOption("B"), nullptr);
    ASSERT_NE(policy.findOption("Port"), nullptr);
    // The nested Port, whose value is 3, neither answers the look-up nor hides the default.
    EXPECT_EQ(policy.findOption("Port")->getValue(), &defaultPort);
    EXPECT_EQ(policy.findOption("P"), nullptr);
    ConfigFileManager::getInstance()->removeTree(key);
}

TEST_F(PolicyTest, DefaultsAreSharedNotCopiedAndAddedOnce)
{
    policy.setDefaults(&defaults);
    reports().clear();
    policy.setDefaults(&defaults);
    // One report for each of the two defaults, Port and Enabled, which the first call had already
    // added.
    EXPECT_EQ(reports(), (std::vector<std::string>{"100311 9 4:", "100311 9 4:"}));
    ContainerOpt *port = policy.findOption("Port");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->getValue(), &defaultPort);
    /* The policy's own containers, not the caller's. */
    EXPECT_NE(port, defaults.findOption("Port", false));
    policy.setDefaults(nullptr);
}

}  // namespace
