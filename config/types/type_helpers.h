/* Helpers that the value types share (private to config/types): the common reports,
 * bound clamping, operator checks and ordering, and the scratch-value and list steps
 * of convert, compare and toString. */
#ifndef CONFIG_TYPES_TYPE_HELPERS_H
#define CONFIG_TYPES_TYPE_HELPERS_H

#include <stddef.h>
#include <string.h>

#include <string>

#include "config/types/collection.h"
#include "config/types/itype.h"

namespace type_helpers {

/* Reports 100013 (status 28, severity 1) naming the operator code's text. */
void reportUnknownOperator(int op);

/* Reports 100012 (status 25, severity 1) and returns 25. */
int reportNoMemory();

/* A bound given to setMinRange, truncated toward zero into [lo, hi]: NaN or a bound
 * below lo gives lo, one above hi gives hi. */
long long boundForMin(long double bound, long long lo, long long hi);

/* A bound given to setMaxRange, truncated toward zero into [lo, hi]: NaN or a bound
 * above hi gives hi, one below lo gives lo. */
long long boundForMax(long double bound, long long lo, long long hi);

/* Whether op is one of the n accepted operator texts, ignoring case. */
bool operandIn(const std::string &op, const char *const *accepted, size_t n);

/* Whether op is one of "==", "!=", ">", ">=", "<", "<=", ignoring case. */
bool isOrderOperand(const std::string &op);

/* Whether left stands in relation op (codes 0..5) to right; any other operator
 * reports 100013 and gives false. */
template <typename T>
bool orderHolds(const T &left, const T &right, int op)
{
    switch (op) {
    case PM_OP_EQ: return left == right;
    case PM_OP_NE: return left != right;
    case PM_OP_GT: return left > right;
    case PM_OP_GE: return left >= right;
    case PM_OP_LT: return left < right;
    case PM_OP_LE: return left <= right;
    default:
        break;
    }
    reportUnknownOperator(op);
    return false;
}

/* orderHolds for two C texts, ignoring case. */
bool textOrderHolds(const char *left, const char *right, int op);

/* Stores a fresh value of self (room for count) into *out when *out is null.
 * Returns 22, or 25 after reporting 100012 with *out left null. */
int ensureValue(IType *self, void **out, unsigned int count);

/* convert of the types whose value is size bytes: validates text with self, then
 * copies held (the parse) into *out, allocating it when null. */
int storeFixed(IType *self, const std::string &text, void **out, const void *held,
               size_t size);

/* compare of the types whose value is one T: the stored value (left) against the
 * text's value (right) through orderHolds. */
template <typename T>
bool compareFixed(IType *self, const std::string &text, int op, const void *data)
{
    if (!data)
        return false;
    void *operand = self->allocate(1);
    if (self->convert(text, &operand) != PM_ST_VALID) {
        self->deallocate(operand);
        return false;
    }
    T left;
    T right;
    memcpy(&left, data, sizeof left);
    memcpy(&right, operand, sizeof right);
    self->deallocate(operand);
    return orderHolds(left, right, op);
}

/* convert of the list types: validates text with self, then appends the items it
 * parsed (parsed, filled by validate) to the Collection<T> at *out, allocated when
 * null. */
template <typename T>
int appendItems(IType *self, const std::string &text, void **out, const Collection<T> &parsed)
{
    int rc = self->validate(text);
    if (rc != PM_ST_VALID)
        return rc;
    rc = ensureValue(self, out, 1);
    if (rc != PM_ST_VALID)
        return rc;
    Collection<T> *target = static_cast<Collection<T> *>(*out);
    for (const T &item : parsed)
        target->add(item);
    return PM_ST_VALID;
}

/* Converts text into a scratch value of self (allocated with room for count) and
 * gives use(scratch)'s answer; false when memory is short or convert refuses the
 * text. The scratch value is released either way. */
template <typename Use>
bool withOperand(IType *self, const std::string &text, unsigned int count, Use use)
{
    void *operand = self->allocate(count);
    if (!operand)
        return false;
    bool result = false;
    if (self->convert(text, &operand) == PM_ST_VALID)
        result = use(operand);
    self->deallocate(operand);
    return result;
}

/* The items of a Collection<T> value rendered by render and joined by blanks; the
 * empty text for a null value. */
template <typename T, typename Render>
std::string joinItems(const void *value, Render render)
{
    std::string text;
    if (!value)
        return text;
    const Collection<T> &list = *static_cast<const Collection<T> *>(value);
    for (int i = 0; i < list.size(); ++i) {
        if (i > 0)
            text += ' ';
        text += render(list[i]);
    }
    return text;
}

}  // namespace type_helpers

#endif
