/* IP address value types: parsing, subnet tests and rendering of addresses, ranges
 * and range lists. */
#include "config/types/ip_types.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "config/types/integer_types.h"
#include "config/types/msg_log.h"
#include "config/types/type_helpers.h"

using type_helpers::reportUnknownOperator;

// Also used for empty addresses, since the message covers a length outside the accepted span; the
// limit is its only argument.
static void reportTooLong()
{
    MsgLog::getInstance()->log(PM_ST_BAD_FORMAT, PM_SEV_ERROR, PM_MSG_IP_TEXT_LENGTH, 1,
                               KSMRES_INT, static_cast<int>(IP_TYPES_MAX_TEXT));
}

static void reportIpv6Compare()
{
    MsgLog::getInstance()->log(PM_ST_IPV6_COMPARE, PM_SEV_INTERNAL, PM_MSG_IP_IPV6_COMPARE, 0);
}

/* Lower prefix bound: truncated, at least 0 (NaN gives 0). */
static int clampMinPrefix(long double v)
{
    // Only the lower side is held to the prefix scale: -3 becomes 0, but 40 stays 40. With a
    // maximum of 32, no prefix length would then pass.
    return static_cast<int>(type_helpers::boundForMin(v, 0, INT_MAX));
}

/* Upper prefix bound: truncated, at most 32 (NaN gives 32). */
static int clampMaxPrefix(long double v)
{
    // Only the upper side is held to the prefix scale: 64 becomes 32, while a negative maximum
    // stays negative and refuses every prefix length.
    return static_cast<int>(type_helpers::boundForMax(v, INT_MIN, 32));
}

// Turns either mask form into a bit count from 0 to 32. On false, prefix is left untouched, so
// callers must test the result first.
bool ip_types_mask_prefix(const std::string &mask, int *prefix)
{
    if (mask.find('.') != std::string::npos) {
        /* A dotted network mask selects as many bits as it has leading ones. */
        struct in_addr bits;
        if (inet_pton(AF_INET, mask.c_str(), &bits) != 1)
            return false;
        // Host byte order puts the first octet in the top bits, which the scan from 0x80000000
        // downwards relies on.
        uint32_t m = ntohl(bits.s_addr);
        int ones = 0;
        while (ones < 32 && (m & (0x80000000u >> ones)))
            ++ones;
        *prefix = ones;
        return true;
    }
    size_t i = 0;
    // At least one digit is needed, so an empty mask is refused instead of being read as 0, which
    // would match every address.
    if (i >= mask.size() || !isdigit(static_cast<unsigned char>(mask[i])))
        return false;
    long n = 0;
    // Reading stops at the first character that is not a digit; what follows has no influence on
    // the number.
    for (; i < mask.size() && isdigit(static_cast<unsigned char>(mask[i])); ++i) {
        n = n * 10 + (mask[i] - '0');
        if (n > 32)
            n = 33;   /* beyond 32 all values clamp alike; stops overflow */
    }
    *prefix = n > 32 ? 32 : static_cast<int>(n);
    return true;
}

// Both addresses must be in host byte order; with network order on a little-endian machine the
// mask would cover the wrong octets.
bool ip_types_in_subnet(uint32_t network, uint32_t value, int prefix)
{
    // Prefix 0 selects no bits, so everything matches. It needs its own exit because the shift
    // below would be by 32, which is undefined.
    if (prefix <= 0)
        return true;
    if (prefix > 32)
        prefix = 32;
    // Prefix 28 shifts by 4 and gives 0xFFFFFFF0: last octets 0x13 and 0x1E both reduce to 0x10
    // and match, while 0x20 does not.
    uint32_t bits = 0xFFFFFFFFu << (32 - prefix);
    return (network & bits) == (value & bits);
}

/* Whether the IPv4 range address/mask holds the network-order address at value.
 * IPv6 ranges report 100330; unparseable addresses or masks never match. */
static bool rangeHolds(const std::string &address, const std::string &mask, const void *value)
{
    // A colon marks IPv6, as in IPAddressType::validate, which accepts such addresses; they can be
    // stored and printed but not matched.
    if (address.find(':') != std::string::npos) {
        reportIpv6Compare();
        return false;
    }
    struct in_addr network;
    if (BaseClass::ipv4FromString(address.c_str(), &network) != 1)
        return false;
    int prefix = 0;
    if (!ip_types_mask_prefix(mask, &prefix))
        return false;
    uint32_t v;
    // value points to four raw bytes, not to text, and may be unaligned, hence the copy instead of
    // a cast to uint32_t.
    memcpy(&v, value, sizeof v);
    return ip_types_in_subnet(ntohl(network.s_addr), ntohl(v), prefix);
}

