/* ICAP load client for bench/icap: keep-alive connections that each send one RESPMOD
 * (no Preview, no "Allow: 204") after another and read every answer whole; prints the
 * answers per second. Usage: icap_load HOST PORT CONNECTIONS SECONDS BODY_BYTES */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// These three atomics are all that main and the workers share, so no lock is needed: main clears
// g_running, the workers add to the two counters.
std::atomic<bool> g_running{true};
std::atomic<long> g_answers{0};
std::atomic<long> g_errors{0};

/* Buffered reads of one connection. */
struct Reader {
    int fd;
    std::string buf;
    // Bytes of buf before pos are already consumed; pos never passes buf.size().
    size_t pos = 0;

    bool fill()
    {
        // The buffer is emptied only once every byte is consumed, so a half-received line stays in
        // place and the next bytes join it.
        if (pos > 0 && pos == buf.size()) {
            buf.clear();
            pos = 0;
        }
        char tmp[262144];
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0)
            return false;
        buf.append(tmp, (size_t)n);
        return true;
    }
    /* Up to and including the end marker. */
    bool until(const char *marker, std::string *out)
    {
        for (;;) {
            // Searching again from pos after each fill finds a marker that was split between two
            // reads.
            size_t at = buf.find(marker, pos);
            if (at != std::string::npos) {
                size_t end = at + strlen(marker);
                if (out != nullptr)
                    out->assign(buf, pos, end - pos);
                pos = end;
                return true;
            }
            if (!fill())
                return false;
        }
    }
    bool skip(size_t n)
    {
        // Drops what is buffered and reads on, so a large body never piles up in memory. With 10
        // bytes buffered and n = 25, n becomes 15 and the next fill starts from an empty buffer.
        while (buf.size() - pos < n) {
            n -= buf.size() - pos;
            pos = buf.size();
            if (!fill())
                return false;
        }
        pos += n;
        return true;
    }
};

/* Reads one answer: the ICAP head, then the encapsulated head and chunked body of a 200. */
bool read_answer(Reader &r)
{
    std::string head;
    if (!r.until("\r\n\r\n", &head))
        return false;
    if (head.compare(0, 13, "ICAP/1.0 200 ") != 0)
        return false;
    size_t enc = head.find("Encapsulated: ");
    if (enc == std::string::npos)
        return false;
    // The res-body offset counts from the start of the encapsulated part, so skipping that many
    // bytes lands on the first chunk-size line. With null-body the offset is the length of all
    // that follows the ICAP head.
    size_t body = head.find("res-body=", enc);
    if (body == std::string::npos)
        return head.find("null-body=", enc) != std::string::npos &&
               r.skip(strtoul(head.c_str() + head.find("null-body=", enc) + 10, nullptr, 10));
    if (!r.skip(strtoul(head.c_str() + body + 9, nullptr, 10)))
        return false;
    for (;;) {
        std::string line;
        if (!r.until("\r\n", &line))
            return false;
        // Chunk sizes are hexadecimal ("1000" is 4096), and strtoul stops at a chunk extension.
        // Size 0 marks the last chunk, after which only the empty line is left to read.
        unsigned long size = strtoul(line.c_str(), nullptr, 16);
        if (size == 0)
            return r.until("\r\n", nullptr);
        // The 2 covers the CRLF that closes the chunk's data.
        if (!r.skip(size + 2))
            return false;
    }
}

void worker(const sockaddr_in addr, const std::string request)
{
    while (g_running.load()) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd, (const sockaddr *)&addr, sizeof addr) != 0) {
            close(fd);
            g_errors++;
            // The pause keeps a refused connection from turning into a busy loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // A new Reader for each connection, so leftovers of a broken one can't be taken for an
        // answer.
        Reader r{fd};
        while (g_running.load()) {
            size_t off = 0;
            while (off < request.size()) {
                // send may take only part of the request, and MSG_NOSIGNAL makes a closed peer an
                // error return instead of a fatal SIGPIPE.
                ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                off += (size_t)n;
            }
            if (off != request.size() || !read_answer(r)) {
                // Failures after the stop are not counted.
                if (g_running.load())
                    g_errors++;
                break;
            }
            g_answers++;
        }
        close(fd);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: %s HOST PORT CONNECTIONS SECONDS BODY_BYTES\n", argv[0]);
        return 2;
    }
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)atoi(argv[2]));
    if (inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1)
        return 2;
    int conns = atoi(argv[3]);
    double seconds = atof(argv[4]);
    size_t size = strtoul(argv[5], nullptr, 10);

    std::string req_head = "GET http://bench.test/object.bin HTTP/1.1\r\nHost: bench.test\r\n\r\n";
    std::string res_head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                           "Content-Length: " + std::to_string(size) + "\r\n\r\n";
    std::string body(size, 'x');
    for (size_t i = 0; i < size; i++)
        body[i] = (char)('a' + (i * 7) % 26);
    char chunk[32];
    snprintf(chunk, sizeof chunk, "%zx\r\n", size);
    // Each offset is the total length of the heads before it: req_head is 63 bytes, and for a
    // 4096-byte body res_head is 81, giving res-hdr=63 and res-body=144. An empty body gets no
    // data chunk, because a chunk of size 0 would already end the body.
    std::string request =
        "RESPMOD icap://127.0.0.1/echo ICAP/1.0\r\nHost: 127.0.0.1\r\nEncapsulated: req-hdr=0, "
        "res-hdr=" + std::to_string(req_head.size()) + ", res-body=" +
        std::to_string(req_head.size() + res_head.size()) + "\r\n\r\n" + req_head + res_head +
        (size > 0 ? std::string(chunk) + body + "\r\n" : std::string()) + "0\r\n\r\n";

    std::vector<std::thread> threads;
    for (int i = 0; i < conns; i++)
        threads.emplace_back(worker, addr, request);
    /* A short warm-up, then the measured interval. */
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Subtracting this leaves the warm-up out of the rate; g_errors still covers the whole run.
    long start = g_answers.load();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    long done = g_answers.load() - start;
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    g_running = false;
    // A worker may sit in recv, which clearing g_running does not wake, so joining could hang.
    // _exit then ends the process under the running threads; it does not flush stdio, hence the
    // fflush before it.
    for (auto &t : threads)
        t.detach();
    printf("%.1f %ld\n", done / elapsed, g_errors.load());
    fflush(stdout);
    _exit(0);
}
