// The product object's own helpers: the published pointer, status forwarding, configuration
// sections and time texts. A product object reads and writes the state file at its fixed
// path, so this runs in the sandbox (tests/plugin/in-sandbox).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "plugin/cthread.h"
#include "plugin/unixplugin.h"

namespace {

// The status callback is a plain function with no object to keep state in, so it leaves its
// arguments in these globals. Only the count is reset by the test that reads them.
int g_statusCalls = 0;
int g_lastProduct = 0;
EP_MODULE_ERROR_STATUS g_lastStatus = EP_STATUS_OK;

void record_status(int productId, EP_MODULE_ERROR_STATUS status)
{
    g_statusCalls++;
    g_lastProduct = productId;
    g_lastStatus = status;
}

/* Refuses to run where the fixed paths are the machine's own. */
class SandboxOnly : public ::testing::Environment {
public:
    void SetUp() override
    {
        const char *s = getenv("PLUGIN_SANDBOXED");
        // The null test comes first because building a std::string from a null pointer is
        // undefined.
        if (!s || std::string(s) != "1") {
            fprintf(stderr, "run through tests/plugin/in-sandbox\n");
            // A global environment is set up before the first test, so exiting here keeps every
            // test body from touching the fixed paths.
            exit(1);
        }
    }
};
::testing::Environment *const g_sandboxOnly = ::testing::AddGlobalTestEnvironment(new SandboxOnly);

} // namespace

TEST(UnixPalis, DeletingUnpublishesOnlyThePublishedObject)
{
    EnterprisePlugin *first = PluginFactory(nullptr, const_cast<char *>("uxpls"));
    // Each call publishes its new object in plugin, so the second replaces the first there. The
    // first is not deleted by that and still belongs to the test.
    EnterprisePlugin *second = PluginFactory(nullptr, const_cast<char *>("uxpls"));
    EXPECT_NE(first, second);
    EXPECT_EQ(second, plugin);
    // The pointer names second by now. A destructor that cleared it without comparing would
    // unpublish a live object.
    delete first;
    EXPECT_EQ(second, plugin);
    EXPECT_EQ("uxpls", static_cast<UnixPlugin *>(second)->getPluginName());
    delete second;
    EXPECT_EQ(nullptr, plugin);
}

TEST(UnixPalis, StatusGoesToTheCallbackOnlyWhenSet)
{
    UnixPalis p(nullptr, "uxpls", UXPLS_PRODUCT_NAME, UXPLS_PRODUCT_ID);
    g_statusCalls = 0;
    p.SendStatus(EP_STATUS_WARNING);
    EXPECT_EQ(0, g_statusCalls);
    p.statusCallback = record_status;
    p.SendStatus(EP_STATUS_STATE_DIFFERS);
    EXPECT_EQ(1, g_statusCalls);
    // The id given to the constructor comes back as the callback's first argument. It is spelled
    // as a number, so a changed constant shows up here.
    EXPECT_EQ(111, g_lastProduct);
    EXPECT_EQ(EP_STATUS_STATE_DIFFERS, g_lastStatus);
}

TEST(UnixPalis, AddParamToSection)
{
    UnixPalis p(nullptr, "uxpls", UXPLS_PRODUCT_NAME, UXPLS_PRODUCT_ID);
    // All rows work on this one configuration, so their order matters: row two replaces 8080 with
    // 3128, and row four appends to the "a" of row three, giving "a;b".
    EP_CONFIGURATION c;
    const struct {
        const char *section, *name, *value;
        bool append;
        const char *expected; // value of section/name afterwards
        size_t sections;
    } cases[] = {
        {"General", "Port", "8080", false, "8080", 1},
        {"General", "Port", "3128", false, "3128", 1},
        {"General", "Hosts", "a", true, "a", 1},
        {"General", "Hosts", "b", true, "a;b", 1},
        {"Mail", "To", "x@y", false, "x@y", 2},
    };
    for (const auto &k : cases) {
        p.AddParamToSection(c, k.section, k.name, k.value, k.append, ';');
        ASSERT_EQ(k.sections, c.sections.size());
        std::string found;
        for (const EP_CONF_SECTION &s : c.sections)
            for (const EP_CONF_PARAM &prm : s.params)
                if (s.name == k.section && prm.name == k.name) found = prm.value;
        EXPECT_EQ(k.expected, found) << k.section << "/" << k.name;
    }
    // The search above keeps the last match and would hide a duplicate. Two parameters, Port and
    // Hosts, prove that replacing and appending reuse the entry.
    EXPECT_EQ(2u, c.sections[0].params.size());
}

TEST(UnixPalis, TimeTextHasNoLineEnd)
{
    UnixPalis p(nullptr, "uxpls", UXPLS_PRODUCT_NAME, UXPLS_PRODUCT_ID);
    std::string t = p.TimeT2Str(0);
    // The usual ctime text, such as "Thu Jan  1 00:00:00 1970", has 24 characters before its
    // newline. The time zone may change the digits but not the length.
    EXPECT_EQ(24u, t.size()) << t;
    EXPECT_NE('\n', t.back());
}

namespace {

/* Runs until asked to stop. */
class Looper : public cThread {
public:
    Looper() : cThread("looper") {}
    // The thread runs this class's Run, so it has to end while the Looper part of the object still
    // exists.
    ~Looper() override { Stop(-1); }
    int Run() override
    {
        while (!CheckStop()) usleep(10000);
        return 0;
    }
};

} // namespace

TEST(UnixPalis, AddedThreadsStopWithThePlugin)
{
    UnixPalis p(nullptr, "uxpls", UXPLS_PRODUCT_NAME, UXPLS_PRODUCT_ID);
    ASSERT_TRUE(p.start());
    Looper t;
    t.Start();
    p.addThread(&t);
    EXPECT_TRUE(t.IsRunning());
    // The running state is read right after this returns, so stop has to wait for the thread's end
    // and not merely ask for it. Looper notices a request within about 10 ms.
    EXPECT_TRUE(p.stop(0));
    EXPECT_FALSE(t.IsRunning());
    // t is declared after p and is destroyed first, so it is taken off the list before p could be
    // left with a pointer to a dead thread.
    p.removeThread(&t);
}
