/* Small helpers: number parsing, quoting, outside text for text outputs, guarded copies, socket paths, exclusive files, text wrapping. */
#include "support/ksutil.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "support/ks_utf8.h"
#include "support/ksutil_pid.h"

// Turns loosely trusted input into forms that other code can use: option text into bounded
// numbers, foreign text into printable or quoted strings, and names into paths and newly created
// files. The helpers are mostly independent, but the two text converters share the UTF-8 decoder,
// and the checked copy functions share one refusal routine for tiny buffers. Newly built strings
// come from malloc and belong to the caller, except the quoted string, which stays owned by the
// calling thread and lasts until its next quoting call. Failure is reported as a null pointer or
// -1, and errno is set on purpose only in some of these cases.
char *ksutil_mkdtemp(char *template_path)
{
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be writable, and the
    // pointer returned on success is that same buffer, not a new allocation.
    if (template_path == nullptr)
        return nullptr;
    /* mkdtemp picks the name and creates the directory (mode 0700) in one step, so no
     * other process can take the name in between. */
    return mkdtemp(template_path);
}

/* ---- number parsing ---- */

static bool is_blank_text(const char *p)
{
    // An empty string counts as blank, because the loop then finds nothing to object to.
    for (; *p != '\0'; p++) {
        if (!isspace(static_cast<unsigned char>(*p)))
            return false;
    }
    return true;
}

