/* Numbered message catalogues: loading KSR images (plain or embedded in a program),
 * rendering messages with typed arguments, and the argument lists themselves. */
#include "support/ksmres.h"

#include <errno.h>
#include <iconv.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "support/ks_utf8.h"

namespace {

// load_at reads this many bytes and ksmres_load_memory requires at least as many, though
// parse_header takes fields only from the first 24.
const size_t HEADER_SIZE = 36;
// Message ids index a table at the start of the inflated body, one slot per id: id 3 occupies
// bytes 48 to 63.
const size_t SLOT_SIZE = 16;
const size_t WINDOW = 4096;
const size_t OVERLAP = 1024;
// Each refill advances 3072 bytes and keeps the last 1024, so a tag that starts at offset 3071
// still has 1024 bytes of room for its name and for the header that follows.
const size_t STEP = WINDOW - OVERLAP;
const size_t HEADER_REACH = 64; /* header must start within this many bytes of the tag */
const unsigned char MAGIC[4] = {0, 'K', 'S', 'R'};

uint32_t get32(const unsigned char *p)
{
    // Each byte is widened before the shift because a promoted int could overflow at 24 bits.
    // Assembling by bytes also makes the result independent of host byte order and of the
    // alignment of p: 34 12 00 00 (hex) gives 0x1234.
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
           ((uint32_t)p[3] << 24);
}

void put32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

// Header fields in host order. The highest id is itself valid, the offset of the compressed body
// counts from the start of the header and not of the file, and usize must match the inflated
// length exactly.
struct Header {
    uint32_t highest;
    uint32_t offset;
    uint32_t csize;
    uint32_t usize;
};

/* Checks the magic and takes section 1; -3 for a bad header. */
int parse_header(const unsigned char *h, Header *out)
{
    if (memcmp(h, MAGIC, 4) != 0)
        return KSMRES_EBADCAT;
    out->highest = get32(h + 8);
    out->offset = get32(h + 12);
    out->csize = get32(h + 16);
    out->usize = get32(h + 20);
    if (out->offset == 0)
        return KSMRES_EBADCAT;
    /* Deflate expands at most about 1032-fold: a stated body size beyond that is no
     * catalogue, and is not allocated. */
    if (out->usize / 1032 > out->csize)
        return KSMRES_EBADCAT;
    return KSMRES_OK;
}

/* Builds the handle around an inflated body; takes ownership of `data`. */
int make_handle(unsigned char *data, size_t size, uint32_t highest, const char *charset,
                ksmres_catalogue **handle)
{
    // Both failure paths below free the body, so a loader can return this function's result
    // directly and must not touch data afterwards.
    ksmres_catalogue *h = (ksmres_catalogue *)calloc(1, sizeof *h);
    if (!h) {
        free(data);
        return KSMRES_ENOMEM;
    }
    // A null charset stays null in the handle, which makes emit_text copy catalogue text
    // unconverted. Otherwise the name is duplicated, so the caller's string need not outlive the
    // call.
    if (charset) {
        h->charset = strdup(charset);
        if (!h->charset) {
            free(h);
            free(data);
            return KSMRES_ENOMEM;
        }
    }
    // ksmres_format and ksmres_close accept a handle only with this mode and a non-null body.
    h->mode = 1;
    h->data = data;
    h->size = size;
    h->highest_id = highest;
    *handle = h;
    return KSMRES_OK;
}

/* Closes the file when the loader returns, whichever way. */
struct FileHolder {
    FILE *f;
    explicit FileHolder(FILE *file) : f(file) {}
    ~FileHolder()
    {
        if (f)
            fclose(f);
    }
    // A copied holder would close the same FILE twice.
    FileHolder(const FileHolder &) = delete;
    FileHolder &operator=(const FileHolder &) = delete;
};

/* Reads the catalogue whose header starts at `pos` of the open file. */
int load_at(FILE *f, long long pos, const char *charset, ksmres_catalogue **handle)
{
    if (fseeko(f, (off_t)pos, SEEK_SET) != 0)
        return KSMRES_ENOMEM;
    unsigned char head[HEADER_SIZE];
    if (fread(head, 1, HEADER_SIZE, f) != HEADER_SIZE)
        return KSMRES_EBADCAT;
    Header hd;
    int rc = parse_header(head, &hd);
    if (rc != KSMRES_OK)
        return rc;
    /* One spare byte so that an empty body still has a buffer to point at. */
    unsigned char *data = (unsigned char *)malloc((size_t)hd.usize + 1);
    if (!data)
        return KSMRES_ENOMEM;
    if (fseeko(f, (off_t)(pos + (long long)hd.offset), SEEK_SET) != 0) {
        free(data);
        return KSMRES_ENOMEM;
    }
    z_stream zs;
    // Zeroed allocator fields select zlib's default allocator, and the zero avail_in makes the
    // loop below start with a read.
    memset(&zs, 0, sizeof zs);
    if (inflateInit(&zs) != Z_OK) {
        free(data);
        return KSMRES_ENOMEM;
    }
    zs.next_out = data;
    // The spare byte is not offered to zlib, so a body longer than its header states cannot be
    // accepted.
    zs.avail_out = hd.usize;
    unsigned char in[WINDOW];
    int zrc = Z_OK;
    // Input is fed in blocks until the stream marks its own end, so csize is not needed here and
    // bytes behind the stream, such as the rest of a program, are ignored.
    for (;;) {
        if (zs.avail_in == 0) {
            size_t n = fread(in, 1, sizeof in, f);
            if (n == 0) {
                /* The file ended (or failed) before the stream did. */
                zrc = Z_DATA_ERROR;
                break;
            }
            zs.next_in = in;
            zs.avail_in = (uInt)n;
        }
        /* Z_BUF_ERROR here means no progress: the body is larger than stated. */
        zrc = inflate(&zs, Z_NO_FLUSH);
        if (zrc != Z_OK)
            break;
    }
    // Both conditions matter: the stream must have finished, and it must have filled exactly the
    // stated size. A shorter body would leave uninitialised bytes that the bounds checks in
    // ksmres_format would take for catalogue data.
    bool ok = zrc == Z_STREAM_END && zs.total_out == hd.usize;
    inflateEnd(&zs);
    if (!ok) {
        free(data);
        return KSMRES_ENOMEM;
    }
    return make_handle(data, hd.usize, hd.highest, charset, handle);
}

/* Searches the file for "KSR:<name>\0" followed within 64 bytes by a header.
 * Returns the header position, or 0 when there is none. */
long long find_header(FILE *f, const char *name, unsigned char *buf)
{
    size_t namelen = strlen(name);
    // Counts "KSR:", the name and its terminating zero, so that name "ab" does not match a tag for
    // "abc".
    size_t taglen = 4 + namelen + 1;
    memset(buf, 0, WINDOW);
    size_t got = fread(buf, 1, WINDOW, f);
    size_t valid = got;
    // A short read marks the last window. A file of exactly 4096 bytes is not recognised yet: the
    // next read returns nothing, and the 1024 bytes carried over are then scanned as the last
    // window.
    bool last = got < WINDOW;
    long long window_off = 0;
    for (;;) {
        /* A full window leaves its last kilobyte to the next one; the last window
         * is scanned to its end so that a tag near the end of the file is not lost. */
        size_t limit = last ? valid : STEP;
        /* A tag starts before limit and ends inside the window. */
        size_t span = limit + taglen - 1 < WINDOW ? limit + taglen - 1 : WINDOW;
        for (size_t p = 0; p < span;) {
            const unsigned char *hit = (const unsigned char *)memmem(buf + p, span - p, "KSR:", 4);
            if (hit == nullptr)
                break;
            // The search resumes one byte behind the hit, so a "KSR:" with another name, or
            // without a header in reach, does not hide a later match.
            p = (size_t)(hit - buf) + 1;
            size_t at = p - 1;
            if (at + taglen > span || memcmp(buf + at + 4, name, namelen) != 0 ||
                buf[at + 4 + namelen] != 0)
                continue;
            size_t start = at + taglen;
            // The scan may run past the bytes read, up to the window's end. Those bytes are zero
            // and cannot complete the magic.
            for (size_t q = start; q < start + HEADER_REACH && q + 4 <= WINDOW; q++) {
                if (memcmp(buf + q, MAGIC, 4) == 0)
                    return window_off + (long long)q;
            }
        }
        if (last)
            return 0;
        memmove(buf, buf + STEP, OVERLAP);
        // Clears what the previous window left, so that a short read is followed by zeros and not
        // by stale data that could match.
        memset(buf + OVERLAP, 0, STEP);
        got = fread(buf + OVERLAP, 1, STEP, f);
        valid = OVERLAP + got;
        last = got < STEP;
        // Keeps window_off equal to the file position of buf[0], which turns an index in the
        // window into a file position.
        window_off += (long long)STEP;
    }
}

/* ---- formatting helpers ---- */

/* Growable output buffer; the formatter builds the whole text here first, so that
 * the size a conversion needs is known before anything reaches the caller. */
struct Out {
    char *p = nullptr;
    size_t len = 0;
    size_t cap = 0;
    ~Out() { free(p); }
    // Ensures room for `more` bytes behind len, growing by doubling from 256: a need of 300 gives
    // a capacity of 512. On failure the old buffer and its contents remain valid. Growth may move
    // p, so pointers into the buffer must be recomputed after each call.
    bool reserve(size_t more)
    {
        if (more > SIZE_MAX - len)
            return false;
        size_t need = len + more;
        if (need <= cap)
            return true;
        size_t n = cap ? cap : 256;
        // When doubling would overflow size_t, the capacity jumps straight to the exact need,
        // which also ends the loop.
        while (n < need)
            n = n > SIZE_MAX / 2 ? need : n * 2;
        char *q = (char *)realloc(p, n);
        if (!q)
            return false;
        p = q;
        cap = n;
        return true;
    }
    bool append(const char *s, size_t n)
    {
        // An empty piece succeeds without touching s, so memcpy never sees a null pointer.
        if (n == 0)
            return true;
        if (!reserve(n))
            return false;
        memcpy(p + len, s, n);
        len += n;
        return true;
    }
};

/* Character conversion of one format call, opened at the first non-empty piece. */
struct Conv {
    const char *charset;
    iconv_t cd = (iconv_t)-1;
    explicit Conv(const char *cs) : charset(cs) {}
    ~Conv()
    {
        if (cd != (iconv_t)-1)
            iconv_close(cd);
    }
    bool open()
    {
        // One descriptor serves all pieces of a format call. It stays at -1 until iconv_open
        // succeeds, and the destructor relies on that value to know whether there is anything to
        // close.
        if (cd != (iconv_t)-1)
            return true;
        /* Transliterate what the target cannot hold, so no text is lost to it. */
        const char *suffix = strstr(charset, "//") ? "" : "//TRANSLIT";
        size_t n = strlen(charset) + strlen(suffix) + 1;
        char *to = (char *)malloc(n);
        if (!to)
            return false;
        snprintf(to, n, "%s%s", charset, suffix);
        cd = iconv_open(to, "UTF-8");
        free(to);
        return cd != (iconv_t)-1;
    }
    /* Converts all of [s, s+n) into out, growing it as needed. */
    bool run(Out *out, const char *s, size_t n, bool replacing = false)
    {
        char *in = const_cast<char *>(s);
        size_t inleft = n;
        size_t room = n + 16;
        for (;;) {
            if (!out->reserve(room))
                return false;
            // Taken afresh on each round, since reserve may have moved the buffer.
            char *op = out->p + out->len;
            size_t outleft = out->cap - out->len;
            size_t r = inleft ? iconv(cd, &in, &inleft, &op, &outleft)
                              : iconv(cd, nullptr, nullptr, &op, &outleft);
            // Saved at once, before another library call can change errno.
            int err = errno;
            // Partial output is kept before the result is examined, because iconv also advances op
            // and in when it stops with an error.
            out->len = (size_t)(op - out->p);
            if (r != (size_t)-1) {
                if (inleft == 0 && n != 0) {
                    /* Return to the initial shift state at the end of the piece. */
                    n = 0;
                    continue;
                }
                return true;
            }
            if (err == E2BIG) {
                // The free space is included so that reserve is forced to grow. With cap 256, len
                // 250 and 10 bytes left, room is 6 + 10 + 64 = 80, the need is 330 and the
                // capacity becomes 512. The constant keeps this working in the flush phase, where
                // inleft is 0.
                room = out->cap - out->len + inleft + 64;
                continue;
            }
            // A sequence cut off at the end of a piece gives EINVAL and fails here, so insertion
            // offsets must not split a UTF-8 character. The replacing flag stops endless recursion
            // if even '?' cannot be converted.
            if (err != EILSEQ || replacing)
                return false;
            /* A valid character the target set cannot hold becomes '?'; a broken
             * sequence in the catalogue stays an error. */
            uint32_t cp;
            size_t clen = ks_utf8_sequence((const unsigned char *)in, inleft, &cp);
            if (clen == 0)
                return false;
            // The nested call uses the same descriptor and buffer, so the '?' lands right behind
            // the text converted so far.
            if (!run(out, "?", 1, true))
                return false;
            in += clen;
            inleft -= clen;
            if (inleft == 0) {
                n = 0;
                continue;
            }
        }
    }
};

/* Emits a piece of catalogue text, converted when the handle names a charset. */
bool emit_text(Out *out, Conv *conv, const unsigned char *s, size_t n)
{
    if (n == 0)
        return true;
    if (!conv->charset)
        return out->append((const char *)s, n);
    if (!conv->open())
        return false;
    return conv->run(out, (const char *)s, n);
}

// One argument as text, in memory owned by the RenderedArgs that holds it. The length is kept
// because a character argument may itself be a zero byte.
struct Rendered {
    char *text = nullptr;
    size_t len = 0;
};

/* Renders one argument with its kind's format; false for a kind without one. */
bool render_item(const ksmres_item *it, Rendered *r)
{
    // Large enough for a 64-bit number in decimal, which takes at most 20 characters plus the
    // terminator.
    char small[64];
    int n;
    switch (it->kind) {
    case KSMRES_INT:
        // add_value stores INT in the long member and UINT in the unsigned long one, so both are
        // read from there and narrowed to match the format.
        n = snprintf(small, sizeof small, "%d", (int)it->value.l);
        break;
    case KSMRES_LONG:
        n = snprintf(small, sizeof small, "%ld", it->value.l);
        break;
    case KSMRES_ULONG:
        n = snprintf(small, sizeof small, "%lu", it->value.ul);
        break;
    case KSMRES_CHAR:
        small[0] = it->value.c;
        small[1] = 0;
        // Set by hand so that a zero character still counts as one byte of text.
        n = 1;
        break;
    case KSMRES_UINT:
        n = snprintf(small, sizeof small, "%u", (unsigned int)it->value.ul);
        break;
    case KSMRES_STRING: {
        const char *s = it->value.s ? it->value.s : "";
        size_t len = strlen(s);
        r->text = (char *)malloc(len + 1);
        if (!r->text)
            return false;
        memcpy(r->text, s, len + 1);
        r->len = len;
        return true;
    }
    default:
        return false;
    }
    if (n < 0)
        return false;
    r->text = (char *)malloc((size_t)n + 1);
    if (!r->text)
        return false;
    memcpy(r->text, small, (size_t)n + 1);
    r->len = (size_t)n;
    return true;
}

// Frees the rendered texts on every exit from ksmres_format. n covers the entries started so far;
// since the array comes zeroed, an entry whose rendering failed is freed as a null pointer, which
// is harmless.
struct RenderedArgs {
    Rendered *v = nullptr;
    size_t n = 0;
    ~RenderedArgs()
    {
        for (size_t i = 0; i < n; i++)
            free(v[i].text);
        free(v);
    }
};

/* ---- argument list helpers ---- */

ksmres_node *last_node(const ksmres_args *args)
{
    // The list keeps no tail pointer, so each append or removal at the end walks all of it. An
    // empty list gives null.
    ksmres_node *n = args->head;
    while (n && n->next)
        n = n->next;
    return n;
}

void free_item(ksmres_item *it)
{
    if (!it)
        return;
    // Only strings handed over by the caller are freed; borrowed ones and the literal that stands
    // in for null are not.
    if (it->kind == KSMRES_STRING && it->owned)
        free(const_cast<char *>(it->value.s));
    free(it);
}

/* Appends a node holding `it` (which may be null: the node then has no item). */
int append_item(ksmres_args *args, ksmres_item *it)
{
    if (!args) {
        free_item(it);
        return -1;
    }
    ksmres_node *node = (ksmres_node *)calloc(1, sizeof *node);
    if (!node) {
        free_item(it);
        return -1;
    }
    node->item = it;
    ksmres_node *tail = last_node(args);
    node->prev = tail;
    if (tail)
        tail->next = node;
    else
        args->head = node;
    return it ? 0 : -1;
}

ksmres_item *new_item(uint32_t kind)
{
    // Zeroed memory gives an item with value 0 that does not own a string, which is what
    // ksmres_args_add_kind relies on.
    ksmres_item *it = (ksmres_item *)calloc(1, sizeof *it);
    if (it)
        it->kind = kind;
    return it;
}

// Common path of the typed add functions; only the parameter that belongs to `kind` is used. An
// owned string is consumed even when the call fails: freed here until the item holds it, and
// through free_item after that.
int add_value(ksmres_args *args, uint32_t kind, long l, unsigned long ul, int c,
              const char *s, bool owned)
{
    if (!args) {
        if (owned)
            free(const_cast<char *>(s));
        return -1;
    }
    ksmres_item *it = new_item(kind);
    if (!it) {
        if (owned)
            free(const_cast<char *>(s));
        append_item(args, nullptr);
        return -1;
    }
    switch (kind) {
    case KSMRES_INT:
    case KSMRES_LONG:
        it->value.l = l;
        break;
    case KSMRES_ULONG:
    case KSMRES_UINT:
        it->value.ul = ul;
        break;
    case KSMRES_CHAR:
        it->value.c = (char)(unsigned char)c;
        break;
    case KSMRES_STRING:
        /* A null pointer is kept as an empty string. */
        it->value.s = s ? s : "";
        // Ownership is dropped for a null s, because the item then points at a literal that must
        // not be freed.
        it->owned = (s && owned) ? 1 : 0;
        break;
    default:
        it->value.l = 0;
        break;
    }
    return append_item(args, it);
}

void put16(unsigned char *p, uint16_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}

} // namespace

