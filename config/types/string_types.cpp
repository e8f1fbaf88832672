/* String, IncrementalString and StringList value types, and the quote and escape rules
 * that the three share. */
#include "config/types/string_types.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "config/types/msg_log.h"
#include "config/types/type_helpers.h"

namespace {

// Counts bytes, not characters. It is the default maximum for both string types, the ceiling for
// setMaxRange, and the limit for one list item.
const int kMaxTextLength = 10240;
const char kTextMask[] = "XXXXXXXXXXXXXXXXXXXXXXXXXXX";
/* Inverted question mark in UTF-8: the item separator that blanks are turned into. */
const char kItemSeparator[] = "\xC2\xBF";

/* Bumped by IncrementalStringType::beginParse. */
std::atomic<unsigned long> parseGeneration{0};

void report(int status, unsigned int id)
{
    // The last argument is the number of typed arguments that follow, so only messages without
    // placeholders can go through here.
    MsgLog::getInstance()->log(status, PM_SEV_ERROR, id, 0);
}

// Decides from the positions of the first and last unescaped quote alone. Quotes between those two
// are not looked at here; removeEscapesImpl refuses them later. With verbose false the same status
// comes back without a log entry, which lets the rendering code try out candidate texts.
int checkQuotesImpl(std::string &s, bool verbose)
{
    const long n = static_cast<long>(s.size());
    long first = -1;
    long last = -1;
    for (long i = 0; i < n; ++i) {
        // Only the one preceding byte is examined, so a quote after two backslashes also counts as
        // escaped. The correction after the loop handles that case when the quote ends the text.
        if (s[i] == '"' && !(i > 0 && s[i - 1] == '\\')) {
            if (first < 0)
                first = i;
            last = i;
        }
    }
    /* An escaped backslash before the closing quote. */
    if (n > 0 && s[n - 1] == '"' && s.find("\\\\\"") != std::string::npos &&
        s.find("\\\\\\\"") == std::string::npos)
        last = n - 1;

    // Both are tested because the correction above can set last while first is still -1. A text of
    // a, two backslashes and a quote gets there and ends up as a missing opening quote.
    if (first < 0 && last < 0)
        return PM_ST_VALID;
    const long final = n - 1;
    // The first != last test keeps a text that is one lone quote out of this branch. It also
    // guarantees n >= 2, so n - 2 cannot go below zero; a bare pair of quotes becomes the empty
    // text.
    if (first == 0 && last == final && first != last) {
        s = s.substr(1, static_cast<size_t>(n - 2));
        return PM_ST_VALID;
    }
    // An opening quote without a partner at the very end: "abc has first and last both 0, and "a"b
    // has last 2 while final is 3.
    if (first == 0 && (last == first || last < final)) {
        if (verbose)
            report(PM_ST_QUOTES_MISSING, PM_MSG_MISSING_END_QUOTES);
        return PM_ST_QUOTES_MISSING;
    }
    // The mirror case: abc" has first and last both 3, equal to final, and a"b" has first 1 and
    // last 3.
    if (last == final && (last == first || first != 0)) {
        if (verbose)
            report(PM_ST_QUOTES_MISSING, PM_MSG_MISSING_BEGIN_QUOTES);
        return PM_ST_QUOTES_MISSING;
    }
    // What remains has its unescaped quotes strictly inside the text, as in a"b.
    if (verbose)
        report(PM_ST_BAD_FORMAT, PM_MSG_UNESCAPED_QUOTES);
    return PM_ST_BAD_FORMAT;
}

// Works in two passes, quotes first and backslash pairs second. The order matters: two backslashes
// and a quote become one backslash and a quote, whereas collapsing pairs first would leave only
// the quote.
int removeEscapesImpl(std::string &s, bool verbose)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c != '"') {
            out += c;
            continue;
        }
        if (i > 0 && s[i - 1] == '\\') {
            /* the backslash was copied unchanged just before */
            out.back() = '"';
            continue;
        }
        // On failure s is left half converted: the part already resolved, then the rest from the
        // offending quote on. Callers must discard it, as validateText does by clearing the value.
        s = out + s.substr(i);
        if (verbose)
            report(PM_ST_BAD_FORMAT, PM_MSG_UNESCAPED_QUOTES);
        return PM_ST_BAD_FORMAT;
    }
    std::string result;
    result.reserve(out.size());
    for (size_t i = 0; i < out.size(); ++i) {
        result += out[i];
        // Skipping the second backslash of a pair means four in a row give two. A single backslash
        // before another character stays as it is.
        if (out[i] == '\\' && i + 1 < out.size() && out[i + 1] == '\\')
            ++i;
    }
    s.swap(result);
    return PM_ST_VALID;
}

