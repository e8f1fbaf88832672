/* Per-thread directories for body files below TemporaryDir. */
#ifndef DAEMON_CORE_BODY_DIR_H
#define DAEMON_CORE_BODY_DIR_H

#include <string>

/* Template of a thread's directory, made in TemporaryDir. */
#define BODY_DIR_TEMPLATE "kspl-dir-XXXXXX"

/* The directory the calling thread's body files go into: a subdirectory of TemporaryDir
 * (mode 0700) that no other running thread uses, so that naming and removing body files
 * never waits for another thread's hold on one directory's lock. Directories are taken
 * from a process-wide pool and made on first need; a thread's goes back to the pool when
 * the thread ends. The process holds an flock(2) on each of its directories; before it
 * makes its first one in a TemporaryDir it removes the directories there that nobody
 * holds, with the body files in them (left by a daemon that was killed). Empty, with
 * errno set (also kept for body_dir_error), when TemporaryDir is not set, when no
 * directory can be made there (logged once until one can be made again) or after
 * body_dirs_remove: body files are never made in TemporaryDir itself, where no lock
 * would keep them from a second daemon and no sweep would find them. A later call tries
 * again. A reload that moves TemporaryDir moves the next call to a directory in the new
 * place. The answer is the thread's own and stays valid until the thread's next call;
 * while no option changed, a call reads no option and makes nothing. */
const std::string &body_dir_of_thread(void);

/* Why the calling thread's last body_dir_of_thread answered empty (an errno value);
 * 0 when it answered a directory. */
int body_dir_error(void);

/* 1 when dir is the directory that body_dir_of_thread last answered the calling thread
 * and it was removed from outside: it is given up, and the thread's next
 * body_dir_of_thread makes another (dir is not valid after that call). Else 0. For a
 * caller whose file could not be made there (ENOENT). A directory found removed is
 * never handed to another thread either. */
int body_dir_lost(const char *dir);

/* The calling thread's descriptor of dir when dir is the directory that
 * body_dir_of_thread last answered it, else -1: names in it are then reached relative
 * to the descriptor, without a walk along the whole path. Valid while the thread holds
 * the directory, i.e. until its next body_dir_of_thread. */
int body_dir_fd(const char *dir);

/* Removes the pooled directories that lie outside the current TemporaryDir (held ones
 * too when they are empty; their thread moves on at its next call), and those that
 * could not be removed before because something was left in them. For a reload, before
 * the old TemporaryDir goes. */
void body_dirs_prune(void);

/* For whoever removed the file at path from a body directory: a directory given up
 * (TemporaryDir moved on a reload, or the stop) goes once its last file is gone, and
 * with the last of them an old TemporaryDir this process made. Any thread; costs an
 * atomic read while no directory is given up. */
void body_dir_file_removed(const char *path);

/* At stop: removes every pooled directory that is empty (a held one is removed by its
 * thread when that ends); later calls of body_dir_of_thread answer nothing. */
void body_dirs_remove(void);

/* For tests: undoes body_dirs_remove, so the pool makes directories again. */
void body_dirs_reopen(void);

#endif
