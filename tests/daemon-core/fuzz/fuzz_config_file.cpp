/* Fuzz target: the daemon's configuration file. Loads the input as the first
 * configuration, reloads it in place, renders the effective configuration and frees
 * everything, as start-up, SIGHUP and --dump-config do. */
#include <stdint.h>
#include <stdlib.h>

#include "daemon/core/config.h"
#include "tests/support/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzFile file(data, size);
    if (file.path().empty())
        return 0;
    if (config_load(file.path().c_str(), nullptr) == 0) {
        (void)config_load(file.path().c_str(), nullptr);
        free(config_dump_text());
    }
    config_free();
    return 0;
}