/* Steps shared by String and IncrementalString once value holds the raw text:
 * quoting, length, escapes. Any failure empties value. */
int validateText(std::string &value, int32_t min, int32_t max)
{
    int result = checkQuotesImpl(value, true);
    if (result != PM_ST_VALID) {
        value.clear();
        return result;
    }
    // Measured before escapes are resolved, so a\"b counts as 4 although the stored value has 3
    // bytes. The wide type lets a size beyond the int32_t range compare correctly with the bounds.
    long long length = static_cast<long long>(value.size());
    if (length < min || length > max) {
        MsgLog::getInstance()->log(PM_ST_OUT_OF_RANGE, PM_SEV_ERROR, PM_MSG_STRING_LENGTH, 2,
                                   KSMRES_INT, static_cast<int>(min), KSMRES_INT,
                                   static_cast<int>(max));
        value.clear();
        return PM_ST_OUT_OF_RANGE;
    }
    result = removeEscapesImpl(value, true);
    if (result != PM_ST_VALID) {
        value.clear();
        return result;
    }
    return PM_ST_VALID;
}

/* Validates with self, then writes value (with its terminator) into *out, which
 * is allocated to fit when null. */
int convertText(IType *self, const std::string &text, void **out, const std::string &value)
{
    // value refers to the caller's own member, which validate rewrites during this call. It holds
    // the converted text only from here on, so nothing may read it earlier. A refused text leaves
    // *out untouched.
    int result = self->validate(text);
    if (result != PM_ST_VALID)
        return result;
    if (!*out) {
        // The element count is an unsigned int, and allocate adds one byte for the terminator.
        // This bound keeps both the cast and that addition from overflowing.
        if (value.size() > UINT_MAX - 1)
            return type_helpers::reportNoMemory();
        result = type_helpers::ensureValue(self, out, static_cast<unsigned int>(value.size()));
        if (result != PM_ST_VALID)
            return result;
    }
    // The extra byte copies the terminator, which also matters when a reused caller's buffer still
    // holds a longer old text.
    memcpy(*out, value.c_str(), value.size() + 1);
    return PM_ST_VALID;
}

/* The text's value (left) against the stored text (right). The scratch value is
 * sized by convert, so a joined IncrementalString value always fits. */
bool compareText(IType *self, const std::string &text, int op, const void *data)
{
    // Without stored text no operator holds, not even inequality.
    if (!data)
        return false;
    // Starting from null makes convert allocate the buffer to fit. If convert fails before that,
    // the pointer is still null and freeing it does nothing.
    void *operand = nullptr;
    if (self->convert(text, &operand) != PM_ST_VALID) {
        self->deallocate(operand);
        return false;
    }
    bool result = type_helpers::textOrderHolds(static_cast<const char *>(operand),
                                               static_cast<const char *>(data), op);
    self->deallocate(operand);
    return result;
}

/* Backslashes and quotes escaped, so that removeEscapes gives text back. */
std::string escaped(const std::string &text)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        // Each of the two characters gets one backslash in front, so a"b becomes a\"b.
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

std::string quoted(const std::string &text)
{
    return "\"" + text + "\"";
}

/* Whether the quote and escape steps turn candidate into want, silently. */
bool readsBackAs(const std::string &candidate, const std::string &want)
{
    // Both steps edit in place, so they run on a copy and the candidate stays usable as the
    // result.
    std::string copy = candidate;
    return checkQuotesImpl(copy, false) == PM_ST_VALID &&
           removeEscapesImpl(copy, false) == PM_ST_VALID && copy == want;
}

/* Option text of a string value: bare, or in quotes when empty or holding a blank or
 * tab. Quotes and backslashes are escaped only where the plain text would not read
 * back to the same value. */
