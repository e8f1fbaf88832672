/* Tests of the request-target parser and of the URL texts that logs and access rules show. */
#include "daemon/core/url.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/daemon-core/captured_log.h"
#include "tests/daemon-core/http_head_fixture.h"

namespace {

struct UrlDeleter {
    void operator()(UrlRecord *u) const { url_free(u); }
};
using UrlPtr = std::unique_ptr<UrlRecord, UrlDeleter>;

/* A request head "<method> <uri> <version>" with an optional Host header, parsed. */
struct Request {
    HeadPtr head;
    LinePtr line;

    Request(const char *method, const char *uri, const char *host,
            const char *version = "HTTP/1.1")
    {
        std::string text = std::string(method) + " " + uri + " " + version + "\r\n";
        if (host != nullptr)
            text += std::string("Host: ") + host + "\r\n";
        text += "\r\n";
        head = make_head(HTTP_HEAD_REQUEST, text);
        line.reset(http_start_line_parse(head.get()));
        EXPECT_NE(line, nullptr);
    }

    UrlPtr parse() { return UrlPtr(http_url_parse(line.get())); }
};

/* The log lines of a refused request target, shown as `shown`. */
std::vector<std::string> invalid_url_logged(const std::string &shown)
{
    return {"INFO invalid URL (" + shown + ")"};
}

} // namespace

TEST(UrlParse, ConnectTargets)
{
    const struct {
        const char *uri;
        const char *host; /* nullptr: invalid */
        int port;
    } cases[] = {
        {"host:8443", "host", 8443},
        {"host", "host", 443},
        {"host:", "host", 443},
        {"10.1.2.3:22", "10.1.2.3", 22},
        {"host:65535", "host", 65535},
        {":443", nullptr, 0},
        {"host:0", nullptr, 0},
        {"host:65536", nullptr, 0},
        {"host:443x", nullptr, 0},
        {"host:-1", nullptr, 0},
        {"host:99999999999999999999", nullptr, 0},
        {"[::1]:443", nullptr, 0},
    };
    CapturedLog log;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uri);
        Request req("CONNECT", c.uri, nullptr);
        UrlPtr url = req.parse();
        if (c.host == nullptr) {
            EXPECT_EQ(url, nullptr);
            EXPECT_EQ(log.texts(), invalid_url_logged(c.uri));
            continue;
        }
        ASSERT_NE(url, nullptr);
        EXPECT_EQ(url->absolute, 0);
        EXPECT_STREQ(url->raw, c.uri);
        EXPECT_STREQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->scheme, nullptr);
        EXPECT_EQ(url->path, nullptr);
        EXPECT_EQ(url->file_name, nullptr);
        EXPECT_TRUE(log.texts().empty());
    }
}

TEST(UrlParse, ConnectMethodIgnoresCase)
{
    Request req("connect", "host:8443", nullptr);
    UrlPtr url = req.parse();
    ASSERT_NE(url, nullptr);
    EXPECT_STREQ(url->host, "host");
    EXPECT_EQ(url->port, 8443);
}

