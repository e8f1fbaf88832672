/* Helpers shared by the C interface's sources: handle casts, null-handle reports and
 * the guard that keeps C++ exceptions from reaching C callers. */
#ifndef CONFIG_LIBRARY_PM_PRIVATE_H
#define CONFIG_LIBRARY_PM_PRIVATE_H

#include <string>

#include "config/library/pm.h"
#include "config/types/base_class.h"
#include "config/types/msg_log.h"

/* Catalogue messages of the C interface. */
enum PmInterfaceMessage : unsigned int {
    /* "The command line argument {1} is missing information {2}." */
    PM_MSG_ARGUMENT_MISSING = 100046,
    PM_MSG_INDEX_OUT_OF_BOUND = 100340,  /* "Index out of bound." */
    PM_MSG_NULL_HANDLE = 100343          /* "{1} is NULL." */
};

/* Handles are the objects' own addresses behind an opaque C type. */
template <typename To, typename From>
inline To *pm_cast(From *handle)
{
    return reinterpret_cast<To *>(handle);
}

/* Reports a null handle: 100343 with label, severity 4. */
inline void pm_report_null(const char *label, int status)
{
    MsgLog::getInstance()->log(status, PM_SEV_INTERNAL, PM_MSG_NULL_HANDLE, 1, KSMRES_STRING,
                               label);
}

/* A C text as a text object; null reads as the empty text. */
inline std::string pm_text(const char *text)
{
    return text ? std::string(text) : std::string();
}

/* Runs body and returns its result; an exception from the library (memory running
 * out) is reported as 100012 (status 25) and gives fallback instead. */
template <typename R, typename F>
inline R pm_guard(R fallback, F &&body) noexcept
{
    try {
        return body();
    } catch (...) {
        MsgLog::getInstance()->log(PM_ST_NO_MEMORY, PM_SEV_INTERNAL, PM_MSG_NOT_ENOUGH_MEMORY, 0);
        return fallback;
    }
}

/* As pm_guard for a body without result. */
template <typename F>
inline void pm_guard_void(F &&body) noexcept
{
    try {
        body();
    } catch (...) {
        MsgLog::getInstance()->log(PM_ST_NO_MEMORY, PM_SEV_INTERNAL, PM_MSG_NOT_ENOUGH_MEMORY, 0);
    }
}

#endif
