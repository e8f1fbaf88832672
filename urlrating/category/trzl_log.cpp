/* Settings of the category-service client and its log: level filter, the caller's plain
 * or formatted log callback, and dumps of raw bytes as escaped text lines. */
#include "urlrating/category/trzl.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace trzl {

// Keeps the client settings, passes log messages on and renders raw bytes as text. logmsg hands
// each message within g.loglevel to a single callback, and logdump sends its finished lines
// through logmsg. customize and resetsettings change g_settings, which owns its header string;
// sameserver, the default server choice, returns the address unchanged.
uint32_t sameserver(uint32_t addr, uint16_t port, uint32_t *addr_out, uint16_t *port_out) {
    if (addr_out) *addr_out = addr;
    if (port_out) *port_out = port;
    return addr;
}

TRZLSettings g_settings = {sameserver, 0, nullptr, 1};

void resetsettings(void) {
    free(const_cast<char *>(g_settings.extra_headers));
    g_settings = TRZLSettings{sameserver, 0, nullptr, 1};
}

// A null select_server falls back to sameserver. If copying the header string fails, the other
// settings are still applied and -1 is returned.
int customize(const TRZLSettings *settings) {
    if (!settings) return -1;
    int rc = 0;
    g_settings.select_server = settings->select_server ? settings->select_server : sameserver;
    g_settings.use_proxy = settings->use_proxy;
    free(const_cast<char *>(g_settings.extra_headers));
    g_settings.extra_headers = nullptr;
    if (settings->extra_headers) {
        g_settings.extra_headers = strdup(settings->extra_headers);
        if (!g_settings.extra_headers) rc = -1;
    }
    g_settings.ignore_early_eof = settings->ignore_early_eof;
    return rc;
}

void logmsg(int level, const char *fmt, ...) {
    if (g.loglevel < level || !fmt) return;
    va_list ap;
    va_start(ap, fmt);
    if (g.logv_fn) {
        g.logv_fn(fmt, ap);
    } else if (g.log_fn) {
        char text[1024];
        vsnprintf(text, sizeof text, fmt, ap);
        // Passed through "%s" so that percent signs in the finished text are not read as
        // conversions again. Text beyond 1023 characters is cut.
        g.log_fn("%s", text);
    }
    va_end(ap);
}

namespace {

bool printable(unsigned char c) {
    if (c == '\\' || c == '\r' || c == '\n') return false;
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == ' ' || (c >= 0x21 && c <= 0x7e);
}

}  // namespace

void logdump(int level, const char *title, int indent, const void *data, int len) {
    if (!data || len <= 0 || g.loglevel < level || !g.log_fn) return;
    if (!title) title = "data dump";
    logmsg(level, "%s (%d bytes at %p, lines of text)", title, len, data);
    const unsigned char *p = static_cast<const unsigned char *>(data);
    char line[1024];
    int n = 0;
    bool cut = false;
    for (int i = 0; i < len; i++) {
        unsigned char c = p[i];
        if (!cut) {
            // An escape starts at 1015 at the latest and ends at 1019; the four mark characters
            // then bring n to 1023, the last index, left for the terminator.
            if (n >= 1018) {
                memcpy(line + n, " ...", 4);
                n += 4;
                cut = true;
            } else if (printable(c)) {
                line[n++] = (char)c;
            } else if (n + 4 > 1019) {
                memcpy(line + n, " ...", 4);
                n += 4;
                cut = true;
            } else {
                n += snprintf(line + n, sizeof line - (size_t)n, "\\x%02X", c);
            }
        }
        // The line break is first written as \x0A and then ends the line; it also ends the
        // skipping after a cut.
        if (c == '\n') {
            line[n] = 0;
            logmsg(level, "%*s%s", indent, "", line);
            n = 0;
            cut = false;
        }
    }
    if (n > 0) {
        line[n] = 0;
        logmsg(level, "%*s%s", indent, "", line);
    }
}

void sethex(const TRZLCategorySet *set, char out[33]) {
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; i++) {
        // Highest byte first: bytes[0] = 1 with the rest zero gives 30 zeros and then 01.
        unsigned char b = set->bytes[15 - i];
        out[2 * i] = digits[b >> 4];
        out[2 * i + 1] = digits[b & 15];
    }
    out[32] = 0;
}

}  // namespace trzl
