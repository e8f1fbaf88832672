/* UUE and Base64 readers, and the output, line and base64 pieces that the text and mail
 * readers share. */
#include "installer/archive/formats/textenc.h"

#include <stdio.h>
#include <string.h>

#include "installer/archive/archive_util.h"

namespace {

struct TextState {
    ArchiveCommonState common;
};

bool isBlankOrEnd(char c) { return c == ' ' || c == '\t' || c == '\0'; }

/* ---- UUE ---- */

namespace {
/* ArchiveEntry::method of a UUE entry whose name was longer than the 1023 bytes kept */
const uint32_t kUueNameCut = 1;
} // namespace

int uueList(void *file, ArchiveScanState *scan, ArchiveEntry *entry, const ArchiveFileOps *fops)
{
    memset(entry->name, 0, sizeof entry->name);
    entry->kind = ENTRY_FILE;
    entry->size = entry->packedSize = entry->crc = entry->flags = entry->method = 0;
    uint32_t fileSize = FIO_fgetfilesize(file, fops);
    if (scan && FIO_ftell(file, fops) == 0)
        scan->word0 = 0; /* a listing that starts again numbers from 0 again */
    char line[1024];
    for (;;) {
        uint32_t pos = FIO_ftell(file, fops);
        if (pos == 0xFFFFFFFFu || pos >= fileSize)
            return 0;
        long full = readTextLine(file, line, sizeof line, fops);
        if (full < 0)
            return 0;
        size_t len = strlen(line);
        size_t q = 0;
        bool found = false;
        for (; q < 249 && q + 5 <= len; q++) {
            if (memcmp(line + q, "begin", 5) == 0 && isBlankOrEnd(line[q + 5])) {
                found = true;
                break;
            }
        }
        if (!found)
            continue;
        /* a begin line that ends the file lists nothing */
        uint32_t after = FIO_ftell(file, fops);
        if (after == 0xFFFFFFFFu || after >= fileSize)
            return 0;
        entry->offset = pos;
        size_t start;
        if (q + 6 > len || isBlankOrEnd(line[q + 6]))
            start = q + 7;
        else if (q + 10 <= len && isBlankOrEnd(line[q + 10]))
            start = q + 11;
        else
            start = q + 10;
        size_t n = 0, i = start;
        for (; i < len && n < 1023; i++) {
            unsigned char c = static_cast<unsigned char>(line[i]);
            if (c < 0x20 || c > 0x7E)
                break;
            entry->name[n++] = static_cast<char>(c);
        }
        entry->name[n] = '\0';
        /* the name goes on past what was kept: in the line, or past the line's buffer */
        bool more = i < len ? n == 1023 && line[i] >= 0x20 && line[i] <= 0x7E
                            : n > 0 && static_cast<size_t>(full) > len;
        if (more)
            entry->method = kUueNameCut;
        if (n == 0)
            snprintf(entry->name, sizeof entry->name, "unkwn%ld",
                     static_cast<long>(scan ? scan->word0++ : 0));
        return 1;
    }
}

/* Decodes the section that starts at the file's position. */
int uueDecodeData(void *file, void *out, ArchiveCommonState *st, const ArchiveFileOps *fops)
{
    char line[82];
    long full;
    do {
        full = readTextLine(file, line, sizeof line, fops);
        if (full < 0)
            return AERR_EOF;
    } while (strncmp(line, "begin", 5) != 0);
    unsigned char bytes[66];
    for (;;) {
        full = readTextLine(file, line, sizeof line, fops);
        if (full < 0)
            return AERR_EOF;
        if (strncmp(line, "end", 3) == 0)
            return AERR_OK;
        unsigned char count = static_cast<unsigned char>(line[0]);
        if (count == 0 || count == ' ' || count == '`' || count < 0x20 || count > 0x4D)
            continue;
        unsigned n = count - 0x20u;
        unsigned m = (n + 2) / 3 * 3;
        if (static_cast<unsigned long>(full) > 1 + 4 * m / 3 + 2)
            continue;
        uueDecodeLine(line, strlen(line), n, bytes);
        int rc = textOutputWrite(st, out, bytes, n, fops);
        if (rc != AERR_OK)
            return rc;
    }
}

int uueExtract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
               const char *outName)
{
    /* never written under the part of a name that fitted: that is another file's name */
    if (entry && (entry->method & kUueNameCut) && !(outName && outName[0]))
        return archive_refuse_entry(handle, entry, AERR_CREATE);
    void *out = nullptr;
    int rc = textOutputBegin(handle, entry, destDir, outName, &out);
    if (rc != AERR_OK)
        return rc;
    TextState *st = static_cast<TextState *>(handle->formatState);
    if (FIO_fseek(handle->file, static_cast<long>(entry->offset), SEEK_SET, handle->fops) != 0)
        rc = AERR_READ;
    else
        rc = uueDecodeData(handle->file, out, &st->common, handle->fops);
    return textOutputEnd(&st->common, out, rc, handle->fops);
}

