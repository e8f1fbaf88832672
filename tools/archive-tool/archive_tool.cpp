/* archive-tool: detects, lists and extracts archives with the archive library.
 *   archive-tool type FILE
 *   archive-tool list FILE
 *   archive-tool extract [--limit N] [--type ID] [--use ID,...] FILE DIR [PATTERN]
 *   archive-tool extract-each [--limit N] [--type ID] [--use ID,...] DIR FILE...
 * list and extract print one line per entry: index, kind, size, packed size, CRC, flags,
 * name (control bytes and Unicode line and format controls as \xHH) and, for extract, the
 * extraction code ("-" when the entry did not match PATTERN). Exit status: 0 all done, 1 an
 * entry failed, 2 usage, 3 the archive could not be opened. extract-each extracts the n-th
 * FILE (from 0) as extract does into DIR/n and prints "#", n and that extraction's exit
 * status after its entries, tab-separated: many inputs in one process. Its own exit status
 * is 0 once every FILE is done, 2 usage, 3 a directory that could not be made. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "installer/archive/archive.h"
#include "installer/archive/archive_util.h"
#include "support/ks_utf8.h"

namespace {

int usage()
{
    fprintf(stderr, "usage: archive-tool type FILE\n"
                    "       archive-tool list FILE\n"
                    "       archive-tool extract [--limit N] [--type ID] [--use ID,...] "
                    "FILE DIR [PATTERN]\n"
                    "       archive-tool extract-each [--limit N] [--type ID] [--use ID,...] "
                    "DIR FILE...\n");
    return 2;
}

const char *kindText(uint32_t kind)
{
    switch (kind) {
    case ENTRY_FILE:
        return "file";
    case ENTRY_DIRECTORY:
        return "dir";
    case ENTRY_LINK:
        return "link";
    default:
        return "other";
    }
}

/* Code points that move the cursor, end a line or change the text's direction or shape
 * without showing anything (Unicode categories Cc, Cf, Zl and Zp above U+007F). */
const struct {
    uint32_t first, last;
} kInvisible[] = {
    {0x80, 0x9F},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
    {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},
    {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},
    {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}};

bool invisible(uint32_t cp)
{
    for (const auto &r : kInvisible)
        if (cp >= r.first && cp <= r.last)
            return true;
    return false;
}

void appendHex(std::string &out, unsigned char c)
{
    char hex[8];
    snprintf(hex, sizeof hex, "\\x%02x", c);
    out += hex;
}

/* The name as one line that shows what it holds: control bytes, the backslash, line and
 * format controls written in UTF-8, and the C1 control bytes 0x80-0x9F outside a UTF-8 sequence
 * (NEL and CSI in the 8-bit character sets) become \xHH, one per byte. */
std::string printable(const char *name)
{
    std::string out;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
    const unsigned char *end = p + strlen(name);
    while (*p) {
        uint32_t cp = 0;
        size_t n = *p >= 0x80 ? ks_utf8_sequence(p, size_t(end - p), &cp) : 0;
        if (n > 0) {
            for (size_t i = 0; i < n; i++) {
                if (invisible(cp))
                    appendHex(out, p[i]);
                else
                    out += static_cast<char>(p[i]);
            }
            p += n;
            continue;
        }
        if (*p < 0x20 || *p == 0x7F || *p == '\\' || (*p >= 0x80 && *p <= 0x9F))
            appendHex(out, *p);
        else
            out += static_cast<char>(*p);
        p++;
    }
    return out;
}

void printEntry(const ArchiveEntry *e, const char *code)
{
    printf("%u\t%s\t%u\t%u\t%08x\t%u\t%s%s%s\n", e->index, kindText(e->kind), e->size,
           e->packedSize, e->crc, e->flags, printable(e->name).c_str(), code ? "\t" : "",
           code ? code : "");
}

bool parseNumber(const char *text, long long max, long long *out)
{
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (!*text || *end || v < 0 || v > max)
        return false;
    *out = v;
    return true;
}

ArchiveHandle *openOrSay(const char *path, int type, ArchiveTypeEntry *use,
                         const ArchiveOpenOptions *options)
{
    int error = 0;
    ArchiveHandle *h = ArchiveOpen(nullptr, path, use, &error, &type, options);
    if (!h) {
        char text[64];
        ArchiveGetErrorMessage(error, text);
        fprintf(stderr, "archive-tool: %s: error %d: %s\n", path, error, text);
    }
    return h;
}