// Reads option codes until a 0, then trims and lowercases the text, tries the words, then strtoll
// with an optional unit, and last checks the range. Returns 0 on success and -1 on failure; *value
// is written only on success.
int ksutil_parse_number(const char *text, int64_t *value, int option, ...)
{
    bool words = false, units = false, zero_ok = false, has_min = false, has_max = false;
    int64_t base = 10, min = 0, max = 0;
    char **rest_out = nullptr;
    const char *fallback = nullptr;
    unsigned *flags_out = nullptr;

    va_list ap;
    va_start(ap, option);
    // Each code is followed directly by its value, if it takes one. The values are fetched by
    // exact type, so base, min and max must be passed as int64_t; a plain int literal there would
    // be read wrongly. The list must end with an int 0.
    for (int opt = option; opt != 0; opt = va_arg(ap, int)) {
        switch (opt) {
        case KSUTIL_PN_BOOL:
            words = true;
            break;
        case KSUTIL_PN_BASE:
            base = va_arg(ap, int64_t);
            break;
        case KSUTIL_PN_MIN:
            min = va_arg(ap, int64_t);
            has_min = true;
            break;
        case KSUTIL_PN_MAX:
            max = va_arg(ap, int64_t);
            has_max = true;
            break;
        case KSUTIL_PN_ZERO_OK:
            zero_ok = true;
            break;
        case KSUTIL_PN_UNITS:
            units = true;
            break;
        case KSUTIL_PN_REST:
            rest_out = va_arg(ap, char **);
            break;
        case KSUTIL_PN_DEFAULT:
            fallback = va_arg(ap, const char *);
            break;
        case KSUTIL_PN_FLAGS:
            flags_out = va_arg(ap, unsigned *);
            break;
        default:
            /* The values behind an unknown code cannot be skipped. */
            va_end(ap);
            // This return comes before the outputs are set up, so neither the flags nor the rest
            // pointer has been written.
            errno = EINVAL;
            return -1;
        }
    }
    va_end(ap);

    unsigned flags = 0;
    // Cleared before the first exit below, so that the caller can free the pointer whatever the
    // result.
    if (rest_out != nullptr)
        *rest_out = nullptr;
    // Captures flags by reference, so every exit through it reports the bits gathered up to that
    // moment, on failure as well as on success.
    auto finish = [&](int rc) {
        if (flags_out != nullptr)
            *flags_out = flags;
        return rc;
    };
    // Base 0 is let through: strtoll then takes the base from the prefix, so "0x10" gives 16 and
    // "010" gives 8.
    if (value == nullptr || base < 0 || base == 1 || base > 36)
        return finish(-1);
    if (text == nullptr || text[0] == '\0') {
        // Only null or empty text selects the fallback. Text made of blanks alone does not; it is
        // trimmed to nothing later and fails because strtoll finds no digits.
        if (fallback == nullptr)
            return finish(-1);
        text = fallback;
        flags |= KSUTIL_PNF_DEFAULT;
    }

    std::string s;
    try {
        s = text;
    } catch (const std::bad_alloc &) {
        return finish(-1);
    }
    size_t b = 0, e = s.size();
    while (b < e && isspace(static_cast<unsigned char>(s[b])))
        b++;
    while (e > b && isspace(static_cast<unsigned char>(s[e - 1])))
        e--;
    // Trimming and lowercasing happen on a copy, so words and units match in any case. The rest
    // handed back to the caller is cut from this copy and is therefore lowercase too.
    s = s.substr(b, e - b);
    for (char &c : s)
        c = char(tolower(static_cast<unsigned char>(c)));

    int64_t v = 0;
    const char *rest = "";
    bool matched_word = false;
    if (words) {
        static const char *const yes[] = {"yes", "y", "on", "true"};
        static const char *const no[] = {"no", "n", "off", "false"};
        for (const char *w : yes) {
            if (s == w) {
                v = 1;
                matched_word = true;
            }
        }
        for (const char *w : no) {
            if (s == w) {
                v = 0;
                matched_word = true;
            }
        }
        if (matched_word)
            flags |= KSUTIL_PNF_WORD;
    }
    if (!matched_word) {
        const char *start = s.c_str();
        char *end = nullptr;
        // strtoll reports overflow only through errno and its clamped result, so an older ERANGE
        // must be cleared first or a good number would be refused.
        errno = 0;
        long long parsed = strtoll(start, &end, int(base));
        if (end == start)
            return finish(-1);
        if (errno == ERANGE) {
            flags |= KSUTIL_PNF_OVERFLOW;
            return finish(-1);
        }
        v = parsed;
        rest = end;
        if (units) {
            const char *u = rest;
            while (*u == ' ' || *u == '\t')
                u++;
            // The shift is the power of two for the unit: "4k" gives 4 * 1024 = 4096 and "2 MB"
            // gives 2 * 1048576 = 2097152. Without a unit letter the shift stays 0 and rest still
            // points right behind the digits.
            int shift = *u == 'k' ? 10 : *u == 'm' ? 20 : *u == 'g' ? 30 : 0;
            if (shift != 0) {
                u++;
                // The longest spelling is tested first; otherwise "kbytes" would match "byte" and
                // leave an "s" as unparsed rest.
                if (strncmp(u, "bytes", 5) == 0)
                    u += 5;
                else if (strncmp(u, "byte", 4) == 0)
                    u += 4;
                else if (*u == 'b')
                    u++;
                // A checked multiplication instead of a shift also handles negative numbers and
                // catches products beyond 64 bits.
                if (__builtin_mul_overflow(v, int64_t(1) << shift, &v)) {
                    flags |= KSUTIL_PNF_OVERFLOW;
                    return finish(-1);
                }
                rest = u;
            }
        }
        while (isspace(static_cast<unsigned char>(*rest)))
            rest++;
    }
    if (*rest != '\0' && !is_blank_text(rest)) {
        // Trailing text is an error unless the caller asked for it. With KSUTIL_PN_REST, "10
        // apples" gives 10 and the rest "apples", a malloc'd copy that the caller frees.
        if (rest_out == nullptr)
            return finish(-1);
        *rest_out = strdup(rest);
        if (*rest_out == nullptr)
            return finish(-1);
    }

    // An accepted zero skips the range check altogether: with a minimum of 5, "0" succeeds and
    // sets only the zero flag here, while "3" fails as below the minimum.
    if (zero_ok && v == 0) {
        flags |= KSUTIL_PNF_ZERO;
    } else {
        if (has_min && v == min)
            flags |= KSUTIL_PNF_AT_MIN;
        if (has_max && v == max)
            flags |= KSUTIL_PNF_AT_MAX;
        if ((has_min && v < min) || (has_max && v > max)) {
            flags |= (has_min && v < min) ? KSUTIL_PNF_BELOW_MIN : KSUTIL_PNF_ABOVE_MAX;
            // A range failure takes back the rest already copied, so the caller gets null instead
            // of a string it might not free.
            if (rest_out != nullptr) {
                free(*rest_out);
                *rest_out = nullptr;
            }
            return finish(-1);
        }
    }
    // The limits were applied to the number as written; only now is it reduced to 0 or 1. "7"
    // becomes 1, but with a maximum of 1 it has already failed.
    if (words)
        v = v != 0;
    *value = v;
    return finish(0);
}