/* ---- loading ---- */

/* The file loaders' common start: checks the arguments, clears *handle and opens path.
 * Returns the open file, or NULL with *rc set to the code the loader returns. */
static FILE *open_catalogue_file(const char *path, ksmres_catalogue **handle, int *rc)
{
    *rc = KSMRES_ENOMEM;
    if (!handle)
        return nullptr;
    *handle = nullptr;
    *rc = KSMRES_EOPEN;
    return path ? fopen(path, "rb") : nullptr;
}

// Loads the catalogue tagged with the last path component of name: "/usr/bin/foo" looks for "foo".
// With no tag found, an empty name or no memory for the window, pos stays 0 and the file is tried
// as a plain catalogue with its header at the start.
int ksmres_load_embedded(const char *name, const char *path, ksmres_catalogue **handle,
                         const char *charset)
{
    int rc;
    FileHolder f(open_catalogue_file(path, handle, &rc));
    if (!f.f)
        return rc;
    const char *base = name ? strrchr(name, '/') : nullptr;
    base = base ? base + 1 : (name ? name : "");
    long long pos = 0;
    if (*base) {
        unsigned char *buf = (unsigned char *)malloc(WINDOW);
        if (buf) {
            pos = find_header(f.f, base, buf);
            free(buf);
        }
    }
    return load_at(f.f, pos, charset, handle);
}