TEST(UrlParse, AbsoluteUrls)
{
    const struct {
        const char *uri;
        const char *prefix;
        const char *scheme;
        const char *host;
        int port;
        const char *path;
        const char *user;
        const char *password;
        const char *file;
        const char *dir;
    } cases[] = {
        {"http://example.org/a/b/c.txt?x=1/y", "http://example.org", "http", "example.org", 80,
         "/a/b/c.txt?x=1/y", nullptr, nullptr, "c.txt", "b"},
        {"http://user:pass@example.org:8080/x", "http://user:pass@example.org:8080", "http",
         "example.org", 8080, "/x", "user", "pass", "x", "/"},
        /* The password follows the last ':' of the user information. */
        {"http://us:er:pa@h/", "http://us:er:pa@h", "http", "h", 80, "/", "us:er", "pa", "",
         "/"},
        {"http://a%40b:c@h/", "http://a%40b:c@h", "http", "h", 80, "/", "a%40b", "c", "", "/"},
        /* User information is unreserved characters, encodings, sub-delimiters and ':'. */
        {"ftp://u-._~!$&'()*+,=:p%3A@h/", "ftp://u-._~!$&'()*+,=:p%3A@h", "ftp", "h", 21, "/",
         "u-._~!$&'()*+,=", "p%3A", "", "/"},
        {"http://a_b-c~d.example/", "http://a_b-c~d.example", "http", "a_b-c~d.example", 80,
         "/", nullptr, nullptr, "", "/"},
        {"http://user@h/", "http://user@h", "http", "h", 80, "/", "user", nullptr, "", "/"},
        {"http://:secret@h/", "http://:secret@h", "http", "h", 80, "/", "", "secret", "", "/"},
        {"ftp://h/pub/file.tgz", "ftp://h", "ftp", "h", 21, "/pub/file.tgz", nullptr, nullptr,
         "file.tgz", "pub"},
        /* An ftp:// file name ends at its parameters (";type="), an http:// one does not. */
        {"FTP://h/pub/f.exe;type=i", "FTP://h", "ftp", "h", 21, "/pub/f.exe;type=i", nullptr,
         nullptr, "f.exe", "pub"},
        {"http://h/pub/f.exe;type=i", "http://h", "http", "h", 80, "/pub/f.exe;type=i", nullptr,
         nullptr, "f.exe;type=i", "pub"},
        /* Scheme and host compare in lower case; the prefix stays as written. */
        {"FTP://H.Example./", "FTP://H.Example.", "ftp", "h.example", 21, "/", nullptr, nullptr,
         "", "/"},
        {"http://0x7f.1:8080/x", "http://0x7f.1:8080", "http", "127.0.0.1", 8080, "/x",
         nullptr, nullptr, "x", "/"},
        {"https://h/x", "https://h", "https", "h", 443, "/x", nullptr, nullptr, "x", "/"},
        {"https://h:8443/x", "https://h:8443", "https", "h", 8443, "/x", nullptr, nullptr, "x",
         "/"},
        {"http://h:65535", "http://h:65535", "http", "h", 65535, "", nullptr, nullptr, "", ""},
        {"http://h/a/", "http://h", "http", "h", 80, "/a/", nullptr, nullptr, "", "a"},
        {"http://h//x", "http://h", "http", "h", 80, "//x", nullptr, nullptr, "x", "/"},
        {"http://h/a/b#frag/c", "http://h", "http", "h", 80, "/a/b#frag/c", nullptr, nullptr,
         "b", "a"},
        {"svn+ssh://h/r", "svn+ssh://h", "svn+ssh", "h", 80, "/r", nullptr, nullptr, "r", "/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uri);
        Request req("GET", c.uri, "ignored.example");
        UrlPtr url = req.parse();
        ASSERT_NE(url, nullptr);
        EXPECT_EQ(url->absolute, 1);
        EXPECT_STREQ(url->raw, c.uri);
        EXPECT_STREQ(url->prefix, c.prefix);
        EXPECT_STREQ(url->scheme, c.scheme);
        EXPECT_STREQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_STREQ(url->path, c.path);
        EXPECT_STREQ(url->user, c.user);
        EXPECT_STREQ(url->password, c.password);
        EXPECT_STREQ(url->file_name, c.file);
        EXPECT_STREQ(url->directory, c.dir);
    }
}

TEST(UrlParse, InvalidAbsoluteUrlsAreLoggedWithoutPassword)
{
    const struct {
        const char *uri;
        const char *logged;
    } cases[] = {
        {"http://h:/x", "http://h:/x"},
        {"http://h:0/x", "http://h:0/x"},
        {"http://h:65536/x", "http://h:65536/x"},
        {"http://h:80abc/x", "http://h:80abc/x"},
        {"http://[::1]:8080/x", "http://[::1]:8080/x"},
        {"http://[::1]/x", "http://[::1]/x"},
        {"http:///x", "http:///x"},
        {"http://user:pw@/x", "http://user@/x"},
        {"http://h;type=a", "http://h;type=a"},
        {"http://h?q", "http://h?q"},
        /* The log writes the tab as an escape. */
        {"http://h\tx/", "http://h\\x09x/"},
        {"ftp://user:secret@h:0/f", "ftp://user@h:0/f"},
        {"ftp://:secret@h:0/f", "ftp://@h:0/f"},
        {"http://h../x", "http://h../x"},
        {"http://256.1.1.1/x", "http://256.1.1.1/x"},
        /* A second '@' or a '\\' in the user information: a reader that takes the first
         * '@', or a '\\' for a '/', would find another host. */
        {"http://a@b:c@h/", "http://a@b@h/"},
        {"http://a@b@h/", "http://a@b@h/"},
        {"http://h\\@evil/x", "http://h\\@evil/x"},
        {"http://u\"x@h/", "http://u\"x@h/"},
        {"http://u%zz@h/", "http://u%zz@h/"},
        /* A host is made of letters, digits, '-', '.', '_' and '~'. */
        {"http://h,x/", "http://h,x/"},
        {"http://h\\x/", "http://h\\x/"},
        {"http://h%3A1/", "http://h%3A1/"},
        {"http://h%2fx/", "http://h%2fx/"},
        {"http://h\xc3\xa9/", "http://h\xc3\xa9/"},
    };
    CapturedLog log;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uri);
        Request req("GET", c.uri, "h");
        EXPECT_EQ(req.parse(), nullptr);
        EXPECT_EQ(log.texts(), invalid_url_logged(c.logged));
    }
}