/* ---- Base64 ---- */

struct Base64Table {
    signed char v[256];
    Base64Table()
    {
        const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        memset(v, -1, sizeof v);
        for (int i = 0; i < 64; i++)
            v[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    }
};

const signed char *base64Values()
{
    static const Base64Table table;
    return table.v;
}

int base64List(void *file, ArchiveScanState *, ArchiveEntry *entry, const ArchiveFileOps *fops)
{
    if (FIO_ftell(file, fops) != 0 || FIO_fgetfilesize(file, fops) == 0)
        return 0;
    memset(entry->name, 0, sizeof entry->name);
    strcpy(entry->name, "Unknown.txt");
    entry->kind = ENTRY_FILE;
    entry->offset = entry->size = entry->packedSize = entry->crc = entry->flags = 0;
    entry->method = 0;
    FIO_fseek(file, 0, SEEK_END, fops);
    return 1;
}

int base64Extract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
                  const char *outName)
{
    void *out = nullptr;
    int rc = textOutputBegin(handle, entry, destDir, outName, &out);
    if (rc != AERR_OK)
        return rc;
    TextState *st = static_cast<TextState *>(handle->formatState);
    const ArchiveFileOps *fops = handle->fops;
    if (FIO_fseek(handle->file, 0, SEEK_SET, fops) != 0)
        rc = AERR_READ;
    Base64Decoder d{};
    unsigned char in[4096], bytes[4096];
    while (rc == AERR_OK && !d.ended) {
        size_t n = FIO_fread(in, 1, sizeof in, handle->file, fops);
        if (n == 0) {
            if (FIO_ferror(handle->file, fops))
                rc = AERR_READ;
            break;
        }
        size_t got = base64Feed(&d, in, n, bytes);
        rc = textOutputWrite(&st->common, out, bytes, static_cast<uint32_t>(got), fops);
    }
    return textOutputEnd(&st->common, out, rc, fops);
}

bool isBase64Char(unsigned char c) { return base64Values()[c] >= 0 || c == '='; }

} // namespace

int textOutputBegin(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
                    const char *outName, void **out)
{
    int rc = archive_extract_checks(handle, entry);
    if (rc != AERR_OK)
        return rc;
    ArchiveCommonState *st = static_cast<ArchiveCommonState *>(handle->formatState);
    if (archive_progress_start(st, entry->size) != AERR_OK)
        return AERR_ABORTED;
    char path[1024];
    if (archive_output_path(destDir, entry->name, outName, path) != AERR_OK)
        return AERR_CREATE;
    *out = openCreatingDirs(path, "wb", handle->fops);
    return *out ? AERR_OK : AERR_CREATE;
}

int textOutputWrite(ArchiveCommonState *st, void *out, const void *data, uint32_t n,
                    const ArchiveFileOps *fops)
{
    uint32_t room = archive_limit_room(st, n);
    if (room > 0 && FIO_fwrite(data, 1, room, out, fops) != room)
        return AERR_WRITE;
    int rc = archive_progress_add(st, room);
    if (rc != AERR_OK)
        return rc;
    return st->sizeLimit != 0 && st->written >= st->sizeLimit ? AERR_SIZE_LIMIT : AERR_OK;
}

int textOutputEnd(ArchiveCommonState *st, void *out, int rc, const ArchiveFileOps *fops)
{
    if (FIO_fclose(out, fops) != 0 && rc == AERR_OK)
        rc = AERR_WRITE;
    if (rc == AERR_OK)
        rc = archive_progress_done(st);
    return rc;
}