// Tries argv0 first when it contains a slash, then the running program through Linux's
// /proc/self/exe.
int ksmres_load_self(const char *name, const char *argv0, ksmres_catalogue **handle,
                     const char *charset)
{
    /* A name without '/' was found through PATH, not in the working directory; and a
     * path that does not hold the catalogue may name another file than this program. */
    int first = KSMRES_EOPEN;
    if (argv0 && strchr(argv0, '/')) {
        first = ksmres_load_embedded(name, argv0, handle, charset);
        if (first == KSMRES_OK)
            return first;
    }
    int rc = ksmres_load_embedded(name, "/proc/self/exe", handle, charset);
    // If both attempts fail, the first one's code wins unless it merely could not open the file.
    // For example, KSMRES_EBADCAT from argv0 is not masked by a failure to open /proc.
    return rc == KSMRES_OK || first == KSMRES_EOPEN ? rc : first;
}

int ksmres_load_file(const char *path, ksmres_catalogue **handle)
{
    int rc;
    FileHolder f(open_catalogue_file(path, handle, &rc));
    if (!f.f)
        return rc;
    // Naming UTF-8 sends the text through iconv like any other charset; a null charset would copy
    // it byte for byte.
    return load_at(f.f, 0, "UTF-8", handle);
}

int ksmres_load_memory(const void *buffer, size_t size, ksmres_catalogue **handle,
                       const char *charset)
{
    if (!handle)
        return KSMRES_ENOMEM;
    *handle = nullptr;
    const unsigned char *b = (const unsigned char *)buffer;
    if (!b || size < HEADER_SIZE)
        return KSMRES_EBADCAT;
    Header hd;
    int rc = parse_header(b, &hd);
    if (rc != KSMRES_OK)
        return rc;
    // The sum is taken in 64 bits: offset 0xFFFFFFF0 with csize 0x20 would wrap to 0x10 in 32 bits
    // and pass.
    if ((uint64_t)hd.offset + hd.csize > size)
        return KSMRES_EBADCAT;
    unsigned char *data = (unsigned char *)malloc((size_t)hd.usize + 1);
    if (!data)
        return KSMRES_ENOMEM;
    uLongf dlen = hd.usize;
    // dlen goes in as the buffer size and comes back as the length produced. As in load_at, a body
    // shorter than stated is refused.
    if (uncompress(data, &dlen, b + hd.offset, hd.csize) != Z_OK || dlen != hd.usize) {
        free(data);
        return KSMRES_ENOMEM;
    }
    return make_handle(data, hd.usize, hd.highest, charset, handle);
}

