/* Tests of the page and mail templates: the "%NAME%" engine, files in TemplateDir and the built-in defaults, HTML escaping in pages, and the values of every variable. */
#include "daemon/pages/template.h"

#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include "tests/daemon/option_fixture.h"

namespace {

// Checks how a template becomes finished text. tpl_get() picks the text for an id, from a file or
// the built-in default, and tpl_expand() replaces the names listed in a variable table, taking
// each value from the row's fixed text or from a provider that reads the request facts; the mode
// decides on HTML escaping. The helpers turn the C strings into std::string and free them, and
// Facts supplies the same blocked download to the tests. logged() hands out the lines since its
// last call, so a test calls it once to discard older ones before it checks messages.
class TemplateTest : public OptionTest {
protected:
    bool with_scanner() override { return false; }
};

/* Expands tpl with table, provider and facts; "<null>" when expansion gave nothing. */
std::string expand(const std::string &tpl, const TemplateVar *table, TemplateProvider provider,
                   TemplateFacts *facts, int mode)
{
    // The result belongs to the caller and is freed here after copying; free() accepts the null of
    // a failed expansion. The "<null>" marker keeps that case apart from an empty result.
    char *out = tpl_expand(tpl.c_str(), table, provider, facts, mode);
    std::string r = out != nullptr ? out : "<null>";
    free(out);
    return r;
}

std::string text_or(const char *s)
{
    // Building a std::string from a null pointer is undefined, so null gets a printable marker
    // that can be compared.
    return s != nullptr ? s : "<null>";
}

std::string get(int id)
{
    // An empty template file gives "" while an id without file or default gives "<null>"; the
    // tests depend on telling the two apart.
    char *t = tpl_get(id);
    std::string r = t != nullptr ? t : "<null>";
    free(t);
    return r;
}

/* Request facts of a blocked download, every text owned by the facts. */
void fill(TemplateFacts *f)
{
    // Clearing comes first, so f must already be initialised: on a struct with random pointers
    // this would free garbage. Facts zeroes its member before it calls fill().
    tpl_facts_clear(f);
    f->versions_ok = 1;
    int engine[4] = {8, 3, 64, 2};
    int signatures[4] = {8, 19, 3, 114};
    memcpy(f->engine, engine, sizeof engine);
    memcpy(f->signatures, signatures, sizeof signatures);
    f->requested_url = strdup("http://user@files.test:8080/dl/setup.exe?v=2");
    f->requested_file = strdup("setup.exe");
    f->method = strdup("GET");
    f->response_status = 200;
    f->client_ip = strdup("10.0.0.7");
    f->forwarded_for = strdup(" 192.0.2.5, 10.0.0.1");
    f->server_ip = strdup("198.51.100.3");
    f->requested_host = strdup("files.test");
    f->quarantine_file = strdup("kspl_qf_Ab12Cd");
    // The proxy's own error status, kept apart from response_status: %ERROR_CODE% gives 502 while
    // %RESPONSE_STATUS% gives 200.
    f->status = 502;
    f->status_text = strdup("origin unreachable");
    // The line is split for the single variables: the name follows "<<< ", then type and
    // description, each after " ; ". %ALERT% gives the line whole.
    f->alert = strdup("/var/tmp/kspl_x.exe <<< Eicar-Test-Signature ; virus ; Eicar test file");
}

// Owns one filled set of facts for a scope. The destructor frees the texts, so a test that
// replaces one must free the old text and store either a heap copy or null.
struct Facts {
    TemplateFacts f = {};
    Facts() { fill(&f); }
    ~Facts() { tpl_facts_clear(&f); }
};

std::string host_name()
{
    struct utsname u;
    uname(&u);
    // The expected %PROXY_HOST% is the node name cut to 31 characters, so the tests also hold on a
    // machine with a longer name.
    return std::string(u.nodename).substr(0, 31);
}

std::string domain_name()
{
    // One byte more than the length passed on, and zeroed, so the text stays terminated even if
    // the name fills all 256 bytes.
    char buf[257] = {};
    getdomainname(buf, 256);
    return buf;
}

/* A provider that knows PRODUCT_NAME only. */
char *product_only(const TemplateVar *table, int row, void *)
{
    // A value is returned as a heap copy, not as a literal. Null means that the provider has no
    // value, which the engine shows as "N/A".
    return table[row].id == TPL_VAR_PRODUCT_NAME ? strdup("Ormak Palisar") : nullptr;
}

TEST_F(TemplateTest, ExpandsVariablesPercentSignsAndUnknownNames)
{
    // Three kinds of row: one the provider answers, one it does not know, and one with a fixed
    // text that needs no provider. The last row, with a null name, ends the table.
    TemplateVar table[] = {{TPL_VAR_PRODUCT_NAME, "PRODUCT_NAME", nullptr, 0},
                           {TPL_VAR_CLIENT_HOST, "CLIENT_HOST", nullptr, 0},
                           {TPL_VAR_DATA_DIRECTION, "DATA_DIRECTION", "response", 0},
                           {-1, nullptr, nullptr, 0}};
    // The text is read from left to right, and "%%" gives one percent sign. After an unknown name
    // only the text before its closing percent sign is copied, as that sign may open the next
    // variable: "%UNKNOWN%PRODUCT_NAME%" becomes "%UNKNOWN" plus the product name. In
    // "%%%PRODUCT_NAME%" the first two signs make one and the third opens the variable. Names
    // match in either case, and a percent sign that opens nothing stays as it is.
    const struct {
        const char *tpl;
        const char *out;
    } cases[] = {
        {"%%", "%"},
        {"%product_name%", "Ormak Palisar"},
        {"[%PRODUCT_NAME%]", "[Ormak Palisar]"},
        {"%UNKNOWN%PRODUCT_NAME%", "%UNKNOWNOrmak Palisar"},
        {"%CLIENT_HOST%", "N/A"},
        {"%DATA_DIRECTION%", "response"},
        {"100%% sure, %%PRODUCT_NAME%%", "100% sure, %PRODUCT_NAME%"},
        {"%%%PRODUCT_NAME%", "%Ormak Palisar"},
        {"50% off, 20% more", "50% off, 20% more"},
        {"ends in %", "ends in %"},
        {"%PRODUCT_NAME", "%PRODUCT_NAME"},
        {"%%PRODUCT_NAME", "%PRODUCT_NAME"},
        {"%%%", "%%"},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tpl);
        EXPECT_EQ(expand(c.tpl, table, product_only, nullptr, TPL_TEXT), c.out);
    }
    // Discards the lines logged by the cases above, because the next check compares the whole list
    // and not just one entry.
    logged();
    expand("%DATA_DIRECTION%", table, product_only, nullptr, TPL_TEXT);
    EXPECT_EQ(logged(), std::vector<std::string>{
                            "DEBUG template variable DATA_DIRECTION replaced by \"response\""});
    EXPECT_EQ(tpl_expand(nullptr, table, product_only, nullptr, TPL_TEXT), nullptr);
    EXPECT_EQ(tpl_expand("x", nullptr, product_only, nullptr, TPL_TEXT), nullptr);
}

