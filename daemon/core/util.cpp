/* The daemon's text and buffer helpers: bounded searches, growing heap texts, HTML and URL escaping. */
#include "daemon/core/util.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>

#include "support/ksutil.h"

namespace {
std::atomic<int> g_sigpipe_ignored{0};
}

void util_note_sigpipe_ignored(int ignored)
{
    g_sigpipe_ignored.store(ignored != 0 ? 1 : 0, std::memory_order_relaxed);
}

int util_sigpipe_ignored(void)
{
    return g_sigpipe_ignored.load(std::memory_order_relaxed);
}

int util_range_contains(const void *base, size_t len, const void *ptr, size_t n)
{
    if (base == nullptr || ptr == nullptr)
        return -1;
    uintptr_t b = reinterpret_cast<uintptr_t>(base);
    uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
    if (p < b || n > len || p - b > len - n)
        return -1;
    return 0;
}

static bool in_set(unsigned char c, const char *set, size_t set_len)
{
    return set_len > 0 && memchr(set, c, set_len) != nullptr;
}

size_t util_span_accept(const char *buf, const char *set, size_t n)
{
    if (buf == nullptr || set == nullptr)
        return 0;
    size_t set_len = strlen(set);
    size_t i = 0;
    while (i < n && in_set(static_cast<unsigned char>(buf[i]), set, set_len))
        i++;
    return i;
}

size_t util_span_reject(const char *buf, const char *set, size_t n)
{
    if (buf == nullptr || set == nullptr)
        return 0;
    size_t set_len = strlen(set);
    size_t i = 0;
    while (i < n && !in_set(static_cast<unsigned char>(buf[i]), set, set_len))
        i++;
    return i;
}

const char *util_memfind_first_of(const char *buf, size_t len, const char *const *needles,
                                  int n, const char **found)
{
    if (found != nullptr)
        *found = nullptr;
    if (buf == nullptr || needles == nullptr)
        return nullptr;
    const char *best = nullptr;
    const char *best_needle = nullptr;
    for (int i = 0; i < n; i++) {
        const char *needle = needles[i];
        if (needle == nullptr)
            continue;
        size_t nlen = strlen(needle);
        if (nlen > len)
            continue;
        /* Only the part before the best match so far can hold an earlier one. */
        size_t limit = best != nullptr ? static_cast<size_t>(best - buf) + nlen : len;
        if (limit > len)
            limit = len;
        const char *hit = static_cast<const char *>(memmem(buf, limit, needle, nlen));
        if (hit != nullptr && (best == nullptr || hit < best)) {
            best = hit;
            best_needle = needle;
        }
    }
    if (found != nullptr)
        *found = best_needle;
    return best;
}

const char *util_strstr_first_of(const char *text, const char *const *needles, int n,
                                 const char **found)
{
    if (found != nullptr)
        *found = nullptr;
    if (text == nullptr)
        return nullptr;
    return util_memfind_first_of(text, strlen(text), needles, n, found);
}

const char *util_strcasestr(const char *text, const char *needle)
{
    if (text == nullptr || needle == nullptr)
        return nullptr;
    size_t nlen = strlen(needle);
    if (nlen == 0)
        return text;
    size_t tlen = strlen(text);
    if (tlen == 0 || nlen > tlen)
        return nullptr;
    for (size_t i = 0; i + nlen <= tlen; i++) {
        if (strncasecmp(text + i, needle, nlen) == 0)
            return text + i;
    }
    return nullptr;
}

char *util_strndup(const char *text, long n)
{
    if (text == nullptr || n < 0)
        return nullptr;
    return strndup(text, static_cast<size_t>(n));
}

char *util_alloc_string(size_t len, const char *text)
{
    if (len == SIZE_MAX)
        return nullptr;
    char *buf = static_cast<char *>(calloc(len + 1, 1));
    if (buf != nullptr && text != nullptr)
        memcpy(buf, text, strnlen(text, len));
    return buf;
}

int util_append_bytes(char *dst, size_t capacity, const void *data, size_t n)
{
    if (dst == nullptr || (data == nullptr && n > 0))
        return -1;
    size_t used = strnlen(dst, capacity);
    if (used == capacity || n >= capacity - used)
        return -1;
    memcpy(dst + used, data, n);
    dst[used + n] = '\0';
    return 0;
}

int util_append_string(char *dst, size_t capacity, const char *text)
{
    if (text == nullptr)
        return -1;
    return util_append_bytes(dst, capacity, text, strlen(text));
}

int util_str_append_bytes(char **textp, const void *data, size_t n)
{
    if (textp == nullptr)
        return -1;
    if (n == 0 || data == nullptr || *static_cast<const char *>(data) == '\0')
        return 0;
    size_t old = *textp != nullptr ? strlen(*textp) : 0;
    if (n > SIZE_MAX - old - 1)
        return -1;
    char *fresh = static_cast<char *>(malloc(old + n + 1));
    if (fresh == nullptr)
        return -1;
    if (old > 0)
        memcpy(fresh, *textp, old);
    memcpy(fresh + old, data, n);
    fresh[old + n] = '\0';
    free(*textp);
    *textp = fresh;
    return 0;
}

int util_str_append(char **textp, const char *text)
{
    if (text == nullptr || *text == '\0')
        return textp == nullptr ? -1 : 0;
    return util_str_append_bytes(textp, text, strlen(text));
}

