/* Host-port and destination-domain value types: parsing, matching and rendering. */
#include "config/types/hostport_dstdomain_types.h"

#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <new>

#include "config/types/integer_types.h"
#include "config/types/ip_types.h"
#include "config/types/msg_log.h"
#include "config/types/string_types.h"
#include "config/types/type_helpers.h"

using type_helpers::reportUnknownOperator;

/* Longest DstDomain item, and the rendering buffer of a host-port value. */
static const size_t kMaxText = 10240;

// Reports and returns the status in one step, so that validate can leave with a single statement.
static int formatError()
{
    MsgLog::getInstance()->log(PM_ST_BAD_FORMAT, PM_SEV_ERROR, PM_MSG_HOSTPORT_FORMAT, 0);
    return PM_ST_BAD_FORMAT;
}

static bool isHostChar(char c)
{
    // The ranges are spelled out, so the answer does not depend on the locale. ":" and the
    // brackets are not in the set, which is why an IPv6 host has to take the bracket path in
    // validate.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '-' || c == '_';
}

/* ---- HostPortType ---- */

HostPortType::HostPortType()
    : inputMask(std::string(27, 'X') + ":99999"), name("HostPort"), maxPort(65535), minPort(1)
{
    // The same state that validate sets for the empty text.
    working.host.clear();
    working.port = 1;
}

HostPortType::~HostPortType() = default;

void *HostPortType::allocate(unsigned int)
{
    // A failed allocation gives null and no exception. The value holds a std::string, so it must
    // be constructed and later released with delete, not free; the count is not used.
    return new (std::nothrow) HostPortValue();
}

void HostPortType::deallocate(void *v)
{
    delete static_cast<HostPortValue *>(v);
}

// Parses with a temporary IntegerType that carries this object's port bounds. With the default
// maximum of 65535, "70000" is refused. *port is written on success alone.
int HostPortType::checkPort(const std::string &text, int32_t *port)
{
    IntegerType number;
    number.setMinRange(minPort);
    number.setMaxRange(maxPort);
    int32_t parsed = 0;
    // convert takes the address of a pointer to the value, so slot directs the result into the
    // local variable.
    void *slot = &parsed;
    int rc = number.convert(text, &slot);
    if (rc != PM_ST_VALID) {
        MsgLog::getInstance()->log(rc, PM_SEV_ERROR, PM_MSG_HOSTPORT_BAD_PORT, 1, KSMRES_STRING,
                                   text.c_str());
        return rc;
    }
    *port = parsed;
    return PM_ST_VALID;
}

int HostPortType::checkHost(const std::string &host)
{
    int rc = PM_ST_VALID;
    for (char c : host) {
        if (!isHostChar(c)) {
            MsgLog::getInstance()->log(PM_ST_BAD_FORMAT, PM_SEV_ERROR,
                                       PM_MSG_HOSTPORT_HOST_CHARS, 0);
            rc = PM_ST_BAD_FORMAT;
            // One bad character is enough; stopping here avoids repeating the message for each
            // further one.
            break;
        }
    }
    // The length is checked once the characters are accepted. Whichever check fails, the message
    // after this block names the refused host.
    if (rc == PM_ST_VALID) {
        StringType length;
        length.setMinRange(1);
        length.setMaxRange(255);
        rc = length.validate(host);
    }
    if (rc != PM_ST_VALID)
        MsgLog::getInstance()->log(rc, PM_SEV_ERROR, PM_MSG_HOSTPORT_BAD_HOST, 1, KSMRES_STRING,
                                   host.c_str());
    return rc;
}