TEST_F(TemplateTest, MailValuesNeverStartALine)
{
    /* A line end in a value (a scanner's alert line, a folded peer header) would add a
     * line of its own to the mail text. */
    const struct {
        // Each CR and each LF becomes one blank, so a CRLF leaves two. In the fourth case this
        // keeps a lone "." and a "To:" from standing at the start of a line, where mail software
        // may read them as the end of the message or as a header.
        const char *value;
        const char *out;
    } cases[] = {
        {"plain", "[plain]"},
        {"a\rb", "[a b]"},
        {"a\nb", "[a b]"},
        {"a\r\n.\r\nTo: x", "[a  .  To: x]"},
        {"\n", "[ ]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        TemplateVar table[] = {{TPL_VAR_BLOCKED_REASON, "BLOCKED_REASON", c.value, 0},
                               {-1, nullptr, nullptr, 0}};
        EXPECT_EQ(expand("[%BLOCKED_REASON%]", table, nullptr, nullptr, TPL_TEXT), c.out);
    }
}

TEST_F(TemplateTest, PagesEscapeValuesMailsKeepThemRaw)
{
    Facts facts;
    // The old text came from strdup() and would leak if it were just overwritten; the new one is a
    // heap copy too, since the destructor of facts frees it.
    free(facts.f.requested_url);
    facts.f.requested_url = strdup("http://evil.test/<script>alert('x')</script>?a=1&b=\"2\"");
    const std::string raw = "http://evil.test/<script>alert('x')</script>?a=1&b=\"2\"";
    const std::string escaped =
        "http://evil.test/&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;?a=1&amp;b=&quot;2&quot;";

    // The tpl_vars tables are shared by their users, so values are set in a private copy that the
    // caller frees.
    TemplateVar *page = tpl_table_copy(tpl_vars_blocked);
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(tpl_table_set(page, TPL_VAR_BLOCKED_REASON, "<b>suspicious</b>"), 0);
    ASSERT_EQ(tpl_table_set(page, TPL_VAR_DATA_DIRECTION, "response"), 0);
    std::string html = expand(get(TPL_BLOCKED_PAGE), page, tpl_common_only_var, &facts.f,
                              tpl_mode(TPL_BLOCKED_PAGE));
    EXPECT_NE(html.find(escaped), std::string::npos) << html;
    EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
    EXPECT_NE(html.find("&lt;b&gt;suspicious&lt;/b&gt;"), std::string::npos) << html;

    // Same table, provider and facts as for the page. Only the template and the mode that belongs
    // to its id differ, so the raw values here come from the mode alone.
    std::string mail = expand(get(TPL_BLOCKED_MAIL), page, tpl_common_only_var, &facts.f,
                              tpl_mode(TPL_BLOCKED_MAIL));
    EXPECT_NE(mail.find("Requested URL:   " + raw + "\n"), std::string::npos) << mail;
    EXPECT_NE(mail.find("Reason: <b>suspicious</b>\n"), std::string::npos) << mail;
    free(page);

    /* The category list items are markup; the category names are text. */
    TemplateVar *category = tpl_table_copy(tpl_vars_category);
    ASSERT_EQ(tpl_table_set(category, TPL_VAR_MATCHED_CATEGORIES_LI, "<li>Gambling</li>"), 0);
    ASSERT_EQ(tpl_table_set(category, TPL_VAR_MATCHED_CATEGORIES, "A<B"), 0);
    // The list items pass unchanged even in TPL_HTML, so whoever fills them must escape the names
    // inside beforehand. The plain name beside them is escaped: A<B becomes A&lt;B.
    EXPECT_EQ(expand("%MATCHED_CATEGORIES_LI% %MATCHED_CATEGORIES% %REQUESTED_URL%", category,
                     tpl_common_only_var, &facts.f, TPL_HTML),
              "<li>Gambling</li> A&lt;B " + escaped);
    free(category);
}