// Takes the address of the pointer so that it can be set to null after the free; a second call
// then does nothing.
void ksutil_free_ptr(void **pointer)
{
    if (pointer == nullptr)
        return;
    free(*pointer);
    *pointer = nullptr;
}

/* ---- quoting ---- */

/* Windows-1252 characters of the bytes 0x80 to 0x9F; 0 where it has none. */
static const unsigned short cp1252_high[32] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};

/* ---- outside text for text outputs ---- */

/* How a character set is read: as UTF-8, or through iconv. */
enum class TextCharset { utf8, other };

static TextCharset charset_kind(const char *charset)
{
    if (charset == nullptr)
        return TextCharset::utf8;
    /* Names compared without case, "-" and "_": "UTF-8" and "utf8", "ANSI_X3.4-1968"
     * (the C locale's) and "US-ASCII". ASCII is read as UTF-8: in the C locale the
     * catalogue's texts are ASCII, so UTF-8 names from outside keep the file UTF-8 and
     * stay readable, as they were written before any cleaning. */
    std::string name;
    for (const char *p = charset; *p != '\0'; p++)
        if (*p != '-' && *p != '_')
            name += static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    if (name == "UTF8")
        return TextCharset::utf8;
    if (name == "ANSIX3.41968" || name == "ASCII" || name == "USASCII" || name == "646")
        return TextCharset::utf8;
    return TextCharset::other;
}

/* Reads characters of another character set one at a time through iconv. */
class CharsetReader {
public:
    // Keeps only the pointer to the charset name, so the name must outlive the reader. The
    // converter is opened at the first read, and text that needs no conversion never pays for it.
    explicit CharsetReader(const char *charset) : charset_(charset) {}
    ~CharsetReader()
    {
        // The value -1 marks both "never opened" and "open failed"; in neither case is there a
        // descriptor to close.
        if (cd_ != reinterpret_cast<iconv_t>(-1))
            iconv_close(cd_);
    }
    CharsetReader(const CharsetReader &) = delete;
    CharsetReader &operator=(const CharsetReader &) = delete;

    /* The length of the character at p (at most left bytes) and its code point, or 0
     * when p starts no valid character (also when the set cannot be read at all). */
    size_t read(const unsigned char *p, size_t left, uint32_t *cp)
    {
        if (!opened_) {
            // Set before the attempt, so a charset that iconv does not know is tried once and not
            // again for every byte.
            opened_ = true;
            cd_ = iconv_open("UTF-32LE", charset_);
        }
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            return 0;
        /* The shortest input that converts is one character. */
        for (size_t len = 1; len <= left && len <= 16; len++) {
            // Returns the converter to its initial state, because each try starts again at p and
            // must not be affected by the shorter try before it.
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
            char *in = const_cast<char *>(reinterpret_cast<const char *>(p));
            size_t in_left = len;
            unsigned char buf[64];
            char *out = reinterpret_cast<char *>(buf);
            size_t out_left = sizeof buf;
            size_t rc = iconv(cd_, &in, &in_left, &out, &out_left);
            // EINVAL from iconv means the input ends inside a character, so one more byte is
            // tried. For a two-byte character, length 1 ends here and length 2 converts. Any other
            // error means the bytes are invalid.
            if (rc == static_cast<size_t>(-1) && errno == EINVAL)
                continue;
            if (rc == static_cast<size_t>(-1) || in_left != 0)
                return 0;
            /* A shift sequence alone yields no character: it is no control. */
            *cp = 0x20;
            // UTF-32LE stores the low byte first and writes no byte order mark: the bytes AC 20 00
            // 00 become 0x20AC. If the input yields several code points, only the first is
            // reported.
            if (sizeof buf - out_left >= 4)
                *cp = buf[0] | static_cast<uint32_t>(buf[1]) << 8 |
                      static_cast<uint32_t>(buf[2]) << 16 | static_cast<uint32_t>(buf[3]) << 24;
            return len;
        }
        return 0;
    }

private:
    const char *charset_;
    bool opened_ = false;
    iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
};

static void append_hex(std::string &out, unsigned char c)
{
    static const char hex[] = "0123456789abcdef";
    out += '\\';
    out += 'x';
    out += hex[c >> 4];
    out += hex[c & 0x0f];
}