int list(const char *path)
{
    ArchiveHandle *h = openOrSay(path, 0, nullptr, nullptr);
    if (!h)
        return 3;
    ArchiveEntry *e = nullptr;
    for (int more = ArchiveFindFirst(h, &e); more == 1 && e; more = ArchiveFindNext(h, &e))
        printEntry(e, nullptr);
    ArchiveClose(h);
    return 0;
}

int extract(int argc, char **argv)
{
    ArchiveOpenOptions options = {AOPT_LIMIT, 0, nullptr, nullptr};
    long long type = 0;
    ArchiveTypeEntry *use = nullptr;
    int i = 0;
    int status = 0;
    /* Every option takes a value: the loop steps over both. */
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
        long long v = 0;
        if (strcmp(argv[i], "--limit") == 0 && i + 1 < argc && parseNumber(argv[i + 1], 0xFFFFFFFFll, &v)) {
            options.sizeLimit = static_cast<uint32_t>(v);
        } else if (strcmp(argv[i], "--type") == 0 && i + 1 < argc && parseNumber(argv[i + 1], 0x7FFFFFFF, &v)) {
            type = v;
        } else if (strcmp(argv[i], "--use") == 0 && i + 1 < argc) {
            std::string ids = argv[i + 1];
            size_t start = 0;
            while (start <= ids.size()) {
                size_t comma = ids.find(',', start);
                std::string one = ids.substr(start, comma == std::string::npos ? std::string::npos
                                                                               : comma - start);
                if (!parseNumber(one.c_str(), 0x7FFFFFFF, &v)) {
                    ArchiveDoneUseList(nullptr, &use);
                    return usage();
                }
                ArchiveTypeEntry node = {};
                node.typeId = static_cast<int>(v);
                ArchiveAddElementToUseList(nullptr, &node, &use);
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
        } else {
            ArchiveDoneUseList(nullptr, &use);
            return usage();
        }
    }
    if (argc - i < 2 || argc - i > 3) {
        ArchiveDoneUseList(nullptr, &use);
        return usage();
    }
    const char *file = argv[i], *dir = argv[i + 1];
    const char *pattern = argc - i == 3 ? argv[i + 2] : nullptr;
    ArchiveHandle *h = openOrSay(file, static_cast<int>(type), use, &options);
    ArchiveDoneUseList(nullptr, &use);
    if (!h)
        return 3;
    ArchiveEntry *e = nullptr;
    for (int more = ArchiveFindFirst(h, &e); more == 1 && e; more = ArchiveFindNext(h, &e)) {
        if (pattern && !matchFilespec(e->name, pattern, 0)) {
            printEntry(e, "-");
            continue;
        }
        int rc = ArchiveExtractFile(h, e, dir, nullptr);
        char code[16];
        snprintf(code, sizeof code, "%d", rc);
        printEntry(e, code);
        if (rc != 0)
            status = 1;
    }
    ArchiveClose(h);
    return status;
}

int extractEach(int argc, char **argv)
{
    int options = 0;
    while (options + 1 < argc && strncmp(argv[options], "--", 2) == 0)
        options += 2;
    if (argc - options < 2)
        return usage();
    const char *dir = argv[options];
    for (int n = 0; options + 1 + n < argc; n++) {
        std::string out = std::string(dir) + "/" + std::to_string(n);
        if (mkdir(out.c_str(), 0700) != 0 && errno != EEXIST) {
            fprintf(stderr, "archive-tool: %s: %s\n", out.c_str(), strerror(errno));
            return 3;
        }
        std::vector<char *> args(argv, argv + options);
        args.push_back(argv[options + 1 + n]);
        args.push_back(&out[0]);
        int status = extract(static_cast<int>(args.size()), args.data());
        printf("#\t%d\t%d\n", n, status);
        /* Written at once: after a crash the output shows the inputs that were done. */
        fflush(stdout);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    if (strcmp(argv[1], "type") == 0 && argc == 3) {
        printf("%d\n", ArchiveGetType(nullptr, argv[2], nullptr));
        return 0;
    }
    if (strcmp(argv[1], "list") == 0 && argc == 3)
        return list(argv[2]);
    if (strcmp(argv[1], "extract") == 0)
        return extract(argc - 2, argv + 2);
    if (strcmp(argv[1], "extract-each") == 0)
        return extractEach(argc - 2, argv + 2);
    return usage();
}
