/* tarzel-bench: measurements of the category-service client for bench/catsvc. Prints one
 * "name value" line per figure:
 *   - checks answered from a full 30720-slot result cache (TRZL_QueryURL, then
 *     TRZL_GetQueryResult) per second, against a std::unordered_map look-up of the same key
 *     texts plus a copy of the URL and a result node allocated and freed;
 *   - URLs per second in batches of 49 through an in-process transport that answers at once;
 *   - MB/s of the client's MD4 and AES-256-ECB beside OpenSSL's (MD4 only when OpenSSL's
 *     legacy provider loads). */
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "urlrating/category/trzl.h"
#include "urlrating/urlrating.h"

namespace {

// Used twice in main and must be the same both times: to encrypt the temporary key file, and as
// the argument of TRZL_SetKeyFileKey, so that the client can read that file.
const unsigned char kFileKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Shared by both sides. main copies it into the key file for the client, and ecb() uses it for the
// in-process server. It has to be filled before TRZL_Init, because send_cb decrypts with it as
// soon as the client sends a request.
unsigned char g_commkey[32];
std::string g_head;
// send_cb takes its calls in pairs, the request head first and the encrypted body second. This
// flag tells which half comes next, so a request sent in one piece or in three would put the
// pairing out of step.
bool g_have_head = false;
std::deque<std::string> g_answers; /* answers ready for the client */

// Seconds on the steady clock, which changes to the system time do not move. Only the difference
// between two calls has a meaning.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Encrypts or decrypts a whole message with OpenSSL's default block padding. A 34-byte text gives
// 32 bytes from the update and 16 from the final call, so 48 in all. The padding adds at most 16
// bytes, so the 32 spare ones are enough, and the string is then cut to the length really written.
std::string ecb(const std::string &in, bool enc) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, EVP_aes_256_ecb(), nullptr, g_commkey, nullptr, enc ? 1 : 0);
    std::string out(in.size() + 32, '\0');
    int n = 0, m = 0;
    EVP_CipherUpdate(c, (unsigned char *)&out[0], &n, (const unsigned char *)in.data(),
                     (int)in.size());
    EVP_CipherFinal_ex(c, (unsigned char *)&out[n], &m);
    EVP_CIPHER_CTX_free(c);
    out.resize((size_t)(n + m));
    return out;
}

/* The server side: answers each request at once (one level-0 entry per URL). */
std::string answer(const std::string &body) {
    std::string m = "<Data>";
    // rfind with position 0 only tests the start of the body, so each command is recognised by its
    // prefix. A body with none of the three prefixes is taken as a batch of URLs.
    if (body.rfind("cmd=getserverlist", 0) == 0) {
        m += "<p i=\"127.0.0.1:80\"/>";
    } else if (body.rfind("cmd=chkal", 0) == 0) {
        m += "<rating v=\"100\"/>";
    } else if (body.rfind("cmd=getcat", 0) == 0) {
        m += "<c i=\"5\" n=\"Games\" g=\"1\"/>";
    } else {
        size_t pos = 0;
        int line = 0;
        while ((pos = body.find("\r\n", pos)) != std::string::npos) {
            pos += 2;
            // An entry is added for each line break from the fourth on that still has text after
            // it. With four leading lines, then u1 and u2, each ended by a line break, breaks 4
            // and 5 add an entry, while break 6 ends the body and adds none.
            if (++line >= 4 && pos < body.size())
                m += "<u l=\"0\" a=\"00000000000000000000000000000020\"/>";
        }
    }
    m += "</Data>";
    std::string enc = ecb(m, true);
    // The length is that of the encrypted text, padding included, not of the XML. The cipher text
    // may hold zero bytes, which std::string keeps.
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(enc.size()) + "\r\n\r\n" + enc;
}

// An empty or null send reports success and leaves the head/body pairing alone. The answer is
// built inside the second send, so it is already queued when the client goes on.
int send_cb(uint32_t, uint16_t, const void *data, int len) {
    if (!data || len <= 0) return 0;
    std::string bytes((const char *)data, (size_t)len);
    if (!g_have_head) {
        g_head = bytes;
        g_have_head = true;
        return 0;
    }
    g_have_head = false;
    g_answers.push_back(answer(ecb(bytes, false)));
    return 0;
}

// Hands out one whole answer per call, and null with length 0 when none is queued. The buffer
// comes from malloc, the allocator given to TRZL_Init, and passes to the caller.
int recv_cb(void **data, int *len) {
    *data = nullptr;
    *len = 0;
    if (g_answers.empty()) return 0;
    std::string a = g_answers.front();
    g_answers.pop_front();
    *data = malloc(a.size());
    memcpy(*data, a.data(), a.size());
    *len = (int)a.size();
    return 0;
}

int resolve_cb(const char *, uint32_t *addr) {
    *addr = 0x7F000001;
    return 0;
}

void nolog(const char *, ...) {}
void nologv(const char *, va_list) {}

// Each answer is copied and popped before the client sees it. If the client sends again from
// inside the call, send_cb can append to the queue, and the loop picks that answer up as well.
void deliver_all() {
    while (!g_answers.empty()) {
        std::string a = g_answers.front();
        g_answers.pop_front();
        TRZL_ReceivedFromServer(0, 0, a.data(), (int)a.size());
    }
}

