/* Handshake tests of tunnels: real TLS 1.0 to 1.3 client and server hellos made by OpenSSL, SSL 2.0 and SSL 3.0 hellos in their wire form, plain text and short blocks. */
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon/http/tls_hello.h"

namespace {

// Drives the hello checks with blocks whose right answer is known. Real hellos come from a client
// and a server joined only by memory buffers: the client's flight is drained, fed to the server,
// and the server's answer drained in turn. Older forms are built byte by byte. Thin wrappers pass
// each block to the check for one direction, where 0 means accepted and -1 refused. The last test
// also cuts hellos short or splits them over records, and compares whether more bytes are awaited
// with how the same block is judged.
typedef std::vector<unsigned char> Bytes;

/* A self-signed certificate and key for the server side of the handshakes. */
struct Credentials {
    // Both are owned here and freed in the destructor, so one object can serve several handshakes
    // in a test.
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    Credentials()
    {
        key = EVP_RSA_gen(2048);
        cert = X509_new();
        // The field counts from zero, so 2 means an X.509 v3 certificate.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        // Valid from now for 3600 seconds, an hour, which is ample for one test run.
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0);
        // Issuer equal to subject makes it self-signed. Signing has to come last, because the
        // signature covers the names, dates and key set above.
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
    }
    ~Credentials()
    {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

Bytes drain(BIO *bio)
{
    Bytes out;
    unsigned char buf[16384];
    int n;
    // An empty memory BIO gives a result of zero or less, which ends the loop; flights longer than
    // the buffer are gathered over several reads.
    while ((n = BIO_read(bio, buf, sizeof buf)) > 0)
        out.insert(out.end(), buf, buf + n);
    return out;
}

/* The first flight of each side of a handshake pinned to one protocol version. */
void hellos(const Credentials &cred, int version, Bytes *client_hello, Bytes *server_hello)
{
    SSL_CTX *cctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX *sctx = SSL_CTX_new(TLS_server_method());
    for (SSL_CTX *c : {cctx, sctx}) {
        /* The old versions need the lowest security level of OpenSSL 3. */
        SSL_CTX_set_security_level(c, 0);
        SSL_CTX_set_cipher_list(c, "DEFAULT:@SECLEVEL=0");
        // Equal minimum and maximum leave the two sides nothing to negotiate, so the hellos are of
        // exactly this version.
        SSL_CTX_set_min_proto_version(c, version);
        SSL_CTX_set_max_proto_version(c, version);
    }
    SSL_CTX_use_certificate(sctx, cred.cert);
    SSL_CTX_use_PrivateKey(sctx, cred.key);
    SSL *client = SSL_new(cctx);
    SSL *server = SSL_new(sctx);
    BIO *c_in = BIO_new(BIO_s_mem()), *c_out = BIO_new(BIO_s_mem());
    BIO *s_in = BIO_new(BIO_s_mem()), *s_out = BIO_new(BIO_s_mem());
    // SSL_set_bio hands both BIOs to the SSL object, so SSL_free releases them and they are not
    // freed separately.
    SSL_set_bio(client, c_in, c_out);
    SSL_set_bio(server, s_in, s_out);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    // Writes the client hello and then stops for want of an answer. The call cannot finish the
    // handshake here, so its result is not looked at; callers check the size of the drained bytes
    // instead.
    SSL_do_handshake(client);
    *client_hello = drain(c_out);
    // The server has nothing to answer until the client's bytes are in its input, so this must
    // come before its handshake call.
    BIO_write(s_in, client_hello->data(), (int)client_hello->size());
    SSL_do_handshake(server);
    *server_hello = drain(s_out);
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
}

// For an empty vector data() may be null, so the check can get a null pointer with length 0.
int client(const Bytes &b)
{
    return ssl_check_client_hello(reinterpret_cast<const char *>(b.data()), b.size());
}

int server(const Bytes &b)
{
    return ssl_check_server_hello(reinterpret_cast<const char *>(b.data()), b.size());
}

Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

TEST(TlsHello, RealTlsHellosOfEveryVersionPass)
{
    Credentials cred;
    const struct {
        const char *name;
        int version;
        // TLS 1.3 keeps 3 here, the same as TLS 1.2, because its records carry the older version
        // number.
        unsigned char record_minor; /* record version of the server's hello */
    } versions[] = {{"TLS 1.0", TLS1_VERSION, 1},
                    {"TLS 1.1", TLS1_1_VERSION, 2},
                    {"TLS 1.2", TLS1_2_VERSION, 3},
                    {"TLS 1.3", TLS1_3_VERSION, 3}};
    for (const auto &v : versions) {
        Bytes ch, sh;
        hellos(cred, v.version, &ch, &sh);
        ASSERT_GT(ch.size(), 12u) << v.name;
        // Guards the sh[2] access below; if the server refused the handshake, the OpenSSL error
        // text says why.
        ASSERT_GT(sh.size(), 12u) << v.name << ": " << ERR_error_string(ERR_get_error(), nullptr);
        EXPECT_EQ(sh[2], v.record_minor) << v.name;
        EXPECT_EQ(client(ch), 0) << v.name;
        EXPECT_EQ(server(sh), 0) << v.name;
        // Called directly as well, to show that the record form is recognised by its own function
        // and not just through the combined check.
        EXPECT_EQ(ssl3_client_hello(ch.data(), ch.size()), 0) << v.name;
        EXPECT_EQ(ssl3_server_hello(sh.data(), sh.size()), 0) << v.name;
        /* Each direction's hello fails the other direction's test. */
        EXPECT_EQ(client(sh), -1) << v.name;
        EXPECT_EQ(server(ch), -1) << v.name;
    }
}

/* SSL 3.0 hellos (OpenSSL no longer speaks it): record 22 3.0, handshake type, length,
 * version 3.0, random. */
Bytes ssl3_hello(unsigned char type)
{
    // Only the byte at offset 5 depends on the side: 1 for a client hello, 2 for a server hello.
    Bytes b = {22, 3, 0, 0, 42, type, 0, 0, 38, 3, 0};
    b.resize(b.size() + 32, 0x5a);
    b.push_back(0);
    return b;
}

/* An SSL 2.0 client hello: two-byte length with the high bit, type 1, version, the
 * lengths of cipher specs, session id and challenge, then those. */
Bytes ssl2_client(unsigned char major, unsigned char minor)
{
    // Nine fixed bytes, 3 of cipher specs and a challenge of 16 make a body of 28, so the two-byte
    // header becomes 0x80, 28.
    Bytes body = {1, major, minor, 0, 3, 0, 0, 0, 16, 0x01, 0x00, 0x80};
    body.resize(body.size() + 16, 0x33);
    Bytes b = {(unsigned char)(0x80 | (body.size() >> 8)), (unsigned char)body.size()};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

/* An SSL 2.0 server hello: type 4, session-id hit, certificate type, version 0.2, the
 * lengths of certificate, cipher specs and connection id, then those. */
Bytes ssl2_server(unsigned char hit)
{
    Bytes body = {4, hit, (unsigned char)(hit ? 0 : 1), 0, 2};
    // On a session-id hit no certificate or cipher specs are sent, so both lengths are 0. The body
    // is then 11 + 16 = 27 bytes; without a hit it is 11 + 4 + 3 + 16 = 34.
    unsigned cert = hit ? 0 : 4, specs = hit ? 0 : 3;
    body.insert(body.end(), {(unsigned char)(cert >> 8), (unsigned char)cert,
                             (unsigned char)(specs >> 8), (unsigned char)specs, 0, 16});
    body.resize(body.size() + cert + specs + 16, 0x44);
    Bytes b = {(unsigned char)(0x80 | (body.size() >> 8)), (unsigned char)body.size()};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

TEST(TlsHello, OlderFormsAndBlocksThatFail)
{
    const struct {
        const char *what;
        Bytes bytes;
        int client;
        int server;
    } cases[] = {
        {"SSL 3.0 client hello", ssl3_hello(1), 0, -1},
        {"SSL 3.0 server hello", ssl3_hello(2), -1, 0},
        {"SSL 2.0 client hello", ssl2_client(0, 2), 0, -1},
        {"SSL 2.0 form of an SSL 3.0 client", ssl2_client(3, 0), 0, -1},
        {"SSL 2.0 form of a TLS 1.0 client", ssl2_client(3, 1), 0, -1},
        {"SSL 2.0 form with version 3.2", ssl2_client(3, 2), -1, -1},
        {"SSL 2.0 server hello", ssl2_server(0), -1, 0},
        {"SSL 2.0 server hello, session id hit", ssl2_server(1), -1, 0},
        {"plain HTTP", text("GET / HTTP/1.1\r\nHost: example.com\r\n\r\n"), -1, -1},
        {"an alert record", Bytes{21, 3, 3, 0, 2, 2, 40, 0, 0, 0, 0, 0, 0}, -1, -1},
        {"eleven bytes of a TLS hello", Bytes{22, 3, 1, 0, 200, 1, 0, 0, 196, 3, 3}, -1, -1},
        {"record version 3.4", Bytes{22, 3, 4, 0, 200, 1, 0, 0, 196, 3, 3, 0}, -1, -1},
        {"empty block", Bytes{}, -1, -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(client(c.bytes), c.client) << c.what;
        EXPECT_EQ(server(c.bytes), c.server) << c.what;
    }
    // A null block is refused even when the length given would be enough for a hello.
    EXPECT_EQ(ssl_check_client_hello(nullptr, 20), -1);
    EXPECT_EQ(ssl_check_server_hello(nullptr, 20), -1);
}

/* The handshake message of an SSL 3.0/TLS record cut into records with the payload sizes
 * given, the rest in one more. */
Bytes in_records(const Bytes &record, std::vector<size_t> sizes)
{
    // Just the first five bytes are dropped as a record header; everything after them is recut as
    // payload.
    Bytes message(record.begin() + 5, record.end()), out;
    // The whole length stands in for "the rest", since the minimum below trims it. With sizes 4
    // and 2, a message of 200 bytes gives records of 4, 2 and 194.
    sizes.push_back(message.size());
    size_t at = 0;
    for (size_t size : sizes) {
        size_t n = std::min(size, message.size() - at);
        // Reached when the message is used up. A size of 0 in the list would also stop here and
        // lose the remainder, so sizes must be positive.
        if (n == 0)
            break;
        // Each piece repeats the type and version of the original record and gets its own two-byte
        // length, high byte first.
        out.insert(out.end(), {record[0], record[1], record[2], (unsigned char)(n >> 8),
                               (unsigned char)n});
        out.insert(out.end(), message.begin() + at, message.begin() + at + n);
        at += n;
    }
    return out;
}

// An n beyond the end yields the whole block.
Bytes head(const Bytes &b, size_t n)
{
    return Bytes(b.begin(), b.begin() + std::min(n, b.size()));
}

int incomplete(const Bytes &b, int side)
{
    return ssl_hello_incomplete(reinterpret_cast<const char *>(b.data()), b.size(), side);
}

TEST(TlsHello, AHelloInPiecesIsAwaitedThenJudgedWhole)
{
    Credentials cred;
    Bytes ch, sh;
    hellos(cred, TLS1_2_VERSION, &ch, &sh);
    // Eight records of 6 bytes each, then the rest. The first 40 bytes thus hold six whole records
    // and 4 bytes of a seventh header: just 6 bytes of the message, too few to judge.
    const Bytes one_byte_records = in_records(ch, {1, 1, 1, 1, 1, 1, 1, 1});
    const struct {
        const char *what;
        Bytes bytes;
        int side; /* 1 the client's bytes, 0 the server's */
        // 1 when the bytes so far could still grow into this side's hello, 0 when there is enough
        // to decide, be it a pass or a refusal.
        int incomplete;
        // Result of the check for the row's own side. Rows still awaited expect -1 too, so a
        // caller has to ask about incompleteness before taking -1 as final.
        int passes;
    } cases[] = {
        {"client record header", head(ch, 5), 1, 1, -1},
        {"client's first eleven bytes", head(ch, 11), 1, 1, -1},
        {"client's first twelve bytes", head(ch, 12), 1, 0, 0},
        {"server's first byte", head(sh, 1), 0, 1, -1},
        {"server's first eleven bytes", head(sh, 11), 0, 1, -1},
        {"SSL 2.0 client's first four bytes", head(ssl2_client(3, 1), 4), 1, 1, -1},
        {"SSL 2.0 server's first fourteen bytes", head(ssl2_server(0), 14), 0, 1, -1},
        {"client hello in records of one byte", one_byte_records, 1, 0, 0},
        {"start of one in records of one byte", head(one_byte_records, 40), 1, 1, -1},
        {"client hello behind records of 4 and 2 bytes", in_records(ch, {4, 2}), 1, 0, 0},
        {"server hello in records of 3 bytes", in_records(sh, {3, 3, 3}), 0, 0, 0},
        {"plain text, three bytes", text("GET"), 1, 0, -1},
        {"a banner's first bytes", text("220"), 0, 0, -1},
        {"a client hello's start from the server", head(ch, 6), 0, 0, -1},
        {"an alert record's header", Bytes{21, 3, 3, 0, 2}, 1, 0, -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(incomplete(c.bytes, c.side), c.incomplete) << c.what;
        EXPECT_EQ(c.side ? client(c.bytes) : server(c.bytes), c.passes) << c.what;
    }
}

} // namespace