/* ---- IPAddressType ---- */

IPAddressType::IPAddressType() : inputMask("999.999.999.999"), name("IPAddress") {}

IPAddressType::~IPAddressType() = default;

void *IPAddressType::allocate(unsigned int count)
{
    // One byte more than the text, zero-filled, supplies the terminator. The cast comes before the
    // addition so that the largest count does not wrap to 0.
    return calloc(static_cast<size_t>(count) + 1, 1);
}

void IPAddressType::deallocate(void *v)
{
    free(v);
}

int IPAddressType::validate(const std::string &text)
{
    if (text.empty() || text.size() > IP_TYPES_MAX_TEXT) {
        reportTooLong();
        return PM_ST_BAD_FORMAT;
    }
    int rc;
    // The colon picks the parser, since IPv4 text cannot contain one.
    if (text.find(':') != std::string::npos) {
        struct in6_addr a6;
        rc = ipv6FromString(text.c_str(), &a6);
    } else {
        struct in_addr a4;
        rc = ipv4FromString(text.c_str(), &a4);
    }
    // A text of acceptable length that does not parse gives the out-of-range status, while length
    // errors give the format status. The held value changes only on success.
    if (rc != 1)
        return PM_ST_OUT_OF_RANGE;
    // The text is kept as written, without normalizing, so two spellings of one IPv6 address
    // remain different texts.
    value = text;
    return PM_ST_VALID;
}

int IPAddressType::convert(const std::string &text, void **out)
{
    int rc = validate(text);
    if (rc != PM_ST_VALID)
        return rc;
    // Sized from value, which the successful validate has just set; allocate adds the byte for the
    // terminator.
    rc = type_helpers::ensureValue(this, out, static_cast<unsigned int>(value.size()));
    if (rc != PM_ST_VALID)
        return rc;
    // Copies the characters only; the closing zero byte comes from the zero fill in allocate.
    memcpy(*out, value.data(), value.size());
    return PM_ST_VALID;
}

bool IPAddressType::compare(const std::string &text, int op, const void *v)
{
    if (!v)
        return false;
    // No length is passed, so v must be a terminated C text. The converted text is the first
    // argument and v the second; swapping them would reverse the ordering operators.
    auto holds = [&](void *operand) {
        return type_helpers::textOrderHolds(static_cast<const char *>(operand),
                                            static_cast<const char *>(v), op);
    };
    return type_helpers::withOperand(this, text, static_cast<unsigned int>(text.size()), holds);
}

std::string IPAddressType::getName() { return name; }

std::string IPAddressType::getInputMask() { return inputMask; }

std::string IPAddressType::toString(const void *v)
{
    // A given value replaces the held text, so a later call with null returns it again.
    if (v)
        value = static_cast<const char *>(v);
    return value;
}

bool IPAddressType::checkOperand(const std::string &op)
{
    return type_helpers::isOrderOperand(op);
}

// An address has no numeric bounds, so both setters ignore their argument.
void IPAddressType::setMinRange(long double) {}

void IPAddressType::setMaxRange(long double) {}

/* ---- IPRangeType ---- */

IPRangeType::IPRangeType()
    : inputMask("999.999.999.999/99"), name("IPRange"), minRange(0), maxRange(32)
{
}

IPRangeType::~IPRangeType() = default;

void *IPRangeType::allocate(unsigned int)
{
    // The count has no influence: one value is one collection holding the address and its mask.
    // nothrow makes a failed allocation come back as null, not as an exception.
    return new (std::nothrow) Collection<std::string>();
}

void IPRangeType::deallocate(void *v)
{
    // The cast must name the type allocate created, because it selects the destructor that frees
    // the strings.
    delete static_cast<Collection<std::string> *>(v);
}