// Releases the body, the charset name and the handle itself, so the pointer must not be used again
// after KSMRES_OK.
int ksmres_close(ksmres_catalogue *handle)
{
    if (!handle || handle->mode != 1 || !handle->data)
        return KSMRES_ENOTLOADED;
    free(handle->data);
    free(handle->charset);
    free(handle);
    return KSMRES_OK;
}

/* ---- formatting ---- */

int ksmres_format(const ksmres_catalogue *handle, uint32_t id, char **out, size_t outsize,
                  const ksmres_args *args)
{
    /* The caller frees *out after any failure, so it never holds garbage. */
    if (out && outsize == 0)
        *out = nullptr;
    if (!handle || handle->mode != 1 || !handle->data)
        return KSMRES_ENOTLOADED;
    if (id > handle->highest_id)
        return KSMRES_EUNKNOWN;
    const unsigned char *body = handle->data;
    const uint64_t size = handle->size;
    // Offsets are held in 64 bits so that neither the largest id times 16 nor the sums of 32-bit
    // fields below can wrap.
    const uint64_t slot = (uint64_t)id * SLOT_SIZE;
    if (slot + SLOT_SIZE > size)
        return KSMRES_EBADCAT;
    // The slot holds the text's offset from the start of the body and, 8 bytes on, its length.
    // Offset 0 marks an id without a message, since the table itself begins there.
    const uint64_t entry = get32(body + slot);
    const uint64_t textlen = get32(body + slot + 8);
    if (entry == 0)
        return KSMRES_EUNKNOWN;
    // The extra 4 bytes are the least a record list takes: the zero that ends it.
    if (entry + textlen + 4 > size)
        return KSMRES_EBADCAT;
    const unsigned char *text = body + entry;

    /* Walk the insertion records: in the body, within the text, in ascending order. */
    const uint64_t recs = entry + textlen;
    uint64_t pos = recs;
    uint32_t highest_param = 0;
    uint64_t prev_off = 0;
    size_t nrecs = 0;
    for (;;) {
        if (pos + 4 > size)
            return KSMRES_EBADCAT;
        uint32_t param = get32(body + pos);
        if (param == 0)
            break;
        if (pos + 8 > size)
            return KSMRES_EBADCAT;
        uint32_t off = get32(body + pos + 4);
        // Equal offsets are allowed and place two arguments side by side. A falling offset would
        // make the unsigned piece length off - at wrap in the second pass.
        if (off > textlen || off < prev_off)
            return KSMRES_EBADCAT;
        prev_off = off;
        if (param > highest_param)
            highest_param = param;
        nrecs++;
        pos += 8;
    }

    size_t nargs = 0;
    for (const ksmres_node *n = args ? args->head : nullptr; n; n = n->next)
        nargs++;
    // The list must be as long as the highest number used, not as the number of records: records
    // for 1, 3 and 1 again need three arguments. A mismatch is remembered and formatting goes on.
    int result = nargs != highest_param ? KSMRES_EARGCOUNT : KSMRES_OK;

    RenderedArgs rendered;
    if (nargs) {
        rendered.v = (Rendered *)calloc(nargs, sizeof(Rendered));
        if (!rendered.v)
            return KSMRES_EBADARGS;
        size_t i = 0;
        for (const ksmres_node *n = args->head; n; n = n->next, i++) {
            // Raised before rendering, so that the destructor also covers the entry being worked
            // on.
            rendered.n = i + 1;
            if (!n->item || !render_item(n->item, &rendered.v[i]))
                return KSMRES_EBADARGS;
        }
    }

    Out built;
    Conv conv(handle->charset);
    // Sized for the unconverted text and its terminator, so a message without arguments or
    // conversion needs no regrowth.
    if (!built.reserve(textlen + 1))
        return KSMRES_ENOMEM;
    uint64_t at = 0;
    // The first pass has checked these records, so they are read again without bounds tests. For
    // the text "Hello !" with record (1, 6), the loop emits "Hello " and argument 1, and the call
    // after the loop emits "!".
    for (size_t r = 0; r < nrecs; r++) {
        const unsigned char *rec = body + recs + r * 8;
        uint32_t param = get32(rec);
        uint32_t off = get32(rec + 4);
        if (!emit_text(&built, &conv, text + at, (size_t)(off - at)))
            return KSMRES_ENOMEM;
        at = off;
        // A number beyond the list inserts nothing, while the text around it is still written.
        // Arguments are appended as they are, without conversion, so strings must already be in
        // the output charset.
        if (param <= nargs) {
            const Rendered &a = rendered.v[param - 1];
            if (!built.append(a.text, a.len))
                return KSMRES_ENOMEM;
        }
    }
    if (!emit_text(&built, &conv, text + at, (size_t)(textlen - at)))
        return KSMRES_ENOMEM;

    size_t needed = built.len + 1;
    if (!out)
        return KSMRES_ENOMEM;
    if (outsize == 0) {
        char *buf = (char *)malloc(needed);
        if (!buf)
            return KSMRES_ENOMEM;
        *out = buf;
    } else if (needed > outsize) {
        // The size is returned in place of the argument-count result, and nothing is written to
        // *out. A size that does not fit an int cannot be reported this way.
        return needed > (size_t)INT_MAX ? KSMRES_ENOMEM : (int)needed;
    } else if (!*out) {
        return KSMRES_ENOMEM;
    }
    if (built.len)
        memcpy(*out, built.p, built.len);
    (*out)[built.len] = 0;
    return result;
}

