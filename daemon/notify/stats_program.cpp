/* Statistics program control while starting the program is not built in: nothing is started. */
#include "daemon/notify/stats_program.h"

int stats_program_start(void)
{
    return 0;
}

void stats_program_stop(void) {}
