/* The working directories (temporary, cache, quarantine): check, create, switch, reload, hand over, remove. */
#ifndef DAEMON_CORE_WORKDIR_H
#define DAEMON_CORE_WORKDIR_H

#include <pthread.h>
#include <sys/types.h>

/* Result codes of the workdir calls. */
enum {
    WORKDIR_OK = 0,
    WORKDIR_NOT_CHOWNED = 2,  /* ownership not changed */
    WORKDIR_NO_WRITE = 3,     /* not writable and searchable */
    WORKDIR_NOT_CREATED = 4,
    WORKDIR_NOT_DELETED = 5,
    WORKDIR_NOT_A_DIR = 8,    /* exists but is not a directory */
    WORKDIR_MISSING = 9,      /* does not exist (or cannot be examined) */
    WORKDIR_BAD_ARG = 10,
    WORKDIR_SAME_PATH = 11,   /* the fallback is the current path */
    WORKDIR_UNUSABLE = 12     /* the new directory is not usable */
};

/* Catalogue messages with which one directory reports on itself. */
typedef struct WorkdirMessages {
    int not_deleted;     /* {1} path */
    int not_a_dir;       /* {1} path */
    int not_chowned;     /* {1} path, {2} errno, {3} error text */
    int created;         /* {1} path */
    int create_console;  /* {1} path */
    int create_log;      /* {1} path, {2} errno, {3} error text */
    int not_chmoded;     /* {1} path, {2} errno, {3} error text */
    int fallback;        /* {1} fallback path */
    int no_write;        /* {1} path, {2} errno, {3} error text */
    int changed;         /* {1} new path */
    int old;             /* {1} old path */
} WorkdirMessages;

/* One working directory. The path may be switched by the main thread (change,
 * fallback, reload) while session threads read it through workdir_path_join or
 * workdir_path_copy: the lock keeps those reads whole. */
typedef struct Workdir {
    char *path;          /* heap text, or NULL: no directory configured */
    int option_id;       /* TemporaryDir, CacheDir or MoveConcerningFilesTo */
    int created;         /* 1 when this process created the directory */
    dev_t dev;           /* identity of the directory this process created */
    ino_t ino;
    const WorkdirMessages *msgs;
    pthread_mutex_t lock;
} Workdir;

/* The process-wide objects of TemporaryDir, CacheDir and MoveConcerningFilesTo. The
 * first call creates the object with a copy of the option's value at that moment and
 * created 0. NULL when out of memory. */
Workdir *workdir_temporary(void);
Workdir *workdir_cache(void);
Workdir *workdir_quarantine(void);

/* Free a process-wide object and its path; the next getter call creates it anew. Only
 * when no other thread uses it. */
void workdir_temporary_free(void);
void workdir_cache_free(void);
void workdir_quarantine_free(void);

/* A new object for option id (its messages: those of the cache or quarantine
 * directory for CacheDir and MoveConcerningFilesTo, else those of the temporary
 * directory) with a copy of path (NULL: no directory) and created 0. NULL when out of
 * memory. Free with workdir_free. */
Workdir *workdir_new(int option_id, const char *path);
void workdir_free(Workdir *obj);
/* Frees *objp and sets it to NULL. */
void workdir_free_ptr(Workdir **objp);

/* 10 for a NULL object or path; 9 when stat fails; for a directory 0 when writable and
 * searchable, else the no-write report and 3; otherwise the not-a-directory report
 * and 8. */
int workdir_check(Workdir *obj);

/* 10 for a NULL object; 0 when the path is NULL or a directory that is writable and
 * searchable; else 3 (a file is no directory, whatever its rights). No report. */
int workdir_check_access(Workdir *obj);

/* Creates a missing directory with mode 0770 and marks it created: 0; 4 (reported)
 * when it cannot be created or its mode set; 10 for a NULL object. An existing path
 * is left as it is (its problems reported by workdir_check) and gives 0. */
int workdir_ensure(Workdir *obj);

/* Switches the object to path: the new directory is ensured (its non-zero result is
 * returned) and must be writable and searchable (else 12); then a directory this
 * process created at the old path is removed when empty (an old TemporaryDir that is
 * not empty yet is kept for workdir_remove_retired). 0; 10 for NULL arguments.
 * A failed switch leaves the object on its old directory. */
int workdir_change(Workdir *obj, const char *path);

/* Switches to a fallback directory and stores it as the option's value: 10 for a NULL
 * object, path or current path; 11 when path is the current path; 12 when the switch
 * fails; else the fallback report and 0. */
int workdir_use_fallback(Workdir *obj, const char *path);

/* Re-reads the option after a configuration reload: no value removes a directory this
 * process created (when empty) and leaves the object without path (0); an unchanged
 * value keeps everything (0); another value is workdir_change's result. 10 for NULL. */
int workdir_reload(Workdir *obj);

/* 10 for a NULL object; 0 when there is no path or this process did not create the
 * directory now at that path, or when rmdir succeeds; else the could-not-be-deleted
 * report and 5. Only an empty directory is removed. */
int workdir_remove(Workdir *obj);

/* workdir_change of TemporaryDir keeps an old directory that this process made and
 * that is not empty yet (body directories of running sessions) instead of reporting it;
 * this removes those of them that are empty now. With final_attempt set (at stop) the
 * ones that cannot be removed are reported as not deleted and forgotten. Any thread;
 * costs nothing while none is kept. */
void workdir_remove_retired(int final_attempt);

/* Hands a directory this process created to uid and gid: 10 for a NULL object or a
 * negative id; 0 when there is no path or the directory was not created by this
 * process; else 0 when chown succeeds, or the ownership report and 2. */
int workdir_chown(Workdir *obj, long uid, long gid);

/* chown of any path without report, never through a symbolic link (a link is not
 * changed and gives 2): 10 for NULL or negative ids, 2 on failure (errno set), 0. */
int workdir_chown_path(const char *path, long uid, long gid);

/* New heap text: name alone when the object has no path, else the path, a "/" unless
 * the path ends in one, and name. NULL for NULL arguments or no memory. */
char *workdir_path_join(Workdir *obj, const char *name);

/* New heap copy of the path, or NULL (no path, NULL object, no memory). */
char *workdir_path_copy(Workdir *obj);

/* ---- plain helpers ---- */

/* New heap text a + b, and a + "/" + b (no second "/" when a ends in one). NULL for
 * NULL arguments or no memory. */
char *workdir_join(const char *a, const char *b);
char *workdir_join_slash(const char *a, const char *b);

/* rmdir of a path: 0, or -1 with errno. */
int workdir_rmdir(const char *path);

/* mkdir of a path with mode 0770 (set exactly, whatever the umask): 0, or -1. */
int workdir_mkdir(const char *path);

/* ---- single reports (log, and standard error where the report goes there) ---- */
void workdir_report_not_deleted(const Workdir *obj);
void workdir_report_not_a_dir(const Workdir *obj);
void workdir_report_not_chowned(const Workdir *obj, int err);
void workdir_report_created(const Workdir *obj);
void workdir_report_not_created(const Workdir *obj, const char *path, int err);
void workdir_report_not_chmoded(const Workdir *obj, const char *path, int err);
void workdir_report_fallback(const Workdir *obj, const char *path);
void workdir_report_no_write(const Workdir *obj, int err);
/* The directory changed from old_path to the object's path (DEBUG, sub-level 4). */
void workdir_report_changed(const Workdir *obj, const char *old_path);

#endif
