/* Tests of the body store (memory up to MemoryCacheSize, then a temporary file) and the HTTP exchange. */
#include "daemon/core/body_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "captured_log.h"
#include "config_fixture.h"
#include "daemon/core/body_dir.h"
#include "daemon/core/config.h"
#include "daemon/core/http_exchange.h"
#include "daemon/core/http_message.h"
#include "daemon/core/util.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;

using test_files::holds_no_data;
using test_files::read_file;

/* n bytes that differ from position to position and include zero bytes. */
std::string pattern(size_t n, unsigned seed = 1)
{
    // The factor 131 is odd, so a run of 256 positions takes on each byte value once, zero
    // included. The (i >> 8) term then shifts the next run by one, so data moved by exactly 256
    // bytes does not compare equal: with seed 1, position 0 holds 17 and position 256 holds 18.
    // Another seed shifts the whole sequence, which tells one body from the next.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 8)) & 0xff);
    return s;
}

// Frees the store when its pointer goes out of scope, also when a failed ASSERT leaves the test
// early. In the tests store.reset() is the pointer's own reset and frees the store, while
// body_store_reset(store.get()) only empties it for another body.
struct StoreDeleter {
    void operator()(BodyStore *s) const { body_store_free(s); }
};
using StorePtr = std::unique_ptr<BodyStore, StoreDeleter>;

/* Reads the rest of the store in pieces of `piece` bytes. */
std::string read_all(BodyStore *store, size_t piece, int keep_open)
{
    std::string out;
    std::vector<char> buf(piece);
    // The bound ends the loop even if the store never reports its end, so such an error shows as
    // wrong content and not as a hanging test. A negative result is recorded as a failure and also
    // ends the loop; what was read up to then is returned.
    for (int guard = 0; guard < 1000000; guard++) {
        // 99 is a marker: a read that returns bytes but does not set the count fails the
        // comparison below, unless it really read 99.
        size_t got = 99;
        int64_t n = body_store_read(store, piece, buf.data(), &got, keep_open);
        EXPECT_GE(n, 0);
        if (n <= 0)
            break;
        EXPECT_EQ(static_cast<size_t>(n), got);
        out.append(buf.data(), got);
    }
    return out;
}

/* Holds the file size limit at `bytes` while alive, so that writes beyond it fail with
 * EFBIG as on a full disk (this works for root too, unlike a read-only directory). */
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        // The default action of SIGXFSZ ends the process. With the signal ignored, a write past
        // the limit returns EFBIG to the store, which is the path under test. The signal stays
        // ignored after this object is gone; only the limit is put back.
        signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        struct rlimit lim = old_;
        // Only the soft limit is lowered. The hard limit stays as it was, so the destructor may
        // raise the soft one again without privileges.
        lim.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &old_); }
    // A copy would put the old limit back when it ends, while the first object still counts on the
    // lowered one.
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    // The limits found at construction, both soft and hard, written back unchanged by the
    // destructor.
    struct rlimit old_;
};

// Gives each test a TemporaryDir of its own and a MemoryCacheSize of 100 bytes, so bodies of a few
// hundred bytes are enough to reach the file path. Stores and file records are locals of the
// tests, so they are gone before TearDown prunes the directories that held their files.
class BodyStoreTest : public ::testing::Test {
protected:
    // The order matters: the temporary directory must exist and be configured before
    // body_dir_of_thread() is asked, since that makes its directory below the configured
    // TemporaryDir. An ASSERT that fails here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(dir_.ok());
        tmp_ = dir_.file("tmp/");
        ASSERT_EQ(mkdir(tmp_.c_str(), 0770), 0);
        std::string conf = dir_.write("kspalisar.conf",
                                      "TemporaryDir " + tmp_ + "\nMemoryCacheSize 100\n");
        ASSERT_EQ(config_load(conf.c_str(), no_errors), 0);
        util_strerror_cache_init();
        set_limit(100);
        /* A store's files go into this thread's directory below TemporaryDir. */
        body_ = body_dir_of_thread() + "/";
        // An empty answer from body_dir_of_thread() would leave body_ as "/" and make the later
        // path checks meaningless, so it stops the test here.
        ASSERT_EQ(body_.rfind(tmp_ + "kspl-dir-", 0), 0u) << body_;
        log_.lines();
    }

    void TearDown() override
    {
        // The configuration goes first, because pruning compares the body directories with the
        // TemporaryDir configured at that moment.
        config_free();
        body_dirs_prune(); /* no TemporaryDir now: every body directory goes */
        util_strerror_cache_free();
    }

    // A store takes the limit over when it is made and again in body_store_reset, so the tests
    // call this before one of the two. The ASSERT returns from this helper only; the calling test
    // goes on with the old limit, marked as failed.
    static void set_limit(uint64_t limit)
    {
        ASSERT_EQ(config_set(CONFIG_MEMORY_CACHE_SIZE, &limit), 1);
    }

    /* The files in the temporary directory and its body directories, as paths
     * relative to it. */
    std::vector<std::string> temp_files() const
    {
        // Directories are left out because a body directory stays while its thread runs, even with
        // no body in it; an empty result therefore means that no body file is left. The search
        // goes down into them, as a store's file lies one level lower than one that
        // body_file_write makes directly in tmp_. Files below another TemporaryDir are not seen.
        std::vector<std::string> names;
        for (const auto &e : fs::recursive_directory_iterator(tmp_)) {
            if (!e.is_directory())
                names.push_back(e.path().string().substr(tmp_.size()));
        }
        return names;
    }

    /* Checks that the store's file is a "kspl_XXXXXX" file of mode 0660 in the
     * thread's body directory holding exactly `content`. */
    void expect_file(const BodyStore *store, const std::string &content) const
    {
        // A std::string must not be built from a null pointer, so a store without a file ends the
        // check here.
        ASSERT_NE(store->temp_file, nullptr);
        std::string path = store->temp_file;
        EXPECT_EQ(path.rfind(body_ + "kspl_", 0), 0u) << path;
        // The length leaves no room for an extension, so this check fits only stores whose object
        // name is null or gives no suffix.
        EXPECT_EQ(path.size(), body_.size() + strlen("kspl_XXXXXX")) << path;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0660u);
        // The file is read through its path and not through the store's stream. What was written
        // must therefore have reached the file even where keep_open left the stream open.
        EXPECT_TRUE(read_file(path) == content) << "file content differs";
        // A body is either in memory or in a file: once it has moved, the store no longer points
        // to data.
        EXPECT_EQ(store->data, nullptr);
    }

    // Declared before dir_, so it is constructed earlier and destroyed later than the directory.
    CapturedLog log_;
    test_files::TempDir dir_{"body_store_test"};
    std::string tmp_;
    // The thread's body directory with a slash at the end, taken once in SetUp. It keeps naming
    // the first directory after a test has changed TemporaryDir.
    std::string body_;
};

