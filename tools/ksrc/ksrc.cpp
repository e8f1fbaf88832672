/* ksrc: compiles message sources into KSR catalogues, checks two languages against each
 * other, embeds catalogues into programs and renders single messages. */
#include "tools/ksrc/ksrc_source.h"

#include "support/ksmres.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Turns message sources into catalogue files, compares two sources, wraps a catalogue in C source
// and prints one rendered message. The entry point runs a dispatcher that picks a command by its
// name and argument count. Parsing and image building are left to the ksrc_source functions,
// rendering to the ksmres library. Both commands that produce a file build it in memory first and
// then replace the target in one step, so a failed run leaves an older file in place. The exit
// status is 0 for success, 2 where the usage text is printed and 1 for other failures.
const int EXIT_USAGE = 2;

void usage()
{
    fputs("usage: ksrc build <source.txt> <out.ksr>\n"
          "       ksrc check <en.txt> <de.txt>\n"
          "       ksrc embed <catalogue-name> <in.ksr> <out.c>\n"
          "       ksrc format <program-or-ksr-file> <catalogue-name> <id> [KIND:VALUE ...]\n"
          "KIND: 1 int, 2 long, 3 unsigned long, 4 character, 6 string, 8 unsigned int;\n"
          "any other kind is passed without a value.\n",
          stderr);
}

/* Writes data to a temporary file beside `path` and renames it into place. */
bool write_atomically(const std::string &path, const void *data, size_t len)
{
    std::string tmp = path + ".tmp.XXXXXX";
    // mkstemp overwrites the six X characters in place, so it needs a writable, NUL-terminated
    // copy; the same buffer later names the file for rename and unlink.
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        fprintf(stderr, "ksrc: cannot create a temporary file for %s: %s\n", path.c_str(),
                strerror(errno));
        return false;
    }
    const char *p = (const char *)data;
    size_t left = len;
    // mkstemp creates the file readable by its owner only; fchmod sets the final mode whatever the
    // umask is.
    bool ok = fchmod(fd, 0644) == 0;
    while (ok && left > 0) {
        ssize_t n = write(fd, p, left);
        // A signal that arrives before a byte is written is no failure: the same range is tried
        // again. A short write is continued from where it stopped.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= (size_t)n;
    }
    // Kept now because close and unlink may overwrite errno before the message is printed.
    int saved = errno;
    // close can report a delayed write error. It counts only if nothing failed before, so the
    // message names the first cause.
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    // Only a completely written and closed file takes the target's name; until then the old target
    // is untouched.
    if (ok && rename(name.data(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        unlink(name.data());
        fprintf(stderr, "ksrc: cannot write %s: %s\n", path.c_str(), strerror(saved));
    }
    return ok;
}

bool read_file(const std::string &path, std::vector<unsigned char> *data)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "ksrc: cannot open %s\n", path.c_str());
        return false;
    }
    // An empty file inserts nothing and yields an empty vector with a true result; cmd_embed then
    // refuses it by its size check.
    std::ostringstream s;
    s << in.rdbuf();
    std::string all = s.str();
    data->assign(all.begin(), all.end());
    return true;
}

bool read_source(const std::string &path, KsrcSource *src)
{
    std::vector<std::string> errors;
    if (ksrc_source_read(path, src, &errors))
        return true;
    for (const std::string &e : errors)
        fprintf(stderr, "%s\n", e.c_str());
    return false;
}

int cmd_build(const std::string &source, const std::string &out)
{
    KsrcSource src;
    if (!read_source(source, &src))
        return 1;
    std::vector<unsigned char> image;
    std::string error;
    if (!ksrc_image_build(src, &image, &error)) {
        fprintf(stderr, "ksrc: %s: %s\n", source.c_str(), error.c_str());
        return 1;
    }
    return write_atomically(out, image.data(), image.size()) ? 0 : 1;
}

