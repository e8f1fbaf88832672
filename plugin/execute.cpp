/* External command runner and its collector, updater and scanner flavours. */
#include "plugin/execute.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "plugin/unixplugin.h"

// Runs an external program on a thread of its own and turns its output and exit code into stored
// lines or host events. Run calls StartProcess, which forks, reads the pipe in timed rounds, reaps
// the child and hands each line to processLine and each phase to Tick; the flavours override these
// two hooks. A stop may come from another thread, so the child's pid, the stop request and its
// time are shared under m_childLock. A stop sends SIGTERM first and SIGKILL once the grace time
// has passed.
extern char **environ;

/* Signals the child's process group (which it made at its start), or the child alone should
 * the group not take the signal. */
static void signalChild(pid_t pid, int sig)
{
    // pid must not be 0 here: kill would then signal the caller's own process group. Callers
    // therefore test m_pid first or pass a fresh fork result.
    if (kill(-pid, sig) != 0) kill(pid, sig);
}

static long long now_ms()
{
    struct timespec ts;
    // The monotonic clock keeps a change of the system time from stretching or cutting a read
    // deadline. 2 s and 500000000 ns give 2500.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// The text goes through the shell, so quotes, variables and redirections in it take effect.
ExecuteCommand::ExecuteCommand(std::string text, UnixPlugin *plugin, unsigned int, bool runActive)
    : cThread("ExecuteCommand"), m_argv{"/bin/sh", "-c", text}, m_commandText(text),
      m_plugin(plugin), m_runActive(runActive)
{
    SetupOutputRead(5);
}

// No shell is involved, so each element reaches the program unchanged, blanks included. The list
// needs at least one element, the program's name; the joined text serves only for messages.
ExecuteCommand::ExecuteCommand(std::vector<std::string> argv, UnixPlugin *plugin, unsigned int,
                               bool runActive)
    : cThread("ExecuteCommand"), m_argv(std::move(argv)), m_plugin(plugin),
      m_runActive(runActive)
{
    for (const std::string &a : m_argv) m_commandText += (m_commandText.empty() ? "" : " ") + a;
    SetupOutputRead(5);
}

ExecuteCommand::~ExecuteCommand()
{
    if (IsRunning()) SignalStop();
    Wait(-1);
    if (m_fd >= 0) close(m_fd);
}

void ExecuteCommand::set_env(const std::string &name, const std::string &value)
{
    // Setting a name twice is allowed: StartProcess applies the entries in order and each removes
    // the earlier value.
    m_env.push_back({name, value});
}

void ExecuteCommand::SendEvent(std::string message, int messageId, EP_ATTRIBUTE attribute,
                               EP_LEVEL level, int type)
{
    if (m_plugin) m_plugin->SendEvent(message, messageId, attribute, level, type, "", "", "", "", "");
}

void ExecuteCommand::setRunActive(bool active)
{
    std::lock_guard<std::mutex> hold(m_childLock);
    m_runActive = active;
}

int ExecuteCommand::Run()
{
    setRunActive(true);
    try {
        StartProcess();
    } catch (...) {
        setRunActive(false);
        throw;
    }
    setRunActive(false);
    return m_exitCode;
}

void ExecuteCommand::Tick(int, int) {}

void ExecuteCommand::processLine()
{
    if (!m_currentLine.empty()) m_lines.push_back(m_currentLine);
}

int ExecuteCommand::statusToCode(int status)
{
    // Exit code 3 gives 3, and a child ended by SIGTERM (15) gives -15, so negative results stand
    // apart from the exit codes 0 to 255.
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

void ExecuteCommand::StartProcess()
{
    int pipefd[2] = {-1, -1};
    // Close-on-exec keeps programs started at the same time by other threads from inheriting the
    // write end, which would hold back the end of file here.
    if (m_outputStreams != 0 && pipe2(pipefd, O_CLOEXEC) != 0)
        throw Exception("cannot setup interprocess communication", 0);

    /* Everything the child needs is made here: between fork and exec it only calls
     * async-signal-safe functions. */
    std::vector<char *> argv;
    for (std::string &a : m_argv) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char **e = environ; e && *e; ++e) env.push_back(*e);
    for (const env_variable &v : m_env) {
        // The "=" belongs to the prefix, so that setting PATH does not remove a variable such as
        // PATHS.
        const std::string prefix = v.name + "=";
        for (auto it = env.begin(); it != env.end();)
            it = it->compare(0, prefix.size(), prefix) == 0 ? env.erase(it) : it + 1;
        env.push_back(prefix + v.value);
    }
    std::vector<char *> envp;
    // The pointers are taken only once env is complete, as a further push_back or erase could move
    // the strings.
    for (std::string &e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    int nullIn = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int nullOut = m_outputStreams != 0 ? -1 : open("/dev/null", O_WRONLY | O_CLOEXEC);

    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {pipefd[0], pipefd[1], nullIn, nullOut})
            if (fd >= 0) close(fd);
        throw Exception("cannot start external command", 0);
    }
    if (pid == 0) {
        if (m_outputStreams != 0) {
            if (dup2(pipefd[1], 1) < 0 || dup2(pipefd[1], 2) < 0) _exit(1);
        } else if (nullOut >= 0) {
            dup2(nullOut, 1);
            dup2(nullOut, 2);
        }
        // A program that reads its input gets an immediate end of file instead of the host's
        // standard input.
        if (nullIn >= 0) dup2(nullIn, 0);
        /* A process group of its own: a stop then reaches whatever the program started
         * too, instead of leaving it running without its parent. */
        setpgid(0, 0);
        // Closes descriptors the host opened without close-on-exec as well; 0, 1 and 2 stay.
        close_range(3, ~0u, 0);
        execvpe(argv[0], argv.data(), envp.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent. 255 is the code
        // ExecuteScanner reports as a configuration error.
        _exit(255);
    }
    /* Also made here, so that the group exists before any signal to it is sent (the
     * child may not have run yet; after its exec this fails harmlessly). */
    setpgid(pid, pid);
    // The parent must give up its write end, or reading the pipe would never come to an end of
    // file.
    for (int fd : {pipefd[1], nullIn, nullOut})
        if (fd >= 0) close(fd);
    {
        std::lock_guard<std::mutex> hold(m_childLock);
        m_fd = pipefd[0];
        m_pid = pid;
        /* A stop asked for between Start and the fork ends this child as it would a running
         * one; else the owner's Stop would wait for the whole run. */
        if (m_stopRequested && m_runActive) signalChild(pid, SIGTERM);
    }

    Tick(0, -1);
    int tick = 0;
    for (;;) {
        // The stop signal has already gone out; waitChild collects the child and turns to SIGKILL
        // if it lingers.
        if (CheckStop()) {
            forgetChild(waitChild(), true);
            break;
        }
        if (tick % m_lineHookPeriod == 0) putNextLine();
        int open = readOutput(m_tickMillis);
        bool reaped = false;
        int status = 0;
        // A process the child left behind can hold the pipe open, so the child's own end is
        // checked too, without blocking.
        if (open == 1) {
            pid_t w;
            do w = waitpid(m_pid, &status, WNOHANG);
            while (w < 0 && errno == EINTR);
            if (w == m_pid) reaped = true;
        }
        if (open == 0 || reaped) {
            // Output may close before the program exits, so its status still has to be waited for.
            if (!reaped) {
                status = waitChild();
                reaped = status != -1;
            }
            forgetChild(status, reaped);
            break;
        }
        ++tick;
        Tick(tick, 0);
        if (tick % 60 == 0)
            SendEvent("Application " + m_commandText + " is still running", -1,
                      EP_ATTR_STILL_RUNNING, EP_LEVEL_INFO, EP_TYPE_COMMAND_RUNNER);
    }
    // A last line without a newline is still in m_currentLine and would be lost without this call.
    processLine();
    m_currentLine.clear();
    processLine();
    if (m_cutBytes > 0) {
        m_currentLine = "[" + std::to_string(m_cutBytes) +
                        " more bytes of output were cut: a command's output is kept up to 1 MiB]";
        processLine();
        m_currentLine.clear();
    }
    // This comes after forgetChild, so the overrides can rely on GetExitCode.
    Tick(tick, 1);
}

int ExecuteCommand::waitChild()
{
    bool killed = false;
    for (;;) {
        int status = 0;
        // Polling every 20 ms instead of blocking leaves room for the SIGKILL below. Without a
        // stop request the wait has no limit, and -1 means that waitpid failed.
        pid_t w = waitpid(m_pid, &status, WNOHANG);
        if (w == m_pid) return status;
        if (w < 0 && errno != EINTR) return -1;
        if (!killed) {
            std::lock_guard<std::mutex> hold(m_childLock);
            if (m_stopRequested && time(nullptr) - m_termAt >= m_killGrace) {
                signalChild(m_pid, SIGKILL);
                killed = true;
            }
        }
        usleep(20000);
    }
}

void ExecuteCommand::forgetChild(int status, bool reaped)
{
    std::lock_guard<std::mutex> hold(m_childLock);
    if (reaped && status != -1) m_exitCode = statusToCode(status);
    // With the pid cleared, a later SignalStop does not signal a number the system may have given
    // to another process.
    m_pid = 0;
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
}

void ExecuteCommand::SignalStop()
{
    {
        std::lock_guard<std::mutex> hold(m_childLock);
        // With neither a child nor a running thread nothing is recorded. With a thread but no
        // child yet, the request is noted and StartProcess sends the signal after the fork.
        if (m_pid == 0 && !IsRunning()) return;
        if (m_pid != 0 && m_runActive) signalChild(m_pid, SIGTERM);
        // Only the first request sets the time, so repeated stops do not extend the grace period.
        if (!m_stopRequested) m_termAt = time(nullptr);
        m_stopRequested = true;
    }
    cThread::SignalStop();
}

int ExecuteCommand::readOutput(int millis)
{
    const long long deadline = now_ms() + millis;
    char buf[8191];
    for (;;) {
        if (m_stop) return 1;
        struct pollfd p = {m_fd, POLLIN, 0};
        // Slices of 50 ms let a stop be noticed soon. Without a pipe m_fd is -1, which poll
        // ignores, so this merely waits for the deadline.
        int r = poll(&p, 1, 50);
        if (r < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        if (r == 0) {
            if (now_ms() >= deadline) return 1;
            continue;
        }
        ssize_t n = read(m_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        for (ssize_t i = 0; i < n; ++i) {
            /* From the first line that does not fit on, the output is still read, so that
             * the command never blocks on a full pipe, but only counted. */
            if (m_cutBytes > 0) {
                ++m_cutBytes;
            } else if (buf[i] == '\n') {
                processLine();
                m_keptBytes += m_currentLine.size() + 1;
                m_currentLine.clear();
            } else if (buf[i] != '\r') {
                // The 2 counts this character and the line's newline. With a limit of 10 and 5
                // bytes kept, "efgh" fits (5+3+2), but a fifth character makes 11: the whole line
                // is dropped and m_cutBytes starts at 5.
                if (m_keptBytes + m_currentLine.size() + 2 <= kKeptLimit) {
                    m_currentLine += buf[i];
                } else {
                    m_cutBytes = m_currentLine.size() + 1;
                    m_currentLine.clear();
                }
            }
        }
    }
}

/* ---- flavours ---- */

void ExecuteCollector::processLine()
{
    if (!m_currentLine.empty() && m_out) m_out->push_back(m_currentLine);
}

void ExecuteCommand::leaveGroup()
{
    // Called from the flavours' destructors, because the thread must end while their Tick and
    // processLine overrides still exist; the base destructor would join too late.
    if (m_plugin) m_plugin->removeThread(this);
    if (IsRunning()) SignalStop();
    Wait(-1);
}

ExecuteUpdater::~ExecuteUpdater()
{
    leaveGroup();
}

void ExecuteUpdater::Tick(int, int phase)
{
    if (phase == -1) {
        SendEvent("update process started OK", -1, EP_ATTR_NONE, EP_LEVEL_INFO, -1);
    } else if (phase == 1) {
        int code = GetExitCode();
        // 0 and 1 both count as success; other codes, including the negative ones for signals,
        // report a failure.
        if (code == 0)
            SendEvent("Update has been performed successfully.", -1, EP_ATTR_NONE, EP_LEVEL_INFO, -1);
        else if (code == 1)
            SendEvent("Update has been performed successfully. No new files available.", -1,
                      EP_ATTR_NONE, EP_LEVEL_INFO, -1);
        else
            SendEvent("Update failed.", -1, EP_ATTR_NONE, EP_LEVEL_UPDATE_FAILED, -1);
    }
}

ExecuteScanner::~ExecuteScanner()
{
    leaveGroup();
}

void ExecuteScanner::Tick(int, int phase)
{
    if (phase == -1) {
        SendEvent("scan process successfully started", -1, EP_ATTR_NONE, EP_LEVEL_INFO, -1);
        return;
    }
    if (phase != 1) return;
    int code = GetExitCode();
    if (code == 0) {
        SendEvent("scan process done (no virus found)", -1, EP_ATTR_NONE, EP_LEVEL_INFO, -1);
    } else if (code == 1) {
        SendEvent("scan process done (virus found)", -1, EP_ATTR_NONE, EP_LEVEL_ALERT, 1019);
    } else {
        if (code == 255)
            SendEvent("Configuration Error", -1, EP_ATTR_NONE, EP_LEVEL_FAILURE,
                      EP_TYPE_COMMAND_FAILED);
        SendEvent("Unexpected ReZava error occured", -1, EP_ATTR_NONE, EP_LEVEL_FAILURE,
                  EP_TYPE_COMMAND_FAILED);
    }
}

void ExecuteScanner::processLine()
{
    static const char *const kinds[] = {"ALERT", "Z-ALERT", "WARNING", "Z-WARNING", "ERROR"};
    const std::string &line = m_currentLine;
    for (const char *k : kinds) {
        // Only the line's beginning is compared, and a line matching no kind is dropped, not
        // stored.
        if (line.compare(0, strlen(k), k) != 0) continue;
        std::string file, text;
        // "Z-ALERT (/tmp/a): X" gives the file "/tmp/a" and the text "X". The search for ")"
        // starts at the "(", so an earlier ")" does not count.
        size_t open = line.find('('), close = line.find(')', open == std::string::npos ? 0 : open);
        if (open != std::string::npos && close != std::string::npos)
            file = line.substr(open + 1, close - open - 1);
        size_t colon = line.find(": ");
        if (colon != std::string::npos) text = line.substr(colon + 2);
        // Of the five kinds only ALERT has "A" first and only Z-ALERT has it third, so warnings
        // and errors go out as plain events.
        bool alert = k[0] == 'A' || k[2] == 'A';
        if (m_plugin) {
            if (alert)
                m_plugin->SendAlert(line, -1, EP_TYPE_ALERT, text, file, "", "", "");
            else
                m_plugin->SendEvent(line, -1, EP_ATTR_NONE, EP_LEVEL_INFO, -1, text, file, "", "", "");
        }
        (void)m_mode;
        return;
    }
}
