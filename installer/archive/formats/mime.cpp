/* MIME messages: a tolerant header parser of our own for real-world and damaged mail, the
 * part listing and the part decoders. */
#include "installer/archive/formats/mime.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "installer/archive/archive_util.h"
#include "installer/archive/formats/textenc.h"

namespace {

// Finds, lists and decodes the parts of a MIME message. mimeList tests the start with
// looksLikeMessage; mimeListOne then parses a header block with parseHeader, keeps the outer
// boundary in scan->buffer3 and turns a part into an entry with offset, size and method. The file
// position carries the listing from call to call, scan->word0 counts the entries and scan->word4
// marks the end. mimeExtract parses the outer boundary again into its own state, seeks to the
// entry and chooses a decoder by entry->method. Both halves rely on mimeBoundaryLine to recognise
// a boundary line.
const size_t kMaxBoundary = 5120;
// Stands in packedSize for a length that is not known. copyPart treats it like 0 and looks for the
// boundary line instead.
const uint32_t kNoSize = 0xFFFFFFFFu;

// The listing stores these values in entry->method and the switch in mimeExtract reads them back,
// so the two must stay in step.
enum { METHOD_NONE = 0, METHOD_BASE64 = 1, METHOD_UUE = 2, METHOD_QP = 3 };
/* ArchiveEntry::method of the entry that stands for a multipart message without any
 * boundary line: its parts were cut off (or never delimited) */
const uint32_t kMethodDamaged = 0x100;

// State of an open archive between extractions. boundary is filled once, when prepared is still 0,
// and stays empty for a message that is not multipart; the decoders then take no line for a
// boundary.
struct MimeState {
    ArchiveCommonState common;
    int lastResult;
    int prepared;
    char boundary[kMaxBoundary + 1];
};

/* The fields of one parsed header block. */
struct MimeFields {
    std::string boundary, contentType, transferEncoding, location, disposition, name, filename;
    // The flags tell a field that is absent from one that is present but empty, which the strings
    // alone cannot show.
    bool hasType = false, hasEncoding = false, hasDisposition = false, hasName = false,
         hasFilename = false, hasLocation = false, hasBoundary = false;
};

bool startsNoCase(const char *text, size_t length, const char *word)
{
    size_t n = strlen(word);
    return length >= n && strncasecmp(text, word, n) == 0;
}

bool isBreak(char c) { return c == '\r' || c == '\n'; }

/* ---- the mail-header test ---- */

int looksLikeMessage(void *file, const ArchiveFileOps *fops)
{
    // Scores the header lines at the file's position and accepts the text once the score passes 2.
    // One "Content-Type: " is enough with its 3 points, as are "From: ", "Subject: " and "Date: "
    // with 1 each. The file is left somewhere behind the lines read, so callers have to seek
    // afterwards.
    uint32_t start = FIO_ftell(file, fops);
    if (start == 0xFFFFFFFFu)
        return 0;
    char buf[2048];
    size_t n = FIO_fread(buf, 1, sizeof buf, file, fops);
    size_t i = 0;
    while (i < n && (buf[i] == '\r' || buf[i] == '\n' || buf[i] == '\t'))
        i++;
    if (i == n)
        return 0;
    uint64_t windowPos = start;
    int score = 0;
    bool from = false, type = false, lang = false, uri = false, header = false, value = false,
         section = false, body = false, rcs = false, structure = false;
    for (;;) {
        const char *p = buf + i;
        size_t left = n - i;
        struct Keyword {
            const char *text;
            int add;
        };
        static const Keyword kPlain[] = {{"Date: ", 1},         {"To: ", 1},
                                         {"Subject: ", 1},      {"Received: ", 1},
                                         {"Return-Path: ", 1},  {"MIME-Version: ", 2},
                                         {"Message-Id: ", 2},   {"Content-Transfer-Encoding: ", 3}};
        // "From: " scores only once, whereas the plain keywords score each time: three "Received:
        // " lines are enough by themselves.
        if (startsNoCase(p, left, "From: ")) {
            if (!from)
                score++;
            from = true;
        } else if (startsNoCase(p, left, "Content-Type: ")) {
            type = true;
            score += lang ? 1 : 3;
        } else if (startsNoCase(p, left, "Content-language: ")) {
            lang = true;
            if (type && score <= 1)
                score -= 2;
        } else if (startsNoCase(p, left, "URI: ")) {
            uri = true;
        } else if (startsNoCase(p, left, "Header: ")) {
            header = true;
        } else if (startsNoCase(p, left, "Value: ")) {
            value = true;
        } else if (startsNoCase(p, left, "Section: ")) {
            section = true;
        } else if (startsNoCase(p, left, "Body:")) {
            body = true;
        } else if (startsNoCase(p, left, "RCS file: ")) {
            rcs = true;
        } else if (startsNoCase(p, left, "STRUCTURE,")) {
            // Counts as a structure line only if nothing but digits and commas follows up to the
            // line end, as in "STRUCTURE,1,2".
            size_t k = 10;
            while (k < left && !isBreak(p[k]) &&
                   (isdigit(static_cast<unsigned char>(p[k])) || p[k] == ','))
                k++;
            if (k == left || isBreak(p[k]))
                structure = true;
        } else {
            for (const Keyword &k : kPlain)
                if (startsNoCase(p, left, k.text)) {
                    score += k.add;
                    break;
                }
        }
        size_t j = i;
        while (j < n && !isBreak(buf[j]))
            j++;
        int lf = 0, cr = 0;
        size_t k = j;
        for (; k < n && (isBreak(buf[k]) || buf[k] == '\t'); k++) {
            lf += buf[k] == '\n';
            cr += buf[k] == '\r';
        }
        // These combinations mark other kinds of text that use similar keywords. They are tested
        // before the score, so that a line which raises the score and completes a combination
        // still leads to a refusal.
        if ((uri && type) || (header && value && section) || (body && lang && type) || rcs ||
            structure)
            return 0;
        if (score > 2)
            return 1;
        // Two CRs and two LFs in a row are a blank line, the end of the header: what has not
        // scored enough by now is not a message.
        if (lf > 1 && cr > 1)
            return 0;
        // 27 is the length of "Content-Transfer-Encoding: ", the longest keyword. When fewer bytes
        // are left in a full buffer, reading starts again at this line, so that no keyword is cut
        // in two. It happens only after something has scored, and no further than 10000 bytes from
        // the start.
        if (n - k < 27 && score != 0 && n == sizeof buf) {
            windowPos += k;
            if (windowPos - start > 10000 ||
                FIO_fseek(file, static_cast<long>(windowPos), SEEK_SET, fops) != 0)
                return 0;
            n = FIO_fread(buf, 1, sizeof buf, file, fops);
            if (n == 0)
                return 0;
            i = 0;
            continue;
        }
        if (k >= n)
            return 0;
        i = k;
    }
}

/* ---- boundaries ---- */

/* Finds the next boundary line from the file's position: its code, with *lineStart set;
 * the file is left after the line and every CR and LF after it (mode 1) or at its start
 * (mode 0). 0 when there is none, the file then where it was. */
int skipToBoundary(void *file, const char *boundary, int mode, uint32_t *lineStart,
                   const ArchiveFileOps *fops)
{
    // An empty boundary would match any line that begins with two dashes, so it is refused here
    // before the search.
    if (!boundary || !boundary[0])
        return 0;
    size_t blen = strlen(boundary);
    if (blen > 32767)
        return 0;
    uint32_t origin = FIO_ftell(file, fops);
    if (origin == 0xFFFFFFFFu)
        return 0;
    static const size_t kWindow = 32768;
    char *buf = static_cast<char *>(FIO_malloc(kWindow, fops));
    if (!buf)
        return 0;
    uint64_t pos = origin;
    // The position the search starts from counts as the start of a line, whatever precedes it.
    bool lineStartAtWindow = true;
    int code = 0;
    uint64_t found = 0;
    size_t foundEnd = 0;
    for (;;) {
        if (FIO_fseek(file, static_cast<long>(pos), SEEK_SET, fops) != 0)
            break;
        size_t n = FIO_fread(buf, 1, kWindow, file, fops);
        if (n == 0)
            break;
        // A short read marks the last window. Only there can a line near the end be judged as it
        // stands, since nothing follows it.
        bool last = n < kWindow;
        size_t next = n;  /* where the next window starts */
        bool nextAtLineStart = false;
        for (size_t i = 0; i + 1 < n || (i < n && !last); i++) {
            bool atLine = i == 0 ? lineStartAtWindow : isBreak(buf[i - 1]);
            if (!atLine || buf[i] != '-')
                continue;
            // The 8 bytes leave room for the dashes around the boundary and a line break. With a
            // boundary of 20 characters, a '-' at 32750 of a full window has 18 bytes left, fewer
            // than 28, so the next window starts at that line.
            if (!last && n - i < blen + 8) {
                next = i; /* read the line again whole with the next window */
                nextAtLineStart = true;
                break;
            }
            if (i + 1 >= n || buf[i + 1] != '-')
                continue;
            // Any code other than 0 ends the search; the caller sees from it whether this was a
            // closing line.
            code = mimeBoundaryLine(buf + i, n - i, boundary);
            if (code != 0) {
                found = pos + i;
                size_t e = i;
                while (e < n && !isBreak(buf[e]))
                    e++;
                while (e < n && isBreak(buf[e]))
                    e++;
                foundEnd = e;
                break;
            }
        }
        if (code != 0) {
            if (mode == 1) {
                uint64_t end = pos + foundEnd;
                /* line breaks that run on past the window */
                FIO_fseek(file, static_cast<long>(end), SEEK_SET, fops);
                // Runs only if the line breaks reached the very end of the window. The first byte
                // that is not a break is put back, since it belongs to the next part.
                for (int c; foundEnd == n && (c = FIO_getc(file, fops)) != EOF;) {
                    if (!isBreak(static_cast<char>(c))) {
                        FIO_ungetc(c, file, fops);
                        break;
                    }
                }
            } else {
                FIO_fseek(file, static_cast<long>(found), SEEK_SET, fops);
            }
            break;
        }
        if (last)
            break;
        if (!nextAtLineStart) {
            /* go on from the last line start of this window */
            size_t ls = n;
            // Starting the next window at the last line start keeps a line that straddles two
            // windows in one piece. If the window has no line break at all, the next one starts
            // behind it and is marked as not being at a line start.
            while (ls > 0 && !isBreak(buf[ls - 1]))
                ls--;
            if (ls > 0) {
                next = ls;
                nextAtLineStart = true;
            } else {
                nextAtLineStart = false;
            }
        }
        if (next == 0)
            next = n; /* a line longer than the window */
        pos += next;
        lineStartAtWindow = nextAtLineStart;
    }
    FIO_free(buf, fops);
    if (code == 0) {
        // The file goes back to where it was, so a failed search does not disturb a caller that
        // goes on reading.
        FIO_fseek(file, static_cast<long>(origin), SEEK_SET, fops);
        return 0;
    }
    if (lineStart)
        *lineStart = static_cast<uint32_t>(found);
    return code;
}

/* ---- header blocks ---- */

/* A header line: a ':' before which no blank lies more than 14 characters in. */
bool isHeaderLine(const char *line, size_t len)
{
    if (startsNoCase(line, len, "Content-Type :"))
        return true;
    for (size_t i = 0; i < len; i++) {
        // A line that starts with the colon has no name and is no header. "a long sentence with
        // words:" fails too, because a blank lies at index 15, ahead of the colon.
        if (line[i] == ':')
            return i > 0;
        if ((line[i] == ' ' || line[i] == '\t') && i > 14)
            return false;
    }
    return false;
}

/* Drops comments of Content lines and rejoins a folded boundary parameter. */
std::string unfold(const char *text, size_t len)
{
    std::string out;
    bool commentLine = false;
    for (size_t i = 0; i < len;) {
        bool lineStart = i == 0 || isBreak(text[i - 1]);
        // Only a line that starts with something other than a blank changes the flag, so a folded
        // line keeps the state of the header it continues.
        if (lineStart && text[i] != ' ' && text[i] != '\t' && !isBreak(text[i]))
            commentLine = text[i] == '(' || text[i] == 'C' || text[i] == 'c';
        // Must come before the test for '(' and for "boundary", so that neither is acted on inside
        // quotes. An open quote ends at the line break and does not swallow the following headers.
        if (commentLine && text[i] == '"') {
            /* quoted text is copied as it is */
            size_t e = i + 1;
            while (e < len && text[e] != '"' && !isBreak(text[e]))
                e++;
            if (e < len && text[e] == '"')
                e++;
            out.append(text + i, e - i);
            i = e;
            continue;
        }
        // Comments may be nested, hence the depth: "(a (b) c)" is dropped as a whole. One that is
        // never closed drops the rest of the block.
        if (commentLine && text[i] == '(') {
            int depth = 0;
            size_t e = i;
            for (; e < len; e++) {
                if (text[e] == '(')
                    depth++;
                else if (text[e] == ')' && --depth == 0) {
                    e++;
                    break;
                }
            }
            i = e;
            continue;
        }
        if (commentLine && len - i >= 8 && strncasecmp(text + i, "boundary", 8) == 0) {
            size_t e = i + 8;
            while (e < len && text[e] != '=' && !isBreak(text[e]))
                e++;
            if (e < len && text[e] == '=') {
                out.append(text + i, e + 1 - i);
                e++;
                // Skips blanks, comments and line breaks between '=' and the value, so that a
                // value folded onto the next line directly follows the '='. A break followed by a
                // letter is the next header, and the value then stays empty.
                for (;;) {
                    while (e < len && (text[e] == ' ' || text[e] == '\t'))
                        e++;
                    if (e < len && isBreak(text[e])) {
                        size_t f = e;
                        while (f < len && isBreak(text[f]))
                            f++;
                        if (f < len && isalpha(static_cast<unsigned char>(text[f])))
                            break;
                        e = f;
                        continue;
                    }
                    if (e < len && text[e] == '(') {
                        int depth = 0;
                        for (; e < len; e++) {
                            if (text[e] == '(')
                                depth++;
                            else if (text[e] == ')' && --depth == 0) {
                                e++;
                                break;
                            }
                        }
                        continue;
                    }
                    break;
                }
                size_t v = e;
                while (v < len && text[v] != ';' && !isBreak(text[v]) && text[v] != '\0')
                    v++;
                std::string value(text + e, v - e);
                size_t c = value.find('(');
                // A '(' cuts the value only when it has no quotes, since in a quoted boundary it
                // is part of the text.
                if (c != std::string::npos && value.find('"') == std::string::npos)
                    value.erase(c);
                out += value;
                i = v;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

/* The value after a name: '=' or ':' first, quotes and blanks skipped. */
bool paramValue(const std::string &text, size_t p, std::string *value, size_t *end)
{
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t'))
        p++;
    if (p >= text.size() || (text[p] != '=' && text[p] != ':'))
        return false;
    p++;
    for (;;) {
        // Takes any mix of quotes, blanks and "&quot;" before the value. p never passes the end of
        // the text, which compare needs, as it throws beyond it.
        if (p < text.size() && (text[p] == '"' || text[p] == ' ' || text[p] == '\t'))
            p++;
        else if (text.compare(p, 6, "&quot;") == 0)
            p += 6;
        else
            break;
    }
    size_t e = p;
    while (e < text.size() && !strchr(";\r\n\t", text[e]) && text[e] != '\0')
        e++;
    // Blanks go first and quotes after them: from ="a b.txt" ; the piece is a b.txt" with a blank
    // behind it, which loses the blank and then the quote.
    std::string v = text.substr(p, e - p);
    while (!v.empty() && v.back() == ' ')
        v.pop_back();
    while (!v.empty() && v.back() == '"')
        v.pop_back();
    if (v.size() >= 6 && v.compare(v.size() - 6, 6, "&quot;") == 0)
        v.erase(v.size() - 6);
    *value = v;
    if (end)
        *end = e;
    return true;
}

/* Looks for the parameters after a header value, up to the next header line. */
void findParams(const std::string &t, size_t p, MimeFields *f, bool contentType)
{
    for (; p < t.size() && t[p] != '\0'; p++) {
        // A line break followed by a blank is a fold and the search goes on; anything else after
        // it begins the next header, whose parameters belong to another field.
        if (isBreak(t[p])) {
            size_t q = p;
            while (q < t.size() && isBreak(t[q]))
                q++;
            if (q < t.size() && t[q] != ' ' && t[q] != '\t')
                return;
            continue;
        }
        std::string v;
        if (contentType) {
            // The words are looked for at every position rather than after a ';', which copes with
            // missing separators. The first value of each kind wins. "name" also matches the end
            // of a longer word such as "filename".
            if (!f->hasBoundary && strncasecmp(t.c_str() + p, "boundary", 8) == 0 &&
                paramValue(t, p + 8, &v, nullptr)) {
                f->boundary = v;
                f->hasBoundary = true;
            } else if (!f->hasName && strncasecmp(t.c_str() + p, "name", 4) == 0 &&
                       paramValue(t, p + 4, &v, nullptr)) {
                f->name = v;
                f->hasName = true;
            }
        } else if (!f->hasFilename && strncasecmp(t.c_str() + p, "filename", 8) == 0 &&
                   paramValue(t, p + 8, &v, nullptr)) {
            f->filename = v;
            f->hasFilename = true;
        }
    }
}

void parseFields(const std::string &t, MimeFields *f)
{
    for (size_t i = 0; i < t.size(); i++) {
        // All the fields wanted here begin with "Content", so other lines are passed over by their
        // first letter. The numbers added to i below are the lengths of the field names.
        if (!(i == 0 || isBreak(t[i - 1])) || (t[i] != 'C' && t[i] != 'c'))
            continue;
        const char *p = t.c_str() + i;
        size_t left = t.size() - i;
        std::string v;
        size_t end = 0;
        // A repeated field replaces the earlier value, while findParams keeps the first parameters
        // it finds.
        if (startsNoCase(p, left, "Content-Type") && paramValue(t, i + 12, &v, &end)) {
            f->contentType = v;
            f->hasType = true;
            findParams(t, end, f, true);
        } else if (startsNoCase(p, left, "Content-Transfer-Encoding") &&
                   paramValue(t, i + 25, &v, nullptr)) {
            f->transferEncoding = v;
            f->hasEncoding = true;
        } else if (startsNoCase(p, left, "Content-Location") && paramValue(t, i + 16, &v, nullptr)) {
            f->location = v;
            f->hasLocation = true;
        } else if (startsNoCase(p, left, "Content-Disposition") &&
                   paramValue(t, i + 19, &v, &end)) {
            f->disposition = v;
            f->hasDisposition = true;
            findParams(t, end, f, false);
        }
    }
}

/* Parses the header block at the file's position. 1 with the file at the body start;
 * 0 no header (the file at the next boundary line when there is one), -1 no header and no
 * boundary. */
int parseHeader(void *file, const char *boundary, MimeFields *f, const ArchiveFileOps *fops)
{
    uint32_t start = FIO_ftell(file, fops);
    if (start == 0xFFFFFFFFu)
        return -1;
    uint32_t next = 0;
    // The next boundary line limits the header: a part with a broken header must not borrow lines
    // from the part after it.
    bool haveNext = skipToBoundary(file, boundary, 0, &next, fops) != 0;
    FIO_fseek(file, static_cast<long>(start), SEEK_SET, fops);
    char buf[8192];
    size_t n = FIO_fread(buf, 1, sizeof buf, file, fops);
    // True when buf holds everything there is up to the end of the file or to the boundary line. A
    // header may then end without a blank line; otherwise the rest of it may lie beyond the
    // buffer.
    bool whole = n < sizeof buf;
    if (haveNext && next - start < n) {
        n = next - start;
        whole = true;
    }
    // Without a boundary this is the head of a whole message, where a single known line proves
    // little. It takes a Content-Type or Content-Transfer-Encoding line or three known ones;
    // inside a multipart message one is enough.
    const bool top = !boundary || !boundary[0];
    int counted = 0;
    bool started = false;
    size_t blockStart = 0, blockEnd = 0, bodyStart = 0;
    int styleLf = 0, styleCr = 0;
    bool found = false;
    size_t i = 0;
    while (i < n && (isBreak(buf[i]) || buf[i] == '\t'))
        i++;
    while (i < n) {
        size_t e = i;
        while (e < n && !isBreak(buf[e]))
            e++;
        int lf = 0, cr = 0;
        size_t k = e;
        for (; k < n && (isBreak(buf[k]) || buf[k] == '\t' || buf[k] == ' '); k++) {
            if (buf[k] == ' ' || buf[k] == '\t') {
                /* a folded line: blanks after a single line break */
                if (lf + cr > 0 && !(lf > 1 || cr > 1))
                    break;
                continue;
            }
            lf += buf[k] == '\n';
            cr += buf[k] == '\r';
        }
        bool folded = k < n && (buf[k] == ' ' || buf[k] == '\t');
        if (!started && isHeaderLine(buf + i, e - i)) {
            const char *p = buf + i;
            size_t len = e - i;
            bool counts = startsNoCase(p, len, "From:") || startsNoCase(p, len, "Date:") ||
                          startsNoCase(p, len, "To:") || startsNoCase(p, len, "Subject:") ||
                          startsNoCase(p, len, "Content-Disposition:");
            bool starts = startsNoCase(p, len, "Content-Type") ||
                          startsNoCase(p, len, "Content-Transfer-Encoding:");
            if (counts || starts) {
                if (counted == 0) {
                    /* the line ending of the first recognised line, a blank line after
                     * it not counted */
                    blockStart = i;
                    // Records how this message ends a line. CRLF gives 1 and 1, so a later line
                    // followed by two CRLF has 2 above 1 and ends the header. The cut to 1 lets
                    // the first line itself be the last one.
                    styleLf = lf > 1 ? 1 : lf;
                    styleCr = cr > 1 ? 1 : cr;
                }
                counted++;
                if (starts || !top || counted >= 3)
                    started = true;
            }
        }
        // A folded line never ends the block, because the header still goes on with it.
        if (started && !folded && (lf > styleLf || cr > styleCr || (styleLf == 0 && styleCr == 0))) {
            blockEnd = e;
            bodyStart = k;
            found = k < n || whole;
            break;
        }
        // The data stop without a blank line. The header is accepted with an empty body, so that a
        // message cut right there is still recognised.
        if (started && k >= n && whole) {
            blockEnd = e;
            bodyStart = k;
            found = true;
            break;
        }
        i = k;
    }
    // Leaves the file on the boundary line when there is one, so that mimeListOne can step over a
    // preamble or a part without a header.
    if (!found) {
        if (haveNext) {
            FIO_fseek(file, static_cast<long>(next), SEEK_SET, fops);
            return 0;
        }
        return -1;
    }
    FIO_fseek(file, static_cast<long>(start + bodyStart), SEEK_SET, fops);
    // Only the text from the first recognised line on is parsed. Unfolding has to come first,
    // because parseFields and findParams know nothing of comments.
    parseFields(unfold(buf + blockStart, blockEnd - blockStart), f);
    return 1;
}

/* ---- encoded words ---- */

int hexValue(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* ---- listing ---- */

struct ScanView {
    // Gives names to the scan fields used in this listing: buffer3 owns the outer boundary, null
    // for a message that is not multipart, and word4 is set once no further part can follow.
    ArchiveScanState *scan;
    const char *boundary() const { return static_cast<const char *>(scan->buffer3); }
    bool ended() const { return scan->word4 != 0; }
    void end() { scan->word4 = 1; }
};

void madeUpName(ArchiveEntry *entry, ArchiveScanState *scan, const char *suffix)
{
    // word0 is the number of entries listed so far, since mimeList raises it after each one. The
    // first unnamed text part is therefore "file0.txt", and the number goes up with named parts
    // too.
    snprintf(entry->name, sizeof entry->name, "file%ld%s", static_cast<long>(scan->word0), suffix);
}

/* Looks for a forwarded message from the file's position: 1 with the file at its start. */
int findEmbeddedMessage(void *file, const char *boundary, const ArchiveFileOps *fops)
{
    uint32_t origin = FIO_ftell(file, fops);
    uint32_t paragraph = origin;
    bool newParagraph = true;
    // The search is limited to 100 lines, so a long plain text is not read through. The greeting
    // of a qmail bounce raises this to 500, because the returned message comes after a longer
    // explanation.
    unsigned limit = 100;
    char *line = static_cast<char *>(FIO_malloc(5121, fops));
    if (!line)
        return 0;
    int result = 0;
    for (unsigned count = 0; count < limit; count++) {
        uint32_t pos = FIO_ftell(file, fops);
        long full = readTextLine(file, line, 5121, fops);
        if (full < 0)
            break;
        size_t len = strlen(line);
        // Remembers where the current paragraph began. A forwarded header often starts with other
        // lines before the ones recognised here, and the message has to begin with the first of
        // them.
        if (newParagraph)
            paragraph = pos;
        newParagraph = full == 0;
        if (strncmp(line, "Hi.", 3) == 0 && len > 4 &&
            strncmp(line + 4, "This is the qmail-send program", 30) == 0)
            limit = 500;
        // The search must not go beyond this part, or a later part's header would be taken for a
        // forwarded message.
        if (boundary && boundary[0] && mimeBoundaryLine(line, len, boundary) != 0)
            break;
        if (startsNoCase(line, len, "From:") || startsNoCase(line, len, "Subject:") ||
            startsNoCase(line, len, "MIME-Version") || startsNoCase(line, len, "Content-Type")) {
            // Only the first line that looks like a header is followed up; if its paragraph does
            // not pass the test, the part counts as ordinary text.
            result = mimeLooksLikeMessageAt(file, paragraph, fops);
            break;
        }
    }
    FIO_free(line, fops);
    FIO_fseek(file, static_cast<long>(result ? paragraph : origin), SEEK_SET, fops);
    return result;
}

/* packedSize and the position after a part: up to the next boundary line. */
void endOfPart(void *file, ScanView &v, ArchiveEntry *entry, uint32_t partStart,
               const ArchiveFileOps *fops)
{
    uint32_t at = 0;
    // Mode 0 first, to learn where the boundary line starts; the call at the end then moves past
    // it with mode 1 to the header of the next part.
    int code = skipToBoundary(file, v.boundary(), 0, &at, fops);
    if (code == 0) {
        v.end();
        // A size of 0 makes copyPart run to the end of the file. mimeExtract then finds no
        // boundary line and reports the part as cut short.
        entry->packedSize = 0;
        FIO_fseek(file, 0, SEEK_END, fops);
        return;
    }
    if (at > entry->offset) {
        // The size includes the line break before the boundary line: a body from 500 with the
        // boundary line at 620 gets 120.
        entry->packedSize = at - entry->offset;
    } else {
        entry->packedSize = 0;
        if (entry->offset == partStart) {
            v.end();
            entry->packedSize = kNoSize;
        }
    }
    // A closing line ends the listing, so any text behind it is not listed.
    if (code == -2)
        v.end();
    skipToBoundary(file, v.boundary(), 1, nullptr, fops);
}

int mimeListOne(void *file, ArchiveScanState *scan, ArchiveEntry *entry, const ArchiveFileOps *fops)
{
    ScanView v{scan};
    // Rounds are used up by stretches without a header and by the outer header. The limit bounds
    // the work on a file that consists of little but boundary lines.
    for (unsigned guard = 0; guard < 100000; guard++) {
        uint32_t partStart = FIO_ftell(file, fops);
        if (partStart == 0xFFFFFFFFu)
            return 0;
        entry->offset = partStart;
        MimeFields f;
        int rc = parseHeader(file, v.boundary(), &f, fops);
        if (rc < 0 || (rc == 0 && !(v.boundary() && v.boundary()[0])))
            return 0;
        if (rc == 0) {
            // Passes over a preamble or a part without a header. The position must have moved
            // forward, otherwise the same stretch would be parsed again.
            if (skipToBoundary(file, v.boundary(), 1, nullptr, fops) == 0 ||
                FIO_ftell(file, fops) <= partStart)
                return 0;
            continue;
        }
        if (f.hasType && startsNoCase(f.contentType.c_str(), f.contentType.size(), "multipart") &&
            f.hasBoundary && !f.boundary.empty()) {
            // Only the header at the start of the file sets the boundary that the listing follows.
            // The old buffer is freed first because scan owns it.
            if (partStart == 0) {
                FIO_free(scan->buffer3, fops);
                scan->buffer3 = FIO_malloc(f.boundary.size() + 1, fops);
                if (!scan->buffer3)
                    return 0;
                memcpy(scan->buffer3, f.boundary.c_str(), f.boundary.size() + 1);
                if (skipToBoundary(file, v.boundary(), 1, nullptr, fops) == 0) {
                    /* a message cut inside its header or before its first part: one entry
                     * without a name stands for the parts lost, never an empty listing */
                    v.end();
                    entry->offset = 0;
                    entry->method = kMethodDamaged;
                    FIO_fseek(file, 0, SEEK_END, fops);
                    return 1;
                }
                continue;
            }
            // A multipart inside the message is not taken apart: it becomes one ".mim" entry that
            // runs from its own header to the next outer boundary line, undecoded, so that it can
            // be opened as a message itself.
            uint32_t at = 0;
            int code = skipToBoundary(file, v.boundary(), 0, &at, fops);
            if (code == 0 || code == -2)
                v.end();
            entry->packedSize = code == 0 ? 0 : at - partStart;
            if (code != 0)
                skipToBoundary(file, v.boundary(), 1, nullptr, fops);
            madeUpName(entry, scan, ".mim");
            entry->method = METHOD_NONE;
            return 1;
        }
        uint32_t bodyStart = FIO_ftell(file, fops);
        entry->offset = bodyStart;
        // Without any Content field the lines taken for a header may be part of the text, so the
        // entry includes them. For the message at the start of the file the body alone is listed.
        if (!f.hasType && !f.hasEncoding && !f.hasDisposition && partStart != 0)
            entry->offset = partStart;
        const char *ct = f.contentType.c_str();
        size_t ctLen = f.contentType.size();
        if (!f.hasType || startsNoCase(ct, ctLen, "text/plain") ||
            startsNoCase(ct, ctLen, "text/xml") || startsNoCase(ct, ctLen, "message/")) {
            // Text parts can carry a forwarded message. If it starts further on, the text before
            // it becomes this entry and the file stays at the message, which the next call lists.
            // If the body begins with it, the size stays 0 and the entry runs to the next boundary
            // line.
            if (findEmbeddedMessage(file, v.boundary(), fops)) {
                uint32_t embedded = FIO_ftell(file, fops);
                if (embedded > bodyStart) {
                    entry->packedSize = embedded - entry->offset;
                } else {
                    entry->packedSize = 0;
                    if (skipToBoundary(file, v.boundary(), 1, nullptr, fops) == 0) {
                        v.end();
                        FIO_fseek(file, 0, SEEK_END, fops);
                    }
                }
                madeUpName(entry, scan, ".mim");
                entry->method = METHOD_NONE;
                return 1;
            }
        }
        const std::string *chosen = nullptr;
        // The shorter of the two names wins and a tie goes to filename: with name
        // "report-final.txt" and filename "report.txt" the latter is used.
        if (f.hasFilename && (!f.hasName || f.name.size() >= f.filename.size()))
            chosen = &f.filename;
        else if (f.hasName)
            chosen = &f.name;
        if (chosen) {
            char decoded[1024];
            // If the encoded words cannot be decoded, the raw text serves as the name, so the
            // entry is never left without one on that account.
            if (!chosen->empty() && (*chosen)[0] == '=' && mimeDecodeWords(decoded, chosen->c_str()))
                snprintf(entry->name, sizeof entry->name, "%s", decoded);
            else
                snprintf(entry->name, sizeof entry->name, "%.1023s", chosen->c_str());
        } else if (f.hasLocation) {
            snprintf(entry->name, sizeof entry->name, "%.1023s", f.location.c_str());
        } else if (startsNoCase(ct, ctLen, "message")) {
            madeUpName(entry, scan, ".mim");
        } else if (startsNoCase(ct, ctLen, "text/html")) {
            madeUpName(entry, scan, ".html");
        } else {
            madeUpName(entry, scan, ".txt");
        }
        const char *te = f.transferEncoding.c_str();
        size_t teLen = f.transferEncoding.size();
        // Compared by the beginning only, so text after the word does no harm. Any other encoding,
        // such as 7bit or 8bit, is copied as stored.
        entry->method = startsNoCase(te, teLen, "base64")             ? METHOD_BASE64
                        : startsNoCase(te, teLen, "x-uue")            ? METHOD_UUE
                        : startsNoCase(te, teLen, "quoted-printable") ? METHOD_QP
                                                                      : METHOD_NONE;
        FIO_fseek(file, static_cast<long>(bodyStart), SEEK_SET, fops);
        endOfPart(file, v, entry, partStart, fops);
        return 1;
    }
    return 0;
}

/* ---- decoders ---- */

/* Reads the rest of a line that began with '-' (up to 199 characters in all). */
size_t restOfLine(void *file, char *line, size_t have, const ArchiveFileOps *fops)
{
    // have is the number of characters already in line, which must hold 200 bytes. The LF is kept,
    // so the callers can tell a full line from one cut at the limit.
    int c;
    while (have < 199 && (c = FIO_getc(file, fops)) != EOF) {
        line[have++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    line[have] = '\0';
    return have;
}

/* The decoders set *closed when the part ends at a boundary line, or when their data end
 * before one that follows: a multipart part without one was cut short with its message.
 * boundaryFollows tells whether a boundary line follows the file's position. */
bool boundaryFollows(void *file, const char *boundary, const ArchiveFileOps *fops)
{
    return skipToBoundary(file, boundary, 0, nullptr, fops) != 0;
}

int decodeBase64(void *file, TextOutput &o, const char *boundary, bool *closed,
                 const ArchiveFileOps *fops)
{
    Base64Decoder d{};
    bool lineStart = true;
    char line[200];
    unsigned char bytes[4];
    for (int c; (c = FIO_getc(file, fops)) != EOF;) {
        // '-' is not a base64 character, so a line that starts with one is either a boundary line
        // or foreign text, and the latter is dropped whole.
        if (lineStart && c == '-') {
            line[0] = '-';
            size_t len = restOfLine(file, line, 1, fops);
            if (boundary && boundary[0] && mimeBoundaryLine(line, len, boundary) != 0) {
                *closed = true;
                return AERR_OK;
            }
            continue;
        }
        lineStart = c == '\n';
        if (c == '=') {
            /* padding: the data end here */
            *closed = boundaryFollows(file, boundary, fops);
            return AERR_OK;
        }
        unsigned char ch = static_cast<unsigned char>(c);
        // The characters go in one at a time. d carries the unfinished group across line breaks,
        // so the lines need not hold whole groups of four.
        int rc = o.put(bytes, base64Feed(&d, &ch, 1, bytes));
        if (rc != AERR_OK)
            return rc;
    }
    return AERR_OK;
}

int decodeQuotedPrintable(void *file, TextOutput &o, const char *boundary, bool *closed,
                          const ArchiveFileOps *fops)
{
    // heldBreak keeps back one LF until it is known what follows: the LF before a boundary line
    // belongs to the boundary and is not written.
    bool lineStart = true, heldBreak = false;
    char line[200];
    std::string pending; /* a line that began with '-' and is not a boundary */
    size_t pendingPos = 0;
    // Serves the rest of a tested line before the file is read again. Everything below has to read
    // through it, or the order of the bytes would be lost.
    auto next = [&]() -> int {
        if (pendingPos < pending.size())
            return static_cast<unsigned char>(pending[pendingPos++]);
        return FIO_getc(file, fops);
    };
    auto emit = [&](unsigned char c) -> int {
        if (heldBreak) {
            heldBreak = false;
            int rc = o.put('\n');
            if (rc != AERR_OK)
                return rc;
        }
        return o.put(c);
    };
    for (int c; (c = next()) != EOF;) {
        // The test waits until pending is used up, as restOfLine reads from the file and would
        // otherwise run ahead of bytes still to be served.
        if (lineStart && c == '-' && pendingPos >= pending.size()) {
            line[0] = '-';
            size_t len = restOfLine(file, line, 1, fops);
            if (boundary && boundary[0] && mimeBoundaryLine(line, len, boundary) != 0) {
                *closed = true;
                return AERR_OK;
            }
            // The '-' itself stays in c and is written below; the rest of the line goes through
            // the decoder, so escapes in it are still resolved.
            pending.assign(line + 1, len - 1);
            pendingPos = 0;
        }
        lineStart = false;
        if (c == '\n') {
            // Two LFs in a row: the earlier one is certain to be text now and is written, and the
            // new one is held instead.
            if (heldBreak) {
                int rc = o.put('\n');
                if (rc != AERR_OK)
                    return rc;
            }
            heldBreak = true;
            lineStart = true;
            continue;
        }
        if (c == '=') {
            int a = next();
            // A '=' at the end of a line is a soft break: the lines are joined and nothing is
            // written, but a boundary line may still follow.
            if (a == '\n') {
                lineStart = true;
                continue;
            }
            if (a == '\r') {
                int b = next();
                if (b == '\n') {
                    lineStart = true;
                    continue;
                }
                int hi = 0x0F, lo = hexValue(b);
                int rc = emit(static_cast<unsigned char>(lo < 0 ? 0xFF : (hi << 4) | lo));
                if (rc != AERR_OK)
                    return rc;
                continue;
            }
            if (a == EOF)
                break;
            int b = next();
            int hi = hexValue(a), lo = hexValue(b);
            // Damaged escapes are replaced, not refused: "=41" gives 0x41, "=G4" gives 0xF4
            // because a bad first digit counts as 15, and "=4G" gives 0xFF.
            unsigned char byte = lo < 0 ? 0xFF
                                        : static_cast<unsigned char>(((hi < 0 ? 0x0F : hi) << 4) | lo);
            int rc = emit(byte);
            if (rc != AERR_OK)
                return rc;
            if (b == EOF)
                break;
            continue;
        }
        int rc = emit(static_cast<unsigned char>(c));
        if (rc != AERR_OK)
            return rc;
    }
    // At the end of the file no boundary line claimed the held LF, so it is text and is written.
    return heldBreak ? o.put('\n') : AERR_OK;
}

int decodeUue(void *file, TextOutput &o, const char *boundary, bool *closed,
              const ArchiveFileOps *fops)
{
    char raw[82];
    // Strips the '>' marks of quoted mail, so a file that was quoted in a reply still decodes. The
    // length returned is that of the stripped line.
    auto readLine = [&](char *line) -> long {
        long full = readTextLine(file, raw, sizeof raw, fops);
        if (full < 0)
            return -1;
        const char *p = raw;
        while (*p == '>')
            p++;
        size_t len = strlen(p);
        memmove(line, p, len + 1);
        return static_cast<long>(len);
    };
    char line[82];
    bool hasBoundary = boundary && boundary[0];
    for (;;) {
        long len = readLine(line);
        if (len < 0)
            return AERR_EOF;
        // A boundary line before "begin" means the part holds no encoded data. The output stays
        // empty and this is no error.
        if (hasBoundary && mimeBoundaryLine(line, static_cast<size_t>(len), boundary) != 0) {
            *closed = true;
            return AERR_OK;
        }
        if (strncmp(line, "begin", 5) == 0)
            break;
    }
    unsigned char bytes[66];
    for (;;) {
        long len = readLine(line);
        if (len < 0)
            return AERR_EOF;
        // Here the data have started but "end" is missing, so the part was cut short although a
        // boundary line follows.
        if (hasBoundary && mimeBoundaryLine(line, static_cast<size_t>(len), boundary) != 0)
            return AERR_EOF;
        if (strncmp(line, "end", 3) == 0) {
            *closed = boundaryFollows(file, boundary, fops);
            return AERR_OK;
        }
        unsigned char count = static_cast<unsigned char>(line[0]);
        if (count == 0 || count == ' ' || count == '`' || count < 0x20)
            continue;
        // The first character gives the number of decoded bytes: 'M' is 77, less 32 makes 45. Such
        // a line needs 45 + 15 + 1 = 61 characters, and a shorter one is passed over. The mask
        // keeps n at 63 or less, within bytes.
        unsigned n = (count - 0x20u) & 63;
        if (static_cast<unsigned long>(len) < n + n / 3 + 1)
            continue;
        uueDecodeLine(line, static_cast<size_t>(len), n, bytes);
        int rc = o.put(bytes, n);
        if (rc != AERR_OK)
            return rc;
    }
}

/* Copies the part: packedSize bytes when known, else up to the boundary line (without the
 * line break before it) or the end of the file. */
int copyPart(void *file, TextOutput &o, const char *boundary, uint32_t packedSize,
             bool *closed, const ArchiveFileOps *fops)
{
    if (packedSize != 0 && packedSize != kNoSize) {
        /* the listing measured the part up to the line that ends it */
        *closed = true;
        unsigned char buf[8192];
        uint32_t left = packedSize;
        while (left > 0) {
            size_t want = left < sizeof buf ? left : sizeof buf;
            size_t got = FIO_fread(buf, 1, want, file, fops);
            int rc = o.put(buf, got);
            // A short read ends the copy with the result of the write; the file simply has no more
            // data.
            if (rc != AERR_OK || got < want)
                return rc;
            left -= static_cast<uint32_t>(got);
        }
        return AERR_OK;
    }
    bool hasBoundary = boundary && boundary[0];
    // Written only once the next line proves not to be a boundary line, or at the end of the file.
    std::string held; /* the line break before a possible boundary line */
    char chunk[8192];
    bool lineStart = true;
    for (;;) {
        size_t n = 0;
        int c = EOF;
        while (n < sizeof chunk && (c = FIO_getc(file, fops)) != EOF) {
            chunk[n++] = static_cast<char>(c);
            if (c == '\n')
                break;
        }
        if (n == 0)
            return o.put(held.data(), held.size());
        // Only a chunk that begins a line is tested. A line longer than the chunk arrives in
        // pieces, and its later pieces must not be taken for boundary lines.
        if (lineStart && hasBoundary && mimeBoundaryLine(chunk, n, boundary) != 0) {
            *closed = true;
            return AERR_OK;
        }
        int rc = o.put(held.data(), held.size());
        if (rc != AERR_OK)
            return rc;
        held.clear();
        size_t body = n;
        if (chunk[n - 1] == '\n') {
            body = n - 1;
            // For "abc" with CRLF body is 3 and both break bytes are held, so a CRLF before the
            // boundary line is left out whole.
            if (body > 0 && chunk[body - 1] == '\r')
                body--;
            held.assign(chunk + body, n - body);
        }
        rc = o.put(chunk, body);
        if (rc != AERR_OK)
            return rc;
        lineStart = chunk[n - 1] == '\n';
    }
}

} // namespace

// Classifies a line: -1 for a boundary line, -2 for a closing one, -3 when other text follows the
// boundary, 0 for anything else. With the boundary "ab" these are "--ab", "--ab--" and "--abc".
// Callers take each code but 0 as a boundary line, and only -2 ends the listing. The boundary must
// not be empty, which they check first.
int mimeBoundaryLine(const char *line, size_t length, const char *boundary)
{
    if (!line || !boundary || length < 2 || line[0] != '-' || line[1] != '-')
        return 0;
    size_t blen = strlen(boundary);
    size_t p = 2;
    for (;;) {
        if (length - p >= blen && strncmp(line + p, boundary, blen) == 0)
            break;
        // Extra pairs of dashes before the boundary are tolerated: "----ab" matches "ab" as well.
        // The comparison comes first, so a boundary that itself begins with dashes is not eaten
        // up.
        if (length - p >= 2 && line[p] == '-' && line[p + 1] == '-')
            p += 2;
        else
            return 0;
    }
    p += blen;
    if (p == length || line[p] == '\r' || line[p] == '\n' || line[p] == '\t' || line[p] == '\0')
        return -1;
    if (length - p >= 2 && line[p] == '-' && line[p + 1] == '-' &&
        (p + 2 == length || line[p + 2] == '\0' || line[p + 2] == '\t' || isBreak(line[p + 2])))
        return -2;
    return -3;
}

// Decodes a value made of words like =?charset?Q?text?= into out, which must hold 1024 bytes. Any
// malformed word makes it return 0 with out empty. The character set is not looked at, so the
// bytes are passed on unconverted.
int mimeDecodeWords(char *out, const char *value)
{
    out[0] = '\0';
    if (!value || strncmp(value, "=?", 2) != 0)
        return 0;
    std::string in(value, strnlen(value, 1024));
    std::string res;
    size_t p = 0;
    while (p + 2 <= in.size() && in.compare(p, 2, "=?") == 0) {
        size_t q = in.find('?', p + 2);
        if (q == std::string::npos || q + 2 >= in.size() || in[q + 2] != '?')
            return 0;
        char enc = static_cast<char>(toupper(static_cast<unsigned char>(in[q + 1])));
        if (enc != 'Q' && enc != 'B')
            return 0;
        // Searched from q + 3, behind the '?' that opens the text. In "=?x?Q?=41?=" that '?' and
        // the '=' of the escape would otherwise pass for the end of the word; this way the text is
        // "=41", which gives "A".
        size_t e = in.find("?=", q + 3);
        if (e == std::string::npos)
            return 0;
        const std::string text = in.substr(q + 3, e - (q + 3));
        if (enc == 'Q') {
            for (size_t i = 0; i < text.size(); i++) {
                unsigned char c = static_cast<unsigned char>(text[i]);
                if (c == '=') {
                    if (i + 2 >= text.size())
                        return 0;
                    int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
                    if (hi < 0 || lo < 0)
                        return 0;
                    unsigned char b = static_cast<unsigned char>(hi << 4 | lo);
                    // Control characters and the range 0x7F to 0xA0 become '?', as the result
                    // serves as a file name: "=0A" gives '?', while "=E4" is kept as a byte.
                    res += (b < 0xA1 && (b < 0x20 || b > 0x7E)) ? '?' : static_cast<char>(b);
                    i += 2;
                } else if (c <= 0x20 || c > 0x7E) {
                    return 0;
                } else {
                    res += static_cast<char>(c);
                }
            }
        } else {
            Base64Decoder d{};
            unsigned char bytes[1100];
            for (char c : text)
                if (c != '=' && !(isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'))
                    return 0;
            size_t got = base64Feed(&d, reinterpret_cast<const unsigned char *>(text.data()),
                                    text.size(), bytes);
            res.append(reinterpret_cast<char *>(bytes), got);
        }
        p = e + 2;
        size_t r = p;
        // Joins words separated only by line breaks or tabs. Whatever else follows a word ends the
        // decoding, and the text from there on is dropped.
        while (r < in.size() && (isBreak(in[r]) || in[r] == '\t'))
            r++;
        if (in.compare(r, 2, "=?") != 0)
            break;
        p = r;
    }
    snprintf(out, 1024, "%s", res.c_str());
    return 1;
}

int mimeSkipHeader(void *file, const ArchiveFileOps *fops)
{
    MimeFields f;
    // No boundary is passed, so the stricter rule for a whole message applies. After a 1 the file
    // is at the start of the body, which squidList relies on.
    return file && fops && parseHeader(file, nullptr, &f, fops) == 1 ? 1 : 0;
}

int mimeLooksLikeMessage(void *file, const ArchiveFileOps *fops)
{
    return file && fops ? looksLikeMessage(file, fops) : 0;
}

int mimeLooksLikeMessageAt(void *file, uint32_t offset, const ArchiveFileOps *fops)
{
    // The file is moved whatever the result, so a caller that wants to read from offset has to
    // seek there again.
    if (!file || !fops || FIO_fseek(file, static_cast<long>(offset), SEEK_SET, fops) != 0)
        return 0;
    return looksLikeMessage(file, fops);
}

int mimeList(void *file, ArchiveScanState *scan, ArchiveEntry *entry, const ArchiveFileOps *fops)
{
    memset(entry->name, 0, sizeof entry->name);
    entry->kind = ENTRY_FILE;
    entry->size = entry->packedSize = entry->crc = entry->flags = entry->method = 0;
    if (FIO_ftell(file, fops) == 0) {
        /* the first call, or a listing that starts again */
        scan->word0 = 0;
        scan->word4 = 0;
        // buffer3 still holds the boundary of an earlier run here. It has to be null before
        // parsing, or the new header would be limited by the old boundary.
        FIO_free(scan->buffer3, fops);
        scan->buffer3 = nullptr;
        if (!mimeLooksLikeMessageAt(file, 0, fops))
            return 0;
        FIO_fseek(file, 0, SEEK_SET, fops);
    }
    // Set when the last part was listed. The position alone cannot tell this, because text may
    // follow the closing line.
    if (scan->word4)
        return 0;
    int rc = mimeListOne(file, scan, entry, fops);
    // Raised only after an entry, since madeUpName has used the old value for it.
    if (rc)
        scan->word0++;
    return rc;
}

int mimeExtract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
                const char *outName)
{
    if (!handle || !handle->formatState)
        return AERR_HANDLE;
    if (!entry)
        return AERR_NOT_FOUND;
    if (!handle->file || !handle->fops)
        return AERR_HANDLE;
    MimeState *st = static_cast<MimeState *>(handle->formatState);
    const ArchiveFileOps *fops = handle->fops;
    if (entry->method == kMethodDamaged)
        return st->lastResult = AERR_BAD_HEADER;
    // The message header is parsed at the first extraction only. Entries can be extracted in any
    // order and without a listing in this handle, so the boundary is taken from the file and not
    // from the scan.
    if (!st->prepared) {
        st->prepared = 1;
        MimeFields f;
        if (FIO_fseek(handle->file, 0, SEEK_SET, fops) != 0 ||
            parseHeader(handle->file, nullptr, &f, fops) != 1)
            return st->lastResult = AERR_BAD_HEADER;
        if (f.hasType && startsNoCase(f.contentType.c_str(), f.contentType.size(), "multipart") &&
            f.hasBoundary) {
            // A longer boundary would be cut by snprintf and then match the wrong lines, so it is
            // refused.
            if (f.boundary.size() > kMaxBoundary)
                return st->lastResult = AERR_BAD_HEADER;
            snprintf(st->boundary, sizeof st->boundary, "%s", f.boundary.c_str());
        }
    }
    // Needed after the header parse as well, which leaves the file at the start of the message
    // body.
    if (FIO_fseek(handle->file, static_cast<long>(entry->offset), SEEK_SET, fops) != 0)
        return st->lastResult = AERR_READ;
    void *out = nullptr;
    int rc = textOutputBegin(handle, entry, destDir, outName, &out);
    if (rc != AERR_OK)
        return st->lastResult = rc;
    TextOutput o(&st->common, out, fops);
    bool closed = false;
    switch (entry->method) {
    case METHOD_BASE64:
        rc = decodeBase64(handle->file, o, st->boundary, &closed, fops);
        break;
    case METHOD_UUE:
        rc = decodeUue(handle->file, o, st->boundary, &closed, fops);
        break;
    case METHOD_QP:
        rc = decodeQuotedPrintable(handle->file, o, st->boundary, &closed, fops);
        break;
    default:
        rc = copyPart(handle->file, o, st->boundary, entry->packedSize, &closed, fops);
        break;
    }
    // Flushed even after an error, so what was decoded before it still reaches the output. The
    // first error is the one that is reported.
    int flushed = o.flush();
    if (rc == AERR_OK)
        rc = flushed;
    /* a part of a multipart message that no boundary line ends runs into the end of a
     * message cut short: what it held is written, and the entry reports the cut */
    if (rc == AERR_OK && st->boundary[0] && !closed)
        rc = AERR_EOF;
    // Called on each path once textOutputBegin has succeeded, with the result so far, so that the
    // output is finished after a failure too.
    return st->lastResult = textOutputEnd(&st->common, out, rc, fops);
}

const ArchiveFormat kMimeFormat = {mimeList, mimeExtract, sizeof(MimeState), nullptr};
