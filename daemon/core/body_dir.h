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
 * holds, with the body files in them (left by a daemon that was killed). TemporaryDir itself when no directory can be made there, or after
 * body_dirs_remove; empty when TemporaryDir is not set. A reload that moves TemporaryDir
 * moves the next call to a directory in the new place. The answer is the thread's own and
 * stays valid until the thread's next call; while no option changed, a call reads no
 * option and makes nothing. */
const std::string &body_dir_of_thread(void);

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

/* At stop: removes every pooled directory that is empty (a held one is removed by its
 * thread when that ends) and makes later calls of body_dir_of_thread answer
 * TemporaryDir itself. */
void body_dirs_remove(void);

/* For tests: undoes body_dirs_remove, so the pool makes directories again. */
void body_dirs_reopen(void);

#endif
