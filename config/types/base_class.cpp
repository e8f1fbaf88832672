/* BaseClass text and address helpers, and OperandsHelpers' operator texts and
 * condition terms. */
#include "config/types/base_class.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <string.h>
#include <strings.h>

#include "config/types/msg_log.h"

// Cuts, trims and lower-cases configuration text, parses IP addresses with inet_pton, and turns
// the tokens of a condition into terms. The functions share no state among themselves, so they
// need no order of calls. split builds its tokens with the two trim helpers, and endsWithNoCase
// lower-cases private copies of its arguments. Address and condition errors are both logged
// through MsgLog and shown in the result, as a return code other than 1 or as an empty term list.
BaseClass::~BaseClass() = default;

std::unique_ptr<TextList> BaseClass::split(const std::string &text, const std::string &separator)
{
    std::unique_ptr<TextList> result(new TextList());

    std::string cleaned = text;
    for (char &c : cleaned)
        if (c == '\t')
            c = ' ';
    trimLeft(cleaned, " ");
    trimRight(cleaned, " ");

    if (separator.empty()) {
        result->push_back(cleaned);
        return result;
    }

    /* Separators between the first and the last double quote do not cut. This is done
     * by position rather than by swapping them for a placeholder, so no separator byte
     * and no placeholder-like byte sequence in the text can confuse the cut. */
    size_t firstQuote = cleaned.find('"');
    size_t lastQuote = cleaned.rfind('"');
    // One quote alone protects nothing, since firstQuote equals lastQuote. A longer separator
    // turns protection off, and the cut then runs on the original text, so inner tabs survive in
    // the tokens.
    bool protect = firstQuote != std::string::npos && separator.size() == 1;
    const std::string &work = protect ? cleaned : text;

    size_t start = 0;
    size_t pos = 0;
    for (;;) {
        size_t hit = work.find(separator, pos);
        if (hit != std::string::npos && protect && hit >= firstQuote && hit <= lastQuote) {
            // Only the search position jumps; start stays, so the quoted part remains in the
            // current token. With a,"b,c",d and a comma, the hit at 4 lies between the quotes at 2
            // and 6, the search resumes at 7, and the tokens are a, "b,c" and d.
            pos = lastQuote + 1;
            continue;
        }
        std::string token = work.substr(start, hit == std::string::npos ? std::string::npos
                                                                         : hit - start);
        trimLeft(token, " ");
        trimRight(token, " ");
        result->push_back(token);
        if (hit == std::string::npos)
            break;
        start = pos = hit + separator.size();
    }
    return result;
}

void BaseClass::trimLeft(std::string &text, const char *set)
{
    if (text.empty() || !set)
        return;
    size_t keep = text.find_first_not_of(set);
    if (keep == std::string::npos)
        text.clear();
    else
        text.erase(0, keep);
}

void BaseClass::trimRight(std::string &text, const char *set)
{
    // A null set leaves the text alone, because find_last_not_of needs a valid C string.
    if (text.empty() || !set)
        return;
    size_t keep = text.find_last_not_of(set);
    if (keep == std::string::npos)
        text.clear();
    else
        text.erase(keep + 1);
}

void BaseClass::toLower(char *text)
{
    if (!text)
        return;
    // The cast matters where char is signed: tolower is undefined for negative values other than
    // EOF.
    for (; *text; ++text)
        *text = static_cast<char>(tolower(static_cast<unsigned char>(*text)));
}

