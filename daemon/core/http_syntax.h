/* The small pieces of HTTP's grammar that HTTP and ICAP read alike: token characters, blanks, control bytes, tokens and token lists. */
#ifndef DAEMON_CORE_HTTP_SYNTAX_H
#define DAEMON_CORE_HTTP_SYNTAX_H

/* The byte classes are inline: the head rebuild asks them about every byte of every
 * head. Each takes a byte as int; a char that is signed gives the same answer. */

/* 1 when c is a token character (field names, methods, chunk extension names), else 0. */
inline int http_is_tchar(int c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return 1;
    return c == '!' || (c >= '#' && c <= '\'') || c == '*' || c == '+' || c == '-' || c == '.' ||
           c == '^' || c == '_' || c == '`' || c == '|' || c == '~';
}

/* 1 when c is a blank (SP or HTAB), else 0. */
inline int http_is_blank(int c)
{
    return c == ' ' || c == '\t';
}

/* 1 when c is a control byte (below 0x20, HTAB included, or DEL), else 0. */
inline int http_is_ctl(int c)
{
    return (c >= 0 && c < 0x20) || c == 0x7f;
}

/* 1 when [b, e) is a token (one or more token characters), else 0. */
int http_is_token(const char *b, const char *e);

/* p past the blanks at it; stops at the zero byte. */
const char *http_skip_blanks(const char *p);

/* p past the token characters at it (p itself when there are none); stops at the zero
 * byte. */
const char *http_skip_token(const char *p);

/* Narrows [*b, *e) to leave out the blanks around it. */
void http_trim_blanks(const char **b, const char **e);

/* The next element of a comma-separated list of tokens [*p, e) (RFC 9110 section
 * 5.6.1): empty elements are skipped, blanks around an element are left out. Returns 1
 * with the element in [*ib, *ie) and *p past it, 0 when the list has no more, -1 when
 * the element is not a token (*p then left at it). */
int http_list_next(const char **p, const char *e, const char **ib, const char **ie);

#endif