// nargs counts arguments, each passed as a kind followed by its value. The va_list is consumed
// here, and ending it remains the caller's task. Strings are only borrowed, which suffices because
// the list is gone before the call returns.
int ksmres_vformat(const ksmres_catalogue *handle, uint32_t id, int nargs, char **out,
                   size_t outsize, va_list ap)
{
    ksmres_args *args = ksmres_args_from_va(nargs, ap);
    if (!args) {
        // ksmres_format was not reached, so its promise to clear *out has to be kept here.
        if (out && outsize == 0)
            *out = nullptr;
        return KSMRES_ENOMEM;
    }
    int rc = ksmres_format(handle, id, out, outsize, args);
    ksmres_args_free(args);
    return rc;
}

int ksmres_formatf(const ksmres_catalogue *handle, uint32_t id, int nargs, char **out,
                   size_t outsize, ...)
{
    va_list ap;
    va_start(ap, outsize);
    int rc = ksmres_vformat(handle, id, nargs, out, outsize, ap);
    va_end(ap);
    return rc;
}

void ksmres_free(char *text)
{
    free(text);
}

/* ---- argument lists ---- */

ksmres_args *ksmres_args_new(void)
{
    return (ksmres_args *)calloc(1, sizeof(ksmres_args));
}

// Returns null only when the list itself cannot be allocated. Results of the add calls are ignored
// because an item that could not be allocated leaves an empty node for ksmres_format to report. A
// negative nargs gives an empty list.
ksmres_args *ksmres_args_from_va(int nargs, va_list ap)
{
    ksmres_args *args = ksmres_args_new();
    if (!args)
        return nullptr;
    for (int i = 0; i < nargs; i++) {
        uint32_t kind = (uint32_t)va_arg(ap, int);
        switch (kind) {
        case KSMRES_INT:
            ksmres_args_add_int(args, va_arg(ap, int));
            break;
        case KSMRES_LONG:
            ksmres_args_add_long(args, va_arg(ap, long));
            break;
        case KSMRES_ULONG:
            ksmres_args_add_ulong(args, va_arg(ap, unsigned long));
            break;
        case KSMRES_CHAR:
            // A char is promoted to int in a variable argument list, so int is the type that must
            // be fetched.
            ksmres_args_add_char(args, va_arg(ap, int));
            break;
        case KSMRES_STRING:
            ksmres_args_add_string(args, va_arg(ap, const char *));
            break;
        case KSMRES_UINT:
            ksmres_args_add_uint(args, va_arg(ap, unsigned int));
            break;
        default:
            // No value is fetched for an unknown kind; the next argument is read as another kind.
            ksmres_args_add_kind(args, kind);
            break;
        }
    }
    return args;
}