TEST_F(BodyStoreTest, MovesToAFileOnlyBeyondMemoryCacheSize)
{
    // The limit itself still fits in memory: 100 bytes stay and 101 move, and it is the total that
    // counts, so 60 + 40 stays while 60 + 41 moves. With limit 0 the first byte goes to a file and
    // a later append finds the body there. The last case holds 600000 bytes below a limit of
    // 1048576, so size alone does not cause a move.
    const struct {
        uint64_t limit;
        size_t first;  /* bytes set */
        size_t second; /* bytes appended afterwards, 0 for none */
        bool in_file;
    } cases[] = {
        {100, 99, 0, false}, {100, 100, 0, false}, {100, 101, 0, true},
        {100, 60, 39, false}, {100, 60, 40, false}, {100, 60, 41, true},
        {100, 100, 1, true},  {0, 1, 0, true},       {0, 1, 1, true},
        {1 << 20, 300000, 300000, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + ", " + std::to_string(c.first) + " + " +
                     std::to_string(c.second));
        set_limit(c.limit);
        StorePtr store(body_store_new(BODY_STORE_RESPONSE));
        ASSERT_TRUE(store);
        EXPECT_EQ(store->memory_limit, c.limit);
        // One pattern is cut into the set and the appended part, so a byte lost, doubled or
        // swapped at the seam changes the comparison.
        std::string data = pattern(c.first + c.second);
        EXPECT_EQ(body_store_set(store.get(), data.data(), c.first, 0),
                  static_cast<int64_t>(c.first));
        if (c.second > 0) {
            EXPECT_EQ(body_store_append(store.get(), data.data() + c.first, c.second, 0),
                      static_cast<int64_t>(c.second));
        }
        EXPECT_EQ(store->size, data.size());
        EXPECT_EQ(body_store_in_file(store.get()), c.in_file ? 1 : 0);
        if (c.in_file) {
            expect_file(store.get(), data);
            EXPECT_EQ(temp_files().size(), 1u);
        } else {
            ASSERT_NE(store->data, nullptr);
            EXPECT_EQ(std::string(store->data, store->size), data);
            EXPECT_TRUE(temp_files().empty());
        }
        EXPECT_TRUE(read_all(store.get(), 7, 0) == data);
        store.reset();
        // Freeing the store has to remove its file; for the memory cases this shows that reading
        // made none either.
        EXPECT_TRUE(temp_files().empty()) << "temporary file left behind";
    }
}

/* A writer fills memory in place: the bytes it commits follow the data, which stays as it
 * was however the memory grows; no room beyond MemoryCacheSize or for a store in a file,
 * where appending takes over. */
TEST_F(BodyStoreTest, RoomInMemoryTakesCommittedBytesBehindTheData)
{
    set_limit(100);
    StorePtr store(body_store_new(BODY_STORE_RESPONSE));
    ASSERT_TRUE(store);
    std::string data = pattern(100);
    // Asking for 30 bytes and committing 20 is allowed: only the commit moves the size, and the
    // next room starts at byte 20, over the 10 bytes not used.
    char *room = body_store_room(store.get(), 30);
    ASSERT_NE(room, nullptr);
    memcpy(room, data.data(), 20);
    body_store_commit(store.get(), 20);
    EXPECT_EQ(store->size, 20u);
    body_store_reserve(store.get(), 1000); /* within the limit only */
    // The 1000 asked for are cut to the limit of 100, and the 20 bytes already there must survive
    // the growth.
    EXPECT_EQ(store->capacity, 100u);
    // The pointer is asked for again because the memory may have moved when it grew. 20 + 80 is
    // exactly the limit and still gets room; one byte more gets null, with the size unchanged.
    room = body_store_room(store.get(), 80);
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(room, store->data + 20);
    memcpy(room, data.data() + 20, 80);
    body_store_commit(store.get(), 80);
    EXPECT_EQ(std::string(store->data, store->size), data);
    EXPECT_EQ(body_store_room(store.get(), 1), nullptr);
    EXPECT_EQ(store->size, 100u);
    EXPECT_TRUE(temp_files().empty());
    EXPECT_TRUE(read_all(store.get(), 7, 0) == data);

    /* Past the limit the data moves into a file, which gives no room. */
    EXPECT_EQ(body_store_append(store.get(), "x", 1, 0), 1);
    expect_file(store.get(), data + "x");
    // A caller that gets null here has to append instead. Reserving for a store in a file must
    // leave the file and its content alone and must not bring memory back, which expect_file
    // checks through the null data pointer.
    EXPECT_EQ(body_store_room(store.get(), 1), nullptr);
    body_store_reserve(store.get(), 10);
    expect_file(store.get(), data + "x");

    /* A reserved empty store appends in place and reads as one set. */
    StorePtr other(body_store_new(BODY_STORE_RESPONSE));
    ASSERT_TRUE(other);
    body_store_reserve(other.get(), 50);
    // Reserving changes the capacity and not the size, so the store still counts as empty. The 40
    // bytes appended next fit into the 50 reserved, so the capacity must not change.
    EXPECT_EQ(other->capacity, 50u);
    EXPECT_EQ(other->size, 0u);
    EXPECT_EQ(body_store_append(other.get(), data.data(), 40, 0), 40);
    EXPECT_EQ(other->capacity, 50u);
    EXPECT_EQ(std::string(other->data, other->size), data.substr(0, 40));
}

