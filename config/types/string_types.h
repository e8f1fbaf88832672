/* Text value types: String, IncrementalString (joined assignments) and StringList. */
#ifndef CONFIG_TYPES_STRING_TYPES_H
#define CONFIG_TYPES_STRING_TYPES_H

#include <stdint.h>

#include <string>

#include "config/types/collection.h"
#include "config/types/itype.h"

enum PmStringMessage : unsigned int {
    /* "The value has unescaped quotes. Please use \" inside strings instead of "." */
    PM_MSG_UNESCAPED_QUOTES = 100053,
    PM_MSG_MISSING_BEGIN_QUOTES = 100067,  /* "The value is missing beginning quotes." */
    PM_MSG_MISSING_END_QUOTES = 100068,    /* "The value is missing ending quotes." */
    /* "Accepted values are strings with length between {1} and {2} characters." */
    PM_MSG_STRING_LENGTH = 100056,
    /* "Accepted values are strings with length between 0 and {1}." */
    PM_MSG_LIST_ITEM_TOO_LONG = 100014
};

/* Binary value: a zero-terminated byte string; allocate(n) gives n+1 zero bytes.
 * validate accepts a bare text or one enclosed in double quotes (removed); inside,
 * backslash-quote stands for a quote and two backslashes for one. Errors: 54 with
 * 100068/100067 for a missing closing/opening quote, 23 with 100053 for an
 * unescaped quote, 24 with 100056 (arguments min, max) when the length (quotes
 * removed, escapes not yet resolved) is outside [min, max]; bounds 0..10240 by
 * default. compare reads the text's value on the left and the stored text on the
 * right, ignoring case, codes 0..5. */
class StringType : public IType {
public:
    StringType();
    ~StringType() override;

    void *allocate(unsigned int count) override;
    void deallocate(void *value) override;
    /* On 22 with *out set, the value and its terminator are written into the
     * caller's buffer, which must hold at least the value's length plus one byte
     * (a buffer from allocate(n) with n >= that length). */
    int convert(const std::string &text, void **out) override;
    int validate(const std::string &text) override;
    bool compare(const std::string &text, int op, const void *value) override;
    std::string getName() override;
    std::string getInputMask() override;
    /* The text, enclosed in quotes when it is empty or holds a blank or tab; quotes
     * and backslashes are escaped where the plain text would not read back. */
    std::string toString(const void *value) override;
    bool checkOperand(const std::string &op) override;
    /* min: truncated, 0 when negative. max: truncated, 10240 when above. */
    void setMinRange(long double bound) override;
    void setMaxRange(long double bound) override;

    /* Checks the quoting of s and removes a pair of outer quotes in place.
     * Returns 22, 23 (100053) or 54 (100067, 100068); s changes only on success. */
    static int checkQuotes(std::string &s);

    /* Resolves backslash-quote to a quote and two backslashes to one, in place.
     * Returns 22, or 23 (100053) at the first quote not preceded by a backslash. */
    static int removeEscapes(std::string &s);

private:
    std::string value;
    std::string inputMask;
    std::string name;
    int32_t max;
    int32_t min;
};

/* A String whose object joins the values of successive assignments with line
 * feeds; a failed assignment empties the running text. The running text starts
 * empty again in every parse (see beginParse). */
class IncrementalStringType : public IType {
public:
    IncrementalStringType();
    ~IncrementalStringType() override;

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

    /* Empties this object's running text. */
    void reset();

    /* Marks the start of a parse or reload: every object's running text starts
     * empty at its next assignment. The configuration parser calls it once at the
     * start of each parse and reparse. */
    static void beginParse();

private:
    std::string value;
    std::string inputMask;
    std::string name;
    int32_t max;
    int32_t min;
    unsigned long parseGeneration;
};

/* Binary value: a Collection<std::string> of the items (allocate gives a new empty
 * one whatever the count; deallocate deletes it). Items are separated by blanks; a
 * tab stays inside its item; the whole list may stand in quotes; an item over
 * 10240 bytes gives 23 with 100014. An empty list converts to a null value.
 * compare: a one-item list compares its item (left) with the stored text, codes
 * 0..5; otherwise "~=" tests membership. The bounds are ignored. */
class StringListType : public IType {
public:
    StringListType();
    ~StringListType() override;

    void *allocate(unsigned int count) override;
    void deallocate(void *value) override;
    int convert(const std::string &text, void **out) override;
    int validate(const std::string &text) override;
    /* value is a zero-terminated text, not a collection. */
    bool compare(const std::string &text, int op, const void *value) override;
    std::string getName() override;
    std::string getInputMask() override;
    /* The items joined by blanks, in quotes; the empty text for a null value. */
    std::string toString(const void *value) override;
    bool checkOperand(const std::string &op) override;
    void setMinRange(long double bound) override;
    void setMaxRange(long double bound) override;

private:
    int32_t cursor;
    Collection<std::string> items;
    std::string inputMask;
    std::string name;
};

#endif
