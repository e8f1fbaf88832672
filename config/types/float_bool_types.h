/* Float (single-precision decimal with a range) and Bool (on/off flag) value types. */
#ifndef CONFIG_TYPES_FLOAT_BOOL_TYPES_H
#define CONFIG_TYPES_FLOAT_BOOL_TYPES_H

#include <stdint.h>

#include <string>

#include "config/types/itype.h"

enum PmFloatBoolMessage : unsigned int {
    PM_MSG_FLOAT_RANGE = 100015,    /* "Accepted values are decimals between {1} and {2}." */
    PM_MSG_FLOAT_NO_TEXT = 100016,  /* "Unable to convert {1} into string." */
    PM_MSG_BOOL_WORDS = 100017      /* "Accepted values are 'yes' and 'no'." */
};

/* Binary value: one 4-byte float. validate accepts an optional leading "-", digits
 * and at most one "." (no exponent, no blanks); 23 for a bad text or a magnitude
 * beyond the float range, 24 outside [min, max], both with 100015 whose arguments
 * are min and max rendered "%f". toString renders "%f"; compare takes codes 0..5
 * with the stored value on the left. */
class FloatType : public IType {
public:
    FloatType();
    ~FloatType() override;

    void *allocate(unsigned int count) override;
    void deallocate(void *value) override;
    int convert(const std::string &text, void **out) override;
    int validate(const std::string &text) override;
    bool compare(const std::string &text, int op, const void *value) override;
    std::string getName() override;
    std::string getInputMask() override;
    std::string toString(const void *value) override;
    bool checkOperand(const std::string &op) override;
    /* Narrowed to float and clamped into the finite float range. */
    void setMinRange(long double bound) override;
    void setMaxRange(long double bound) override;

private:
    float value;
    std::string inputMask;
    std::string name;
    float min;
    float max;
};

/* Binary value: one byte, 1 on, 0 off. validate accepts "Yes", "true", "1", "on"
 * and "No", "false", "0", "off" ignoring case (23 with 100017 otherwise); toString
 * gives "yes" or "no"; compare supports "==" only. The bounds are ignored. */
class BoolType : public IType {
public:
    BoolType();
    ~BoolType() override;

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
    uint8_t value;
    std::string inputMask;
    std::string name;
};

#endif
