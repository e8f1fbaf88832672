/* The management SOAP bindings against the stand-in service: a call over TLS with a client
 * certificate, faults and wrong answers, reading rules, the default endpoint, the long poll
 * and its release, and the TLS checks of the context set-up. */
#include "tests/plugin/soap/soap_fixture.h"

#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <thread>

using namespace uxproduct;

namespace {

// Given to the certificate script and, through a file, to soap-call; one test checks that it does
// not turn up in any output.
const char kPassPhrase[] = "Pass-phrase-7f3a9c";

// The certificates are made once for the suite and shared, while each test has its own directory
// for logs and answers.
class SoapTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        certs_ = new TempDir;
        // The script gets the target directory and the pass phrase. Its error text is shown on
        // failure, since without certificates the tests cannot run.
        ProcResult r = run_program(*certs_, {"/bin/sh", MAKE_CERTS, certs_->path(), kPassPhrase});
        ASSERT_EQ(0, r.status) << r.err;
        ca_ = certs_->file("test-ca.crt");
        client_ = certs_->file("client.pem");
    }
    static void TearDownTestSuite()
    {
        // Deleting the object removes the directory with the keys, which is why this waits for the
        // last test.
        delete certs_;
        certs_ = nullptr;
    }

    static std::string cert(const std::string &name) { return certs_->file(name); }

    /* Stand-in options for TLS with the given server certificate and required client
     * certificates, followed by extra. */
    static std::vector<std::string> tls(std::vector<std::string> extra = {},
                                        const std::string &server = "server.pem")
    {
        // extra goes last and unchanged, so an option and its operands, such as "--raw", operation
        // and file, stay next to each other.
        std::vector<std::string> args = {"--cert", cert(server), "--cafile", ca_};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    /* soap-call with the client certificate and the test CA, then args. */
    ProcResult call(const std::vector<std::string> &args)
    {
        // The options have to precede args, because soap-call stops reading options at the
        // endpoint. Each run overwrites the output files of the previous one in dir_.
        std::vector<std::string> argv = {SOAP_CALL, "--cafile", ca_, "--cert", client_};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(dir_, argv);
    }

    /* Sets up ctx like the plug-in does, for endpoint; strict turns on strict XML reading. */
    void setup(struct soap *ctx, const std::string &endpoint, bool strict = false)
    {
        // Callers pass the temporary returned by s.endpoint(). The copy in the fixture keeps the
        // text alive for the later stub calls that use endpoint_.c_str().
        endpoint_ = endpoint;
        // A failed assertion leaves only this helper; the test that called it continues.
        ASSERT_EQ(0, kspl_soap_setup(ctx, endpoint_.c_str(), client_.c_str(), "", ca_.c_str(),
                                     ""));
        if (strict)
            soap_set_imode(ctx, SOAP_XML_STRICT);
    }

    /* A SOAP envelope around body, in the service's namespace. */
    static std::string envelope(const std::string &body)
    {
        // KSPL_SOAP_URN is joined to its neighbours as adjacent string literals, so it has to
        // remain a literal. A different namespace here would make the stubs reject the element
        // inside.
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
               "xmlns:kspl=\"" KSPL_SOAP_URN "\"><SOAP-ENV:Body>" +
               body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>\n";
    }

    // A pointer lets the directory be created and removed with the suite instead of at program
    // start and exit.
    static TempDir *certs_;
    static std::string ca_, client_;
    TempDir dir_;
    std::string endpoint_;
};

TempDir *SoapTest::certs_ = nullptr;
std::string SoapTest::ca_, SoapTest::client_;

