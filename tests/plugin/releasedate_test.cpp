// Release dates and zero-padded version texts.
#include <gtest/gtest.h>

#include "plugin/releasedate.h"

// Runs tables of inputs through the plug-in's date, version and configuration helpers and compares
// the results with fixed values. The date tests build cReleasedate objects from text and check
// what str() prints and how the operators order them. The others cover padding in FormatVersion,
// the round trip of a version row through delimited text, and CompareConfig with its arguments in
// both orders. The tests share no state.
TEST(Releasedate, ReadsAndPrints)
{
    // Reading is lenient about case, separators, blanks and missing leading zeros, while str()
    // prints one form with a four-digit year. The letters xx come out as eu.
    const struct {
        const char *in, *out;
    } cases[] = {{"2010_q3_eu0", "2010_q3_eu0"}, {"2010-Q3-EU0", "2010_q3_eu0"},
                 {"2010_q3_xx0", "2010_q3_eu0"}, {"0009_q1_eu0", "0009_q1_eu0"},
                 {"9_q1_eu0", "0009_q1_eu0"}, {"2009_Q1_eu0", "2009_q1_eu0"},
                 {" 2011 _q 4_eu 12", "2011_q4_eu12"}};
    for (const auto &c : cases) EXPECT_EQ(c.out, cReleasedate(c.in).str()) << c.in;
    EXPECT_EQ(cReleasedate("2009_Q1_eu0"), cReleasedate("2009_q1_eu0"));
}

TEST(Releasedate, Ordering)
{
    // The year outranks the quarter and the quarter outranks the last number: 2010_q2_eu5 is
    // greater than 2009_q4_eu9 although both of its later numbers are smaller.
    const struct {
        const char *greater, *less;
    } cases[] = {{"2010_q3_eu0", "2010_q2_eu5"}, {"2010_q2_eu5", "2009_q4_eu9"},
                 {"2010_q3_eu1", "2010_q3_eu0"}, {"2010_q3_eu0", "2009_q1_eu0"}};
    for (const auto &c : cases) {
        cReleasedate g(c.greater), l(c.less);
        EXPECT_TRUE(g > l) << c.greater << " > " << c.less;
        EXPECT_TRUE(l < g);
        EXPECT_FALSE(g < l);
        EXPECT_TRUE(g != l);
    }
    cReleasedate a("2010_q3_eu0"), b("2010-Q3-EU0");
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a < b || a > b);
}

TEST(Releasedate, MalformedTextsDifferFromTheOwnDate)
{
    const cReleasedate own("2010_q3_eu0");
    // A text with a part missing, even just the final number, must not equal a complete date.
    for (const char *bad : {"", "garbage", "2010_q3", "2010_q3_eu"})
        EXPECT_NE(own, cReleasedate(bad)) << bad;
}

TEST(FormatVersion, ZeroPaddedFourParts)
{
    const struct {
        const char *in, *out;
    } cases[] = {{"3.1.0.13", "3.01.00.013"}, {"3-1-0-13", "3.01.00.013"},
                 {"2.0", "2.00.00.000"},      {"", "0.00.00.000"},
                 {"10.12.130.1234", "10.12.130.1234"}, {"7.10.1.0", "7.10.01.000"},
                 {"5.x.3.1", "5.00.00.000"},  {"1.2.3.4.5", "1.02.03.004"}};
    for (const auto &c : cases) EXPECT_EQ(c.out, FormatVersion(c.in)) << c.in;
}

TEST(VersionRows, TextFormBothWays)
{
    EP_VERSION_INFO row;
    row.productId = 111;
    row.productName = "Ormak Quellor Palisar (UNIX)";
    row.moduleName = "palisar";
    row.version = "3.01.00.013";
    row.description = "proxy";
    std::string text;
    VersionInfo2String(row, '|', text);
    // The closing 0 is the reserved member, which the row above leaves at its default.
    EXPECT_EQ("111|Ormak Quellor Palisar (UNIX)|palisar|3.01.00.013|proxy|0", text);
    EP_VERSION_INFO back;
    String2VersionInfo(text, '|', back);
    EXPECT_EQ(111, back.productId);
    EXPECT_EQ(row.productName, back.productName);
    EXPECT_EQ(row.moduleName, back.moduleName);
    EXPECT_EQ(row.version, back.version);
    EXPECT_EQ(row.description, back.description);
    EXPECT_EQ(0, back.reserved);
    // The row is reused on purpose: a short text must clear the version left over from the full
    // one.
    String2VersionInfo("5|short", '|', back);
    EXPECT_EQ(5, back.productId);
    EXPECT_EQ("", back.version);
}

TEST(CompareConfig, IgnoresOnlyAllowLocalChanges)
{
    auto config = [](std::vector<std::pair<std::string, std::string>> params) {
        EP_CONFIGURATION c;
        c.sections.emplace_back();
        c.sections[0].name = "General";
        for (auto &p : params) {
            EP_CONF_PARAM prm;
            prm.name = p.first;
            prm.value = p.second;
            c.sections[0].params.push_back(prm);
        }
        return c;
    };
    // The second row has AllowLocalChanges with another value and ahead of Port, so neither its
    // value nor its place counts. The last row has no sections at all.
    const struct {
        EP_CONFIGURATION other;
        bool same;
    } cases[] = {
        {config({{"Port", "8080"}}), true},
        {config({{"AllowLocalChanges", "1"}, {"Port", "8080"}}), true},
        {config({{"Port", "3128"}}), false},
        {config({{"Port", "8080"}, {"Extra", "x"}}), false},
        {EP_CONFIGURATION(), false},
    };
    const EP_CONFIGURATION base = config({{"Port", "8080"}, {"AllowLocalChanges", "0"}});
    for (const auto &c : cases) {
        EXPECT_EQ(c.same, CompareConfig(base, c.other));
        // The swapped call catches a comparison that looks up the parameters of one side only and
        // so misses an extra one on the other.
        EXPECT_EQ(c.same, CompareConfig(c.other, base));
    }
}
