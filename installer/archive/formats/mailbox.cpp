/* mbox and Pegasus folders, PGP clear-signed texts and Squid cache objects. Messages are
 * listed as "Mailbox_[...]N.mim" entries and extracted as they are stored. */
#include "installer/archive/formats/mailbox.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "installer/archive/archive_util.h"
#include "installer/archive/formats/mime.h"
#include "installer/archive/formats/textenc.h"

namespace {

// Lists and extracts the contents of mbox folders, Pegasus folders, PGP clear-signed texts and
// Squid cache objects. A list function works from the current file position, where 0 means a new
// listing, fills one entry and leaves the file where the next call has to go on, so the file must
// not be moved between calls. The mbox and Pegasus listings also keep their message counter in
// scan->word0. The extract functions seek to entry->offset again, settle the end of the data
// themselves and write through TextOutput or textCopyRange with the shared state held here.
struct MailState {
    ArchiveCommonState common;
};

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isBlankTab(char c) { return c == ' ' || c == '\t'; }

// Resets the entry first because the list functions can return at several points. pegasusList
// depends on it for a damaged message, where only offset and method are set and the name has to
// stay empty.
void clearEntry(ArchiveEntry *entry)
{
    memset(entry->name, 0, sizeof entry->name);
    entry->kind = ENTRY_FILE;
    entry->offset = entry->size = entry->packedSize = entry->crc = entry->flags = 0;
    entry->method = 0;
}

/* "[" + the header line cleaned, its text cut to 48 characters, + "]". */
std::string namePart(const char *line, size_t nameLen)
{
    // The line must hold at least nameLen characters, or substr below throws. The callers make
    // sure of it by matching the field name before they call.
    std::string text(line, strcspn(line, "\r\n"));
    // Tabs, bytes from 0x80 up and both slashes turn into blanks, so a subject such as "a/b" adds
    // no directory level to the entry name.
    for (char &c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if ((u >= '\t' && u <= '\r') || u >= 0x80 || c == '/' || c == '\\')
            c = ' ';
    }
    // The field name with its colon does not count towards the 48: "Subject: Hello" with nameLen 8
    // gives "[Subject: Hello]".
    return "[" + text.substr(0, nameLen) + text.substr(nameLen, 48) + "]";
}

/* ---- mbox ---- */

int mboxList(void *file, ArchiveScanState *scan, ArchiveEntry *entry, const ArchiveFileOps *fops)
{
    clearEntry(entry);
    uint32_t fileSize = FIO_fgetfilesize(file, fops);
    char line[1024];
    uint32_t pos;
    for (;;) {
        // Taken before the line is read, so that entry->offset points at the separator line
        // itself, which mboxExtract reads again.
        pos = FIO_ftell(file, fops);
        if (pos == 0)
            scan->word0 = 0;
        long full = readTextLine(file, line, sizeof line, fops);
        if (full < 0)
            return 0;
        // "From " alone is enough in the first line of the file. Further down a line must pass the
        // whole test of mboxFromLine, so a sentence in a message that happens to start with "From
        // " does not open a new entry.
        if ((pos == 0 && strncmp(line, "From ", 5) == 0) || mboxFromLine(line, sizeof line))
            break;
    }
    entry->offset = pos;
    long number = static_cast<long>(scan->word0++);
    std::string name = "Mailbox_";
    bool haveId = false, haveFrom = false, haveSubject = false;
    uint32_t lastLine = pos;
    // Collects the three fields in whatever order they come, each once, and stops early when it
    // has them all. The blank line after the header ends the search too, so text in the body is
    // not taken for a field.
    for (int lines = 0; lines < 500 && !(haveId && haveFrom && haveSubject); lines++) {
        lastLine = FIO_ftell(file, fops);
        long full = readTextLine(file, line, sizeof line, fops);
        if (full < 0) {
            // Makes the return value below 0: a header that runs into the end of the file before a
            // blank line or the third field gives no entry.
            lastLine = fileSize;
            break;
        }
        if (full == 0)
            break;
        // A separator inside the header means a message without a body. The file goes back to the
        // start of that line so that the next call finds it.
        if ((line[0] == 'F' || line[0] == 'f') && mboxFromLine(line, sizeof line)) {
            FIO_fseek(file, static_cast<long>(lastLine), SEEK_SET, fops);
            break;
        }
        if (!haveId && line[0] == 'M' && strncasecmp(line, "Message-ID:", 11) == 0) {
            haveId = true;
            name += namePart(line, 11);
        } else if (!haveFrom && line[0] == 'F' && strncasecmp(line, "From:", 5) == 0) {
            haveFrom = true;
            name += namePart(line, 5);
        } else if (!haveSubject && line[0] == 'S' && strncasecmp(line, "Subject:", 8) == 0) {
            haveSubject = true;
            name += namePart(line, 8);
        }
    }
    scan->word0++;
    name += std::to_string(number) + ".mim";
    snprintf(entry->name, sizeof entry->name, "%s", name.c_str());
    return lastLine < fileSize ? 1 : 0;
}

int mboxExtract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
                const char *outName)
{
    int rc = archive_extract_checks(handle, entry);
    if (rc != AERR_OK)
        return rc;
    const ArchiveFileOps *fops = handle->fops;
    void *file = handle->file;
    static const size_t kLine = 8192;
    std::string line(kLine, '\0');
    if (FIO_fseek(file, static_cast<long>(entry->offset), SEEK_SET, fops) != 0)
        return AERR_INCOMPLETE;
    // The separator line is read but not written, so the output begins with the first header line.
    if (readTextLine(file, &line[0], kLine, fops) < 0)
        return AERR_INCOMPLETE;
    if (!mboxFromLine(line.c_str(), kLine))
        return AERR_BAD_HEADER;
    void *out = nullptr;
    rc = textOutputBegin(handle, entry, destDir, outName, &out);
    if (rc != AERR_OK)
        return rc;
    MailState *st = static_cast<MailState *>(handle->formatState);
    TextOutput o(&st->common, out, fops);
    bool afterLf = false;
    for (int c; rc == AERR_OK && (c = FIO_getc(file, fops)) != EOF;) {
        // A line that begins with "From ", in either case, ends the message. After an F at a line
        // start the next four bytes are read ahead and compared with "rom "; a header such as
        // "From: x" does not match because of its colon.
        if (afterLf && (c == 'F' || c == 'f')) {
            uint32_t here = FIO_ftell(file, fops);
            char rest[4];
            size_t got = FIO_fread(rest, 1, 4, file, fops);
            if (got == 4 && strncasecmp(rest, "rom ", 4) == 0)
                break;
            // Puts the bytes read ahead back, so that they are copied one by one like the others.
            FIO_fseek(file, static_cast<long>(here), SEEK_SET, fops);
        }
        // A CR leaves the flag as it is and any other byte clears it, so only the start of a line
        // is tested.
        if (c == '\n')
            afterLf = true;
        else if (c != '\r')
            afterLf = false;
        rc = o.put(static_cast<unsigned char>(c));
    }
    if (rc == AERR_OK)
        rc = o.flush();
    return textOutputEnd(&st->common, out, rc, fops);
}

