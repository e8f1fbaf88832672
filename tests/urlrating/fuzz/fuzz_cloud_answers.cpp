/* Fuzz target: the cloud rating service's answer lines, fed to the client's transfer write
 * function in pieces as libcurl hands them over, while a query batch, INFO, GETWLIST or USL
 * is in flight. The first byte picks the command and the batch size, the second the piece
 * size; a new pattern list is then matched against a few URLs. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "urlrating/cloud/vynq.h"

namespace {

const char *const kUrls[] = {"http://a.example/1", "https://u:p@b.example:8443/x/y?q=1",
                             "ftp://192.168.1.1/", "c.example"};

int ignore_verdict(const char *, int, int, void *) { return 0; }

/* Matches each URL against every pattern and formats each pattern once. */
void match_patterns(VynqPatternList *list)
{
    apr_pool_t *pool = vynq_pool_create(vynq_url_global_pool);
    if (!pool)
        return;
    for (const char *text : kUrls) {
        VynqUrl url;
        memset(&url, 0, sizeof url);
        if (vynq_url_parse(text, strlen(text), &url, pool) != 0)
            continue;
        VynqUrl *p = nullptr;
        while (vynq_pattern_list_next(list, p, &p) == 0 && p)
            (void)vynq_pattern_match(&url, p);
    }
    VynqUrl *p = nullptr;
    while (vynq_pattern_list_next(list, p, &p) == 0 && p) {
        char *out = nullptr;
        (void)vynq_pattern_format(pool, p, &out);
    }
    apr_pool_destroy(pool);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = vynq_lib_init() == 0 && atexit([] { vynq_lib_shutdown(); }) == 0;
    if (!ready || size < 2)
        return 0;
    static const uint32_t commands[] = {VYNQ_CMD_QUERY, VYNQ_CMD_INFO, VYNQ_CMD_GETWLIST,
                                        VYNQ_CMD_USL};
    const uint32_t command = commands[data[0] & 3];
    const uint32_t pending = ((data[0] >> 2) & 3) + 1;
    const size_t piece = static_cast<size_t>(data[1]) + 1;
    data += 2;
    size -= 2;

    VynqClient *c = vynq_client_create();
    if (!c)
        return 0;
    if (vynq_server_add(c, "http://127.0.0.1:9/", 19) != 0) {
        vynq_client_destroy(c);
        return 0;
    }
    std::vector<std::string> urls(kUrls, kUrls + pending);
    std::vector<char *> ptrs;
    for (std::string &u : urls)
        ptrs.push_back(&u[0]);
    ptrs.push_back(nullptr);
    VynqCheckCallback cb = {ignore_verdict, nullptr};
    c->query->cb = &cb;
    c->query->pending = command == VYNQ_CMD_QUERY ? pending : 0;
    c->urls = ptrs.data();
    c->command = command;
    c->answer_index = -1;
    if (command == VYNQ_CMD_GETWLIST &&
        vynq_pattern_list_create(vynq_url_global_pool, &c->query->new_list) != 0) {
        vynq_client_destroy(c);
        return 0;
    }

    /* The write function may keep a piece until its line ends; each piece stays alive until
     * the transfer is over, as libcurl's buffer would between calls. */
    std::string body(reinterpret_cast<const char *>(data), size);
    for (size_t at = 0; at < body.size(); at += piece) {
        size_t n = body.size() - at < piece ? body.size() - at : piece;
        if (vynq_url_data_callback(&body[at], 1, n, c) != n)
            break;
    }
    vynq_drop_input(c);
    c->urls = nullptr;
    if (c->query->new_list) {
        match_patterns(c->query->new_list);
        vynq_pattern_list_destroy(&c->query->new_list);
    }
    vynq_client_destroy(c);
    return 0;
}
