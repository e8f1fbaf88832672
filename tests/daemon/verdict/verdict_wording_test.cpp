/* One wording of block reasons for every protocol: for each combination of scanner flags
 * the reason shown in the HTTP block page and mail, the ICAP block page and mail, the FTP
 * reply and mail, the statistics record and the verdict's log line is the verdict's. */
#include "tests/daemon/http_session_harness.h"

#include <sys/socket.h>

#include <sstream>

#include "daemon/http/http_mail.h"
#include "daemon/http/http_page.h"
#include "daemon/notify/notify.h"
#include "daemon/verdict/verdict.h"
#include "protocols/ftp/ftp.h"
#include "protocols/icap/icap.h"
#include "scanner/scan_context.h"

using http_test::Session;
using http_test::SessionTest;

namespace {

/* Scanner flags of a row. */
enum : unsigned {
    F_MATCHED = 1u << 0,
    F_ENCRYPTED = 1u << 1,
    F_PARTIAL = 1u << 2,
    F_UNSUPPORTED = 1u << 3,
    F_ERROR = 1u << 4,
    F_BOMB = 1u << 5,
    F_SUSPICIOUS = 1u << 6,
    F_MAX_SIZE = 1u << 7,
    F_MAX_RATIO = 1u << 8,
    F_MAX_REC = 1u << 9,
    F_OLE = 1u << 10,
    F_HEADER = 1u << 11,
    F_TIMEOUT = 1u << 12,
    F_INCOMPLETE = 1u << 13,
    F_ALL = (1u << 14) - 1
};

void set_flags(ScanResult *r, unsigned f)
{
    r->matched = (f & F_MATCHED) != 0;
    r->encrypted = (f & F_ENCRYPTED) != 0;
    r->partial = (f & F_PARTIAL) != 0;
    r->unsupported = (f & F_UNSUPPORTED) != 0;
    r->processing_error = (f & F_ERROR) != 0;
    r->archive_bomb = (f & F_BOMB) != 0;
    r->suspicious = (f & F_SUSPICIOUS) != 0;
    r->hit_max_size = (f & F_MAX_SIZE) != 0;
    r->hit_max_ratio = (f & F_MAX_RATIO) != 0;
    r->hit_max_recursion = (f & F_MAX_REC) != 0;
    r->ole_damaged = (f & F_OLE) != 0;
    r->header_malformed = (f & F_HEADER) != 0;
    r->timeout = (f & F_TIMEOUT) != 0;
    r->incomplete = (f & F_INCOMPLETE) != 0;
}

const char ALL_BLOCK[] = "BlockSuspiciousFile yes\nBlockEncryptedArchive yes\n"
                         "BlockPartialArchive yes\nBlockUnsupportedArchive yes\n"
                         "BlockArchiveBomb yes\nBlockOnError yes\n";

/* Each reason with the words of the verdict's log line that name it. */
const struct {
    const char *reason;
    const char *logged;
} k_logged[] = {
    {"blacklisted file extension", "source of file with blacklisted extension"},
    {"encrypted archive", "source of encrypted archive"},
    {"multi volume archive", "source of multi volume archive"},
    {"unsupported archive", "source of unsupported archive"},
    {"error processing archive", "source of archive which caused a processing error"},
    {"potential archive bomb", "source of potential archive bomb"},
    {"suspicious archive", "source of suspicious archive"},
    {"incomplete archive file", "source of suspicious file"},
};

class VerdictWordingTest : public SessionTest {
protected:
    std::string mails_path;

    std::string extra_config() override
    {
        return "TemplateDir " + dir + "/templates\nEmailTo a@x.test\n";
    }

    void SetUp() override
    {
        SessionTest::SetUp();
        std::filesystem::create_directories(dir + "/templates");
        std::ofstream(dir + "/templates/blocked.html") << "page[%BLOCKED_REASON%]";
        std::ofstream(dir + "/templates/blocked.mail") << "mail[%BLOCKED_REASON%]\n";
        std::ofstream(dir + "/templates/alert.html") << "page[%ALERT%]";
        std::ofstream(dir + "/templates/alert.mail") << "mail[%ALERT%]\n";
        /* A mail program that only keeps the message it is fed. */
        mails_path = dir + "/mails.txt";
        const std::string program = dir + "/mail-keeper";
        std::ofstream(program) << "#!/bin/sh\nexec cat >> '" << mails_path << "'\n";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        mail_set_programs(program.c_str(), "");
    }