ksmres_args *ksmres_args_from_list(int nargs, ...)
{
    va_list ap;
    va_start(ap, nargs);
    ksmres_args *args = ksmres_args_from_va(nargs, ap);
    va_end(ap);
    return args;
}

// Reads kind and value words until a 0 stands where a kind is expected; a value of 0 does not end
// the list. {KSMRES_INT, 0, KSMRES_CHAR, 65, 0} gives two arguments, 0 and 'A'. A null array gives
// an empty list.
ksmres_args *ksmres_args_from_array(const uint32_t *pairs)
{
    ksmres_args *args = ksmres_args_new();
    if (!args || !pairs)
        return args;
    for (size_t i = 0; pairs[i] != 0;) {
        uint32_t kind = pairs[i++];
        switch (kind) {
        case KSMRES_INT:
            ksmres_args_add_int(args, (int)(int32_t)pairs[i++]);
            break;
        case KSMRES_LONG:
            // Going through int32_t keeps the sign where long is wider: 0xFFFFFFFF becomes -1 and
            // not 4294967295.
            ksmres_args_add_long(args, (long)(int32_t)pairs[i++]);
            break;
        case KSMRES_ULONG:
            ksmres_args_add_ulong(args, (unsigned long)pairs[i++]);
            break;
        case KSMRES_CHAR:
            ksmres_args_add_char(args, (int)pairs[i++]);
            break;
        case KSMRES_UINT:
            ksmres_args_add_uint(args, (unsigned int)pairs[i++]);
            break;
        case KSMRES_STRING:
            /* A 32-bit word cannot carry a string pointer here: the word is skipped
             * and the node left without an item, so formatting reports -5. */
            i++;
            append_item(args, nullptr);
            break;
        default:
            // Only the kind word is consumed, so the next word is taken as a kind.
            ksmres_args_add_kind(args, kind);
            break;
        }
    }
    return args;
}

