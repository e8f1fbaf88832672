/* Helpers of the daemon's fuzz targets: options loaded from text for the whole run, and a
 * URL parsed from a request target as the HTTP side hands it over. */
#ifndef TESTS_DAEMON_FUZZ_FUZZ_DAEMON_H
#define TESTS_DAEMON_FUZZ_FUZZ_DAEMON_H

#include <stdlib.h>

#include <fstream>
#include <string>

#include "daemon/core/config.h"
#include "daemon/core/http_message.h"
#include "daemon/core/url.h"
#include "daemon/core/util.h"

/* Reports nothing: the options of a fuzz run are the target's own. */
inline int fuzz_quiet(int, int, ...) { return 0; }

/* Writes text as dir/kspalisar.conf and loads it, its errors unreported; the options are
 * freed at exit. True when they loaded. */
inline bool fuzz_load_options(const std::string &dir, const std::string &text)
{
    util_strerror_cache_init();
    std::string conf = dir + "/kspalisar.conf";
    std::ofstream(conf) << text;
    if (config_load(conf.c_str(), fuzz_quiet) != 0)
        return false;
    atexit(config_free);
    return true;
}

/* The URL of "GET <target> HTTP/1.1"; url is NULL when it does not parse. */
struct FuzzUrl {
    HttpHead *head = nullptr;
    HttpStartLine *line = nullptr;
    UrlRecord *url = nullptr;
    explicit FuzzUrl(const std::string &target)
    {
        std::string text = "GET " + target + " HTTP/1.1\r\n\r\n";
        head = http_head_new(HTTP_HEAD_REQUEST);
        if (head == nullptr)
            return;
        http_head_set(head, text.data(), text.size());
        head->complete = 1;
        line = http_start_line_parse(head);
        if (line != nullptr)
            url = http_url_parse(line);
    }
    ~FuzzUrl()
    {
        url_free(url);
        http_start_line_free(line);
        http_head_free(head);
    }
    FuzzUrl(const FuzzUrl &) = delete;
    FuzzUrl &operator=(const FuzzUrl &) = delete;
};

#endif