static const char *html_entity(char c)
{
    switch (c) {
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '&':
        return "&amp;";
    case '"':
        return "&quot;";
    case '\'':
        return "&#39;";
    default:
        return nullptr;
    }
}

char *util_html_escape(const char *text)
{
    if (text == nullptr)
        return nullptr;
    size_t len = 0;
    for (const char *p = text; *p != '\0'; p++) {
        const char *e = html_entity(*p);
        len += e != nullptr ? strlen(e) : 1;
    }
    char *out = static_cast<char *>(malloc(len + 1));
    if (out == nullptr)
        return nullptr;
    char *o = out;
    for (const char *p = text; *p != '\0'; p++) {
        const char *e = html_entity(*p);
        if (e != nullptr) {
            size_t el = strlen(e);
            memcpy(o, e, el);
            o += el;
        } else {
            *o++ = *p;
        }
    }
    *o = '\0';
    return out;
}

char *util_url_escape(const char *text, const char *set)
{
    if (text == nullptr || set == nullptr)
        return nullptr;
    static const char hex[] = "0123456789ABCDEF";
    size_t set_len = strlen(set);
    auto escaped = [&](unsigned char c) {
        return c < 32 || c >= 127 || in_set(c, set, set_len);
    };
    size_t len = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
        len += escaped(*p) ? 3 : 1;
    char *out = static_cast<char *>(malloc(len + 1));
    if (out == nullptr)
        return nullptr;
    char *o = out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        if (escaped(*p)) {
            *o++ = '%';
            *o++ = hex[*p >> 4];
            *o++ = hex[*p & 0x0F];
        } else {
            *o++ = static_cast<char>(*p);
        }
    }
    *o = '\0';
    return out;
}

void util_url_unescape(char *text)
{
    if (text == nullptr || text[0] == '\0' || text[1] == '\0')
        return;
    char *out = text;
    for (const char *p = text; *p != '\0';) {
        if (p[0] == '%' && p[1] != '\0' && p[2] != '\0') {
            int hi = ksutil_hex_value(p[1]);
            int lo = ksutil_hex_value(p[2]);
            if (hi >= 0 && lo >= 0 && (hi | lo) != 0) {
                *out++ = static_cast<char>(hi << 4 | lo);
                p += 3;
                continue;
            }
        }
        *out++ = *p++;
    }
    *out = '\0';
}

namespace {

/* 1 for a byte that ends a URL's authority in free text. */
bool authority_stop(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return c == '/' || c == '?' || c == '#' || c == '"' || c == '<' || c == '>' ||
           u <= ' ' || u == 127;
}

} // namespace

size_t util_mask_url_passwords(char *text, size_t len)
{
    if (text == nullptr)
        return 0;
    size_t out = 0;
    size_t i = 0;
    while (i < len) {
        if (len - i < 3 || memcmp(text + i, "://", 3) != 0) {
            text[out++] = text[i++];
            continue;
        }
        memmove(text + out, text + i, 3);
        out += 3;
        i += 3;
        size_t end = i;
        while (end < len && !authority_stop(text[end]))
            end++;
        const char *at = static_cast<const char *>(memrchr(text + i, '@', end - i));
        const char *colon = nullptr;
        if (at != nullptr)
            colon = static_cast<const char *>(memchr(text + i, ':', size_t(at - (text + i))));
        size_t keep_to = colon != nullptr ? size_t(colon - text) : end;
        memmove(text + out, text + i, keep_to - i);
        out += keep_to - i;
        if (colon != nullptr) {
            size_t from = size_t(at - text);
            memmove(text + out, text + from, end - from);
            out += end - from;
        }
        i = end;
    }
    return out;
}

void util_free(void *p)
{
    if (p != nullptr)
        free(p);
}

size_t util_clean_suffix(const char *suffix, char *out, size_t size)
{
    if (out == nullptr || size == 0)
        return 0;
    out[0] = '\0';
    if (suffix == nullptr)
        return 0;
    size_t limit = size - 1 < UTIL_SUFFIX_MAX ? size - 1 : UTIL_SUFFIX_MAX;
    size_t n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(suffix);
         *p != '\0' && n < limit; p++) {
        if (*p > 0x20 && *p < 0x7F && *p != '/' && *p != '\\')
            out[n++] = static_cast<char>(*p);
    }
    out[n] = '\0';
    return n;
}

char *kept_text_copy(KeptText *kept, const char *text)
{
    size_t size = strlen(text) + 1;
    char *copy = kept->text;
    if (copy != nullptr && size <= kept->size) {
        kept->text = nullptr;
        kept->size = 0;
    } else {
        copy = static_cast<char *>(malloc(size));
        if (copy == nullptr)
            return nullptr;
    }
    memcpy(copy, text, size);
    return copy;
}

void kept_text_return(KeptText *kept, char **text)
{
    if (*text == nullptr)
        return;
    /* A text far longer than names, agents and address lists typically are is not
     * kept for the rest of the connection. */
    size_t size = strlen(*text) + 1;
    if (size <= 4096 && (kept->text == nullptr || size > kept->size)) {
        free(kept->text);
        kept->text = *text;
        kept->size = size;
    } else {
        free(*text);
    }
    *text = nullptr;
}
