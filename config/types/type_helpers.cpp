/* Helpers that the value types share: common reports, bound clamping, operator checks
 * and the fixed-size convert step. */
#include "config/types/type_helpers.h"

#include <strings.h>

#include "config/types/msg_log.h"

namespace type_helpers {

// Carries the steps the value types have in common. Storing a fixed-size value runs from the
// type's own validate through ensureValue to the copy, and the first status other than PM_ST_VALID
// ends it. Text ordering is reduced to a comparison of numbers in orderHolds, which comes back
// here to report an operator it does not know. Nothing is remembered between calls.
void reportUnknownOperator(int op)
{
    std::string text = OperandsHelpers::operatorToString(op);
    MsgLog::getInstance()->log(PM_ST_BAD_OPERATOR, PM_SEV_ERROR, PM_MSG_OPERATOR_UNKNOWN, 1,
                               KSMRES_STRING, text.c_str());
}

int reportNoMemory()
{
    MsgLog::getInstance()->log(PM_ST_NO_MEMORY, PM_SEV_ERROR, PM_MSG_NOT_ENOUGH_MEMORY, 0);
    return PM_ST_NO_MEMORY;
}

long long boundForMin(long double bound, long long lo, long long hi)
{
    // NaN makes >= false, so the negated test sends it to lo along with bounds that are too small.
    // With 0..100, -0.5 gives 0 and 3.9 gives 3.
    if (!(bound >= static_cast<long double>(lo)))
        return lo;
    if (bound > static_cast<long double>(hi))
        return hi;
    return static_cast<long long>(bound);
}

long long boundForMax(long double bound, long long lo, long long hi)
{
    if (!(bound <= static_cast<long double>(hi)))
        return hi;
    if (bound < static_cast<long double>(lo))
        return lo;
    // Reached only within [lo, hi]; converting a value that long long cannot hold would be
    // undefined.
    return static_cast<long long>(bound);
}

bool operandIn(const std::string &op, const char *const *accepted, size_t n)
{
    /* The length check keeps a text with an embedded NUL from matching its prefix. */
    for (size_t i = 0; i < n; ++i)
        if (op.size() == strlen(accepted[i]) && strcasecmp(op.c_str(), accepted[i]) == 0)
            return true;
    return false;
}

bool isOrderOperand(const std::string &op)
{
    static const char *const accepted[] = {"==", "!=", ">", ">=", "<", "<="};
    return operandIn(op, accepted, sizeof accepted / sizeof accepted[0]);
}

bool textOrderHolds(const char *left, const char *right, int op)
{
    // The sign of strcasecmp carries the order: "abc" against "ABD" is negative, so PM_OP_LT
    // holds.
    return orderHolds(strcasecmp(left, right), 0, op);
}

int ensureValue(IType *self, void **out, unsigned int count)
{
    if (*out)
        return PM_ST_VALID;
    *out = self->allocate(count);
    return *out ? PM_ST_VALID : reportNoMemory();
}

int storeFixed(IType *self, const std::string &text, void **out, const void *held,
               size_t size)
{
    // validate must run first: a refused text leaves *out untouched, and held is read only
    // afterwards.
    int result = self->validate(text);
    if (result != PM_ST_VALID)
        return result;
    result = ensureValue(self, out, 1);
    if (result != PM_ST_VALID)
        return result;
    memcpy(*out, held, size);
    return PM_ST_VALID;
}

}  // namespace type_helpers
