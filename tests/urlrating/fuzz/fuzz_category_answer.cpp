/* Fuzz target: the category server's HTTP answer to a batch of URL checks, fed to the
 * client's receive path in pieces and ended by end of data. The first byte picks the batch
 * size, whether the rest is the whole answer or the markup the target enciphers under the
 * communication key and wraps in an answer head, and whether a database version is known;
 * the second byte picks the piece size. The markup also goes through the readers of the
 * server list and the category names, as the start-up exchanges hand it to them. */
#include <stdint.h>
#include <string.h>

#include <string>

#include "urlrating/category/trzl.h"

using namespace trzl;

namespace {

const char *const kUrls[] = {"http://a.example/1", "https://www.b.example:8443/x/y/z?q=1",
                             "ftp://192.168.1.1/", "c.example"};

void set_key()
{
    unsigned char key[32];
    for (int i = 0; i < 32; i++)
        key[i] = static_cast<unsigned char>(0xA0 + i);
    aessetkey(key, 256, &g.rdkey);
}

std::string encipher(const std::string &text)
{
    std::string out(text.size() + 16, '\0');
    int n = aesencrypt(&g.rdkey, reinterpret_cast<const unsigned char *>(text.data()),
                       static_cast<int>(text.size()), reinterpret_cast<unsigned char *>(&out[0]));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

/* The start-up exchanges' readers, over the deciphered markup. */
void read_startup_markup(const std::string &markup)
{
    freeservers(parseservers(markup.c_str()));
    if (parsecategories(markup.c_str()) == 0) {
        for (int i = -1; i < 300; i++)
            (void)categoryname(i);
    }
    freecategories();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int urls = (data[0] & 3) + 1;
    const bool markup = (data[0] & 4) != 0;
    const bool versioned = (data[0] & 8) != 0;
    const size_t piece = static_cast<size_t>(data[1]) + 1;
    std::string input(reinterpret_cast<const char *>(data + 2), size - 2);

    set_key();
    g.budget = 1;
    if (cachecreate(16) != 0 || prepbuffer(RECV_PREP) != 0 || !prepparser()) {
        finalize();
        return 0;
    }
    if (versioned)
        g.dbversion = tstrdup("5.100");
    for (int i = 0; i < urls; i++)
        queueappend(&g.inflight, newitem(kUrls[i], nullptr));
    /* A queued check the answer may settle through the cache. */
    queueappend(&g.input, newitem(kUrls[0], nullptr));

    std::string answer = input;
    if (markup) {
        read_startup_markup(input);
        std::string body = encipher(input);
        answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body;
    }
    for (size_t at = 0; at < answer.size(); at += piece) {
        size_t n = answer.size() - at < piece ? answer.size() - at : piece;
        receivedata(answer.data() + at, static_cast<int>(n));
    }
    receivedata(nullptr, 0);
    finalize();
    return 0;
}
