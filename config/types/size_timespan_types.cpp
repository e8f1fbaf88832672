/* Size and Timespan value types: unsigned 64-bit amounts in bytes or seconds, written
 * with an optional unit letter and rendered with the largest unit that divides them. */
#include "config/types/size_timespan_types.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "config/types/msg_log.h"
#include "config/types/type_helpers.h"

namespace {

const size_t kMaxAmountText = 10240;
const char kAmountMask[] = "XXXXXXXXXXXXXXXXXXXXXXXXXXX";

/* What distinguishes the two types. */
struct AmountKind {
    bool isSize;
    // Both cases are listed because the strchr search is case-sensitive.
    const char *letters;      /* unit letters the last byte may be */
    const char *word;         /* unit word the text may end in */
    unsigned int formatMsg;
    unsigned int rangeMsg;
    unsigned int noTextMsg;
    unsigned int unitMsg;
};

const AmountKind kSize = {true, "KkMmGgBb", "bytes", PM_MSG_SIZE_FORMAT, PM_MSG_SIZE_RANGE,
                          PM_MSG_SIZE_NO_TEXT, PM_MSG_SIZE_UNIT_UNKNOWN};
const AmountKind kTimespan = {false, "MmHhDdSs", "seconds", PM_MSG_TIMESPAN_FORMAT,
                              PM_MSG_TIMESPAN_RANGE, PM_MSG_TIMESPAN_NO_TEXT,
                              PM_MSG_TIMESPAN_UNIT_UNKNOWN};

std::string decimal(uint64_t number)
{
    // The largest 64-bit number has 20 digits, so the buffer has room to spare.
    char buf[32];
    snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(number));
    return buf;
}

void reportFormat(const AmountKind &kind)
{
    MsgLog::getInstance()->log(PM_ST_BAD_FORMAT, PM_SEV_ERROR, kind.formatMsg, 0);
}

/* The range message always carries status 24, also where validate then gives 23. */
void reportRange(const AmountKind &kind, uint64_t min, uint64_t max)
{
    // The log's argument list borrows its strings, so both texts must live in named variables
    // until the call returns.
    std::string minText = decimal(min);
    std::string maxText = decimal(max);
    MsgLog::getInstance()->log(PM_ST_OUT_OF_RANGE, PM_SEV_ERROR, kind.rangeMsg, 2, KSMRES_STRING,
                               minText.c_str(), KSMRES_STRING, maxText.c_str());
}

/* Position of the last occurrence of letter in either case, or npos. */
size_t lastOf(const std::string &text, char upper)
{
    // Builds a set of both cases, such as "Kk" for 'K'. The arithmetic holds only for an
    // upper-case ASCII letter.
    char both[3] = {upper, static_cast<char>(upper - 'A' + 'a'), '\0'};
    return text.find_last_of(both);
}

/* Reads the digits of number, multiplies by factor and checks [min, max]. */
int numberStep(const AmountKind &kind, const std::string &number, uint64_t factor,
               bool unitGiven, uint64_t &value, uint64_t min, uint64_t max)
{
    // The scan comes first because strtoull would skip leading blanks and accept a sign, turning
    // "-5" into a huge positive number. A leading minus counts as out of range; another non-digit,
    // including a blank as in "10 K", is a format error.
    for (size_t i = 0; i < number.size(); ++i) {
        char c = number[i];
        if (c >= '0' && c <= '9')
            continue;
        if (c == '-' && i == 0) {
            reportRange(kind, min, max);
            return PM_ST_OUT_OF_RANGE;
        }
        reportFormat(kind);
        return PM_ST_BAD_FORMAT;
    }
    const char *start = number.c_str();
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    unsigned long long read = number.empty() ? 0 : strtoull(start, &end, 10);
    if (number.empty() || end != start + number.size() || errno == ERANGE) {
        // With a unit, the number may be empty (the text "K") or too large. Without one it can
        // only be too large, since empty text was refused earlier, so the range message fits. Both
        // cases return PM_ST_BAD_FORMAT.
        if (unitGiven)
            reportFormat(kind);
        else
            reportRange(kind, min, max);
        return PM_ST_BAD_FORMAT;
    }
    value = read;
    /* The product is tested against max before it is formed, so it cannot wrap. */
    if (value != 0 && factor > max / value) {
        // Example with max 2^64-1: "17179869184G" is 2^34 units of 2^30 bytes. max / value gives
        // 1073741823, one less than the factor, so it is refused. The test for zero avoids a
        // division by zero.
        reportRange(kind, min, max);
        return PM_ST_OUT_OF_RANGE;
    }
    value *= factor;
    // The product cannot exceed max after the test above, so in practice this finds amounts below
    // the minimum: with min 2048, "1K" becomes 1024 and is refused.
    if (value < min || value > max) {
        reportRange(kind, min, max);
        return PM_ST_OUT_OF_RANGE;
    }
    return PM_ST_VALID;
}