// Makes text fit for one line of output: line breaks become blanks, other control characters and
// undecodable bytes become \x escapes, and valid characters keep their original bytes in their own
// charset. Null text counts as empty. The caller frees the result.
char *ksutil_clean_text(const char *text, const char *charset)
{
    if (text == nullptr)
        text = "";
    /* Printable ASCII alone, the usual case, is taken as it is. */
    const char *q = text;
    // Bytes from 0x80 up stop this scan whether char is signed or not: they are either negative or
    // above 0x7e. The terminator stops it as well.
    while (*q >= 0x20 && *q < 0x7f)
        q++;
    if (*q == '\0')
        return strdup(text);
    TextCharset kind = charset_kind(charset);
    CharsetReader reader(charset);
    std::string out;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    size_t n = strlen(text);
    try {
        out.reserve(n);
        for (size_t i = 0; i < n;) {
            unsigned char c = p[i];
            if (c == '\n' || c == '\r') {
                out += ' ';
                i++;
                continue;
            }
            // Bytes below 0x80 are judged as ASCII whatever the charset; only a higher byte is
            // given to a decoder. ESC, for example, comes out as the four characters \x1b.
            if (c < 0x80) {
                if (c < 0x20 || c == 0x7f)
                    append_hex(out, c);
                else
                    out += static_cast<char>(c);
                i++;
                continue;
            }
            uint32_t cp = 0;
            size_t len = kind == TextCharset::utf8 ? ks_utf8_sequence(p + i, n - i, &cp)
                                                   : reader.read(p + i, n - i, &cp);
            /* A byte that starts no character goes alone; a C1 control (CSI, NEL) and
             * the Unicode line and paragraph separators, which end a line for many
             * readers, go with all of their bytes. */
            bool shown = len > 0 && !(cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) ||
                                      cp == 0x2028 || cp == 0x2029);
            if (len == 0)
                len = 1;
            // A character is copied or escaped as a whole. In UTF-8, NEL is the two bytes C2 85
            // and becomes \xc2\x85, so no half of a sequence is left in the output.
            for (size_t k = 0; k < len; k++) {
                if (shown)
                    out += static_cast<char>(p[i + k]);
                else
                    append_hex(out, p[i + k]);
            }
            i += len;
        }
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    return strdup(out.c_str());
}

static bool plain_char(unsigned char c)
{
    // strchr also finds the terminator of its string, so a zero byte has to be ruled out first.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != '\0' && strchr("/ -+.,:_", c) != nullptr);
}

// Wraps text in single quotes and writes every character outside a small plain set as an escape,
// including the quote and the backslash themselves. Returns null when memory runs out.
const char *ksutil_shell_quote(const char *text)
{
    static thread_local char *last = nullptr;
    // Frees this thread's previous result, so callers must not free what they get, must copy it to
    // keep it past the next call, and must not pass an earlier result as text.
    free(last);
    last = nullptr;
    if (text == nullptr)
        text = "";
    size_t n = strlen(text);
    /* Worst case per byte: "\u10FFFF" (8 characters). */
    char *out = static_cast<char *>(malloc(n * 8 + 3));
    if (out == nullptr)
        return nullptr;
    bool unicode = ksutil_piddir_unicode() != 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    char *o = out;
    *o++ = '\'';
    for (size_t i = 0; i < n;) {
        unsigned char c = p[i];
        if (plain_char(c)) {
            *o++ = char(c);
            i++;
            continue;
        }
        if (!unicode) {
            o += sprintf(o, "\\x%02X", c);
            i++;
            continue;
        }
        uint32_t cp = c;
        size_t len = c >= 0x80 ? ks_utf8_sequence(p + i, n - i, &cp) : 1;
        if (len == 0) {
            len = 1;
            cp = c >= 0xA0 ? c : cp1252_high[c - 0x80];
        }
        if (cp == 0)
            *o++ = '?';
        else
            o += sprintf(o, "\\u%04lX", static_cast<unsigned long>(cp));
        i += len;
    }
    *o++ = '\'';
    *o = '\0';
    last = out;
    return out;
}

/* ---- allocation, paths, files ---- */

void *ksutil_calloc(size_t size)
{
    // A request for 0 bytes still allocates one, so a null result can only mean that memory ran
    // out.
    void *p = calloc(1, size > 0 ? size : 1);
    if (p == nullptr)
        ks_fputs(KSUTIL_OUT_OF_MEMORY, ks_stderr);
    return p;
}

