/* Helpers for freshly forked child processes of the daemon. */
#ifndef DAEMON_CORE_CHILD_H
#define DAEMON_CORE_CHILD_H

/* Closes every descriptor from lowest up except keep_a and keep_b (-1: none), with
 * Linux's close_range where the kernel has it (cheap at any open-file limit), else one
 * close per possible number. Only system calls: safe in the child of a threaded
 * process. */
void child_close_descriptors(int lowest, int keep_a, int keep_b);

#endif
