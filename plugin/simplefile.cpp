/* Plain text files, key/value files and the plug-in's state file. */
#include "plugin/simplefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "plugin/ep_interface.h"
#include "plugin/ks_util.h"

/* ---- cSimpleFile ---- */

cSimpleFile::~cSimpleFile()
{
    if (m_file) fclose(m_file);
}

void cSimpleFile::Open(const std::string &path, const char *mode, mode_t mask)
{
    FILE *f = ks_fopen(path, mode, mask);
    if (!f) throw Exception("cannot open file " + path, 0);
    if (m_file) fclose(m_file);
    m_file = f;
    m_path = path;
}

void cSimpleFile::Close()
{
    FILE *f = m_file;
    m_file = nullptr;
    if (f && fclose(f) != 0) throw Exception("cannot write file " + m_path, 0);
}

size_t cSimpleFile::Read(void *buffer, size_t n)
{
    size_t got = m_file ? fread(buffer, 1, n, m_file) : 0;
    if (got < n && (!m_file || ferror(m_file)))
        throw Exception("cannot read from file " + m_path, 0);
    return got;
}

bool cSimpleFile::ReadLine(std::string &line)
{
    line.clear();
    if (!m_file) throw Exception("cannot read from file " + m_path, 0);
    int c;
    while ((c = getc(m_file)) != EOF) {
        if (c == '\n') return true;
        if (c != '\r' && c != '\0') line += static_cast<char>(c);
    }
    if (ferror(m_file)) throw Exception("cannot read from file " + m_path, 0);
    return !line.empty();
}

void cSimpleFile::Write(const void *buffer, size_t n)
{
    if (!m_file || fwrite(buffer, 1, n, m_file) != n)
        throw Exception("cannot write file " + m_path, 0);
}

void cSimpleFile::WriteLine(const std::string &text)
{
    Write(text.data(), text.size());
    Write("\n", 1);
}

void cSimpleFile::WriteLine(const std::vector<std::string> *texts)
{
    if (!texts) return;
    for (const std::string &t : *texts) WriteLine(t);
}

bool cSimpleFile::exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool cSimpleFile::remove(const std::string &path)
{
    return ::remove(path.c_str()) == 0;
}

/* ---- cSimpleConfig ---- */

void cSimpleConfig::set_value(const std::string &key, const std::string &value)
{
    /* Every pair of the key goes: a second one left behind would still be read (by
     * get_value, or by the reader of a settings file) instead of the value set here. */
    for (auto it = m_pairs.begin(); it != m_pairs.end();)
        it = it->key == key ? m_pairs.erase(it) : it + 1;
    m_pairs.push_back({key, value});
}

bool cSimpleConfig::get_value(const std::string &key, std::string &value)
{
    for (const sConfigValuePair &p : m_pairs) {
        if (p.key == key) {
            value = p.value;
            return true;
        }
    }
    return false;
}

bool cSimpleConfig::read_config(size_t limit)
{
    FILE *f = ks_fopen(m_path, "r", 0);
    if (!f) return false;
    struct stat st;
    bool failed = fstat(fileno(f), &st) != 0 || static_cast<unsigned long long>(st.st_size) > limit;
    std::string text;
    char buf[4096];
    size_t n;
    while (!failed && (n = fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
        failed = text.size() > limit;
    }
    failed = failed || ferror(f) != 0;
    fclose(f);
    if (failed) return false;

    m_pairs.clear();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        size_t sep = line.find(m_separator);
        sConfigValuePair p;
        if (sep == std::string::npos) {
            p.key = line;
            p.value = line;
        } else {
            p.key = line.substr(0, sep);
            p.value = line.substr(sep + 1);
        }
        if (!p.key.empty()) m_pairs.push_back(p);
    }
    return true;
}