// Whole lines only: "result 1" is not found in "result 12". The newline put in front lets the
// first line match; a last line without a newline does not.
bool has_line(const std::string &text, const std::string &line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST_F(SoapTest, PingOverTlsWithClientCertificate)
{
    Standin s(dir_, tls());
    ASSERT_TRUE(s.ready()) << s.err();
    ProcResult r = call({s.endpoint(), "ping"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("result 0\nfoo 1\n", r.out);
    // The log line ends with the request path; an endpoint without a path is asked for "/".
    EXPECT_EQ("kspl:ping \"\" /\n", s.log());
    // Stopped by hand to check the exit status, which the destructor would discard.
    EXPECT_EQ(0, s.stop());
}

TEST_F(SoapTest, BindingsWorkFromALocallyLoadedModule)
{
    Standin s(dir_, tls());
    ASSERT_TRUE(s.ready()) << s.err();
    // RTLD_LOCAL keeps the module's symbols out of the lookup for other libraries, the situation
    // under test. RTLD_NOW makes an unresolved symbol fail here instead of at the first call.
    void *module = dlopen(SOAP_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, module) << dlerror();
    auto ping = reinterpret_cast<int (*)(const char *, const char *, const char *)>(
        dlsym(module, "soap_module_ping"));
    ASSERT_NE(nullptr, ping);
    // The module returns foo on success and a negated error code otherwise, so 1 stands for a
    // complete TLS call.
    EXPECT_EQ(1, ping(s.endpoint().c_str(), ca_.c_str(), client_.c_str()));
    /* The service's own symbols stay inside the module. */
    EXPECT_EQ(nullptr, dlsym(module, "_ZN9uxproduct10namespacesE"));
    dlclose(module);
}

// An empty answer element still counts as success with foo 0, an unexpected element is a tag
// mismatch, and a fault gives its own code.
TEST_F(SoapTest, AnswersOtherThanTheResponse)
{
    const struct {
        const char *what;
        std::vector<std::string> standin;
        std::string raw_body;
        int result;
        std::string foo_line;
    } cases[] = {
        {"pingResponse without foo", {"--raw", "ping"}, "<kspl:pingResponse></kspl:pingResponse>",
         0, "foo 0"},
        {"pingResponse with foo 0", {"--raw", "ping"},
         "<kspl:pingResponse><foo>0</foo></kspl:pingResponse>", 0, "foo 0"},
        {"another element", {"--raw", "ping"},
         "<kspl:versionInfo><interface-version>2</interface-version></kspl:versionInfo>",
         SOAP_TAG_MISMATCH, "foo 0"},
        {"a Server fault", {"--fault", "ping"}, "", SOAP_SVR_FAULT, "foo 0"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> extra = c.standin;
        // Only the cases with a prepared answer need a file; the fault case has its operands
        // complete already.
        if (!c.raw_body.empty()) {
            write_text(dir_.file("raw.xml"), envelope(c.raw_body));
            extra.push_back(dir_.file("raw.xml"));
        }
        Standin s(dir_, tls(extra));
        ASSERT_TRUE(s.ready()) << s.err();
        ProcResult r = call({s.endpoint(), "ping"});
        // The exit status says only success or failure; the exact code is in the first output
        // line.
        EXPECT_EQ(c.result == 0 ? 0 : 1, r.status) << c.what;
        EXPECT_EQ("result " + std::to_string(c.result) + "\n" + c.foo_line + "\n", r.out)
            << c.what;
        if (c.result == SOAP_SVR_FAULT) {
            EXPECT_NE(std::string::npos, r.err.find("stand-in fault for ping")) << r.err;
        }
        EXPECT_EQ(0, s.stop()) << c.what;
    }
}

TEST_F(SoapTest, FaultOfTheLongPollIsItsCode)
{
    Standin s(dir_, tls({"--fault", "get-processedObject"}));
    ASSERT_TRUE(s.ready()) << s.err();
    ProcResult r = call({s.endpoint(), "get-processedObject", "3"});
    EXPECT_EQ(1, r.status);
    // The object's fields are printed after the result even on a fault, so one line is looked for
    // instead of comparing the whole output.
    EXPECT_TRUE(has_line(r.out, "result " + std::to_string(SOAP_SVR_FAULT))) << r.out;
    EXPECT_NE(std::string::npos, r.err.find("stand-in fault for get-processedObject")) << r.err;
}

// Reached through the context's user pointer. It holds the port to connect to, what the stub asked
// for, and the connect function that was replaced.
struct Redirect {
    int port;
    std::string endpoint, host, path;
    int asked_port = 0;
    SOAP_SOCKET (*open)(struct soap *, const char *, const char *, int);
};

/* Connect callback: notes what the stub asked for, then connects to the stand-in. */
SOAP_SOCKET redirect_open(struct soap *soap, const char *endpoint, const char *host, int port)
{
    Redirect *r = static_cast<Redirect *>(soap->user);
    r->endpoint = endpoint;
    r->host = host;
    r->asked_port = port;
    r->path = soap->path;
    return r->open(soap, endpoint, "127.0.0.1", r->port);
}

TEST_F(SoapTest, NullEndpointIsTheBuiltInPlainDefault)
{
    Standin s(dir_, {"--plain"});
    ASSERT_TRUE(s.ready()) << s.err();
    Context ctx;
    // Set by hand because kspl_soap_setup refuses a null endpoint, and this test needs one.
    soap_set_namespaces(ctx, uxproduct::namespaces);
    // The original callback must be saved before it is replaced below; saved afterwards,
    // redirect_open would call itself without end.
    Redirect r{s.port(), "", "", "", 0, ctx.get()->fopen};
    ctx.get()->user = &r;
    ctx.get()->fopen = redirect_open;
    int foo = 0;
    EXPECT_EQ(0, soap_call_kspl__ping(ctx, NULL, "", &foo));
    EXPECT_EQ(1, foo);
    EXPECT_EQ("http://localhost/kspalisar", r.endpoint);
    EXPECT_EQ("localhost", r.host);
    // The default address names no port, so the port of plain http is used.
    EXPECT_EQ(80, r.asked_port);
    EXPECT_EQ("/kspalisar", r.path);
    EXPECT_EQ("kspl:ping \"\" /kspalisar\n", s.log());
}

// Holds the bytes sent so far and the replaced send function, and is reached through the context's
// user pointer.
struct Capture {
    std::string sent;
    int (*send)(struct soap *, const char *, size_t);
};

int capture_send(struct soap *soap, const char *data, size_t n)
{
    Capture *c = static_cast<Capture *>(soap->user);
    // A message may arrive in several pieces, so they are collected before the original function
    // sends each one on.
    c->sent.append(data, n);
    return c->send(soap, data, n);
}

TEST_F(SoapTest, ProcessedObjectRequestIsLiteralXml)
{
    Standin s(dir_, tls());
    ASSERT_TRUE(s.ready()) << s.err();
    Context ctx;
    setup(ctx, s.endpoint());
    // Installed after the set-up, so that it wraps the send function which the set-up left in
    // place. It sees the message as text, before encryption.
    Capture cap{"", ctx.get()->fsend};
    ctx.get()->user = &cap;
    ctx.get()->fsend = capture_send;
    struct kspl__processedObject obj;
    ASSERT_EQ(0, soap_call_kspl__get_processedObject(ctx, endpoint_.c_str(), "", 9, &obj));
    EXPECT_EQ(9u, obj.index);
    EXPECT_NE(std::string::npos,
              cap.sent.find("<kspl:get-processedObject><index>9</index></kspl:get-processedObject>"))
        << cap.sent;
    EXPECT_NE(std::string::npos, cap.sent.find("SOAPAction: \"\"\r\n")) << cap.sent;
    // An encodingStyle attribute would mark SOAP encoding instead of literal XML.
    EXPECT_EQ(std::string::npos, cap.sent.find("encodingStyle")) << cap.sent;
}

// One context waits in the long poll while another unregisters the client id, which must make the
// waiting call return normally.
TEST_F(SoapTest, HeldLongPollIsReleasedFromASecondContext)
{
    Standin s(dir_, tls({"--hold"}));
    ASSERT_TRUE(s.ready()) << s.err();
    // Two contexts are needed because a gSOAP context must not be used by two threads at the same
    // time.
    Context poll, release;
    setup(poll, s.endpoint());
    setup(release, s.endpoint());
    unsigned long id = 0;
    ASSERT_EQ(0, soap_call_kspl__register_client(poll, endpoint_.c_str(), "", &id));
    ASSERT_NE(0u, id);

    struct kspl__processedObject obj;
    // Read while the thread is still running, so it has to be atomic. rc and obj are plain and are
    // looked at only after the join.
    std::atomic<bool> done{false};
    int rc = -99;
    std::thread t([&] {
        rc = soap_call_kspl__get_processedObject(poll, endpoint_.c_str(), "", 7, &obj);
        done = true;
    });
    // Waits up to 300 times 100 ms, about 30 seconds, for the request to show in the log. Without
    // this the release could overtake the poll.
    for (int i = 0; i < 300 && s.log().find("kspl:get-processedObject") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // EXPECT instead of ASSERT between start and join: leaving the test with the thread still
    // joinable would terminate the whole program.
    EXPECT_FALSE(done) << "the long poll returned before it was released";
    EXPECT_EQ(0, soap_send_kspl__unregister_client(release, endpoint_.c_str(), "", id));
    t.join();
    EXPECT_EQ(0, rc);
    EXPECT_EQ(7u, obj.index);
}

TEST_F(SoapTest, SendStubsReturnOnceSentWithoutAnAnswer)
{
    const std::vector<std::string> ops[] = {{"reload"}, {"stop"}, {"unregister-client", "5"}};
    for (const auto &op : ops) {
        Standin s(dir_, tls({"--silent", op[0]}));
        ASSERT_TRUE(s.ready()) << s.err();
        std::vector<std::string> args = {s.endpoint()};
        // op holds the operation followed by its ARG, if it has one, in the order soap-call
        // expects.
        args.insert(args.end(), op.begin(), op.end());
        ProcResult r = call(args);
        EXPECT_EQ(0, r.status) << op[0] << ": " << r.err;
        EXPECT_EQ("result 0\n", r.out) << op[0];
        EXPECT_EQ(0, s.stop());
    }
}

TEST_F(SoapTest, NullResultPlaceReturnsAfterSending)
{
    Standin s(dir_, tls({"--silent", "ping"}));
    ASSERT_TRUE(s.ready()) << s.err();
    Context ctx;
    setup(ctx, s.endpoint());
    /* Should the stub wait for an answer after all, it fails instead of hanging. */
    ctx.get()->recv_timeout = 60;
    EXPECT_EQ(0, soap_call_kspl__ping(ctx, endpoint_.c_str(), "", NULL));
    // The stub returns as soon as the request is sent, so the log line may come later; it is
    // awaited for about 30 seconds.
    for (int i = 0; i < 300 && s.log().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ("kspl:ping \"\" /\n", s.log());
}

TEST_F(SoapTest, ReadingProcessedObjects)
{
    // Lenient reading accepts any number as status, even 99, and a missing status becomes 0;
    // strict reading refuses both. Unknown names fail either way. A repeated url keeps the first,
    // and the order of the children does not matter.
    const struct {
        const char *what;
        std::string children;
        bool strict;
        int rc;
        int status;
        unsigned int index;
        const char *url;
    } cases[] = {
        {"name", "<status>BLOCKED-CLEAN</status><index>5</index>", false, 0, 12, 5, nullptr},
        {"number", "<status>12</status><index>5</index>", false, 0, 12, 5, nullptr},
        {"number in strict mode", "<status>12</status><index>5</index>", true, 0, 12, 5, nullptr},
        {"number outside the table", "<status>99</status><index>5</index>", false, 0, 99, 5,
         nullptr},
        {"largest index", "<status>12</status><index>4294967295</index>", false, 0, 12,
         4294967295u, nullptr},
        {"number outside the table, strict", "<status>99</status><index>5</index>", true,
         SOAP_TYPE, 0, 0, nullptr},
        {"neither name nor number", "<status>CLEAN</status><index>5</index>", false, SOAP_TYPE,
         0, 0, nullptr},
        {"status missing", "<index>5</index>", false, 0, 0, 5, nullptr},
        {"status missing, strict", "<index>5</index>", true, SOAP_OCCURS, 0, 0, nullptr},
        {"second url skipped",
         "<status>BLOCKED-ALERT</status><url>http://a/</url><url>http://b/</url><index>6</index>",
         false, 0, 0, 6, "http://a/"},
        {"other order, unknown child",
         "<index>8</index><other>x</other><url>http://c/</url><status>BLOCKED-VYNQ</status>",
         false, 0, 11, 8, "http://c/"},
    };
    std::string raw = dir_.file("object.xml");
    write_text(raw, "");
    Standin s(dir_, tls({"--raw", "get-processedObject", raw}));
    ASSERT_TRUE(s.ready()) << s.err();
    for (const auto &c : cases) {
        write_text(raw, envelope("<kspl:processedObject>" + c.children + "</kspl:processedObject>"));
        // A new context per case, so neither strict mode nor an error carries over to the next.
        Context ctx;
        setup(ctx, s.endpoint(), c.strict);
        struct kspl__processedObject obj;
        int rc = soap_call_kspl__get_processedObject(ctx, endpoint_.c_str(), "", 5, &obj);
        EXPECT_EQ(c.rc, rc) << c.what;
        // After a failure the remaining expected values are only fillers, and the object is not
        // compared.
        if (rc != 0)
            continue;
        EXPECT_EQ(c.status, (int)obj.status) << c.what;
        EXPECT_EQ(c.index, obj.index) << c.what;
        // EXPECT_STREQ accepts a null pointer only against another null, so an empty url would not
        // pass for a missing one.
        EXPECT_STREQ(c.url, obj.url) << c.what;
    }
}

TEST_F(SoapTest, ReadingBooleans)
{
    // Any number such as 2 reads as true in lenient mode, but strict mode takes only 0, 1 and the
    // two words.
    const struct {
        const char *text;
        bool strict;
        int rc;
        bool value;
    } cases[] = {
        {"true", false, 0, true},   {"false", true, 0, false}, {"1", true, 0, true},
        {"0", false, 0, false},     {"2", false, 0, true},     {"2", true, SOAP_TYPE, false},
        {"yes", false, SOAP_TYPE, false},
    };
    std::string raw = dir_.file("log-changed.xml");
    write_text(raw, "");
    Standin s(dir_, tls({"--raw", "get-logChanged", raw}));
    ASSERT_TRUE(s.ready()) << s.err();
    for (const auto &c : cases) {
        write_text(raw, envelope(std::string("<kspl:get-logChangedResponse><log-changed>") + c.text +
                                 "</log-changed></kspl:get-logChangedResponse>"));
        Context ctx;
        setup(ctx, s.endpoint(), c.strict);
        // Starting from the opposite value shows that the stub really wrote the result.
        bool changed = !c.value;
        EXPECT_EQ(c.rc, soap_call_kspl__get_logChanged(ctx, endpoint_.c_str(), "", &changed))
            << c.text << (c.strict ? " strict" : "");
        if (c.rc == 0) {
            EXPECT_EQ(c.value, changed) << c.text;
        }
    }
}

// A status with a name is written as that name, any other as its number: 12 becomes BLOCKED-CLEAN,
// 20 stays 20.
TEST_F(SoapTest, WritingBlockedReasons)
{
    const struct {
        int status;
        const char *text;
    } cases[] = {{12, "<status>BLOCKED-CLEAN</status>"},
                 {0, "<status>BLOCKED-ALERT</status>"},
                 {13, "<status>BLOCKED-TUNNELED-ACL</status>"},
                 {20, "<status>20</status>"}};
    for (const auto &c : cases) {
        Context ctx;
        soap_set_namespaces(ctx, uxproduct::namespaces);
        std::ostringstream out;
        // With an output stream set, gSOAP writes there and no connection is needed.
        ctx.get()->os = &out;
        struct kspl__processedObject obj;
        // Gives every field a defined value first, since the writer looks at all of them and not
        // just the status.
        soap_default_kspl__processedObject(ctx, &obj);
        obj.status = (enum kspl__blockedReason)c.status;
        ASSERT_EQ(0, soap_write_kspl__processedObject(ctx, &obj));
        EXPECT_NE(std::string::npos, out.str().find(c.text)) << out.str();
    }
}

TEST_F(SoapTest, ServerCertificateMustVerifyAndNameTheHost)
{
    // The endpoint is an IP address, so a certificate with only a DNS name does not match it even
    // though its issuer is known. The second case fails on the issuer.
    const struct {
        const char *what;
        const char *server;
    } cases[] = {{"DNS name only", "server-dns.pem"}, {"another CA", "server-other.pem"}};
    for (const auto &c : cases) {
        Standin s(dir_, tls({}, c.server));
        ASSERT_TRUE(s.ready()) << s.err();
        ProcResult r = call({s.endpoint(), "ping"});
        EXPECT_EQ(1, r.status) << c.what;
        EXPECT_TRUE(has_line(r.out, "result " + std::to_string(SOAP_SSL_ERROR))) << c.what << r.out;
        // The empty log shows that the call ended in the handshake, before any request reached the
        // service.
        EXPECT_EQ("", s.log()) << c.what;
    }
}

TEST_F(SoapTest, SetupRefusesEndpointsOutsideHttps)
{
    // Refused are other schemes, an empty host, and blanks or line breaks, which could otherwise
    // end up in the request's header lines. The scheme may be in capitals.
    const struct {
        const char *endpoint;
        int ok;
    } cases[] = {
        {nullptr, 0},
        {"", 0},
        {"http://127.0.0.1:50358", 0},
        {"https://", 0},
        {"https:///kspalisar", 0},
        {"https://127.0.0.1:50358\r\nX-Extra: 1", 0},
        {"https://127.0.0.1 :50358", 0},
        {"httpsx://127.0.0.1:50358", 0},
        {"https://127.0.0.1:50358", 1},
        {"HTTPS://localhost:50358/kspalisar", 1},
    };
    for (const auto &c : cases) {
        // The check function and the set-up must agree on each endpoint. A null pointer is
        // replaced in the message because it cannot be printed as text.
        EXPECT_EQ(c.ok, kspl_soap_endpoint_ok(c.endpoint)) << (c.endpoint ? c.endpoint : "NULL");
        Context ctx;
        int rc = kspl_soap_setup(ctx, c.endpoint, client_.c_str(), "", ca_.c_str(), "");
        EXPECT_EQ(c.ok ? 0 : (int)KSPL_SOAP_BAD_ENDPOINT, rc) << (c.endpoint ? c.endpoint : "NULL");
    }

    // Repeats the refusal through the program with a port that does listen, so the empty log
    // proves that no request was made.
    Standin s(dir_, tls());
    ASSERT_TRUE(s.ready()) << s.err();
    ProcResult r = call({"http://127.0.0.1:" + std::to_string(s.port()), "ping"});
    EXPECT_EQ(1, r.status);
    // Not even a result line appears, because the operation is not tried after a refused set-up.
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find("endpoint refused")) << r.err;
    EXPECT_EQ("", s.log());
}

TEST_F(SoapTest, SetupFailsOnUnreadableFiles)
{
    Context ctx;
    std::string missing = dir_.file("missing.crt");
    // The endpoint is well formed, so the failure comes from the missing CA file. Nothing has to
    // listen on the port, as the set-up only prepares the context.
    EXPECT_NE(0, kspl_soap_setup(ctx, "https://127.0.0.1:1", client_.c_str(), "",
                                 missing.c_str(), ""));
    Context ctx2;
    // The same with a good CA file and a missing client certificate, in a context of its own so
    // that the first error has no influence.
    EXPECT_NE(0, kspl_soap_setup(ctx2, "https://127.0.0.1:1", missing.c_str(), "", ca_.c_str(),
                                 ""));
}

TEST_F(SoapTest, EncryptedClientKeyWithPassPhraseFile)
{
    const struct {
        const char *what;
        std::string phrase;
        // The wrong phrase contains the right one, so the search for leaks at the end covers both
        // cases.
        int status;
    } cases[] = {{"right pass phrase", kPassPhrase, 0},
                 {"wrong pass phrase", std::string(kPassPhrase) + "-wrong", 1}};
    for (const auto &c : cases) {
        Standin s(dir_, tls());
        ASSERT_TRUE(s.ready()) << s.err();
        // soap-call reads one line and drops its newline, so the newline does not become part of
        // the phrase.
        write_text(dir_.file("pass"), c.phrase + "\n");
        // Run directly because the call helper always passes the unencrypted client certificate.
        ProcResult r = run_program(dir_, {SOAP_CALL, "--cafile", ca_, "--cert",
                                          cert("client-enc.pem"), "--password-file",
                                          dir_.file("pass"), s.endpoint(), "ping"});
        EXPECT_EQ(c.status, r.status) << c.what << ": " << r.err;
        if (c.status == 0) {
            EXPECT_EQ("result 0\nfoo 1\n", r.out);
        } else {
            // A wrong phrase already fails while the key is loaded, so the message is that of the
            // set-up, not of a call.
            EXPECT_NE(std::string::npos, r.err.find("TLS set-up failed")) << r.err;
        }
        // Stopped first, so that its log and error output are complete when they are searched.
        EXPECT_EQ(0, s.stop());
        for (const std::string &text : {r.out, r.err, s.log(), s.err()})
            EXPECT_EQ(std::string::npos, text.find(kPassPhrase)) << c.what << ": " << text;
    }
}

} // namespace
