/* Text, path and file helpers of the plug-in. */
#include "plugin/ks_util.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "plugin/ep_interface.h"

namespace {

// Edits paths as text, splits, trims and converts strings, and creates, copies and opens files. A
// path object holds one text, and its queries cut the path part out of it anew at each call. The
// file functions work on descriptors: permissions are set with fchmod, so the umask is neither
// relied on nor changed, and ks_fopen passes plain reads on to ks_open_regular. CreateDir and
// CopyFile report failure by throwing, while the open functions and the id lookups return null or
// -1.
const char kWhiteSpace[] = " \t\n\v\f\r";

bool all_digits(const std::string &s)
{
    // Without this test an empty text would pass as digits, because the loop finds nothing to
    // reject.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

/* Closes a descriptor or stream on scope exit unless released. */
struct FileCloser {
    // The owner sets this to null before closing the stream by hand, otherwise it would be closed
    // twice.
    FILE *f = nullptr;
    ~FileCloser() { if (f) fclose(f); }
};

} // namespace

/* ---- cPathString ---- */

std::string cPathString::pathPart() const
{
    // Without a blank, find gives npos and substr returns the whole text; "/opt/a -v" gives
    // "/opt/a".
    return m_text.substr(0, m_text.find(' '));
}

cPathString &cPathString::extend(const std::string &component)
{
    if (component.empty()) return *this;
    while (!m_text.empty() && m_text.back() == '/') m_text.pop_back();
    // The loop above has removed trailing slashes, so "/opt//" with "bin" or with "/bin" gives
    // "/opt/bin". A text of only "/" becomes empty first and then "/bin".
    if (component[0] != '/') m_text += '/';
    m_text += component;
    return *this;
}

cPathString &cPathString::addOption(const std::string &option)
{
    m_text += ' ';
    m_text += option;
    return *this;
}

std::string cPathString::getExtension() const
{
    std::string p = pathPart();
    size_t dot = p.rfind('.');
    // A dot in last place, as in "a.", counts as no extension.
    if (dot == std::string::npos || dot + 1 == p.size()) return "";
    size_t slash = p.rfind('/');
    // The dot belongs to a directory here, as in "/etc/conf.d/file", where the last slash comes
    // after it.
    if (slash != std::string::npos && slash > dot) return "";
    return p.substr(dot + 1);
}

std::string cPathString::getName() const
{
    std::string p = pathPart();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string cPathString::getPath() const
{
    std::string p = pathPart();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? m_text : p.substr(0, slash);
}

bool cPathString::exists() const
{
    struct stat st;
    // stat follows symbolic links, so a link whose target is gone counts as not existing.
    return stat(pathPart().c_str(), &st) == 0;
}

/* ---- CKSA2A ---- */

CKSA2A::~CKSA2A()
{
    // m_text may point at m_inline, which is part of the object and must not reach free.
    if (m_text && m_text != m_inline) free(m_text);
}

void CKSA2A::Init(const char *text)
{
    // The old buffer goes before the new text is read, so text must not point into this object's
    // own copy.
    if (m_text && m_text != m_inline) free(m_text);
    // Cleared at once: if malloc fails below and the exception leaves, the destructor must not
    // find the freed pointer.
    m_text = nullptr;
    if (!text) return;
    size_t n = strlen(text) + 1;
    // n counts the NUL, so 127 characters (n = 128) still fit inline and 128 characters go to the
    // heap.
    if (n <= sizeof m_inline) {
        m_text = m_inline;
    } else {
        m_text = static_cast<char *>(malloc(n));
        if (!m_text) throw std::bad_alloc();
    }
    memcpy(m_text, text, n);
}

/* ---- texts and numbers ---- */

std::string Num2Str(int n)
{
    // The longest 32-bit value, "-2147483648", needs 12 bytes with its NUL.
    char buf[16];
    snprintf(buf, sizeof buf, "%d", n);
    return buf;
}

int Str2Num(const std::string &text)
{
    // Text that does not start with a number gives 0, which a caller cannot tell from a real "0";
    // "12ab" gives 12.
    return atoi(text.c_str());
}

int Split(const std::string &text, char separator, std::vector<std::string> &tokens)
{
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == separator) {
            tokens.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    // After a final separator start equals the size and nothing is added: "a,,b," gives "a", ""
    // and "b".
    if (start < text.size()) tokens.push_back(text.substr(start));
    return static_cast<int>(tokens.size());
}

std::string lowerCase(std::string text)
{
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char above 127 may be.
    for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trim(const std::string &text)
{
    size_t b = text.find_first_not_of(kWhiteSpace);
    // Text of white space only ends here, so the search from the end below is sure to find a
    // character.
    if (b == std::string::npos) return "";
    size_t e = text.find_last_not_of(kWhiteSpace);
    return text.substr(b, e - b + 1);
}

void StringTokenizer(std::vector<std::string> &out, const std::string &text,
                     const std::string &delimiters, bool honourQuotes, bool skipEmpty)
{
    std::string token;
    bool inQuotes = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // The quote itself stays in the token for now; it only switches whether delimiters count.
        if (honourQuotes && c == '"') inQuotes = !inQuotes;
        if (inQuotes || delimiters.find(c) == std::string::npos) {
            token += c;
            continue;
        }
        // Quotes come off only here, when a delimiter ends the token. With a blank as delimiter,
        // "b c" in quotes followed by a blank yields b c, while the same token at the very end of
        // the text keeps its quotes.
        if (honourQuotes && token.size() >= 2 && token.front() == '"' && token.back() == '"')
            token = token.substr(1, token.size() - 2);
        // Tested after the quotes are gone, so a quoted empty token is dropped too when empties
        // are skipped.
        if (!token.empty() || !skipEmpty) out.push_back(token);
        token.clear();
    }
    /* A delimiter at the end leaves an empty last token unless empties are skipped. */
    if (!token.empty() || (!skipEmpty && !text.empty() &&
                           delimiters.find(text.back()) != std::string::npos && !inQuotes))
        out.push_back(token);
}

/* ---- files ---- */

void CreateDir(const std::string &path)
{
    std::vector<std::string> parts;
    StringTokenizer(parts, path, "/", false, true);
    std::string dir;
    for (const std::string &part : parts) {
        // A slash goes before every part, so a relative "a/b" would be created as "/a/b"; callers
        // must pass an absolute path.
        dir += '/';
        dir += part;
        // Creating first and accepting EEXIST leaves no gap between a check and the mkdir in which
        // another process could make the directory.
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            throw Exception("cannot create directory " + path, 0);
    }
}

void CopyFile(const std::string &source, const std::string &target)
{
    // One text serves for all failures below, including those on the target, so it names the
    // source even then.
    const std::string error = "cannot open file " + source;
    struct stat st;
    if (stat(source.c_str(), &st) != 0) throw Exception(error, 0);
    FileCloser in, out;
    in.f = fopen(source.c_str(), "rb");
    if (!in.f) throw Exception(error, 0);

    /* The mode goes on the descriptor: the process umask is shared with other threads. */
    mode_t mode = st.st_mode & 0777;
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throw Exception(error, 0);
    // fchmod is needed for a target that already existed, since open applies its mode only to new
    // files. Until fdopen succeeds no stream owns fd, so this branch closes it by hand.
    if (fchmod(fd, mode) != 0 || !(out.f = fdopen(fd, "wb"))) {
        close(fd);
        unlink(target.c_str());
        throw Exception(error, 0);
    }
    char buf[1024];
    bool ok = true;
    // A source of 2500 bytes is copied as 1024, 1024 and 452; the short read sets end of file. An
    // empty source passes once with n = 0 and leaves an empty target.
    while (ok && !feof(in.f)) {
        size_t n = fread(buf, 1, sizeof buf, in.f);
        if (n < sizeof buf && ferror(in.f)) ok = false;
        else if (fwrite(buf, 1, n, out.f) != n) ok = false;
    }
    // Ownership is taken back from the guard so that the result of fclose can be checked.
    FILE *o = out.f;
    out.f = nullptr;
    /* A failed flush loses data just like a failed write. */
    if (fclose(o) != 0) ok = false;
    if (!ok) {
        unlink(target.c_str());
        throw Exception(error, 0);
    }
}

/* Looks name up in the password or group data base; a name that no entry has may still be
 * a plain decimal id. */
template <class Entry, class Id>
static int lookup_id(const std::string &name, Id &id,
                     int (*byName)(const char *, Entry *, char *, size_t, Entry **),
                     Id Entry::*field)
{
    if (name.empty()) return -1;
    Entry entry, *res = nullptr;
    std::vector<char> buf(16384);
    // A data base entry wins over the number, even for a name made of digits; a failed lookup is
    // treated like a missing entry.
    if (byName(name.c_str(), &entry, buf.data(), buf.size(), &res) == 0 && res) {
        id = res->*field;
        return 0;
    }
    // strtoul would also accept blanks and a sign, turning "-1" into a huge id, so only plain
    // digits go on.
    if (!all_digits(name)) return -1;
    errno = 0;
    unsigned long v = strtoul(name.c_str(), nullptr, 10);
    // The highest id accepted is 4294967294; the one above it equals (uid_t)-1, which calls such
    // as chown read as "leave unchanged".
    if (errno || v > UINT_MAX - 1) return -1;
    id = static_cast<Id>(v);
    return 0;
}

int get_uid(const std::string &name, uid_t &uid)
{
    return lookup_id(name, uid, getpwnam_r, &passwd::pw_uid);
}

int get_gid(const std::string &name, gid_t &gid)
{
    return lookup_id(name, gid, getgrnam_r, &group::gr_gid);
}

int ks_open_regular(const std::string &path, int flags, struct stat *st)
{
    /* A named pipe at a product file's name would hold the reader (a status query, the
     * watcher, the writer's backup check) until some process wrote to it; only a regular
     * file holds content to read. */
    int fd = open(path.c_str(), flags | O_NONBLOCK);
    if (fd < 0) return -1;
    // fstat must come first because the type test reads st. e keeps the error because close may
    // change errno before it is handed back.
    int fl = -1, e = 0;
    if (fstat(fd, st) != 0) e = errno;
    else if (!S_ISREG(st->st_mode)) e = EINVAL;
    else if ((fl = fcntl(fd, F_GETFL)) < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
        e = errno;
    if (e != 0) {
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

FILE *ks_fopen(const std::string &path, const char *mode, mode_t mask)
{
    int flags;
    switch (mode[0]) {
    case 'r': flags = 0; break;
    case 'w': flags = O_CREAT | O_TRUNC; break;
    case 'a': flags = O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return nullptr;
    }
    flags |= strchr(mode, '+') ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
    flags |= O_CLOEXEC;
    // A mask of 027 gives 0640.
    mode_t perms = 0666 & ~mask;
    int fd = -1;
    if (flags & O_CREAT) {
        /* Tell a file this call creates (it gets the mode) from one that exists (it keeps
         * its own); either is opened without following a symbolic link. */
        for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
            // O_EXCL makes success mean that this call created the file; O_TRUNC is left out
            // because a new file is empty anyway.
            fd = open(path.c_str(), (flags | O_EXCL | O_NOFOLLOW) & ~O_TRUNC, perms);
            if (fd >= 0) {
                if (fchmod(fd, perms) != 0) {
                    int e = errno;
                    close(fd);
                    unlink(path.c_str());
                    errno = e;
                    return nullptr;
                }
                break;
            }
            if (errno != EEXIST) return nullptr;
            // The file exists, so it is opened without O_CREAT and, for "w", emptied by the
            // O_TRUNC still in flags. If it vanished between the two calls the error is ENOENT and
            // the loop tries to create it again, up to 16 times in all.
            fd = open(path.c_str(), (flags & ~O_CREAT) | O_NOFOLLOW);
            if (fd < 0 && errno != ENOENT) return nullptr;
        }
        if (fd < 0) return nullptr;
    } else if ((flags & O_ACCMODE) == O_RDONLY) {
        struct stat st;
        fd = ks_open_regular(path, flags, &st);
        if (fd < 0) return nullptr;
    } else {
        fd = open(path.c_str(), flags);
        if (fd < 0) return nullptr;
    }
    // fdopen neither creates nor truncates, so the flags given to open have already done that
    // part. From here the stream owns fd, except when fdopen fails.
    FILE *f = fdopen(fd, mode);
    if (!f) {
        int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}
