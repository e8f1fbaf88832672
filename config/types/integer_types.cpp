/* Integer, UnsignedInteger, Long and UnsignedLong value types: 32-bit numbers with an
 * inclusive range. The four classes share the helpers below and differ only in
 * signedness, message ids and the argument kind of their bounds. */
#include "config/types/integer_types.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "config/types/msg_log.h"
#include "config/types/type_helpers.h"

namespace {

/* What distinguishes one of the four types. */
struct IntKind {
    // Decides two things: whether validate lets a leading "-" through, and whether toString prints
    // with "%ld" or "%lu".
    bool isSigned;
    unsigned int rangeMsg;
    unsigned int noTextMsg;
    // Must agree with the cast used in reportNumbers, since the arguments there travel through a
    // variadic call.
    int argKind;          /* kind of the bounds and of the value in messages */
    // Held as long long so that both INT32_MIN and UINT32_MAX fit and can be compared with
    // strtoll's result before it is narrowed to 32 bits.
    long long lowest;     /* the type's own limits */
    long long highest;
};

// kInteger and kLong have equal limits, as do the two unsigned kinds; within a pair only the
// message ids and the argument kind differ.
const IntKind kInteger = {true, PM_MSG_INTEGER_RANGE, PM_MSG_INTEGER_NO_TEXT, KSMRES_INT,
                          INT32_MIN, INT32_MAX};
const IntKind kUnsignedInteger = {false, PM_MSG_UINTEGER_RANGE, PM_MSG_UINTEGER_NO_TEXT,
                                  KSMRES_UINT, 0, UINT32_MAX};
const IntKind kLong = {true, PM_MSG_LONG_RANGE, PM_MSG_LONG_NO_TEXT, KSMRES_LONG, INT32_MIN,
                       INT32_MAX};
const IntKind kUnsignedLong = {false, PM_MSG_ULONG_RANGE, PM_MSG_ULONG_NO_TEXT, KSMRES_ULONG,
                               0, UINT32_MAX};

const char kIntegerMask[] = "9999999999";

/* Reports id with status and severity 1 and the given numbers as arguments of the
 * type's argument kind. */
void reportNumbers(const IntKind &kind, unsigned int id, int status, int severity, int argc,
                   long long a, long long b = 0)
{
    MsgLog *log = MsgLog::getInstance();
    // Each case casts to exactly the C type its kind tag announces. On platforms where long is
    // wider than int, a mismatch would make a variadic reader fetch the wrong number of bytes.
    switch (kind.argKind) {
    case KSMRES_INT:
        // Both numbers are passed even when argc is 1, as in toString; argc says how many of them
        // count.
        log->log(status, severity, id, argc, KSMRES_INT, static_cast<int>(a), KSMRES_INT,
                 static_cast<int>(b));
        break;
    case KSMRES_UINT:
        log->log(status, severity, id, argc, KSMRES_UINT, static_cast<unsigned int>(a),
                 KSMRES_UINT, static_cast<unsigned int>(b));
        break;
    case KSMRES_LONG:
        log->log(status, severity, id, argc, KSMRES_LONG, static_cast<long>(a), KSMRES_LONG,
                 static_cast<long>(b));
        break;
    default:
        log->log(status, severity, id, argc, KSMRES_ULONG, static_cast<unsigned long>(a),
                 KSMRES_ULONG, static_cast<unsigned long>(b));
        break;
    }
}

using type_helpers::boundForMax;
using type_helpers::boundForMin;

// Stateless core for T = int32_t or uint32_t. The public classes pass in their own held value and
// bounds, so a change here affects all four types at once.
template <typename T>
struct IntegerCore {
    /* Syntax and range check; the number read becomes value. */
    static int validate(const IntKind &kind, const std::string &text, T &value, T min, T max)
    {
        // This scan is stricter than strtoll, which would also take leading blanks and a "+". So "
        // 5", "+5" and "5x" end here as format errors.
        for (size_t i = 0; i < text.size(); ++i) {
            char c = text[i];
            // For an unsigned kind the "-" falls through to the digit test and is refused, so "-1"
            // cannot wrap round to a large number.
            if (c == '-' && i == 0 && kind.isSigned)
                continue;
            if (c < '0' || c > '9') {
                // The message names the configured bounds min and max, not the limits of the type,
                // even though the fault is one of format.
                reportNumbers(kind, kind.rangeMsg, PM_ST_BAD_FORMAT, PM_SEV_ERROR, 2, min, max);
                return PM_ST_BAD_FORMAT;
            }
        }
        /* Only digits (and a leading "-") are left, so strtoll reads the whole text
         * unless it is empty or a lone "-"; beyond 32 bits is a format error. */
        const char *start = text.c_str();
        char *end = nullptr;
        // strtoll sets errno on overflow but does not reset it on success, so an old ERANGE would
        // otherwise reject a good number.
        errno = 0;
        long long number = text.empty() ? 0 : strtoll(start, &end, 10);
        // A lone "-" converts nothing, so end stays at start and differs from the end of the text.
        // "4294967296" still fits long long but exceeds every highest limit, so it is a format
        // error and not a range error.
        if (text.empty() || end != start + text.size() || errno == ERANGE ||
            number < kind.lowest || number > kind.highest) {
            reportNumbers(kind, kind.rangeMsg, PM_ST_BAD_FORMAT, PM_SEV_ERROR, 2, min, max);
            return PM_ST_BAD_FORMAT;
        }
        // The limits were checked above, so the cast loses nothing. The assignment comes before
        // the range test: with bounds 1 to 10, "20" returns PM_ST_OUT_OF_RANGE but is now the held
        // value, while a format error leaves the previous one in place.
        value = static_cast<T>(number);
        // Both bounds are inclusive: with 1 to 10, the numbers 1 and 10 pass.
        if (value < min || value > max) {
            reportNumbers(kind, kind.rangeMsg, PM_ST_OUT_OF_RANGE, PM_SEV_ERROR, 2, min, max);
            return PM_ST_OUT_OF_RANGE;
        }
        return PM_ST_VALID;
    }

