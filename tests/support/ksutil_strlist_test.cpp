/* Tests of the lists of heap strings and of signalling the processes a list names. */
#include "support/ksutil.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Walks the links and copies each text, so results can be compared by value; a null head is the
// empty list.
std::vector<std::string> to_vector(const ksutil_strlist *l)
{
    std::vector<std::string> v;
    for (; l != nullptr; l = l->next)
        v.emplace_back(l->text);
    return v;
}

// Builds a list in the order given. The head starts as null and is set by the first append; the
// caller has to free the result.
ksutil_strlist *make(std::initializer_list<const char *> texts)
{
    ksutil_strlist *l = nullptr;
    for (const char *t : texts)
        ksutil_strlist_append(&l, t);
    return l;
}

} // namespace

TEST(KsutilStrlist, AppendPrependRemoveUnique)
{
    ksutil_strlist *l = nullptr;
    ksutil_strlist_append(&l, "b");
    ksutil_strlist_append(&l, "c");
    ksutil_strlist_prepend(&l, "a");
    // A null text is ignored: the list below still has three entries.
    ksutil_strlist_append(&l, nullptr);
    EXPECT_EQ(to_vector(l), (std::vector<std::string>{"a", "b", "c"}));

    // Returns 0 both when the text is already there and when it is added; -1 is kept for a null
    // text or a null list pointer.
    EXPECT_EQ(ksutil_strlist_add_unique(&l, "b"), 0);
    EXPECT_EQ(ksutil_strlist_add_unique(&l, "d"), 0);
    EXPECT_EQ(ksutil_strlist_add_unique(&l, nullptr), -1);
    EXPECT_EQ(ksutil_strlist_add_unique(nullptr, "x"), -1);
    EXPECT_EQ(to_vector(l), (std::vector<std::string>{"a", "b", "c", "d"}));

    // Puts a second "b" at the end, so that the removal shows it takes the first match alone: a,
    // b, c, d, b becomes a, c, d, b.
    ksutil_strlist_append(&l, "b");
    EXPECT_EQ(ksutil_strlist_remove(&l, "b"), 1);
    EXPECT_EQ(to_vector(l), (std::vector<std::string>{"a", "c", "d", "b"}));
    EXPECT_EQ(ksutil_strlist_remove(&l, "zz"), 0);
    // Removing the first entry changes the head, which is why the function takes the address of
    // the list pointer. The next call removes the last entry.
    EXPECT_EQ(ksutil_strlist_remove(&l, "a"), 1);
    EXPECT_EQ(ksutil_strlist_remove(&l, "b"), 1);
    EXPECT_EQ(to_vector(l), (std::vector<std::string>{"c", "d"}));

    // The place is chosen at random, but the test accepts just the two ends, not a spot between
    // existing entries.
    ksutil_strlist_insert_random(&l, "r");
    std::vector<std::string> v = to_vector(l);
    EXPECT_TRUE(v == (std::vector<std::string>{"r", "c", "d"}) ||
                v == (std::vector<std::string>{"c", "d", "r"}));

    ksutil_strlist_free(&l);
    EXPECT_EQ(l, nullptr);
    // The first free has set the pointer to null, and freeing an empty list must do nothing.
    ksutil_strlist_free(&l);
}

TEST(KsutilStrlist, DiffCount)
{
    const struct {
        std::initializer_list<const char *> a, b;
        // Counts the texts found in one list but not in the other, whatever their order. For a, b
        // against b, c these are a and c, so 2; for a, b, c against x it is 3 + 1 = 4. Swapping
        // the lists must not change the count.
        int count;
    } cases[] = {
        {{}, {}, 0},
        {{"a", "b"}, {"b", "a"}, 0},
        {{"a", "b"}, {"b", "c"}, 2},
        {{"a"}, {}, 1},
        {{"a", "b", "c"}, {"x"}, 4},
    };
    for (const auto &c : cases) {
        ksutil_strlist *a = make(c.a), *b = make(c.b);
        EXPECT_EQ(ksutil_strlist_diff_count(a, b), c.count);
        EXPECT_EQ(ksutil_strlist_diff_count(b, a), c.count);
        ksutil_strlist_free(&a);
        ksutil_strlist_free(&b);
    }
}

TEST(KsutilStrlist, SplitJoinCopy)
{
    const struct {
        const char *text, *delims;
        // A run of delimiters makes no empty fields, so "a,b,,c" gives three. Each character of
        // delims separates by itself: with a blank among them, fields lose the blanks around them.
        // With no delimiters the text stays whole.
        std::vector<std::string> fields;
        const char *joined; /* with "[", ", ", "]" */
    } cases[] = {
        {"a,b,,c", ",", {"a", "b", "c"}, "[a, b, c]"},
        {" ,a; b ,", " ,;", {"a", "b"}, "[a, b]"},
        {"", ",", {}, "[]"},
        {",,,", ",", {}, "[]"},
        {"whole", "", {"whole"}, "[whole]"},
    };
    for (const auto &c : cases) {
        ksutil_strlist *l = ksutil_strlist_split(c.text, c.delims);
        EXPECT_EQ(to_vector(l), c.fields) << c.text;
        // An empty list still gets its opening and closing text, hence "[]". The result is heap
        // memory that the caller releases with free.
        char *j = ksutil_strlist_join(l, "[", ", ", "]");
        EXPECT_STREQ(j, c.joined);
        free(j);
        ksutil_strlist *copy = ksutil_strlist_copy(l);
        EXPECT_EQ(to_vector(copy), c.fields);
        // An empty list is null and has no text to compare. Otherwise the copy must own its
        // strings, because both lists are freed below and a shared one would be released twice.
        if (l != nullptr) {
            EXPECT_NE(copy->text, l->text);
        }
        ksutil_strlist_free(&copy);
        ksutil_strlist_free(&l);
    }
    ksutil_strlist *l = make({"x", "y"});
    // Null for the opening text, separator or closing text counts as an empty string.
    char *j = ksutil_strlist_join(l, nullptr, nullptr, nullptr);
    EXPECT_STREQ(j, "xy");
    free(j);
    ksutil_strlist_free(&l);
}