int textCopyRange(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
                  const char *outName, uint32_t offset, uint32_t length)
{
    void *out = nullptr;
    int rc = textOutputBegin(handle, entry, destDir, outName, &out);
    if (rc != AERR_OK)
        return rc;
    ArchiveCommonState *st = static_cast<ArchiveCommonState *>(handle->formatState);
    const ArchiveFileOps *fops = handle->fops;
    if (FIO_fseek(handle->file, static_cast<long>(offset), SEEK_SET, fops) != 0)
        rc = AERR_READ;
    unsigned char buf[8192];
    uint32_t left = length;
    while (rc == AERR_OK && left > 0) {
        uint32_t n = left < sizeof buf ? left : static_cast<uint32_t>(sizeof buf);
        if (FIO_fread(buf, 1, n, handle->file, fops) != n) {
            rc = AERR_READ;
            break;
        }
        rc = textOutputWrite(st, out, buf, n, fops);
        left -= n;
    }
    if (rc == AERR_SIZE_LIMIT && left == 0 && st->written == length)
        rc = AERR_OK; /* the data ended exactly at the limit */
    return textOutputEnd(st, out, rc, fops);
}

int textExtractStored(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
                      const char *outName)
{
    if (!entry)
        return archive_extract_checks(handle, entry);
    return textCopyRange(handle, entry, destDir, outName, entry->offset, entry->size);
}

void uueDecodeLine(const char *line, size_t len, unsigned n, unsigned char *bytes)
{
    for (unsigned g = 0; g * 3 < n; g++) {
        unsigned v[4];
        for (unsigned k = 0; k < 4; k++) {
            size_t i = 1 + 4 * g + k;
            v[k] = i < len ? (static_cast<unsigned char>(line[i]) - 0x20u) & 63 : 0;
        }
        bytes[3 * g] = static_cast<unsigned char>(v[0] << 2 | v[1] >> 4);
        bytes[3 * g + 1] = static_cast<unsigned char>(v[1] << 4 | v[2] >> 2);
        bytes[3 * g + 2] = static_cast<unsigned char>(v[2] << 6 | v[3]);
    }
}

namespace {

/* The values of a 64-character alphabet by character, -1 outside it. */
struct LineAlphabet {
    signed char v[256];
    /* zeroAlias: a further character that stands for 0 ('\0': none) */
    LineAlphabet(const char *chars, char zeroAlias)
    {
        memset(v, -1, sizeof v);
        for (int i = 0; i < 64; i++)
            v[static_cast<unsigned char>(chars[i])] = static_cast<signed char>(i);
        if (zeroAlias)
            v[static_cast<unsigned char>(zeroAlias)] = 0;
    }
};

/* Lines of up to 79 characters, each a count character and 4-character groups of the
 * alphabet (characters outside it and missing ones count as 0), up to a line whose count is
 * 0 or, with endWord, a line beginning with "end". Empty lines and lines whose count
 * character is outside the alphabet are passed over. */
int decodeLines(void *file, void *out, ArchiveCommonState *st, const LineAlphabet &alphabet,
                bool endWord, const ArchiveFileOps *fops)
{
    char line[80];
    unsigned char bytes[66];
    for (;;) {
        if (readTextLine(file, line, sizeof line, fops) < 0)
            return AERR_INCOMPLETE;
        if (endWord && strncmp(line, "end", 3) == 0)
            return AERR_OK;
        if (line[0] == '\0')
            continue;
        int count = alphabet.v[static_cast<unsigned char>(line[0])];
        if (count < 0)
            continue; /* no data line */
        if (count == 0)
            return AERR_OK;
        size_t len = strlen(line);
        unsigned n = static_cast<unsigned>(count);
        for (unsigned g = 0; g * 3 < n; g++) {
            unsigned v[4];
            for (unsigned k = 0; k < 4; k++) {
                size_t i = 1 + 4 * g + k;
                int value = i < len ? alphabet.v[static_cast<unsigned char>(line[i])] : 0;
                v[k] = value < 0 ? 0 : static_cast<unsigned>(value);
            }
            bytes[3 * g] = static_cast<unsigned char>(v[0] << 2 | v[1] >> 4);
            bytes[3 * g + 1] = static_cast<unsigned char>(v[1] << 4 | v[2] >> 2);
            bytes[3 * g + 2] = static_cast<unsigned char>(v[2] << 6 | v[3]);
        }
        int rc = textOutputWrite(st, out, bytes, n, fops);
        if (rc != AERR_OK)
            return rc;
    }
}

/* uuencoding: 0x20 + value, the grave accent standing for 0 as well as the blank */
const LineAlphabet kUuAlphabet(
    " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_", '`');
const LineAlphabet kXxeAlphabet(
    "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", '\0');

} // namespace

