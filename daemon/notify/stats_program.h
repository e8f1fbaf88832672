/* Control of the statistics program kspl_stats: starting it with its arguments, waiting for its lock, announcing the daemon, and stopping it. */
#ifndef DAEMON_NOTIFY_STATS_PROGRAM_H
#define DAEMON_NOTIFY_STATS_PROGRAM_H

/* Seconds the stop waits for the program after SIGTERM before it kills it. */
#define STATS_PROGRAM_STOP_WAIT 10

/* Starts "<QuellorDir>/gui/bin/kspl_stats" with "-s" (GuiCAFile, ":", GuiCertFile and,
 * when set, ":" and GuiCertPass), "-h" GuiHostname, "-r" GuiRandFile and "-C"
 * ConfigFile (the last two when set), after stopping an instance this process
 * started, and opens the statistics client. Waits (up to about 18 seconds) until the
 * program holds "kspl_stats.lck" and tells it the daemon's process id; a stop request
 * (g_stop) ends that wait within a fraction of a second. Returns 0 when the program
 * runs (also when the arguments cannot be built but an instance started earlier still
 * runs, which is kept), -1 (10885 logged) when it could not be started, -2 (nothing
 * logged) when a stop request ended the wait (the program is ended again).
 * The argument list is never logged. Main thread only; blocks. */
int stats_program_start(void);

/* Tells the program the daemon stops, ends it with SIGTERM and waits for it (10888,
 * or 11042 when its lock is still held afterwards; 10887 when it cannot be signalled),
 * when this process started it; always closes the statistics client. Main thread
 * only; blocks up to STATS_PROGRAM_STOP_WAIT seconds. */
void stats_program_stop(void);

/* Sends SIGTERM to the program this process started, without waiting: for a daemon
 * that ends without its orderly shutdown. Async-signal-safe. */
void stats_program_terminate(void);

/* The program's directory, "<QuellorDir>/gui/bin" ("" without QuellorDir); a new text
 * the caller frees, or NULL when memory is short. */
char *stats_program_dir(void);

#endif
