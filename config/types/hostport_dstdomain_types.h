/* Host-port and destination-domain value types. */
#ifndef CONFIG_TYPES_HOSTPORT_DSTDOMAIN_TYPES_H
#define CONFIG_TYPES_HOSTPORT_DSTDOMAIN_TYPES_H

#include <stdint.h>

#include <string>

#include "config/types/collection.h"
#include "config/types/itype.h"

/* Catalogue messages of these types. */
enum PmHostPortMessage : unsigned int {
    /* "Accepted values are strings with length between 0 and {1}." */
    PM_MSG_DST_TEXT_LENGTH = 100014,
    /* "Unable to convert {1}:{2} into string." */
    PM_MSG_HOSTPORT_TO_STRING = 100050,
    /* "Accepted values format is host:port or port." */
    PM_MSG_HOSTPORT_FORMAT = 100060,
    /* "Accepted values must only contain the following characters: A-Z, a-z, 0-9,'-', '_' and '.'." */
    PM_MSG_HOSTPORT_HOST_CHARS = 100062,
    /* "The value '{1}' is not a valid port number." */
    PM_MSG_HOSTPORT_BAD_PORT = 100063,
    /* "The value '{1}' is not a valid host address." */
    PM_MSG_HOSTPORT_BAD_HOST = 100064,
    /* "Comparison for IPV6 not implemented." */
    PM_MSG_DST_IPV6_COMPARE = 100330,
    /* "Unknown type for DstDomain." */
    PM_MSG_DST_UNKNOWN_KIND = 100331
};

/* The value of a "HostPort" option. host is empty for a bare port. It lives in its own
 * namespace because the daemon's option table has a C struct of the same name, and both
 * end up in one program. */
namespace pmvalue {
struct HostPortValue {
    std::string host;
    int32_t port = 0;
};
} // namespace pmvalue
using pmvalue::HostPortValue;

/* Kinds of a destination entry. */
enum { DST_KIND_ADDRESS = 0, DST_KIND_DOMAIN = 1 };

/* One entry of a destination-domain value. */
struct _DstRange {
    std::string address;   /* kind 0: range address */
    std::string mask;      /* kind 0: range mask (prefix length or dotted mask) */
    std::string domain;    /* kind 1: the domain as written */
    int32_t kind = DST_KIND_ADDRESS;
};

/* "HostPort": "host:port", "[IPv6]:port" or a bare port; the empty text is valid and
 * converts to no value. Value: a HostPortValue (new/delete through allocate and
 * deallocate). compare takes a HostPortValue and supports "==" only. */
class HostPortType : public IType {
public:
    HostPortType();
    ~HostPortType() override;

    void *allocate(unsigned int count) override;
    void deallocate(void *value) override;
    int convert(const std::string &text, void **out) override;
    int validate(const std::string &text) override;
    bool compare(const std::string &text, int op, const void *value) override;
    std::string getName() override;
    std::string getInputMask() override;
    /* An IPv6 host is written in brackets, so the text reads back. */
    std::string toString(const void *value) override;
    bool checkOperand(const std::string &op) override;
    /* Port bounds: the minimum is at least 1, the maximum at most 65535. */
    void setMinRange(long double bound) override;
    void setMaxRange(long double bound) override;

    /* A copy of the value of the last parse. */
    HostPortValue getValue() const { return working; }

private:
    int checkHost(const std::string &host);
    int checkPort(const std::string &text, int32_t *port);

    HostPortValue working;
    std::string inputMask;
    std::string name;
    int32_t maxPort;
    int32_t minPort;
};

/* "DstDomain": blank-separated domains and IPv4/IPv6 ranges.
 * Value: a Collection<_DstRange>. compare takes the destination as a C text and
 * supports "~=" only. */
class DstDomainType : public IType {
public:
    DstDomainType();
    ~DstDomainType() override;

    void *allocate(unsigned int count) override;
    void deallocate(void *value) override;
    int convert(const std::string &text, void **out) override;
    int validate(const std::string &text) override;
    bool compare(const std::string &text, int op, const void *value) override;
    std::string getName() override;
    std::string getInputMask() override;
    std::string toString(const void *value) override;
    bool checkOperand(const std::string &op) override;
    /* Bounds of the mask length of address entries: minimum at least 0, maximum at
     * most 32. */
    void setMinRange(long double bound) override;
    void setMaxRange(long double bound) override;

    /* The entries of the last parse. */
    const Collection<_DstRange> &getEntries() const { return entries; }

private:
    int32_t cursor;
    Collection<_DstRange> entries;
    std::string inputMask;
    std::string name;
    int32_t min;
    int32_t max;
};

#endif
