/* Notification mail: notice files in TemporaryDir, the notification process that sends them in the background, and the run of the mail transfer program. */
#ifndef DAEMON_NOTIFY_H
#define DAEMON_NOTIFY_H

#include <sys/types.h>

#include "support/ks_stream.h"

/* Notice kinds; the subject is the product name, a blank and the kind's word. */
enum {
    NOTICE_NOTICE = 0,  /* "Notice" */
    NOTICE_ALERT = 1,   /* "Alert" */
    NOTICE_ERROR = 2,   /* "Error" */
    NOTICE_WARNING = 3, /* "Warning" */
    NOTICE_BLOCKED = 4, /* "Notice" */
    NOTICE_INFO = 5     /* "Info" */
};

/* Template of notice file names in TemporaryDir. */
#define NOTICE_TEMPLATE "kspl_notify_XXXXXX"

/* Largest request record handed to the notification process, its NUL included. */
#define NOTIFY_REQUEST_MAX 4096

/* Characters that separate recipients in a recipients text. */
#define NOTIFY_RECIPIENT_SEPARATORS " \t,;:"

/* Catalogue messages of this module. */
enum {
    NOTIFY_MSG_REQUEST_FAILED = 10088,  /* failed to send notification request to notification process */
    NOTIFY_MSG_PIPE_FAILED = 10543,     /* failed to create request pipe for notification process ({1} "{2}") */
    NOTIFY_MSG_FORK_FAILED = 10498,     /* failed to create notification process ({1} "{2}") */
    NOTIFY_MSG_STARTED = 10309,         /* notification process with pid {1} created (fd {2}) */
    NOTIFY_MSG_KILL_FAILED = 10407,     /* failed to kill notification process with pid {1} ... */
    NOTIFY_MSG_WAIT_FAILED = 10754,     /* failed to wait for notification process with pid {1} ... */
    NOTIFY_MSG_STOPPED = 10476,         /* notification process with pid {1} destroyed (fd {2} closed) */
    NOTIFY_MSG_NOTICE_FAILED = 10771,   /* failed to create temporary file for notice message ... */
    NOTIFY_MSG_NOTICE_CREATE = 10526,   /* failed to create new temporary file for notice message ... */
    NOTIFY_MSG_NOTICE_OPEN = 10030,     /* failed to open temporary file {1} for writing notice message ... */
    NOTIFY_MSG_NOTICE_CLOSE = 10317,    /* failed to close temporary file {1} for notice message ... */
    NOTIFY_MSG_SENDING = 10683,         /* sending notification mail to {1} ... */
    NOTIFY_MSG_HANDING_OVER = 10296,    /* sending notification request to notification process ... */
    NOTIFY_MSG_NO_MTA = 10957,          /* no MTA executable was found, notification email will not be sent */
    /* Messages of the mail program runs and of the notification process: */
    NOTIFY_MSG_MTA_STATUS = 13700,      /* mail program {1} exited with status {2} */
    NOTIFY_MSG_BAD_RECIPIENTS = 13701,  /* notification mail not sent: recipients contain a line break */
    NOTIFY_MSG_OPTION_RECIPIENT = 13702, /* recipient "{1}" left out: it begins with "-" */
    NOTIFY_MSG_BAD_REQUEST = 13703,     /* notification request refused: {1} is no notice file */
    NOTIFY_MSG_MTA_INPUT = 13704,       /* mail program {1} did not take the whole message ... */
    NOTIFY_MSG_MTA_TIME_LIMIT = 13705,  /* mail program {1} did not end within {2} seconds ... */
    NOTIFY_MSG_MTA_STOPPED = 13706      /* mail program {1} was stopped: the daemon is shutting down */
};

/* One notice: the text of a mail waiting in its temporary file. */
typedef struct Notice {
    int kind;           /* NOTICE_* */
    char *path;         /* the notice file, owned: notice_free removes it; NULL once given up */
    ks_stream *stream;  /* open write stream, or NULL */
} Notice;

/* A new notice of kind with a fresh file from NOTICE_TEMPLATE in TemporaryDir (mode
 * 0660) opened "w+". The open file holds an flock(2) on it, and the notification process
 * gets that descriptor with the request, so the file is held until it is removed; the
 * first notice of a process removes the notice files in TemporaryDir that nobody holds
 * (left by a process that was killed). NULL (errno set) when the file cannot be made or
 * opened. */
Notice *notice_new(int kind);

/* Appends formatted text to the notice's file (reopened "a+" and held again when its
 * stream was closed). Returns the bytes written, -1 on failure (logged). */
int notice_printf(Notice *notice, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* Closes the stream and removes the file when the notice still owns it; frees the
 * notice. NULL is ignored. */
void notice_free(Notice *notice);

/* The subject of a notice kind ("Ormak Palisar Alert") into buf (size bytes, at most 79
 * characters kept); returns buf. */
char *notify_subject(int kind, char *buf, size_t size);

/* Mails text: writes it to a notice file, then hands the mail to the notification
 * process when it runs (returns at once), else runs the mail program on this thread
 * and waits for it. recipients: addresses separated by NOTIFY_RECIPIENT_SEPARATORS,
 * NULL for EmailTo. Returns 0 (handed over or sent; also when there are no recipients),
 * 1 when recipients were left out, -1 on failure (logged; also for recipients holding
 * CR or LF). Safe from any thread. */
int notify_send(const char *text, int kind, const char *recipients);

/* Starts the notification process. 0 started, 1 already running, -1 failure (logged).
 * Call from the start-up, before the session threads. */
int notify_process_start(void);

/* Stops the notification process: closes its request pipe and waits for it (mails it
 * started go on in their own processes). 0, or -1 (logged). No process: 0. */
int notify_process_stop(void);

/* The notification process's id, 0 when none runs. */
pid_t notify_process_pid(void);

/* Runs the mail program for the notice file path: the first executable sendmail
 * ("-oi" and the recipients; the message gets "To:" and "Subject:" lines) or mail
 * ("-s", subject and the recipients), started without a shell, fed the file through a
 * pipe; waits for it, at most the time limit (60 seconds) for feeding and ending, after
 * which the program is killed, as it is a few seconds after the daemon began to stop.
 * Recipients beyond the argument list (6 for sendmail, 5 for mail) and those beginning
 * with "-" are left out. Returns 0 sent, 1 sent with recipients left out, -1 failure (no program, the
 * file unreadable, a line break in recipients or subject, a failed pipe; logged as a
 * warning: a program that exits non-zero, ends without taking the whole message, or is
 * killed at the time limit or by a stop). */
int mail_run(const char *path, const char *subject, const char *recipients);

/* Sets the time limit of mail_run in milliseconds, for tests; 0 or less restores the
 * default. Safe from any thread. */
void mail_set_time_limit(int milliseconds);

/* Replaces the mail programs searched, for tests: colon-separated paths of sendmail-
 * like and of mail-like programs, each list tried in order; NULL or "" for one of them
 * means no program of that kind. NULL for both restores the system's programs. In a
 * build with PALISAR_TEST_BUILD defined, the environment variables KSPL_TEST_SENDMAIL
 * and KSPL_TEST_MAIL do the same when either is set (read at each mail, so children
 * see them too; a call of this function wins). Safe from any thread. */
void mail_set_programs(const char *sendmail_paths, const char *mail_paths);

#endif