TEST(UrlParse, HostHeaderTargets)
{
    const struct {
        const char *uri;
        const char *host_header; /* nullptr: no Host header */
        const char *host;        /* nullptr: invalid */
        int port;
        const char *file;
        const char *dir;
    } cases[] = {
        {"/x/y.html", "h:8080", "h", 8080, "y.html", "x"},
        {"/", "h", "h", 80, "", "/"},
        {"/a", "h:", "h", 80, "a", "/"},
        {"/a", "H.Example.ORG \t", "h.example.org", 80, "a", "/"},
        {"/a", "2130706433:81", "127.0.0.1", 81, "a", "/"},
        {"/a", "h..example", nullptr, 0, nullptr, nullptr},
        /* A "://" after other characters does not make the URI absolute. */
        {"/go?to=http://other/", "h", "h", 80, "go", "/"},
        {"/a", nullptr, nullptr, 0, nullptr, nullptr},
        {"/a", "h:0", nullptr, 0, nullptr, nullptr},
        {"/a", "h:99999", nullptr, 0, nullptr, nullptr},
        {"/a", "h:x", nullptr, 0, nullptr, nullptr},
        {"/a", ":80", nullptr, 0, nullptr, nullptr},
        /* A folded Host header would carry a line break into the host name. */
        {"/a", "a\r\n\tb", nullptr, 0, nullptr, nullptr},
        /* The value is the host and a port, nothing else (RFC 9112, 3.2). */
        {"/a", "h x", nullptr, 0, nullptr, nullptr},
        {"/a", "h:80 x", nullptr, 0, nullptr, nullptr},
        {"/a", "h/x:80", nullptr, 0, nullptr, nullptr},
        {"/a", "u@h", nullptr, 0, nullptr, nullptr},
        {"/a", "h,other", nullptr, 0, nullptr, nullptr},
        /* An origin-form target is an absolute path, or "*" for OPTIONS alone. */
        {"a", "h", nullptr, 0, nullptr, nullptr},
        {"@evil/a", "h", nullptr, 0, nullptr, nullptr},
        {"*", "h", nullptr, 0, nullptr, nullptr},
    };
    CapturedLog log;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host_header != nullptr ? c.host_header : "(none)");
        Request req("GET", c.uri, c.host_header);
        UrlPtr url = req.parse();
        if (c.host == nullptr) {
            EXPECT_EQ(url, nullptr);
            EXPECT_EQ(log.texts(), invalid_url_logged(c.uri));
            continue;
        }
        ASSERT_NE(url, nullptr);
        EXPECT_EQ(url->absolute, 0);
        EXPECT_STREQ(url->prefix, "");
        EXPECT_STREQ(url->scheme, "http");
        EXPECT_STREQ(url->path, c.uri);
        EXPECT_STREQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->user, nullptr);
        EXPECT_STREQ(url->file_name, c.file);
        EXPECT_STREQ(url->directory, c.dir);
    }
}

/* Dot segments are resolved as an origin resolves them, in both target forms, so that the
 * record names the resource that is served; the query and the received URI stay as sent. */