void BaseClass::toLower(std::string &text)
{
    for (char &c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
}

bool BaseClass::endsWithNoCase(const std::string &text, const std::string &suffix)
{
    // Equal lengths already fail, so ".conf" does not end with ".conf". The test also keeps the
    // size subtraction below from wrapping around.
    if (suffix.size() >= text.size())
        return false;
    std::string t = text;
    std::string s = suffix;
    toLower(t);
    toLower(s);
    return t.compare(t.size() - s.size(), s.size(), s) == 0;
}

int BaseClass::ipv4FromString(const char *text, struct in_addr *addr)
{
    const char *shown = text ? text : "";
    struct in_addr scratch;
    // A null text counts as a malformed address without reaching inet_pton. A null addr makes the
    // call a pure check, with the parsed bytes going to scratch.
    int rc = text ? inet_pton(AF_INET, text, addr ? addr : &scratch) : 0;
    if (rc < 0)
        MsgLog::getInstance()->log(PM_ST_NO_AF_INET, PM_SEV_INTERNAL, PM_MSG_NO_AF_INET, 0);
    else if (rc == 0)
        MsgLog::getInstance()->log(PM_ST_BAD_ADDRESS, PM_SEV_ERROR, PM_MSG_BAD_IPV4, 1,
                                   KSMRES_STRING, shown);
    return rc;
}

int BaseClass::ipv6FromString(const char *text, struct in6_addr *addr)
{
    struct in6_addr scratch6;
    if (!addr)
        addr = &scratch6;
    int rc = 0;
    if (!text) {
        rc = 0;
    } else if (!strchr(text, '.')) {
        rc = inet_pton(AF_INET6, *text ? text : "::", addr);
    } else {
        const char *colon = strrchr(text, ':');
        if (!colon) {
            rc = -1;
        } else {
            struct in_addr tail;
            rc = inet_pton(AF_INET, colon + 1, &tail);
            if (rc == 1)
                rc = inet_pton(AF_INET6, text, addr);
        }
    }
    if (rc != 1)
        MsgLog::getInstance()->log(PM_ST_BAD_ADDRESS, PM_SEV_ERROR, PM_MSG_BAD_IPV6, 1,
                                   KSMRES_STRING, text ? text : "");
    return rc;
}

OperandsHelpers::~OperandsHelpers() = default;

std::string OperandsHelpers::operatorToString(int op)
{
    // Indexed by operator code, so the order must follow PmOperator from 0 to 8.
    static const char *const texts[] = {"==", "!=", ">", ">=", "<", "<=", "~=", "&&", "||"};
    if (op < 0 || op > PM_OP_OR)
        return "wrong";
    return texts[op];
}

/* The operator code of a term's operator text; 9 for anything else. */
static int term_operator(const std::string &text)
{
    // "&&" and "||" are left out on purpose of the lookup: found in a term's operator place, they
    // yield 9 like any unknown text.
    static const struct { const char *text; int op; } table[] = {
        {"==", PM_OP_EQ}, {"~=", PM_OP_MATCH}, {"<", PM_OP_LT}, {"<=", PM_OP_LE},
        {">", PM_OP_GT},  {">=", PM_OP_GE},    {"!=", PM_OP_NE}};
    for (const auto &entry : table)
        if (strcasecmp(text.c_str(), entry.text) == 0)
            return entry.op;
    return PM_OP_WRONG;
}

static void report_bad_condition(const TextList &tokens)
{
    std::string joined;
    for (const std::string &token : tokens) {
        if (token.empty())
            continue;
        if (!joined.empty())
            joined += ' ';
        joined += token;
    }
    MsgLog::getInstance()->log(PM_ST_BAD_CONDITION, PM_SEV_INTERNAL, PM_MSG_BAD_CONDITION, 1,
                               KSMRES_STRING, joined.c_str());
}

std::unique_ptr<ConditionTermList> OperandsHelpers::checkCondition(const TextList &tokens)
{
    std::unique_ptr<ConditionTermList> terms(new ConditionTermList());
    // This counts empty tokens too; they are dropped only afterwards, so the loop below checks
    // again for missing words.
    if (tokens.size() <= 2) {
        report_bad_condition(tokens);
        return terms;
    }

    // Points into tokens instead of copying, so it is valid only while the caller's list is
    // unchanged.
    std::vector<const std::string *> words;
    for (const std::string &token : tokens)
        if (!token.empty())
            words.push_back(&token);

    size_t i = 0;
    // The words a b == && c d != give three terms: code 0 with a and b, code 7 with empty
    // operands, code 1 with c and d.
    while (i < words.size()) {
        const std::string &word = *words[i];
        if (strcasecmp(word.c_str(), "&&") == 0 || strcasecmp(word.c_str(), "||") == 0) {
            terms->push_back({word[0] == '&' ? PM_OP_AND : PM_OP_OR, "", ""});
            ++i;
            continue;
        }
        if (i + 2 >= words.size()) {
            /* A term without its second operand or operator: the whole condition is
             * malformed, and half a condition would change its meaning. */
            report_bad_condition(tokens);
            terms->clear();
            return terms;
        }
        // An unknown operator does not reject the condition; its term is kept with code 9.
        terms->push_back({term_operator(*words[i + 2]), word, *words[i + 1]});
        i += 3;
    }
    return terms;
}
