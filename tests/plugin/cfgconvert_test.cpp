// The key table, console value conversion and the readers of console values.
#include <gtest/gtest.h>

#include <cstring>

#include "plugin/cfgconvert.h"
#include "plugin/cfglist.h"
#include "tests/support/test_files.h"

namespace {

// The list the converters append to. Name and value stay separate in it until texts() joins them
// for comparison.
typedef std::vector<EP_CONF_PARAM> Lines;

// Keeps the order and any repeated names, which the tests of duplicate checkboxes and of
// getConfigValue depend on.
EP_CONF_SECTION section(std::initializer_list<std::pair<const char *, const char *>> params)
{
    EP_CONF_SECTION s;
    s.name = "test";
    for (const auto &p : params) {
        EP_CONF_PARAM q;
        q.name = p.first;
        q.value = p.second;
        s.params.push_back(q);
    }
    return s;
}

// "name value" texts of the lines, for compact comparisons.
std::vector<std::string> texts(const Lines &lines)
{
    std::vector<std::string> out;
    // An empty value gives the bare name with no trailing blank, while a value of one blank gives
    // two blanks after the name. An empty name shows up as a leading blank.
    for (const EP_CONF_PARAM &p : lines) out.push_back(p.value.empty() ? p.name : p.name + " " + p.value);
    return out;
}

// The lines one console parameter gives in a section holding the checkbox parameters.
std::vector<std::string> convert(const char *consoleKey, const char *value,
                                 std::initializer_list<std::pair<const char *, const char *>> boxes = {})
{
    const cfgListElement *row = cfgFind(consoleKey);
    EXPECT_NE(nullptr, row) << consoleKey;
    // EXPECT_NE records the failure but lets the function go on, so this return keeps a null row
    // from reaching addParam2Vector.
    if (!row) return {};
    // addParam2Vector takes an iterator to the section in which it looks up the master checkbox,
    // hence a vector of one section that lives through the call.
    std::vector<EP_CONF_SECTION> secs{section(boxes)};
    Lines lines;
    addParam2Vector(row, value, secs.cbegin(), lines);
    return texts(lines);
}

// The console's side: hexadecimal text of the plain bytes and a scrambled terminating zero.
std::string scramble(const std::string &plain)
{
    // scrambleKeyByte advances this state by reference, so the key byte depends on the position:
    // call it once per byte, in order, starting from the seed.
    uint32_t state = CFG_SCRAMBLE_SEED;
    std::string hex;
    char b[3];
    // The "<=" adds one step for the terminating zero: "s" gives two bytes, or four digits, and an
    // empty text gives two digits. A text of CFG_SCRAMBLE_MAX bytes or more fills the limit and is
    // sent without a terminator.
    for (size_t i = 0; i < CFG_SCRAMBLE_MAX && i <= plain.size(); ++i) {
        unsigned char p = i < plain.size() ? static_cast<unsigned char>(plain[i]) : 0;
        snprintf(b, sizeof b, "%02X", p ^ scrambleKeyByte(state));
        hex += b;
    }
    return hex;
}

} // namespace

