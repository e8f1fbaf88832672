/* Test helper: HTTP heads and parsed start lines in owning pointers, built from exact bytes. */
#ifndef TESTS_DAEMON_CORE_HTTP_HEAD_FIXTURE_H
#define TESTS_DAEMON_CORE_HTTP_HEAD_FIXTURE_H

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "daemon/core/http_message.h"

struct HeadDeleter {
    void operator()(HttpHead *h) const { http_head_free(h); }
};
struct LineDeleter {
    void operator()(HttpStartLine *l) const { http_start_line_free(l); }
};
using HeadPtr = std::unique_ptr<HttpHead, HeadDeleter>;
using LinePtr = std::unique_ptr<HttpStartLine, LineDeleter>;

/* A head holding exactly the bytes of text (which may contain zero bytes). The text is
 * copied into a buffer of its own size so that reads past it are caught by the
 * sanitizer build. */
inline HeadPtr make_head(int kind, const std::string &text)
{
    HeadPtr head(http_head_new(kind));
    EXPECT_NE(head, nullptr);
    if (!text.empty()) {
        std::unique_ptr<char[]> exact(new char[text.size()]);
        memcpy(exact.get(), text.data(), text.size());
        EXPECT_EQ(http_head_set(head.get(), exact.get(), text.size()),
                  static_cast<long>(text.size()));
    }
    return head;
}

#endif