TEST_F(BodyStoreTest, ReadsInPiecesUntilTheEnd)
{
    // The 25 bytes stay in memory with limit 100 and go to a file with limit 0, each with and
    // without keep_open.
    const struct {
        uint64_t limit;
        int keep_open;
    } cases[] = {{100, 0}, {100, 1}, {0, 0}, {0, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + " keep_open " +
                     std::to_string(c.keep_open));
        set_limit(c.limit);
        StorePtr store(body_store_new(BODY_STORE_REQUEST));
        std::string data = pattern(25);
        ASSERT_EQ(body_store_set(store.get(), data.data(), data.size(), c.keep_open), 25);
        char buf[10];
        std::string back;
        // A buffer of 10 takes 25 bytes as 10, 10 and 5. The second 0 shows that the end stays the
        // end when a caller asks again, also where the stream was closed in between and has to be
        // opened anew.
        const int64_t expected[] = {10, 10, 5, 0, 0};
        for (int64_t want : expected) {
            size_t got = 99;
            EXPECT_EQ(body_store_read(store.get(), sizeof buf, buf, &got, c.keep_open), want);
            EXPECT_EQ(got, static_cast<size_t>(want));
            back.append(buf, got);
        }
        EXPECT_TRUE(back == data);
        EXPECT_EQ(store->read_offset, 25u);
        // A stream may stay open only where there is a file and the caller asked for it, which is
        // the last of the four cases. In the others an open stream would hold a descriptor that
        // nobody asked to keep.
        EXPECT_EQ(store->stream != nullptr, c.limit == 0 && c.keep_open == 1);
    }
}