TEST(UrlParse, DotSegmentsAreResolved)
{
    const struct {
        const char *path;     /* sent after "http://h" and as the origin-form target */
        const char *resolved; /* the record's path */
        const char *file;
        const char *dir;
    } cases[] = {
        {"/x/../bad/page", "/bad/page", "page", "bad"},
        {"/./bad/page", "/bad/page", "page", "bad"},
        {"/%2e/bad/page", "/bad/page", "page", "bad"},
        {"/%2E/bad/page", "/bad/page", "page", "bad"},
        {"/x/%2e%2E/bad/page", "/bad/page", "page", "bad"},
        {"/x/.%2e/bad/page", "/bad/page", "page", "bad"},
        {"/x/y/../../bad/page", "/bad/page", "page", "bad"},
        /* Above the root stays at the root. */
        {"/../../bad/page", "/bad/page", "page", "bad"},
        {"/..", "/", "", "/"},
        /* A final dot segment leaves a directory. */
        {"/a/b/..", "/a/", "", "a"},
        {"/a/.", "/a/", "", "a"},
        {"/a/./", "/a/", "", "a"},
        /* An empty segment is a segment. */
        {"/a//../b", "/a/b", "b", "a"},
        /* The query is data, never resolved. */
        {"/x/../q?to=/a/../b", "/q?to=/a/../b", "q", "/"},
        {"/x/..#/../y", "/#/../y", "", "/"},
        /* Not dot segments: more dots, other bytes, an encoded '/'. */
        {"/x/.../y", "/x/.../y", "y", "..."},
        {"/x/..;/y", "/x/..;/y", "y", "..;"},
        {"/x/..%2fy", "/x/..%2fy", "..%2fy", "x"},
        {"/x/%2e%2e%2e/y", "/x/.../y", "y", "..."},
        {"/x/%2/y", "/x/%2/y", "y", "%2"},
        {"/plain/path", "/plain/path", "path", "plain"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        std::string absolute = std::string("http://h") + c.path;
        for (const std::string &uri : {absolute, std::string(c.path)}) {
            Request req("GET", uri.c_str(), "h");
            UrlPtr url = req.parse();
            ASSERT_NE(url, nullptr);
            EXPECT_STREQ(url->raw, uri.c_str());
            EXPECT_STREQ(url->path, c.resolved);
            EXPECT_STREQ(url->file_name, c.file);
            EXPECT_STREQ(url->directory, c.dir);
        }
    }

    /* ftp:// URLs too; a CONNECT target has no path to resolve. */
    Request ftp("GET", "ftp://h/pub/../%2e/etc/file", nullptr);
    UrlPtr url = ftp.parse();
    ASSERT_NE(url, nullptr);
    EXPECT_STREQ(url->path, "/etc/file");
    char *shown = url_to_string(url.get(), URL_TEXT_USER);
    EXPECT_STREQ(shown, "ftp://h/etc/file");
    free(shown);
}

/* Percent-encoded unreserved characters are written as the characters in host and path,
 * as origins decode them; reserved and other encodings stay, the query stays as sent, and
 * a '%' that starts no encoding leaves the text unchanged. */
TEST(UrlParse, EncodedUnreservedCharactersAreDecoded)
{
    const struct {
        const char *uri;
        const char *host;
        const char *path;
    } cases[] = {
        {"http://h/%73ecret/page", "h", "/secret/page"},
        {"http://h/s%65cr%45t/%7Euser/a%2Db%5Fc%2E", "h", "/secrEt/~user/a-b_c."},
        {"http://h/%30%39%41%5A%61%7A", "h", "/09AZaz"},
        /* Reserved characters and others are data: "%2F" is no '/', "%25" no '%'. */
        {"http://h/a%2Fb/%25%34%31/%20%3F%23%c3%a9", "h", "/a%2Fb/%2541/%20%3F%23%c3%a9"},
        /* Decoded dots form dot segments. */
        {"http://h/x/%2E%2e/s%65cret", "h", "/secret"},
        /* The query and fragment stay as sent. */
        {"http://h/%61?q=%61#%61", "h", "/a?q=%61#%61"},
        /* A '%' that starts no encoding: decoding around it could make one ("%%341"). */
        {"http://h/%%341", "h", "/%%341"},
        {"http://h/%41%4", "h", "/%41%4"},
        {"http://h/%41%zz", "h", "/%41%zz"},
        {"http://h/%4?x", "h", "/%4?x"},
        /* The host too, before it is put in its one form. */
        {"http://%65xample.T%45ST/a", "example.test", "/a"},
        {"http://127.0.0.%31:8080/", "127.0.0.1", "/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uri);
        Request req("GET", c.uri, nullptr);
        UrlPtr url = req.parse();
        ASSERT_NE(url, nullptr);
        EXPECT_STREQ(url->raw, c.uri);
        EXPECT_STREQ(url->host, c.host);
        EXPECT_STREQ(url->path, c.path);
    }

    /* The origin form and its Host field, and a CONNECT target. */
    Request origin_form("GET", "/%7Ea/%62", "%77ww.h");
    UrlPtr url = origin_form.parse();
    ASSERT_NE(url, nullptr);
    EXPECT_STREQ(url->host, "www.h");
    EXPECT_STREQ(url->path, "/~a/b");
    EXPECT_STREQ(url->file_name, "b");
    EXPECT_STREQ(url->directory, "~a");
    Request connect("CONNECT", "%68ost:443", nullptr);
    url = connect.parse();
    ASSERT_NE(url, nullptr);
    EXPECT_STREQ(url->host, "host");
    /* An encoding that is no unreserved character stays, and makes no host. */
    Request colon("GET", "http://h%3A1/", nullptr);
    EXPECT_EQ(colon.parse(), nullptr);
}

TEST(UrlParse, AsteriskIsATargetOfOptions)
{
    Request options("OPTIONS", "*", "H:81");
    UrlPtr url = options.parse();
    ASSERT_NE(url, nullptr);
    EXPECT_STREQ(url->host, "h");
    EXPECT_EQ(url->port, 81);
    EXPECT_STREQ(url->path, "*");
    EXPECT_STREQ(url->file_name, "*");
    EXPECT_STREQ(url->directory, "");
}

TEST(UrlCanonicalHost, OneSpellingPerHost)
{
    const struct {
        const char *in;
        int rc;
        const char *out;
    } cases[] = {
        {"WWW.Blocked.TEST", 0, "www.blocked.test"},
        {"www.blocked.test.", 0, "www.blocked.test"},
        {"localhost", 0, "localhost"},
        /* Numeric spellings of one IPv4 address. */
        {"127.0.0.1", 0, "127.0.0.1"},
        {"127.1", 0, "127.0.0.1"},
        {"127.0.1", 0, "127.0.0.1"},
        {"2130706433", 0, "127.0.0.1"},
        {"0177.0.0.1", 0, "127.0.0.1"},
        {"127.0.0.01", 0, "127.0.0.1"},
        {"0x7F.0.0.1", 0, "127.0.0.1"},
        {"0x7f000001", 0, "127.0.0.1"},
        {"127.0.0.1.", 0, "127.0.0.1"},
        {"0", 0, "0.0.0.0"},
        {"255.255.255.255", 0, "255.255.255.255"},
        {"4294967295", 0, "255.255.255.255"},
        /* A numeric label only inside a name leaves it a name. */
        {"1.2.3.example", 0, "1.2.3.example"},
        {"0x.example", 0, "0x.example"},
        {"127.0.0.1a", 0, "127.0.0.1a"},
        /* Refused: no form to put them in. */
        {"", 1, nullptr},
        {".", 1, nullptr},
        {"h..", 1, nullptr},
        {".h", 1, nullptr},
        {"a..b", 1, nullptr},
        {"256.0.0.1", 1, nullptr},
        {"1.2.3.4.5", 1, nullptr},
        {"4294967296", 1, nullptr},
        {"99999999999999999999999", 1, nullptr},
        {"08.0.0.1", 1, nullptr},
        {"1.2.65536", 1, nullptr},
        {"0x", 1, nullptr},
        {"example.0x1g.1", 1, nullptr},
        {"example.123", 1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        char *out = reinterpret_cast<char *>(1);
        EXPECT_EQ(url_canonical_host(c.in, &out), c.rc);
        EXPECT_STREQ(out, c.out);
        free(out);
    }
    char *out = nullptr;
    EXPECT_EQ(url_canonical_host(nullptr, &out), 1);
}

TEST(UrlParse, NoUriGivesNoRecord)
{
    CapturedLog log;
    std::unique_ptr<HttpHead, HeadDeleter> head(http_head_new(HTTP_HEAD_REQUEST));
    const char text[] = "GET\r\nHost: h\r\n\r\n";
    ASSERT_EQ(http_head_set(head.get(), text, sizeof(text) - 1), 16);
    std::unique_ptr<HttpStartLine, LineDeleter> line(http_start_line_parse(head.get()));
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(http_url_parse(line.get()), nullptr);
    EXPECT_EQ(http_url_parse(nullptr), nullptr);
    EXPECT_TRUE(log.texts().empty());
}

TEST(UrlText, Details)
{
    const struct {
        const char *method;
        const char *uri;
        const char *host_header;
        int detail;
        const char *text;
    } cases[] = {
        {"GET", "http://user:pw@h:8080/x", nullptr, URL_TEXT_PLAIN, "http://h:8080/x"},
        {"GET", "http://user:pw@h:8080/x", nullptr, URL_TEXT_USER, "http://user@h:8080/x"},
        {"GET", "HTTP://user:pw@h:80/x", nullptr, URL_TEXT_PASSWORD, "HTTP://user:pw@h:80/x"},
        {"GET", "HTTP://h:80/x", nullptr, URL_TEXT_PLAIN, "http://h/x"},
        {"GET", "https://h/x", nullptr, URL_TEXT_PLAIN, "https://h/x"},
        {"GET", "https://h:443/x", nullptr, URL_TEXT_PLAIN, "https://h/x"},
        {"GET", "https://h:8443/x", nullptr, URL_TEXT_PLAIN, "https://h:8443/x"},
        {"GET", "ftp://u:p@h:2121/f", nullptr, URL_TEXT_USER, "ftp://u@h:2121/f"},
        {"GET", "ftp://h:21/f", nullptr, URL_TEXT_PLAIN, "ftp://h/f"},
        {"GET", "ftp://h:80/f", nullptr, URL_TEXT_PLAIN, "ftp://h:80/f"},
        {"GET", "gopher://h:70/x", nullptr, URL_TEXT_PLAIN, "gopher://h:70/x"},
        {"GET", "http://:pw@h/x", nullptr, URL_TEXT_USER, "http://h/x"},
        /* A path-only request is rebuilt with the Host header's host and port. */
        {"GET", "/x?y", "h:8080", URL_TEXT_PASSWORD, "http://h:8080/x?y"},
        {"GET", "/x", "h:80", URL_TEXT_PLAIN, "http://h/x"},
        /* OPTIONS of the whole server shows as its absolute form, the host kept apart. */
        {"OPTIONS", "*", "h", URL_TEXT_USER, "http://h"},
        {"OPTIONS", "*", "h:8080", URL_TEXT_PLAIN, "http://h:8080"},
        {"OPTIONS", "http://h", nullptr, URL_TEXT_PLAIN, "http://h"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.uri) + " detail " + std::to_string(c.detail));
        Request req(c.method, c.uri, c.host_header);
        UrlPtr url = req.parse();
        ASSERT_NE(url, nullptr);
        char *text = url_to_string(url.get(), c.detail);
        EXPECT_STREQ(text, c.text);
        free(text);
    }
    EXPECT_EQ(url_to_string(nullptr, URL_TEXT_PLAIN), nullptr);
}

TEST(UrlText, RequestTextNeverShowsThePassword)
{
    const struct {
        const char *method;
        const char *uri;
        const char *version;
        const char *host_header;
        int kind;
        const char *text;
    } cases[] = {
        {"CONNECT", "h:443", "HTTP/1.1", nullptr, URL_REQUEST_HTTP, "h:443"},
        {"CONNECT", "u:pw@h:443", "HTTP/1.1", nullptr, URL_REQUEST_HTTP, "u@h:443"},
        {"GET", "/x", "HTTP/1.1", "h:8080", URL_REQUEST_HTTP, "http://h:8080/x"},
        {"CONNECT", "WWW.H.:443", "HTTP/1.1", nullptr, URL_REQUEST_HTTP, "www.h:443"},
        {"CONNECT", "h", "HTTP/1.1", nullptr, URL_REQUEST_HTTP, "h:443"},
        /* An absolute URI is shown in its canonical form, less the password; one that
         * does not parse as received, less the password. */
        {"GET", "HTTP://H.:80/x", "HTTP/1.1", nullptr, URL_REQUEST_HTTP, "http://h/x"},
        {"GET", "http://0177.0.0.01/x", "HTTP/1.1", nullptr, URL_REQUEST_HTTP,
         "http://127.0.0.1/x"},
        {"GET", "http://u:pw@h/x", "HTTP/1.1", nullptr, URL_REQUEST_HTTP, "http://u@h/x"},
        {"GET", "http://u:pw@h:0/x", "HTTP/1.1", nullptr, URL_REQUEST_HTTP, "http://u@h:0/x"},
        /* ftp:// through the proxy: the request line, rebuilt when it holds a password. */
        {"GET", "ftp://u:pw@h/f", "HTTP/1.0", nullptr, URL_REQUEST_FTP,
         "GET ftp://u@h/f HTTP/1.0"},
        {"GET", "ftp://u:pw@h:2121/f", "HTTP/1.0", nullptr, URL_REQUEST_FTP,
         "GET ftp://u@h:2121/f HTTP/1.0"},
        {"GET", "ftp://:pw@h/f", "HTTP/1.0", nullptr, URL_REQUEST_FTP, "GET ftp://h/f HTTP/1.0"},
        {"GET", "ftp://u@h/f", "HTTP/1.0", nullptr, URL_REQUEST_FTP, "GET ftp://u@h/f HTTP/1.0"},
        {"GET", "ftp://u:pw@h:0/f", "HTTP/1.0", nullptr, URL_REQUEST_FTP,
         "GET ftp://u@h:0/f HTTP/1.0"},
        {"GET", "http://h/x", "HTTP/1.0", nullptr, 2, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uri);
        Request req(c.method, c.uri, c.host_header, c.version);
        UrlPtr url = req.parse();
        char *text = strdup("pre ");
        EXPECT_EQ(request_url_text(&text, req.line.get(), url.get(), c.kind), 0);
        EXPECT_EQ(std::string(text), std::string("pre ") + c.text);
        free(text);
    }
}

TEST(UrlText, RequestTextWithoutRequestLineAddsNothing)
{
    char *text = nullptr;
    EXPECT_EQ(request_url_text(&text, nullptr, nullptr, URL_REQUEST_HTTP), 0);
    EXPECT_EQ(text, nullptr);
}

TEST(UrlText, StripPassword)
{
    const struct {
        const char *uri;
        int authority_only;
        const char *text;
    } cases[] = {
        {"http://u:p@h/x:y@z", 0, "http://u@h/x:y@z"},
        {"http://h/x:y@z", 0, "http://h/x:y@z"},
        {"/x:y@z", 0, "/x:y@z"},
        {"u:p@h:443", 1, "u@h:443"},
        {"h:443", 1, "h:443"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uri);
        char *text = url_strip_password(c.uri, c.authority_only);
        EXPECT_STREQ(text, c.text);
        free(text);
    }
}

TEST(UrlRecord, CopyIsDeepAndAccessorsTakeNull)
{
    Request req("GET", "http://u:p@h:81/a/b.txt", nullptr);
    UrlPtr url = req.parse();
    ASSERT_NE(url, nullptr);
    UrlPtr copy(url_copy(url.get()));
    ASSERT_NE(copy, nullptr);
    url.reset();
    EXPECT_STREQ(copy->raw, "http://u:p@h:81/a/b.txt");
    EXPECT_STREQ(copy->prefix, "http://u:p@h:81");
    EXPECT_STREQ(url_host(copy.get()), "h");
    EXPECT_EQ(url_port(copy.get()), 81);
    EXPECT_STREQ(copy->user, "u");
    EXPECT_STREQ(copy->password, "p");
    EXPECT_STREQ(copy->file_name, "b.txt");
    EXPECT_STREQ(copy->directory, "a");
    EXPECT_EQ(copy->absolute, 1);
    EXPECT_EQ(url_copy(nullptr), nullptr);
    EXPECT_EQ(url_host(nullptr), nullptr);
    EXPECT_EQ(url_port(nullptr), 0);

    Request connect("CONNECT", "h:8443", nullptr);
    UrlPtr target = connect.parse();
    UrlPtr target_copy(url_copy(target.get()));
    ASSERT_NE(target_copy, nullptr);
    EXPECT_STREQ(target_copy->host, "h");
    EXPECT_EQ(target_copy->path, nullptr);
}

/* A record freed on a thread is parsed into again there with its storage: each parse
 * shows only its own target, whether shorter, longer or of another form than the one
 * before, and a copy made from a reused record stands on its own. */
TEST(UrlRecord, ReusedRecordKeepsNothingOfTheLastTarget)
{
    const std::string long_dir(3000, 'd');
    const std::string long_path = "/" + long_dir + "/f.bin?q=1";
    const struct {
        const char *method;
        std::string uri;
        const char *host_field;
        const char *scheme, *host, *path, *user, *password, *file_name, *directory;
        int port;
    } cases[] = {
        {"GET", "http://user:secret@WWW.Example.org.:8080/a/b/c.txt?x", nullptr, "http",
         "www.example.org", "/a/b/c.txt?x", "user", "secret", "c.txt", "b", 8080},
        {"GET", "/i", "h", "http", "h", "/i", nullptr, nullptr, "i", "/", 80},
        {"CONNECT", "tls.example:443", nullptr, nullptr, "tls.example", nullptr, nullptr,
         nullptr, nullptr, nullptr, 443},
        {"GET", "ftp://anon@0x7f.1" + long_path, nullptr, "ftp", "127.0.0.1",
         long_path.c_str(), "anon", nullptr, "f.bin", long_dir.c_str(), 21},
        {"GET", "/x/%7Ey/../z", "Other.Example:81", "http", "other.example", "/x/z", nullptr,
         nullptr, "z", "x", 81},
    };
    /* Every case after every other, so that each follows a shorter and a longer one. */
    for (int round = 0; round < 2; round++) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.uri.substr(0, 60));
            Request req(c.method, c.uri.c_str(), c.host_field);
            UrlPtr url = req.parse();
            ASSERT_NE(url, nullptr);
            EXPECT_STREQ(url->raw, c.uri.c_str());
            EXPECT_STREQ(url->scheme, c.scheme);
            EXPECT_STREQ(url->host, c.host);
            EXPECT_STREQ(url->path, c.path);
            EXPECT_STREQ(url->user, c.user);
            EXPECT_STREQ(url->password, c.password);
            EXPECT_STREQ(url->file_name, c.file_name);
            EXPECT_STREQ(url->directory, c.directory);
            EXPECT_EQ(url->port, c.port);
            EXPECT_EQ(url->absolute, c.uri[0] != '/' && strcmp(c.method, "CONNECT") != 0);

            UrlPtr copy(url_copy(url.get()));
            url.reset();
            ASSERT_NE(copy, nullptr);
            EXPECT_STREQ(copy->raw, c.uri.c_str());
            EXPECT_STREQ(copy->host, c.host);
            EXPECT_STREQ(copy->path, c.path);
            EXPECT_STREQ(copy->user, c.user);
            EXPECT_STREQ(copy->password, c.password);
            EXPECT_STREQ(copy->directory, c.directory);
            EXPECT_EQ(copy->port, c.port);
        }
    }
}

