/* Parsed-tree nodes and the registry of parsed configuration files. */
#include "config/library/config_files.h"

#include <new>

#include "config/types/msg_log.h"

// The node keeps plain pointers to its container and parent and frees neither; it owns only its
// children.
ConfigNode::ConfigNode(Container *c, ConfigNode *p) : container(c), parent(p) {}

ConfigNode::~ConfigNode() = default;

ConfigNode *ConfigNode::child(int index) const
{
    if (index < 0 || index >= childCount())
        return nullptr;
    return children[static_cast<size_t>(index)].get();
}

ConfigNode *ConfigNode::appendChild(Container *c)
{
    std::unique_ptr<ConfigNode> node(new (std::nothrow) ConfigNode(c, this));
    if (!node)
        return nullptr;
    try {
        // If the vector can't grow, node still owns the new child and frees it on return.
        children.push_back(std::move(node));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    // The child lives on the heap, so this pointer stays valid when the vector grows later.
    return children.back().get();
}

std::unique_ptr<ConfigNode> ConfigNode::clone() const
{
    // The copy shares the original's container and has no parent. Any failure further down returns
    // null, and the part already copied is freed with it.
    std::unique_ptr<ConfigNode> copy(new (std::nothrow) ConfigNode(container, nullptr));
    if (!copy)
        return nullptr;
    try {
        copy->children.reserve(children.size());
        for (const auto &c : children) {
            std::unique_ptr<ConfigNode> sub = c->clone();
            if (!sub)
                return nullptr;
            // The recursive call left the parent null, so it is set here.
            sub->parent = copy.get();
            copy->children.push_back(std::move(sub));
        }
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    return copy;
}

ConfigFileManager ConfigFileManager::single;

ConfigFileManager::ConfigFileManager() = default;

ConfigFileManager::~ConfigFileManager()
{
    // Drops the entries only; the roots are plain pointers and are not deleted.
    trees.clear();
}

ConfigFileManager *ConfigFileManager::getInstance()
{
    return &single;
}

void ConfigFileManager::addTree(ConfigNode *root, const std::string &path)
{
    auto it = trees.find(path);
    if (it == trees.end()) {
        trees.emplace(path, root);
        return;
    }
    // A second root for the same path takes the place of the first, which is not freed here, and
    // the replacement is logged.
    it->second = root;
    MsgLog::getInstance()->log(PM_ST_NONE, PM_SEV_INTERNAL, PM_MSG_FILE_REPLACED, 1,
                               KSMRES_STRING, path.c_str());
}

ConfigNode *ConfigFileManager::getTree(const std::string &path) const
{
    auto it = trees.find(path);
    return it == trees.end() ? nullptr : it->second;
}

void ConfigFileManager::removeTree(const std::string &path)
{
    // An empty path is ignored without the log entry that an unknown path gets.
    if (path.empty())
        return;
    auto it = trees.find(path);
    if (it == trees.end()) {
        MsgLog::getInstance()->log(PM_ST_NONE, PM_SEV_INTERNAL, PM_MSG_FILE_MISSING, 1,
                                   KSMRES_STRING, path.c_str());
        return;
    }
    trees.erase(it);
}
