/* Policy: the effective option set of one parsed file, its top-level assignments over
 * the caller's defaults, found anew on every look-up. */
#include "config/library/policy.h"

#include <strings.h>

#include <new>

Policy::GroupInfo::GroupInfo() = default;

Policy::GroupInfo::~GroupInfo()
{
    options.clear();
}

void Policy::GroupInfo::assign(const OptionMap &source)
{
    options = source;
}

void Policy::GroupInfo::addOption(ContainerOpt *option)
{
    if (!option)
        return;
    /* operator[] would keep the first spelling of the key; the entry is replaced
     * whole so the key follows the container's own spelling. */
    options.erase(option->getName());
    options.emplace(option->getName(), option);
}

Policy::Policy()
    : tree(nullptr), grammar(nullptr), defaults(new DefaultOpt()), group(new GroupInfo()),
      root(nullptr)
{
}

Policy::~Policy()
{
    delete defaults;
    delete group;
}

void Policy::setConfTree(const std::string &path)
{
    tree = ConfigFileManager::getInstance()->getTree(path);
}

void Policy::setDefaults(DefaultOpt *source)
{
    if (!source)
        return;
    for (const auto &entry : source->optionMap()) {
        ContainerOpt *option = entry.second;
        if (option)
            defaults->addOption(option->getName(), option->getValue());
    }
}

Policy::GroupInfo *Policy::buildGroup()
{
    delete group;
    group = new (std::nothrow) GroupInfo();
    if (!group)
        return nullptr;
    try {
        group->assign(defaults->optionMap());
        root = tree;
        if (!root)
            return group;
        for (int i = 0; i < root->childCount(); ++i) {
            Container *c = root->child(i)->getContainer();
            if (c && c->getKind() == PM_KIND_OPTION)
                group->addOption(c->getOption());
        }
    } catch (const std::bad_alloc &) {
        delete group;
        group = nullptr;
    }
    return group;
}

OptionMap *Policy::getOptions()
{
    GroupInfo *g = buildGroup();
    return g ? &g->getOptions() : nullptr;
}

ContainerOpt *Policy::findOption(const std::string &name)
{
    /* The answer buildGroup() would give, without building the whole set for one name:
     * the last option container of that name among the root's direct children, else
     * the default. */
    root = tree;
    if (root) {
        for (int i = root->childCount() - 1; i >= 0; --i) {
            Container *c = root->child(i)->getContainer();
            if (!c || c->getKind() != PM_KIND_OPTION)
                continue;
            ContainerOpt *option = c->getOption();
            if (option && strcasecmp(option->getName().c_str(), name.c_str()) == 0)
                return option;
        }
    }
    const OptionMap &builtin = defaults->optionMap();
    auto it = builtin.find(name);
    return it == builtin.end() ? nullptr : it->second;
}
