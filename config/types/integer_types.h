/* Whole-number value types: Integer, UnsignedInteger, Long and UnsignedLong (all 32 bits). */
#ifndef CONFIG_TYPES_INTEGER_TYPES_H
#define CONFIG_TYPES_INTEGER_TYPES_H

#include <stdint.h>

#include <string>

#include "config/types/itype.h"

enum PmIntegerMessage : unsigned int {
    /* "Accepted values are numbers between {1} and {2}." (one id per type) */
    PM_MSG_INTEGER_RANGE = 100019,
    PM_MSG_LONG_RANGE = 100023,
    PM_MSG_UINTEGER_RANGE = 100030,
    PM_MSG_ULONG_RANGE = 100032,
    /* "Unable to convert {1} into string." (one id per type) */
    PM_MSG_INTEGER_NO_TEXT = 100020,
    PM_MSG_LONG_NO_TEXT = 100024,
    PM_MSG_UINTEGER_NO_TEXT = 100031,
    PM_MSG_ULONG_NO_TEXT = 100033
};

/* The four types share one behaviour:
 * - binary value: one 32-bit integer in host byte order (signed for Integer and Long,
 *   unsigned for the others); allocate(n) gives n zero-filled elements (calloc),
 *   deallocate frees them.
 * - validate: an optional leading "-" (signed types only) and decimal digits; a bad
 *   character, an unreadable number or one beyond 32 bits gives 23, a number outside
 *   [min, max] gives 24, both with the type's range message (arguments min, max).
 *   The number becomes the held value.
 * - compare: the stored value (left) against the text's number (right), codes 0..5.
 * - toString: decimal text of the value, or of the held value when value is null.
 * - setMinRange / setMaxRange: truncate toward zero and clamp into the type's range. */

class IntegerType : public IType {
public:
    IntegerType();
    /* Bounds min..max clamped into the 32-bit range; max < min gives the full range.
     * Name and input mask are empty. */
    IntegerType(long double min, long double max);
    ~IntegerType() override;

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

private:
    int32_t value;
    std::string inputMask;
    std::string name;
    int32_t max;
    int32_t min;
};

class UnsignedIntegerType : public IType {
public:
    UnsignedIntegerType();
    ~UnsignedIntegerType() override;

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

private:
    uint32_t value;
    std::string inputMask;
    std::string name;
    uint32_t max;
    uint32_t min;
};

class LongType : public IType {
public:
    LongType();
    /* As IntegerType's bounded constructor. */
    LongType(long double min, long double max);
    ~LongType() override;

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

    /* The current inclusive bounds. */
    long getMaxRange() const;
    long getMinRange() const;

private:
    int32_t value;
    std::string inputMask;
    std::string name;
    int32_t max;
    int32_t min;
};

class UnsignedLongType : public IType {
public:
    UnsignedLongType();
    ~UnsignedLongType() override;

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

private:
    uint32_t value;
    std::string inputMask;
    std::string name;
    uint32_t max;
    uint32_t min;
};

#endif
