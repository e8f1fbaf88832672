/* Tests of the hex-digit trie map, the host cache kept in it and the CRC-32 texts that make its keys. */
#include "daemon/core/hexmap.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "daemon/core/crc.h"
#include "daemon/dns/host_cache.h"

namespace {

// A refusal has two parts here, a NULL result and an untouched buffer. The buffer is filled with
// 'x' before each call, so a first byte that is still 'x' shows that crc32_hex checked its
// arguments before writing. The smallest size it takes is 9, eight hex digits and the terminator.
TEST(Crc32Hex, DigestsAndBufferSizes)
{
    // size is what crc32_hex is told, not what buf holds: buf has 64 bytes in each round, so the
    // row with size 8 tests the refusal without any risk of an overrun.
    const struct {
        const char *text;
        size_t size;
        const char *expected; /* NULL: no result */
    } cases[] = {
        {"", 9, "00000000"},
        {"123456789", 9, "cbf43926"},
        {"The quick brown fox jumps over the lazy dog", 64, "414fa339"},
        {"123456789", 8, nullptr},
        {nullptr, 9, nullptr},
    };
    for (const auto &c : cases) {
        char buf[64];
        memset(buf, 'x', sizeof buf);
        char *r = crc32_hex(c.text, buf, c.size);
        if (c.expected == nullptr) {
            EXPECT_EQ(r, nullptr) << c.size;
            EXPECT_EQ(buf[0], 'x') << "nothing written";
        } else {
            ASSERT_EQ(r, buf);
            EXPECT_STREQ(buf, c.expected) << c.text;
        }
    }
    char buf[9];
    EXPECT_EQ(crc32_hex("abc", nullptr, 9), nullptr);
    EXPECT_STREQ(crc32_hex("123456789", buf, sizeof buf), "cbf43926") << "exactly 9 bytes";
}

// Each test gets its own map with a fresh root. TearDown also runs after a test that has freed the
// map itself, so hexmap_free must bear being called twice on the same map.
class HexMapTest : public ::testing::Test {
protected:
    HexMap map{};
    void SetUp() override { ASSERT_EQ(hexmap_init(&map), 0); }
    void TearDown() override { hexmap_free(&map); }