bool cSimpleConfig::write_config()
{
    static std::atomic<unsigned> counter{0};
    std::string text;
    for (const sConfigValuePair &p : m_pairs) {
        text += p.key;
        text += m_separator;
        text += p.value;
        text += '\n';
    }
    struct stat old;
    bool hadFile = stat(m_path.c_str(), &old) == 0;

    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = m_path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
        /* 0666 lets the process umask decide a new file's mode, as for a plain create. */
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    bool ok = !hadFile || fchmod(fd, old.st_mode & 07777) == 0;
    for (size_t off = 0; ok && off < text.size();) {
        ssize_t w = write(fd, text.data() + off, text.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) ok = false;
        else off += static_cast<size_t>(w);
    }
    /* Synced before the rename: after a crash the name holds the old or the new pairs,
     * never an empty or cut file. */
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (ok && rename(tmp.c_str(), m_path.c_str()) != 0) ok = false;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

/* ---- state file ---- */

static std::mutex g_stateLock;
/* The state file holds a few short keys; a larger one is not the plug-in's and is never
 * taken into memory (nor rewritten) on every state change and status query. */
static const size_t kStateFileLimit = 1 << 20;

int lockFileTake(const char *path, bool wait)
{
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    int rc;
    while ((rc = flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {}
    if (rc == 0) return fd;
    int err = errno;
    close(fd);
    errno = err;
    return -1;
}

/* Removes the temporary files "<file>.tmp.*" that a writer killed between creating and
 * renaming one left beside the file. Called with the lock file held: every writer of the
 * state file holds it, so no such file belongs to a write under way. */
static void removeStaleTemporaries(const std::string &file)
{
    size_t slash = file.rfind('/');
    std::string dir = slash == std::string::npos ? "." : file.substr(0, slash + 1);
    std::string prefix = (slash == std::string::npos ? file : file.substr(slash + 1)) + ".tmp.";
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (struct dirent *e = readdir(d)) {
        if (strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

bool setRegValueIn(const std::string &file, const std::string &key, const std::string &value)
{
    std::lock_guard<std::mutex> hold(g_stateLock);
    /* The lock file beside the state file keeps another process's update (a second host,
     * the installer) from writing back what it read before this one and dropping its key.
     * The file itself is not locked: it is replaced on every update, and others may open
     * it. Without the lock file the process's own lock is all there is. */
    struct FdHolder {
        int fd;
        ~FdHolder()
        {
            if (fd >= 0) close(fd);
        }
    } locked{lockFileTake((file + ".lock").c_str(), true)};
    if (locked.fd >= 0) removeStaleTemporaries(file);
    cSimpleConfig config(' ', file);
    /* A file that is there but unreadable keeps its content: rewriting it from nothing
     * would lose every other key. The key is then not stored, and the caller is told. */
    if (!config.read_config(kStateFileLimit) && cSimpleFile::exists(file)) return false;
    config.set_value(key, value);
    return config.write_config();
}

bool getRegValueIn(const std::string &file, const std::string &key, std::string &value)
{
    std::lock_guard<std::mutex> hold(g_stateLock);
    cSimpleConfig config(' ', file);
    config.read_config(kStateFileLimit);
    return config.get_value(key, value);
}

bool setRegValue(const std::string &key, const std::string &value)
{
    return setRegValueIn(KS_STATE_FILE, key, value);
}

bool getRegValue(const std::string &key, std::string &value)
{
    return getRegValueIn(KS_STATE_FILE, key, value);
}

std::string stateWriteFailed()
{
    return std::string("cannot write file ") + KS_STATE_FILE;
}

/* ---- whole text files ---- */

/* Temporary copies of a replaced file are its name and this, then six characters. */
static const char kReplaceTemporary[] = ".tmp.";

/* Removes the temporary copies of a replaced file that no writer holds: those of a writer
 * killed before renaming its copy. Each writer holds an flock(2) on its copy. */
static void removeLeftCopies(const std::string &path)
{
    const size_t slash = path.rfind('/');
    const std::string dir = path.substr(0, slash + 1);
    const std::string prefix = path.substr(slash + 1) + kReplaceTemporary;
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (struct dirent *e = readdir(d)) {
        if (strlen(e->d_name) != prefix.size() + 6 ||
            strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0)
            continue;
        int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0)
            unlinkat(dirfd(d), e->d_name, 0);
        close(fd);
    }
    closedir(d);
}

bool replaceTextFile(const std::string &path, const std::string &text)
{
    removeLeftCopies(path);
    std::string copy;
    int fd = -1;
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
        copy = path + kReplaceTemporary + "XXXXXX";
        fd = mkostemp(&copy[0], O_CLOEXEC);
        if (fd < 0) return false;
        struct stat byFd, byName;
        /* Another writer's removal may have taken the copy before it was locked. */
        if (flock(fd, LOCK_EX) != 0 || fstat(fd, &byFd) != 0 || lstat(copy.c_str(), &byName) != 0 ||
            byFd.st_dev != byName.st_dev || byFd.st_ino != byName.st_ino) {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0) return false;
    bool ok = fchmod(fd, 0640) == 0;
    for (size_t off = 0; ok && off < text.size();) {
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else off += static_cast<size_t>(n);
    }
    if (ok && fsync(fd) != 0) ok = false;
    /* Renamed while still locked, so that no removal takes it for a left copy. */
    if (ok && rename(copy.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) unlink(copy.c_str());
    close(fd);
    return ok;
}