    void TearDown() override
    {
        mail_set_programs(nullptr, nullptr);
        SessionTest::TearDown();
    }

    /* The reason in the mail sent since the last call ("<none>" when none went out). */
    std::string mailed_reason()
    {
        std::ifstream in(mails_path);
        std::stringstream all;
        all << in.rdbuf();
        std::error_code ec;
        std::filesystem::remove(mails_path, ec);
        if (all.str().empty())
            return "<none>";
        return between(all.str(), "mail[", "]");
    }

    static std::string between(const std::string &text, const std::string &open,
                               const std::string &close)
    {
        size_t at = text.find(open);
        if (at == std::string::npos)
            return "<missing in: " + text + ">";
        at += open.size();
        size_t end = text.find(close, at);
        return end == std::string::npos ? "<unterminated>" : text.substr(at, end - at);
    }
};

std::string content_of(BodyStore *store)
{
    store->read_offset = 0;
    std::string out;
    char buf[4096];
    size_t got = 0;
    while (body_store_read(store, sizeof buf, buf, &got, 0) > 0)
        out.append(buf, got);
    return out;
}

/* What fd receives up to and including the line end (a bound guards against a hang). */
std::string read_through(int fd, const std::string &end)
{
    std::string out;
    char c;
    while (out.size() < end.size() || out.compare(out.size() - end.size(), end.size(), end) != 0) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1 || read(fd, &c, 1) != 1)
            break;
        out += c;
    }
    return out;
}

/* What a statistics record carried as its type. */
std::string g_record_type;
void record_type(void *, int, const char *, const char *, const char *type, const char *,
                 const char *, const char *, const char *, const char *, const char *,
                 const char *)
{
    g_record_type = type != nullptr ? type : "<null>";
}

/* A flag combination, the options it runs with besides ALL_BLOCK, and the reason every
 * protocol must show. */
struct WordingCase {
    const char *name;
    unsigned flags;
    const char *options;
    const char *reason;
};

const WordingCase k_wording_cases[] = {
    {"blacklisted", F_MATCHED, "", "blacklisted file extension"},
    {"encrypted", F_ENCRYPTED, "", "encrypted archive"},
    {"multi volume", F_PARTIAL, "", "multi volume archive"},
    {"unsupported", F_UNSUPPORTED, "", "unsupported archive"},
    {"processing error", F_ERROR, "", "error processing archive"},
    {"archive bomb", F_BOMB, "", "potential archive bomb"},
    {"suspicious", F_SUSPICIOUS, "", "suspicious archive"},
    {"maximum size", F_MAX_SIZE, "", "suspicious archive"},
    {"maximum ratio", F_MAX_RATIO, "", "suspicious archive"},
    {"recursion", F_MAX_REC, "", "suspicious archive"},
    {"OLE damaged", F_OLE, "", "suspicious archive"},
    {"malformed header", F_HEADER, "", "suspicious archive"},
    {"timed out", F_TIMEOUT, "", "suspicious archive"},
    {"incomplete", F_INCOMPLETE, "", "incomplete archive file"},
    /* Two or more flags: the verdict's order decides. */
    {"blacklisted and encrypted", F_MATCHED | F_ENCRYPTED, "", "blacklisted file extension"},
    {"blacklisted and suspicious", F_MATCHED | F_OLE, "", "blacklisted file extension"},
    {"blacklisted and bomb", F_MATCHED | F_BOMB, "", "blacklisted file extension"},
    {"error and blacklisted", F_ERROR | F_MATCHED, "", "blacklisted file extension"},
    {"encrypted and multi volume", F_ENCRYPTED | F_PARTIAL, "", "encrypted archive"},
    {"bomb and encrypted", F_BOMB | F_ENCRYPTED, "", "encrypted archive"},
    {"error and bomb", F_ERROR | F_BOMB, "", "error processing archive"},
    {"suspicious and encrypted", F_SUSPICIOUS | F_ENCRYPTED, "", "suspicious archive"},
    {"timed out and unsupported", F_TIMEOUT | F_UNSUPPORTED, "", "suspicious archive"},
    {"incomplete and unsupported", F_INCOMPLETE | F_UNSUPPORTED, "", "unsupported archive"},
    {"three archive reasons", F_PARTIAL | F_UNSUPPORTED | F_ERROR, "", "multi volume archive"},
    {"every flag", F_ALL, "", "blacklisted file extension"},
    /* A reason whose option is off gives way to the next one that blocks. */
    {"encrypted not blocked", F_ENCRYPTED | F_UNSUPPORTED, "BlockEncryptedArchive no\n",
     "unsupported archive"},
    {"suspicious not blocked", F_OLE | F_BOMB, "BlockSuspiciousFile no\n",
     "potential archive bomb"},
};

