/* IType: the interface that every configuration value type implements. */
#ifndef CONFIG_TYPES_ITYPE_H
#define CONFIG_TYPES_ITYPE_H

#include <string>

#include "config/types/base_class.h"

/* A value ("binary value") is handled through untyped pointers; each type defines
 * its form. A value from allocate or convert belongs to the caller, who releases it
 * with deallocate of an object of the same type. A type object keeps its last parse
 * and its bounds: one caller at a time. */
class IType : public BaseClass {
public:
    IType() = default;
    ~IType() override = default;

    /* New zero-filled storage for count values (list types: one empty collection);
     * null when memory is short, nothing reported. */
    virtual void *allocate(unsigned int count) = 0;

    /* Releases a value of this type; null is ignored. */
    virtual void deallocate(void *value) = 0;

    /* Validates text; any result but 22 is returned and *out is untouched. On 22 the
     * value is stored into *out (allocated when *out is null; overwritten for number
     * and text types, appended to for list types). 25 (100012, severity 1) when no
     * storage can be obtained. */
    virtual int convert(const std::string &text, void **out) = 0;

    /* Checks text against the syntax and bounds, keeps the parse in the object and
     * reports a refusal (severity 1). Returns 22 or the refusal's code (21, 23, 24...). */
    virtual int validate(const std::string &text) = 0;

    /* Whether value stands in relation op to the text's value (value on the left).
     * False for a null value (no message), a text that does not convert, or an
     * unsupported operator (100013, status 28, severity 1). */
    virtual bool compare(const std::string &text, int op, const void *value) = 0;

    /* The registry name (empty for objects built with a bounded constructor). */
    virtual std::string getName() = 0;

    /* A sample of the widest input the type accepts. */
    virtual std::string getInputMask() = 0;

    /* Renders a value as option text that validate accepts; on failure reports the
     * type's message (status 31, severity 2) and gives the empty text. */
    virtual std::string toString(const void *value) = 0;

    /* True when compare supports the operator text (compared ignoring case). */
    virtual bool checkOperand(const std::string &op) = 0;

    /* Inclusive bounds that validate enforces, clamped into what the type holds. */
    virtual void setMinRange(long double bound) = 0;
    virtual void setMaxRange(long double bound) = 0;
};

#endif
