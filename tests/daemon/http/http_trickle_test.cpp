/* Tests of trickling a held response to the client through a real session. */
#include "tests/daemon/http_session_harness.h"

#include <unistd.h>

#include "daemon/core/body_store.h"
#include "daemon/http/http_trickle.h"
#include "daemon/progress/progress.h"

using http_test::Session;
using http_test::SessionTest;

namespace {

class TrickleTest : public SessionTest {
protected:
    std::string extra_config() override
    {
        return "KeepAliveMode trickle\nKeepaliveInterval 1\nTrickleDataSize 4096\n"
               "ReserveDataSize 8192\n";
    }
};

/* A pass whose pending bytes exceed HTTP_CHUNK_MAX (a fast origin between two passes)
 * announces no chunk above that size: receivers that count chunks in 32 bits read it
 * right, and the chunk's end comes where it was announced. The held body is a sparse
 * file, so that gigabytes cost nothing. */
TEST_F(TrickleTest, PendingBytesAboveTheChunkLimitGoOutInChunksOfTheLimit)
{
    const uint64_t held = (5ULL << 30) + 8192;
    Session t;
    t.get();
    HttpExchange *ex = t.s->exchange;
    BodyStore *body = ex->response_body;
    std::string start(8192, 'b');
    ASSERT_GE(body_store_append(body, start.data(), start.size(), 0), 0);
    ASSERT_NE(body->temp_file, nullptr) << "the body is held in a file";
    ASSERT_EQ(truncate(body->temp_file, (off_t)held), 0) << strerror(errno);
    body->size = held;

    /* Bytes went out already; the client reads chunks; this pass may release all but
     * the reserve. */
    t.s->client.framing = HTTP_CLIENT_FRAMING_CHUNKED;
    t.s->progress.mode = KEEPALIVE_TRICKLE;
    t.s->progress.trickled_bytes = 1;
    t.s->progress.trickle_interval = 0;
    t.s->progress.trickle_pending = held - 8192;
    t.last = 0;
    ASSERT_EQ(http_trickle(t.s, &t.last), 0);

    EXPECT_EQ(t.client_got(), "7fffffff\r\n" + std::string(4096, 'b'));
    EXPECT_EQ(t.s->client.chunk_left, HTTP_CHUNK_MAX - 4096);

    /* The body file goes back to what was written before the session frees it. */
    ASSERT_EQ(truncate(body->temp_file, (off_t)start.size()), 0);
    body->size = start.size();
}

} // namespace