class VerdictWordingEveryProtocol : public VerdictWordingTest,
                                    public ::testing::WithParamInterface<WordingCase> {
};

TEST_P(VerdictWordingEveryProtocol, ShowsTheVerdictsReason)
{
    const WordingCase &c = GetParam();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Socket *sock = sock_new(0);
    sock->fd = sv[0];
    sock->connected = 1;
    sock->state = SOCK_STATE_ACCEPTED;
    snprintf(sock->address_text, sizeof sock->address_text, "127.0.0.1");
    FtpProxySession *ftp = ftp_proxy_session_new(sock);
    ASSERT_NE(ftp, nullptr);
    int ftp_peer = sv[1];
    IcapSession *icap = icap_session_new(nullptr);
    ASSERT_NE(icap, nullptr);

    SCOPED_TRACE(c.name);
    load_config(std::string(ALL_BLOCK) + c.options);
    const std::string reason = c.reason;

    /* The verdict, as every protocol takes it, and its records and log line. */
    ScanResult *flags = morvex_result_new();
    set_flags(flags, c.flags);
    ScanVerdict verdict = {};
    verdict_from_scan_flags(flags, &verdict, 1, 0);
    ASSERT_TRUE(verdict_is_blocked(&verdict));
    ASSERT_NE(verdict.reason_text, nullptr);
    EXPECT_EQ(std::string(verdict.reason_text), reason);
    ScanContext *ctx = scan_context_new();
    std::swap(ctx->result, flags);
    ctx->blocked = 1;
    g_record_type.clear();
    const VerdictSink sink = {record_type, nullptr, nullptr, nullptr};
    verdict_log_action_to(&sink, ctx, "10.0.0.1", "http://h/x", nullptr, nullptr, &verdict);
    EXPECT_EQ(g_record_type, reason) << "statistics record";
    logged();
    verdict_log(&verdict, "response", "http://h/x");
    std::string words = "<no reason of that text>";
    for (const auto &l : k_logged)
        if (reason == l.reason)
            words = l.logged;
    EXPECT_TRUE(contains(logged(), words)) << "log line: " << words;

    /* HTTP: the block page and the mail. */
    {
        Session t;
        t.get("http://example.com/a.zip");
        set_flags(t.s->scan->result, c.flags);
        t.s->scan->blocked = 1;
        ASSERT_EQ(http_send_block_page(t.s, verdict.reason_text, 1), 0);
        ASSERT_EQ(sendBack(t.s), 0);
        EXPECT_EQ(between(t.client_got(), "page[", "]"), reason) << "HTTP page";
        EXPECT_EQ(mail_send_blocked(t.s, 1, verdict.reason_text, "a@x.test"), 0);
        EXPECT_EQ(mailed_reason(), reason) << "HTTP mail";
    }

    /* ICAP: the page carried in the encapsulated response, and the mail. */
    set_flags(icap->scan->result, c.flags);
    icap->scan->blocked = 1;
    ASSERT_EQ(icap_page_blocked(icap), 0);
    EXPECT_EQ(between(content_of(icap->request->res_body), "page[", "]"), reason)
        << "ICAP page";
    EXPECT_EQ(icap_mail_blocked(icap, "a@x.test"), 0);
    EXPECT_EQ(mailed_reason(), reason) << "ICAP mail";

    /* FTP: the mail and the reply of the blocked transfer. */
    set_flags(ftp->scan->result, c.flags);
    ftp->scan->blocked = 1;
    EXPECT_EQ(ftp_proxy_mail(ftp, 0, "a@x.test"), 0);
    EXPECT_EQ(mailed_reason(), reason) << "FTP mail";
    ASSERT_EQ(ftp_reply_blocked(ftp), 0);
    const std::string replies = "550-Scan result: " + reason +
                                "\r\n550 File blocked. Transfer aborted!\r\n";
    EXPECT_EQ(read_through(ftp_peer, "550 File blocked. Transfer aborted!\r\n"), replies)
        << "FTP reply";

    scan_context_free(ctx);
    morvex_result_free(&flags);
    ftp_proxy_session_free(ftp);
    close(ftp_peer);
    icap_session_free(icap);
}

