/* Context conditions: checking a comparison of context information, evaluating one
 * comparison through the caller's value callback, and evaluating postfix conditions. */
#include "config/library/context_conditions.h"

#include <new>
#include <vector>

#include "config/library/grammar.h"
#include "config/types/msg_log.h"

namespace {

void report_not_found(const std::string &name)
{
    MsgLog::getInstance()->log(PM_ST_NOT_IN_GRAMMAR, PM_SEV_INTERNAL, PM_MSG_CONTEXT_NOT_FOUND, 1,
                               KSMRES_STRING, name.c_str());
}

void report_no_type(const std::string &name)
{
    MsgLog::getInstance()->log(PM_ST_TYPE_MISSING, PM_SEV_INTERNAL, PM_MSG_CONTEXT_NO_TYPE, 1,
                               KSMRES_STRING, name.c_str());
}

// Separates terms that combine two earlier results from comparisons. Any operator other than these
// two is handled as a comparison.
bool is_junction(int op)
{
    return op == PM_OP_AND || op == PM_OP_OR;
}

/* Whether items form one postfix expression: every && and || finds two results
 * before it and exactly one result is left at the end. */
bool well_formed(const ConditionTermList &items)
{
    // Counts the results that would be on the stack. For a, b, && it runs 1, 2, 1 and the list is
    // accepted; a, && fails at the junction with depth 1, and a, b without a junction ends at 2
    // and is refused.
    size_t depth = 0;
    for (const ConditionTerm &item : items) {
        if (is_junction(item.op)) {
            if (depth < 2)
                return false;
            // A junction takes two results and gives one back, a net loss of one.
            --depth;
        } else {
            ++depth;
        }
    }
    return depth == 1;
}

/* The condition in its postfix form, for the report of a malformed one. */
std::string postfix_text(const ConditionTermList &items)
{
    // Terms are written in list order with one blank between them, as in "a == 1 &&". This needs
    // no operand stack, so it works for lists that cannot be rendered as infix.
    std::string text;
    for (const ConditionTerm &item : items) {
        if (!text.empty())
            text += ' ';
        if (is_junction(item.op))
            text += OperandsHelpers::operatorToString(item.op);
        else
            text += item.left + ' ' + OperandsHelpers::operatorToString(item.op) + ' ' +
                    item.right;
    }
    return text;
}

}  // namespace

// Checks in the order name, type, operator, value and stops at the first failure, so one call
// gives at most one report from here. PM_ST_VALID means success; otherwise the status of the
// failed step is returned, which for a bad value is whatever validate gave.
int Grammar::checkContext(const std::string &name, const std::string &value, const std::string &op)
{
    GrammarInfo *info = lookup(name);
    if (!info) {
        report_not_found(name);
        return PM_ST_NOT_IN_GRAMMAR;
    }
    IType *type = info->getDescriptors()->getType();
    if (!type) {
        report_no_type(info->getName());
        return PM_ST_TYPE_MISSING;
    }
    if (!type->checkOperand(op)) {
        // The local copy keeps the characters behind c_str() alive until the log call has
        // finished.
        std::string typeName = type->getName();
        MsgLog::getInstance()->log(PM_ST_BAD_OPERATOR, PM_SEV_INTERNAL, PM_MSG_CONTEXT_OPERATOR, 3,
                                   KSMRES_STRING, name.c_str(), KSMRES_STRING, typeName.c_str(),
                                   KSMRES_STRING, op.c_str());
        return PM_ST_BAD_OPERATOR;
    }
    int rc = type->validate(value);
    if (rc != PM_ST_VALID)
        MsgLog::getInstance()->log(PM_ST_NONE, PM_SEV_ERROR, PM_MSG_CONTEXT_INVALID, 2,
                                   KSMRES_STRING, name.c_str(), KSMRES_STRING, value.c_str());
    return rc;
}

// False stands both for a comparison that does not hold and for one that could not be made; only
// the log tells them apart.
bool Grammar::evaluateComparison(const std::string &name, int op, const std::string &value,
                                 pm_context_callback callback, void *context)
{
    GrammarInfo *info = lookup(name);
    if (!info) {
        report_not_found(name);
        return false;
    }
    IType *type = info->getDescriptors()->getType();
    if (!type) {
        report_no_type(name);
        return false;
    }
    if (!callback) {
        MsgLog::getInstance()->log(PM_ST_NO_COMPARE, PM_SEV_INTERNAL, PM_MSG_NO_COMPARISON, 0);
        return false;
    }
    // The pointer goes to compare just as the callback returned it, so it must have the form this
    // type's compare reads. Nothing here frees it.
    const void *current = callback(name.c_str(), context);
    return type->compare(value, op, current);
}

// Evaluates the terms in list order on a stack of results. There is no short cut: for a || b the
// callback is asked about b even when a is already true.
bool Grammar::evaluateCondition(const ConditionTermList *items, pm_context_callback callback,
                                void *context)
{
    if (!items || items->empty())
        return false;
    /* The shape is checked before anything is evaluated, so a malformed list neither
     * reads outside the result stack nor asks the callback for anything. */
    if (!well_formed(*items)) {
        std::string text = postfix_text(*items);
        MsgLog::getInstance()->log(PM_ST_BAD_CONDITION, PM_SEV_INTERNAL, PM_MSG_BAD_CONDITION, 1,
                                   KSMRES_STRING, text.c_str());
        return false;
    }
    std::vector<bool> results;
    results.reserve(items->size());
    for (const ConditionTerm &item : *items) {
        if (is_junction(item.op)) {
            // Both back() calls rely on well_formed having found two results before each junction.
            bool right = results.back();
            results.pop_back();
            bool left = results.back();
            results.pop_back();
            results.push_back(item.op == PM_OP_AND ? (left && right) : (left || right));
        } else {
            // A comparison that fails with a report counts as false and evaluation goes on, so an
            // unknown name joined by || to a true comparison still gives true.
            results.push_back(evaluateComparison(item.left, item.op, item.right, callback, context));
        }
    }
    // Exactly one result is left, because well_formed accepted only a final depth of 1.
    return results.back();
}

// Entry point for a plain array of C strings that must end with a null pointer, as the loop has no
// other stop. Returns 1 when the condition holds and 0 otherwise, failures included.
int context_evaluate_tokens(Grammar *grammar, const char *const *tokens,
                            pm_context_callback callback, void *context)
{
    if (!grammar || !tokens)
        return 0;
    // Covers building the list, parsing and evaluation alike, so a memory shortage in any of them
    // ends as a report and 0.
    try {
        TextList list;
        for (const char *const *token = tokens; *token; ++token)
            list.push_back(*token);
        std::unique_ptr<ConditionTermList> terms = OperandsHelpers::checkCondition(list);
        // A null term list needs no test here, since evaluateCondition answers false for it.
        return grammar->evaluateCondition(terms.get(), callback, context) ? 1 : 0;
    } catch (const std::bad_alloc &) {
        MsgLog::getInstance()->log(PM_ST_NO_MEMORY, PM_SEV_ERROR, PM_MSG_NOT_ENOUGH_MEMORY, 0);
        return 0;
    }
}