    static void *allocate(unsigned int count)
    {
        // calloc may return null for a zero size, so a count of 0 still asks for one element and
        // null keeps meaning failure.
        return calloc(count ? count : 1, sizeof(T));
    }

    static int convert(IType *self, const std::string &text, void **out, const T &value)
    {
        // value is a reference to the object's member, so &value shows what a validate run through
        // self has just stored. A by-value parameter would freeze the number held before the call.
        return type_helpers::storeFixed(self, text, out, &value, sizeof(T));
    }

    /* Stored value (left) against the text's number (right). */
    static bool compare(IType *self, const std::string &text, int op, const void *data)
    {
        // T fixes how the stored bytes are read: the same four bytes 0xFFFFFFFF order as -1 for
        // int32_t and as 4294967295 for uint32_t.
        return type_helpers::compareFixed<T>(self, text, op, data);
    }

    static std::string toString(const IntKind &kind, const void *data, T &value)
    {
        // Given data also replaces the held value, so a later call with null repeats this number.
        // memcpy puts no alignment demand on data.
        if (data)
            memcpy(&value, data, sizeof(T));
        // The longest texts are "-2147483648" with 11 characters and "4294967295" with 10, so 32
        // bytes leave ample room.
        char buf[32];
        int n;
        if (kind.isSigned)
            n = snprintf(buf, sizeof buf, "%ld", static_cast<long>(value));
        else
            n = snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(value));
        // snprintf returns the length it wanted to write, so a result of sizeof buf or more means
        // the text was cut; it is then dropped with a warning instead of being returned short.
        if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
            reportNumbers(kind, kind.noTextMsg, PM_ST_NO_TEXT, PM_SEV_WARNING, 1, value);
            return std::string();
        }
        return std::string(buf, static_cast<size_t>(n));
    }
};

// One operator set for the four classes; to give one of them a different set, change its
// checkOperand and not this function.
bool integerOperand(const std::string &op) { return type_helpers::isOrderOperand(op); }

}  // namespace

/* ---- IntegerType ---- */

IntegerType::IntegerType()
    : value(0), inputMask(kIntegerMask), name("Integer"), max(INT32_MAX), min(INT32_MIN)
{
}

