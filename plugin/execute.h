/* External command runner: one program in a child process on a thread of its own, its
 * standard output and error read by lines, a tick hook about once a second, its exit code.
 * The whole lines that fit into 1 MiB (line feeds and the closing note included) are kept;
 * when more came, a last line "[N more bytes of output were cut: ...]" says so. */
#ifndef PLUGIN_EXECUTE_H
#define PLUGIN_EXECUTE_H

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include "plugin/cthread.h"
#include "plugin/ep_interface.h"

class UnixPlugin;

class ExecuteCommand : public cThread {
public:
    struct env_variable {
        std::string name;
        std::string value;
    };

    /* Runs "/bin/sh" "-c" text; the command text is text. */
    ExecuteCommand(std::string text, UnixPlugin *plugin, unsigned int, bool runActive);
    /* Runs argv (argv[0] searched in PATH); the command text is argv joined by blanks. */
    ExecuteCommand(std::vector<std::string> argv, UnixPlugin *plugin, unsigned int,
                   bool runActive);
    /* Waits for the runner's thread; a running child is ended first (as Stop does). */
    ~ExecuteCommand() override;

    int Run() override;
    /* With a child running: SIGTERM (when Run is active), then SIGKILL when it is still there
     * after the grace period, each to the child's process group (every child starts one of
     * its own), so that what the program started ends with it; the runner's thread reaps
     * the child. Started but not forked yet: the child gets the same once it is there. Not
     * started: nothing. */
    void SignalStop() override;

    virtual void Tick(int tick, int phase);
    virtual void StartProcess();
    virtual void putNextLine() {}
    virtual void processLine();

    /* Appends a variable set in the child; call before Start(). */
    void set_env(const std::string &name, const std::string &value);
    void SetupOutputRead(int) { ++m_outputStreams; }
    /* Exit status 0..255, minus the signal number, or -1 (not started, not reaped yet). */
    int GetExitCode() const { return m_exitCode; }
    const std::vector<std::string> &GetLines() const { return m_lines; }
    const std::string &GetCommandText() const { return m_commandText; }
    void SendEvent(std::string message, int messageId, EP_ATTRIBUTE attribute, EP_LEVEL level,
                   int type);
    /* Seconds between SIGTERM and SIGKILL when stopping (10 unless changed). */
    void SetKillGrace(int seconds) { m_killGrace = seconds; }

protected:
    /* Reads output for the given seconds; 1 when it is still open then, 0 at its end. */
    int getNextLine(int seconds) { return readOutput(seconds * 1000); }
    int readOutput(int millis);
    /* For runners listed in the plug-in's thread group: unlists this one, then stops and
     * joins its thread (called by their destructors). */
    void leaveGroup();

    std::vector<std::string> m_argv;
    std::string m_commandText;
    UnixPlugin *m_plugin;
    bool m_runActive;
    int m_outputStreams = 0;
    pid_t m_pid = 0;
    int m_fd = -1;
    int m_secondTickPeriod = 1;
    int m_lineHookPeriod = 1;
    int m_exitCode = -1;
    std::string m_currentLine;
    std::vector<std::string> m_lines;
    std::vector<env_variable> m_env;
    /* Milliseconds one tick reads output for; tests shorten it. */
    int m_tickMillis = 1000;
    /* Output bytes handed to processLine (line feeds included), and bytes dropped from
     * the first line that did not fit on: a command printing without end must not grow the
     * host without bound. The limit leaves room for the note about the cut. */
    static const size_t kKeptLimit = (1 << 20) - 128;
    size_t m_keptBytes = 0;
    unsigned long long m_cutBytes = 0;

private:
    /* Waits for the child (SIGKILL once a stop request is older than the grace period);
     * its status, or -1 when the wait fails. */
    int waitChild();
    /* Records the child as reaped with that status and closes the output. */
    void forgetChild(int status, bool reaped);
    static int statusToCode(int status);
    void setRunActive(bool active);

    std::mutex m_childLock; /* guards m_pid and the stop request against the tick loop */
    bool m_stopRequested = false;
    time_t m_termAt = 0;
    int m_killGrace = 10;
};

/* Appends every non-empty output line to the caller's vector, which outlives the run. */
class ExecuteCollector : public ExecuteCommand {
public:
    ExecuteCollector(std::string text, UnixPlugin *plugin, std::vector<std::string> *lines)
        : ExecuteCommand(text, plugin, 0, true), m_out(lines) {}
    ExecuteCollector(std::vector<std::string> argv, UnixPlugin *plugin,
                     std::vector<std::string> *lines)
        : ExecuteCommand(argv, plugin, 0, true), m_out(lines) {}
    void processLine() override;

private:
    std::vector<std::string> *m_out;
};

/* The updater: its start and its exit code become console events. Removes itself from the
 * plug-in's thread group when destroyed. */
class ExecuteUpdater : public ExecuteCommand {
public:
    ExecuteUpdater(std::string text, UnixPlugin *plugin, unsigned int id)
        : ExecuteCommand(text, plugin, id, false) {}
    ExecuteUpdater(std::vector<std::string> argv, UnixPlugin *plugin, unsigned int id)
        : ExecuteCommand(argv, plugin, id, false) {}
    ~ExecuteUpdater() override;
    void Tick(int tick, int phase) override;
};

/* A command-line scanner run (offered, used by nothing): start and end events by exit code,
 * alert and warning lines reported. */
class ExecuteScanner : public ExecuteCommand {
public:
    ExecuteScanner(std::string text, UnixPlugin *plugin, unsigned int id, int mode)
        : ExecuteCommand(text, plugin, id, true), m_mode(mode) {}
    ExecuteScanner(std::vector<std::string> argv, UnixPlugin *plugin, unsigned int id, int mode)
        : ExecuteCommand(argv, plugin, id, true), m_mode(mode) {}
    ~ExecuteScanner() override;
    void Tick(int tick, int phase) override;
    void processLine() override;

private:
    int m_mode;
};

#endif