TEST_F(BodyStoreTest, ReadersSkipTheHeadThatTheStoreHolds)
{
    const std::string head_text = "HTTP/1.1 200 OK\r\nContent-Length:  60\r\n\r\n"; /* 40 */
    ASSERT_EQ(head_text.size(), 40u);
    const std::string body = pattern(60, 3);
    const struct {
        uint64_t limit;
        bool in_file;
    } cases[] = {{1000, false}, {50, true}, {39, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        set_limit(c.limit);
        HttpHead *head = http_head_new(HTTP_HEAD_RESPONSE);
        ASSERT_NE(head, nullptr);
        ASSERT_EQ(http_head_set(head, head_text.data(), head_text.size()), 40);
        StorePtr store(body_store_new(BODY_STORE_RESPONSE));
        EXPECT_EQ(body_store_set_from_head(head, store.get(), 0), 40);
        // The head is freed before the store is used further, so the store must hold bytes of its
        // own and not point into the head.
        http_head_free(head);
        // Reading starts at this offset, so read_all returns the body alone, while size and file
        // content still count the 40 bytes of the head.
        EXPECT_EQ(store->start_offset, 40u);
        EXPECT_EQ(body_store_append(store.get(), body.data(), body.size(), 0), 60);
        EXPECT_EQ(store->size, 100u);
        EXPECT_EQ(body_store_in_file(store.get()), c.in_file ? 1 : 0);
        if (c.in_file) {
            expect_file(store.get(), head_text + body);
        } else {
            EXPECT_EQ(std::string(store->data, store->size), head_text + body);
        }
        EXPECT_TRUE(read_all(store.get(), 16, 0) == body);
    }
}

// Limit 0 puts the body in a file from the first piece on, so reads and appends use the same file
// in turn. An append has to go to the end although the last read stopped in the middle, and the
// next read has to go on where the last one stopped.
TEST_F(BodyStoreTest, AlternatingWritesAndReadsKeepTheirPlaces)
{
    for (int keep_open = 0; keep_open <= 1; keep_open++) {
        SCOPED_TRACE("keep_open " + std::to_string(keep_open));
        set_limit(0);
        StorePtr store(body_store_new(BODY_STORE_RESPONSE));
        std::string all;
        std::string back;
        for (int round = 0; round < 6; round++) {
            // The pieces have 37, 48, 59, 70, 81 and 92 bytes, 387 together. The six reads in the
            // loop take at most 23 each, so at least 249 bytes are left for read_all.
            std::string piece = pattern(37 + round * 11, round);
            ASSERT_EQ(body_store_append(store.get(), piece.data(), piece.size(), keep_open),
                      static_cast<int64_t>(piece.size()));
            all += piece;
            char buf[23];
            size_t got = 0;
            ASSERT_GE(body_store_read(store.get(), sizeof buf, buf, &got, keep_open), 0);
            back.append(buf, got);
        }
        back += read_all(store.get(), 23, keep_open);
        EXPECT_TRUE(back == all);
        expect_file(store.get(), all);
    }
}

/* The store's file outlives a reset only emptied, and the next body that needs a file
 * gets it under a fresh name; freeing the store removes it. */
TEST_F(BodyStoreTest, ResetEmptiesTheFileForTheNextBodyUnderAFreshName)
{
    set_limit(10);
    StorePtr store(body_store_new(BODY_STORE_RESPONSE));
    // The name is a heap copy because the store owns it and frees it when it is reset or freed. A
    // string literal here would be passed to free().
    store->object_file_name = strdup("setup.exe");
    const std::string first = pattern(5000, 1);
    ASSERT_EQ(body_store_set(store.get(), first.data(), first.size(), 1), 5000);
    const std::string first_name = store->temp_file;
    ASSERT_EQ(body_store_reset(store.get()), 0);
    // The file is still there although the store no longer names it: it is kept as a spare, with
    // its content gone.
    ASSERT_EQ(temp_files().size(), 1u);
    EXPECT_TRUE(holds_no_data(first_name)) << "the last body stays on disk";

    /* Shorter than the last one, appended in pieces and with another extension. */
    store->object_file_name = strdup("notes.txt");
    const std::string second = pattern(300, 2);
    // Five bytes fit the limit of 10 and stay in memory; the 295 that follow make 300 and move the
    // whole body into the kept file. A tail left from the 5000 bytes before would show in the
    // comparison with `second`.
    ASSERT_EQ(body_store_append(store.get(), second.data(), 5, 1), 5);
    ASSERT_EQ(body_store_append(store.get(), second.data() + 5, 295, 0), 295);
    ASSERT_NE(store->temp_file, nullptr);
    const std::string second_name = store->temp_file;
    EXPECT_NE(second_name, first_name);
    EXPECT_FALSE(fs::exists(first_name));
    EXPECT_EQ(second_name.substr(second_name.size() - 4), ".txt");
    EXPECT_TRUE(read_file(second_name) == second);
    EXPECT_EQ(read_all(store.get(), 64, 0), second);
    EXPECT_EQ(temp_files().size(), 1u);

    /* A new body set while the old one is in a file: the old file is emptied. */
    free(store->object_file_name);
    // Without a name the next file gets no extension, which the length check in expect_file needs.
    store->object_file_name = nullptr;
    const std::string third = pattern(400, 3);
    ASSERT_EQ(body_store_set(store.get(), third.data(), third.size(), 1), 400);
    expect_file(store.get(), third);
    EXPECT_TRUE(holds_no_data(second_name));
    // Replacing a body that is in a file writes the new one to a second file, and the emptied old
    // one stays as the spare. That is why there are two here, and one again after the reset.
    EXPECT_EQ(temp_files().size(), 2u);

    /* A new TemporaryDir (a reload): the next body's file is made there and the kept one
     * is removed. */
    ASSERT_EQ(body_store_reset(store.get()), 0); /* one kept file, the other removed */
    EXPECT_EQ(temp_files().size(), 1u);
    const std::string other = dir_.file("other/");
    ASSERT_EQ(mkdir(other.c_str(), 0770), 0);
    ASSERT_EQ(config_set(CONFIG_TEMPORARY_DIR, other.c_str()), 1);
    ASSERT_EQ(body_store_set(store.get(), third.data(), third.size(), 1), 400);
    const std::string moved = store->temp_file;
    EXPECT_EQ(moved.rfind(other + "kspl-dir-", 0), 0u) << moved;
    EXPECT_EQ(moved.substr(moved.rfind('/') + 1, 5), "kspl_") << moved;
    EXPECT_TRUE(read_file(moved) == third);
    // Only the first temporary directory is searched here, so an empty list means that nothing
    // stayed behind there; the new file was checked by its own path.
    EXPECT_TRUE(temp_files().empty()) << "the kept file stayed in the old directory";
    /* The old directory's body directory goes with the reload's pruning. */
    body_dirs_prune();
    EXPECT_TRUE(fs::is_empty(tmp_));

    store.reset();
    EXPECT_TRUE(temp_files().empty()) << "freeing the store leaves files behind";
}

/* A caller that makes a store per message hands the emptied file on to the next one. */
TEST_F(BodyStoreTest, AStorePerMessagePassesTheFileOn)
{
    set_limit(10);
    // The record that carries the file from one store to the next. It starts without a file, so
    // the first message has to make one.
    BodyFile kept = BODY_FILE_INIT;
    std::string last_name;
    for (int message = 0; message < 3; message++) {
        SCOPED_TRACE("message " + std::to_string(message));
        StorePtr store(body_store_new(BODY_STORE_REQUEST));
        body_store_adopt_spare(store.get(), &kept);
        // Adopting moves the file: the record is emptied so that the store and the caller never
        // both own the same path.
        EXPECT_EQ(kept.path, nullptr);
        // The bodies shrink from 2000 to 1500 to 1000 bytes, so a reused file that was not cut to
        // length would still hold the end of the longer body, and expect_file would find it.
        const std::string body = pattern(2000 - 500 * message, message);
        ASSERT_EQ(body_store_set(store.get(), body.data(), body.size(), 0),
                  static_cast<int64_t>(body.size()));
        expect_file(store.get(), body);
        EXPECT_NE(store->temp_file, last_name);
        EXPECT_EQ(temp_files().size(), 1u) << "a file made instead of the one passed on";
        last_name = store->temp_file;
        // The file must be handed back before the store goes out of scope, since freeing a store
        // removes the files it still owns.
        body_store_release_spare(store.get(), &kept);
        ASSERT_NE(kept.path, nullptr);
        EXPECT_EQ(kept.path, last_name);
        EXPECT_TRUE(holds_no_data(kept.path));
    }
    // After the last message no store owns the file, so the caller has to remove it.
    body_file_remove(&kept);
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(BodyStoreTest, ResetEmptiesTheStoreAndForgetsTheObjectName)
{
    set_limit(10);
    StorePtr store(body_store_new(BODY_STORE_RESPONSE));
    store->object_file_name = strdup("setup.exe");
    store->complete = 1;
    std::string data = pattern(50);
    ASSERT_EQ(body_store_set(store.get(), data.data(), data.size(), 1), 50);
    ASSERT_EQ(temp_files().size(), 1u);

    // The limit is raised before the reset, which takes it over. The same 50 bytes that needed a
    // file under limit 10 then stay in memory.
    set_limit(500);
    EXPECT_EQ(body_store_reset(store.get()), 0);
    EXPECT_EQ(store->object_file_name, nullptr);
    EXPECT_EQ(store->temp_file, nullptr);
    EXPECT_EQ(store->stream, nullptr);
    EXPECT_EQ(store->size, 0u);
    EXPECT_EQ(store->complete, 0);
    EXPECT_EQ(store->memory_limit, 500u);
    ASSERT_EQ(body_store_set(store.get(), data.data(), data.size(), 0), 50);
    EXPECT_EQ(body_store_in_file(store.get()), 0);

    /* Setting nothing empties the store and drops the name too. */
    store->object_file_name = strdup("a.zip");
    // Setting zero bytes with a null pointer is a valid call that returns 0, not an error, and it
    // leaves neither data nor a name.
    EXPECT_EQ(body_store_set(store.get(), nullptr, 0, 0), 0);
    EXPECT_EQ(store->size, 0u);
    EXPECT_EQ(store->data, nullptr);
    EXPECT_EQ(store->object_file_name, nullptr);
}

/* The memory of one body serves the next one: each body, set or appended, shorter or
 * longer than the one before, or written in place, reads back as itself alone, and a
 * body that needs more memory than the kept one gets it. */
TEST_F(BodyStoreTest, MemoryOfOneBodyServesTheNextWithNothingOfIt)
{
    set_limit(1000);
    StorePtr store(body_store_new(BODY_STORE_RESPONSE));
    ASSERT_TRUE(store);
    // The sizes go up and down so that a short body follows a long one, where old bytes could
    // show, and a long one follows a short one, where the kept memory is too small. The limit is
    // 1000, so the longest body still just fits in memory.
    const struct {
        const char *name;
        size_t size;
        size_t piece; /* appended in pieces of this size; 0: one set */
        bool room;    /* written in place through body_store_room */
    } bodies[] = {
        {"first", 300, 0, false},      {"shorter", 40, 0, false},
        {"appended", 250, 60, false},  {"longer", 900, 0, false},
        {"in place", 120, 0, true},    {"appended longer", 1000, 90, false},
        {"one byte", 1, 0, false},
    };
    const char *kept = nullptr;
    unsigned seed = 1;
    for (const auto &b : bodies) {
        SCOPED_TRACE(b.name);
        std::string data = pattern(b.size, seed++);
        if (b.room) {
            char *room = body_store_room(store.get(), b.size);
            ASSERT_NE(room, nullptr);
            memcpy(room, data.data(), b.size);
            body_store_commit(store.get(), b.size);
        } else if (b.piece == 0) {
            ASSERT_EQ(body_store_set(store.get(), data.data(), b.size, 0),
                      static_cast<int64_t>(b.size));
        } else {
            for (size_t at = 0; at < b.size; at += b.piece) {
                // The last piece is the rest: 250 bytes in pieces of 60 are four pieces and one of
                // 10.
                size_t n = std::min(b.piece, b.size - at);
                ASSERT_EQ(body_store_append(store.get(), data.data() + at, n, 0),
                          static_cast<int64_t>(n));
            }
        }
        // The first body already needed 300 bytes, so the kept block is never smaller than that
        // and a body up to 300 must land in it. The bodies of 900 and 1000 may get other memory,
        // so their address is not compared.
        if (kept != nullptr && b.size <= 300) {
            EXPECT_EQ(store->data, kept); /* the kept memory, no new one */
        }
        EXPECT_EQ(body_store_in_file(store.get()), 0);
        EXPECT_EQ(store->size, b.size);
        EXPECT_GE(store->capacity, b.size);
        EXPECT_TRUE(read_all(store.get(), 64, 0) == data);
        EXPECT_EQ(body_store_reset(store.get()), 0);
        EXPECT_EQ(store->data, nullptr);
        EXPECT_EQ(store->size, 0u);
        // After a reset the memory is no longer the body's data but waits in spare_data. The
        // address is only compared in the next round, never read or freed here.
        kept = store->spare_data;
        EXPECT_NE(kept, nullptr);
    }
    EXPECT_TRUE(temp_files().empty());
}

/* A write that fails (the file size limit stands in for a full disk) leaves the store
 * exactly as it was and no temporary file behind. */
TEST_F(BodyStoreTest, FailedWriteKeepsTheDataAndLeavesNoFile)
{
    // More than the 65536 bytes allowed below, so the write can get part of the way before it
    // fails. That is the harder case, as bytes already on disk have to be undone.
    const size_t big = 100000;
    const std::string large = pattern(big, 9);
    const struct {
        const char *what;
        size_t before; /* bytes stored before (limit 100: memory up to 100) */
        // The two calls fail differently: a set leaves the old body to be kept beside the failed
        // new one, while an append to a file has already added to the old body's own file.
        bool use_set;  /* the failing call: set (else append) */
    } cases[] = {
        {"append moving memory data to a file", 80, false},
        {"set replacing memory data", 50, true},
        {"set replacing file data", 200, true},
        {"append to file data", 200, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set_limit(100);
        StorePtr store(body_store_new(BODY_STORE_RESPONSE));
        const std::string before = pattern(c.before, 4);
        ASSERT_EQ(body_store_set(store.get(), before.data(), before.size(), 0),
                  static_cast<int64_t>(before.size()));
        const bool was_in_file = body_store_in_file(store.get()) == 1;
        const std::string old_path = was_in_file ? store->temp_file : "";
        log_.lines();
        {
            // The limit holds for this block only, so the append further down can write the same
            // 100000 bytes successfully.
            FileSizeLimit limit(65536);
            int64_t rc = c.use_set ? body_store_set(store.get(), large.data(), large.size(), 0)
                                   : body_store_append(store.get(), large.data(), large.size(), 0);
            EXPECT_EQ(rc, -1);
        }
        std::vector<LoggedLine> lines = log_.lines();
        bool logged = false;
        // This is the C library's text for EFBIG, so the logged error has to name the real cause
        // and not that of a later cleanup call.
        for (const LoggedLine &l : lines)
            logged |= l.level == "ERROR" && l.text.find("File too large") != std::string::npos;
        EXPECT_TRUE(logged) << "no error logged";

        EXPECT_EQ(store->size, before.size());
        EXPECT_EQ(body_store_in_file(store.get()), was_in_file ? 1 : 0);
        if (was_in_file) {
            EXPECT_EQ(std::string(store->temp_file), old_path);
            // For the append to 200 bytes in a file this means that the part written before the
            // failure is cut off again. For the set it means that the old file was not touched.
            expect_file(store.get(), before);
            // One file, the old one: a second file started for the failed set must be gone.
            EXPECT_EQ(temp_files().size(), 1u);
        } else {
            EXPECT_TRUE(temp_files().empty()) << "orphan temporary file";
        }
        EXPECT_TRUE(read_all(store.get(), 64, 0) == before);

        /* Once writing works again the store carries on from where it was. */
        store->read_offset = 0;
        // The read above went to the end, so the offset was set back to read the old and the new
        // bytes together. In the memory cases this append is also the one that finally moves the
        // data into a file.
        ASSERT_EQ(body_store_append(store.get(), large.data(), large.size(), 0),
                  static_cast<int64_t>(big));
        EXPECT_TRUE(read_all(store.get(), 4096, 1) == before + large);
        store.reset();
        EXPECT_TRUE(temp_files().empty());
    }
}

/* Removes a body file when the test ends, whatever happened. */
struct BodyFileHold {
    BodyFile f = BODY_FILE_INIT;
    // A test may have removed the file already; the record then has a null path and the descriptor
    // -1 when this runs again.
    ~BodyFileHold() { body_file_remove(&f); }
};

TEST_F(BodyStoreTest, BodyFileTakesEachBodyUnderAFreshNameAndNothingOfTheLastOne)
{
    BodyFileHold hold;
    BodyFile *f = &hold.f;
    // The empty body still gets a file and a name of its own, and a null extension gives a name
    // without a dot. Here the files lie directly in the directory passed in, not in the thread's
    // body directory.
    const struct {
        std::string content;
        const char *extension;
    } bodies[] = {
        {pattern(5000, 3), "bin"},
        {"short", "txt"},  /* shorter than the first: not a byte of that may stay */
        {pattern(300, 5), nullptr},
        {"", "gz"},
    };
    std::vector<std::string> names;
    for (const auto &b : bodies) {
        SCOPED_TRACE(b.content.size());
        ASSERT_EQ(body_file_write(f, tmp_.c_str(), b.extension, b.content.data(),
                                  b.content.size()),
                  0);
        ASSERT_NE(f->path, nullptr);
        const std::string path = f->path;
        const std::string suffix = b.extension != nullptr ? std::string(".") + b.extension : "";
        EXPECT_EQ(path.rfind(tmp_ + "kspl_", 0), 0u) << path;
        EXPECT_EQ(path.size(), tmp_.size() + strlen("kspl_XXXXXX") + suffix.size()) << path;
        EXPECT_EQ(path.substr(path.size() - suffix.size()), suffix);
        struct stat st;
        // lstat does not follow a symbolic link, so a link to a regular file would fail the next
        // check.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0660u);
        EXPECT_TRUE(read_file(path) == b.content) << "file content differs";
        EXPECT_EQ(temp_files(), std::vector<std::string>{path.substr(tmp_.size())})
            << "one file, renamed from body to body";
        names.push_back(path);
    }
    std::sort(names.begin(), names.end());
    // std::unique only drops equal neighbours, which is why the names are sorted first. It returns
    // the end exactly when there are no duplicates.
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end()) << "a name used twice";

    /* Emptied between bodies, the name kept; removed with its record. */
    const std::string last = f->path;
    body_file_clear(f);
    // The last body was the empty one, so the cleared file reads as empty. A body with content is
    // overwritten with zeros of the same length, as the next test shows.
    EXPECT_EQ(read_file(last), "");
    EXPECT_EQ(std::string(f->path), last);
    body_file_remove(f);
    EXPECT_EQ(f->path, nullptr);
    EXPECT_EQ(f->fd, -1);
    EXPECT_TRUE(temp_files().empty());
}

/* An idle session clears its file at every watch: the zeros are written once per body,
 * not again at each watch (a write and dirty pages per idle connection and second). */
TEST_F(BodyStoreTest, BodyFileIsClearedOncePerBody)
{
    BodyFileHold hold;
    BodyFile *f = &hold.f;
    // Both bodies have 11 bytes, so one string of zeros serves for the comparison in each round.
    const std::string zeros(11, '\0');
    for (const char *body : {"first body!", "next body!!"}) {
        SCOPED_TRACE(body);
        ASSERT_EQ(body_file_write(f, tmp_.c_str(), nullptr, body, strlen(body)), 0);
        // Taken anew in each round because every write gives the file a fresh name.
        const std::string path = f->path;
        body_file_clear(f);
        ASSERT_TRUE(read_file(path) == zeros) << "the body is not overwritten";
        /* A mark written from outside shows whether a later clear writes again. */
        const int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // The mark goes to the first byte through a descriptor of its own, so the record does not
        // learn of it. If either of the two clears below wrote zeros again, the mark would be
        // gone. The second round shows that writing a new body makes the next clear work again.
        ASSERT_EQ(pwrite(fd, "M", 1, 0), 1);
        close(fd);
        body_file_clear(f);
        body_file_clear(f);
        EXPECT_EQ(read_file(path)[0], 'M') << "cleared again without a body in between";
    }
}

TEST_F(BodyStoreTest, FileCarriesTheObjectsExtensionWhenItIsAPlainWord)
{
    // The suffix is what follows the last dot, so a.tar.gz gives .gz. A space, a slash or a
    // semicolon in it drops the suffix altogether; for "dir.d/file" that keeps a path separator
    // out of the file name.
    const struct {
        const char *object;
        const char *suffix;
    } cases[] = {
        {"report.pdf", ".pdf"}, {"a.tar.gz", ".gz"},  {"noextension", ""},
        {"bad.e x", ""},        {"dir.d/file", ""},   {"semi.a;b", ""},
        {nullptr, ""},
    };
    const std::string data = pattern(500);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.object != nullptr ? c.object : "(none)");
        StorePtr store(body_store_new(BODY_STORE_RESPONSE));
        store->object_file_name = c.object != nullptr ? strdup(c.object) : nullptr;
        // The first 50 bytes stay in memory and the next 450 pass the limit of 100, so the name
        // has to be used at the later move and not only in a first set.
        ASSERT_EQ(body_store_append(store.get(), data.data(), 50, 0), 50);
        ASSERT_EQ(body_store_append(store.get(), data.data() + 50, 450, 0), 450);
        ASSERT_NE(store->temp_file, nullptr);
        const std::string path = store->temp_file;
        EXPECT_EQ(path.rfind(body_ + "kspl_", 0), 0u) << path;
        EXPECT_EQ(path.size(), body_.size() + strlen("kspl_XXXXXX") + strlen(c.suffix)) << path;
        EXPECT_EQ(path.substr(path.size() - strlen(c.suffix)), c.suffix);
        EXPECT_TRUE(read_file(path) == data);
        store.reset();
        EXPECT_TRUE(temp_files().empty());
    }
}