int uuDecodeLines(void *file, void *out, ArchiveCommonState *state, const ArchiveFileOps *fops)
{
    return decodeLines(file, out, state, kUuAlphabet, true, fops);
}

int xxeDecodeLines(void *file, void *out, ArchiveCommonState *state, const ArchiveFileOps *fops)
{
    return decodeLines(file, out, state, kXxeAlphabet, false, fops);
}

long readTextLine(void *file, char *buf, size_t size, const ArchiveFileOps *fops)
{
    long n = 0;
    int c = FIO_getc(file, fops);
    if (c == EOF) {
        buf[0] = '\0';
        return -1;
    }
    for (; c != EOF; c = FIO_getc(file, fops)) {
        if (c == '\n')
            break;
        if (c == '\r') {
            int next = FIO_getc(file, fops);
            if (next != '\n' && next != EOF)
                FIO_ungetc(next, file, fops);
            break;
        }
        if (static_cast<size_t>(n) + 1 < size)
            buf[n] = static_cast<char>(c);
        n++;
    }
    buf[static_cast<size_t>(n) + 1 < size ? n : static_cast<long>(size - 1)] = '\0';
    return n;
}

size_t base64Feed(Base64Decoder *d, const unsigned char *in, size_t n, unsigned char *out)
{
    const signed char *values = base64Values();
    size_t produced = 0;
    for (size_t i = 0; i < n && !d->ended; i++) {
        if (in[i] == '=') {
            d->ended = true;
            break;
        }
        signed char v = values[in[i]];
        if (v < 0)
            continue;
        d->bits = (d->bits << 6) | static_cast<uint32_t>(v);
        d->count += 6;
        if (d->count >= 8) {
            d->count -= 8;
            out[produced++] = static_cast<unsigned char>(d->bits >> d->count);
        }
    }
    return produced;
}

int base64LooksLikeBlock(const unsigned char *buf, uint32_t length)
{
    if (!buf)
        return 0;
    uint32_t i = 0, breaksBefore = 0;
    while (i < length && (buf[i] == '\r' || buf[i] == '\n')) {
        i++;
        breaksBefore++;
    }
    if (i == length)
        return 0;
    const uint32_t start = i;
    long firstLen = -1;
    unsigned lineLen = 0, lines = 0, needed = 0;
    for (; i < length; i++) {
        unsigned char c = buf[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < length && buf[i + 1] == '\n')
                i++;
            if (firstLen < 0) {
                if (lineLen >= 52 && lineLen <= 76) {
                    if (buf[start] == 'T' && start + 1 < length && buf[start + 1] == 'V')
                        return 1;
                    switch (lineLen) {
                    case 52: case 56: needed = 7; break;
                    case 60: case 64: needed = 6; break;
                    case 68: case 72: needed = 5; break;
                    case 76: needed = 4; break;
                    default: return 0;
                    }
                    if (breaksBefore > 9 - needed)
                        return 0;
                } else if (lineLen < 52) {
                    if (start != 0 || lineLen == 0 || lineLen % 4 != 0)
                        return 0;
                    needed = 23;
                } else {
                    return 0;
                }
                firstLen = lineLen;
            } else if (lineLen != static_cast<unsigned long>(firstLen)) {
                return 0;
            }
            lines++;
            if (lines >= needed)
                return 1;
            lineLen = 0;
        } else if (c == ' ' || c == '\t') {
            if (firstLen >= 0 && lines >= needed)
                return 1;
        } else if (isBase64Char(c)) {
            lineLen++;
        } else {
            return 0;
        }
    }
    return 0;
}

const ArchiveFormat kUueFormat = {uueList, uueExtract, sizeof(TextState), nullptr};
const ArchiveFormat kBase64Format = {base64List, base64Extract, sizeof(TextState), nullptr};
