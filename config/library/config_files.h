/* Parsed option trees: the tree node, and the process-wide registry that maps a
 * configuration file's path to the root of the tree parsed from it. */
#ifndef CONFIG_LIBRARY_CONFIG_FILES_H
#define CONFIG_LIBRARY_CONFIG_FILES_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/library/containers.h"
#include "config/library/counter.h"
#include "config/types/base_class.h"

/* Catalogue messages of the registry. */
enum PmConfigFilesMessage : unsigned int {
    /* "The configuration file {1} already parsed, replaced with the new one." */
    PM_MSG_FILE_REPLACED = 100307,
    PM_MSG_FILE_MISSING = 100308  /* "The configuration file {1} is missing." */
};

/* One node of a parsed tree: an ordered list of owned child nodes, a parent pointer
 * and one Container that the node does not own (the tree's builder deletes the
 * containers when it releases the tree). */
class ConfigNode {
public:
    /* A node holding container (may be null) under parent (null for a root). */
    explicit ConfigNode(Container *container, ConfigNode *parent = nullptr);
    /* Releases the child nodes; no container is deleted. */
    ~ConfigNode();
    ConfigNode(const ConfigNode &) = delete;
    ConfigNode &operator=(const ConfigNode &) = delete;

    Container *getContainer() const { return container; }
    ConfigNode *getParent() const { return parent; }

    int childCount() const { return static_cast<int>(children.size()); }
    /* The child at index in insertion order, or null outside 0..childCount()-1. */
    ConfigNode *child(int index) const;

    /* Appends a new node holding container as the last child and returns it; null
     * when memory is short (nothing changes then). */
    ConfigNode *appendChild(Container *container);

    /* Releases every child node (not their containers). */
    void clearChildren() { children.clear(); }

    /* A new copy of this node and all its descendants that shares the same
     * Container objects, owned by the caller; null when memory is short. Releasing
     * the copy deletes no container. */
    std::unique_ptr<ConfigNode> clone() const;

private:
    Container *container;
    ConfigNode *parent;
    std::vector<std::unique_ptr<ConfigNode>> children;
};

/* Path to tree-root map; paths compared ignoring case. Holds references only: the
 * trees belong to the parsers that built them. No lock: one thread at a time. */
class ConfigFileManager : public BaseClass {
public:
    ConfigFileManager();
    /* Empties the map; deletes no tree. */
    ~ConfigFileManager() override;
    ConfigFileManager(const ConfigFileManager &) = delete;
    ConfigFileManager &operator=(const ConfigFileManager &) = delete;

    static ConfigFileManager *getInstance();

    /* Registers root under path; a path already registered (ignoring case) gets the
     * new root after 100307 (status 65535, severity 4, the new spelling). */
    void addTree(ConfigNode *root, const std::string &path);

    /* The root registered under path (ignoring case), or null; never reports. */
    ConfigNode *getTree(const std::string &path) const;

    /* Withdraws the registration of path. An empty path does nothing; an
     * unregistered one reports 100308 (status 65535, severity 4, the path). */
    void removeTree(const std::string &path);

    /* Number of registered paths. */
    int count() const { return static_cast<int>(trees.size()); }

    static ConfigFileManager single;

private:
    std::map<std::string, ConfigNode *, NameLess> trees;
};

#endif