int ksmres_args_add_int(ksmres_args *args, int v)
{
    return add_value(args, KSMRES_INT, v, 0, 0, nullptr, false);
}

int ksmres_args_add_long(ksmres_args *args, long v)
{
    return add_value(args, KSMRES_LONG, v, 0, 0, nullptr, false);
}

int ksmres_args_add_ulong(ksmres_args *args, unsigned long v)
{
    return add_value(args, KSMRES_ULONG, 0, v, 0, nullptr, false);
}

int ksmres_args_add_char(ksmres_args *args, int c)
{
    return add_value(args, KSMRES_CHAR, 0, 0, c, nullptr, false);
}

int ksmres_args_add_uint(ksmres_args *args, unsigned int v)
{
    return add_value(args, KSMRES_UINT, 0, v, 0, nullptr, false);
}

// The pointer is stored without a copy, so the string must stay valid and unchanged for as long as
// the list is used.
int ksmres_args_add_string(ksmres_args *args, const char *s)
{
    return add_value(args, KSMRES_STRING, 0, 0, 0, s, false);
}

// The list takes over s and releases it with free, so it must come from malloc. That holds after a
// failure too: the caller must not free it in either case.
int ksmres_args_add_owned_string(ksmres_args *args, char *s)
{
    return add_value(args, KSMRES_STRING, 0, 0, 0, s, true);
}

// Adds an item with a kind and a zero value. A kind that render_item does not know makes
// ksmres_format return KSMRES_EBADARGS.
int ksmres_args_add_kind(ksmres_args *args, uint32_t kind)
{
    if (!args)
        return -1;
    ksmres_item *it = new_item(kind);
    if (!it) {
        append_item(args, nullptr);
        return -1;
    }
    return append_item(args, it);
}

int ksmres_args_count(const ksmres_args *args)
{
    int n = 0;
    for (const ksmres_node *p = args ? args->head : nullptr; p; p = p->next)
        n++;
    return n;
}