TEST_F(TemplateTest, EveryVariableHasItsValue)
{
    const std::string host = host_name();
    // Each row may alter the standard facts through change before its template is expanded. "N/A"
    // marks a variable that is in the table but has no value, whereas a name the table lacks stays
    // in the text, as %ALERT% does with tpl_vars_blocked. With versions_ok at 0 the common values
    // turn to "N/A", even those whose facts are present, while the alert name from tpl_mail_var
    // remains.
    const struct {
        const char *name;
        void (*change)(TemplateFacts *);
        const TemplateVar *table;
        TemplateProvider provider;
        const char *tpl;
        std::string out;
    } cases[] = {
        {"product", nullptr, tpl_vars_alert, tpl_mail_var, "%PRODUCT_NAME% %PRODUCT_VERSION%",
         "Ormak Palisar 3.2.0.34"},
        {"versions", nullptr, tpl_vars_alert, tpl_mail_var, "%ENGINE_VERSION% %VDF_VERSION%",
         "8.3.64.2 8.19.3.114"},
        {"copyright", nullptr, tpl_vars_blocked, tpl_common_only_var, "%COPYRIGHT%",
         config_copyright_text(0)},
        {"machine", nullptr, tpl_vars_alert, tpl_mail_var, "%PROXY_HOST%|%PROXY_DOMAIN%",
         host + "|" + domain_name()},
        {"request", nullptr, tpl_vars_error, tpl_http_var,
         "%REQUESTED_URL%|%REQUESTED_FILE%|%REQUEST_METHOD%|%RESPONSE_STATUS%",
         "http://user@files.test:8080/dl/setup.exe?v=2|setup.exe|GET|200"},
        {"no response status", [](TemplateFacts *f) { f->response_status = -1; },
         tpl_vars_alert, tpl_mail_var, "%RESPONSE_STATUS%", "N/A"},
        {"client", nullptr, tpl_vars_alert, tpl_mail_var,
         "%CLIENT_IP%|%CLIENT_HOST%|%DETERMINED_CLIENT_ADDRESS%", "10.0.0.7|N/A|192.0.2.5"},
        {"client without X-Forwarded-For",
         [](TemplateFacts *f) {
             // Setting the pointer to null after the free matters, since the destructor would
             // otherwise free it again. Without the header the determined address falls back to
             // client_ip.
             free(f->forwarded_for);
             f->forwarded_for = nullptr;
         },
         tpl_vars_alert, tpl_mail_var, "%DETERMINED_CLIENT_ADDRESS%", "10.0.0.7"},
        {"server", nullptr, tpl_vars_alert, tpl_mail_var,
         "%SERVER_IP%|%SERVER_HOST%|%DETERMINED_SERVER_ADDRESS%", "198.51.100.3|N/A|198.51.100.3"},
        {"server through the parent proxy", [](TemplateFacts *f) { f->via_parent = 1; },
         tpl_vars_alert, tpl_mail_var, "%DETERMINED_SERVER_ADDRESS%", "files.test"},
        {"server unknown",
         [](TemplateFacts *f) {
             // With no address and no parent proxy there is nothing to fall back on, so both
             // variables give "N/A", although requested_host is set.
             free(f->server_ip);
             f->server_ip = nullptr;
         },
         tpl_vars_alert, tpl_mail_var, "%SERVER_IP%|%DETERMINED_SERVER_ADDRESS%", "N/A|N/A"},
        {"quarantine and direction", nullptr, tpl_vars_alert, tpl_mail_var,
         "%QUARANTINE_FILE%|%DATA_DIRECTION%", "kspl_qf_Ab12Cd|N/A"},
        {"alert", nullptr, tpl_vars_alert, tpl_mail_var,
         "%ALERT_NAME%|%ALERT_TYPE%|%ALERT_DESC%", "Eicar-Test-Signature|virus|Eicar test file"},
        {"whole alert line", nullptr, tpl_vars_alert, tpl_mail_var, "%ALERT%",
         "/var/tmp/kspl_x.exe <<< Eicar-Test-Signature ; virus ; Eicar test file"},
        {"error", nullptr, tpl_vars_error, tpl_http_var, "%ERROR_CODE% %ERROR_REASON%: %ERROR_DESC%",
         "502 Bad Gateway: origin unreachable"},
        {"alert names are no variables of the blocked mail", nullptr, tpl_vars_blocked,
         tpl_common_only_var, "%ALERT%|%BLOCKED_REASON%", "%ALERT%|N/A"},
        {"versions unknown: no common value", [](TemplateFacts *f) { f->versions_ok = 0; },
         tpl_vars_alert, tpl_mail_var, "%PRODUCT_NAME%|%REQUESTED_URL%|%ALERT_NAME%",
         "N/A|N/A|Eicar-Test-Signature"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so a change made for one row cannot reach the next.
        Facts facts;
        if (c.change != nullptr)
            c.change(&facts.f);
        EXPECT_EQ(expand(c.tpl, c.table, c.provider, &facts.f, TPL_TEXT), c.out);
    }
}

TEST_F(TemplateTest, BuiltInBlockedMail)
{
    Facts facts;
    TemplateVar *table = tpl_table_copy(tpl_vars_blocked);
    tpl_table_set(table, TPL_VAR_DATA_DIRECTION, "response");
    tpl_table_set(table, TPL_VAR_BLOCKED_REASON, "encrypted archive");
    std::string mail = expand(get(TPL_BLOCKED_MAIL), table, tpl_common_only_var, &facts.f,
                              tpl_mode(TPL_BLOCKED_MAIL));
    free(table);
    EXPECT_EQ(mail, "* * * * * * * * * * * * Ormak Palisar WARNING * * * * * * * * * * * * *\n"
                    "\n"
                    "Ormak Palisar has blocked the following response:\n"
                    "\n"
                    "Requested URL:   http://user@files.test:8080/dl/setup.exe?v=2\n"
                    "Client address:  192.0.2.5\n"
                    "Server address:  198.51.100.3\n"
                    "Proxy:           " +
                        host_name() +
                        "\n"
                        "\n"
                        "Reason: encrypted archive\n"
                        "\n"
                        "Version information:\n"
                        "\n"
                        "Product version: 3.2.0.34\n"
                        "Engine version:  8.3.64.2\n"
                        "VDF version:     8.19.3.114\n"
                        "\n"
                        "-- \n"
                        "Ormak Palisar\n" +
                        config_copyright_text(0) + "\n");

    table = tpl_table_copy(tpl_vars_alert);
    tpl_table_set(table, TPL_VAR_DATA_DIRECTION, "request");
    std::string alert = expand(get(TPL_ALERT_MAIL), table, tpl_mail_var, &facts.f,
                               tpl_mode(TPL_ALERT_MAIL));
    free(table);
    // rfind() with position 0 can match only at the very start, so this tests that the mail begins
    // with the banner.
    EXPECT_EQ(alert.rfind("* * * * * * * * * * * * Ormak Palisar ALERT * * * * * * * * * * * * *\n",
                          0),
              0u);
    EXPECT_NE(alert.find("has blocked the following request:\n"), std::string::npos);
    EXPECT_NE(alert.find("\nALERT: /var/tmp/kspl_x.exe <<< Eicar-Test-Signature ; virus ; Eicar "
                         "test file\n"),
              std::string::npos)
        << alert;
    EXPECT_EQ(alert.find("Reason:"), std::string::npos);
}

TEST_F(TemplateTest, BuiltInPages)
{
    Facts facts;
    // Only distinctive parts of each page are checked, so its layout may change freely. The tables
    // are used without set values, hence the "N/A" in the category list; the other values come
    // from facts.
    const struct {
        int id;
        const TemplateVar *table;
        TemplateProvider provider;
        const char *title;
        std::vector<std::string> parts;
    } pages[] = {
        {TPL_ERROR_PAGE, tpl_vars_error, tpl_http_var, "Error: 502 Bad Gateway",
         {"<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">",
          "<!-- HTML error message generated by Ormak Palisar 3.2.0.34 -->",
          "<u>ERROR:</u> Bad Gateway",
          "Ormak Palisar has encountered an error while trying to process your request:",
          "Request method: </td><td>GET",
          "<a href=\"http://user@files.test:8080/dl/setup.exe?v=2\">", "<i>origin unreachable</i>",
          "Please check if the URL is correct and/or retry it later.",
          "If the problem persists and you feel this is incorrect, please contact your "
          "administrator.",
          "<i>Generated by Ormak Palisar 3.2.0.34</i>"}},
        {TPL_BLOCKED_PAGE, tpl_vars_blocked, tpl_common_only_var, "Quellor Alert!",
         {"#ffaa00", "<b>BLOCKED</b>", "Ormak Palisar has blocked your request.",
          "<i>Generated by Ormak Palisar 3.2.0.34 (" + host_name() + ")</i>"}},
        {TPL_ALERT_PAGE, tpl_vars_alert, tpl_mail_var, "Quellor Alert!",
         {"#ff0000", "<b>Ormak Palisar ALERT</b>", "Eicar-Test-Signature ; virus ; Eicar test file",
          "http://user@files.test:8080/dl/setup.exe?v=2"}},
        {TPL_CATEGORY_PAGE, tpl_vars_category, tpl_common_only_var, "BLOCKED PAGE",
         {"<u>BLOCKED</u>", "The URL belongs to categories that are blocked by Ormak Palisar",
          "Matched categories: </td><td><ul>N/A</ul>"}},
    };
    for (const auto &p : pages) {
        SCOPED_TRACE(p.title);
        std::string html = expand(get(p.id), p.table, p.provider, &facts.f, TPL_HTML);
        // Some browsers show a page of their own in place of a short error page, so the size
        // matters as well as the content.
        EXPECT_GT(html.size(), 256u);
        EXPECT_NE(html.find("<title>" + std::string(p.title) + "</title>"), std::string::npos);
        EXPECT_NE(html.find("content=\"text/html;charset=utf-8\""), std::string::npos);
        /* The comment that keeps browsers from replacing the page comes first. */
        EXPECT_NE(html.find("<html>\n<!-- "), std::string::npos);
        for (const std::string &part : p.parts)
            EXPECT_NE(html.find(part), std::string::npos) << part << "\n" << html;
    }
}

TEST_F(TemplateTest, FilesInTheTemplateDirectoryWin)
{
    const std::string tdir = dir + "/templates";
    // The files are written after the configuration is loaded, so they must be looked up when a
    // template is fetched and not at load time.
    load("TemplateDir " + tdir + "\n");
    write("templates/blocked.html", "custom %PRODUCT_NAME%");
    write("templates/progress.html", "progress page");
    // An empty file still counts as a template: the result is empty text and not the built-in
    // mail.
    write("templates/alert.mail", "");
    std::filesystem::create_directories(tdir + "/error.html"); /* not a file */
    // The file is twice the limit of 1048576 bytes, and the 'z' sits on the last byte that is
    // kept. Cutting one byte early would lose the 'z', and one byte late would add an 'a' behind
    // it.
    std::string big(2 * 1048576, 'a');
    big[1048575] = 'z';
    write("templates/ws_blocked.html", big);

    const struct {
        const char *name;
        int id;
        std::string text;
        std::string message;
    } cases[] = {
        {"custom file", TPL_BLOCKED_PAGE, "custom %PRODUCT_NAME%", ""},
        {"missing file: built-in", TPL_ALERT_PAGE, tpl_builtin(TPL_ALERT_PAGE),
         "DEBUG use default template (type 19)"},
        {"directory: built-in", TPL_ERROR_PAGE, tpl_builtin(TPL_ERROR_PAGE),
         "DEBUG use default template (type 18)"},
        {"empty file", TPL_ALERT_MAIL, "", ""},
        {"progress file", TPL_PROGRESS, "progress page", ""},
        {"progress without file", TPL_PROGRESS_ABORTED, "<null>",
         "DEBUG no default template available (type 25)"},
        {"unknown id", 99, "<null>", "DEBUG no default template available (type 99)"},
        {"too large: cut", TPL_CATEGORY_PAGE, big.substr(0, 1048576),
         "WARNING template file " + tdir + "/ws_blocked.html is too large"},
    };
    // Drops what loading the configuration logged, so the first case sees only its own lines.
    logged();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get(c.id), c.text);
        std::vector<std::string> lines = logged();
        // An empty message means that the log is not checked for this case, not that it must be
        // empty.
        if (!c.message.empty()) {
            EXPECT_TRUE(contains(lines, c.message)) << ::testing::PrintToString(lines);
        }
    }

    /* Without a template directory every page is the built-in one. */
    ASSERT_EQ(config_set(CONFIG_TEMPLATE_DIR, nullptr), 1);
    EXPECT_EQ(get(TPL_BLOCKED_PAGE), tpl_builtin(TPL_BLOCKED_PAGE));
    EXPECT_TRUE(contains(logged(), "INFO no template directory specified"));
}

