/* Helpers for freshly forked child processes of the daemon. */
#include "daemon/core/child.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>

/* Closes descriptors first to last (both included). */
static void close_span(unsigned first, unsigned last)
{
    if (first > last)
        return;
#ifdef SYS_close_range
    if (syscall(SYS_close_range, first, last, 0u) == 0)
        return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    // sysconf gives -1 when there is no fixed limit; the cap keeps the loop short there and under
    // a huge limit.
    if (max < 0 || max > 65536)
        max = 65536;
    for (long fd = first; fd < max && static_cast<unsigned long>(fd) <= last; fd++)
        close(static_cast<int>(fd));
}

void child_close_descriptors(int lowest, int keep_a, int keep_b)
{
    // The walk below only moves upward, so the kept descriptors must be in ascending order.
    if (keep_a > keep_b) {
        int t = keep_a;
        keep_a = keep_b;
        keep_b = t;
    }
    unsigned next = static_cast<unsigned>(lowest);
    for (int keep : {keep_a, keep_b}) {
        // Skips -1 before the cast could turn it into a huge number, and a keep_b equal to keep_a.
        if (keep < lowest || static_cast<unsigned>(keep) < next)
            continue;
        // With lowest 3 and keeps 5 and 9, this closes 3-4 and 6-8, and the last call 10 upward.
        if (static_cast<unsigned>(keep) > next)
            close_span(next, static_cast<unsigned>(keep) - 1);
        next = static_cast<unsigned>(keep) + 1;
    }
    close_span(next, ~0u);
}