TEST_F(BodyStoreTest, BodyFileFollowsTheDirectoryAndFailsCleanly)
{
    BodyFileHold hold;
    BodyFile *f = &hold.f;
    ASSERT_EQ(body_file_write(f, tmp_.c_str(), "a", "one", 3), 0);
    /* A new TemporaryDir (a reload): the file moves there by being made anew. */
    const std::string other = dir_.file("other");
    ASSERT_EQ(mkdir(other.c_str(), 0770), 0);
    // This directory is passed without a slash at the end, unlike tmp_, and the path must still
    // have exactly one between directory and name.
    ASSERT_EQ(body_file_write(f, other.c_str(), "b", "two", 3), 0);
    EXPECT_EQ(std::string(f->path).rfind(other + "/kspl_", 0), 0u) << f->path;
    EXPECT_TRUE(temp_files().empty()) << "the old directory's file is gone";
    EXPECT_EQ(read_file(f->path), "two");

    /* A file removed behind its back is made again. */
    ASSERT_EQ(unlink(f->path), 0);
    ASSERT_EQ(body_file_write(f, tmp_.c_str(), "c", "three", 5), 0);
    EXPECT_EQ(read_file(f->path), "three");

    /* No directory: an error logged, no file and no name left. */
    log_.lines();
    EXPECT_EQ(body_file_write(f, dir_.file("missing").c_str(), "d", "four", 4), -1);
    // The file of the body before is gone as well, so a caller that ignores the error finds no
    // path to an old body.
    EXPECT_EQ(f->path, nullptr);
    EXPECT_TRUE(temp_files().empty());
    bool logged = false;
    for (const LoggedLine &l : log_.lines())
        logged |= l.level == "ERROR" &&
                  l.text.rfind("failed to get temporary file name for HTTP body", 0) == 0;
    EXPECT_TRUE(logged);
}