IntegerType::IntegerType(long double minBound, long double maxBound)
    : value(0), max(INT32_MAX), min(INT32_MIN)
{
    // Reversed bounds such as (10, 5) keep the full range from the initializers, while equal
    // bounds (5, 5) accept just 5. With a NaN the comparison is false, so the bounds still go
    // through the helpers.
    if (!(maxBound < minBound)) {
        max = static_cast<int32_t>(boundForMax(maxBound, INT32_MIN, INT32_MAX));
        min = static_cast<int32_t>(boundForMin(minBound, INT32_MIN, INT32_MAX));
    }
}

IntegerType::~IntegerType() = default;

void *IntegerType::allocate(unsigned int count) { return IntegerCore<int32_t>::allocate(count); }
// Pairs with the calloc in IntegerCore::allocate, so values of this type must not be released with
// delete.
void IntegerType::deallocate(void *p) { free(p); }

int IntegerType::convert(const std::string &text, void **out)
{
    // Passes the member that validate fills, so a conversion also changes what toString(nullptr)
    // prints.
    return IntegerCore<int32_t>::convert(this, text, out, value);
}

int IntegerType::validate(const std::string &text)
{
    return IntegerCore<int32_t>::validate(kInteger, text, value, min, max);
}

bool IntegerType::compare(const std::string &text, int op, const void *data)
{
    return IntegerCore<int32_t>::compare(this, text, op, data);
}

std::string IntegerType::getName() { return name; }
std::string IntegerType::getInputMask() { return inputMask; }

std::string IntegerType::toString(const void *data)
{
    return IntegerCore<int32_t>::toString(kInteger, data, value);
}

bool IntegerType::checkOperand(const std::string &op) { return integerOperand(op); }

// The bound is not compared with max. If min ends up above max, validate refuses every number, so
// callers must set a consistent pair; the order of the two setters does not matter.
void IntegerType::setMinRange(long double bound)
{
    min = static_cast<int32_t>(boundForMin(bound, INT32_MIN, INT32_MAX));
}

// Takes effect at the next validate; a value already held is not checked again.
void IntegerType::setMaxRange(long double bound)
{
    max = static_cast<int32_t>(boundForMax(bound, INT32_MIN, INT32_MAX));
}

/* ---- UnsignedIntegerType ---- */

UnsignedIntegerType::UnsignedIntegerType()
    : value(0), inputMask(kIntegerMask), name("UnsignedInteger"), max(UINT32_MAX), min(0)
{
}

UnsignedIntegerType::~UnsignedIntegerType() = default;

void *UnsignedIntegerType::allocate(unsigned int count)
{
    // uint32_t has the same size as the signed types' element, but the stored bytes must be read
    // back as unsigned.
    return IntegerCore<uint32_t>::allocate(count);
}

void UnsignedIntegerType::deallocate(void *p) { free(p); }

int UnsignedIntegerType::convert(const std::string &text, void **out)
{
    return IntegerCore<uint32_t>::convert(this, text, out, value);
}

int UnsignedIntegerType::validate(const std::string &text)
{
    // kUnsignedInteger has isSigned false, so even "-0" is a format error here.
    return IntegerCore<uint32_t>::validate(kUnsignedInteger, text, value, min, max);
}

bool UnsignedIntegerType::compare(const std::string &text, int op, const void *data)
{
    return IntegerCore<uint32_t>::compare(this, text, op, data);
}

std::string UnsignedIntegerType::getName() { return name; }
std::string UnsignedIntegerType::getInputMask() { return inputMask; }

std::string UnsignedIntegerType::toString(const void *data)
{
    return IntegerCore<uint32_t>::toString(kUnsignedInteger, data, value);
}

bool UnsignedIntegerType::checkOperand(const std::string &op) { return integerOperand(op); }

// The lowest limit is 0, so a negative bound such as -3 becomes 0 before the cast, which would
// otherwise be out of range for uint32_t.
void UnsignedIntegerType::setMinRange(long double bound)
{
    min = static_cast<uint32_t>(boundForMin(bound, 0, UINT32_MAX));
}

void UnsignedIntegerType::setMaxRange(long double bound)
{
    max = static_cast<uint32_t>(boundForMax(bound, 0, UINT32_MAX));
}

