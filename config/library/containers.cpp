/* Containers of parsed and default configuration, and the default-option set. */
#include "config/library/containers.h"

#include <new>
#include <utility>
#include <vector>

#include "config/types/msg_log.h"

namespace {

/* A new T, or null when memory is short (allocation or member construction). */
template <class T, class... Args>
T *make_item(Args &&...args)
{
    // Only std::bad_alloc, which includes its subclasses, becomes null; another exception from a
    // constructor passes through. When the constructor throws, the new expression has already
    // released the storage, so nothing is left to free here.
    try {
        return new T(std::forward<Args>(args)...);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// Relies on the owned kinds being contiguous, with PM_KIND_POLICY lowest and PM_KIND_ROOT highest.
// A new owned kind must fall inside this range and get its own case in Container::releaseItem.
// PM_KIND_NONE lies just outside and is refused like an arbitrary number.
bool known_kind(int kind)
{
    return kind >= PM_KIND_POLICY && kind <= PM_KIND_ROOT;
}

}  // namespace

/* ---- ContainerRoot ---- */

ContainerRoot::ContainerRoot() : name("ROOT") {}

ContainerRoot::~ContainerRoot() = default;

/* ---- ContainerOpt ---- */

ContainerOpt::ContainerOpt() : value(nullptr) {}

ContainerOpt::ContainerOpt(const std::string &optionName, void *optionValue)
    : name(optionName), value(optionValue)
{
}

// Leaves value alone: it is a void pointer, and only the option's type knows how to free what it
// points to.
ContainerOpt::~ContainerOpt() = default;

/* ---- ContainerAct ---- */

ContainerAct::ContainerAct() : values(new TextList()) {}

ContainerAct::ContainerAct(const std::string &actionName, const std::string &valuesText)
    : name(actionName), values(BaseClass::split(valuesText, ","))
{
}

ContainerAct::~ContainerAct() = default;

/* ---- ContainerPol ---- */

ContainerPol::ContainerPol() = default;

ContainerPol::ContainerPol(std::unique_ptr<ConditionTermList> conditionTerms,
                           const std::string &policyName)
    : terms(std::move(conditionTerms)), name(policyName)
{
}

ContainerPol::~ContainerPol() = default;

namespace {

void report_bad_condition(const std::string &text)
{
    MsgLog::getInstance()->log(PM_ST_BAD_CONDITION, PM_SEV_INTERNAL, PM_MSG_BAD_CONDITION, 1,
                               KSMRES_STRING, text.c_str());
}

/* An operand already rendered: its full text is left, operator text, right. */
struct Rendered {
    // The operator that joins left and right. The outer parentheses already sit in those two
    // texts, left opening and right closing, so full() only has to put the operator between them.
    int op;
    std::string left;
    std::string right;

    std::string full() const { return left + OperandsHelpers::operatorToString(op) + right; }
};

}  // namespace

// Works through the postfix terms with a stack of rendered operands. For a==1, b!=2, && the stack
// holds "(a==1)" and "(b!=2)"; the junction replaces both with "((a==1)&&(b!=2))", which can then
// be an operand of a later junction.
std::string ContainerPol::getConditionText() const
{
    std::string result;
    if (!terms || terms->empty()) {
        report_bad_condition(result);
        return result;
    }
    std::vector<Rendered> stack;
    for (const ConditionTerm &term : *terms) {
        if (term.op == PM_OP_AND || term.op == PM_OP_OR) {
            // Checked before the pops, because back() on an empty vector is undefined. For a==1
            // followed directly by &&, the text reported and returned is "(a==1)".
            if (stack.size() < 2) {
                report_bad_condition(result);
                break;
            }
            // The right operand was pushed last, so it comes off first; swapping the two pops
            // would reverse the operands in the text.
            Rendered right = stack.back();
            stack.pop_back();
            Rendered left = stack.back();
            stack.pop_back();
            stack.push_back({term.op, "(" + left.full(), right.full() + ")"});
            // Kept equal to the text of the stack's top after each term, so it is ready both for
            // the final return and for a report halfway.
            result = stack.back().full();
        } else {
            stack.push_back({term.op, "(" + term.left, term.right + ")"});
            result = "(" + term.left + OperandsHelpers::operatorToString(term.op) + term.right + ")";
        }
    }
    return result;
}

/* ---- Container ---- */

Container::Container() : item(nullptr), kind(PM_KIND_NONE) {}

// The caller must pass a pointer of exactly the class that belongs to the kind, since releaseItem
// and the typed views cast the void pointer back without a check.
Container::Container(void *containerItem, int containerKind) : item(containerItem), kind(containerKind)
{
    if (!known_kind(containerKind)) {
        MsgLog::getInstance()->log(PM_ST_UNKNOWN_CONTAINER, PM_SEV_INTERNAL, PM_MSG_UNKNOWN_CONTAINER,
                                   1, KSMRES_INT, containerKind);
        // With this kind the typed views give null and releaseItem deletes nothing, while getItem
        // still returns the pointer.
        kind = PM_KIND_NONE;
    }
}

Container::~Container()
{
    releaseItem();
}

// The cast restores the real class before the delete, as deleting through a void pointer would run
// no destructor. Clearing item makes a second call harmless; kind is left for store to overwrite.
void Container::releaseItem()
{
    if (!item)
        return;
    switch (kind) {
    case PM_KIND_POLICY:
        delete static_cast<ContainerPol *>(item);
        break;
    case PM_KIND_OPTION:
    case PM_KIND_CONTEXT:
        delete static_cast<ContainerOpt *>(item);
        break;
    case PM_KIND_ACTION:
        delete static_cast<ContainerAct *>(item);
        break;
    case PM_KIND_ROOT:
        delete static_cast<ContainerRoot *>(item);
        break;
    default:
        break;  // a refused kind: the item was never ours
    }
    item = nullptr;
}

// The setters build newItem as an argument, so it is complete before the old item is destroyed. A
// null newItem still replaces the old one.
Container *Container::store(void *newItem, int newKind)
{
    releaseItem();
    item = newItem;
    kind = newKind;
    return this;
}

ContainerRoot *Container::getRoot() const
{
    return kind == PM_KIND_ROOT ? static_cast<ContainerRoot *>(item) : nullptr;
}

// Options and context entries share one class, so a caller that must tell them apart has to ask
// getKind. Null can also mean that the setter ran short of memory.
ContainerOpt *Container::getOption() const
{
    return kind == PM_KIND_OPTION || kind == PM_KIND_CONTEXT ? static_cast<ContainerOpt *>(item)
                                                             : nullptr;
}

ContainerAct *Container::getAction() const
{
    return kind == PM_KIND_ACTION ? static_cast<ContainerAct *>(item) : nullptr;
}

ContainerPol *Container::getPolicy() const
{
    return kind == PM_KIND_POLICY ? static_cast<ContainerPol *>(item) : nullptr;
}

Container *Container::setRoot()
{
    return store(make_item<ContainerRoot>(), PM_KIND_ROOT);
}

// The list is consumed even when no policy could be allocated, because the by-value parameter
// frees whatever was not handed on.
Container *Container::setPolicy(std::unique_ptr<ConditionTermList> terms, const std::string &name)
{
    return store(make_item<ContainerPol>(std::move(terms), name), PM_KIND_POLICY);
}

Container *Container::setContext(const std::string &name, void *value)
{
    return store(make_item<ContainerOpt>(name, value), PM_KIND_CONTEXT);
}

Container *Container::setOption(const std::string &name, void *value)
{
    return store(make_item<ContainerOpt>(name, value), PM_KIND_OPTION);
}

Container *Container::setAction(const std::string &name, const std::string &valuesText)
{
    return store(make_item<ContainerAct>(name, valuesText), PM_KIND_ACTION);
}

/* ---- DefaultOpt ---- */

DefaultOpt::DefaultOpt() : cursor(options.end()) {}

// Frees the containers only. Once they are gone the value pointers are out of reach, so the values
// have to be freed before this runs.
DefaultOpt::~DefaultOpt()
{
    for (auto &entry : options)
        delete entry.second;
    options.clear();
}

int DefaultOpt::addOption(const std::string &name, void *value)
{
    // The map compares without case, so adding "Port" after "port" ends in the duplicate branch,
    // with cursor on the old entry.
    cursor = options.find(name);
    if (cursor != options.end()) {
        MsgLog::getInstance()->log(PM_ST_DEFAULT_EXISTS, PM_SEV_INTERNAL, PM_MSG_DEFAULT_EXISTS, 0);
        return PM_ST_DEFAULT_EXISTS;
    }
    /* A failed allocation stores nothing: a null entry would reach every reader of
     * the map (dump, policy, C interface) as a container to dereference. */
    ContainerOpt *option = make_item<ContainerOpt>(name, value);
    if (option) {
        // The map node needs memory of its own. If that fails, the container belongs to nobody yet
        // and is deleted here, and control falls through to the same report as a failed make_item.
        try {
            cursor = options.emplace(name, option).first;
            return PM_ST_OK;
        } catch (const std::bad_alloc &) {
            delete option;
        }
    }
    MsgLog::getInstance()->log(PM_ST_NO_MEMORY, PM_SEV_ERROR, PM_MSG_NOT_ENOUGH_MEMORY, 0);
    return PM_ST_NO_MEMORY;
}

// Moves cursor even for a plain lookup, which is why the method is not const; after a miss cursor
// equals end().
ContainerOpt *DefaultOpt::findOption(const std::string &name, bool report)
{
    cursor = options.find(name);
    if (cursor == options.end()) {
        if (report)
            MsgLog::getInstance()->log(PM_ST_NONE, PM_SEV_INTERNAL, PM_MSG_OPTION_NOT_FOUND, 1,
                                       KSMRES_STRING, name.c_str());
        return nullptr;
    }
    return cursor->second;
}