char *ksutil_socket_path(int flag, const char *directory, const char *name)
{
    // Requiring a leading slash also rejects an empty directory, which keeps the index dlen - 1
    // below valid.
    if (directory == nullptr || name == nullptr || directory[0] != '/')
        return nullptr;
    size_t dlen = strlen(directory);
    const char *slash = directory[dlen - 1] == '/' ? "" : "/";
    unsigned long uid = (unsigned long)getuid();
    char *path = nullptr;
    // For directory "/tmp", name "x" and user id 1000 the result without flag is "/tmp/.x_1000.0";
    // flag adds a fixed word and an underscore before the name. The user id keeps the paths of
    // different users apart.
    int rc = flag ? asprintf(&path, "%s%s.%s_%s_%lu.0", directory, slash, "quellor", name, uid)
                  : asprintf(&path, "%s%s.%s_%lu.0", directory, slash, name, uid);
    if (rc < 0)
        return nullptr;
    // At most 107 characters pass, so that the path and its terminator fit in 108 bytes, the size
    // of sun_path in a Linux socket address.
    if (strlen(path) >= 108) {
        free(path);
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return path;
}

ks_stream *ksutil_fopen_excl(const char *path, const char *mode, mode_t permissions)
{
    // Accepts exactly "w", "a", "wb" and "ab"; a mode with "+" or any further letter fails with
    // EINVAL.
    if (path == nullptr || mode == nullptr || (mode[0] != 'w' && mode[0] != 'a') ||
        (mode[1] != '\0' && !(mode[1] == 'b' && mode[2] == '\0'))) {
        errno = EINVAL;
        return nullptr;
    }
    // With permissions 0 the file is requested as 0666 and no later fchmod changes that.
    ks_stream *stream = ks_fopen_flags(path, mode, O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                       permissions != 0 ? permissions : 0666);
    if (stream == nullptr)
        return nullptr;
    /* Explicit permissions are set on the descriptor, whatever the umask. */
    if (permissions != 0 && fchmod(ks_fileno(stream), permissions) != 0) {
        // Saved because unlink and the close may overwrite errno, and the caller should see why
        // fchmod failed. The new file is removed, so none stays behind with the wrong permissions.
        int err = errno;
        unlink(path);
        ks_fclose(stream);
        errno = err;
        return nullptr;
    }
    if (mode[0] == 'a')
        ks_fseek(stream, 0, SEEK_END);
    return stream;
}

/* ---- guarded copies ---- */

/* The guarded copies refuse a buffer under five bytes: they print the warning with the
 * text, leave an empty string and return -1. */
static int refuse_small_buffer(const char *head, const char *text, const char *tail,
                               char *buffer, size_t size)
{
    ks_fputs(head, ks_stdout);
    if (text != nullptr && text[0] != '\0')
        ks_fputs(text, ks_stdout);
    ks_fputs(tail, ks_stdout);
    // A buffer of one to four bytes can still hold a terminator; a null or zero-sized one is not
    // touched.
    if (buffer != nullptr && size > 0)
        buffer[0] = '\0';
    return -1;
}

// Appends as much of text as fits and fills the remainder with zeros, so the result is terminated.
// Cutting the text short is not an error: the return value is still 0.
int ksutil_strcat_checked(int check, char *buffer, size_t size, const char *text)
{
    if (text == nullptr)
        text = "";
    if (check && size < 5)
        return refuse_small_buffer("WARNING: strcat wrong size!!!  (", text, ")\n", buffer, size);
    if (buffer == nullptr || size == 0)
        return 0;
    size_t cur = strnlen(buffer, size);
    // A buffer with no terminator within size is treated as full: its last byte is given up for
    // the terminator and nothing is appended.
    if (cur == size)
        cur = size - 1;
    size_t add = strlen(text);
    // One byte is kept back for the terminator. With size 10 and "abcdef" in the buffer, at most
    // 10 - 1 - 6 = 3 characters are added.
    if (add > size - 1 - cur)
        add = size - 1 - cur;
    memcpy(buffer + cur, text, add);
    memset(buffer + cur + add, 0, size - cur - add);
    return 0;
}

int ksutil_snprintf_checked(int check, char *buffer, size_t size, const char *format, ...)
{
    if (format == nullptr)
        format = "";
    if (check && size < 5) {
        char *text = nullptr;
        va_list ap;
        va_start(ap, format);
        // After a failed vasprintf the pointer has no defined value, so it is set to null for the
        // warning and the free below.
        if (vasprintf(&text, format, ap) < 0)
            text = nullptr;
        va_end(ap);
        refuse_small_buffer("WARNING: sprintf wrong size!!!  (", text, ")", buffer, size);
        free(text);
        return -1;
    }
    if (buffer == nullptr || size == 0)
        return 0;
    // The buffer is cleared before the arguments are read, so none of them may point into it.
    memset(buffer, 0, size);
    va_list ap;
    va_start(ap, format);
    vsnprintf(buffer, size, format, ap);
    va_end(ap);
    return 0;
}

int ksutil_strcpy_checked(int check, char *buffer, size_t size, const char *text)
{
    if (text == nullptr)
        text = "";
    if (check && size < 5)
        return refuse_small_buffer("WARNING: strcpy wrong size!!!  (", text, ")\n", buffer, size);
    if (buffer == nullptr || size == 0)
        return 0;
    // Clearing comes before copying, so text must not overlap the buffer. At most size - 1
    // characters follow, and the last zero remains as terminator.
    memset(buffer, 0, size);
    size_t n = strnlen(text, size - 1);
    memcpy(buffer, text, n);
    return 0;
}

/* ---- text ---- */

static std::string wrap(int width, const char *in)
{
    std::string text;
    for (const char *p = in; *p != '\0'; p++) {
        // Backslash-n and backslash-s as two typed characters become a newline and a blank; the
        // extra p++ skips the letter. Any other backslash is kept as it is.
        if (p[0] == '\\' && p[1] == 'n') {
            text += '\n';
            p++;
        } else if (p[0] == '\\' && p[1] == 's') {
            text += ' ';
            p++;
        } else {
            text += *p;
        }
    }
    // Blanks and newlines at the end go first, so the result does not end in empty lines.
    while (!text.empty() && isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();

    std::vector<std::string> lines;
    size_t from = 0;
    for (;;) {
        size_t nl = text.find('\n', from);
        std::string line = text.substr(from, nl == std::string::npos ? nl : nl - from);
        size_t lead = line.find_first_not_of(" \t");
        line.erase(0, lead == std::string::npos ? line.size() : lead);
        // A width of 0 or less turns off the breaking; escapes, line splitting and the removal of
        // leading blanks still apply.
        while (width > 0 && line.size() > size_t(width)) {
            /* Break at the last blank that keeps the line within width, else at the
             * first blank behind it; a word longer than width stays whole. */
            size_t cut = line.rfind(' ', size_t(width));
            // The search starts at index width, not width - 1, because a blank there leaves
            // exactly width characters before it. With width 10, "alpha beta gamma" breaks at
            // index 10 into "alpha beta" and "gamma".
            if (cut == std::string::npos || cut == 0)
                cut = line.find(' ', size_t(width));
            if (cut == std::string::npos)
                break;
            size_t keep = line.find_last_not_of(' ', cut);
            lines.push_back(line.substr(0, keep == std::string::npos ? 0 : keep + 1));
            size_t next = line.find_first_not_of(" \t", cut);
            line = next == std::string::npos ? std::string() : line.substr(next);
        }
        lines.push_back(line);
        if (nl == std::string::npos)
            break;
        from = nl + 1;
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); i++) {
        if (i > 0)
            out += '\n';
        out += lines[i];
    }
    return out;
}

// Replaces *text with its wrapped form. *text must come from malloc, since it is freed here; on
// failure it is left unchanged and still valid.
int ksutil_wrap_text(int width, char **text)
{
    if (text == nullptr || *text == nullptr)
        return -1;
    char *copy;
    try {
        copy = strdup(wrap(width, *text).c_str());
    } catch (const std::bad_alloc &) {
        copy = nullptr;
    }
    if (copy == nullptr)
        return -1;
    free(*text);
    *text = copy;
    return 0;
}

// Joins strings up to the first null pointer, which must end the list. The arguments are walked
// twice, once to add up the lengths and once to copy, so each pass needs its own va_start. A null
// first argument gives an empty string, and the caller frees the result.
char *ksutil_concat(const char *text, ...)
{
    size_t total = 1;
    va_list ap;
    va_start(ap, text);
    for (const char *t = text; t != nullptr; t = va_arg(ap, const char *))
        total += strlen(t);
    va_end(ap);
    char *out = static_cast<char *>(malloc(total));
    if (out == nullptr)
        return nullptr;
    char *o = out;
    va_start(ap, text);
    for (const char *t = text; t != nullptr; t = va_arg(ap, const char *))
        o = static_cast<char *>(mempcpy(o, t, strlen(t)));
    va_end(ap);
    *o = '\0';
    return out;
}
