/* Control of the statistics program that serves the console's reports. */
#ifndef DAEMON_NOTIFY_STATS_PROGRAM_H
#define DAEMON_NOTIFY_STATS_PROGRAM_H

/* Starts the statistics program: 0, or non-zero when it cannot be started. */
int stats_program_start(void);

/* Stops it when it runs. */
void stats_program_stop(void);

#endif