int cmd_check(const std::string &a, const std::string &b)
{
    KsrcSource sa, sb;
    // Both sources are parsed before either result is tested, so one run reports the errors of
    // both files.
    bool ok_a = read_source(a, &sa);
    bool ok_b = read_source(b, &sb);
    if (!ok_a || !ok_b)
        return 1;
    std::vector<std::string> diffs = ksrc_source_compare(sa, sb);
    if (diffs.empty())
        return 0;
    fprintf(stderr, "ksrc: %s and %s differ in %zu message(s):\n", a.c_str(), b.c_str(),
            diffs.size());
    for (const std::string &d : diffs)
        fprintf(stderr, "  %s\n", d.c_str());
    return 1;
}

// The name goes unescaped into a comment and, as bytes, into the search tag of the generated C
// source. Without quotes, '*' or '/' it cannot end that comment early.
bool valid_name(const std::string &name)
{
    if (name.empty() || name.size() > 200)
        return false;
    for (char c : name) {
        if (!isalnum((unsigned char)c) && c != '.' && c != '_' && c != '-')
            return false;
    }
    return true;
}

int cmd_embed(const std::string &name, const std::string &in, const std::string &out)
{
    if (!valid_name(name)) {
        fprintf(stderr, "ksrc: catalogue name \"%s\" must be letters, digits, '.', '_', '-'\n",
                name.c_str());
        return 1;
    }
    std::vector<unsigned char> image;
    if (!read_file(in, &image))
        return 1;
    static const unsigned char magic[4] = {0, 'K', 'S', 'R'};
    // 36 bytes is the length of the header that ksrc_image_build puts before the compressed body.
    if (image.size() < 36 || memcmp(image.data(), magic, 4) != 0) {
        fprintf(stderr, "ksrc: %s is not a KSR catalogue\n", in.c_str());
        return 1;
    }
    std::string c = ksrc_embed_source(name, image);
    return write_atomically(out, c.data(), c.size()) ? 0 : 1;
}

// Parses a whole decimal string. Text with a leading minus is checked against min, other text
// against max, so for an int -2147483648 passes and 2147483648 is refused. The callers' max values
// all fit long long, so the cast of the result keeps the value.
bool parse_number(const char *s, bool negative_ok, unsigned long long max, long long min,
                  long long *value)
{
    if (!*s || (!negative_ok && *s == '-'))
        return false;
    // The strto functions set errno on overflow but do not clear it on success, so a stale value
    // would look like an error.
    errno = 0;
    char *end;
    if (*s == '-') {
        long long v = strtoll(s, &end, 10);
        if (errno || *end || v < min)
            return false;
        *value = v;
        return true;
    }
    unsigned long long v = strtoull(s, &end, 10);
    if (errno || *end || v > max)
        return false;
    *value = (long long)v;
    return true;
}

/* Adds one KIND:VALUE argument; false for a malformed one. */
bool add_argument(ksmres_args *args, const char *spec)
{
    // Only the first colon separates, so "6:a:b" is the string "a:b".
    const char *colon = strchr(spec, ':');
    if (!colon)
        return false;
    std::string kind_text(spec, (size_t)(colon - spec));
    const char *value = colon + 1;
    long long kind;
    if (!parse_number(kind_text.c_str(), false, 0xffffffffull, 0, &kind))
        return false;
    long long v = 0;
    int rc;
    switch (kind) {
    case KSMRES_INT:
        if (!parse_number(value, true, 2147483647ull, -2147483647ll - 1, &v))
            return false;
        rc = ksmres_args_add_int(args, (int)v);
        break;
    case KSMRES_LONG:
        if (!parse_number(value, true, (unsigned long long)LONG_MAX, LONG_MIN, &v))
            return false;
        rc = ksmres_args_add_long(args, (long)v);
        break;
    case KSMRES_ULONG: {
        // Parsed here and not by parse_number, whose signed result cannot hold the upper half of a
        // 64-bit range. The minus is refused because strtoul would accept "-1" and wrap it.
        if (!*value || *value == '-')
            return false;
        errno = 0;
        char *end;
        unsigned long u = strtoul(value, &end, 10);
        if (errno || *end)
            return false;
        rc = ksmres_args_add_ulong(args, u);
        break;
    }
    case KSMRES_CHAR:
        // Exactly one byte is accepted, so a character of several UTF-8 bytes is refused.
        if (strlen(value) != 1)
            return false;
        rc = ksmres_args_add_char(args, (unsigned char)value[0]);
        break;
    case KSMRES_STRING:
        rc = ksmres_args_add_string(args, value);
        break;
    case KSMRES_UINT:
        if (!parse_number(value, false, 0xffffffffull, 0, &v))
            return false;
        rc = ksmres_args_add_uint(args, (unsigned int)v);
        break;
    default:
        rc = ksmres_args_add_kind(args, (uint32_t)kind);
        break;
    }
    if (rc != 0) {
        fputs("ksrc: out of memory\n", stderr);
        // Exits here because a false result would make cmd_format blame the argument's spelling.
        exit(1);
    }
    return true;
}

