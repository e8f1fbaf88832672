/* Test helper: skips a test where the system offers no System V message queues. */
#ifndef TESTS_SUPPORT_SYSV_QUEUES_H
#define TESTS_SUPPORT_SYSV_QUEUES_H

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>

/* Whether this system offers System V message queues; errno tells why not. */
inline bool sysv_available()
{
    int id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    if (id == -1)
        return false;
    msgctl(id, IPC_RMID, nullptr);
    return true;
}

#define REQUIRE_SYSV()                                                                 \
    do {                                                                               \
        if (!sysv_available())                                                         \
            GTEST_SKIP() << "System V message queues are not available: "              \
                         << strerror(errno);                                          \
    } while (0)

#endif
