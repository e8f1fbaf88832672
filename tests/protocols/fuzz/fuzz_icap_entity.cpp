/* Fuzz target: whole ICAP requests (head, encapsulated heads, preview, chunked bodies with
 * "ieof", further requests behind them) through the session's request step, over a socket
 * pair, with the scanning-service stand-in scanning the bodies. The first byte is the size
 * of the blocks the client sends (0: all at once); the session's answers are read and
 * dropped. Afterwards no body file may be left in the temporary directory. */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "daemon/net/sock.h"
#include "protocols/icap/icap.h"
#include "tests/daemon/fuzz/fuzz_daemon.h"
#include "tests/support/fuzz_dir.h"

namespace {

std::string g_dir;
pid_t g_standin = -1;

/* Runs before the folder is removed: it was registered after the folder was made. */
void tear_down()
{
    if (g_standin > 0) {
        kill(g_standin, SIGTERM);
        waitpid(g_standin, nullptr, 0);
    }
}

/* Starts the stand-in on a socket in the directory and waits for its "ready" line. */
bool start_standin()
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    std::string socket = g_dir + "/scanner.sock", log = g_dir + "/standin.log";
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        /* It ends with this process, also when a finding aborts it. */
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(out[1], 1);
        execl(SCANNER_STANDIN, SCANNER_STANDIN, "--socket", socket.c_str(), "--log", "/dev/null",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    g_standin = pid;
    char line[64] = {0};
    size_t n = 0;
    while (n + 1 < sizeof line) {
        struct pollfd p = {out[0], POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0 || read(out[0], line + n, 1) != 1 || line[n] == '\n')
            break;
        n++;
    }
    close(out[0]);
    return strncmp(line, "ready ", 6) == 0;
}

bool set_up()
{
    g_dir = fuzz_dir("fuzz-icap-entity");
    if (g_dir.empty())
        return false;
    atexit(tear_down);
    if (mkdir((g_dir + "/tmp").c_str(), 0700) != 0 || !start_standin())
        return false;
    return fuzz_load_options(g_dir, "ScannerListenAddress " + g_dir + "/scanner.sock\nTemporaryDir " +
                                        g_dir + "/tmp/\nScannerPoolSize 0\nAddViaHeader 1\n");
}

/* True when no file lies in dir or in its subdirectories (the threads' body
 * directories). */
bool no_files_below(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return true;
    bool empty = true;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        const std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !no_files_below(path))
            empty = false;
    }
    closedir(d);
    return empty;
}

void drain(int fd)
{
    char buf[65536];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = set_up();
    if (!ready || size < 1 || size > 65536)
        return 0;
    const size_t step = data[0] == 0 ? size : data[0];
    data++;
    size--;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    int big = 1 << 20;
    for (int fd : sv) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    Socket *sock = sock_new(0);
    if (sock == nullptr) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    sock->fd = sv[0];
    sock->connected = 1;
    sock->state = SOCK_STATE_ACCEPTED;
    snprintf(sock->address_text, sizeof sock->address_text, "127.0.0.1");
    sock_set_timeout(sock, 10000);
    IcapSession *s = icap_session_new(sock);
    if (s == nullptr) {
        sock_free(sock);
        close(sv[1]);
        return 0;
    }

    /* A step is taken only when bytes (or the end) wait on the socket, so none blocks. */
    int64_t rc = 1;
    for (size_t at = 0; rc > 0 && at < size; at += step) {
        size_t n = size - at < step ? size - at : step;
        if (send(sv[1], data + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
            break;
        rc = icap_process_request(s);
        while (rc > 0 && s->pending_len > 0)
            rc = icap_process_request(s);
        drain(sv[1]);
    }
    shutdown(sv[1], SHUT_WR);
    while (rc > 0) {
        rc = icap_process_request(s);
        drain(sv[1]);
    }
    icap_session_free(s);
    close(sv[1]);
    if (!no_files_below(g_dir + "/tmp"))
        abort(); /* a body file outlived its request */
    return 0;
}