int validateAmount(const AmountKind &kind, const std::string &text, std::string &heldText,
                   uint64_t &value, uint64_t min, uint64_t max)
{
    if (text.size() > kMaxAmountText) {
        MsgLog::getInstance()->log(PM_ST_BAD_FORMAT, PM_SEV_ERROR, PM_MSG_AMOUNT_TOO_LONG, 1,
                                   KSMRES_INT, static_cast<int>(kMaxAmountText));
        return PM_ST_BAD_FORMAT;
    }
    // Must precede the read of the last byte, as size() - 1 would wrap on empty text.
    if (text.empty()) {
        reportFormat(kind);
        return PM_ST_BAD_FORMAT;
    }
    char lastByte = text[text.size() - 1];
    bool endsInWord = BaseClass::endsWithNoCase(text, kind.word);
    // The test for a zero byte is needed because strchr also finds the terminator. The word test
    // matters for "bytes", whose final "s" is not a size letter.
    if (!(lastByte >= '0' && lastByte <= '9') &&
        !(lastByte != '\0' && strchr(kind.letters, lastByte)) &&
        !endsInWord) {
        reportFormat(kind);
        return PM_ST_BAD_FORMAT;
    }
    heldText = text;

    struct Unit {
        char letter;
        uint64_t factor;
    };
    // Order decides the unit. In "10KB" the K must be found before the B, or the B would mark the
    // unit and leave "10K" as the number. "10MB" gives "10" times 1048576.
    static const Unit sizeUnits[] = {{'K', 1024ULL}, {'M', 1048576ULL}, {'G', 1073741824ULL},
                                     {'B', 1}};
    static const Unit timeUnits[] = {{'M', 60}, {'H', 3600}};
    // Tried only when neither M nor H occurs. D comes before S so that "3days" is cut at the "d"
    // and gives 259200.
    static const Unit dayUnits[] = {{'D', 86400}, {'S', 1}};

    size_t pos = std::string::npos;
    uint64_t factor = 1;
    auto choose = [&](const Unit *units, size_t n) {
        // The loop ends at the first letter found, so factor belongs to pos. If none is found,
        // factor keeps the last one tried and must not be used.
        for (size_t i = 0; i < n && pos == std::string::npos; ++i) {
            pos = lastOf(text, units[i].letter);
            factor = units[i].factor;
        }
    };
    if (kind.isSize) {
        choose(sizeUnits, 4);
    } else {
        choose(timeUnits, 2);
        if (pos == std::string::npos) {
            /* "seconds" holds a "d": the word's own "s" marks the unit instead */
            if (endsInWord) {
                // For "30seconds" the first "s" leaves "30". The last one would leave "30second",
                // which is not a number.
                pos = text.find_first_of("Ss");
                factor = 1;
            } else {
                choose(dayUnits, 2);
            }
        }
    }
    // No unit letter at all: the whole text is the number. The factor is written as 1 because the
    // variable may hold a leftover from the search.
    if (pos == std::string::npos)
        return numberStep(kind, text, 1, false, value, min, max);
    return numberStep(kind, text.substr(0, pos), factor, true, value, min, max);
}