/* ---- Pegasus ---- */

/* ArchiveEntry::method of the entry that stands for a Pegasus message that is not one */
const uint32_t kPegasusDamaged = 1;

/* The file holds only blanks, line breaks, zeros and 0x1A bytes from pos on. */
bool onlyPadding(void *file, uint32_t pos, const ArchiveFileOps *fops)
{
    if (FIO_fseek(file, static_cast<long>(pos), SEEK_SET, fops) != 0)
        return false;
    for (int c; (c = FIO_getc(file, fops)) != EOF;)
        if (c != 0 && c != 0x1A && !isSpace(static_cast<char>(c)))
            return false;
    return true;
}

int pegasusList(void *file, ArchiveScanState *scan, ArchiveEntry *entry, const ArchiveFileOps *fops)
{
    clearEntry(entry);
    if (FIO_ftell(file, fops) == 0) {
        scan->word0 = 0;
        unsigned char h[128];
        if (FIO_fread(h, 1, 128, file, fops) != 128)
            return 0;
        // The folder header is 128 bytes long. Its first 50 must hold a text of at most 49
        // characters followed by zeros only; this is the check that tells a Pegasus folder from
        // other data. The first message starts at 128, where the read leaves the file.
        size_t len = strnlen(reinterpret_cast<const char *>(h), 50);
        if (len >= 50)
            return 0;
        for (size_t i = len; i < 50; i++)
            if (h[i] != 0)
                return 0;
    }
    uint32_t start = FIO_ftell(file, fops);
    if (start == 0xFFFFFFFFu)
        return 0;
    if (!mimeLooksLikeMessageAt(file, start, fops)) {
        /* after a message, anything but the end of the file or padding (blanks, line
         * breaks, zeros, 0x1A) is a damaged message: one entry without a name stands for it
         * (its extraction fails with AERR_BAD_HEADER) and the listing ends at the end of the
         * file, so that the messages lost there do not go unreported */
        if (scan->word0 == 0 || onlyPadding(file, start, fops))
            return 0;
        entry->offset = start;
        entry->method = kPegasusDamaged;
        return FIO_fseek(file, 0, SEEK_END, fops) == 0 ? 1 : 0;
    }
    FIO_fseek(file, static_cast<long>(start), SEEK_SET, fops);
    entry->offset = start;
    long number = static_cast<long>(scan->word0++);
    std::string name = "Mailbox_";
    bool haveSubject = false, haveFrom = false;
    char line[1024];
    while (!(haveSubject && haveFrom)) {
        uint32_t lineStart = FIO_ftell(file, fops);
        long full = readTextLine(file, line, sizeof line, fops);
        // A blank line (0) ends the header and the end of the file (below 0) ends the search as
        // well. The entry is still listed with the fields found so far.
        if (full <= 0)
            break;
        // The message ends inside its header, so fields beyond this point would belong to the next
        // message.
        if (line[0] == 0x1A) {
            FIO_fseek(file, static_cast<long>(lineStart), SEEK_SET, fops);
            break;
        }
        if (!haveSubject && strncasecmp(line, "Subject:", 8) == 0) {
            haveSubject = true;
            name += namePart(line, 8);
        } else if (!haveFrom && strncasecmp(line, "From:", 5) == 0) {
            haveFrom = true;
            name += namePart(line, 5);
        }
    }
    name += std::to_string(number) + ".mim";
    snprintf(entry->name, sizeof entry->name, "%s", name.c_str());
    /* the message runs to the next 0x1A */
    FIO_fseek(file, static_cast<long>(start), SEEK_SET, fops);
    // The loop also consumes the 0x1A, which puts the next call on the byte after it. A message
    // from 128 whose 0x1A lies at 628 gets the size 500, and the next one is looked for at 629.
    uint32_t length = 0;
    for (int c; (c = FIO_getc(file, fops)) != EOF && c != 0x1A;)
        length++;
    entry->size = entry->packedSize = length;
    return 1;
}

