/* Port and port-list value types: single ports through a bounded Integer, and
 * blank-separated lists of ports and port ranges. */
#include "config/types/port_types.h"

#include <stdint.h>
#include <stdio.h>

#include <new>

#include "config/types/integer_types.h"
#include "config/types/msg_log.h"
#include "config/types/type_helpers.h"

/* Longest port-list item, in bytes. */
static const size_t kMaxItem = 10240;

/* Port bounds: truncated, at least 0 and at most 65535 on the side being set (NaN
 * gives that limit). */
static int32_t clampMinPort(long double v)
{
    // The upper limit is INT32_MAX and not 65535, so a minimum of 70000 stays 70000. With max at
    // most 65535, no port can then pass, whereas capping it at 65535 would let that one port
    // through.
    return static_cast<int32_t>(type_helpers::boundForMin(v, 0, INT32_MAX));
}

static int32_t clampMaxPort(long double v)
{
    // The mirror case: a maximum of -1 stays -1 and so refuses every port, because a minimum is at
    // least 0. Raising it to 0 would admit port 0.
    return static_cast<int32_t>(type_helpers::boundForMax(v, INT32_MIN, 65535));
}

/* ---- PortType ---- */

PortType::PortType() : name("Port"), inner(new (std::nothrow) IntegerType(0, 65535)) {}

PortType::PortType(long double min, long double max)
    : name("Port"), inner(new (std::nothrow) IntegerType(min, max))
{
}

// The inner checker has one owner, since copying is deleted in the class. Deleting a null pointer
// does nothing, so a failed construction needs no test here.
PortType::~PortType() { delete inner; }

/* Without its inner checker (no memory at construction) a port type refuses
 * everything rather than crash. */
void *PortType::allocate(unsigned int count) { return inner ? inner->allocate(count) : nullptr; }

void PortType::deallocate(void *value)
{
    if (inner)
        inner->deallocate(value);
}

int PortType::convert(const std::string &text, void **out)
{
    // Without an inner checker the status is returned with no report, and *out is left as it was.
    return inner ? inner->convert(text, out) : PM_ST_NO_MEMORY;
}

int PortType::validate(const std::string &text)
{
    return inner ? inner->validate(text) : PM_ST_NO_MEMORY;
}

bool PortType::compare(const std::string &text, int op, const void *value)
{
    return inner ? inner->compare(text, op, value) : false;
}

std::string PortType::getName() { return name; }

std::string PortType::getInputMask() { return inner ? inner->getInputMask() : std::string(); }

std::string PortType::toString(const void *value)
{
    return inner ? inner->toString(value) : std::string();
}

bool PortType::checkOperand(const std::string &op) { return inner ? inner->checkOperand(op) : false; }

void PortType::setMinRange(long double bound)
{
    if (inner)
        inner->setMinRange(bound);
}

void PortType::setMaxRange(long double bound)
{
    if (inner)
        inner->setMaxRange(bound);
}

/* ---- PortListType ---- */

PortListType::PortListType()
    : inputMask(27, 'X'), name("PortList"), min(0), max(65535)
{
}

// Leaves name and inputMask empty; only the default constructor fills them.
PortListType::PortListType(long double lowest, long double highest)
{
    // The bounds are compared as given, before clamping. The pair 65535/0 makes parsePort's test
    // fail for every number: 80 is below 65535, and 65535 is above 0.
    if (highest < lowest) {
        min = 65535;   /* refuses every port */
        max = 0;
    } else {
        max = clampMaxPort(highest);
        min = clampMinPort(lowest);
    }
}

PortListType::~PortListType() = default;

void *PortListType::allocate(unsigned int)
{
    // The count is ignored because a list value is one collection however many ranges it holds.
    return new (std::nothrow) Collection<_PortRange>();
}

void PortListType::deallocate(void *value)
{
    delete static_cast<Collection<_PortRange> *>(value);
}

// Parses one port through a temporary Integer built with the current bounds. *port is written only
// on success, so callers must test the result before using it.
int PortListType::parsePort(const std::string &text, int32_t *port)
{
    IntegerType checker(min, max);
    void *number = checker.allocate(1);
    if (!number)
        return type_helpers::reportNoMemory();
    int rc = checker.convert(text, &number);
    // Read before the storage is released. A failed convert leaves the zero from allocate here,
    // which is never used because rc is tested next.
    int32_t p = *static_cast<int32_t *>(number);
    checker.deallocate(number);
    if (rc != PM_ST_VALID)
        return rc;
    // Holds the list's own bounds whatever the checker accepted, and reports them with the list's
    // message.
    if (p < min || p > max) {
        MsgLog::getInstance()->log(PM_ST_OUT_OF_RANGE, PM_SEV_ERROR, PM_MSG_PORTLIST_OUT_OF_BOUNDS,
                                   2, KSMRES_INT, static_cast<int>(min), KSMRES_INT,
                                   static_cast<int>(max));
        return PM_ST_OUT_OF_RANGE;
    }
    *port = p;
    return PM_ST_VALID;
}

