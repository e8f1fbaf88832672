/* E-mail address, regular-expression and action value types. */
#ifndef CONFIG_TYPES_EMAIL_REGEX_ACTION_TYPES_H
#define CONFIG_TYPES_EMAIL_REGEX_ACTION_TYPES_H

#include <string>

#include "config/types/itype.h"

/* Catalogue messages of these types. */
enum PmEmailRegexMessage : unsigned int {
    /* "Accepted values are strings with length between 0 and {1}." */
    PM_MSG_PATTERN_TEXT_LENGTH = 100014,
    /* "Accepted values format is mailbox@domain." */
    PM_MSG_EMAIL_FORMAT = 100018,
    /* "Accepted values must only contain the following characters: A-Z, a-z, 0-9,'-', '_' and '.'." */
    PM_MSG_EMAIL_DOMAIN_CHARS = 100062,
    /* "The value '{1}' is not a valid host address." */
    PM_MSG_EMAIL_BAD_DOMAIN = 100064,
    /* "The value '{1}' is not a valid mailbox." */
    PM_MSG_EMAIL_BAD_MAILBOX = 100066
};

/* "EmailAddress": mailbox@domain, or the empty text (no value).
 * Value: a zero-terminated text buffer (malloc); the empty address converts to null.
 * compare takes a C text; operators 0..5, case-insensitive text order. */
class EmailAddressType : public IType {
public:
    EmailAddressType();
    ~EmailAddressType() override;

    void *allocate(unsigned int count) override;
    void deallocate(void *value) override;
    int convert(const std::string &text, void **out) override;
    int validate(const std::string &text) override;
    bool compare(const std::string &text, int op, const void *value) override;
    std::string getName() override;
    std::string getInputMask() override;
    std::string toString(const void *value) override;
    bool checkOperand(const std::string &op) override;
    void setMinRange(long double bound) override;
    void setMaxRange(long double bound) override;

    /* Character check of a whole address (mailbox "@" domain): 22, or 23 after
     * reporting the first fault. */
    int checkCharacters(const std::string &text);

private:
    std::string value;
    std::string inputMask;
    std::string name;
};

/* "RegularExpression": a pattern of 1 to 10240 bytes, compiled only to compare.
 * Value: a zero-terminated text buffer (malloc). compare takes a C text and supports
 * "==" only: whether the pattern (POSIX extended, ignoring case) matches anywhere. */
class RegularExpressionType : public IType {
public:
    RegularExpressionType();
    ~RegularExpressionType() override;

    void *allocate(unsigned int count) override;
    void deallocate(void *value) override;
    int convert(const std::string &text, void **out) override;
    int validate(const std::string &text) override;
    bool compare(const std::string &text, int op, const void *value) override;
    std::string getName() override;
    std::string getInputMask() override;
    std::string toString(const void *value) override;
    bool checkOperand(const std::string &op) override;
    void setMinRange(long double bound) override;
    void setMaxRange(long double bound) override;

    /* True when pattern (POSIX extended, ignoring case) compiles and matches somewhere
     * in text; a pattern that does not compile gives false. */
    static bool match(const char *pattern, const char *text);

private:
    std::string value;
    std::string inputMask;
    std::string name;
};

/* "Action": any text of 1 to 10240 bytes; holds no value of its own. */
class ActionType : public IType {
public:
    ActionType();
    ~ActionType() override;

    /* A one-byte zeroed block (nothing is ever stored in it); free with deallocate. */
    void *allocate(unsigned int count) override;
    void deallocate(void *value) override;
    /* Validates only; *out is never touched. */
    int convert(const std::string &text, void **out) override;
    int validate(const std::string &text) override;
    /* True for any non-null value, whatever the text and operator. */
    bool compare(const std::string &text, int op, const void *value) override;
    std::string getName() override;
    std::string getInputMask() override;
    /* Always the empty text. */
    std::string toString(const void *value) override;
    /* True for every operator. */
    bool checkOperand(const std::string &op) override;
    void setMinRange(long double bound) override;
    void setMaxRange(long double bound) override;

private:
    std::string inputMask;
    std::string name;
};

#endif