std::string renderText(const std::string &t)
{
    // The plain form is tried first, so C:\dir is returned unchanged because a single backslash
    // reads back as itself. a"b fails that test and comes out as a\"b.
    bool needsQuotes = t.empty() || t.find_first_of(" \t") != std::string::npos;
    std::string plain = needsQuotes ? quoted(t) : t;
    if (readsBackAs(plain, t))
        return plain;
    std::string esc = escaped(t);
    // The unquoted form is a second chance for texts with a blank. When the escaped text ends in a
    // backslash and also holds three backslashes before a quote, checkQuotesImpl does not see the
    // closing quote, but the bare form still reads back.
    std::string candidates[] = {needsQuotes ? quoted(esc) : esc, esc};
    for (const std::string &c : candidates)
        if (readsBackAs(c, t))
            return c;
    // Reached when no form reads back; the escaped form is then the closest available.
    return candidates[0];
}

/* Length bounds: at least 0, at most the longest text. */
int32_t textMinBound(long double bound)
{
    return static_cast<int32_t>(type_helpers::boundForMin(bound, 0, INT32_MAX));
}

// Unlike the minimum, a negative maximum is not raised to 0, and validateText then refuses every
// length.
int32_t textMaxBound(long double bound)
{
    return static_cast<int32_t>(type_helpers::boundForMax(bound, INT32_MIN, kMaxTextLength));
}

/* The items a list text gives after its quote and escape steps, silently; false
 * when those steps refuse it. */
bool listItemsOf(const std::string &text, std::vector<std::string> &pieces)
{
    // Must split the same way as StringListType::validate, because toString relies on it to
    // predict which items a rendered text will give.
    std::string copy = text;
    if (checkQuotesImpl(copy, false) != PM_ST_VALID ||
        removeEscapesImpl(copy, false) != PM_ST_VALID)
        return false;
    size_t start = 0;
    for (;;) {
        size_t blank = copy.find(' ', start);
        size_t marker = copy.find(kItemSeparator, start);
        // npos is the largest size_t value, so the smaller of the two is the nearest separator, or
        // npos when neither is left.
        size_t cut = blank < marker ? blank : marker;
        std::string piece = copy.substr(start, cut == std::string::npos ? cut : cut - start);
        if (!piece.empty())
            pieces.push_back(piece);
        if (cut == std::string::npos)
            break;
        // A blank is one byte and the marker two. Neighbouring separators give an empty piece,
        // which the test above drops.
        start = cut + (cut == blank ? 1 : 2);
    }
    return true;
}

}  // namespace

/* ---- StringType ---- */

StringType::StringType()
    : inputMask(kTextMask), name("String"), max(kMaxTextLength), min(0)
{
}

StringType::~StringType() = default;

int StringType::checkQuotes(std::string &s) { return checkQuotesImpl(s, true); }

int StringType::removeEscapes(std::string &s) { return removeEscapesImpl(s, true); }

// The count is widened before the terminator byte is added, so the largest unsigned int does not
// wrap to 0 where size_t is wider. A failed allocation gives null.
void *StringType::allocate(unsigned int count)
{
    return calloc(static_cast<size_t>(count) + 1, 1);
}

void StringType::deallocate(void *p) { free(p); }

int StringType::convert(const std::string &text, void **out)
{
    return convertText(this, text, out, value);
}

// Leaves the unquoted, unescaped text in value for convertText to copy, or an empty value after a
// failure.
int StringType::validate(const std::string &text)
{
    value = text;
    return validateText(value, min, max);
}

bool StringType::compare(const std::string &text, int op, const void *data)
{
    return compareText(this, text, op, data);
}

std::string StringType::getName() { return name; }
std::string StringType::getInputMask() { return inputMask; }

std::string StringType::toString(const void *data)
{
    // A null value and an empty string both render as a pair of quotes. The member is overwritten,
    // so it no longer holds the last validated text.
    value = data ? renderText(static_cast<const char *>(data)) : std::string("\"\"");
    return value;
}

bool StringType::checkOperand(const std::string &op) { return type_helpers::isOrderOperand(op); }

void StringType::setMinRange(long double bound) { min = textMinBound(bound); }
void StringType::setMaxRange(long double bound) { max = textMaxBound(bound); }

/* ---- IncrementalStringType ---- */

