/* E-mail address, regular-expression and action value types. */
#include "config/types/email_regex_action_types.h"

#include <ctype.h>
#include <regex.h>
#include <stdlib.h>
#include <string.h>

#include "config/types/msg_log.h"
#include "config/types/string_types.h"
#include "config/types/type_helpers.h"

/* Longest pattern or action text, in bytes. */
static const size_t kMaxText = 10240;

// Serves the pattern and action types for both refusals, the empty text and the text above
// kMaxText, so the same message with the upper limit appears in either case.
static void reportTooLong()
{
    // The 1 is the number of message arguments, each given as a type tag followed by its value.
    // kMaxText is a size_t, so it is cast to match the KSMRES_INT tag.
    MsgLog::getInstance()->log(PM_ST_BAD_FORMAT, PM_SEV_ERROR, PM_MSG_PATTERN_TEXT_LENGTH, 1,
                               KSMRES_INT, static_cast<int>(kMaxText));
}

static void *allocateText(unsigned int count)
{
    // The extra byte is the terminator, and calloc zeroes it along with the rest. The cast comes
    // before the addition so that the sum is made in size_t, not in unsigned int, where the
    // largest count would wrap to 0.
    return calloc(static_cast<size_t>(count) + 1, 1);
}

/* Copies text into *out (no terminator: the buffer is zero-filled), allocating a
 * buffer for it when *out is null. Returns 22, or 25 after reporting 100012. */
static int storeText(const std::string &text, void **out)
{
    // A buffer that is passed in is used as it stands. It must be zero-filled and hold at least
    // text.size() + 1 bytes, because its size cannot be checked here.
    if (*out == nullptr) {
        void *fresh = allocateText(static_cast<unsigned int>(text.size()));
        // *out is set after this test, so it stays null when memory runs out.
        if (!fresh)
            return type_helpers::reportNoMemory();
        *out = fresh;
    }
    memcpy(*out, text.data(), text.size());
    return PM_ST_VALID;
}

/* ---- EmailAddressType ---- */

EmailAddressType::EmailAddressType() : inputMask("999.999.999.999"), name("EmailAddress") {}

EmailAddressType::~EmailAddressType() = default;

void *EmailAddressType::allocate(unsigned int count) { return allocateText(count); }

void EmailAddressType::deallocate(void *v) { free(v); }

// Goes from coarse to fine: the position of the first "@", the two lengths, then the characters.
// The member value changes on success alone, so a refused address leaves the previous one in
// place.
int EmailAddressType::validate(const std::string &text)
{
    if (text.empty()) {
        value.clear();
        return PM_ST_VALID;
    }
    size_t at = text.find('@');
    // Needs at least one byte on each side of the first "@". For "a@", at is 1 and at + 1 equals
    // the size 2, so the text is refused; "@b" fails because at is 0.
    if (at == std::string::npos || at == 0 || at + 1 == text.size()) {
        MsgLog::getInstance()->log(PM_ST_BAD_FORMAT, PM_SEV_ERROR, PM_MSG_EMAIL_FORMAT, 0);
        return PM_ST_BAD_FORMAT;
    }
    // The split is at the first "@". "a@b@c" gives mailbox "a" and domain "b@c", and the second
    // "@" is then refused by checkCharacters as a domain character.
    std::string mailbox = text.substr(0, at);
    std::string domain = text.substr(at + 1);

    /* Only a length refusal of the String checker stops here; any other answer leaves
     * the verdict to the character check below. */
    StringType length;
    length.setMaxRange(64);
    length.setMinRange(1);
    if (length.validate(mailbox) == PM_ST_OUT_OF_RANGE) {
        MsgLog::getInstance()->log(PM_ST_OUT_OF_RANGE, PM_SEV_ERROR, PM_MSG_EMAIL_BAD_MAILBOX, 1,
                                   KSMRES_STRING, mailbox.c_str());
        return PM_ST_OUT_OF_RANGE;
    }
    // The same checker is reused with the wider limit for the domain, so both bounds are set again
    // before the second call.
    length.setMaxRange(255);
    length.setMinRange(1);
    if (length.validate(domain) == PM_ST_OUT_OF_RANGE) {
        MsgLog::getInstance()->log(PM_ST_OUT_OF_RANGE, PM_SEV_ERROR, PM_MSG_EMAIL_BAD_DOMAIN, 1,
                                   KSMRES_STRING, domain.c_str());
        return PM_ST_OUT_OF_RANGE;
    }
    int rc = checkCharacters(text);
    if (rc == PM_ST_VALID)
        value = text;
    return rc;
}

