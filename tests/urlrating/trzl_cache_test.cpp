/* URL splitting, cache keys and depth, the slot store, the category rules of the result
 * cache and the reading of a batch answer. */
#include <gtest/gtest.h>

#include <string>

#include "tests/urlrating/trzl_test_util.h"

using namespace trzl;

namespace {

std::string part(const char *p, int len) { return len < 0 ? "<none>" : std::string(p, (size_t)len); }

// k is the number of path segments to append to the host, 0 giving the host alone. The text is
// built from the returned length, so nothing here depends on a terminator in out.
std::string key(const char *url, int k) {
    TRZLUrlParts parts;
    spliturl(url, &parts);
    char out[URL_WORK + 2];
    int n = urlkey(&parts, k, out);
    return std::string(out, (size_t)n);
}

// Category c is bit c % 8 of byte c / 8, so category 9 sets 0x02 in byte 1. Bytes 14 and 15 hold
// the depth mask in the machine's byte order and are overwritten last, so cats must stay below
// 112.
TRZLCategorySet value(std::vector<int> cats, unsigned mask) {
    TRZLCategorySet v{};
    for (int c : cats) v.bytes[c / 8] |= (unsigned char)(1 << (c % 8));
    uint16_t m = (uint16_t)mask;
    memcpy(v.bytes + 14, &m, 2);
    return v;
}

// The cache lives in the global g, so each test gets a fresh one of 30 slots and releases it;
// entries would otherwise leak into the next test.
class TrzlCache : public ::testing::Test {
protected:
    void SetUp() override { cachecreate(30); }
    void TearDown() override { cacherelease(); }
    // Fills the slot directly, without the answer parsing and depth rules of cachestore, so a test
    // can set up exactly the keys it wants.
    void put(const std::string &k, const TRZLCategorySet &v) {
        cacheinsert(k.c_str(), (int)k.size())->value = v;
    }
    /* Lookup result as categories, or {-1} for a miss. */
    std::vector<int> lookup(const char *url) {
        TRZLCategorySet set{};
        // An empty vector already means a hit without categories, so a miss needs a marker of its
        // own.
        if (!cachelookup(url, &set)) return {-1};
        return categories_of(set);
    }
};

}  // namespace

TEST(TrzlUrl, Split) {
    const struct {
        const char *url, *scheme, *sub, *domain;
        std::vector<std::string> segs;
    } cases[] = {
        {"http://a.b.c:8080/x/y/z.html?q=1", "http", "a", "b.c:8080", {"x", "y", "z.html"}},
        {"b.c", "<none>", "<none>", "b.c", {}},
        {"http://b.c/", "http", "<none>", "b.c", {}},
        {"http://h.d/x//y/", "http", "<none>", "h.d", {"x", "", "y"}},
        {"h.d/x/y?z/w", "<none>", "<none>", "h.d", {"x", "y"}},
        {"10.1.2.3/p", "<none>", "10.1", "2.3", {"p"}},
        {"http://a.b.c?x=/y", "http", "a", "b.c", {}}, /* "?" behind the host ends it */
        {"http:///x", "http", "<none>", "", {"x"}},
    };
    for (const auto &c : cases) {
        TRZLUrlParts p;
        spliturl(c.url, &p);
        EXPECT_EQ(part(p.scheme, p.scheme_len), c.scheme) << c.url;
        EXPECT_EQ(part(p.subdomain, p.subdomain_len), c.sub) << c.url;
        EXPECT_EQ(part(p.domain, p.domain_len), c.domain) << c.url;
        std::vector<std::string> segs;
        for (int i = 0; i < p.segment_count; i++) segs.push_back(part(p.segments[i], p.segment_len[i]));
        EXPECT_EQ(segs, c.segs) << c.url;
    }
}

TEST(TrzlUrl, KeysAndDepth) {
    EXPECT_EQ(key("http://a.b.c:8080/x/y/z.html?q=1", 0), "a.b.c:8080");
    EXPECT_EQ(key("http://a.b.c:8080/x/y/z.html?q=1", 2), "a.b.c:8080/x/y");
    // A k beyond the path is no error: the key ends with the third and last segment.
    EXPECT_EQ(key("http://a.b.c:8080/x/y/z.html?q=1", 9), "a.b.c:8080/x/y/z.html");
    EXPECT_EQ(key("10.1.2.3", 0), "10.1.2.3");
    std::string deep = "http://h.d";
    for (int i = 0; i < 20; i++) deep += "/s" + std::to_string(i);
    std::string k16 = key(deep.c_str(), 16);
    // The URL has 20 segments counted from s0, so a key of 16 ends with s15.
    EXPECT_EQ(k16.substr(k16.rfind('/')), "/s15");

    // Bit n of the mask stands for depth n + 1, and the deepest one that the path can reach wins.
    // 0x0005 offers depths 1 and 3; "h.d/a/b" has two segments, so the result is 1. With no
    // reachable bit the depth is 0, the host itself.
    const struct { unsigned mask; const char *url; int depth; } cases[] = {
        {0x0000, "h.d/a/b/c", 0}, {0x0002, "h.d/a/b/c", 2}, {0x0002, "h.d/a", 0},
        {0x0005, "h.d/a/b", 1},   {0xFFFF, "h.d/a/b/c", 3}, {0x0004, "h.d/a/b/c/d", 3},
    };
    for (const auto &c : cases) {
        TRZLUrlParts p;
        spliturl(c.url, &p);
        TRZLCategorySet v = value({}, c.mask);
        EXPECT_EQ(urldepth(&v, &p), c.depth) << c.url << " " << c.mask;
    }
}

