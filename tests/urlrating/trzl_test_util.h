/* Helpers of the category-service client tests: hex, key files, and an in-process fake
 * transport that captures every send, answers each request through a scripted server
 * function and hands the answer bytes back in pieces. */
#ifndef TESTS_URLRATING_TRZL_TEST_UTIL_H
#define TESTS_URLRATING_TRZL_TEST_UTIL_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "urlrating/category/trzl.h"
#include "urlrating/urlrating.h"

using Bytes = std::vector<unsigned char>;

inline Bytes fromhex(const std::string &hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((unsigned char)strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

inline std::string tohex(const unsigned char *p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

/* The key under which the tests' key files are enciphered (made here, never shipped). */
inline const unsigned char *test_filekey() {
    static const Bytes key = fromhex("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    return key.data();
}

inline Bytes test_commkey() {
    Bytes k;
    for (int i = 0; i < 32; i++) k.push_back((unsigned char)(0xA0 + i));
    return k;
}

/* A key file: AES-128-ECB under the file key of the 40-byte record plus padding. */
inline Bytes make_keyfile(const char *prodid, uint32_t cid, const Bytes &commkey,
                          int record_len = 40) {
    Bytes rec(40, 0);
    memcpy(rec.data(), prodid, 4);
    for (int i = 0; i < 4; i++) rec[4 + i] = (unsigned char)(cid >> (8 * i));
    memcpy(rec.data() + 8, commkey.data(), 32);
    rec.resize((size_t)record_len);
    trzl::TRZLAesContext ctx;
    trzl::aessetkey(test_filekey(), 128, &ctx);
    Bytes out(rec.size() + 16);
    int n = trzl::aesencrypt(&ctx, rec.data(), (int)rec.size(), out.data());
    out.resize((size_t)n);
    return out;
}

inline std::string write_temp(const Bytes &data) {
    char path[] = "/tmp/trzl_test_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    if (!data.empty() && write(fd, data.data(), data.size()) != (ssize_t)data.size()) {
        close(fd);
        return "";
    }
    close(fd);
    return path;
}

/* Enciphers text under the test communication key. */
inline std::string encipher(const std::string &text) {
    trzl::TRZLAesContext ctx;
    Bytes key = test_commkey();
    trzl::aessetkey(key.data(), 256, &ctx);
    std::string out(text.size() + 16, '\0');
    int n = trzl::aesencrypt(&ctx, (const unsigned char *)text.data(), (int)text.size(),
                             (unsigned char *)&out[0]);
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

inline std::string decipher(const std::string &data) {
    trzl::TRZLAesContext ctx;
    Bytes key = test_commkey();
    trzl::aessetkey(key.data(), 256, &ctx);
    std::string out(data.size(), '\0');
    int n = trzl::aesdecrypt(&ctx, (const unsigned char *)data.data(), (int)data.size(),
                             (unsigned char *)&out[0]);
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

/* An HTTP answer with the enciphered markup as its body. */
inline std::string http_answer(const std::string &markup, int status = 200) {
    std::string body = encipher(markup);
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

/* A level entry: 32 hex digits, depth mask first, then the word, then category bits. */
inline std::string entry(int level, std::vector<int> cats, unsigned mask = 0) {
    unsigned char v[16] = {0};
    for (int c : cats) v[c / 8] |= (unsigned char)(1 << (c % 8));
    v[14] = (unsigned char)mask;
    v[15] = (unsigned char)(mask >> 8);
    std::string hex;
    char b[3];
    for (int i = 15; i >= 0; i--) {
        snprintf(b, sizeof b, "%02X", v[i]);
        hex += b;
    }
    return "<u l=\"" + std::to_string(level) + "\" a=\"" + hex + "\"/>";
}

inline std::vector<int> categories_of(const TRZLCategorySet &set) {
    std::vector<int> out;
    for (int n = 0; n < 96; n++)
        if (set.bytes[n / 8] & (1 << (n % 8))) out.push_back(n);
    return out;
}

/* One captured request: head text and deciphered body. */
struct FakeRequest {
    uint32_t addr;
    uint16_t port;
    std::string head;
    std::string body;
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        size_t pos = 0;
        while (pos < body.size()) {
            size_t e = body.find("\r\n", pos);
            if (e == std::string::npos) e = body.size();
            out.push_back(body.substr(pos, e - pos));
            pos = e + 2;
        }
        return out;
    }
    std::string cmd() const { return lines().empty() ? "" : lines()[0]; }
    std::vector<std::string> urls() const {
        auto l = lines();
        return l.size() > 4 ? std::vector<std::string>(l.begin() + 4, l.end())
                            : std::vector<std::string>();
    }
};

/* The fake transport: a singleton because the client's callbacks are plain functions. */
struct FakeTransport {
    std::vector<FakeRequest> requests;
    int closes = 0;
    int send_failures = 0;  /* this many next sends fail */
    size_t piece = 0;       /* 0: whole answers; N: pieces of N bytes */
    std::string pending_head;
    bool have_head = false;
    std::deque<std::string> answers; /* raw answer bytes not yet received */
    std::function<std::string(const FakeRequest &)> server;
    std::vector<std::string> log;

    static FakeTransport &get() {
        static FakeTransport t;
        return t;
    }
    void reset() { *this = FakeTransport(); }

    static int send(uint32_t addr, uint16_t port, const void *data, int len) {
        FakeTransport &t = get();
        if (!data || len == 0) {
            t.closes++;
            t.have_head = false;
            return 0;
        }
        if (t.send_failures > 0) {
            t.send_failures--;
            return -1;
        }
        std::string bytes((const char *)data, (size_t)len);
        if (!t.have_head) {
            t.pending_head = bytes;
            t.have_head = true;
            return 0;
        }
        t.have_head = false;
        FakeRequest r{addr, port, t.pending_head, decipher(bytes)};
        t.requests.push_back(r);
        if (t.server) {
            std::string answer = t.server(r);
            if (!answer.empty()) t.answers.push_back(answer);
        }
        return 0;
    }
    static int recv(void **data, int *len) {
        FakeTransport &t = get();
        if (t.answers.empty()) {
            *data = nullptr;
            *len = 0;
            return 0;
        }
        std::string &a = t.answers.front();
        size_t n = t.piece && t.piece < a.size() ? t.piece : a.size();
        *data = malloc(n);
        memcpy(*data, a.data(), n);
        *len = (int)n;
        a.erase(0, n);
        if (a.empty()) t.answers.pop_front();
        return 0;
    }
    static int resolve(const char *host, uint32_t *addr) {
        struct in_addr a;
        if (inet_pton(AF_INET, host, &a) != 1) return -1;
        *addr = ntohl(a.s_addr);
        return 0;
    }
    static void logf(const char *fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        char buf[2048];
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        get().log.push_back(buf);
    }
    static void logv(const char *fmt, va_list ap) {
        char buf[2048];
        vsnprintf(buf, sizeof buf, fmt, ap);
        get().log.push_back(buf);
    }
    /* Hands the next queued answer to the client in pieces (non-blocking path). */
    void deliver() {
        if (answers.empty()) return;
        std::string a = answers.front();
        answers.pop_front();
        size_t step = piece ? piece : a.size();
        for (size_t pos = 0; pos < a.size(); pos += step) {
            std::string part = a.substr(pos, step);
            TRZL_ReceivedFromServer(0, 0, part.data(), (int)part.size());
        }
    }
    bool logged(const std::string &text) const {
        for (const auto &l : log)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

/* A scripted category server: the server list, ratings, names and per-host entries. */
struct FakeCategoryServer {
    std::vector<std::string> servers{"127.0.0.1:8000"};
    std::string rating = "100";
    std::string version;       /* "dv" of chkal and sgeturl answers; empty: none */
    std::string names = "<g i=\"1\" n=\"Leisure\"/><c i=\"5\" n=\"Games\" g=\"1\"/>";
    std::map<std::string, std::string> sections; /* URL -> its entries; default level 0 zero */
    int status = 200;
    int extra_level0 = 0;

    std::string operator()(const FakeRequest &r) const {
        std::string cmd = r.cmd();
        std::string m = "<Data>";
        if (cmd == "cmd=getserverlist") {
            for (const auto &s : servers) m += "<p i=\"" + s + "\"/>";
        } else if (cmd == "cmd=chkal") {
            m += "<rating v=\"" + rating + "\"/>";
            if (!version.empty()) m += "<version dv=\"" + version + "\"/>";
        } else if (cmd == "cmd=getcat" || cmd == "cmd=getlanguage") {
            m += names;
        } else if (cmd == "cmd=sgeturl") {
            if (!version.empty()) m += "<version dv=\"" + version + "\"/>";
            for (const auto &u : r.urls()) {
                auto it = sections.find(u);
                m += it != sections.end() ? it->second : entry(0, {});
            }
            for (int i = 0; i < extra_level0; i++) m += entry(0, {});
        }
        m += "</Data>";
        return http_answer(m, status);
    }
};

/* Starts the client against the fake transport; the tests' common fixture. */
class TrzlClientTest : public ::testing::Test {
protected:
    FakeTransport &t = FakeTransport::get();
    FakeCategoryServer server;
    std::string keyfile;
    TRZLServerSpec old_node{nullptr, nullptr};
    char old_spec[64] = "127.0.0.1:8000";
    TRZLServerSpec *servers = nullptr;
    int session = -1;

    void SetUp() override {
        t.reset();
        TRZL_SetKeyFileKey(test_filekey());
        keyfile = write_temp(make_keyfile("ABCD", 513, test_commkey()));
        old_node.spec = old_spec;
        t.server = [this](const FakeRequest &r) { return server(r); };
    }
    void TearDown() override {
        TRZL_Exit();
        freelist();
        unlink(keyfile.c_str());
        t.reset();
    }
    void freelist() {
        while (servers) {
            TRZLServerSpec *n = servers->next;
            free(servers->spec);
            free(servers);
            servers = n;
        }
    }
    int init(int cache = 30720, int level = 0, TRZLRecvFn recv = FakeTransport::recv) {
        return TRZL_Init(keyfile.c_str(), "cred-1", 77, &old_node, cache, level, &session,
                         &servers, malloc, free, FakeTransport::send, FakeTransport::logf,
                         FakeTransport::logv, recv, FakeTransport::resolve);
    }
    /* Results of one collection as (id, rc, categories), in list order. */
    struct Got {
        intptr_t id;
        int rc;
        std::vector<int> cats;
    };
    std::vector<Got> collect() {
        TRZLResult *list = nullptr;
        EXPECT_EQ(TRZL_GetQueryResult(&list), 0);
        std::vector<Got> out;
        while (list) {
            TRZLResult *n = list->next;
            out.push_back({(intptr_t)list->id, list->rc, categories_of(list->set)});
            free(list);
            list = n;
        }
        return out;
    }
};

#endif