int EmailAddressType::checkCharacters(const std::string &text)
{
    size_t i = 0;
    for (; i < text.size() && text[i] != '@'; ++i) {
        // isalnum is defined for unsigned char values and EOF. A plain char may be negative for
        // bytes above 127, hence the cast.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!isalnum(c) && c != '.' && c != '_' && c != '-') {
            MsgLog::getInstance()->log(PM_ST_BAD_FORMAT, PM_SEV_ERROR, PM_MSG_EMAIL_BAD_MAILBOX, 1,
                                       KSMRES_STRING, text.c_str());
            return PM_ST_BAD_FORMAT;
        }
    }
    // Without an "@" the loop has already checked the whole text as a mailbox and there is no
    // domain left to look at. validate requires an "@" beforehand, so this concerns direct
    // callers.
    if (i >= text.size())
        return PM_ST_VALID;
    std::string domain = text.substr(i + 1);
    for (size_t j = 0; j < domain.size(); ++j) {
        unsigned char c = static_cast<unsigned char>(domain[j]);
        // Looks back one byte, and j > 0 keeps the index from wrapping at the first one. In "b..c"
        // the dot at j = 2 follows the dot at j = 1, so the domain is refused.
        bool doubleDot = c == '.' && j > 0 && domain[j - 1] == '.';
        bool allowed = isalnum(c) || c == '.' || c == '_' || c == '-';
        if (doubleDot || !allowed) {
            // Two messages are logged for one fault: first the characters that are accepted, then
            // the domain that was refused. A double dot is reported the same way.
            MsgLog::getInstance()->log(PM_ST_BAD_FORMAT, PM_SEV_ERROR, PM_MSG_EMAIL_DOMAIN_CHARS, 0);
            MsgLog::getInstance()->log(PM_ST_BAD_FORMAT, PM_SEV_ERROR, PM_MSG_EMAIL_BAD_DOMAIN, 1,
                                       KSMRES_STRING, domain.c_str());
            return PM_ST_BAD_FORMAT;
        }
    }
    return PM_ST_VALID;
}

// Validation comes first, so a refused address neither allocates nor touches *out.
int EmailAddressType::convert(const std::string &text, void **out)
{
    int rc = validate(text);
    if (rc != PM_ST_VALID)
        return rc;
    if (text.empty()) {
        /* The empty address is no value: a buffer passed in is released. */
        deallocate(*out);
        *out = nullptr;
        return PM_ST_VALID;
    }
    // validate has just copied text into value, so this stores the accepted address.
    return storeText(value, out);
}

bool EmailAddressType::compare(const std::string &text, int op, const void *v)
{
    if (!v)
        return false;
    /* The empty address converts to no value, which nothing matches. */
    auto holds = [&](void *operand) {
        // The null test must come first, since textOrderHolds is given both pointers as C texts.
        return operand && type_helpers::textOrderHolds(static_cast<const char *>(operand),
                                                       static_cast<const char *>(v), op);
    };
    // The count is the bare text length because allocate adds the terminator byte itself.
    return type_helpers::withOperand(this, text, static_cast<unsigned int>(text.size()), holds);
}

std::string EmailAddressType::getName() { return name; }

std::string EmailAddressType::getInputMask() { return inputMask; }

std::string EmailAddressType::toString(const void *v)
{
    // Rendering also replaces the address remembered by validate, so toString changes the object
    // although it looks like a plain read. A null v resets it to the empty text.
    if (v)
        value = static_cast<const char *>(v);
    else
        value.clear();
    return value;
}

bool EmailAddressType::checkOperand(const std::string &op)
{
    return type_helpers::isOrderOperand(op);
}

void EmailAddressType::setMinRange(long double) {}

void EmailAddressType::setMaxRange(long double) {}

/* ---- RegularExpressionType ---- */

RegularExpressionType::RegularExpressionType()
    : inputMask(40, 'X'), name("RegularExpression")
{
}

RegularExpressionType::~RegularExpressionType() = default;

void *RegularExpressionType::allocate(unsigned int count) { return allocateText(count); }

void RegularExpressionType::deallocate(void *v) { free(v); }

// Checks the length alone. A pattern with broken syntax is accepted here and shows up later, when
// match fails to compile it and gives false.
int RegularExpressionType::validate(const std::string &text)
{
    if (text.empty() || text.size() > kMaxText) {
        reportTooLong();
        return PM_ST_BAD_FORMAT;
    }
    value = text;
    return PM_ST_VALID;
}

int RegularExpressionType::convert(const std::string &text, void **out)
{
    int rc = validate(text);
    if (rc != PM_ST_VALID)
        return rc;
    // There is no branch for the empty text as in EmailAddressType, because validate has already
    // refused it.
    return storeText(value, out);
}

/* Whether an extended pattern has a repetition ("*", "+", "?" or an interval) right after
 * another. POSIX leaves such patterns undefined, and the C library's compiler doubles its
 * memory with each one ("a++++..." takes gigabytes), so they match nothing. Bracket
 * expressions and escaped characters hold no repetitions. */
