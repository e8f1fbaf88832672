/* Search functions over the category service's answer markup: plain forward scans for
 * elements and attributes, no general parser (values are taken exactly as they stand). */
#include "urlrating/category/trzl.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace trzl {

namespace {

// Finds elements, their content and their attributes by scanning zero-terminated text, without
// building a tree or changing the text. findtag and findnamedtag return a pointer just past the
// '<' and move the caller's cursor on, so calling them in a loop walks the elements. That pointer
// is what the attribute functions take; they go through attrsearch, and valueend bounds the
// strings they copy. Returned pointers point into the caller's text and live only as long as it
// does.
bool isletter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isdigitc(char c) { return c >= '0' && c <= '9'; }
bool isalnumc(char c) { return isletter(c) || isdigitc(c); }
bool ishex(char c) {
    return isdigitc(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

/* End of a text value: the first double quote, or the end of the text. */
const char *valueend(const char *v) {
    const char *q = strchr(v, '"');
    return q ? q : v + strlen(v);
}

/* Finds "<name>=" inside the element (up to its first '>'); returns the value position. */
const char *attrsearch(const char *element, const char *name, size_t n) {
    if (!element || !name || n == 0) return nullptr;
    const char *close = strchr(element, '>');
    const char *end = close ? close : element + strlen(element);
    // Stopping at p + n < end keeps both the compared name and p[n] in front of the '>'. For
    // i="12" the result points at the 1.
    for (const char *p = element; p + n < end; p++) { /* '=' inside the element */
        if (memcmp(p, name, n) == 0 && p[n] == '=') {
            const char *v = p + n + 1;
            return *v ? v + 1 : v; /* skip the opening quote, whatever it is */
        }
    }
    return nullptr;
}

}  // namespace

const char *findtag(const char **cursor, char letter) {
    if (!cursor || !*cursor) return nullptr;
    const char *p = *cursor;
    while ((p = strchr(p, '<')) != nullptr) {
        char c = p[1];
        // The test of c matters for letter 0: a '<' at the very end of the text would otherwise
        // match, and p[2] would lie past the terminator. With 'g', "<g i=" matches, while "<go>"
        // and "<g/>" do not.
        if (c == letter && c && !isalnumc(p[2]) && p[2] != '/') {
            *cursor = strchr(p + 2, '>');
            return p + 1;
        }
        p++;
    }
    return nullptr;
}

// Unlike findtag, this moves the cursor for every '<' it looks at, rejected ones included. An
// element without '>' sets it to null, so the next call finds nothing.
const char *findnamedtag(const char **cursor, const char *name) {
    if (!cursor || !*cursor || !name) return nullptr;
    size_t n = strlen(name);
    const char *p = *cursor;
    while ((p = strchr(p, '<')) != nullptr) {
        const char *close = strchr(p, '>');
        *cursor = close;
        const char *start = p + 1;
        bool skip = false;
        // When the '>' comes too early for the name to fit, the comparison is not needed. Without
        // a '>', strncmp stops at the end of the text.
        if (close && (size_t)(close - start) < n) skip = true;
        else if (strncmp(start, name, n) != 0) skip = true;
        else if (isalnumc(start[n])) skip = true;
        if (!skip) return start;
        p++;
    }
    return nullptr;
}

const char *tagcontent(const char *text, const char *name, int *len_out) {
    if (!text || !name) return nullptr;
    size_t n = strlen(name);
    // With 28 characters the closing tag takes 31 plus the terminator, which fits close; the
    // opening tag takes 30 plus one in open.
    if (n < 1 || n > 28) return nullptr;
    char open[32], close[33];
    snprintf(open, sizeof open, "<%s>", name);
    snprintf(close, sizeof close, "</%s>", name);
    const char *o = strstr(text, open);
    if (!o) return nullptr;
    // Steps over the name and its two brackets. In "<id>42</id>" the content starts at the 4 and
    // the length is 2.
    const char *content = o + n + 2;
    const char *c = strstr(content, close);
    if (!c) return nullptr;
    if (len_out) *len_out = (int)(c - content);
    return content;
}

// Content that is too long is cut: "abcdef" with size 4 gives "abc" and returns 3. A missing
// element and an empty one both return 0, but only the empty one writes to buf.
int copytagcontent(const char *text, const char *name, char *buf, int size) {
    if (!buf || size <= 0) return 0;
    int len = 0;
    const char *content = tagcontent(text, name, &len);
    if (!content) return 0;
    if (len > size - 1) len = size - 1;
    memcpy(buf, content, (size_t)len);
    buf[len] = 0;
    return len;
}

const char *findattr(const char *element, char letter) {
    char name[2] = {letter, 0};
    return attrsearch(element, name, 1);
}

const char *findnamedattr(const char *element, const char *name) {
    if (!name || strlen(name) > 30) return nullptr;
    return attrsearch(element, name, strlen(name));
}

int attrlong(const char *element, char letter, long *out) {
    const char *v = findattr(element, letter);
    if (!v) return 0;
    if (out) {
        // strtol may set errno on overflow; the caller's value is put back. A value without digits
        // gives 0 and still counts as found.
        int saved = errno;
        *out = strtol(v, nullptr, 10);
        errno = saved;
    }
    return 1;
}

// Returns the length including the terminator, so "abc" gives 4. An empty value or one that does
// not fit returns 0 and leaves buf untouched; nothing is cut.
int attrstring(const char *element, char letter, char *buf, int size) {
    const char *v = findattr(element, letter);
    if (!v || !buf) return 0;
    size_t len = (size_t)(valueend(v) - v);
    if (len == 0 || (long)len >= size) return 0;
    memcpy(buf, v, len);
    buf[len] = 0;
    return (int)len + 1;
}

// Here an empty value is accepted, and success is 1 instead of a length.
int namedattrstring(const char *element, const char *name, char *buf, int size) {
    const char *v = findnamedattr(element, name);
    if (!v || !buf) return 0;
    size_t len = (size_t)(valueend(v) - v);
    if ((long)len >= size) return 0;
    memcpy(buf, v, len);
    buf[len] = 0;
    return 1;
}

int hexdigit(char c) {
    if (isdigitc(c)) return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

int hexbyte(char a, char b) { return (16 * hexdigit(a) + hexdigit(b)) % 256; }

// Fills from the end of the array, the order sethex prints: "01020304" with count 4 puts 1 in
// bytes[3] and 4 in bytes[0]. A short value leaves the lower bytes as they were, and the result
// tells how many were written.
int attrhex(const char *element, char letter, unsigned char *bytes, int count) {
    const char *v = findattr(element, letter);
    if (!v || !bytes) return 0;
    int n = 0;
    while (n < count && ishex(v[0])) {
        if (!v[1]) { /* pair cut off by the end of the text */
            bytes[count - 1 - n] = (unsigned char)hexbyte(v[0], '0');
            n++;
            break;
        }
        bytes[count - 1 - n] = (unsigned char)hexbyte(v[0], v[1]);
        n++;
        v += 2;
    }
    return n;
}

}  // namespace trzl