// Tells four forms apart: empty, "[address]:port", "host:port" and a bare port. The result goes to
// working, which may be partly changed after a refusal, so it is to be read after PM_ST_VALID.
int HostPortType::validate(const std::string &text)
{
    if (text.empty()) {
        working.host.clear();
        working.port = 1;
        return PM_ST_VALID;
    }
    size_t open = text.find('[');
    size_t close = text.rfind(']');
    if (open != std::string::npos && close != std::string::npos) {
        /* "[address]:port"; a closing bracket in first place leaves no address. */
        size_t lastColon = text.rfind(':');
        // The last colon must stand behind the bracket. "[::1]:80" has the bracket at 4 and the
        // colon at 5 and goes on; "[::1]" has its last colon at 2 and is refused for want of a
        // port. With close at 0, close - 1 below would wrap.
        if (close == 0 || (lastColon != std::string::npos && lastColon < close))
            return formatError();
        // Takes what lies between the first byte and the closing bracket, "::1" for "[::1]:80". If
        // other text precedes the "[", the bracket itself ends up in the address and the parse
        // fails.
        std::string address = text.substr(1, close - 1);
        struct in6_addr parsed;
        if (ipv6FromString(address.c_str(), &parsed) != 1)
            return PM_ST_BAD_FORMAT;
        // Skips the bracket and the colon: for "[::1]:80" the port starts at 4 + 2 = 6. The size
        // test matters because substr throws when the start lies beyond the end.
        std::string portText = close + 2 <= text.size() ? text.substr(close + 2) : std::string();
        int32_t port = 0;
        int rc = checkPort(portText, &port);
        if (rc != PM_ST_VALID)
            return rc;
        // The host is kept without its brackets; toString puts them back.
        working.host = address;
        working.port = port;
        return PM_ST_VALID;
    }
    if (open != std::string::npos || close != std::string::npos)
        return formatError();

    size_t colon = text.find(':');
    // Without brackets, a second colon leaves it open where the host ends, as in "::1:80", so such
    // a text is refused.
    if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos)
        return formatError();
    // With a colon present, both sides must have text: ":80" and "host:" are refused.
    if (colon != std::string::npos && (colon == 0 || colon + 1 == text.size()))
        return formatError();
    // From here on the previous content of working is lost, even if the text is refused further
    // down.
    working.host.clear();
    working.port = 0;

    if (colon != std::string::npos) {
        std::string host = text.substr(0, colon);
        std::string portText = text.substr(colon + 1);
        int rc = checkHost(host);
        if (rc != PM_ST_VALID)
            return rc;
        working.host = host;
        int32_t port = 0;
        rc = checkPort(portText, &port);
        if (rc != PM_ST_VALID)
            return rc;
        working.port = port;
        return PM_ST_VALID;
    }

    // A leading minus is let through so that "-5" is refused by checkPort as a bad port, not as a
    // bad format. A name without a port, such as "myhost", fails at its first letter.
    size_t start = text[0] == '-' ? 1 : 0;
    for (size_t i = start; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return formatError();
    int32_t port = 0;
    int rc = checkPort(text, &port);
    if (rc != PM_ST_VALID)
        return rc;
    working.host.clear();
    working.port = port;
    return PM_ST_VALID;
}

int HostPortType::convert(const std::string &text, void **out)
{
    int rc = validate(text);
    if (rc != PM_ST_VALID)
        return rc;
    // Comes after the validation, so a refused text allocates nothing.
    rc = type_helpers::ensureValue(this, out, 1);
    if (rc != PM_ST_VALID)
        return rc;
    if (text.empty()) {
        /* The empty text is valid and means "no value". */
        deallocate(*out);
        *out = nullptr;
        return PM_ST_VALID;
    }
    *static_cast<HostPortValue *>(*out) = working;
    return PM_ST_VALID;
}

bool HostPortType::compare(const std::string &text, int op, const void *v)
{
    if (!v)
        return false;
    return type_helpers::withOperand(this, text, 1, [&](void *operand) {
        if (!operand)
            return false;   /* the empty text: no value */
        // The text has been converted by now, so an unsupported operator is reported only for a
        // text that gave a value.
        if (op != PM_OP_EQ) {
            reportUnknownOperator(op);
            return false;
        }
        const HostPortValue *left = static_cast<const HostPortValue *>(v);
        const HostPortValue *right = static_cast<const HostPortValue *>(operand);
        // Hosts are compared as texts without regard to case, not as addresses: "::1" and
        // "0:0:0:0:0:0:0:1" are different here.
        return strcasecmp(left->host.c_str(), right->host.c_str()) == 0 &&
               left->port == right->port;
    });
}

std::string HostPortType::getName() { return name; }