int IPRangeType::validate(const std::string &text)
{
    std::unique_ptr<TextList> pieces = split(text, "/");
    // Results of the previous parse go first, so after a failure parts is empty. address and mask
    // may still hold the refused texts.
    if (parts.size() > 0)
        parts.resize(0);
    address.clear();
    mask.clear();

    if (pieces->size() == 2) {
        address = (*pieces)[0];
        mask = (*pieces)[1];
    } else if (pieces->size() == 1) {
        address = (*pieces)[0];
        // A bare address stands for a single host. This mask skips the check further down, so a
        // maxRange of 24 does not refuse it.
        mask = "32";
    } else {
        MsgLog::getInstance()->log(PM_ST_BAD_FORMAT, PM_SEV_ERROR, PM_MSG_IP_RANGE_FORMAT, 0);
        return PM_ST_BAD_FORMAT;
    }

    if (address.empty() || address.size() > IP_TYPES_MAX_TEXT) {
        reportTooLong();
        return PM_ST_BAD_FORMAT;
    }
    IPAddressType checker;
    int rc = checker.validate(address);
    if (rc != PM_ST_VALID)
        return rc;

    if (pieces->size() == 2) {
        if (mask.size() > IP_TYPES_MAX_TEXT) {
            reportTooLong();
            return PM_ST_BAD_FORMAT;
        }
        // A dotted mask is only checked as an address; minRange and maxRange apply to prefix
        // lengths alone.
        if (mask.find('.') != std::string::npos) {
            rc = checker.validate(mask);
        } else {
            // Borrows the integer type for syntax, bounds and messages: with 0 to 32, "33" is out
            // of range and an empty mask is a format error.
            IntegerType prefix;
            prefix.setMinRange(minRange);
            prefix.setMaxRange(maxRange);
            rc = prefix.validate(mask);
        }
        if (rc != PM_ST_VALID)
            return rc;
    }
    // Reached only when address and mask have both passed, so parts holds either a complete pair
    // or nothing.
    parts.add(address);
    parts.add(mask);
    return PM_ST_VALID;
}

int IPRangeType::convert(const std::string &text, void **out)
{
    int rc = validate(text);
    if (rc != PM_ST_VALID)
        return rc;
    rc = type_helpers::ensureValue(this, out, 1);
    if (rc != PM_ST_VALID)
        return rc;
    Collection<std::string> *target = static_cast<Collection<std::string> *>(*out);
    // The order is part of the value's format: toString reads entry 0 as the address and entry 1
    // as the mask.
    target->add(address);
    target->add(mask);
    return PM_ST_VALID;
}

bool IPRangeType::compare(const std::string &text, int op, const void *v)
{
    if (!v)
        return false;
    if (op != PM_OP_MATCH) {
        reportUnknownOperator(op);
        return false;
    }
    // The callback ignores its operand and reads address and mask, which parsing the text through
    // this object leaves in the members. v is a four-byte address in network order, not a range.
    return type_helpers::withOperand(this, text, 1,
                                     [&](void *) { return rangeHolds(address, mask, v); });
}

std::string IPRangeType::getName() { return name; }

std::string IPRangeType::getInputMask() { return inputMask; }

std::string IPRangeType::toString(const void *v)
{
    if (v) {
        // The collection must hold at least two entries; the pair read here also becomes the held
        // one.
        const Collection<std::string> &pairs = *static_cast<const Collection<std::string> *>(v);
        address = pairs[0];
        mask = pairs[1];
    }
    char buffer[IP_TYPES_MAX_TEXT];
    int n = snprintf(buffer, sizeof buffer, "%s/%s", address.c_str(), mask.c_str());
    // The address, the slash and the mask together must stay below IP_TYPES_MAX_TEXT characters; a
    // longer result is reported and returned as empty text, not cut.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) {
        MsgLog::getInstance()->log(PM_ST_NO_TEXT, PM_SEV_WARNING, PM_MSG_IP_RANGE_TO_STRING, 2,
                                   KSMRES_STRING, address.c_str(), KSMRES_STRING, mask.c_str());
        return std::string();
    }
    return std::string(buffer, static_cast<size_t>(n));
}

// Goes with compare, which refuses every operator code except PM_OP_MATCH.
bool IPRangeType::checkOperand(const std::string &op) { return op == "~="; }

void IPRangeType::setMinRange(long double bound) { minRange = clampMinPrefix(bound); }

void IPRangeType::setMaxRange(long double bound) { maxRange = clampMaxPrefix(bound); }

/* ---- IPAddressListType ---- */

IPAddressListType::IPAddressListType()
    : inputMask("999.999.999.999"), name("IPAddressList"), maxRange(32), minRange(0)
{
}

