/* Logging of the HTTP session's catalogue messages, with the English text used while the catalogue lacks an entry. */
#include "daemon/http_log.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "daemon/core/log.h"
#include "support/ksmres.h"

namespace {

/* The text of one (kind, value) pair taken from ap. */
std::string arg_text(int kind, va_list *ap)
{
    // The type named in va_arg must be the one the caller passed, because variadic arguments carry
    // no type information; a wrong kind misreads this value and those after it. A char arrives
    // promoted to int, hence the cast. Kinds without a case of their own are read as int.
    switch (kind) {
    case KSMRES_STRING: {
        const char *s = va_arg(*ap, const char *);
        return s != nullptr ? s : "";
    }
    case KSMRES_LONG: return std::to_string(va_arg(*ap, long));
    case KSMRES_ULONG: return std::to_string(va_arg(*ap, unsigned long));
    case KSMRES_CHAR: return std::string(1, (char)va_arg(*ap, int));
    case KSMRES_UINT: return std::to_string(va_arg(*ap, unsigned int));
    default: return std::to_string(va_arg(*ap, int));
    }
}

} // namespace

void http_log_msg(int sublevel, int level, int msgid, const char *english, int nargs, ...)
{
    va_list ap;
    va_start(ap, nargs);
    va_list copy;
    // log_vmsg consumes ap, so the fallback below needs its own list that still stands at the
    // first pair.
    va_copy(copy, ap);
    int rc = log_vmsg(sublevel, level, msgid, nargs, ap);
    va_end(ap);
    // Result 0 ends the call without the fallback, as does a missing English text or a closed log.
    // The copy needs its va_end on this path too.
    if (rc == 0 || english == nullptr || !log_is_open()) {
        va_end(copy);
        return;
    }
    // Nine slots suffice because a placeholder holds a single digit, {1} to {9}. Slots without an
    // argument stay empty, so their placeholder vanishes from the line.
    std::string args[9];
    for (int i = 0; i < nargs; i++) {
        // Kind and value are both consumed even past the ninth pair; only the storing is limited.
        int kind = va_arg(copy, int);
        std::string text = arg_text(kind, &copy);
        if (i < 9)
            args[i] = text;
    }
    va_end(copy);
    std::string out;
    for (const char *p = english; *p != '\0'; p++) {
        // The tests run left to right and stop at the terminator, so a lone "{" at the end of the
        // text is copied literally and nothing beyond it is read.
        if (p[0] == '{' && p[1] >= '1' && p[1] <= '9' && p[2] == '}') {
            out += args[p[1] - '1'];
            // Skips two characters here and the third in the loop step: with "web1" and 80,
            // "connecting to {1}:{2} ..." becomes "connecting to web1:80 ...".
            p += 2;
        } else {
            out += *p;
        }
    }
    log_strings(out.c_str(), nullptr, nullptr, nullptr, sublevel, level);
}
