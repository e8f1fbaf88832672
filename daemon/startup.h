/* Start-up of the daemon: command-line handling, configuration load, the informational options, detaching with the start-up status pipe, and the final release. */
#ifndef DAEMON_STARTUP_H
#define DAEMON_STARTUP_H

#include <stdint.h>

/* Bits of daemon_parse_options' result. */
enum {
    STARTUP_END = 1,         /* end the program now */
    STARTUP_FAILED = 2,      /* exit status 1 (else 0) */
    STARTUP_FULL_CLEANUP = 4 /* run daemon_cleanup before ending (else only close the catalogue) */
};

/* Tags of the start-up status pipe's records (host byte order). */
enum { STATUS_PIPE_TEXT = 160, STATUS_PIPE_READY = 176 };

/* Longest text of a status-pipe record, without its terminator. */
#define STATUS_PIPE_TEXT_MAX 255

/* argv[0] as given (also kept by the log front end to find the catalogues). */
extern const char *g_program_path;

/* The text after the last "/" of argv[0], at most 31 characters. */
extern char g_program_name[32];

/* 1 while "--dump-config" is in force. */
extern int g_dump_mode;

/* Read and write end of the start-up status pipe; -1 when closed. */
extern int g_status_pipe[2];

/* Keeps argv0 in g_program_path (and in the log front end) and fills g_program_name. */
void startup_set_program(const char *argv0);

/* Parses the command line, answers "-V" and "--help", loads the configuration, and
 * answers "--dump-config", "--status" and "--filter-version". Returns a combination
 * of the STARTUP_* bits: 0 (go on and run), 1, 3, 5 or 7. Prints its messages. */
int daemon_parse_options(int argc, char *const argv[]);

/* Makes the shared mutexes and loads the configuration file at path; then (except in
 * dump mode) opens logging, points the configuration library's messages at the log
 * and reads the access-control file. 0, or -1 after printing the failure. */
int daemon_load_config(const char *path);

/* Asks the scanning service for its versions and prints them. Returns 5, or 7 when the
 * service or its answers cannot be had. Blocks up to about 20 seconds. */
int daemon_print_filter_versions(void);

/* Connects (2-second time-out) to every configured listener address, 127.0.0.1 for
 * an empty host. Prints 11009 and returns 1 when all answer, else prints 11010 and
 * returns 0. */
int daemon_status_check(void);

/* Detaches: fork, setsid, fork. Returns in the detached grandchild only, with the
 * write end of the status pipe (0 without pipe). The foreground process prints the
 * texts the daemon sends through the pipe on standard error and exits: 0 when the
 * daemon reported ready, 1 when it did not (start-up failed, pipe closed) or when
 * detaching failed. */
int daemon_detach(int with_pipe);

/* Formats catalogue message msgid with nargs (kind, value) pairs and sends it through
 * the status pipe (cut to 255 bytes). Does nothing unless DaemonMode is above 0 and
 * the pipe is open. Never blocks for long: the parent reads until ready. */
void startup_report(int msgid, int nargs, ...);

/* Sends the ready record and closes the write end of the pipe. Does nothing unless
 * DaemonMode is above 0 and the pipe is open. */
void startup_report_ready(void);

/* Writes a text record (text cut to 255 bytes) to fd. 0, or -1 on a write error. */
int status_pipe_write_text(int fd, const char *text);

/* Writes the ready record to fd. 0, or -1. */
int status_pipe_write_ready(int fd);

/* Reads one record from fd: 0 with *ready set to 1, or with *ready 0 and *text a new
 * zero-terminated heap text (free with free()); 1 at the end of the stream, on a short
 * tag or an unknown tag; 2 when an out-parameter is NULL; 3 when out of memory.
 * Blocks until a record or the end arrives. */
int status_pipe_read(int fd, int *ready, char **text);

/* Final release: option table, shared mutexes, access-control rules, error texts,
 * log, message catalogue. */
void daemon_cleanup(void);

#endif