static bool hasStackedRepetition(const char *p)
{
    // True while the piece just read was a repetition. Any other piece resets it: "a+*" is
    // stacked, but in "(a+)+" the closing parenthesis stands between the two and the pattern
    // passes.
    bool afterRepetition = false;
    while (*p) {
        if (*p == '\\') {
            afterRepetition = false;
            // Skips the escaped character too, so in "\**" the first star is a literal and the
            // second is a single repetition. A backslash at the very end moves one byte, which
            // keeps p from passing the terminator.
            p += p[1] ? 2 : 1;
        } else if (*p == '[') {
            afterRepetition = false;
            ++p;
            if (*p == '^')
                ++p;
            // A "]" directly after "[" or "[^" is a member of the set and does not close it. In
            // "[]*]+" the set holds "]" and "*", and the plus is the sole repetition.
            if (*p == ']')
                ++p;
            while (*p && *p != ']') {
                // A class such as "[:alpha:]" contains a "]" that does not end the outer bracket.
                // The search for ":]" (or ".]", "=]") jumps past it; if there is no such end, the
                // "[" counts as an ordinary member.
                if (*p == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
                    const char close[] = {p[1], ']', '\0'};
                    const char *end = strstr(p + 2, close);
                    p = end ? end + 2 : p + 1;
                } else {
                    ++p;
                }
            }
            // An unterminated bracket leaves p on the terminator, which must not be stepped over.
            if (*p)
                ++p;
        } else if (*p == '*' || *p == '+' || *p == '?' || *p == '{') {
            if (afterRepetition)
                return true;
            afterRepetition = true;
            if (*p == '{') {
                // An interval counts as one repetition however long it is, so p jumps behind its
                // "}". "a{2}{3}" is therefore found as stacked at the second "{".
                const char *end = strchr(p, '}');
                p = end ? end + 1 : p + 1;
            } else {
                ++p;
            }
        } else {
            afterRepetition = false;
            ++p;
        }
    }
    return false;
}

bool RegularExpressionType::match(const char *pattern, const char *text)
{
    // Must run before regcomp, because it is the compilation itself that would use up the memory.
    if (hasStackedRepetition(pattern))
        return false;
    regex_t compiled;
    if (regcomp(&compiled, pattern, REG_EXTENDED | REG_ICASE | REG_NOSUB) != 0)
        return false;
    // REG_NOSUB was given at compile time, so no match positions are asked for: the count is 0 and
    // the array null.
    bool found = regexec(&compiled, text, 0, nullptr, 0) == 0;
    // Reached after a successful regcomp, which is when the compiled form owns memory to release.
    regfree(&compiled);
    return found;
}

bool RegularExpressionType::compare(const std::string &text, int op, const void *v)
{
    if (!v)
        return false;
    // The roles are fixed: the configured text is the pattern and the stored value is the text
    // searched. An operator other than PM_OP_EQ is reported without compiling the pattern.
    auto matches = [&](void *pattern) {
        if (op == PM_OP_EQ)
            return match(static_cast<const char *>(pattern), static_cast<const char *>(v));
        type_helpers::reportUnknownOperator(op);
        return false;
    };
    return type_helpers::withOperand(this, text, static_cast<unsigned int>(text.size()), matches);
}

std::string RegularExpressionType::getName() { return name; }

std::string RegularExpressionType::getInputMask() { return inputMask; }

std::string RegularExpressionType::toString(const void *v)
{
    // Unlike EmailAddressType, a null v leaves value alone, so the result is the pattern last
    // validated or rendered.
    if (v)
        value = static_cast<const char *>(v);
    return value;
}

bool RegularExpressionType::checkOperand(const std::string &op) { return op == "=="; }

void RegularExpressionType::setMinRange(long double) {}

void RegularExpressionType::setMaxRange(long double) {}

/* ---- ActionType ---- */

ActionType::ActionType() : inputMask(14, 'X'), name("Action") {}

ActionType::~ActionType() = default;

void *ActionType::allocate(unsigned int)
{
    /* A distinct block, so that a successful allocation is never mistaken for
     * "no memory"; nothing is ever stored in it. */
    return calloc(1, 1);
}

void ActionType::deallocate(void *v) { free(v); }

// Applies the same limits as the regular-expression type but keeps no copy of the text, as this
// type has no value member.
int ActionType::validate(const std::string &text)
{
    if (text.empty() || text.size() > kMaxText) {
        reportTooLong();
        return PM_ST_BAD_FORMAT;
    }
    return PM_ST_VALID;
}

int ActionType::convert(const std::string &text, void **)
{
    return validate(text);
}

bool ActionType::compare(const std::string &, int, const void *v) { return v != nullptr; }

std::string ActionType::getName() { return name; }

std::string ActionType::getInputMask() { return inputMask; }

std::string ActionType::toString(const void *) { return std::string(); }

bool ActionType::checkOperand(const std::string &) { return true; }

void ActionType::setMinRange(long double) {}

void ActionType::setMaxRange(long double) {}