TEST_F(TrzlCache, StoreRingAndClear) {
    // The fixture's 30 slots would not wrap here; with three, the fourth insert has to reuse the
    // oldest.
    cacherelease();
    cachecreate(3);
    put("k0", value({1}, 0));
    put("k1", value({2}, 0));
    put("k2", value({3}, 0));
    EXPECT_EQ(categories_of(cachefind("k0", 2)->value), std::vector<int>{1});
    put("k3", value({4}, 0)); /* reuses slot 0 */
    EXPECT_EQ(cachefind("k0", 2), nullptr);
    EXPECT_EQ(cachefind("k3", 2), &g.cache.slots[0]);
    /* The same key twice: the newer is found, and stays when the older slot is reused. */
    cacheclear();
    put("dup", value({8}, 0));  /* slot 0 */
    put("k5", value({5}, 0));   /* slot 1 */
    put("dup", value({9}, 0));  /* slot 2 */
    EXPECT_EQ(categories_of(cachefind("dup", 3)->value), std::vector<int>{9});
    put("k6", value({6}, 0));   /* reuses slot 0, the older "dup" */
    ASSERT_NE(cachefind("dup", 3), nullptr);
    EXPECT_EQ(categories_of(cachefind("dup", 3)->value), std::vector<int>{9});
    cacheclear();
    EXPECT_EQ(cachefind("dup", 3), nullptr);
    // Clearing also rewinds the cursor: after "k6" went into slot 0 the next insert would
    // otherwise have taken slot 1.
    EXPECT_EQ(cacheinsert("n", 1), &g.cache.slots[0]);
}

TEST_F(TrzlCache, LookupByDepth) {
    // With mask 0 the depth is 0 for any path, so the host's value answers for the whole site.
    put("h.d", value({7}, 0));
    EXPECT_EQ(lookup("http://h.d/any/path"), std::vector<int>{7});
    put("g.d", value({1}, 0x0002));
    put("g.d/a/b", value({2}, 0));
    // Mask 0x0002 on the host leads to depth 2, so the key looked up is "g.d/a/b".
    EXPECT_EQ(lookup("http://g.d/a/b/c"), std::vector<int>{2});
    // One segment cannot reach depth 2, so the depth falls to 0 and the host's own value applies.
    EXPECT_EQ(lookup("http://g.d/a"), std::vector<int>{1});
    // The mask asks for "g.d/x/y", which is not cached. That is a miss, with no fallback to the
    // host's value, since the host has announced more specific ratings.
    EXPECT_EQ(lookup("http://g.d/x/y/z"), std::vector<int>{-1});
    EXPECT_EQ(lookup("http://other.d/"), std::vector<int>{-1});
}

TEST_F(TrzlCache, StoreAnswerSections) {
    TRZLCategorySet set{};
    /* Depth mask 2, levels 1 and 2 given: the deepest level answers. */
    std::string s1 = entry(0, {1}, 0x0002) + entry(1, {2}) + entry(2, {3});
    cachestore("http://s.d/a/b/c", s1.c_str(), &set);
    EXPECT_EQ(categories_of(set), std::vector<int>{3});
    // The value was stored under the key cut to depth 2, "s.d/a/b", so other pages below that
    // folder share it.
    EXPECT_EQ(lookup("http://s.d/a/b/other"), std::vector<int>{3});
    EXPECT_EQ(lookup("http://s.d/a"), std::vector<int>{1});
    /* Depth 2 with only level 1 given: key(2) holds the level-1 value. */
    std::string s2 = entry(0, {1}, 0x0002) + entry(1, {4});
    cachestore("http://t.d/a/b/c", s2.c_str(), &set);
    EXPECT_EQ(categories_of(set), std::vector<int>{4});
    // A later lookup goes straight to the key of depth 2, so the value has to be stored there even
    // though the answer gave it for level 1.
    ASSERT_NE(cachefind("t.d/a/b", 7), nullptr);
    /* Storing a host again replaces its key(0) value in place. */
    int cursor_before = (int)(g.cache.cursor - g.cache.slots);
    std::string s3 = entry(0, {8});
    cachestore("http://u.d/", s3.c_str(), &set);
    cachestore("http://u.d/", entry(0, {9}).c_str(), &set);
    // Two stores moved the cursor by one slot: the second found the existing host entry and did
    // not use up another.
    EXPECT_EQ((int)(g.cache.cursor - g.cache.slots), cursor_before + 1);
    EXPECT_EQ(lookup("http://u.d/z"), std::vector<int>{9});
    /* An empty host is answered but never cached. */
    cachestore("http:///x", entry(0, {6}).c_str(), &set);
    EXPECT_EQ(categories_of(set), std::vector<int>{6});
    // An entry under the empty key would answer for every URL without a host.
    EXPECT_EQ(cachefind("", 0), nullptr);
    EXPECT_EQ(lookup("http:///x"), std::vector<int>{-1});
}

