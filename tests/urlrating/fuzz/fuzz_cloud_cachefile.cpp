/* Fuzz target: the cloud rating client's cache file, loaded into the gray list, the two
 * checksum lists and the pattern list, looked up, written back out and loaded again. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "tests/support/fuzz_dir.h"
#include "tests/support/fuzz_file.h"
#include "urlrating/cloud/vynq.h"

namespace {

/* The file the loaded lists are saved to. */
std::string save_path()
{
    const std::string &dir = fuzz_dir("fuzz-cloud-cache");
    return dir.empty() ? dir : dir + "/urlcheck.dat";
}

bool set_up()
{
    if (vynq_lib_init() != 0)
        return false;
    atexit([] {
        vynq_cache_destroy(&vynq_crc_gray_list);
        vynq_cache_destroy(&vynq_crc_wb_list);
        vynq_lib_shutdown();
    });
    vynq_crc_gray_list = vynq_cache_create(vynq_url_global_pool, 16384, 1800);
    vynq_crc_wb_list = vynq_cache_create(vynq_url_global_pool, 16384, 1800);
    return vynq_crc_gray_list && vynq_crc_wb_list && !save_path().empty();
}

void look_up()
{
    for (const char *key : {"a.example", "http://a.example/1", ""}) {
        VynqGrayRecord r;
        (void)vynq_gray_getz(vynq_gray_list, key, &r);
    }
    apr_pool_t *pool = vynq_pool_create(vynq_url_global_pool);
    if (!pool)
        return;
    VynqUrl url;
    memset(&url, 0, sizeof url);
    const char *text = "https://u:p@www.b.example:8080/x/y.html";
    if (vynq_url_parse(text, strlen(text), &url, pool) == 0) {
        VynqUrl *p = nullptr;
        while (vynq_pattern_list_next(vynq_wb_list, p, &p) == 0 && p) {
            (void)vynq_pattern_match(&url, p);
            char *out = nullptr;
            (void)vynq_pattern_format(pool, p, &out);
        }
    }
    apr_pool_destroy(pool);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = set_up();
    if (!ready)
        return 0;
    FuzzFile file(data, size);
    if (file.path().empty())
        return 0;
    if (vynq_cache_load(file.path().c_str()) != 0)
        return 0;
    look_up();
    if (vynq_cache_save(save_path().c_str()) == 0 && vynq_cache_load(save_path().c_str()) != 0)
        abort(); /* what was saved must load */
    return 0;
}