TEST_F(TemplateTest, TablesAndTheirRows)
{
    // The ids are listed in row order, so moving a row breaks the test as much as adding one; the
    // error table, for example, has 21 before 20. For every row the name must agree with
    // tpl_var_name() and the search must return the row's own position.
    const struct {
        const char *name;
        const TemplateVar *table;
        std::vector<int> ids;
    } tables[] = {
        {"error", tpl_vars_error, {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 21, 20, 22}},
        {"blocked", tpl_vars_blocked,
         {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 27}},
        {"alert", tpl_vars_alert,
         {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 23, 24, 25, 26}},
        {"category", tpl_vars_category, {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 38, 39}},
    };
    for (const auto &t : tables) {
        SCOPED_TRACE(t.name);
        std::vector<int> ids;
        for (int i = 0; t.table[i].name != nullptr; i++) {
            ids.push_back(t.table[i].id);
            EXPECT_STREQ(t.table[i].name, tpl_var_name(t.table[i].id));
            EXPECT_EQ(tpl_var_index(t.table, t.table[i].id), i);
        }
        EXPECT_EQ(ids, t.ids);
    }
    TemplateVar empty[] = {{-1, nullptr, nullptr, 0}};
    EXPECT_EQ(tpl_var_index(nullptr, 0), -1);
    // The closing row itself carries the id -1. A search that compared ids before checking for the
    // end would return 0 here.
    EXPECT_EQ(tpl_var_index(empty, -1), -1);
    EXPECT_EQ(tpl_var_index(tpl_vars_error, TPL_VAR_ALERT), -1);
    // 5 is a gap in the numbering and 40 lies just past 39, the highest id in the tables above;
    // both must give null and not a neighbour's name.
    EXPECT_EQ(tpl_var_name(5), nullptr);
    EXPECT_EQ(tpl_var_name(40), nullptr);

    TemplateVar *copy = tpl_table_copy(tpl_vars_error);
    // Setting a variable without a row in the table fails with -1; no row is added.
    EXPECT_EQ(tpl_table_set(copy, TPL_VAR_BLOCKED_REASON, "x"), -1);
    EXPECT_EQ(tpl_table_set(copy, TPL_VAR_ERROR_DESC, "desc"), 0);
    // The value went into the copy only. If the shared table had changed, the text would show up
    // in every later page built from it.
    EXPECT_EQ(tpl_vars_error[tpl_var_index(tpl_vars_error, TPL_VAR_ERROR_DESC)].fixed, nullptr);
    free(copy);

    // The numbers are written out rather than taken from the constants, so renumbering an id is
    // noticed. 27 stands for an id without a template: it has no file name, and its mode is plain
    // text.
    const struct {
        int id;
        int mode;
        const char *file;
    } ids[] = {{18, TPL_HTML, "error.html"},       {19, TPL_HTML, "alert.html"},
               {20, TPL_HTML, "blocked.html"},     {21, TPL_HTML, "progress.html"},
               {22, TPL_HTML, "progress_downloading.html"},
               {23, TPL_HTML, "progress_scanning.html"},
               {24, TPL_HTML, "progress_complete.html"},
               {25, TPL_HTML, "progress_aborted.html"},
               {26, TPL_HTML, "ws_blocked.html"}, {31, TPL_TEXT, "alert.mail"},
               {32, TPL_TEXT, "blocked.mail"},     {27, TPL_TEXT, nullptr}};
    for (const auto &i : ids) {
        SCOPED_TRACE(i.id);
        EXPECT_EQ(tpl_mode(i.id), i.mode);
        EXPECT_EQ(text_or(tpl_file_name(i.id)), text_or(i.file));
    }
}

} // namespace
