/* Float value type (single precision, inclusive range) and Bool value type (one byte,
 * yes/no words). */
#include "config/types/float_bool_types.h"

#include <errno.h>
#include <float.h>
#include <locale.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <iomanip>
#include <locale>
#include <sstream>

#include "config/types/msg_log.h"
#include "config/types/type_helpers.h"

namespace {

bool equalsNoCase(const std::string &text, const char *word)
{
    // The sizes are compared first because strcasecmp stops at a zero byte. Without that, a text
    // of "on", a zero byte and more bytes would pass as "on".
    return text.size() == strlen(word) && strcasecmp(text.c_str(), word) == 0;
}

/* Option texts use a decimal point whatever locale the application has set. */
locale_t numericC()
{
    // Created once, on the first call, and kept for the life of the process. A failed newlocale
    // leaves null here for good, and readDecimal then falls back to strtod.
    static locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    return c;
}

double readDecimal(const char *text, char **end)
{
    locale_t c = numericC();
    return c ? strtod_l(text, end, c) : strtod(text, end);
}

/* Fixed notation with six decimals ("%f" in the C locale); the empty text when
 * formatting fails. */
std::string renderFixed(float number)
{
    std::ostringstream out;
    // The stream would otherwise take the global C++ locale, which may print a decimal comma or
    // group digits. With the classic one, 1.5 becomes "1.500000".
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(6) << static_cast<double>(number);
    return out ? out.str() : std::string();
}

}  // namespace

/* ---- FloatType ---- */

FloatType::FloatType()
    : value(0.0f), inputMask("9999999999.99"), name("Float"), min(-FLT_MAX), max(FLT_MAX)
{
}

FloatType::~FloatType() = default;

void *FloatType::allocate(unsigned int count)
{
    // calloc may return null for a size of zero, which would look like a lack of memory, so a
    // count of 0 is raised to 1.
    return calloc(count ? count : 1, sizeof(float));
}

void FloatType::deallocate(void *p) { free(p); }

int FloatType::convert(const std::string &text, void **out)
{
    // validate leaves the parsed number in value, whose address and size are handed to the helper.
    return type_helpers::storeFixed(this, text, out, &value, sizeof value);
}

int FloatType::validate(const std::string &text)
{
    // Both refusals below name the limits, so the texts are made once in advance.
    std::string minText = renderFixed(min);
    std::string maxText = renderFixed(max);
    bool ok = true;
    bool seenPoint = false;
    // Stops at the first bad character. The scan is needed because strtod alone would also take
    // blanks, "+", exponents, hexadecimal and "inf". "1e5" stops at "e"; in "1.2.3" the second
    // point reaches the digit test and fails.
    for (size_t i = 0; i < text.size() && ok; ++i) {
        char c = text[i];
        if (c == '-' && i == 0)
            continue;
        if (c == '.' && !seenPoint) {
            seenPoint = true;
            continue;
        }
        ok = c >= '0' && c <= '9';
    }
    /* Only digits, one point and a leading "-" remain: strtod reads them all unless
     * no digit is present. A magnitude beyond the float range is a format error. */
    double number = 0.0;
    if (ok) {
        const char *start = text.c_str();
        char *end = nullptr;
        errno = 0;
        number = text.empty() ? 0.0 : readDecimal(start, &end);
        // For "-" or "." strtod reads nothing and end stays at start, so the text is refused. The
        // magnitude is tested while still a double, because converting a number beyond the float
        // range is undefined.
        ok = !text.empty() && end == start + text.size() && fabs(number) <= FLT_MAX;
    }
    if (!ok) {
        MsgLog::getInstance()->log(PM_ST_BAD_FORMAT, PM_SEV_ERROR, PM_MSG_FLOAT_RANGE, 2,
                                   KSMRES_STRING, minText.c_str(), KSMRES_STRING,
                                   maxText.c_str());
        return PM_ST_BAD_FORMAT;
    }
    // The bounds are floats, so the number is rounded to float before it is compared. With a
    // minimum of 0.1, stored as about 0.1000000015, the text "0.1" rounds to the same float and
    // passes; as a double it would fall just below. After a range refusal value holds the refused
    // number.
    value = static_cast<float>(number);
    if (value < min || value > max) {
        MsgLog::getInstance()->log(PM_ST_OUT_OF_RANGE, PM_SEV_ERROR, PM_MSG_FLOAT_RANGE, 2,
                                   KSMRES_STRING, minText.c_str(), KSMRES_STRING,
                                   maxText.c_str());
        return PM_ST_OUT_OF_RANGE;
    }
    return PM_ST_VALID;
}

