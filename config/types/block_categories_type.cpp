/* Block-categories value type: a port list of URL category numbers 0..72. */
#include "config/types/block_categories_type.h"

// Handles lists of category numbers by passing nearly all work to an inner port list, whose range
// is 0 to 72 unless the caller gives other bounds. The parsed ranges live in that inner list, and
// contains reads them there after a parse.
BlockCategoriesType::BlockCategoriesType() : name("BlockCategories"), inner(0, 72) {}

BlockCategoriesType::BlockCategoriesType(int lowest, int highest)
    : name("BlockCategories"),
      inner(static_cast<long double>(lowest), static_cast<long double>(highest))
{
}

BlockCategoriesType::~BlockCategoriesType() = default;

void *BlockCategoriesType::allocate(unsigned int count) { return inner.allocate(count); }

// Values from allocate come from the inner list, so they are handed back to it.
void BlockCategoriesType::deallocate(void *value) { inner.deallocate(value); }

int BlockCategoriesType::convert(const std::string &text, void **out)
{
    return inner.convert(text, out);
}

int BlockCategoriesType::validate(const std::string &text) { return inner.validate(text); }

bool BlockCategoriesType::compare(const std::string &text, int op, const void *value)
{
    return inner.compare(text, op, value);
}

std::string BlockCategoriesType::getName() { return name; }

std::string BlockCategoriesType::getInputMask() { return inner.getInputMask(); }

std::string BlockCategoriesType::toString(const void *value) { return inner.toString(value); }

bool BlockCategoriesType::checkOperand(const std::string &op) { return inner.checkOperand(op); }

// Changes the inner list's bound, replacing the one set at construction.
void BlockCategoriesType::setMinRange(long double bound) { inner.setMinRange(bound); }

void BlockCategoriesType::setMaxRange(long double bound) { inner.setMaxRange(bound); }

bool BlockCategoriesType::contains(int category)
{
    /* Asked through a fresh list so that the parsed categories stay as they are. */
    PortListType probe;
    // The ranges travel to the probe as text, which its compare parses again.
    std::string text = probe.toString(&inner.getRanges());
    // compare takes the number by address, hence the local 32-bit copy.
    int32_t value = category;
    return probe.compare(text, PM_OP_MATCH, &value);
}
