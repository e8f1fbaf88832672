/* Port and port-list value types. */
#ifndef CONFIG_TYPES_PORT_TYPES_H
#define CONFIG_TYPES_PORT_TYPES_H

#include <stdint.h>

#include <string>

#include "config/types/collection.h"
#include "config/types/itype.h"

/* Catalogue messages of the port-list type. */
enum PmPortMessage : unsigned int {
    /* "Accepted values are strings with length between 0 and {1}." */
    PM_MSG_PORTLIST_ITEM_LENGTH = 100014,
    /* "Accepted values are numbers between {1} and {2}." */
    PM_MSG_PORTLIST_OUT_OF_BOUNDS = 100054,
    /* "Range wrong defined {1}-{2}." */
    PM_MSG_PORTLIST_BAD_RANGE = 100055
};

/* One port-list element: a single port (first == last) or a range of ports. */
struct _PortRange {
    int32_t first;
    int32_t last;
};

/* "Port": one port number, an Integer limited to 0..65535 (every operation but
 * getName is the inner Integer's). Value: one int32_t. */
class PortType : public IType {
public:
    PortType();
    PortType(long double min, long double max);
    ~PortType() override;
    PortType(const PortType &) = delete;
    PortType &operator=(const PortType &) = delete;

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
    std::string name;
    IType *inner;   /* IntegerType; null only when memory was short */
};

/* "PortList": blank-separated ports and ranges ("80-90 443").
 * Value: a Collection<_PortRange>. compare takes one int32_t port and reads the
 * relation with the list's port on the left. */
class PortListType : public IType {
public:
    PortListType();
    /* Bounds clamped into 0..65535; a maximum below the minimum refuses every port. */
    PortListType(long double min, long double max);
    ~PortListType() override;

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

    /* The ranges of the last validation. */
    const Collection<_PortRange> &getRanges() const { return ranges; }

private:
    int parsePort(const std::string &text, int32_t *port);

    Collection<_PortRange> ranges;
    std::string inputMask;
    std::string name;
    int32_t min;
    int32_t max;
};

#endif