// Fills ranges item by item and stops at the first refusal, so after a failure ranges holds the
// items that came before it: "80 90-70" leaves only 80. Text that is empty or all blanks returns
// PM_ST_NOT_CHECKED with no report and an empty list.
int PortListType::validate(const std::string &text)
{
    int result = PM_ST_NOT_CHECKED;
    std::unique_ptr<TextList> items = split(text, " ");
    if (ranges.size() > 0)
        ranges.resize(0);
    for (const std::string &item : *items) {
        if (item.size() > kMaxItem) {
            MsgLog::getInstance()->log(PM_ST_BAD_FORMAT, PM_SEV_ERROR, PM_MSG_PORTLIST_ITEM_LENGTH,
                                       1, KSMRES_INT, static_cast<int>(kMaxItem));
            return PM_ST_BAD_FORMAT;
        }
        // Repeated blanks may yield empty items; they are skipped and do not count as a checked
        // port.
        if (item.empty())
            continue;
        std::unique_ptr<TextList> pieces = split(item, "-");
        _PortRange range = {0, 0};
        int rc;
        if (pieces->size() == 1) {
            rc = parsePort(item, &range.first);
            if (rc != PM_ST_VALID)
                return rc;
            range.last = range.first;
        } else {
            /* Pieces after the second are ignored: "1-2-3" is 1 to 2. */
            rc = parsePort((*pieces)[0], &range.first);
            if (rc != PM_ST_VALID)
                return rc;
            rc = parsePort((*pieces)[1], &range.last);
            if (rc != PM_ST_VALID)
                return rc;
            // Both ends are within bounds by now, so only their order is left to test. Equal ends
            // pass: "80-80" is stored just like "80".
            if (range.first > range.last) {
                MsgLog::getInstance()->log(PM_ST_OUT_OF_RANGE, PM_SEV_ERROR,
                                           PM_MSG_PORTLIST_BAD_RANGE, 2, KSMRES_INT,
                                           static_cast<int>(range.first), KSMRES_INT,
                                           static_cast<int>(range.last));
                return PM_ST_OUT_OF_RANGE;
            }
        }
        ranges.add(range);
        result = PM_ST_VALID;
    }
    return result;
}

int PortListType::convert(const std::string &text, void **out)
{
    // The parsed ranges are appended to an existing list, so a caller who wants only the new
    // text's ranges must pass a null or empty collection.
    return type_helpers::appendItems(this, text, out, ranges);
}

bool PortListType::compare(const std::string &text, int op, const void *value)
{
    if (!value)
        return false;
    return type_helpers::withOperand(this, text, 1, [&](void *scratch) {
        const Collection<_PortRange> &list = *static_cast<Collection<_PortRange> *>(scratch);
        int32_t v = *static_cast<const int32_t *>(value);
        // For the text "80" and the value 443, "less than" holds, because 80 < 443. This is the
        // reverse of the usual reading with the value on the left.
        if (list.size() == 1 && list[0].first == list[0].last) {
            /* One port: the list's port stands on the left; "~=" is equality. */
            int32_t p = list[0].first;
            return op == PM_OP_MATCH ? v == p : type_helpers::orderHolds(p, v, op);
        }
        // Ordering against several ports or a span has no single answer, so only "~=" is left.
        // With "80-90 443", the values 85 and 443 match and 100 does not.
        if (op != PM_OP_MATCH) {
            type_helpers::reportUnknownOperator(op);
            return false;
        }
        for (const _PortRange &r : list)
            if (v >= r.first && v <= r.last)
                return true;
        return false;
    });
}

std::string PortListType::getName() { return name; }

std::string PortListType::getInputMask() { return inputMask; }

std::string PortListType::toString(const void *value)
{
    return type_helpers::joinItems<_PortRange>(value, [](const _PortRange &r) {
        // Two 32-bit numbers of at most 11 characters each, a dash and the terminator take 24
        // bytes, so the text is not cut.
        char piece[32];
        if (r.first == r.last)
            snprintf(piece, sizeof piece, "%d", r.first);
        else
            snprintf(piece, sizeof piece, "%d-%d", r.first, r.last);
        return std::string(piece);
    });
}

bool PortListType::checkOperand(const std::string &op)
{
    // The operator is judged without the text, so this also accepts operators that compare refuses
    // when the list is more than one single port.
    static const char *const ops[] = {"==", ">", ">=", "<", "<=", "~=", "!="};
    return type_helpers::operandIn(op, ops, sizeof ops / sizeof ops[0]);
}

// The other bound is not adjusted and ranges already parsed are not checked again; the new limit
// counts from the next validation.
void PortListType::setMinRange(long double bound) { min = clampMinPort(bound); }

void PortListType::setMaxRange(long double bound) { max = clampMaxPort(bound); }