bool FloatType::compare(const std::string &text, int op, const void *data)
{
    return type_helpers::compareFixed<float>(this, text, op, data);
}

std::string FloatType::getName() { return name; }
std::string FloatType::getInputMask() { return inputMask; }

std::string FloatType::toString(const void *data)
{
    // memcpy puts no alignment demand on data. The number also replaces the one last validated.
    if (data)
        memcpy(&value, data, sizeof value);
    // Six decimals are kept, so a smaller magnitude such as 0.0000001 is rendered as "0.000000".
    std::string text = renderFixed(value);
    /* An infinity or NaN would render as a text that validate refuses. */
    if (text.empty() || !isfinite(value)) {
        std::string shown = text.empty() ? std::string("?") : text;
        MsgLog::getInstance()->log(PM_ST_NO_TEXT, PM_SEV_WARNING, PM_MSG_FLOAT_NO_TEXT, 1,
                                   KSMRES_STRING, shown.c_str());
        return std::string();
    }
    return text;
}

bool FloatType::checkOperand(const std::string &op) { return type_helpers::isOrderOperand(op); }

/* Out-of-range bounds (and NaN) become the finite limits, never an infinity. */
void FloatType::setMinRange(long double bound)
{
    // Written as a negated test because a comparison with NaN is false, which sends NaN here
    // together with values below the range. The limits are checked before the cast, which would be
    // undefined for a bound that float cannot hold.
    if (!(bound >= -static_cast<long double>(FLT_MAX)))
        min = -FLT_MAX;
    else if (bound > static_cast<long double>(FLT_MAX))
        min = FLT_MAX;
    else
        min = static_cast<float>(bound);
}

void FloatType::setMaxRange(long double bound)
{
    // Mirrors setMinRange: NaN and anything above the range become FLT_MAX, which leaves the upper
    // side open.
    if (!(bound <= static_cast<long double>(FLT_MAX)))
        max = FLT_MAX;
    else if (bound < -static_cast<long double>(FLT_MAX))
        max = -FLT_MAX;
    else
        max = static_cast<float>(bound);
}

/* ---- BoolType ---- */

BoolType::BoolType() : value(0), inputMask("9999999999"), name("Bool") {}

BoolType::~BoolType() = default;

// As in FloatType, a count of 0 still gives a real block.
void *BoolType::allocate(unsigned int count) { return calloc(count ? count : 1, 1); }

void BoolType::deallocate(void *p) { free(p); }

int BoolType::convert(const std::string &text, void **out)
{
    return type_helpers::storeFixed(this, text, out, &value, sizeof value);
}

int BoolType::validate(const std::string &text)
{
    static const char *const onWords[] = {"Yes", "true", "1", "on"};
    static const char *const offWords[] = {"No", "false", "0", "off"};
    // Whole words are compared, so "yes please" or " on" is refused. A refused text leaves value
    // as it was.
    for (const char *w : onWords)
        if (equalsNoCase(text, w)) {
            value = 1;
            return PM_ST_VALID;
        }
    for (const char *w : offWords)
        if (equalsNoCase(text, w)) {
            value = 0;
            return PM_ST_VALID;
        }
    MsgLog::getInstance()->log(PM_ST_BAD_FORMAT, PM_SEV_ERROR, PM_MSG_BOOL_WORDS, 0);
    return PM_ST_BAD_FORMAT;
}

bool BoolType::compare(const std::string &text, int op, const void *data)
{
    if (!data)
        return false;
    void *operand = allocate(1);
    // The text is converted before the operator is looked at, so a bad word is reported as such
    // even with an unsupported operator. The operand is released on this path as well.
    if (convert(text, &operand) != PM_ST_VALID) {
        deallocate(operand);
        return false;
    }
    // The bytes themselves are compared, so data must hold exactly 0 or 1; a 2 would not equal the
    // 1 made from "yes".
    bool equal = *static_cast<const uint8_t *>(data) == *static_cast<uint8_t *>(operand);
    deallocate(operand);
    if (op == PM_OP_EQ)
        return equal;
    type_helpers::reportUnknownOperator(op);
    return false;
}

std::string BoolType::getName() { return name; }
std::string BoolType::getInputMask() { return inputMask; }

std::string BoolType::toString(const void *data)
{
    if (data)
        value = *static_cast<const uint8_t *>(data);
    // Both words are accepted again by validate, which ignores case, so the rendered text can be
    // converted back.
    return value ? "yes" : "no";
}

bool BoolType::checkOperand(const std::string &op) { return op == "=="; }

void BoolType::setMinRange(long double) {}
void BoolType::setMaxRange(long double) {}