/* The texts without a copy: the URL's own text where it is shown as it stands, else the
 * caller's buffer while the text and its NUL fit there, else the heap. */
TEST(UrlText, TextsInTheCallersBufferOrTheHeap)
{
    Request req("GET", "http://u:p@h:81/a", nullptr);
    UrlPtr url = req.parse();
    ASSERT_NE(url, nullptr);
    enum { OWN, BUF, HEAP };
    const struct {
        int which; /* 0 url_to_string_in, 1 url_strip_password_in */
        int detail_or_authority;
        const char *in; /* for url_strip_password_in */
        size_t size;
        const char *text;
        int where;
    } cases[] = {
        {0, URL_TEXT_USER, nullptr, 20, "http://u@h:81/a", BUF},
        {0, URL_TEXT_USER, nullptr, 16, "http://u@h:81/a", BUF},
        {0, URL_TEXT_USER, nullptr, 15, "http://u@h:81/a", HEAP},
        {0, URL_TEXT_PLAIN, nullptr, 0, "http://h:81/a", HEAP},
        {0, URL_TEXT_PASSWORD, nullptr, 4, "http://u:p@h:81/a", OWN},
        {1, 0, "http://u:p@h/x", 13, "http://u@h/x", BUF},
        {1, 0, "http://u:p@h/x", 12, "http://u@h/x", HEAP},
        {1, 1, "u:p@h:443", 64, "u@h:443", BUF},
        {1, 0, "http://u@h/x", 64, "http://u@h/x", OWN},
        {1, 0, "/path", 64, "/path", OWN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<char> buf(c.size + 1, 'z');
        char *heap = nullptr;
        const char *text =
            c.which == 0
                ? url_to_string_in(url.get(), c.detail_or_authority, buf.data(), c.size, &heap)
                : url_strip_password_in(c.in, c.detail_or_authority, buf.data(), c.size, &heap);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(text == buf.data(), c.where == BUF);
        EXPECT_EQ(heap != nullptr && text == heap, c.where == HEAP);
        EXPECT_EQ(heap == nullptr, c.where != HEAP);
        if (c.where == OWN) {
            EXPECT_EQ(text, c.which == 0 ? url->raw : c.in);
        }
        EXPECT_EQ(buf[c.size], 'z'); /* nothing beyond the buffer */
        free(heap);
    }
    char *heap = reinterpret_cast<char *>(1);
    EXPECT_EQ(url_to_string_in(nullptr, URL_TEXT_USER, nullptr, 0, &heap), nullptr);
    EXPECT_EQ(heap, nullptr);
}