    // An absent key comes back as "<absent>", which keeps it apart from a key whose value is
    // empty. Values of 256 bytes or more would be cut here.
    std::string get(const char *key)
    {
        char buf[256];
        return hexmap_lookup(&map, key, buf, sizeof buf) ? std::string(buf) : "<absent>";
    }
};

TEST_F(HexMapTest, InsertLookupRemoveAndRefusals)
{
    // The rows run in order on one map, so the second "abcd1" meets the first. It returns 1
    // although its value is dropped: a result of 1 says that the key is in the map, not that this
    // value was stored.
    const struct {
        const char *key;
        const char *value;
        int rc;
    } inserts[] = {
        {"abcd1", "one", 1},     {"abcd0", "zero", 1}, {"abcd2", nullptr, 0},
        {"", "empty key", 0},    {nullptr, "x", 0},    {"abcd1", "again", 1},
        {"zz!?", "non-hex", 1},  {"ABCD1", "upper", 1}, {"a", "short", 1},
    };
    for (const auto &c : inserts)
        EXPECT_EQ(hexmap_insert(&map, c.key, c.value), c.rc) << (c.key ? c.key : "NULL");
    // Six of the rows return 1, but one of them repeats "abcd1", which leaves five entries.
    EXPECT_EQ(hexmap_count(&map), 5);
    EXPECT_EQ(get("abcd1"), "one") << "an existing key keeps its value";
    EXPECT_EQ(get("abcd0"), "zero");
    EXPECT_EQ(get("ABCD1"), "upper") << "keys compare with letter case";
    EXPECT_EQ(get("zz!?"), "non-hex");
    EXPECT_EQ(get("a"), "short");
    // Only four levels are used, so "abcd", "abcd3" and the stored "abcd0" and "abcd1" all lead to
    // the same node. A lookup that stopped at the node without comparing the whole key would find
    // something here.
    EXPECT_EQ(get("abcd"), "<absent>");
    EXPECT_EQ(get("abcd3"), "<absent>");
    EXPECT_EQ(get(""), "<absent>");

    char small[4] = "xyz";
    EXPECT_EQ(hexmap_lookup(&map, "abcd0", small, sizeof small), 1);
    EXPECT_STREQ(small, "zer") << "cut to size - 1";
    EXPECT_EQ(hexmap_lookup(&map, "abcd0", small, 0), 0);
    EXPECT_EQ(hexmap_lookup(&map, "abcd0", nullptr, 8), 0);
    // small still holds "zer" from the lookup above, so the empty text checked next must have been
    // written by the failed lookup.
    EXPECT_EQ(hexmap_lookup(&map, "nope", small, sizeof small), 0);
    EXPECT_STREQ(small, "") << "absent leaves an empty text";

    EXPECT_EQ(hexmap_remove(&map, "abcd1"), 1);
    EXPECT_EQ(hexmap_remove(&map, "abcd1"), 0);
    EXPECT_EQ(hexmap_remove(&map, "qqqqq"), 0);
    EXPECT_EQ(hexmap_count(&map), 4);
    // "abcd0" shared its node with the removed "abcd1"; unlinking one entry must leave the rest of
    // the list in place.
    EXPECT_EQ(get("abcd0"), "zero");

    hexmap_clear(&map);
    EXPECT_EQ(hexmap_count(&map), 0);
    EXPECT_EQ(get("abcd0"), "<absent>");
    // hexmap_clear drops the entries and leaves a usable map, while after hexmap_free an insert is
    // refused until hexmap_init gives the map a root again.
    EXPECT_EQ(hexmap_insert(&map, "abcd0", "after clear"), 1) << "the root stays";
    hexmap_free(&map);
    EXPECT_EQ(hexmap_insert(&map, "abcd0", "after free"), 0) << "no root";
    EXPECT_EQ(hexmap_count(&map), 0);
}

/* The node a key's digits lead to, walking the trie by hand. */
const HexMapNode *node_at(const HexMap &map, const std::string &digits)
{
    // The root is an array of slots and not a node, so each round picks a slot and then goes on
    // with that node's children. digits holds the values 0 to 15, not the letters '0' to 'f'. No
    // digits at all give NULL.
    HexMapNode *const *slots = map.root;
    const HexMapNode *node = nullptr;
    for (char d : digits) {
        if (slots == nullptr)
            return nullptr;
        node = slots[static_cast<unsigned char>(d)];
        if (node == nullptr)
            return nullptr;
        slots = node->children;
    }
    return node;
}

// A key takes one level per character up to the fourth; whatever follows is told apart only in the
// list of the fourth node. The longer keys with digit 0 go in as zzz, aaa and bare, so a sorted
// list cannot come from the order of insertion.
TEST_F(HexMapTest, ShortKeysUseAsManyLevelsAsCharactersAndListsStaySorted)
{
    ASSERT_EQ(hexmap_insert(&map, "b", "1"), 1);
    ASSERT_EQ(hexmap_insert(&map, "b7", "2"), 1);
    ASSERT_EQ(hexmap_insert(&map, "b7f", "3"), 1);
    /* 'g' is 103, digit 7; 'F' and 'f' both 15: these four share one path. */
    for (const char *k : {"b7fz", "bgFz", "b7f0zzz", "b7f0aaa", "b7f0"})
        ASSERT_EQ(hexmap_insert(&map, k, k), 1);

    const HexMapNode *one = node_at(map, {11});
    ASSERT_NE(one, nullptr);
    ASSERT_NE(one->entries, nullptr);
    EXPECT_STREQ(one->entries->key, "b");
    EXPECT_EQ(one->entries->next, nullptr);
    const HexMapNode *two = node_at(map, {11, 7});
    ASSERT_NE(two, nullptr);
    EXPECT_STREQ(two->entries->key, "b7");
    const HexMapNode *three = node_at(map, {11, 7, 15});
    ASSERT_NE(three, nullptr);
    EXPECT_STREQ(three->entries->key, "b7f");
    EXPECT_EQ(three->entries->next, nullptr);

    // A character that is no hex digit counts by its code modulo 16: 'z' is 122, which gives 10,
    // just as 'g' gives 7. So "b7fz" and "bgFz" meet in this node, and '7' sorts before 'g'.
    const HexMapNode *four = node_at(map, {11, 7, 15, 10});
    ASSERT_NE(four, nullptr);
    std::string order;
    for (const HexMapEntry *e = four->entries; e != nullptr; e = e->next)
        order += std::string(e->key) + " ";
    EXPECT_EQ(order, "b7fz bgFz ");
    const HexMapNode *four0 = node_at(map, {11, 7, 15, 0});
    ASSERT_NE(four0, nullptr);
    order.clear();
    for (const HexMapEntry *e = four0->entries; e != nullptr; e = e->next)
        order += std::string(e->key) + " ";
    EXPECT_EQ(order, "b7f0 b7f0aaa b7f0zzz ") << "sorted by byte order";
    EXPECT_EQ(get("bgFz"), "bgFz");
    EXPECT_EQ(hexmap_count(&map), 8);
}

// The cache functions take no handle, so all tests work on one cache of the process. The init and
// free around each test keep its entries from the next one.
class HostCacheTest : public ::testing::Test {
protected:
    void SetUp() override { host_cache_init(); }
    void TearDown() override { host_cache_free(); }

