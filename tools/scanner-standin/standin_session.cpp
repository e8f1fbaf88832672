/* One connection of the scanning-service stand-in: reads request lines, answers them
 * with the built-in behaviour or a scripted rule, and watches for SCAN_ABORT while a
 * scan answer is under way. */
#include "standin.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <regex.h>

#include <memory>

namespace standin {

const std::string &eicar_text()
{
    /* Kept in two pieces so that no file of the project holds the whole string. */
    static const std::string text = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") +
                                    std::string("EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
    return text;
}

namespace {

/* Longest request line accepted; a longer one ends the connection. */
const size_t MAX_LINE = 1024 * 1024;
/* Read size of file checks. */
const size_t CHUNK = 256 * 1024;
/* Longest wait of "await-abort". */
const long AWAIT_ABORT_MS = 60000;

const char ALERT_TAIL[] = " <<< Eicar-Test-Signature ; virus ; Contains the EICAR anti-malware "
                          "test string";
const char DEFAULT_ON_ABORT[] = "200 ABORTED";

long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

/* A MATCH pattern as sent with SET: "/regex/flags" ("i": ignore case) or a bare
 * regular expression (POSIX extended). One that does not compile never matches. */
struct Pattern {
    std::string text;
    std::shared_ptr<regex_t> re; /* null when the expression does not compile */
};

Pattern make_pattern(const std::string &text)
{
    Pattern p;
    p.text = text;
    std::string body = text;
    int flags = REG_EXTENDED | REG_NOSUB;
    size_t last = text.rfind('/');
    if (text.size() >= 2 && text[0] == '/' && last > 0) {
        body = text.substr(1, last - 1);
        if (text.find('i', last) != std::string::npos)
            flags |= REG_ICASE;
    }
    regex_t *re = new regex_t;
    if (regcomp(re, body.c_str(), flags) != 0) {
        delete re;
        return p;
    }
    p.re = std::shared_ptr<regex_t>(re, [](regex_t *r) {
        regfree(r);
        delete r;
    });
    return p;
}

const Pattern *first_hit(const std::vector<Pattern> &list, const std::string &name)
{
    for (const auto &p : list) {
        if (p.re && regexec(p.re.get(), name.c_str(), 0, nullptr, 0) == 0)
            return &p;
    }
    return nullptr;
}

class Session {
public:
    Session(const Settings &s, int fd, unsigned long id) : s_(s), fd_(fd), id_(id) {}
    void run();

private:
    const Settings &s_;
    int fd_;
    unsigned long id_;
    std::string in_;
    bool closed_ = false;   /* the peer left, a write failed or the script dropped it */
    bool silenced_ = false; /* the script asked for silence: read, log, never answer */
    bool aborted_ = false;  /* SCAN_ABORT arrived during the current answer */
    bool abort_answered_ = false;
    std::vector<Pattern> black_, white_;
    int order_ = 0; /* 0 none, 1 white then black, 2 black then white */

    bool fill(int timeout_ms);
    bool take_line(std::string &line);
    bool next_line(std::string &line);
    void wait(long ms, bool until_abort);
    void await_line();
    void send(const std::string &text);
    void send_bytes(const std::string &bytes);
    void trickle(long ms, const std::string &text);
    void flood(long count);
    void drop();
    void handle(const std::string &line);
    void run_rule(Rule &rule, const std::string &arg);
    void answer(Rule::Kind kind, const std::string &arg, const std::string &on_abort);
    void answer_abort(const std::string &on_abort);
    void builtin_scan(const std::string &path, const std::string &on_abort);
    void builtin_get(const std::string &keys);
    void builtin_set(const std::string &arg);
    void builtin_match(const std::string &name);
    const Pattern *blocked(const std::string &name) const;
    void builtin_type(const std::string &path);
};

/* Reads what arrives within timeout_ms (-1: no limit) into the input buffer. False when
 * the connection ended or the buffer would exceed the line limit. */
bool Session::fill(int timeout_ms)
{
    struct pollfd p = {fd_, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r < 0)
        return errno == EINTR;
    if (r == 0)
        return true;
    char buf[65536];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (n <= 0 || in_.size() + size_t(n) > MAX_LINE) {
        closed_ = true;
        return false;
    }
    in_.append(buf, size_t(n));
    return true;
}

/* Moves the first complete line out of the buffer (without "\n" and a "\r" before it). */
bool Session::take_line(std::string &line)
{
    size_t nl = in_.find('\n');
    if (nl == std::string::npos)
        return false;
    line.assign(in_, 0, nl);
    in_.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

bool Session::next_line(std::string &line)
{
    while (!take_line(line)) {
        if (closed_ || !fill(-1))
            return false;
    }
    return true;
}

/* Waits ms milliseconds, or with until_abort until SCAN_ABORT, noting a SCAN_ABORT that
 * arrives meanwhile. Other lines stay buffered for later. */
void Session::wait(long ms, bool until_abort)
{
    long deadline = now_ms() + ms;
    for (;;) {
        while (in_.compare(0, 11, "SCAN_ABORT\n") == 0 || in_.compare(0, 12, "SCAN_ABORT\r\n") == 0) {
            std::string line;
            take_line(line);
            log_line(id_, line);
            aborted_ = true;
        }
        if (closed_ || (until_abort && aborted_))
            return;
        long left = deadline - now_ms();
        if (left <= 0)
            return;
        if (!fill(int(left)))
            return;
    }
}

/* Waits (at most as long as await-abort) until the client has sent a whole line more,
 * which stays unread: a late answer then comes after the next request. */
void Session::await_line()
{
    long deadline = now_ms() + AWAIT_ABORT_MS;
    while (!closed_ && in_.find('\n') == std::string::npos) {
        long left = deadline - now_ms();
        if (left <= 0 || !fill(int(left)))
            return;
    }
}

void Session::send(const std::string &text)
{
    send_bytes(text + "\n");
}

/* Sends bytes as they are (no line feed added). */
void Session::send_bytes(const std::string &out)
{
    if (closed_ || silenced_)
        return;
    size_t off = 0;
    while (off < out.size()) {
        ssize_t n = ::send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            closed_ = true;
            return;
        }
        off += size_t(n);
    }
}

/* Sends text one byte every ms milliseconds and never a line feed of its own; an
 * empty text sends filler bytes until the client leaves. Keeps going after a
 * SCAN_ABORT, as a service that trickles would. */
void Session::trickle(long ms, const std::string &text)
{
    for (size_t i = 0; !closed_ && !silenced_ && (text.empty() || i < text.size()); i++) {
        send_bytes(std::string(1, text.empty() ? 'x' : text[i]));
        wait(ms, false);
    }
}

/* Sends count filler bytes without a line feed, in large writes. */
void Session::flood(long count)
{
    const std::string block(65536, 'A');
    for (long left = count; left > 0 && !closed_ && !silenced_;) {
        size_t n = left < long(block.size()) ? size_t(left) : block.size();
        send_bytes(block.substr(0, n));
        left -= long(n);
    }
}

void Session::drop()
{
    log_line(id_, "#drop");
    shutdown(fd_, SHUT_RDWR);
    closed_ = true;
}

void Session::answer_abort(const std::string &on_abort)
{
    if (abort_answered_)
        return;
    abort_answered_ = true;
    if (!on_abort.empty())
        send(on_abort);
}

void Session::builtin_scan(const std::string &path, const std::string &on_abort)
{
    /* The service tests the scanned file's name against the blocked patterns as MATCH
     * does; a hit comes as a 403 line ahead of the scan's own reply. */
    size_t slash = path.rfind('/');
    const Pattern *black = blocked(slash == std::string::npos ? path : path.substr(slash + 1));
    if (black != nullptr)
        send("403 " + black->text);
    if (s_.fast) {
        send("200 ");
        return;
    }
    if (s_.delay_ms > 0)
        wait(s_.delay_ms, true);
    for (long i = 0; i < s_.progress_lines && !aborted_ && !closed_; i++) {
        send("410 " + std::to_string((i + 1) * 100 / (s_.progress_lines + 1)) + " " + path);
        wait(s_.progress_interval_ms, false);
    }
    if (aborted_) {
        answer_abort(on_abort);
        return;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        send("350 " + path + " <<< cannot open file (" + strerror(errno) + ")");
        return;
    }
    /* The tail of each chunk is kept in front of the next, so that a string across two
     * chunks is found. */
    const std::string &eicar = eicar_text();
    const size_t keep = eicar.size() - 1;
    std::vector<char> buf(keep + CHUNK);
    size_t have = 0;
    bool found = false;
    int err = 0;
    for (;;) {
        ssize_t n = read(fd, buf.data() + have, CHUNK);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0)
            break;
        have += size_t(n);
        if (memmem(buf.data(), have, eicar.data(), eicar.size()) != nullptr) {
            found = true;
            break;
        }
        if (have > keep) {
            memmove(buf.data(), buf.data() + have - keep, keep);
            have = keep;
        }
    }
    close(fd);
    if (found)
        send("300 " + path + ALERT_TAIL);
    else if (err != 0)
        send("350 " + path + " <<< cannot read file (" + strerror(err) + ")");
    else
        send("200 ");
}

void Session::builtin_get(const std::string &keys)
{
    std::string reply = "100";
    size_t pos = 0;
    while (pos < keys.size()) {
        size_t b = keys.find_first_not_of(' ', pos);
        if (b == std::string::npos)
            break;
        size_t e = keys.find(' ', b);
        std::string key = keys.substr(b, e == std::string::npos ? std::string::npos : e - b);
        pos = e == std::string::npos ? keys.size() : e;
        std::string value;
        if (key == "PID")
            value = std::to_string(s_.pid != 0 ? s_.pid : long(getpid()));
        else if (key == "KSE")
            value = s_.engine;
        else if (key == "VDF")
            value = s_.signatures;
        else if (key == "KSEDATE")
            value = "1700000000";
        else if (key == "VDFDATE")
            value = "1700086400";
        else if (key == "KSEPATH")
            value = "/opt/morvex/engine.so";
        else if (key == "VDFPATH")
            value = "/opt/morvex/signatures.vdf";
        else if (key == "VDFCOUNT")
            value = "4242";
        else
            continue;
        reply += " " + key + ":" + value;
    }
    send(reply);
}

void Session::builtin_set(const std::string &arg)
{
    size_t sp = arg.find(' ');
    std::string key = arg.substr(0, sp);
    std::string value = sp == std::string::npos ? std::string() : arg.substr(sp + 1);
    if (key == "MATCH_ORDER") {
        if (value == "clear") {
            black_.clear();
            white_.clear();
            order_ = 0;
        } else {
            order_ = value == "white,black" ? 1 : value == "black,white" ? 2 : 0;
        }
    } else if (key == "MATCH_BLACK") {
        black_.push_back(make_pattern(value));
    } else if (key == "MATCH_WHITE") {
        white_.push_back(make_pattern(value));
    }
    send("100 OK");
}

/* The black pattern that blocks name under the MATCH_ORDER, or nullptr. */
const Pattern *Session::blocked(const std::string &name) const
{
    const Pattern *white = order_ != 0 ? first_hit(white_, name) : nullptr;
    const Pattern *black = order_ != 0 ? first_hit(black_, name) : nullptr;
    return black != nullptr && (order_ == 2 || white == nullptr) ? black : nullptr;
}

void Session::builtin_match(const std::string &name)
{
    const Pattern *black = blocked(name);
    if (black != nullptr) {
        send("403 " + black->text);
        send("320 " + name + " MATCHED");
        return;
    }
    send("200 ");
}

void Session::builtin_type(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        send("350 " + path + " <<< cannot open file (" + strerror(errno) + ")");
        return;
    }
    unsigned char head[4] = {0, 0, 0, 0};
    ssize_t n = read(fd, head, sizeof head);
    close(fd);
    if (n >= 4 && memcmp(head, "PK\3\4", 4) == 0)
        send("100 archive ; zip");
    else if (n >= 2 && head[0] == 0x1f && head[1] == 0x8b)
        send("100 compressed ; gzip");
    else
        send("100 data ; unknown");
}

void Session::answer(Rule::Kind kind, const std::string &arg, const std::string &on_abort)
{
    switch (kind) {
    case Rule::CONNECT:
        if (s_.send_greeting)
            send(s_.greeting);
        break;
    case Rule::GET:
        builtin_get(arg);
        break;
    case Rule::SET:
        builtin_set(arg);
        break;
    case Rule::CLEAR:
        send("100 OK");
        break;
    case Rule::SCAN:
        builtin_scan(arg, on_abort);
        break;
    case Rule::MATCH:
        builtin_match(arg);
        break;
    case Rule::TYPE:
        builtin_type(arg);
        break;
    }
}

std::string substitute(const std::string &text, const std::string &arg)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (text[i] == '%' && (next == 'p' || next == 'n' || next == '%')) {
            out += next == 'p' ? arg : next == 'n' ? "\n" : "%";
            i++;
        } else {
            out += text[i];
        }
    }
    return out;
}

