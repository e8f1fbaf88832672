/* IP address value types: one address, one range (address/mask) and lists of ranges. */
#ifndef CONFIG_TYPES_IP_TYPES_H
#define CONFIG_TYPES_IP_TYPES_H

#include <stdint.h>

#include <string>

#include "config/types/collection.h"
#include "config/types/itype.h"

/* Catalogue messages of the address types. */
enum PmIpMessage : unsigned int {
    /* "Accepted values are strings with length between 0 and {1}." */
    PM_MSG_IP_TEXT_LENGTH = 100014,
    /* "Accepted values are IPs addresses or subnets (IP/mask)." */
    PM_MSG_IP_RANGE_FORMAT = 100022,
    /* "Unable to convert {1}/{2} into string." */
    PM_MSG_IP_RANGE_TO_STRING = 100037,
    /* "Comparison for IPV6 not implemented." */
    PM_MSG_IP_IPV6_COMPARE = 100330
};

/* Longest address, range part or list element accepted, in bytes. */
enum { IP_TYPES_MAX_TEXT = 10240 };

/* One range of an address list: address text and mask text ("32" when none was given). */
struct _IPRange {
    std::string address;
    std::string mask;
};

/* The prefix length that a mask text selects, clamped to 0..32: a decimal prefix
 * length (its leading digits), or a dotted IPv4 network mask (the count of its
 * leading one bits). Returns false, reporting nothing, for a mask that is neither. */
bool ip_types_mask_prefix(const std::string &mask, int *prefix);

/* Whether the host-order IPv4 address value lies in network/prefix (prefix 0..32;
 * prefix 0 matches every address). */
bool ip_types_in_subnet(uint32_t network, uint32_t value, int prefix);

/* "IPAddress": one IPv4 or IPv6 address, kept as the text given.
 * Value: a zero-terminated text buffer (malloc). compare takes a C text. */
class IPAddressType : public IType {
public:
    IPAddressType();
    ~IPAddressType() override;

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
    std::string value;
    std::string inputMask;
    std::string name;
};

/* "IPRange": an address with a prefix length or a dotted mask, or a bare address
 * (mask "32"). Value: a Collection<std::string> of (address, mask) pairs.
 * compare takes a 4-byte IPv4 address in network order and supports "~=" only. */
class IPRangeType : public IType {
public:
    IPRangeType();
    ~IPRangeType() override;

    void *allocate(unsigned int count) override;
    void deallocate(void *value) override;
    int convert(const std::string &text, void **out) override;
    int validate(const std::string &text) override;
    bool compare(const std::string &text, int op, const void *value) override;
    std::string getName() override;
    std::string getInputMask() override;
    std::string toString(const void *value) override;
    bool checkOperand(const std::string &op) override;
    /* Bounds of the prefix length: minimum at least 0, maximum at most 32. */
    void setMinRange(long double bound) override;
    void setMaxRange(long double bound) override;

    /* Address and mask text of the range last examined. */
    std::string getAddress() const { return address; }
    std::string getMask() const { return mask; }

private:
    std::string inputMask;
    std::string name;
    Collection<std::string> parts;
    std::string address;
    std::string mask;
    int minRange;
    int maxRange;
};

/* "IPAddressList": blank-separated ranges. Value: a Collection<_IPRange>.
 * compare takes a 4-byte IPv4 address in network order and supports "~=" only. */
class IPAddressListType : public IType {
public:
    IPAddressListType();
    ~IPAddressListType() override;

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

    /* The ranges accepted by the last validation. */
    const Collection<_IPRange> &getRanges() const { return ranges; }

private:
    Collection<_IPRange> ranges;
    std::string inputMask;
    std::string name;
    int maxRange;
    int minRange;
};

/* "IPRangeList": an IPAddressList under its own name; every operation but getName is
 * the inner list's. */
class IPRangeListType : public IType {
public:
    IPRangeListType();
    ~IPRangeListType() override;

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
    IPAddressListType inner;
};

#endif
