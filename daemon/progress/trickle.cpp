/* The amounts of trickling: when a held body may first be trickled and how much the first pass releases for the request's browser. */
#include "daemon/progress/progress.h"

#include <string.h>
#include <strings.h>

#include "daemon/core/util.h"

int progress_trickle_ready(uint64_t held, uint64_t reserve, uint64_t size)
{
    return held >= PROGRESS_TRICKLE_MIN_HELD && held >= reserve && held - reserve >= size;
}

uint64_t progress_trickle_first_amount(const char *agent, uint64_t size, uint64_t spare)
{
    if (agent == nullptr || strncasecmp(agent, "Mozilla", 7) != 0)
        return size;
    uint64_t amount;
    if (util_strcasestr(agent, "MSIE") != nullptr)
        amount = 256;
    else if (util_strcasestr(agent, "Firefox") != nullptr ||
             (util_strcasestr(agent, "Gecko") != nullptr &&
              (strstr(agent, "rv:1.7") != nullptr || strstr(agent, "rv:1.8") != nullptr)))
        amount = 1024;
    else
        return size;
    return spare >= amount ? amount : 0;
}