/* ---- LongType ---- */

LongType::LongType()
    : value(0), inputMask(kIntegerMask), name("Long"), max(INT32_MAX), min(INT32_MIN)
{
}

LongType::LongType(long double minBound, long double maxBound)
    : value(0), max(INT32_MAX), min(INT32_MIN)
{
    // Same rule as in IntegerType: reversed bounds are ignored as a pair, never swapped.
    if (!(maxBound < minBound)) {
        max = static_cast<int32_t>(boundForMax(maxBound, INT32_MIN, INT32_MAX));
        min = static_cast<int32_t>(boundForMin(minBound, INT32_MIN, INT32_MAX));
    }
}

LongType::~LongType() = default;

// The element is four bytes wide despite the class name. Code that reads the value through a long
// pointer would run past it where long has 64 bits.
void *LongType::allocate(unsigned int count) { return IntegerCore<int32_t>::allocate(count); }
void LongType::deallocate(void *p) { free(p); }

int LongType::convert(const std::string &text, void **out)
{
    return IntegerCore<int32_t>::convert(this, text, out, value);
}

int LongType::validate(const std::string &text)
{
    // Accepts the same texts as IntegerType; kLong changes the message id and passes the bounds as
    // long.
    return IntegerCore<int32_t>::validate(kLong, text, value, min, max);
}

bool LongType::compare(const std::string &text, int op, const void *data)
{
    return IntegerCore<int32_t>::compare(this, text, op, data);
}

std::string LongType::getName() { return name; }
std::string LongType::getInputMask() { return inputMask; }

std::string LongType::toString(const void *data)
{
    return IntegerCore<int32_t>::toString(kLong, data, value);
}

bool LongType::checkOperand(const std::string &op) { return integerOperand(op); }

void LongType::setMinRange(long double bound)
{
    min = static_cast<int32_t>(boundForMin(bound, INT32_MIN, INT32_MAX));
}

void LongType::setMaxRange(long double bound)
{
    max = static_cast<int32_t>(boundForMax(bound, INT32_MIN, INT32_MAX));
}

// Widens from int32_t to long, which cannot lose a value, and returns the bound after clamping,
// not the number the caller once passed in.
long LongType::getMaxRange() const { return max; }
long LongType::getMinRange() const { return min; }

/* ---- UnsignedLongType ---- */

UnsignedLongType::UnsignedLongType()
    : value(0), inputMask(kIntegerMask), name("UnsignedLong"), max(UINT32_MAX), min(0)
{
}

UnsignedLongType::~UnsignedLongType() = default;

void *UnsignedLongType::allocate(unsigned int count)
{
    // As with LongType, the element has 32 bits, so a caller must not read it as unsigned long.
    return IntegerCore<uint32_t>::allocate(count);
}

void UnsignedLongType::deallocate(void *p) { free(p); }

int UnsignedLongType::convert(const std::string &text, void **out)
{
    return IntegerCore<uint32_t>::convert(this, text, out, value);
}

int UnsignedLongType::validate(const std::string &text)
{
    // The highest number accepted is 4294967295, even where unsigned long could hold more.
    return IntegerCore<uint32_t>::validate(kUnsignedLong, text, value, min, max);
}

bool UnsignedLongType::compare(const std::string &text, int op, const void *data)
{
    return IntegerCore<uint32_t>::compare(this, text, op, data);
}

std::string UnsignedLongType::getName() { return name; }
std::string UnsignedLongType::getInputMask() { return inputMask; }

std::string UnsignedLongType::toString(const void *data)
{
    return IntegerCore<uint32_t>::toString(kUnsignedLong, data, value);
}

bool UnsignedLongType::checkOperand(const std::string &op) { return integerOperand(op); }

void UnsignedLongType::setMinRange(long double bound)
{
    min = static_cast<uint32_t>(boundForMin(bound, 0, UINT32_MAX));
}

// A bound above the type's limit, such as 5000000000, is clamped to 4294967295.
void UnsignedLongType::setMaxRange(long double bound)
{
    max = static_cast<uint32_t>(boundForMax(bound, 0, UINT32_MAX));
}