std::string HostPortType::getInputMask() { return inputMask; }

std::string HostPortType::toString(const void *v)
{
    if (!v)
        return std::string();
    // Rendering overwrites the value left by the last validate.
    working = *static_cast<const HostPortValue *>(v);
    /* An IPv6 host goes in brackets: its own colons would otherwise make the text
     * unreadable as host:port. */
    bool ipv6 = working.host.find(':') != std::string::npos;
    char buffer[kMaxText];
    int n;
    // A host with port 0 is shown without a port, an empty host gives the bare port, and otherwise
    // both appear: "[::1]:80" or "myhost:80".
    if (!working.host.empty() && working.port == 0)
        n = snprintf(buffer, sizeof buffer, ipv6 ? "[%s]" : "%s", working.host.c_str());
    else if (working.host.empty())
        n = snprintf(buffer, sizeof buffer, "%d", working.port);
    else
        n = snprintf(buffer, sizeof buffer, ipv6 ? "[%s]:%d" : "%s:%d", working.host.c_str(),
                     working.port);
    // snprintf returns the length the full text would need, so a result that reaches the buffer
    // size means it was cut. A negative result is an output error.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) {
        MsgLog::getInstance()->log(PM_ST_NO_TEXT, PM_SEV_WARNING, PM_MSG_HOSTPORT_TO_STRING, 2,
                                   KSMRES_STRING, working.host.c_str(), KSMRES_INT,
                                   static_cast<int>(working.port));
        return std::string();
    }
    return std::string(buffer, static_cast<size_t>(n));
}

bool HostPortType::checkOperand(const std::string &op) { return op == "=="; }

void HostPortType::setMinRange(long double bound)
{
    // The limit of 1 here and of 65535 in setMaxRange equal the bounds set by the constructor.
    minPort = static_cast<int32_t>(type_helpers::boundForMin(bound, 1, INT32_MAX));
}

void HostPortType::setMaxRange(long double bound)
{
    maxPort = static_cast<int32_t>(type_helpers::boundForMax(bound, INT32_MIN, 65535));
}

/* ---- DstDomainType ---- */

DstDomainType::DstDomainType()
    : cursor(0), inputMask("999.999.999.999"), name("DstDomain"), min(0), max(32)
{
}

DstDomainType::~DstDomainType() = default;

void *DstDomainType::allocate(unsigned int)
{
    // The value is a whole list, so one object is made whatever the count, and deallocate must
    // delete it as the same type.
    return new (std::nothrow) Collection<_DstRange>();
}

void DstDomainType::deallocate(void *v)
{
    delete static_cast<Collection<_DstRange> *>(v);
}

int DstDomainType::validate(const std::string &text)
{
    // Remains the result when the text has no item other than empty ones.
    int result = PM_ST_NOT_CHECKED;
    std::unique_ptr<TextList> items = split(text, " ");
    // The list is rebuilt on each call, so entries never mixes items of two texts.
    entries.clear();
    for (cursor = 0; cursor < static_cast<int32_t>(items->size()); ++cursor) {
        const std::string &item = (*items)[static_cast<size_t>(cursor)];
        // An oversized item ends the whole check at once, while an item refused further down does
        // not stop the loop.
        if (item.size() > kMaxText) {
            MsgLog::getInstance()->log(PM_ST_BAD_FORMAT, PM_SEV_ERROR, PM_MSG_DST_TEXT_LENGTH, 1,
                                       KSMRES_INT, static_cast<int>(kMaxText));
            return PM_ST_BAD_FORMAT;
        }
        if (item.empty())
            continue;
        IPRangeType range;
        range.setMaxRange(max);
        range.setMinRange(min);
        result = range.validate(item);
        if (result == PM_ST_VALID) {
            _DstRange entry;
            entry.address = range.getAddress();
            entry.mask = range.getMask();
            entry.kind = DST_KIND_ADDRESS;
            entries.add(entry);
            continue;
        }
        // A slash marks the item as meant for an address with a mask, so it is not tried as a
        // domain. result keeps the status given by the range check.
        if (item.find('/') != std::string::npos)
            continue;
        StringType domain;
        domain.setMinRange(0);
        domain.setMaxRange(255);
        result = domain.validate(item);
        if (result == PM_ST_VALID) {
            _DstRange entry;
            entry.domain = item;
            entry.kind = DST_KIND_DOMAIN;
            entries.add(entry);
        }
    }
    return result;
}