TEST_F(BodyStoreTest, NoTemporaryDirectoryKeepsTheMemoryData)
{
    StorePtr store(body_store_new(BODY_STORE_REQUEST));
    const std::string before = pattern(90);
    ASSERT_EQ(body_store_set(store.get(), before.data(), before.size(), 0), 90);
    // Setting the option succeeds although the directory does not exist; the failure comes only
    // when a body needs a file.
    ASSERT_EQ(config_set(CONFIG_TEMPORARY_DIR, dir_.file("missing/").c_str()), 1);
    log_.lines();
    const std::string more = pattern(20, 2);
    // 90 + 20 bytes pass the limit of 100, so this append has to move the data into a file and
    // cannot. The 90 bytes in memory must not be given up before the file is complete.
    EXPECT_EQ(body_store_append(store.get(), more.data(), more.size(), 0), -1);
    bool logged = false;
    for (const LoggedLine &l : log_.lines())
        logged |= l.level == "ERROR" &&
                  l.text.rfind("failed to get temporary file name for HTTP body", 0) == 0;
    EXPECT_TRUE(logged);
    EXPECT_EQ(store->size, 90u);
    EXPECT_EQ(body_store_in_file(store.get()), 0);
    EXPECT_TRUE(read_all(store.get(), 50, 0) == before);
    EXPECT_FALSE(fs::exists(dir_.file("missing")));
}