// value is a reference to the type's own field, which validate fills during the call. Passed by
// value, it would carry the amount from before the text was parsed.
int convertAmount(IType *self, const std::string &text, void **out, const uint64_t &value)
{
    return type_helpers::storeFixed(self, text, out, &value, sizeof value);
}

/* Stored amount (left) against the text's amount (right). */
bool compareAmount(IType *self, const std::string &text, int op, const void *data)
{
    return type_helpers::compareFixed<uint64_t>(self, text, op, data);
}

std::string renderAmount(const AmountKind &kind, const void *data, uint64_t &value)
{
    // A null pointer renders the amount the type object already holds. memcpy places no alignment
    // demand on the caller's storage.
    if (data)
        memcpy(&value, data, sizeof value);
    const char *unit = "";
    // Zero is divisible by every unit and would otherwise come out as "0G" or "0d".
    if (value != 0) {
        uint64_t factor = 1;
        if (kind.isSize) {
            // Low bits that are all zero mean an exact multiple, tested from the largest unit
            // down. 1572864 is not a whole number of G or M, so it is rendered as "1536K" and
            // loses nothing when read back.
            if ((value & ((1ULL << 30) - 1)) == 0) {
                unit = "G";
                factor = 1ULL << 30;
            } else if ((value & ((1ULL << 20) - 1)) == 0) {
                unit = "M";
                factor = 1ULL << 20;
            } else if ((value & ((1ULL << 10) - 1)) == 0) {
                unit = "K";
                factor = 1ULL << 10;
            }
        } else {
            // The same search with remainders: 5400 is not whole days or hours and becomes "90m",
            // while 90000 becomes "25h".
            if (value % 86400 == 0) {
                unit = "d";
                factor = 86400;
            } else if (value % 3600 == 0) {
                unit = "h";
                factor = 3600;
            } else if (value % 60 == 0) {
                unit = "m";
                factor = 60;
            }
        }
        value /= factor;
    }
    char buf[32];
    // At most 20 digits, one unit letter and the terminator, so the failure branch is left for an
    // error from snprintf itself.
    int n = snprintf(buf, sizeof buf, "%llu%s", static_cast<unsigned long long>(value), unit);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
        /* unsigned long is 64 bits wide on this platform */
        MsgLog::getInstance()->log(PM_ST_NO_TEXT, PM_SEV_WARNING, kind.noTextMsg, 1, KSMRES_ULONG,
                                   static_cast<unsigned long>(value));
        return std::string();
    }
    return std::string(buf, static_cast<size_t>(n));
}

float amountIn(const AmountKind &kind, int unit, uint64_t value)
{
    static const uint64_t sizeDivisors[] = {1, 1ULL << 10, 1ULL << 20, 1ULL << 30};
    static const uint64_t timeDivisors[] = {1, 60, 3600, 86400};
    // The unit indexes a table of four divisors, so it must be checked before the lookup.
    if (unit < 0 || unit > 3) {
        MsgLog::getInstance()->log(PM_ST_UNKNOWN_NAME, PM_SEV_WARNING, kind.unitMsg, 1, KSMRES_INT,
                                   unit);
        return 0.0f;
    }
    const uint64_t *divisors = kind.isSize ? sizeDivisors : timeDivisors;
    // The division is done on integers and counts whole units only: 1536 bytes in unit 1 give 1.0.
    return static_cast<float>(value / divisors[unit]);
}

bool amountOperand(const std::string &op) { return type_helpers::isOrderOperand(op); }

// 2^64 is a power of two and so exact in floating point, which 2^64-1 need not be. The limit is
// therefore tested against this value.
const long double kTwoTo64 = 18446744073709551616.0L;

