/* Fuzz target: the access-control file, read into a model and its definitions looked up
 * by name. */
#include <stdint.h>

#include <memory>

#include "daemon/policy/acl.h"
#include "tests/support/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzFile file(data, size);
    if (file.path().empty())
        return 0;
    std::unique_ptr<AclModel> model;
    if (acl_file_read(file.path().c_str(), &model) == 0 && model) {
        for (const auto &acl : model->acls)
            (void)acl_find(model.get(), acl->name.c_str());
    }
    return 0;
}
