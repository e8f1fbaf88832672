/* Fuzz target: a local category database file, loaded as the first file of a chain
 * ("zorbel0.dat" in a folder of its own) and searched for a few URLs. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <initializer_list>
#include <string>

#include "tests/support/fuzz_dir.h"
#include "urlrating/localdb_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string &dir = fuzz_dir("fuzz-localdb");
    if (dir.empty())
        return 0;
    FILE *f = fopen((dir + "/zorbel0.dat").c_str(), "wb");
    if (f == nullptr)
        return 0;
    bool written = fwrite(data, 1, size, f) == size;
    if (fclose(f) != 0 || !written)
        return 0;
    UrlDatabase *db = nullptr;
    if (zb_create(&db, dir.c_str()) == 0 && db != nullptr) {
        UrlDatabaseInfo info;
        (void)zb_get_info(db, &info);
        for (const char *url : {"http://www.blocked.example/path/page.html?q=1",
                                "https://192.168.1.1:8443/", "ftp://a.b.c.d.example/x/y/"}) {
            uint32_t category = 0;
            (void)zb_check(db, url, &category);
        }
        zb_destroy(&db);
    }
    return 0;
}