/* Truncates bound into 0 .. 2^64-1; NaN gives the limit of the side being set. */
uint64_t boundForMin(long double bound)
{
    // Written as a negated comparison so that NaN, for which every comparison is false, also lands
    // here. Converting a negative or too large number to uint64_t would be undefined, so both
    // tests precede the cast.
    if (!(bound >= 0.0L))
        return 0;
    if (bound >= kTwoTo64)
        return UINT64_MAX;
    return static_cast<uint64_t>(bound);
}

uint64_t boundForMax(long double bound)
{
    // NaN is caught by the negation again, but here it gives the largest amount, which leaves the
    // upper side open.
    if (!(bound < kTwoTo64))
        return UINT64_MAX;
    if (bound < 0.0L)
        return 0;
    return static_cast<uint64_t>(bound);
}

}  // namespace

/* ---- SizeType ---- */

SizeType::SizeType()
    : inputMask(kAmountMask), name("Size"), value(0), max(UINT64_MAX), min(0)
{
}

SizeType::~SizeType() = default;

void *SizeType::allocate(unsigned int count)
{
    // calloc may return null for zero elements, which a caller would take for a lack of memory, so
    // at least one is requested.
    return calloc(count ? count : 1, sizeof(uint64_t));
}

void SizeType::deallocate(void *p) { free(p); }

int SizeType::convert(const std::string &text, void **out)
{
    return convertAmount(this, text, out, value);
}

int SizeType::validate(const std::string &text)
{
    return validateAmount(kSize, text, heldText, value, min, max);
}

bool SizeType::compare(const std::string &text, int op, const void *data)
{
    return compareAmount(this, text, op, data);
}

std::string SizeType::getName() { return name; }
std::string SizeType::getInputMask() { return inputMask; }

std::string SizeType::toString(const void *data) { return renderAmount(kSize, data, value); }

bool SizeType::checkOperand(const std::string &op) { return amountOperand(op); }

// A minimum above the maximum is not corrected; validate then refuses every amount.
void SizeType::setMinRange(long double bound) { min = boundForMin(bound); }
void SizeType::setMaxRange(long double bound) { max = boundForMax(bound); }

// Works on the amount held in the object, which is 0 until something has been parsed or rendered.
float SizeType::valueSize(int unit) { return amountIn(kSize, unit, value); }

/* ---- TimespanType ---- */

TimespanType::TimespanType()
    : inputMask(kAmountMask), name("Timespan"), value(0), max(UINT64_MAX), min(0)
{
}

TimespanType::~TimespanType() = default;

void *TimespanType::allocate(unsigned int count)
{
    return calloc(count ? count : 1, sizeof(uint64_t));
}

void TimespanType::deallocate(void *p) { free(p); }

int TimespanType::convert(const std::string &text, void **out)
{
    return convertAmount(this, text, out, value);
}

int TimespanType::validate(const std::string &text)
{
    // "90" and "90s" both give 90, and "2h" gives 7200.
    return validateAmount(kTimespan, text, heldText, value, min, max);
}

bool TimespanType::compare(const std::string &text, int op, const void *data)
{
    // Amounts are compared in seconds and not as text, so a stored 3600 equals "60m" and "1h".
    return compareAmount(this, text, op, data);
}

std::string TimespanType::getName() { return name; }
std::string TimespanType::getInputMask() { return inputMask; }

std::string TimespanType::toString(const void *data)
{
    return renderAmount(kTimespan, data, value);
}

bool TimespanType::checkOperand(const std::string &op) { return amountOperand(op); }

void TimespanType::setMinRange(long double bound) { min = boundForMin(bound); }
void TimespanType::setMaxRange(long double bound) { max = boundForMax(bound); }

// Units 0 to 3 are seconds, minutes, hours and days: a held 7200 gives 2.0 in unit 2.
float TimespanType::valueSize(int unit) { return amountIn(kTimespan, unit, value); }
