/* Tests of scanning a held HTTP body and applying the verdict: pages, quarantine copies with INDEX lines and notification mails, through a real session, the scanner stand-in and the mail program stand-in. */
#include "tests/daemon/http_session_harness.h"

#include "daemon/http/http_scan.h"
#include "daemon/notify/notify.h"
#include "scanner/scan_context.h"
#include "tests/support/test_files.h"

using http_test::Session;
using http_test::SessionTest;
using standin_test::eicar;

namespace {

/* The stand-in answers by the extension of the scanned file. */
const char SCRIPT[] = "scan *.enc\n  send 200 ENCRYPTED\nend\n"
                      "scan *.err\n  send 350 cannot read it\nend\n";

class ScanApplyTest : public SessionTest {
protected:
    std::string mails_path;

    std::string scanner_script() override { return SCRIPT; }
    /* The built-in templates: a private directory without template files. */
    std::string extra_config() override { return "TemplateDir " + dir + "/templates\n"; }

    void SetUp() override
    {
        SessionTest::SetUp();
        mails_path = dir + "/mails.jsonl";
        setenv("MAIL_STANDIN_OUTPUT", mails_path.c_str(), 1);
        mail_set_programs(PALISAR_SOURCE_DIR "/tools/mail-standin/mail-standin", "");
    }

    void TearDown() override
    {
        mail_set_programs(nullptr, nullptr);
        unsetenv("MAIL_STANDIN_OUTPUT");
        SessionTest::TearDown();
    }

    std::string qdir() const { return dir + "/quarantine"; }

