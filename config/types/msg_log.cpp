/* MsgLog: hands each report to the application's message and status callbacks. */
#include "config/types/msg_log.h"

#include <stdarg.h>

MsgLog MsgLog::single;

MsgLog::~MsgLog()
{
    messageCallback = nullptr;
    statusCallback = nullptr;
}

MsgLog *MsgLog::getInstance()
{
    return &single;
}

void MsgLog::setCallbacks(pm_message_callback message, pm_status_callback status)
{
    messageCallback = message;
    statusCallback = status;
}

void MsgLog::resetStatus()
{
    if (statusCallback)
        statusCallback(0);
}

void MsgLog::log(int status, int severity, unsigned int id, int argc, ...)
{
    pm_message_callback message = messageCallback;
    if (message) {
        va_list ap;
        va_start(ap, argc);
        ksmres_args *args = ksmres_args_from_va(argc, ap);
        va_end(ap);
        /* A list that cannot be built still leaves the id for the callback. */
        message(severity, id, args);
        if (args)
            ksmres_args_free(args);
    }
    pm_status_callback statusCb = statusCallback;
    if (statusCb)
        statusCb(status);
}
