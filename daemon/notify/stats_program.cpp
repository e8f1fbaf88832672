/* Control of the statistics program kspl_stats: starting it with its arguments, waiting for its lock, announcing the daemon, and stopping it. */
#include "daemon/notify/stats_program.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "daemon/core/child.h"
#include "daemon/core/config.h"
#include "daemon/core/control.h"
#include "daemon/core/log.h"
#include "support/genipc.h"
#include "support/kspl_stats.h"

/* Catalogue messages of the statistics program control. */
enum {
    MSG_START_FAILED = 10885,  /* failed to start up GUI interface */
    MSG_STOP_FAILED = 10887,   /* failed to shut down GUI interface */
    MSG_STOPPED = 10888,       /* GUI interface was shut down */
    MSG_NOT_OURS = 11042       /* failed to shut down GUI interface, instance was not ... */
};

/* Lock checks, one second apart, per round of waiting for the program's lock. */
#define LOCK_CHECKS 3
/* Further rounds, each after a 2-second sleep, while the child still runs. */
#define LOCK_ROUNDS 3

static int g_stats_running = 0;
static volatile pid_t g_stats_pid = -1;
static char *g_stats_path = nullptr;

static std::string option_text(int id)
{
    return config_text(id);
}

static bool option_set(int id)
{
    return !config_text(id).empty();
}

char *stats_program_dir(void)
{
    std::string quellor = config_text(CONFIG_QUELLOR_DIR);
    std::string dir = !quellor.empty() ? quellor + "/gui/bin" : "";
    return strdup(dir.c_str());
}

/* Waits for the child to end: 1 when it ended (reaped), 0 when it still runs after
 * seconds, -1 when it cannot be waited for. */
static int wait_child(pid_t pid, int seconds)
{
    for (int i = 0; i <= seconds * 10; i++) {
        pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid)
            return 1;
        if (r < 0 && errno != EINTR)
            return -1;
        if (i < seconds * 10)
            usleep(100000);
    }
    return 0;
}

/* Ends a child that must not run on: SIGTERM, a bounded wait, then SIGKILL. */
static void end_child(pid_t pid)
{
    if (kill(pid, SIGTERM) != 0)
        return;
    if (wait_child(pid, STATS_PROGRAM_STOP_WAIT) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

/* Sleeps for ms, ended early by a stop request: false once a stop was requested. */
static bool pause_unless_stopped(int ms)
{
    for (int left = ms; left > 0 && g_stop.load() == 0; left -= 100)
        usleep(static_cast<useconds_t>(left < 100 ? left : 100) * 1000);
    return g_stop.load() == 0;
}

/* genipc_wait_lock with checks a second apart that a stop request ends: 1 when the
 * program holds its lock, 0 when it does not (or a stop was requested), -1 on an
 * error. */
static int wait_lock_unless_stopped(const char *path, int checks)
{
    int held = 0;
    for (int i = 0; i < checks; i++) {
        if (i > 0 && !pause_unless_stopped(1000))
            return 0;
        held = genipc_wait_lock(path, 1);
        if (held != 0)
            break;
    }
    return held;
}

static int start_failed(void)
{
    if (g_stats_pid > 0) {
        end_child(g_stats_pid);
        g_stats_pid = -1;
    }
    log_msg(1, KSLOG_WARNING, MSG_START_FAILED, 0);
    return -1;
}

int stats_program_start(void)
{
    char *dir_text = stats_program_dir();
    std::string dir = dir_text != nullptr ? dir_text : "";
    free(dir_text);
    bool have_cert = option_set(CONFIG_GUI_CERT_FILE);
    bool have_host = option_set(CONFIG_GUI_HOSTNAME);
    if (!have_cert || !have_host) {
        if (g_stats_running)
            return 0;
        return start_failed();
    }
    std::string path = dir + "/kspl_stats";
    /* The pass phrase goes only into the program's argument list. */
    std::string cert = option_text(CONFIG_GUI_CA_FILE) + ":" + option_text(CONFIG_GUI_CERT_FILE);
    if (option_set(CONFIG_GUI_CERT_PASS))
        cert += ":" + option_text(CONFIG_GUI_CERT_PASS);
    std::string host = option_text(CONFIG_GUI_HOSTNAME);
    bool have_rand = option_set(CONFIG_GUI_RAND_FILE);
    std::string rand_file = option_text(CONFIG_GUI_RAND_FILE);
    bool have_config = option_set(CONFIG_CONFIG_FILE);
    std::string config_file = option_text(CONFIG_CONFIG_FILE);

    const char *argv[10];
    int n = 0;
    argv[n++] = path.c_str();
    argv[n++] = "-s";
    argv[n++] = cert.c_str();
    argv[n++] = "-h";
    argv[n++] = host.c_str();
    if (have_rand) {
        argv[n++] = "-r";
        argv[n++] = rand_file.c_str();
    }
    if (have_config) {
        argv[n++] = "-C";
        argv[n++] = config_file.c_str();
    }
    argv[n] = nullptr;

    stats_program_stop();
    kspl_stats_init(dir.c_str(), 1);

    pid_t pid = fork();
    if (pid == 0) {
        child_close_descriptors(4, -1, -1); /* 0 to 3 stay open */
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvp(argv[0], const_cast<char *const *>(argv));
        /* The log is closed here; the parent reports the failed start. */
        _exit(255);
    }
    if (pid < 0)
        return start_failed();
    g_stats_pid = pid;
    g_stats_path = strdup(path.c_str());

    /* A stop request ends the wait for a program that does not take its lock. */
    int held = wait_lock_unless_stopped(path.c_str(), LOCK_CHECKS);
    for (int round = 0; held != 1 && round < LOCK_ROUNDS && g_stop.load() == 0; round++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            g_stats_pid = -1;
            break;
        }
        if (!pause_unless_stopped(2000))
            break;
        held = wait_lock_unless_stopped(path.c_str(), LOCK_CHECKS);
    }
    if (held == 1 && kspl_stats_proxy_started(getpid()) == 0)
        g_stats_running = 1;
    if (g_stats_running)
        return 0;
    if (held != 1 && g_stop.load() != 0) {
        /* Cut short by a stop request: no failure to report. */
        if (g_stats_pid > 0)
            end_child(g_stats_pid);
        g_stats_pid = -1;
        return -2;
    }
    return start_failed();
}

void stats_program_stop(void)
{
    if (g_stats_running) {
        kspl_stats_proxy_stopping(getpid());
        pid_t pid = g_stats_pid;
        if (pid > 0) {
            if (kill(pid, SIGTERM) != 0) {
                log_msg(1, KSLOG_WARNING, MSG_STOP_FAILED, 0);
            } else {
                if (wait_child(pid, STATS_PROGRAM_STOP_WAIT) == 0) {
                    /* A program that ignores SIGTERM must not hold up the daemon. */
                    kill(pid, SIGKILL);
                    waitpid(pid, nullptr, 0);
                }
                if (g_stats_path != nullptr && genipc_wait_lock(g_stats_path, 1) == 1)
                    log_msg(1, KSLOG_WARNING, MSG_NOT_OURS, 0);
                else
                    log_msg(1, KSLOG_INFO, MSG_STOPPED, 0);
            }
            g_stats_pid = -1;
        }
    }
    free(g_stats_path);
    g_stats_path = nullptr;
    kspl_stats_shutdown();
    g_stats_running = 0;
}

void stats_program_terminate(void)
{
    pid_t pid = g_stats_pid;
    if (pid > 0)
        kill(pid, SIGTERM);
}
