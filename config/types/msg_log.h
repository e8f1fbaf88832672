/* The configuration library's only reporting channel: every event goes to the
 * application's message callback, then its status callback. */
#ifndef CONFIG_TYPES_MSG_LOG_H
#define CONFIG_TYPES_MSG_LOG_H

#include "support/ksmres.h"

#ifndef PM_CALLBACK_TYPES_DEFINED
#define PM_CALLBACK_TYPES_DEFINED
extern "C" {
/* Receives severity (1 user error, 2 warning, 4 internal error), message id and the
 * typed arguments. The list belongs to the library and lives only during the call;
 * its strings are borrowed from the reporting code. args is null only when memory
 * was too short to build the list. */
typedef void (*pm_message_callback)(int severity, unsigned int id, ksmres_args *args);
/* Receives the status of each report, and 0 on MsgLog::resetStatus. */
typedef void (*pm_status_callback)(int status);
}
#endif

class MsgLog {
public:
    constexpr MsgLog() noexcept : messageCallback(nullptr), statusCallback(nullptr) {}
    virtual ~MsgLog();

    MsgLog(const MsgLog &) = delete;
    MsgLog &operator=(const MsgLog &) = delete;

    /* The process's one reporter; creates nothing. */
    static MsgLog *getInstance();

    /* Stores both callbacks, replacing the earlier ones; either may be null.
     * Register before using the library: this is a plain store, not thread-safe. */
    void setCallbacks(pm_message_callback message, pm_status_callback status);

    /* Calls the status callback with 0 when one is set. */
    void resetStatus();

    /* Reports one event: argc (kind, value) pairs follow, kinds as in ksmres_args
     * (1 int, 2 long, 3 unsigned long, 6 const char *, 8 unsigned int). The message
     * callback (when set) receives (severity, id, list), then the status callback
     * (when set) receives status. Never fails; synchronous on the calling thread. */
    void log(int status, int severity, unsigned int id, int argc, ...);

    static MsgLog single;

private:
    pm_message_callback messageCallback;
    pm_status_callback statusCallback;
};

#endif