IncrementalStringType::IncrementalStringType()
    : inputMask(kTextMask), name("IncrementalString"), max(kMaxTextLength), min(0),
      parseGeneration(::parseGeneration.load())
{
}

IncrementalStringType::~IncrementalStringType() = default;

void IncrementalStringType::reset() { value.clear(); }

// No list of live objects is needed: each object keeps the number it last saw and notices the
// change at its next validate.
void IncrementalStringType::beginParse() { ::parseGeneration.fetch_add(1); }

void *IncrementalStringType::allocate(unsigned int count)
{
    return calloc(static_cast<size_t>(count) + 1, 1);
}

void IncrementalStringType::deallocate(void *p) { free(p); }

int IncrementalStringType::convert(const std::string &text, void **out)
{
    return convertText(this, text, out, value);
}

int IncrementalStringType::validate(const std::string &text)
{
    unsigned long current = ::parseGeneration.load();
    // Clears the text left from an earlier parse before joining, once per object and parse.
    if (parseGeneration != current) {
        value.clear();
        parseGeneration = current;
    }
    // The line feed goes only between non-empty parts: a and then b give a, line feed, b, while an
    // empty running text is simply replaced.
    if (value.empty())
        value = text;
    else
        value += "\n" + text;
    // The limits apply to the whole joined text including line feeds. With a maximum of 3, a and b
    // still fit together, and a further c fails and empties everything.
    return validateText(value, min, max);
}

bool IncrementalStringType::compare(const std::string &text, int op, const void *data)
{
    // The operand goes through this object's validate like an assignment, so it is joined to the
    // running text before the comparison.
    return compareText(this, text, op, data);
}

std::string IncrementalStringType::getName() { return name; }
std::string IncrementalStringType::getInputMask() { return inputMask; }

std::string IncrementalStringType::toString(const void *data)
{
    value = data ? renderText(static_cast<const char *>(data)) : std::string("\"\"");
    return value;
}

bool IncrementalStringType::checkOperand(const std::string &op)
{
    return type_helpers::isOrderOperand(op);
}

void IncrementalStringType::setMinRange(long double bound) { min = textMinBound(bound); }
void IncrementalStringType::setMaxRange(long double bound) { max = textMaxBound(bound); }

/* ---- StringListType ---- */

StringListType::StringListType() : cursor(0), inputMask(kTextMask), name("StringList") {}

StringListType::~StringListType() = default;

void *StringListType::allocate(unsigned int)
{
    // The nothrow form reports exhaustion as null, like calloc in the other two types, so callers
    // need only one kind of check.
    return new (std::nothrow) Collection<std::string>();
}

void StringListType::deallocate(void *p)
{
    delete static_cast<Collection<std::string> *>(p);
}

// Leaves the parsed items in the items member, where convert picks them up. Quotes and escapes are
// resolved on the whole text first, so quoting an item does not protect a blank inside it.
int StringListType::validate(const std::string &text)
{
    std::string copy = text;
    int result = StringType::checkQuotes(copy);
    if (result != PM_ST_VALID)
        return result;
    result = StringType::removeEscapes(copy);
    if (result != PM_ST_VALID)
        return result;

    std::string marked;
    // Each input byte becomes at most two, so this reservation covers the worst case.
    marked.reserve(copy.size() * 2);
    for (char c : copy) {
        // Turning blanks into the marker lets one split call handle both separators; a marker
        // already present in the text separates items too.
        if (c == ' ')
            marked += kItemSeparator;
        else
            marked += c;
    }
    std::unique_ptr<TextList> pieces = BaseClass::split(marked, kItemSeparator);

    // The old items go only after the quote and escape checks, so a text refused there leaves the
    // previous items in place.
    cursor = 0;
    if (items.size() > 0)
        items.resize(0);
    for (const std::string &piece : *pieces) {
        // Leading, trailing and repeated blanks produce empty pieces, which are not items.
        if (piece.empty())
            continue;
        // Items before the oversized one have already been added, so items is incomplete after
        // this return and must not be used.
        if (piece.size() > static_cast<size_t>(kMaxTextLength)) {
            MsgLog::getInstance()->log(PM_ST_BAD_FORMAT, PM_SEV_ERROR, PM_MSG_LIST_ITEM_TOO_LONG,
                                       1, KSMRES_INT, kMaxTextLength);
            return PM_ST_BAD_FORMAT;
        }
        items.add(piece);
    }
    return PM_ST_VALID;
}