INSTANTIATE_TEST_SUITE_P(Flags, VerdictWordingEveryProtocol, ::testing::ValuesIn(k_wording_cases),
                         [](const ::testing::TestParamInfo<WordingCase> &info) {
                             std::string name = info.param.name;
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

/* An alert line names the object as the client knows it, never the scanned file. */
TEST_F(VerdictWordingTest, AlertLinesNameTheObjectNotTheScannedFile)
{
    const std::string line = "/tmp/kspl_Ab12 <<< Eicar-Test-Signature ; virus ; Contains EICAR";
    const std::string tail = " <<< Eicar-Test-Signature ; virus ; Contains EICAR";
    const std::string escaped = " &lt;&lt;&lt; Eicar-Test-Signature ; virus ; Contains EICAR";

    Session t;
    t.get("http://example.com/a.zip");
    ksutil_strlist_append(&t.s->scan->result->alerts, line.c_str());
    ASSERT_EQ(http_send_alert_page(t.s, 1), 0);
    ASSERT_EQ(sendBack(t.s), 0);
    EXPECT_EQ(between(t.client_got(), "page[", "]"), "http://example.com/a.zip" + escaped);
    ASSERT_EQ(mail_send_alert(t.s, 1, "a@x.test"), 0);
    EXPECT_EQ(mailed_reason(), "http://example.com/a.zip" + tail) << "HTTP mail";

    /* An ICAP request without a URL names its object "unknown". */
    IcapSession *icap = icap_session_new(nullptr);
    ASSERT_NE(icap, nullptr);
    ksutil_strlist_append(&icap->scan->result->alerts, line.c_str());
    ASSERT_EQ(icap_page_alert(icap), 0);
    EXPECT_EQ(between(content_of(icap->request->res_body), "page[", "]"), "unknown" + escaped);
    ASSERT_EQ(icap_mail_alert(icap, "a@x.test"), 0);
    EXPECT_EQ(mailed_reason(), "unknown" + tail) << "ICAP mail";
    icap_session_free(icap);

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Socket *sock = sock_new(0);
    sock->fd = sv[0];
    sock->connected = 1;
    sock->state = SOCK_STATE_ACCEPTED;
    FtpProxySession *ftp = ftp_proxy_session_new(sock);
    ASSERT_NE(ftp, nullptr);
    ftp->server_host = strdup("h");
    ftp->server_port = 21;
    free(ftp->file);
    ftp->file = strdup("a.zip");
    ftp->user = strdup("u");
    ksutil_strlist_append(&ftp->scan->result->alerts, line.c_str());
    ASSERT_EQ(ftp_reply_blocked(ftp), 0);
    EXPECT_EQ(read_through(sv[1], "550 File blocked. Transfer aborted!\r\n"),
              "550-Scan result: ALERT\r\n550-ftp://h/a.zip" + tail +
                  "\r\n550 File blocked. Transfer aborted!\r\n");
    ASSERT_EQ(ftp_proxy_mail(ftp, 0, "a@x.test"), 0);
    EXPECT_EQ(mailed_reason(), "ftp://u@h/a.zip" + tail) << "FTP mail";
    ftp_proxy_session_free(ftp);
    close(sv[1]);
}

} // namespace