TEST(CfgList, RowsAndTerminator)
{
    size_t n = 0;
    while (!cfgList[n].consoleKey.empty()) ++n;
    // 92 real rows and the empty terminator make up the 93 of CFG_LIST_ROWS, so adding a row means
    // changing both numbers and the index of the terminator below.
    EXPECT_EQ(92u, n);
    EXPECT_EQ(CFG_LIST_ROWS, 93);
    const cfgListElement &end = cfgList[92];
    EXPECT_TRUE(end.productKey.empty() && end.masterKey.empty());
    EXPECT_EQ(0, end.valueType);
    EXPECT_EQ(0, end.target);

    // Row numbers count from 1: row 92 is cfgList[91], the last one before the terminator.
    // Inserting a row shifts the numbers of those after it.
    const struct {
        int row;
        const char *console, *product, *master;
        int type, target;
    } rows[] = {
        {1, "httpport", "HTTPPort", "httpenable", 7, 0},
        {5, "allowedhttpconnectports", "AllowedHTTPConnectPorts", "", 7, 0},
        {11, "useactiveftp", "UseActiveFTP", "", 1, 0},
        {12, "allowactiveftpport", "AllowActiveFTPPorts", "useactiveftp", 7, 0},
        {22, "allowclientaddresses", "AllowClientAddresses", "", 10, 0},
        {23, "allowdestinationports", "AllowDestinationPorts", "", 11, 0},
        {25, "httpproxyserver", "HTTPProxyServer", "#bool_httpproxy", 7, 0},
        {31, "pl_user", "User", "enable_user_group", 7, 3},
        {36, "scan_poolscanners", "PoolScanners", "", 7, 2},
        {64, "guicertpass_scrambled", "GuiCertPass", "manual_certs", 5, 0},
        {68, "vynqfilter", "VYNQFilter", "", 1, 0},
        {69, "urlcheck_lookupserver", "UrlCheckLookupServer", "vynqfilter", 7, 0},
        {73, "dbsupport", "DBsupport", "", 1, 0},
        {90, "ksupd_log-append", "log-append", "", 3, 1},
        {92, "ksupd_email-to", "email-to", "", 7, 1},
    };
    for (const auto &r : rows) {
        const cfgListElement &e = cfgList[r.row - 1];
        EXPECT_EQ(r.console, e.consoleKey) << r.row;
        EXPECT_EQ(r.product, e.productKey) << r.row;
        EXPECT_EQ(r.master, e.masterKey) << r.row;
        EXPECT_EQ(r.type, e.valueType) << r.row;
        EXPECT_EQ(r.target, e.target) << r.row;
    }
    // Console keys are lower case and unique, so a lookup can stop at the first match.
    for (size_t i = 0; i < n; ++i) {
        for (char c : cfgList[i].consoleKey) EXPECT_FALSE(isupper(static_cast<unsigned char>(c)));
        for (size_t j = i + 1; j < n; ++j) EXPECT_NE(cfgList[i].consoleKey, cfgList[j].consoleKey);
    }
}

TEST(CfgList, LookupIgnoresCaseOnly)
{
    EXPECT_EQ(&cfgList[0], cfgFind("HttpPort"));
    EXPECT_EQ(&cfgList[0], cfgFind("HTTPPORT"));
    EXPECT_EQ(nullptr, cfgFind("httpport "));
    // The terminator's own console key is empty, so the lookup must end before comparing with it.
    EXPECT_EQ(nullptr, cfgFind(""));
    // This and the next name are master keys of rows, not console keys, and the lookup goes by
    // console key alone.
    EXPECT_EQ(nullptr, cfgFind("httpenable"));
    EXPECT_EQ(nullptr, cfgFind("manual_certs"));
}