int StringListType::convert(const std::string &text, void **out)
{
    int result = validate(text);
    if (result != PM_ST_VALID)
        return result;
    // Quotes are stripped again, silently since validate has accepted them, so that a bare pair of
    // quotes counts as empty below. A text of blanks only is not empty here and gives a collection
    // without items.
    std::string copy = text;
    checkQuotesImpl(copy, false);

    // Must be noted before ensureValue, which may fill *out; afterwards a new collection could not
    // be told from the caller's.
    bool fresh = *out == nullptr;
    result = type_helpers::ensureValue(this, out, kMaxTextLength);
    if (result != PM_ST_VALID)
        return result;
    if (copy.empty()) {
        /* An empty list is a null value; a collection the caller passed in to be
         * extended stays the caller's, unchanged. */
        if (fresh) {
            deallocate(*out);
            *out = nullptr;
        }
        return PM_ST_VALID;
    }
    Collection<std::string> *list = static_cast<Collection<std::string> *>(*out);
    // Items are appended, so a collection passed in keeps its earlier items in front of the new
    // ones.
    for (cursor = 0; cursor < items.size(); ++cursor)
        list->add(items[cursor]);
    return PM_ST_VALID;
}

bool StringListType::compare(const std::string &text, int op, const void *data)
{
    if (!data)
        return false;
    // Passing a ready collection makes convert treat it as the caller's, so an empty text leaves
    // it allocated with no items instead of turning it into null.
    void *operand = allocate(1);
    if (convert(text, &operand) != PM_ST_VALID) {
        deallocate(operand);
        return false;
    }
    const Collection<std::string> *list = static_cast<Collection<std::string> *>(operand);
    const char *right = static_cast<const char *>(data);
    int count = list ? list->size() : 0;
    bool result = false;
    // With a single item every operator code has a clear meaning. With none or several only
    // membership does: the text a b c matches a stored B because case is ignored, and an empty
    // list matches nothing.
    if (count == 1) {
        result = type_helpers::textOrderHolds((*list)[0].c_str(), right, op);
    } else if (op == PM_OP_MATCH) {
        for (int i = 0; i < count && !result; ++i)
            result = strcasecmp((*list)[i].c_str(), right) == 0;
    } else {
        type_helpers::reportUnknownOperator(op);
    }
    deallocate(operand);
    return result;
}

std::string StringListType::getName() { return name; }
std::string StringListType::getInputMask() { return inputMask; }

std::string StringListType::toString(const void *data)
{
    if (!data)
        return std::string();
    const Collection<std::string> *list = static_cast<const Collection<std::string> *>(data);
    std::string joined =
        type_helpers::joinItems<std::string>(data, [](const std::string &item) { return item; });
    /* Escapes only where the plain form would not give the same items back. */
    std::string plain = quoted(joined);
    // The comparison is on the item sequence, not the joined text, so a rendering that would split
    // or merge items is rejected.
    std::vector<std::string> want(list->begin(), list->end());
    std::vector<std::string> got;
    if (listItemsOf(plain, got) && got == want)
        return plain;
    /* Without quotes (blanks separate the items either way) when backslashes before the
     * closing quote would read as an escaped quote. */
    for (const std::string &candidate : {quoted(escaped(joined)), escaped(joined)}) {
        got.clear();
        if (listItemsOf(candidate, got) && got == want)
            return candidate;
    }
    // Reached when no form gives the same items, for example when a stored item itself contains a
    // blank and would read back as two.
    return plain;
}

bool StringListType::checkOperand(const std::string &op)
{
    // The operator is checked without knowing the number of items, so the ordering operators pass
    // here and compare refuses them later for a list that does not have exactly one item.
    static const char *const accepted[] = {"==", ">", ">=", "<", "<=", "~=", "!="};
    return type_helpers::operandIn(op, accepted, sizeof accepted / sizeof accepted[0]);
}

// Bounds have no effect on lists; the per-item limit stays at kMaxTextLength.
void StringListType::setMinRange(long double) {}
void StringListType::setMaxRange(long double) {}
