/* Block-categories value type: URL category numbers written like a port list. */
#ifndef CONFIG_TYPES_BLOCK_CATEGORIES_TYPE_H
#define CONFIG_TYPES_BLOCK_CATEGORIES_TYPE_H

#include <string>

#include "config/types/itype.h"
#include "config/types/port_types.h"

/* "BlockCategories": a port list limited to the categories 0..72; every operation but
 * getName is the inner list's. Value: a Collection<_PortRange>. */
class BlockCategoriesType : public IType {
public:
    BlockCategoriesType();
    BlockCategoriesType(int lowest, int highest);
    ~BlockCategoriesType() override;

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

    /* Whether category lies in the categories this object parsed last (validate,
     * convert or compare); false before any parse. */
    bool contains(int category);

private:
    std::string name;
    PortListType inner;
};

#endif