int pegasusExtract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
                   const char *outName)
{
    int rc = archive_extract_checks(handle, entry);
    if (rc != AERR_OK)
        return rc;
    // Tested before any output is opened, so a damaged message leaves no empty file behind.
    if (entry->method == kPegasusDamaged)
        return AERR_BAD_HEADER;
    const ArchiveFileOps *fops = handle->fops;
    if (FIO_fseek(handle->file, static_cast<long>(entry->offset), SEEK_SET, fops) != 0)
        return AERR_READ;
    void *out = nullptr;
    rc = textOutputBegin(handle, entry, destDir, outName, &out);
    if (rc != AERR_OK)
        return rc;
    MailState *st = static_cast<MailState *>(handle->formatState);
    TextOutput o(&st->common, out, fops);
    // Starts as a line break so that a 0x1A in the very first byte ends the message with nothing
    // written.
    int prev = '\n';
    for (int c; rc == AERR_OK && (c = FIO_getc(handle->file, fops)) != EOF; prev = c) {
        if (c == 0x1A && (prev == '\r' || prev == '\n'))
            break;
        rc = o.put(static_cast<unsigned char>(c));
    }
    if (rc == AERR_OK)
        rc = o.flush();
    return textOutputEnd(&st->common, out, rc, fops);
}

/* ---- PGP ---- */

const char kSignature[] = "-----BEGIN PGP SIGNATURE-----";

/* Where the signed text from offset ends: the first line that begins with the signature
 * marker (a text line that begins with '-' is dash-escaped, so no line of the text does),
 * or -1 when none follows. The file is left anywhere. */
long signatureLine(void *file, uint32_t offset, const ArchiveFileOps *fops)
{
    if (FIO_fseek(file, static_cast<long>(offset), SEEK_SET, fops) != 0)
        return -1;
    const size_t markLen = strlen(kSignature);
    char line[64];
    for (;;) {
        // The position is noted before each line is read, because the caller needs the start of
        // the marker line and not its end.
        uint32_t at = FIO_ftell(file, fops);
        if (at == 0xFFFFFFFFu || readTextLine(file, line, sizeof line, fops) < 0)
            return -1;
        if (strncmp(line, kSignature, markLen) == 0)
            return static_cast<long>(at);
    }
}

