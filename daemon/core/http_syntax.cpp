/* The small pieces of HTTP's grammar that HTTP and ICAP read alike: tokens, blanks and token lists. */
#include "daemon/core/http_syntax.h"

#include <string.h>

int http_is_token(const char *b, const char *e)
{
    // An empty or reversed range has no character to test and is refused here; without this, the
    // loop would let it pass as a token.
    if (b >= e)
        return 0;
    for (const char *p = b; p < e; p++)
        if (!http_is_tchar(static_cast<unsigned char>(*p)))
            return 0;
    return 1;
}

const char *http_skip_blanks(const char *p)
{
    while (http_is_blank(*p))
        p++;
    return p;
}

const char *http_skip_token(const char *p)
{
    while (http_is_tchar(static_cast<unsigned char>(*p)))
        p++;
    return p;
}

void http_trim_blanks(const char **b, const char **e)
{
    while (*b < *e && http_is_blank(**b))
        (*b)++;
    // The front has already moved, so a range of blanks only ends with both pointers equal, and
    // the byte before the range is never read.
    while (*e > *b && http_is_blank((*e)[-1]))
        (*e)--;
}

int http_list_next(const char **p, const char *e, const char **ib, const char **ie)
{
    while (*p < e) {
        const char *b = *p;
        const char *end = static_cast<const char *>(memchr(b, ',', static_cast<size_t>(e - b)));
        if (end == nullptr)
            end = e;
        const char *tb = b, *te = end;
        http_trim_blanks(&tb, &te);
        // Nothing between commas: for "a, ,b" the second round trims " " to nothing and steps on
        // to "b".
        if (tb == te) {
            *p = end < e ? end + 1 : e;
            continue;
        }
        // Returns before *p moves, so a caller can still see the element that was refused.
        if (!http_is_token(tb, te))
            return -1;
        *p = end < e ? end + 1 : e;
        *ib = tb;
        *ie = te;
        return 1;
    }
    return 0;
}