    static std::string get(const std::string &name, time_t *stored = nullptr, size_t size = 512)
    {
        std::string buf(size, 'x');
        time_t t = 0;
        int rc = host_cache_lookup(name.c_str(), &t, &buf[0], size);
        if (stored != nullptr)
            *stored = t;
        if (rc != 1)
            return "<" + std::to_string(rc) + ">";
        // c_str() ends the result at the terminator the lookup wrote and drops the 'x' filling
        // behind it.
        return buf.c_str();
    }
};

TEST_F(HostCacheTest, KeysCarryTheCrcPrefix)
{
    char *key = host_cache_key("www.example.test");
    ASSERT_NE(key, nullptr);
    char crc[9];
    crc32_hex("www.example.test", crc, sizeof crc);
    EXPECT_EQ(std::string(key), std::string(crc, 4) + "www.example.test");
    free(key);
    EXPECT_EQ(host_cache_key(nullptr), nullptr);
}

TEST_F(HostCacheTest, StoreReplaceCaseEmptyAndShortBuffers)
{
    EXPECT_EQ(host_cache_store("origin.test", 1000, "10.0.0.1 "), 0);
    EXPECT_EQ(host_cache_store("origin.test", 2000, "10.0.0.2 10.0.0.3 "), 0);
    EXPECT_EQ(host_cache_count(), 1) << "replaced, not duplicated";
    time_t stored = 0;
    EXPECT_EQ(get("origin.test", &stored), "10.0.0.2 10.0.0.3 ");
    EXPECT_EQ(stored, 2000);

    EXPECT_EQ(host_cache_store("Origin.Test", 3000, "10.9.9.9 "), 0);
    EXPECT_EQ(host_cache_count(), 2) << "names differing in case are separate";
    EXPECT_EQ(get("Origin.Test"), "10.9.9.9 ");
    EXPECT_EQ(get("origin.test"), "10.0.0.2 10.0.0.3 ");

    EXPECT_EQ(host_cache_store("noaddress.test", 4000, ""), 0);
    EXPECT_EQ(get("noaddress.test", &stored), "") << "an empty address text is found";
    EXPECT_EQ(stored, 4000);

    EXPECT_EQ(get("origin.test", nullptr, 6), "10.0.") << "cut to size - 1";
    EXPECT_EQ(get("absent.test"), "<0>");
    EXPECT_EQ(host_cache_lookup(nullptr, &stored, nullptr, 0), -1);
    EXPECT_EQ(host_cache_store(nullptr, 1, "10.0.0.1 "), -1);

    // The results differ from those of hexmap_remove: 0 for a removed name and -1 for an absent
    // one, where the map gives 1 and 0.
    EXPECT_EQ(host_cache_remove("origin.test"), 0);
    EXPECT_EQ(host_cache_remove("origin.test"), -1);
    EXPECT_EQ(get("origin.test"), "<0>");
    host_cache_clear();
    EXPECT_EQ(host_cache_count(), 0);
}

TEST_F(HostCacheTest, ReachingTheLimitEmptiesTheCache)
{
    for (int i = 0; i < HOST_CACHE_LIMIT; i++)
        ASSERT_EQ(host_cache_store(("h" + std::to_string(i) + ".test").c_str(), i, "10.0.0.1 "), 0);
    EXPECT_EQ(host_cache_count(), HOST_CACHE_LIMIT);
    // The cache is full at this point. Replacing a held name must not count as growth, or this
    // call would throw away all the other names.
    EXPECT_EQ(host_cache_store("h17.test", 99, "10.0.0.2 "), 0);
    EXPECT_EQ(host_cache_count(), HOST_CACHE_LIMIT) << "a name already held is replaced";
    EXPECT_EQ(get("h17.test"), "10.0.0.2 ");
    // A new name at the limit empties the whole cache first and is then stored, so it is the only
    // entry left; no single old entry is picked to make room.
    EXPECT_EQ(host_cache_store("new.test", 1, "10.0.0.3 "), 0);
    EXPECT_EQ(host_cache_count(), 1);
    EXPECT_EQ(get("new.test"), "10.0.0.3 ");
    EXPECT_EQ(get("h17.test"), "<0>");
}

} // namespace