/* The length of the signed text from offset, without the line break before the signature
 * (to the end of the file when there is no signature); *hasSignature tells whether one follows. */
uint32_t signedTextLength(void *file, uint32_t offset, bool *hasSignature,
                          const ArchiveFileOps *fops)
{
    long sig = signatureLine(file, offset, fops);
    *hasSignature = sig >= 0;
    // One byte is taken off for the line break before the marker: text from 100 with the marker at
    // 151 has the length 50. A marker right at the offset means an empty text, and the test keeps
    // the subtraction from wrapping around.
    if (sig >= 0)
        return sig > static_cast<long>(offset) ? static_cast<uint32_t>(sig) - offset - 1 : 0;
    uint32_t fileSize = FIO_fgetfilesize(file, fops);
    return fileSize > offset ? fileSize - offset : 0;
}

// Gives a single entry. The seek to the end of the file before the return is what makes the second
// call stop at the position test.
int pgpList(void *file, ArchiveScanState *, ArchiveEntry *entry, const ArchiveFileOps *fops)
{
    clearEntry(entry);
    strcpy(entry->name, "Signed_File.txt");
    if (FIO_ftell(file, fops) != 0)
        return 0;
    char line[512];
    // Only 29 characters are compared, so the closing dashes of the marker line may be missing or
    // damaged.
    if (readTextLine(file, line, sizeof line, fops) < 0 ||
        strncmp(line, "-----BEGIN PGP SIGNED MESSAGE-----", 29) != 0)
        return 0;
    if (readTextLine(file, line, sizeof line, fops) < 0)
        return 0;
    // With a "Hash" line the blank line after it has to be read as well; without one the line just
    // read is already the blank one. Either way the text starts at the position that follows.
    if (strncmp(line, "Hash", 4) == 0 && readTextLine(file, line, sizeof line, fops) < 0)
        return 0;
    entry->offset = FIO_ftell(file, fops);
    bool hasSignature = false;
    entry->size = signedTextLength(file, entry->offset, &hasSignature, fops);
    FIO_fseek(file, 0, SEEK_END, fops);
    return 1;
}

int pgpExtract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
               const char *outName)
{
    int rc = archive_extract_checks(handle, entry);
    if (rc != AERR_OK)
        return rc;
    bool hasSignature = false;
    // Measured again instead of taken from entry->size, since the entry does not record whether a
    // signature follows, and the result depends on that.
    uint32_t length = signedTextLength(handle->file, entry->offset, &hasSignature, handle->fops);
    rc = textCopyRange(handle, entry, destDir,
                       outName && outName[0] ? outName : "Signed_File.txt", entry->offset,
                       length);
    /* a text without its signature was cut short: what there is is written, and reported */
    return rc == AERR_OK && !hasSignature ? AERR_EOF : rc;
}

/* ---- Squid ---- */

int squidList(void *file, ArchiveScanState *, ArchiveEntry *entry, const ArchiveFileOps *fops)
{
    clearEntry(entry);
    if (FIO_ftell(file, fops) != 0)
        return 0;
    unsigned char head[5];
    if (FIO_fread(head, 1, 5, file, fops) != 5 || head[0] != 0x03)
        return 0;
    // h is the length of the whole metadata block, counted from the start of the file and
    // including these 5 bytes. With h = 100, 95 bytes of metadata are read and the stored reply
    // begins at offset 100. The upper limit keeps the read within meta.
    uint32_t h = getDwordLE(head + 1);
    if (h < 11 || h > 4101)
        return 0;
    unsigned char meta[4101];
    size_t n = FIO_fread(meta, 1, h - 5, file, fops);
    if (n < 6)
        return 0;
    std::string url;
    bool haveUrl = false;
    size_t p = 0;
    // The metadata is a run of records: a type byte, a 4-byte little-endian length, then the
    // value. Each length is checked against the bytes that are left before it is used, and a block
    // without a record of type 4 is refused.
    while (!haveUrl) {
        if (p + 5 > n)
            return 0;
        unsigned type = meta[p];
        uint32_t len = getDwordLE(meta + p + 1);
        p += 5;
        if (len > n - p)
            return 0;
        if (type == 4) {
            const char *value = reinterpret_cast<const char *>(meta + p);
            // Cut at the first zero byte, because the stored length can include a terminator.
            url.assign(value, strnlen(value, len));
            haveUrl = true;
            break;
        }
        p += len;
        if (p + 5 > n)
            return 0;
    }
    // The test moves the file, so it has to be set back to h before mimeSkipHeader, which leaves
    // it at the start of the body.
    if (!mimeLooksLikeMessageAt(file, h, fops) ||
        FIO_fseek(file, static_cast<long>(h), SEEK_SET, fops) != 0 || !mimeSkipHeader(file, fops))
        return 0;
    // The name is what follows the last slash: "a/b/logo.gif" gives "logo.gif", while a URL that
    // ends in a slash leaves nothing and gets the fixed name.
    size_t slash = url.rfind('/');
    std::string name = slash == std::string::npos ? "" : url.substr(slash + 1);
    if (name.empty())
        name = "squidfile";
    snprintf(entry->name, sizeof entry->name, "%.1023s", name.c_str());
    uint32_t fileSize = FIO_fgetfilesize(file, fops);
    entry->offset = FIO_ftell(file, fops);
    entry->packedSize = fileSize;
    entry->size = fileSize > entry->offset ? fileSize - entry->offset : 0;
    FIO_fseek(file, 0, SEEK_END, fops);
    return 1;
}