void Session::run_rule(Rule &rule, const std::string &arg)
{
    const std::string on_abort = rule.has_on_abort ? rule.on_abort : DEFAULT_ON_ABORT;
    for (size_t i = 0; i < rule.steps.size(); i++) {
        const Step &step = rule.steps[i];
        if (closed_ || silenced_ || aborted_)
            break;
        switch (step.kind) {
        case Step::RAW:
            send_bytes(substitute(step.text, arg));
            break;
        case Step::TRICKLE:
            trickle(step.ms, substitute(step.text, arg));
            break;
        case Step::FLOOD:
            flood(step.ms);
            break;
        case Step::REPEAT:
            /* From the first step again, until the client leaves or aborts. */
            i = size_t(-1);
            break;
        case Step::SEND:
            send(substitute(step.text, arg));
            break;
        case Step::SLEEP:
            wait(step.ms, false);
            break;
        case Step::AWAIT_ABORT:
            wait(AWAIT_ABORT_MS, true);
            break;
        case Step::AWAIT_LINE:
            await_line();
            break;
        case Step::ANSWER:
            answer(rule.kind, arg, on_abort);
            break;
        case Step::SILENCE:
            log_line(id_, "#silence");
            silenced_ = true;
            break;
        case Step::DROP:
            drop();
            break;
        }
    }
    if (aborted_ && !closed_ && !silenced_)
        answer_abort(on_abort);
}