// Takes the finished results and frees them, reading next before its node goes. The count includes
// results with a non-zero rc.
size_t drain() {
    TRZLResult *list = nullptr;
    TRZL_GetQueryResult(&list);
    size_t n = 0;
    while (list) {
        TRZLResult *next = list->next;
        free(list);
        list = next;
        n++;
    }
    return n;
}

std::string host_of(size_t i) {
    char buf[64];
    snprintf(buf, sizeof buf, "www.host%zu.example%zu.com", i, i % 97);
    return buf;
}

// Megabytes of 10^6 bytes: 64 MiB in half a second is 134.2.
double mbps(size_t bytes, double secs) { return (double)bytes / secs / 1e6; }

}  // namespace

int main(int argc, char **argv) {
    // The argument sets the number of timed rounds. With 0, or text that is not a number, the
    // loops are skipped and the best figures stay 0.
    size_t rounds = argc > 1 ? (size_t)atol(argv[1]) : 3;
    const int slots = 30720;
    for (int i = 0; i < 32; i++) g_commkey[i] = (unsigned char)(0x30 + i);

    /* Key file made with OpenSSL under the bench's own key-file key. */
    unsigned char rec[48], kf[64];
    memcpy(rec, "BNCH", 4);
    rec[4] = 1; rec[5] = 2; rec[6] = 0; rec[7] = 0;
    memcpy(rec + 8, g_commkey, 32);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, kFileKey, nullptr);
    // Only the first 40 bytes of rec are used: 8 leading bytes and the 32-byte key. Padding brings
    // them to 48, with 32 written here and 16 by the final call.
    EVP_EncryptUpdate(c, kf, &n1, rec, 40);
    EVP_EncryptFinal_ex(c, kf + n1, &n2);
    EVP_CIPHER_CTX_free(c);
    char path[] = "/tmp/tarzel-bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, kf, (size_t)(n1 + n2)) != n1 + n2) return 1;
    close(fd);

    TRZL_SetKeyFileKey(kFileKey);
    char spec[] = "127.0.0.1:80";
    // This list lives on the stack and is never freed. The one returned in servers is separate and
    // is freed node by node after TRZL_Exit.
    TRZLServerSpec old{nullptr, spec};
    TRZLServerSpec *servers = nullptr;
    int session = 0;
    int rc = TRZL_Init(path, "bench", 1, &old, slots, 0, &session, &servers, malloc, free,
                       send_cb, nolog, nologv, recv_cb, resolve_cb);
    // Removed before rc is looked at, so a failed start leaves no key file behind.
    unlink(path);
    if (rc != 0) {
        fprintf(stderr, "TRZL_Init failed: 0x%X\n", (unsigned)rc);
        return 1;
    }

    /* Fill the cache: every URL through a batch of 49. */
    std::vector<std::string> urls, keys;
    for (int i = 0; i < slots; i++) {
        keys.push_back(host_of((size_t)i));
        urls.push_back("http://" + keys.back() + "/index.html");
    }
    double t0 = now();
    size_t done = 0;
    for (int i = 0; i < slots; i++) {
        TRZL_QueryURL(urls[(size_t)i].c_str(), (void *)(uintptr_t)(i + 1));
        // 30720 is 626 times 49 plus 46, so the second condition is needed to flush the last 46
        // URLs.
        if ((i + 1) % 49 == 0 || i + 1 == slots) {
            deliver_all();
            done += drain();
        }
    }
    // A second pass for answers that were queued while the last drain was running.
    deliver_all();
    done += drain();
    // The time covers the work of the in-process server too: decrypting each request, building the
    // answer and encrypting it.
    double batch_secs = now() - t0;
    printf("batch_urls %zu\n", done);
    printf("batch_urls_per_s %.0f\n", (double)done / batch_secs);

    /* Cached checks against the map. */
    std::unordered_map<std::string, TRZLCategorySet> map;
    for (const auto &k : keys) {
        TRZLCategorySet s{};
        s.bytes[0] = 1;
        map[k] = s;
    }
    // The best round is reported rather than the mean, so that a round disturbed by other load
    // does not lower the figure.
    double best_client = 0, best_map = 0;
    size_t hits = 0;
    // Results are added to a volatile so that the compiler cannot drop the work being timed.
    volatile unsigned sink = 0;
    for (size_t r = 0; r < rounds; r++) {
        double s0 = now();
        for (size_t i = 0; i < urls.size(); i++) {
            TRZL_QueryURL(urls[i].c_str(), (void *)(uintptr_t)(i + 1));
            TRZLResult *list = nullptr;
            TRZL_GetQueryResult(&list);
            while (list) {
                TRZLResult *next = list->next;
                hits += list->rc == 0;
                sink += list->set.bytes[0];
                free(list);
                list = next;
            }
        }
        double client = (double)urls.size() / (now() - s0);
        s0 = now();
        for (size_t i = 0; i < urls.size(); i++) {
            // The copy and the node give the map side allocations like those of a client check.
            // The host key is ready-made here, while the client is given the whole URL.
            char *copy = strdup(urls[i].c_str());
            auto it = map.find(keys[i]);
            TRZLResult *node = (TRZLResult *)malloc(sizeof(TRZLResult));
            node->next = nullptr;
            node->id = copy;
            node->rc = it == map.end();
            // Each key was put in the map above, so set is filled before its first byte is read.
            if (it != map.end()) node->set = it->second;
            sink += node->set.bytes[0];
            free(node);
            free(copy);
        }
        double base = (double)urls.size() / (now() - s0);
        if (client > best_client) best_client = client;
        if (base > best_map) best_map = base;
    }
    printf("cached_checks %zu\n", urls.size());
    // Hits add up over the rounds while cached_checks is one round: with 3 rounds and each check
    // answered with rc 0, this prints 92160 beside 30720.
    printf("cached_hits %zu\n", hits);
    printf("cached_checks_per_s %.0f\n", best_client);
    printf("map_checks_per_s %.0f\n", best_map);
    TRZL_Exit();
    while (servers) {
        TRZLServerSpec *n = servers->next;
        free(servers->spec);
        free(servers);
        servers = n;
    }

    /* Digest and cipher throughput over 64 MiB in 1 MiB pieces. */
    const size_t piece = 1 << 20, total = 64u << 20;
    // Padding makes the OpenSSL output 16 bytes longer than the piece, so out needs room beyond 1
    // MiB.
    std::vector<unsigned char> buf(piece + 16), out(piece + 32);
    for (size_t i = 0; i < buf.size(); i++) buf[i] = (unsigned char)(i * 131);
    double best_md4 = 0, best_ossl_md4 = 0, best_aes = 0, best_ossl_aes = 0;
    OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Once a provider is loaded by name, OpenSSL's automatic loading of the default one is not to
    // be relied on. AES comes from the default provider, so it is loaded by name too.
    OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(nullptr, "default");
    EVP_MD *md4 = legacy ? EVP_MD_fetch(nullptr, "MD4", nullptr) : nullptr;
    trzl::TRZLAesContext aes;
    // The client's key schedule is set up once, outside the timing. The OpenSSL loop below sets
    // its key again for each piece, inside the timing.
    trzl::aessetkey(g_commkey, 256, &aes);
    for (size_t r = 0; r < rounds; r++) {
        unsigned char d[16];
        double s0 = now();
        trzl::TRZLMd4Context m;
        trzl::md4init(&m);
        for (size_t done_bytes = 0; done_bytes < total; done_bytes += piece)
            trzl::md4update(&m, buf.data(), piece);
        trzl::md4final(d, &m);
        sink += d[0];
        double v = mbps(total, now() - s0);
        if (v > best_md4) best_md4 = v;
        if (md4) {
            EVP_MD_CTX *mc = EVP_MD_CTX_new();
            s0 = now();
            EVP_DigestInit_ex(mc, md4, nullptr);
            for (size_t done_bytes = 0; done_bytes < total; done_bytes += piece)
                EVP_DigestUpdate(mc, buf.data(), piece);
            unsigned int dl = 0;
            EVP_DigestFinal_ex(mc, d, &dl);
            v = mbps(total, now() - s0);
            EVP_MD_CTX_free(mc);
            sink += d[0];
            if (v > best_ossl_md4) best_ossl_md4 = v;
        }
        s0 = now();
        for (size_t done_bytes = 0; done_bytes < total; done_bytes += piece)
            sink += (unsigned)trzl::aesencrypt(&aes, buf.data(), (int)piece, out.data());
        v = mbps(total, now() - s0);
        if (v > best_aes) best_aes = v;
        EVP_CIPHER_CTX *ec = EVP_CIPHER_CTX_new();
        s0 = now();
        for (size_t done_bytes = 0; done_bytes < total; done_bytes += piece) {
            int l1 = 0, l2 = 0;
            EVP_EncryptInit_ex(ec, EVP_aes_256_ecb(), nullptr, g_commkey, nullptr);
            EVP_EncryptUpdate(ec, out.data(), &l1, buf.data(), (int)piece);
            EVP_EncryptFinal_ex(ec, out.data() + l1, &l2);
            sink += (unsigned)(l1 + l2);
        }
        v = mbps(total, now() - s0);
        EVP_CIPHER_CTX_free(ec);
        if (v > best_ossl_aes) best_ossl_aes = v;
    }
    printf("md4_mb_s %.1f\n", best_md4);
    // A 0.0 here means that MD4 was not available from OpenSSL, not that it was slow.
    printf("openssl_md4_mb_s %.1f\n", md4 ? best_ossl_md4 : 0.0);
    printf("aes_mb_s %.1f\n", best_aes);
    printf("openssl_aes_mb_s %.1f\n", best_ossl_aes);
    // The digest belongs to the legacy provider, so it is released before that provider is
    // unloaded.
    if (md4) EVP_MD_free(md4);
    if (legacy) OSSL_PROVIDER_unload(legacy);
    if (deflt) OSSL_PROVIDER_unload(deflt);
    return sink == 0xFFFFFFFFu ? 1 : 0;
}