// With no slots there is nowhere to keep a value, yet the caller's set must still be filled from
// the answer itself.
TEST(TrzlCacheNone, SizeZeroMissesButStillAnswers) {
    cachecreate(0);
    TRZLCategorySet set{};
    cachestore("http://h.d/", entry(0, {3}).c_str(), &set);
    EXPECT_EQ(categories_of(set), std::vector<int>{3});
    EXPECT_EQ(cachelookup("http://h.d/", &set), 0);
    cacherelease();
}

TEST(TrzlAnswer, LevelValues) {
    TRZLCategorySet v;
    // The attribute is 32 hex digits for 16 bytes, highest byte first: the leading four digits are
    // the depth mask in bytes 15 and 14, the last two are byte 0.
    std::string mask2 = "<u l=\"0\" a=\"0002" + std::string(28, '0') + "\"/>";
    ASSERT_EQ(levelvalue(mask2.c_str(), 0, &v), 1);
    EXPECT_EQ(depthmask(&v), 2);
    EXPECT_TRUE(categories_of(v).empty());
    std::string maskff = "<u l=\"0\" a=\"FFFF" + std::string(28, '0') + "\"/>";
    levelvalue(maskff.c_str(), 0, &v);
    EXPECT_EQ(depthmask(&v), 0xFFFF);
    std::string d30 = "<u l=\"0\" a=\"" + std::string(30, 'F') + "\"/>";
    levelvalue(d30.c_str(), 0, &v);
    // 30 digits are too few. v still held the 0xFFFF mask from the call before, so all zeros shows
    // that it was cleared.
    EXPECT_EQ(tohex(v.bytes, 16), std::string(32, '0'));
    std::string d31 = "<u l=\"0\" a=\"" + std::string(31, '1') + "\"/>";
    levelvalue(d31.c_str(), 0, &v);
    // 31 digits are accepted and the missing last one counts as 0, so byte 0 is 0x10 instead of
    // 0x11.
    EXPECT_EQ(v.bytes[0], 0x10);
    // The text has an entry for level 0 but none for level 1, which is reported as 0.
    EXPECT_EQ(levelvalue(mask2.c_str(), 1, &v), 0);
}

// Each level-0 entry opens the section of the next URL, so the second and third entries both
// belong to b.d. Its mask 1 allows depth 1 and "/p" supplies one segment, so the level-1 value {3}
// is the answer.
TEST(TrzlAnswer, SectionsPerUrl) {
    cachecreate(16);
    std::string text = "<Data>" + entry(0, {1}) + entry(0, {2}, 1) + entry(1, {3}) + "</Data>";
    const char *urls[2] = {"http://a.d/", "http://b.d/p"};
    // Neither success nor failure gives 7, so the checks below show that each code was really
    // written.
    int rc[2] = {7, 7};
    TRZLCategorySet sets[2];
    int *rcs[2] = {&rc[0], &rc[1]};
    TRZLCategorySet *setp[2] = {&sets[0], &sets[1]};
    ASSERT_EQ(readanswer(&text[0], 2, urls, rcs, setp), 0);
    EXPECT_EQ(rc[0], 0);
    EXPECT_EQ(rc[1], 0);
    EXPECT_EQ(categories_of(sets[0]), std::vector<int>{1});
    EXPECT_EQ(categories_of(sets[1]), std::vector<int>{3});
    // readanswer is given a writable buffer, and the text must read the same afterwards.
    EXPECT_EQ(text, "<Data>" + entry(0, {1}) + entry(0, {2}, 1) + entry(1, {3}) + "</Data>");

    /* Three level-0 entries for two URLs: both get -1 and no categories. */
    std::string three = "<Data>" + entry(0, {1}) + entry(0, {2}) + entry(0, {3}) + "</Data>";
    ASSERT_EQ(readanswer(&three[0], 2, urls, rcs, setp), -1);
    EXPECT_EQ(rc[0], -1);
    EXPECT_EQ(rc[1], -1);
    // The set still held {1} from the successful call, so an empty one shows that a failed answer
    // wipes old results.
    EXPECT_TRUE(categories_of(sets[0]).empty());
    EXPECT_EQ(readanswer(&three[0], 0, urls, rcs, setp), -1);
    cacherelease();
}