// Index counts from 0, unlike the argument numbers in a catalogue. A result of 0 is ambiguous by
// itself; *kind is 0 when the index is out of range or the node has no item.
long ksmres_args_get(const ksmres_args *args, int index, uint32_t *kind)
{
    if (kind)
        *kind = 0;
    if (!args || index < 0)
        return 0;
    const ksmres_node *p = args->head;
    for (int i = 0; p && i < index; i++)
        p = p->next;
    if (!p || !p->item)
        return 0;
    const ksmres_item *it = p->item;
    if (kind)
        *kind = it->kind;
    switch (it->kind) {
    case KSMRES_INT:
    case KSMRES_LONG:
        return it->value.l;
    case KSMRES_ULONG:
    case KSMRES_UINT:
        return (long)it->value.ul;
    case KSMRES_CHAR:
        // Returned as 0 to 255, whether or not plain char is signed.
        return (unsigned char)it->value.c;
    case KSMRES_STRING:
        // The pointer still belongs to the list or to whoever lent the string, so the caller must
        // not free it. Linux gives long the width of a pointer, which is what lets it pass
        // through.
        return (long)(intptr_t)it->value.s;
    default:
        return 0;
    }
}

int ksmres_args_remove_last(ksmres_args *args)
{
    if (!args || !args->head)
        return -1;
    ksmres_node *tail = last_node(args);
    // A tail without a predecessor was the only node, so the list becomes empty.
    if (tail->prev)
        tail->prev->next = nullptr;
    else
        args->head = nullptr;
    free_item(tail->item);
    free(tail);
    return 0;
}

void ksmres_args_clear(ksmres_args *args)
{
    if (!args)
        return;
    ksmres_node *p = args->head;
    while (p) {
        // Read before the node is freed, since p->next is gone afterwards.
        ksmres_node *next = p->next;
        free_item(p->item);
        free(p);
        p = next;
    }
    // Leaves a valid empty list that can be filled again.
    args->head = nullptr;
}

void ksmres_args_free(ksmres_args *args)
{
    ksmres_args_clear(args);
    free(args);
}

// Writes a little-endian 16-bit count, then a kind byte and value for each argument. An INT and
// the string "ab" take 2 + 5 + 7 = 14 bytes. If *size is too small, it receives the size needed
// and the result is -2 with the buffer untouched; buffer must be non-null even for such a query.
int ksmres_args_serialize(const ksmres_args *args, void *buffer, size_t *size)
{
    if (!args || !size || !buffer)
        return -1;
    // This pass must count exactly what the writing pass below emits, because the second one has
    // no bounds checks of its own.
    size_t need = 2;
    size_t count = 0;
    for (const ksmres_node *p = args->head; p; p = p->next, count++) {
        const ksmres_item *it = p->item;
        // A node without an item is written as the single byte 0, so the count still matches the
        // list.
        uint32_t kind = it ? it->kind : 0;
        need += 1;
        switch (kind) {
        case KSMRES_INT:
        case KSMRES_LONG:
        case KSMRES_ULONG:
        case KSMRES_UINT:
            need += 4;
            break;
        case KSMRES_CHAR:
            need += 1;
            break;
        case KSMRES_STRING: {
            size_t len = it->value.s ? strlen(it->value.s) : 0;
            // The length prefix is 32 bits wide.
            if (len > UINT32_MAX)
                return -1;
            need += 4 + len;
            break;
        }
        default:
            break;
        }
    }
    /* The count field is 16 bits wide; a longer list cannot be written faithfully. */
    if (count > 0xFFFF)
        return -1;
    if (need > *size) {
        *size = need;
        return -2;
    }
    unsigned char *w = (unsigned char *)buffer;
    put16(w, (uint16_t)count);
    w += 2;
    for (const ksmres_node *p = args->head; p; p = p->next) {
        const ksmres_item *it = p->item;
        uint32_t kind = it ? it->kind : 0;
        switch (kind) {
        case KSMRES_INT:
        case KSMRES_LONG:
            *w++ = KSMRES_INT;
            // Number fields are 4 bytes wide, so INT and LONG share one tag, as UINT and ULONG do
            // below.
            put32(w, (uint32_t)it->value.l);
            w += 4;
            break;
        case KSMRES_ULONG:
        case KSMRES_UINT:
            *w++ = KSMRES_UINT;
            put32(w, (uint32_t)it->value.ul);
            w += 4;
            break;
        case KSMRES_CHAR:
            *w++ = KSMRES_CHAR;
            *w++ = (unsigned char)it->value.c;
            break;
        case KSMRES_STRING: {
            size_t len = it->value.s ? strlen(it->value.s) : 0;
            *w++ = KSMRES_STRING;
            // The string follows its length without a terminating zero.
            put32(w, (uint32_t)len);
            w += 4;
            if (len)
                memcpy(w, it->value.s, len);
            w += len;
            break;
        }
        default:
            *w++ = (unsigned char)kind;
            break;
        }
    }
    *size = need;
    return 0;
}