int cmd_format(int argc, char **argv)
{
    // Without this call nl_langinfo(CODESET) below would name the character set of the "C" locale
    // and not the user's.
    setlocale(LC_ALL, "");
    const char *file = argv[0];
    const char *name = argv[1];
    long long id;
    if (!parse_number(argv[2], false, 0xffffffffull, 0, &id)) {
        fprintf(stderr, "ksrc: bad message id \"%s\"\n", argv[2]);
        usage();
        return EXIT_USAGE;
    }
    ksmres_args *args = ksmres_args_new();
    if (!args) {
        fputs("ksrc: out of memory\n", stderr);
        return 1;
    }
    for (int i = 3; i < argc; i++) {
        if (!add_argument(args, argv[i])) {
            fprintf(stderr, "ksrc: bad argument \"%s\" (expected KIND:VALUE)\n", argv[i]);
            ksmres_args_free(args);
            usage();
            return EXIT_USAGE;
        }
    }
    ksmres_catalogue *cat = nullptr;
    int rc = ksmres_load_embedded(name, file, &cat, nl_langinfo(CODESET));
    if (rc != KSMRES_OK) {
        fprintf(stderr, "ksrc: cannot load catalogue %s from %s: result %d\n", name, file, rc);
        ksmres_args_free(args);
        return 1;
    }
    char *text = nullptr;
    rc = ksmres_format(cat, (uint32_t)id, &text, 0, args);
    ksmres_args_free(args);
    ksmres_close(cat);
    // With a wrong argument count the text is still printed, but the later check of rc reports it
    // and returns 1.
    if (rc == KSMRES_OK || rc == KSMRES_EARGCOUNT) {
        fputs(text, stdout);
        fputc('\n', stdout);
    }
    ksmres_free(text);
    // stdout may be buffered, so a full disk can show up only here, while the exit status can
    // still tell it.
    if (fflush(stdout) != 0) {
        fprintf(stderr, "ksrc: cannot write the text: %s\n", strerror(errno));
        return 1;
    }
    if (rc != KSMRES_OK) {
        fprintf(stderr, "ksrc: message %lld: result %d\n", id, rc);
        return 1;
    }
    return 0;
}

int run(int argc, char **argv)
{
    if (argc < 2) {
        usage();
        return EXIT_USAGE;
    }
    std::string cmd = argv[1];
    if (cmd == "build" && argc == 4)
        return cmd_build(argv[2], argv[3]);
    if (cmd == "check" && argc == 4)
        return cmd_check(argv[2], argv[3]);
    if (cmd == "embed" && argc == 5)
        return cmd_embed(argv[2], argv[3], argv[4]);
    if (cmd == "format" && argc >= 5)
        return cmd_format(argc - 2, argv + 2);
    usage();
    return EXIT_USAGE;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        fprintf(stderr, "ksrc: %s\n", e.what());
        return 1;
    }
}