TEST(KsutilStrlist, ArraysMoveInAndOut)
{
    // Four slots for three strings: calloc leaves the last one null, which marks the end. The
    // strings come from strdup because the list takes them over and later frees them.
    char **array = static_cast<char **>(calloc(4, sizeof(char *)));
    array[0] = strdup("one");
    array[1] = strdup("two");
    // An empty string is an element like the others and must not be mistaken for the end of the
    // array.
    array[2] = strdup("");
    ksutil_strlist *l = ksutil_strlist_from_argv(&array);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(to_vector(l), (std::vector<std::string>{"one", "two", ""}));

    char **back = ksutil_strlist_to_array(&l);
    EXPECT_EQ(l, nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back[0], "one");
    EXPECT_STREQ(back[1], "two");
    EXPECT_STREQ(back[2], "");
    EXPECT_EQ(back[3], nullptr);
    ksutil_argv_free(&back);
    EXPECT_EQ(back, nullptr);

    ksutil_strlist *empty = nullptr;
    // An empty list still yields an allocated array holding just the closing null, which has to be
    // freed too.
    char **none = ksutil_strlist_to_array(&empty);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none[0], nullptr);
    ksutil_argv_free(&none);
}

TEST(KsutilStrlist, FromDirAndPrint)
{
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/ksutil_list_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string base = dir;
    for (const char *name : {"f1", "f2"}) {
        // Opening for writing creates the file; nothing has to be put into it.
        ks_stream *s = ks_fopen((base + "/" + name).c_str(), "w");
        ks_fclose(s);
    }
    ksutil_strlist *l = nullptr;
    // Here 1 means success and 0 failure, unlike the calls that return 0 and -1. The entries "."
    // and ".." are part of the result.
    EXPECT_EQ(ksutil_strlist_from_dir(dir, &l), 1);
    std::vector<std::string> v = to_vector(l);
    std::sort(v.begin(), v.end());
    EXPECT_EQ(v, (std::vector<std::string>{".", "..", "f1", "f2"}));
    /* The list must be empty on entry. */
    EXPECT_EQ(ksutil_strlist_from_dir(dir, &l), 0);
    ksutil_strlist_free(&l);
    // The list was freed just before, so the missing directory alone can be the cause of this 0.
    EXPECT_EQ(ksutil_strlist_from_dir((base + "/missing").c_str(), &l), 0);

    /* Printing writes the joined text whole, even beyond a formatted write's limit. */
    std::string big(20000, 'w');
    ksutil_strlist *p = make({"a", big.c_str(), "c"});
    std::string out = base + "/printed";
    ks_stream *s = ks_fopen(out.c_str(), "w");
    EXPECT_EQ(ksutil_strlist_print(p, s, "<", "|", ">\n"), 0);
    ks_fclose(s);
    s = ks_fopen(out.c_str(), "r");
    // The expected text has 3 + 20000 + 4 = 20007 bytes. The larger buffer would also catch
    // surplus output, and the resize cuts it to what was read.
    std::string got(30000, '\0');
    got.resize(ks_fread(&got[0], 1, got.size(), s));
    ks_fclose(s);
    EXPECT_EQ(got, "<a|" + big + "|c>\n");
    EXPECT_EQ(ksutil_strlist_print(p, nullptr, nullptr, nullptr, nullptr), -1);
    ksutil_strlist_free(&p);
    for (const char *name : {"f1", "f2", "printed"})
        unlink((base + "/" + name).c_str());
    rmdir(dir);
}

TEST(KsutilStrlist, KillListSignalsOnlyProcessIds)
{
    /* A child in a process group of its own: "-<pid>" would name that whole group. */
    pid_t child = fork();
    if (child == 0) {
        // Parent and child both set the group, since either may run first after the fork.
        // Whichever comes first, the group exists by the time the parent sends signals.
        setpgid(0, 0);
        for (;;)
            pause();
    }
    ASSERT_GT(child, 0);
    setpgid(child, child);
    std::string neg = "-" + std::to_string(child);
    // None of these may lead to a signal: "0" would reach the test's own process group, and the
    // last number overflows. The call still returns 1, so the return value does not tell whether a
    // process was signalled.
    ksutil_strlist *l = make({neg.c_str(), "0", "abc", "12x", "", "99999999999999999999"});
    EXPECT_EQ(ksutil_kill_list(l, SIGTERM), 1);
    ksutil_strlist_free(&l);
    int status = 0;
    // With WNOHANG the wait returns 0 at once while the child is still running.
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "a negative entry reached the group";

    // An id in hex with a leading 0x is a valid entry, just as in the names of process-id files.
    std::string hex = "0x" + [&] {
        char b[16];
        snprintf(b, sizeof b, "%x", unsigned(child));
        return std::string(b);
    }();
    l = make({hex.c_str()});
    EXPECT_EQ(ksutil_kill_list(l, SIGTERM), 1);
    ksutil_strlist_free(&l);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The child has no handler for SIGTERM, so the signal ends it, and the wait status shows which
    // signal did.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}