IPAddressListType::~IPAddressListType() = default;

void *IPAddressListType::allocate(unsigned int)
{
    return new (std::nothrow) Collection<_IPRange>();
}

void IPAddressListType::deallocate(void *v)
{
    delete static_cast<Collection<_IPRange> *>(v);
}

int IPAddressListType::validate(const std::string &text)
{
    // Remains the result when the text has no non-empty piece, so blank input is told apart from a
    // valid list.
    int result = PM_ST_NOT_CHECKED;
    std::unique_ptr<TextList> pieces = split(text, " ");
    if (ranges.size() > 0)
        ranges.resize(0);
    for (const std::string &piece : *pieces) {
        if (piece.size() > IP_TYPES_MAX_TEXT) {
            reportTooLong();
            return PM_ST_BAD_FORMAT;
        }
        // Extra blanks between entries are tolerated: empty pieces are skipped and leave the
        // result alone.
        if (piece.empty())
            continue;
        // A new element for each piece keeps their parse states apart; it starts with bounds 0 to
        // 32, so this list's own bounds must be handed on before validating.
        IPRangeType element;
        element.setMaxRange(maxRange);
        element.setMinRange(minRange);
        result = element.validate(piece);
        if (result == PM_ST_VALID)
            ranges.add(_IPRange{element.getAddress(), element.getMask()});
    }
    return result;
}

int IPAddressListType::convert(const std::string &text, void **out)
{
    // Hands over ranges, the member that validate fills; its element type matches the collection
    // made by allocate.
    return type_helpers::appendItems(this, text, out, ranges);
}

bool IPAddressListType::compare(const std::string &text, int op, const void *v)
{
    if (!v)
        return false;
    if (op != PM_OP_MATCH) {
        reportUnknownOperator(op);
        return false;
    }
    return type_helpers::withOperand(this, text, 1, [&](void *scratch) {
        /* Every element is examined, so each IPv6 element is reported. */
        bool matched = false;
        // One matching range is enough, and the order of the ranges does not affect the answer.
        for (const _IPRange &r : *static_cast<Collection<_IPRange> *>(scratch))
            if (rangeHolds(r.address, r.mask, v))
                matched = true;
        return matched;
    });
}

std::string IPAddressListType::getName() { return name; }

std::string IPAddressListType::getInputMask() { return inputMask; }

std::string IPAddressListType::toString(const void *v)
{
    return type_helpers::joinItems<_IPRange>(v, [](const _IPRange &r) {
        // An entry without a mask is written as a single host, so the printed form always has the
        // address/mask shape that validate can read.
        return r.address + "/" + (r.mask.empty() ? std::string("32") : r.mask);
    });
}

bool IPAddressListType::checkOperand(const std::string &op) { return op == "~="; }

// Only stored here; the bound reaches the elements at the next validate.
void IPAddressListType::setMinRange(long double bound) { minRange = clampMinPrefix(bound); }

void IPAddressListType::setMaxRange(long double bound) { maxRange = clampMaxPrefix(bound); }

/* ---- IPRangeListType ---- */

IPRangeListType::IPRangeListType() : name("IPRangeList") {}

IPRangeListType::~IPRangeListType() = default;

// Everything except the name is delegated to inner, so a value must also be released through
// inner, which knows its real type.
void *IPRangeListType::allocate(unsigned int count) { return inner.allocate(count); }

void IPRangeListType::deallocate(void *v) { inner.deallocate(v); }

int IPRangeListType::convert(const std::string &text, void **out)
{
    // The parse state lives in inner as well, and toString with null therefore reads it from
    // there.
    return inner.convert(text, out);
}

int IPRangeListType::validate(const std::string &text) { return inner.validate(text); }

bool IPRangeListType::compare(const std::string &text, int op, const void *v)
{
    return inner.compare(text, op, v);
}

// The one answer given by this class itself, which lets callers tell it from the type it wraps.
std::string IPRangeListType::getName() { return name; }

std::string IPRangeListType::getInputMask() { return inner.getInputMask(); }

std::string IPRangeListType::toString(const void *v) { return inner.toString(v); }

bool IPRangeListType::checkOperand(const std::string &op) { return inner.checkOperand(op); }

void IPRangeListType::setMinRange(long double bound) { inner.setMinRange(bound); }

void IPRangeListType::setMaxRange(long double bound) { inner.setMaxRange(bound); }
