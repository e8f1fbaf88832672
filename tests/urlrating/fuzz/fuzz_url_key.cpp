/* Fuzz target: the URL keys of the local category database, made from a URL text as a
 * lookup key and as the key of an added entry, with the search's probe walk over the key. */
#include <stdint.h>

#include <string>

#include "urlrating/localdb/url_database.h"
#include "urlrating/localdb/url_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string url(reinterpret_cast<const char *>(data), size);
    UrlParts parts;
    (void)url_key_split(url, &parts);
    UrlKey key;
    if (url_key_lookup(url.c_str(), &key)) {
        size_t probes = 0;
        (void)url_database_probe(key, [&](const char *text, size_t len, bool, uint32_t *) {
            uint8_t digest[16];
            url_key_digest(text, len, digest);
            return ++probes > 100000; /* the walk ends on its own long before */
        });
    }
    UrlKey added;
    (void)url_key_added(url.c_str(), &added);
    return 0;
}
