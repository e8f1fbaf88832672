// Tests of the parsed-file registry and of tree nodes.
#include "config/library/config_files.h"

#include <string>
#include <vector>

#include "config_file_test_support.h"

namespace {

using cfgtest::reports;

// Checks the single registry that maps a file path to its parsed tree, and the nodes such trees
// are made of. Both keep plain pointers to objects owned elsewhere: the registry to root nodes,
// the nodes to containers. The tests use objects on their own stack, so a registration has to be
// withdrawn before the test ends, and deleting a node must leave its container alone.
class ConfigFilesTest : public cfgtest::ConfigFileTest {
protected:
    ConfigFileManager *registry = ConfigFileManager::getInstance();
};

TEST_F(ConfigFilesTest, RegisterReplaceAndRemove)
{
    EXPECT_EQ(registry, &ConfigFileManager::single);
    ConfigNode first(nullptr), second(nullptr);
    const std::string path = dir + "/Palisar.conf";
    const std::string other = dir + "/PALISAR.CONF";

    EXPECT_EQ(registry->getTree(path), nullptr);
    registry->addTree(&first, path);
    EXPECT_TRUE(reports().empty());
    // Paths are compared without regard to case, so this finds the entry of the first tree,
    // replaces it and reports the new spelling.
    registry->addTree(&second, other);
    EXPECT_EQ(reports(), std::vector<std::string>{"100307 65535 4: " + other});
    EXPECT_EQ(registry->getTree(path), &second);

    // The order matters: the empty path must leave the entry alone, a third spelling then removes
    // it silently, and the last row finds nothing and gets a report.
    const struct {
        std::string path;
        std::vector<std::string> reports;
    } removals[] = {
        {"", {}},
        {dir + "/palisar.conf", {}},
        {path, {"100308 65535 4: " + path}},
    };
    for (const auto &r : removals) {
        reports().clear();
        registry->removeTree(r.path);
        EXPECT_EQ(reports(), r.reports) << r.path;
        if (r.path.empty()) {
            EXPECT_EQ(registry->getTree(path), &second);
        }
    }
    EXPECT_EQ(registry->getTree(path), nullptr);
}

TEST_F(ConfigFilesTest, NodesKeepOrderAndCloneSharesContainers)
{
    Container a, b, c;
    ConfigNode root(nullptr);
    ConfigNode *na = root.appendChild(&a);
    ConfigNode *nb = root.appendChild(&b);
    ConfigNode *nc = nb->appendChild(&c);
    ASSERT_TRUE(na && nb && nc);
    EXPECT_EQ(root.childCount(), 2);
    EXPECT_EQ(root.child(0), na);
    EXPECT_EQ(root.child(1), nb);
    EXPECT_EQ(root.child(2), nullptr);
    EXPECT_EQ(root.child(-1), nullptr);
    EXPECT_EQ(nc->getParent(), nb);
    EXPECT_EQ(nb->getParent(), &root);

    std::unique_ptr<ConfigNode> copy = root.clone();
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->childCount(), 2);
    // The copy has nodes of its own but points to the same containers, and parent links must lead
    // into the copy, not back to the original.
    EXPECT_NE(copy->child(1), nb);
    EXPECT_EQ(copy->child(0)->getContainer(), &a);
    EXPECT_EQ(copy->child(1)->getContainer(), &b);
    ASSERT_EQ(copy->child(1)->childCount(), 1);
    EXPECT_EQ(copy->child(1)->child(0)->getContainer(), &c);
    EXPECT_EQ(copy->child(1)->child(0)->getParent(), copy->child(1));
    copy.reset();  // must delete no container (they live on this stack)
    root.clearChildren();
    EXPECT_EQ(root.childCount(), 0);
}

}  // namespace