TEST_F(BodyStoreTest, SizesAndOffsetsBeyondFourGibibytes)
{
    const uint64_t gib = 1ull << 30;
    const uint64_t size = 5 * gib;
    // An offset cut to 32 bits would turn 4 GiB + 7 into 7 and read zeros from the hole in the
    // file instead of the marker. The size of 5 GiB would likewise shrink to 1 GiB.
    const uint64_t marker_at = 4 * gib + 7;
    std::string path = tmp_ + "kspl_sparse1";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
    ASSERT_GE(fd, 0);
    // The file is sparse: it has the full length but takes up hardly any disk space, where the
    // file system supports that.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0) << "no room for a sparse file";
    ASSERT_EQ(pwrite(fd, "MARKER", 6, static_cast<off_t>(marker_at)), 6);
    close(fd);

    StorePtr store(body_store_new(BODY_STORE_RESPONSE));
    // With null data and a path the store takes the file as its body, and reading starts at the
    // given offset. Both strings are heap copies because the store becomes their owner.
    ASSERT_EQ(body_store_adopt(store.get(), nullptr, size, marker_at, strdup("big.iso"),
                               strdup(path.c_str())),
              0);
    EXPECT_EQ(store->complete, 1);
    EXPECT_STREQ(store->object_file_name, "big.iso");
    char buf[6];
    size_t got = 0;
    ASSERT_EQ(body_store_read(store.get(), sizeof buf, buf, &got, 0), 6);
    EXPECT_EQ(std::string(buf, 6), "MARKER");
    EXPECT_EQ(store->read_offset, marker_at + 6);

    ASSERT_EQ(body_store_append(store.get(), "tail", 4, 1), 4);
    EXPECT_EQ(store->size, size + 4);
    // Reading is set to the old end. Only the 4 appended bytes follow it, so a buffer of 6 gets 4,
    // and the tail is shown to lie behind the 5 GiB and not at the read position.
    store->read_offset = size;
    ASSERT_EQ(body_store_read(store.get(), sizeof buf, buf, &got, 1), 4);
    EXPECT_EQ(std::string(buf, 4), "tail");
    EXPECT_EQ(util_file_size(path.c_str()), static_cast<int64_t>(size + 4));

    /* A total beyond 2^64 - 1 bytes is refused before anything is written. */
    store->size = UINT64_MAX - 2;
    log_.lines();
    // UINT64_MAX - 2 plus 10 wraps round to 7, which would pass for a small body if the sum were
    // only compared with a limit. The unchanged file length below shows that nothing was written.
    EXPECT_EQ(body_store_append(store.get(), "0123456789", 10, 0), -1);
    EXPECT_EQ(store->size, UINT64_MAX - 2);
    bool logged = false;
    for (const LoggedLine &l : log_.lines())
        logged |= l.level == "ERROR" && l.text == "file size limit exceeded (file too large)";
    EXPECT_TRUE(logged);
    EXPECT_EQ(util_file_size(path.c_str()), static_cast<int64_t>(size + 4));
    // The size goes back to the real one before the store is freed.
    store->size = size + 4;

    store.reset();
    EXPECT_FALSE(fs::exists(path)) << "the adopted file is the store's to delete";
}