void Session::handle(const std::string &line)
{
    log_line(id_, line);
    if (s_.silent || silenced_)
        return;
    size_t sp = line.find(' ');
    std::string cmd = line.substr(0, sp);
    std::string arg = sp == std::string::npos ? std::string() : line.substr(sp + 1);
    static const struct {
        const char *word;
        Rule::Kind kind;
    } commands[] = {{"GET", Rule::GET},     {"SET", Rule::SET},     {"CLEAR", Rule::CLEAR},
                    {"SCAN", Rule::SCAN},   {"MATCH", Rule::MATCH}, {"TYPE", Rule::TYPE}};
    for (const auto &c : commands) {
        if (cmd != c.word)
            continue;
        aborted_ = false;
        abort_answered_ = false;
        Rule *rule = script_find(s_, c.kind, arg);
        if (rule != nullptr)
            run_rule(*rule, arg);
        else
            answer(c.kind, arg, DEFAULT_ON_ABORT);
        return;
    }
    if (cmd == "QUIT") {
        closed_ = true;
        return;
    }
    /* A SCAN_ABORT that crossed the final reply of its scan needs no answer. */
    if (cmd == "SCAN_ABORT")
        return;
    send("500 unknown command");
}

void Session::run()
{
    log_line(id_, "#connect");
    if (!s_.silent) {
        Rule *rule = script_find(s_, Rule::CONNECT, "");
        if (rule != nullptr)
            run_rule(*rule, "");
        else
            answer(Rule::CONNECT, "", DEFAULT_ON_ABORT);
    }
    std::string line;
    while (!closed_ && next_line(line))
        handle(line);
    log_line(id_, "#close");
}

} // namespace

void session_run(const Settings &settings, int fd, unsigned long connection)
{
    Session session(settings, fd, connection);
    session.run();
}

} // namespace standin