int DstDomainType::convert(const std::string &text, void **out)
{
    return type_helpers::appendItems(this, text, out, entries);
}

/* Whether the destination text matches one entry. */
static bool entryMatches(const _DstRange &entry, const char *destination)
{
    if (entry.kind == DST_KIND_ADDRESS) {
        // A colon marks an IPv6 address. Such entries can be stored, but comparing them is
        // reported and gives no match.
        if (entry.address.find(':') != std::string::npos) {
            MsgLog::getInstance()->log(PM_ST_IPV6_COMPARE, PM_SEV_INTERNAL,
                                       PM_MSG_DST_IPV6_COMPARE, 0);
            return false;
        }
        struct in_addr network, value;
        if (BaseClass::ipv4FromString(entry.address.c_str(), &network) != 1)
            return false;
        // No name is resolved: a destination given as a host name does not match an address entry.
        if (BaseClass::ipv4FromString(destination, &value) != 1)
            return false;
        int prefix = 0;
        if (!ip_types_mask_prefix(entry.mask, &prefix))
            return false;
        return ip_types_in_subnet(ntohl(network.s_addr), ntohl(value.s_addr), prefix);
    }
    if (entry.kind == DST_KIND_DOMAIN) {
        if (!entry.domain.empty() && entry.domain[0] == '.') {
            /* ".b.c" is found anywhere in the destination, ignoring case. */
            std::string domain = entry.domain;
            // Copies are needed because toLower changes its argument. The dot is part of the
            // search, so ".b.c" is found in "a.b.c" but not in "b.c".
            std::string host = destination;
            BaseClass::toLower(domain);
            BaseClass::toLower(host);
            return host.find(domain) != std::string::npos;
        }
        // Without a leading dot the whole name must be equal, so "b.c" does not match "a.b.c".
        return strcasecmp(entry.domain.c_str(), destination) == 0;
    }
    MsgLog::getInstance()->log(PM_ST_UNKNOWN_NAME, PM_SEV_INTERNAL, PM_MSG_DST_UNKNOWN_KIND, 0);
    return false;
}

bool DstDomainType::compare(const std::string &text, int op, const void *v)
{
    if (!v)
        return false;
    // Tested before the conversion, unlike in HostPortType, so the text is not parsed for an
    // unsupported operator.
    if (op != PM_OP_MATCH) {
        reportUnknownOperator(op);
        return false;
    }
    return type_helpers::withOperand(this, text, 1, [&](void *list) {
        // Here v is the destination as a C text, while toString expects a list made by allocate.
        const char *destination = static_cast<const char *>(v);
        // The first matching entry decides, so the order of the items does not change the answer.
        for (const _DstRange &entry : *static_cast<Collection<_DstRange> *>(list))
            if (entryMatches(entry, destination))
                return true;
        return false;
    });
}

std::string DstDomainType::getName() { return name; }

std::string DstDomainType::getInputMask() { return inputMask; }

std::string DstDomainType::toString(const void *v)
{
    return type_helpers::joinItems<_DstRange>(v, [](const _DstRange &entry) {
        // An address entry is written with a slash and its mask, the form that validate tries as
        // an address range.
        return entry.kind == DST_KIND_DOMAIN ? entry.domain : entry.address + "/" + entry.mask;
    });
}

bool DstDomainType::checkOperand(const std::string &op) { return op == "~="; }

void DstDomainType::setMinRange(long double bound)
{
    // The bounds are handed to IPRangeType for each item, so a change takes effect at the next
    // validate. The limits of 0 here and 32 in setMaxRange equal the constructor's bounds.
    min = static_cast<int32_t>(type_helpers::boundForMin(bound, 0, INT32_MAX));
}

void DstDomainType::setMaxRange(long double bound)
{
    max = static_cast<int32_t>(type_helpers::boundForMax(bound, INT32_MIN, 32));
}
