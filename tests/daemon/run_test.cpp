/* Tests of the run sequence's rules: the open-file limit it chooses and how User and Group resolve to ids. */
#include "daemon/run.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <stdint.h>

#include "tests/daemon/startup_fixture.h"

namespace {

TEST(OpenFiles, DefaultLimit)
{
    const struct {
        long system_value;
        int64_t max_connections;
        uint64_t limit;
    } cases[] = {
        {256, 1024, 3072},          /* the floor */
        {256, 2000, 6000},          /* three per connection */
        {100000, 1024, 100000},     /* the system's larger value */
        {256, 0, 3072},             /* no connection limit */
        {-1, 1024, UINT64_MAX},     /* unknown: unlimited */
    };
    for (const auto &c : cases)
        EXPECT_EQ(daemon_open_files_default(c.system_value, c.max_connections), c.limit)
            << c.system_value << " " << c.max_connections;
}

class ResolveUser : public ::testing::Test {
protected:
    static void SetUpTestSuite() { load_english_catalogue(); }
};

TEST_F(ResolveUser, NamesNumbersAndUnknowns)
{
    struct passwd *root = getpwnam("root");
    ASSERT_NE(root, nullptr);
    long root_gid = static_cast<long>(root->pw_gid);
    struct group *root_group = getgrgid(static_cast<gid_t>(root_gid));
    ASSERT_NE(root_group, nullptr);
    std::string root_group_name = root_group->gr_name;

    const long U = 777777, G = 888888; /* the starting ids */
    const struct {
        const char *user;
        const char *group;
        int rc;
        long uid;
        long gid;
    } cases[] = {
        {nullptr, nullptr, 0, U, G},             /* neither: unchanged */
        {"", "", 0, U, G},
        {"root", nullptr, 0, 0, root_gid},       /* the user's primary group */
        {"0", nullptr, 0, 0, root_gid},          /* a known number */
        {"4000000", nullptr, 0, 4000000, G},     /* an unknown number: group stays */
        {nullptr, "4000001", 0, U, 4000001},
        {nullptr, root_group_name.c_str(), 0, U, root_gid},
        {"root", "4000001", 0, 0, 4000001},      /* Group wins over the primary group */
        {"no-such-user-kspl", nullptr, -1, U, G},
        {"12ab", nullptr, -1, U, G},
        {nullptr, "no-such-group-kspl", -1, U, G},
    };
    for (const auto &c : cases) {
        long uid = U, gid = G;
        SCOPED_TRACE(std::string(c.user ? c.user : "-") + "/" + (c.group ? c.group : "-"));
        EXPECT_EQ(daemon_resolve_user(c.user, c.group, &uid, &gid), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(uid, c.uid);
            EXPECT_EQ(gid, c.gid);
        }
    }
}

} // namespace