    /* The quarantine copies (without INDEX). */
    std::vector<std::string> copies() const
    {
        std::vector<std::string> names;
        if (!std::filesystem::exists(qdir()))
            return names;
        for (const auto &e : std::filesystem::directory_iterator(qdir()))
            if (e.path().filename() != "INDEX")
                names.push_back(e.path().filename().string());
        return names;
    }
};

/* Everything a store holds (read from its start). */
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

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

TEST_F(ScanApplyTest, AppliesTheVerdictOfAHeldBody)
{
    const std::string keep = "MoveConcerningFilesTo " + dir + "/quarantine\nEmailTo a@x.test\n";
    const struct {
        const char *name;
        int object;
        const char *file;
        std::string body;
        int complete;
        std::string options;
        int rc;                /* sign of the result */
        bool blocked;
        std::string shown;     /* on the page; "" when the body passes */
        std::string label;     /* of the INDEX line; "" when nothing is quarantined */
        std::string subject;   /* of the mail; "" for none */
        std::string mailed;    /* in the mail's text */
    } cases[] = {
        {"infected response", 1, "e.com", eicar(), 1, keep, 1, true,
         "Ormak Palisar ALERT", "http://u@example.com/dl/e.com", "Ormak Palisar Alert",
         "has blocked the following response:"},
        {"infected request body", 0, "e.com", eicar(), 1, keep, 1, true,
         "Ormak Palisar ALERT", "127.0.0.1", "Ormak Palisar Alert",
         "has blocked the following request:"},
        {"infected, only partly held", 1, "e.com", eicar(), 0, keep, 1, true,
         "Ormak Palisar ALERT", "", "Ormak Palisar Alert", "ALERT: "},
        {"encrypted, blocked by its option", 1, "a.enc", "PK-ish", 1,
         keep + "BlockEncryptedArchive yes\n", 0, true, "<b>encrypted archive</b>",
         "http://u@example.com/dl/a.enc", "Ormak Palisar Notice", "Reason: encrypted archive\n"},
        {"encrypted, passed by default", 1, "a.enc", "PK-ish", 1, keep, 0, false, "", "", "",
         ""},
        {"clean", 1, "c.txt", "hello", 1, keep, 0, false, "", "", "", ""},
        {"no quarantine directory, no recipients", 1, "e.com", eicar(), 1, "", 1, true,
         "Ormak Palisar ALERT", "", "", ""},
        {"scan error", 1, "b.err", "data", 1, keep, -1, false, "", "", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        std::filesystem::remove_all(qdir(), ec);
        std::filesystem::create_directory(qdir());
        std::filesystem::remove(mails_path, ec);
        load_config(c.options);
        Session t;
        t.get(std::string("http://u:pw@example.com/dl/") + c.file);
        HttpExchange *ex = t.s->exchange;
        BodyStore *store = c.object == 0 ? ex->request_body : ex->response_body;
        ASSERT_EQ(body_store_append(store, c.body.data(), c.body.size(), 0), (int64_t)c.body.size());
        store->complete = c.complete;
        store->object_file_name = strdup(c.file); /* gives the scanned file's extension */
        logged();

        int rc = http_scan_and_apply(t.s, c.object);
        EXPECT_EQ(rc > 0 ? 1 : rc < 0 ? -1 : 0, c.rc);
        EXPECT_EQ(t.s->scan->blocked != 0, c.blocked);
        std::string response(ex->response_head->text != nullptr ? ex->response_head->text : "",
                             ex->response_head->text_len);
        if (c.shown.empty()) {
            EXPECT_EQ(response, "");
            if (c.object == 1 && c.rc >= 0) {
                EXPECT_EQ(content_of(ex->response_body), c.body);
            }
        } else {
            EXPECT_EQ(response.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << response;
            std::string page = content_of(ex->response_body);
            EXPECT_TRUE(has(page, c.shown)) << page;
            EXPECT_FALSE(has(page, "EICAR-STANDARD"));
        }

        std::vector<std::string> names = copies();
        if (c.label.empty()) {
            EXPECT_EQ(names, std::vector<std::string>{});
            EXPECT_EQ(t.s->scan->quarantine_file, nullptr);
        } else {
            ASSERT_EQ(names.size(), 1u);
            EXPECT_EQ(test_files::read_file(qdir() + "/" + names[0]), c.body);
            EXPECT_EQ(test_files::read_lines(qdir() + "/INDEX"),
                      std::vector<std::string>{qdir() + "/" + names[0] + " " + c.label});
            ASSERT_NE(t.s->scan->quarantine_file, nullptr);
            EXPECT_EQ(names[0], t.s->scan->quarantine_file);
        }

        std::vector<std::string> mails = test_files::read_lines(mails_path);
        if (c.subject.empty()) {
            EXPECT_EQ(mails, std::vector<std::string>{});
        } else {
            ASSERT_EQ(mails.size(), 1u);
            /* The stand-in records JSON: line ends show as "\n". */
            EXPECT_TRUE(has(mails[0], "\"args\": [\"-oi\", \"a@x.test\"]")) << mails[0];
            EXPECT_TRUE(has(mails[0], "Subject: " + c.subject + "\\n\\n")) << mails[0];
            std::string mailed = c.mailed;
            for (size_t at = 0; (at = mailed.find('\n', at)) != std::string::npos; at += 2)
                mailed.replace(at, 1, "\\n");
            EXPECT_TRUE(has(mails[0], mailed)) << mails[0];
        }
        EXPECT_FALSE(contains(logged(), "ERROR failed to generate response"));
    }
}

TEST_F(ScanApplyTest, AFailedMailIsLoggedAndChangesNothingElse)
{
    mail_set_programs("", ""); /* no mail program at all */
    load_config("EmailTo a@x.test\n");
    const struct {
        const char *file;
        std::string body;
        std::string options;
        std::string logged;
    } cases[] = {
        {"e.com", eicar(), "", "ERROR failed to send alert email to a@x.test"},
        {"a.enc", "PK", "BlockEncryptedArchive yes\n",
         "ERROR failed to send blocked email to a@x.test"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        load_config("EmailTo a@x.test\n" + c.options);
        Session t;
        t.get(std::string("http://example.com/") + c.file);
        BodyStore *store = t.s->exchange->response_body;
        ASSERT_EQ(body_store_append(store, c.body.data(), c.body.size(), 0), (int64_t)c.body.size());
        store->complete = 1;
        store->object_file_name = strdup(c.file);
        logged();
        EXPECT_GE(http_scan_and_apply(t.s, 1), 0);
        EXPECT_TRUE(t.s->scan->blocked);
        std::vector<std::string> lines = logged();
        EXPECT_TRUE(contains(lines, c.logged)) << ::testing::PrintToString(lines);
        EXPECT_TRUE(contains(lines, "WARNING no MTA executable was found"));
        EXPECT_EQ(std::string(t.s->exchange->response_head->text, 24), "HTTP/1.0 403 Forbidden\r\n");
    }
    EXPECT_EQ(temp_files(), std::vector<std::string>{}) << "no notice file left";
}

TEST_F(ScanApplyTest, EachAnswerOfAConnectionIsScannedUnderItsOwnName)
{
    /* The stand-in judges a body by its file's name, which comes from the URL: answers
     * of one session, each after one with a name of another length or none, are judged
     * by their own. A blocked answer ends the client's connection. */
    load_config("BlockEncryptedArchive yes\n");
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nPK-ish";
    const struct {
        const char *url;
        bool blocked;
    } steps[] = {
        {"http://example.com/dl/a-long-name-of-an-archive.enc", true},
        {"http://example.com/dl/c.txt", false},
        {"http://example.com/b.enc", true},
        {"http://example.com/dl/", false},
        {"http://example.com/dl/a-name-longer-than-any-before-it-of-a-text.txt", false},
        {"http://example.com/e.enc", true},
        {"http://example.com/d.txt", false},
    };
    Session t;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.url);
        t.get(step.url);
        t.origin_sends(answer);
        int r = t.run();
        EXPECT_EQ(r > 0, !step.blocked) << r;
        std::string got = t.client_got();
        if (step.blocked)
            EXPECT_TRUE(has(got, "encrypted archive")) << got;
        else
            EXPECT_EQ(got, answer);
    }
}

TEST_F(ScanApplyTest, OtherObjectsAreRefused)
{
    Session t;
    t.get();
    logged();
    EXPECT_EQ(http_scan_and_apply(t.s, 2), -1);
    EXPECT_EQ(http_body_is_multipart(t.s, 2), -1);
    std::vector<std::string> lines = logged();
    EXPECT_TRUE(contains(lines, "ERROR scan object not specified"));
    EXPECT_TRUE(contains(lines, "ERROR data object not specified"));
}

TEST_F(ScanApplyTest, MultipartBodiesAreRecognised)
{
    const struct {
        const char *request;
        const char *response;
        int request_multipart;
        int response_multipart;
    } cases[] = {
        {"POST http://h/ HTTP/1.1\r\nContent-Type: Multipart/form-data; boundary=x\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", 1, 0},
        {"POST http://h/ HTTP/1.1\r\nContent-Type: multipart\r\n\r\n",
         "HTTP/1.1 200 OK\r\ncontent-type: multipart/mixed\r\n\r\n", 0, 1},
        {"GET http://h/ HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        Session t;
        t.request(c.request);
        HttpExchange *ex = t.s->exchange;
        ASSERT_GE(http_head_set(ex->response_head, c.response, strlen(c.response)), 0);
        ex->response_line = http_start_line_parse(ex->response_head);
        EXPECT_EQ(http_body_is_multipart(t.s, 0), c.request_multipart);
        EXPECT_EQ(http_body_is_multipart(t.s, 1), c.response_multipart);
    }
}

} // namespace