TEST_F(BodyStoreTest, AdoptTakesOverMemoryDataAndFreeingDeletesFiles)
{
    StorePtr store(body_store_new(BODY_STORE_RESPONSE));
    const std::string old = pattern(500);
    ASSERT_EQ(body_store_set(store.get(), old.data(), old.size(), 1), 500);
    ASSERT_EQ(temp_files().size(), 1u);

    // The block comes from malloc because the store takes it over and frees it later; the test
    // must not free it.
    char *data = static_cast<char *>(malloc(30));
    memcpy(data, "0123456789abcdefghijABCDEFGHIJ", 30);
    // Of the 30 bytes the first 10 count as read already, so reading returns the 20 from
    // "abcdefghij" on. The store had a body in a file before, which has to be emptied although the
    // new one is in memory.
    ASSERT_EQ(body_store_adopt(store.get(), data, 30, 10, nullptr, nullptr), 0);
    for (const std::string &name : temp_files())
        EXPECT_TRUE(holds_no_data(tmp_ + name)) << "old body of the store still on disk";
    EXPECT_EQ(store->complete, 1);
    EXPECT_EQ(read_all(store.get(), 8, 0), "abcdefghijABCDEFGHIJ");
    store.reset();
    EXPECT_TRUE(temp_files().empty()) << "freeing the store leaves files behind";
}

TEST_F(BodyStoreTest, DumpShowsTheEndsOfLongDataAndAllOfShortData)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    /* Traces go to "./tmp/debug_<thread>.log"; here ./tmp is the temporary directory. */
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);

    // Both bodies have to stay in memory, as the expected text says "filed: 0".
    set_limit(1000);
    StorePtr shortone(body_store_new(BODY_STORE_RESPONSE));
    ASSERT_EQ(body_store_set(shortone.get(), "short body", 10, 0), 10);
    std::string long_data(300, 'm');
    // The first 123 bytes are A, the last 127 are Z, and 50 bytes of m remain between them. Since
    // the expected text has line breaks right before and after each run, one byte more or less at
    // either end fails the check.
    long_data.replace(0, 123, std::string(123, 'A'));
    long_data.replace(300 - 127, 127, std::string(127, 'Z'));
    StorePtr longone(body_store_new(BODY_STORE_RESPONSE));
    ASSERT_EQ(body_store_set(longone.get(), long_data.data(), long_data.size(), 0), 300);
    body_store_dump(shortone.get());
    body_store_dump(longone.get());

    std::string trace;
    for (const auto &e : fs::directory_iterator(tmp_)) {
        if (e.path().filename().string().rfind("debug_", 0) == 0)
            trace += read_file(e.path().string());
    }
    // The working directory belongs to the whole process, so it is put back before the text is
    // checked; other tests may use relative paths.
    EXPECT_EQ(chdir(cwd), 0);

    EXPECT_NE(trace.find("\tsize: 10\n\tfiled: 0\n\tcomp: 0\n\tdata:\nshort body\n*****\n"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("\tsize: 300\n\tfiled: 0\n\tcomp: 0\n\tdata:\n" + std::string(123, 'A') +
                         "\n...\n" + std::string(127, 'Z') + "\n*****\n"),
              std::string::npos)
        << trace;
}

TEST_F(BodyStoreTest, ExchangeHoldsBothSidesAndFreesThem)
{
    HttpExchange *x = http_exchange_new();
    ASSERT_NE(x, nullptr);
    ASSERT_NE(x->request_head, nullptr);
    ASSERT_NE(x->response_head, nullptr);
    ASSERT_NE(x->request_body, nullptr);
    ASSERT_NE(x->response_body, nullptr);
    EXPECT_EQ(x->request_head->kind, HTTP_HEAD_REQUEST);
    EXPECT_EQ(x->response_head->kind, HTTP_HEAD_RESPONSE);
    EXPECT_EQ(x->request_body->kind, BODY_STORE_REQUEST);
    EXPECT_EQ(x->response_body->kind, BODY_STORE_RESPONSE);
    EXPECT_EQ(x->request_line, nullptr);
    EXPECT_EQ(x->response_line, nullptr);
    EXPECT_EQ(x->forwarded_for, nullptr);
    EXPECT_EQ(x->user_agent, nullptr);

    /* Bodies in files, a parsed request line, the strings: all freed, files deleted. */
    const std::string data = pattern(400);
    // 400 bytes pass the limit of 100, so each side gets its own file. The request body keeps its
    // stream open and the response body does not, so freeing has to cope with both.
    ASSERT_EQ(body_store_set(x->request_body, data.data(), data.size(), 1), 400);
    ASSERT_EQ(body_store_set(x->response_body, data.data(), data.size(), 0), 400);
    EXPECT_EQ(temp_files().size(), 2u);
    const char req[] = "GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\n\r\n";
    // The terminating zero of the array is not part of the request, hence the - 1. The head has to
    // be set before the start line is parsed from it.
    ASSERT_GT(http_head_set(x->request_head, req, sizeof req - 1), 0);
    x->request_line = http_start_line_parse(x->request_head);
    ASSERT_NE(x->request_line, nullptr);
    // Heap copies again, because http_exchange_free frees these strings along with the parsed
    // line, the heads and the bodies.
    x->forwarded_for = strdup("10.0.0.1");
    x->user_agent = strdup("test/1.0");
    http_exchange_free(x);
    EXPECT_TRUE(temp_files().empty());

    // Freeing null is allowed, so a caller need not test whether http_exchange_new succeeded
    // before it cleans up.
    http_exchange_free(nullptr);
}

} // namespace