int squidExtract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
                 const char *outName)
{
    int rc = archive_extract_checks(handle, entry);
    if (rc != AERR_OK)
        return rc;
    uint32_t size = entry->size;
    // An entry of size 0 is measured again from the file, up to its end.
    if (size == 0) {
        uint32_t fileSize = FIO_fgetfilesize(handle->file, handle->fops);
        size = fileSize > entry->offset ? fileSize - entry->offset : 0;
    }
    return textCopyRange(handle, entry, destDir, outName, entry->offset, size);
}

} // namespace

int mboxFromLine(const char *line, size_t length)
{
    // length is the size of the buffer, not of the text in it, so a short line in a large buffer
    // passes this test and is judged by its form.
    if (!line || length < 29 || strncmp(line, "From ", 5) != 0)
        return 0;
    size_t p = 5;
    // Reads past the buffer count as a zero byte. No class of characters below accepts a zero, so
    // each loop ends there.
    auto at = [&](size_t i) -> char { return i < length ? line[i] : '\0'; };
    while (isBlankTab(at(p)))
        p++;
    size_t s = p;
    while (at(p) && !isSpace(at(p)))
        p++;
    if (p == s || !isBlankTab(at(p)))
        return 0;
    while (isBlankTab(at(p)))
        p++;
    // The form is sender, three letters for the day, three for the month, then digits and blanks
    // up to a colon. "From x Mon Jan  5 10:22:01 1998" passes at the colon after 10. The words are
    // not compared with real day or month names.
    for (int i = 0; i < 3; i++, p++)
        if (!isalpha(static_cast<unsigned char>(at(p))))
            return 0;
    if (!(isBlankTab(at(p)) || at(p) == ','))
        return 0;
    while (isBlankTab(at(p)) || at(p) == ',')
        p++;
    for (int i = 0; i < 3; i++, p++)
        if (!isalpha(static_cast<unsigned char>(at(p))))
            return 0;
    if (!isBlankTab(at(p)))
        return 0;
    p++;
    while (isdigit(static_cast<unsigned char>(at(p))) || isBlankTab(at(p)))
        p++;
    return at(p) == ':' ? 1 : 0;
}

int mboxLooksLikeMailbox(const unsigned char *head, uint32_t length)
{
    char line[1024];
    uint32_t n = 0;
    while (n < length && n < sizeof line - 1 && head[n] != '\n' && head[n] != '\r')
        n++;
    // The first line is copied into a zero-filled buffer because head need not be terminated. At
    // most 1023 bytes are taken, which keeps a final zero.
    memcpy(line, head, n);
    memset(line + n, 0, sizeof line - n);
    return mboxFromLine(line, sizeof line);
}

const ArchiveFormat kMboxFormat = {mboxList, mboxExtract, sizeof(MailState), nullptr};
const ArchiveFormat kPegasusFormat = {pegasusList, pegasusExtract, sizeof(MailState), nullptr};
const ArchiveFormat kPgpFormat = {pgpList, pgpExtract, sizeof(MailState), nullptr};
const ArchiveFormat kSquidFormat = {squidList, squidExtract, sizeof(MailState), nullptr};
