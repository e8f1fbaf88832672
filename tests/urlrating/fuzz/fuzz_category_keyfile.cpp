/* Fuzz target: the category service's key file. With the first byte odd, the rest is the
 * record the target enciphers under the key-file key first (so the deciphered record and
 * its padding are what varies); with it even, the rest is the file as it is. */
#include <stdint.h>

#include <string>

#include "tests/support/fuzz_file.h"
#include "urlrating/category/trzl.h"

using namespace trzl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const unsigned char filekey[16] = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                                              0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
    TRZL_SetKeyFileKey(filekey);
    std::string file(reinterpret_cast<const char *>(data + 1), size - 1);
    if (data[0] & 1) {
        TRZLAesContext ctx;
        aessetkey(filekey, 128, &ctx);
        std::string out(file.size() + 16, '\0');
        int n = aesencrypt(&ctx, reinterpret_cast<const unsigned char *>(file.data()),
                           static_cast<int>(file.size()), reinterpret_cast<unsigned char *>(&out[0]));
        file.assign(out, 0, n > 0 ? static_cast<size_t>(n) : 0);
    }
    FuzzFile keyfile(reinterpret_cast<const uint8_t *>(file.data()), file.size());
    if (!keyfile.path().empty() && loadkeyfile(keyfile.path().c_str())) {
        /* The communication key now deciphers answers. */
        unsigned char block[16] = {0}, plain[16];
        (void)aesdecrypt(&g.rdkey, block, 16, plain);
    }
    (void)TRZL_GetLastError();
    return 0;
}