TEST(CfgConvert, ValueTypes)
{
    // Type 10 (client addresses) drops empty parts but keeps blanks inside the others: " a ; b"
    // splits into " a " and " b", which join with one blank to " a   b". Type 11 (destination
    // ports) turns each semicolon into a blank, so "80;;443" keeps two. Type 3 (log-append)
    // comments the line out for exactly "0" or "false"; "False" and an empty value leave it
    // active.
    const struct {
        const char *key, *value;
        std::vector<std::string> lines;
    } cases[] = {
        {"allowclientaddresses", "10.0.0.0/8;;192.168.1.1;",
         {"AllowClientAddresses 10.0.0.0/8 192.168.1.1"}},
        {"allowclientaddresses", "", {}},
        {"allowclientaddresses", ";", {}},
        {"allowclientaddresses", " a ; b", {"AllowClientAddresses  a   b"}},
        {"allowdestinationports", "80;443;8080", {"AllowDestinationPorts 80 443 8080"}},
        {"allowdestinationports", "80;;443", {"AllowDestinationPorts 80  443"}},
        {"allowdestinationports", "", {}},
        {"ksupd_log-append", "0", {"# log-append"}},
        {"ksupd_log-append", "false", {"# log-append"}},
        {"ksupd_log-append", "False", {"log-append"}},
        {"ksupd_log-append", "1", {"log-append"}},
        {"ksupd_log-append", "yes", {"log-append"}},
        {"ksupd_log-append", "", {"log-append"}},
        {"archivescan", "TRUE", {"ArchiveScan yes"}},
        {"archivescan", "Yes", {"ArchiveScan yes"}},
        {"archivescan", "1", {"ArchiveScan yes"}},
        {"archivescan", "on", {"ArchiveScan no"}},
        {"archivescan", "2", {"ArchiveScan no"}},
        {"archivescan", "", {"ArchiveScan no"}},
        {"maxconnections", "200", {"MaxConnections 200"}},
        {"maxconnections", "", {}},
        {"maxconnections", " ", {"MaxConnections  "}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.lines, convert(c.key, c.value)) << c.key << " = '" << c.value << "'";
}

// A checkbox is off when it is absent, empty or "0"; other texts, even "false" and "off", turn it
// on. Its name is compared with case, unlike a console key in cfgFind, and the first of several
// equal names decides, so "0" followed by "1" is off.
TEST(CfgConvert, MasterCheckbox)
{
    typedef std::initializer_list<std::pair<const char *, const char *>> Boxes;
    const struct {
        Boxes boxes;
        bool on;
    } cases[] = {
        {{}, false},
        {{{"httpenable", ""}}, false},
        {{{"httpenable", "0"}}, false},
        {{{"httpenable", "1"}}, true},
        {{{"httpenable", "false"}}, true},
        {{{"httpenable", "off"}}, true},
        {{{"HTTPENABLE", "1"}}, false},
        {{{"httpenable", "0"}, {"httpenable", "1"}}, false},
        {{{"httpenable", "1"}, {"httpenable", "0"}}, true},
    };
    for (const auto &c : cases) {
        std::vector<std::string> want;
        // The row for httpport has httpenable as its master key, so its line appears only while
        // that checkbox is on.
        if (c.on) want.push_back("HTTPPort 8080");
        EXPECT_EQ(want, convert("httpport", "8080", c.boxes));
    }
    std::vector<EP_CONF_SECTION> secs{section({})};
    // An empty master key counts as checked, which is why rows without one give their line in a
    // section that has no parameters.
    EXPECT_TRUE(getMasterCheckbox(secs.cbegin(), ""));
    // A checkbox named with a leading "#" is matched with it.
    EXPECT_EQ(std::vector<std::string>{"HTTPProxyPort 3128"},
              convert("httpproxyport", "3128", {{"#bool_httpproxy", "1"}}));
    EXPECT_TRUE(convert("httpproxyport", "3128", {{"bool_httpproxy", "1"}}).empty());
}

TEST(CfgConvert, TypesTheTableDoesNotUse)
{
    // Types 0 and 13 write nothing. Types 6 and 12 write the bare key for an empty value, where
    // types 10 and 11 drop the line. Type 12 turns colons into semicolons, the last one included:
    // "a:b:" becomes "a;b;".
    const struct {
        int type;
        const char *value;
        std::vector<std::string> lines;
    } cases[] = {
        {0, "x", {}},
        {2, "true", {"K on"}},
        {2, "no", {"K off"}},
        {4, "false", {"K 0"}},
        {4, "", {"K 1"}},
        {6, "", {"K"}},
        {6, "v w", {"K v w"}},
        {8, "v", {"K 'v'"}},
        {8, "", {"K ''"}},
        {9, "v", {"K \"v\""}},
        {12, "a:b:", {"K a;b;"}},
        {12, "", {"K"}},
        {13, "x", {}},
    };
    for (const auto &c : cases) {
        // The row is built by hand, with an empty master key so that the checkbox cannot suppress
        // the line.
        cfgListElement row{"k", "K", "", c.type, 0};
        std::vector<EP_CONF_SECTION> secs{section({})};
        Lines lines;
        addParam2Vector(&row, c.value, secs.cbegin(), lines);
        EXPECT_EQ(c.lines, texts(lines)) << c.type << " '" << c.value << "'";
    }
}

TEST(CfgConvert, ReadersOfConsoleValues)
{
    for (const char *t : {"yes", "YES", "1", "true", "True"}) {
        EXPECT_TRUE(YesNo2Bool(t)) << t;
        EXPECT_EQ("yes", CfgDlgToYesNo(t));
        EXPECT_EQ("on", CfgDlgToOnOff(t));
    }
    // Anything but the accepted words reads as false: "on" is not among them, and a leading blank
    // is not trimmed.
    for (const char *t : {"", "no", "0", "on", "2", " yes", "maybe"}) {
        EXPECT_FALSE(YesNo2Bool(t)) << t;
        EXPECT_EQ("no", CfgDlgToYesNo(t));
        EXPECT_EQ("off", CfgDlgToOnOff(t));
    }
    // The opposite direction has the opposite default: "no" and "0" give "0", while an unknown or
    // empty text gives "1". "x" therefore reads as false in YesNo2Bool but becomes "1" here.
    const struct {
        const char *in, *out;
    } dlg[] = {{"yes", "1"}, {"No", "0"}, {"1", "1"}, {"0", "0"}, {"x", "1"}, {"", "1"}};
    for (const auto &c : dlg) EXPECT_EQ(c.out, YesNoToCfgDlg(c.in)) << c.in;

    // Of two parameters named "a" the first is returned. The name is compared with case, and a
    // miss returns the section's end iterator, so compare with cend() before dereferencing.
    std::vector<EP_CONF_SECTION> secs{section({{"a", "1"}, {"b", "2"}, {"a", "3"}})};
    EXPECT_EQ("1", getConfigValue(secs.cbegin(), "a")->value);
    EXPECT_EQ(secs[0].params.cend(), getConfigValue(secs.cbegin(), "A"));

    // The first digit is the high half of the byte, and either case is accepted.
    EXPECT_EQ(0xAB, hexPair2Byte('a', 'B'));
    EXPECT_EQ(0x07, hexPair2Byte('0', '7'));
}

TEST(CfgConvert, DescrambleRoundTrips)
{
    std::string all;
    // Covers every length from empty up to the limit. At the limit scramble() sends no terminating
    // zero, so the decoder has to stop at the end of the digits.
    for (int i = 0; i <= CFG_SCRAMBLE_MAX; ++i) {
        std::string plain;
        // The remainder modulo 95 keeps each character within the printable range from blank to
        // "~". Length 1 gives 0x20 + 7, an apostrophe; the length is part of the sum, so texts of
        // different lengths also start differently.
        for (int j = 0; j < i; ++j) plain += static_cast<char>(' ' + (i * 7 + j * 13) % 95);
        std::string expect = plain.substr(0, CFG_SCRAMBLE_MAX);
        EXPECT_EQ(expect, descrambleValue(scramble(plain))) << i;
        all += scramble(plain);
    }
    // Lower-case digits read the same; a last single digit is ignored.
    std::string hex = scramble("s3cret pass");
    std::string lowerHex = hex;
    for (char &c : lowerHex) c = static_cast<char>(tolower(c));
    EXPECT_EQ("s3cret pass", descrambleValue(lowerHex + "7"));
    EXPECT_EQ("", descrambleValue(""));
    EXPECT_EQ("", descrambleValue(scramble("")));
    // Bytes above 0x7f come through; a text too long is cut at 50 bytes.
    EXPECT_EQ("\xe4\xf6\xfc", descrambleValue(scramble("\xe4\xf6\xfc")));
    EXPECT_EQ(std::string(50, 'x'), descrambleValue(scramble(std::string(80, 'x')) + "4142"));

    // A plain byte equal to its key byte is sent as 00 and still comes back.
    uint32_t state = CFG_SCRAMBLE_SEED;
    std::string plain;
    // XOR with the key byte again leaves 0x20 at the other positions and 0 at index 2, so the
    // third scrambled byte is zero although its plain byte is the key byte.
    for (int i = 0; i < 5; ++i) plain += static_cast<char>(scrambleKeyByte(state) ^ (i == 2 ? 0 : 0x20));
    std::string scrambled = scramble(plain);
    // Two digits per byte put the third byte at offset 4. Only a zero found after descrambling
    // ends the text; a scrambled 00 must not.
    EXPECT_EQ("00", scrambled.substr(4, 2));
    EXPECT_EQ(plain, descrambleValue(scrambled));
}

// The row for guicertpass_scrambled has type 5 and the master key manual_certs, so a line needs
// both a value that descrambles to something and the checkbox on.
TEST(CfgConvert, ScrambledRowWritesPlainValue)
{
    EXPECT_EQ(std::vector<std::string>{"GuiCertPass s3cret pass"},
              convert("guicertpass_scrambled", scramble("s3cret pass").c_str(), {{"manual_certs", "1"}}));
    EXPECT_TRUE(convert("guicertpass_scrambled", "", {{"manual_certs", "1"}}).empty());
    // Scrambled form of a first plain byte 0: an empty plain value, no line.
    uint32_t state = CFG_SCRAMBLE_SEED;
    char first[3];
    // Zero XOR the key byte is the key byte itself, so its two digits stand for a plain zero. They
    // replace the first pair of scramble("x"), and the text ends before its first character.
    snprintf(first, sizeof first, "%02X", scrambleKeyByte(state));
    EXPECT_TRUE(convert("guicertpass_scrambled", (std::string(first) + scramble("x").substr(2)).c_str(),
                        {{"manual_certs", "1"}}).empty());
    // The value is good here; the checkbox at "0" alone suppresses the line.
    EXPECT_TRUE(convert("guicertpass_scrambled", scramble("s").c_str(), {{"manual_certs", "0"}}).empty());
}

TEST(CfgConvert, UncalledHelpers)
{
    Lines lines;
    // The empty part between the two colons and the one after the last colon give no line.
    convertPathlistToConfig("/a::/b:", ":", lines, "Path");
    EXPECT_EQ((std::vector<std::string>{"Path /a", "Path /b"}), texts(lines));

    test_files::TempDir t;
    std::string f = t.file("product.conf");
    test_files::write_file(f, "# comment\nName value here\nBare\n  Indented\tv\nEq = x\n");
    // Removes the path lines, so that the comparison below sees just what comes from the file.
    lines.clear();
    Ini2Cfg(lines, f);
    // "  Indented" splits at its first blank: an empty name, the rest stripped as the value.
    EXPECT_EQ((std::vector<std::string>{"Name value here", "Bare", " Indented\tv", "Eq x"}), texts(lines));
    // A file that cannot be opened raises an Exception instead of giving an empty list.
    EXPECT_THROW(Ini2Cfg(lines, t.file("missing")), Exception);

    struct tm want;
    // tm_year counts from 1900 and tm_mon from 0, so 109 and 0 mean January 2009. mktime reads the
    // fields as local time, so the expected value follows the time zone of the machine.
    memset(&want, 0, sizeof want);
    want.tm_year = 109;
    want.tm_mon = 0;
    want.tm_mday = 31;
    want.tm_hour = 23;
    want.tm_min = 59;
    want.tm_sec = 59;
    want.tm_isdst = 0;
    time_t expect = mktime(&want);
    EXPECT_EQ(expect, datestr_to_time("20090131235959"));
    // A second argument made up of digits is used as the tick count and wins over the date.
    // "123abc" and an empty text fall back to the date.
    EXPECT_EQ(1234567890, ticks_from_date_or_ticks("20090131235959", "1234567890"));
    EXPECT_EQ(expect, ticks_from_date_or_ticks("20090131235959", "123abc"));
    EXPECT_EQ(expect, ticks_from_date_or_ticks("20090131235959", ""));
}
