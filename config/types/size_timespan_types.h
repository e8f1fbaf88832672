/* Size (bytes, units K M G B) and Timespan (seconds, units m h d s) value types. */
#ifndef CONFIG_TYPES_SIZE_TIMESPAN_TYPES_H
#define CONFIG_TYPES_SIZE_TIMESPAN_TYPES_H

#include <stdint.h>

#include <string>

#include "config/types/itype.h"

enum PmSizeTimespanMessage : unsigned int {
    /* "Accepted values are strings with length between 0 and {1}." */
    PM_MSG_AMOUNT_TOO_LONG = 100014,
    /* "Accepted values are numbers and can end with the K, M or G suffix." */
    PM_MSG_SIZE_FORMAT = 100057,
    /* "Accepted values are numbers and can end with the m, h or d suffix." */
    PM_MSG_TIMESPAN_FORMAT = 100058,
    /* "Accepted values are numbers between {1} and {2} bytes." */
    PM_MSG_SIZE_RANGE = 100025,
    /* "Accepted values are numbers between {1} and {2} seconds." */
    PM_MSG_TIMESPAN_RANGE = 100059,
    /* "Unable to convert {1} into string." */
    PM_MSG_SIZE_NO_TEXT = 100026,
    PM_MSG_TIMESPAN_NO_TEXT = 100029,
    /* "Size type {1} is unknown. Accepted size types are K, M, and G." */
    PM_MSG_SIZE_UNIT_UNKNOWN = 100027,
    /* "Timespan type {1} is unknown. Accepted timespan types are m, h and d." */
    PM_MSG_TIMESPAN_UNIT_UNKNOWN = 100028
};

/* Both types: binary value one unsigned 64-bit amount in base units (bytes,
 * seconds); allocate(n) gives n zero-filled 8-byte elements.
 * validate: at most 10240 bytes (else 100014, 23); a number of decimal digits
 * optionally followed by a unit letter (the text after the letter is not read) or
 * the word "bytes"/"seconds"; 23 with the format message for a bad text, 24 with
 * the range message (arguments min and max as decimal texts) for a "-", a product
 * beyond max or a value outside [min, max]. toString writes the amount with the
 * largest unit that divides it ("2G", "90m") and leaves the quotient held.
 * compare: stored value (left) against the text's amount, codes 0..5. */

class SizeType : public IType {
public:
    SizeType();
    ~SizeType() override;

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

    /* The held value in unit 0 bytes, 1 K, 2 M, 3 G (integer quotient). Another unit
     * reports 100027 (status 29, severity 2) and gives 0. */
    float valueSize(int unit);

private:
    std::string heldText;
    std::string inputMask;
    std::string name;
    uint64_t value;
    uint64_t max;
    uint64_t min;
};

class TimespanType : public IType {
public:
    TimespanType();
    ~TimespanType() override;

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

    /* The held value in unit 0 seconds, 1 minutes, 2 hours, 3 days (integer
     * quotient). Another unit reports 100028 (status 29, severity 2) and gives 0. */
    float valueSize(int unit);

private:
    std::string heldText;
    std::string inputMask;
    std::string name;
    uint64_t value;
    uint64_t max;
    uint64_t min;
};

#endif
