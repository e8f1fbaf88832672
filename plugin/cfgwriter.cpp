/* The product configuration writer: console configuration -> the updater's, the scanning
 * service's and the daemon's files, with backups of hand-edited files and stored digests. */
#include "plugin/cfgwriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "plugin/cfgconvert.h"
#include "plugin/cfglist.h"
#include "plugin/cfgtypes.h"
#include "plugin/ks_util.h"
#include "plugin/md5.h"
#include "plugin/simplefile.h"
#include "plugin/unixplugin.h"

#ifndef UXPLS_DEFAULT_CERT_PASS
#error "UXPLS_DEFAULT_CERT_PASS (pass phrase of the product's default server certificate) must be defined by the build"
#endif

static const char kE00073[] = "Failed to get group id for config file. (E00073)";
static const char kE00074[] = "Failed to set group of config file. (E00074)";
static const char kE00033[] = "Failed to write configuration file. (E00033)";
static const char kDefaultGroup[] = "quellor";

/* One writer of the product files at a time within the process; the lock file's flock
 * keeps other processes out. */
static std::mutex g_writeLock;

/* Closes a descriptor on every path out. */
struct FdHolder {
    int fd;
    ~FdHolder()
    {
        if (fd >= 0) close(fd);
    }
};

CfgWriteLock::CfgWriteLock(bool wait)
{
    if (wait) g_writeLock.lock();
    else if (!g_writeLock.try_lock()) return;
    m_fd = lockFileTake(CFG_LOCK_FILE, wait);
    if (m_fd < 0 && errno == EWOULDBLOCK) {
        g_writeLock.unlock();
        return;
    }
    /* Without a lock file (a directory that refuses it) the process's own lock is all
     * there is; the write itself then fails there anyway. */
    m_held = true;
}

CfgWriteLock::~CfgWriteLock()
{
    if (!m_held) return;
    if (m_fd >= 0) close(m_fd);
    g_writeLock.unlock();
}

void Cfg2Ini(std::vector<EP_CONF_PARAM> lines, const std::string &path, const std::string &group)
{
    if (lines.empty()) return;
    gid_t gid = 0;
    if (!group.empty() && get_gid(group, gid) != 0) throw Exception(kE00073, 0);

    std::string text;
    for (const EP_CONF_PARAM &p : lines) {
        text += p.name;
        if (!p.value.empty()) text += " " + p.value;
        text += "\n";
    }

    /* A stale file, or a link planted under the name, is removed; the exclusive creation
     * below then refuses anything that reappears in its place. */
    if (unlink(path.c_str()) != 0 && errno != ENOENT) throw Exception("cannot open file " + path, 0);
    FdHolder f{open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640)};
    if (f.fd < 0 || fchmod(f.fd, 0640) != 0) throw Exception("cannot open file " + path, 0);
    if (!group.empty() && fchown(f.fd, static_cast<uid_t>(-1), gid) != 0)
        throw Exception(kE00074, 0);

    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(f.fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Exception("cannot write file " + path, 0);
        done += static_cast<size_t>(n);
    }
    int fd = f.fd;
    f.fd = -1;
    if (fsync(fd) != 0) {
        close(fd);
        throw Exception("cannot write file " + path, 0);
    }
    if (close(fd) != 0) throw Exception("cannot write file " + path, 0);
}

void backupQVBConfig(const std::string &file, const std::string &header)
{
    /* Only as much of the first line is read as can tell it from the header: a hand-edited
     * file may be one huge line. */
    std::string first;
    bool read = false;
    try {
        cSimpleFile f;
        f.Open(file, "r", 0);
        char c;
        while (first.size() <= header.size() && f.Read(&c, 1) == 1) {
            read = true;
            if (c == '\n') break;
            if (c != '\r' && c != '\0') first += c;
        }
    } catch (const Exception &) {
        read = false;
    }
    if (!read || first != header) backupFile(file);
}

void backupFile(const std::string &file)
{
    /* Only a regular file holds edits: a directory under the name is refused when the files
     * are put into place, and a named pipe or device is replaced (copying from a pipe would
     * wait for a writer). */
    struct stat st;
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    /* The copy goes to a fresh name and is then renamed over the backup name, which replaces
     * whatever stands there (a symbolic link included) instead of writing through it or
     * giving up. The file is replaced right after this: without its copy the hand-edited
     * content would be gone for good, so a copy that cannot be made stops the write. */
    const std::string backup = file + ".orig";
    std::string fresh = backup + ".XXXXXX";
    int fd = mkstemp(&fresh[0]);
    if (fd < 0) throw Exception("cannot write file " + backup, 0);
    close(fd);
    try {
        CopyFile(file, fresh);
    } catch (const Exception &) {
        unlink(fresh.c_str());
        throw Exception("cannot write file " + backup, 0);
    }
    if (rename(fresh.c_str(), backup.c_str()) != 0) {
        unlink(fresh.c_str());
        throw Exception("cannot write file " + backup, 0);
    }
}

/* Removes the backup copies "<file>.orig.XXXXXX" that a writer killed before renaming one
 * left behind; called under the write lock, so none of them belongs to a write under way. */
static void removeStaleBackupCopies(const std::string &file)
{
    size_t slash = file.rfind('/');
    const std::string dir = file.substr(0, slash + 1);
    const std::string prefix = file.substr(slash + 1) + ".orig.";
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (struct dirent *e = readdir(d)) {
        size_t len = strlen(e->d_name);
        if (len == prefix.size() + 6 && strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
            unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

/* ---- the writer ---- */

namespace {

typedef std::vector<EP_CONF_PARAM> Lines;

struct ProductFile {
    Lines *lines;
    const char *path;
    bool productGroup; /* the updater's file keeps its group */
    const char *digestKey;
    const char *renameFailure;
};

void append(Lines &lines, const std::string &name, const std::string &value)
{
    EP_CONF_PARAM p;
    p.name = name;
    p.value = value;
    lines.push_back(p);
}

bool isControl(unsigned char c)
{
    return (c < 0x20 && c != '\t') || c == 0x7f;
}

bool holdsControl(const std::string &s)
{
    for (unsigned char c : s)
        if (isControl(c)) return true;
    return false;
}

/* A line feed, carriage return or NUL in a value would start another option line or cut
 * one short, so a line holding any control character refuses the whole configuration. The
 * value is never shown: it may be a password. */
void refuseControlBytes(const Lines &lines, size_t from, const std::string &consoleName)
{
    for (size_t i = from; i < lines.size(); ++i) {
        if (!holdsControl(lines[i].name) && !holdsControl(lines[i].value)) continue;
        std::string shown = consoleName;
        for (char &c : shown)
            if (isControl(static_cast<unsigned char>(c))) c = '?';
        throw Exception("Failed to write product configuration. Parameter " + shown +
                            " holds a control character.",
                        0);
    }
}

/* The daemon refuses to start on a file holding a value its option's type does not take, so
 * every line for its file is checked with those types, and a text is written in the form
 * that reads back unchanged (quoted and escaped where needed). */
void daemonValues(Lines &lines, size_t from, const std::string &consoleName)
{
    for (size_t i = from; i < lines.size(); ++i) {
        if (!lines[i].name.empty() && lines[i].name[0] == '#') continue;
        std::string text;
        if (!cfgDaemonText(lines[i].name, lines[i].value, text))
            throw Exception("Failed to write product configuration. Parameter " + consoleName +
                                " has a value the product does not accept.",
                            0);
        lines[i].value = text;
    }
}

/* The scanning service's and the updater's files have no quoting: a value is the rest of
 * its line, which readers take without its outer blanks and tabs, and the plug-in's own
 * reader of these files also takes a leading "=" for a separator. A value that would not
 * read back as the console sent it refuses the whole configuration. */
void plainValues(const Lines &lines, size_t from, const std::string &consoleName)
{
    for (size_t i = from; i < lines.size(); ++i) {
        const std::string &v = lines[i].value;
        if (v.empty()) continue;
        if (v.front() == ' ' || v.front() == '\t' || v.front() == '=' || v.back() == ' ' ||
            v.back() == '\t')
            throw Exception("Failed to write product configuration. Parameter " + consoleName +
                                " has a value the product does not accept.",
                            0);
    }
}

/* Converts one parameter into lines, refusing control characters in what it adds and values
 * the file would not carry unchanged: the daemon's file quotes a text where it can. */
void convertInto(Lines &lines, const cfgListElement *row, const EP_CONF_PARAM &param,
                 EP_SECTION_ITER section, bool daemonFile = false)
{
    size_t before = lines.size();
    addParam2Vector(row, param.value, section, lines);
    refuseControlBytes(lines, before, param.name);
    if (daemonFile) daemonValues(lines, before, param.name);
    else plainValues(lines, before, param.name);
}

/* How a file was put into place, and so how it is taken back. */
enum Placed { PLACED_NEW, PLACED_SWAPPED, PLACED_REPLACED };

/* Puts each file's ".new" file into place. A file that exists is swapped with its ".new"
 * file, so that a later failure can swap the earlier ones back; the ".new" names then hold
 * the old contents and are removed. Where the file system cannot swap, the file is replaced
 * and stays so. Throws the failing file's text, the other files taken back. */
void replaceAll(const ProductFile *files, size_t count)
{
    struct stat st;
    for (size_t i = 0; i < count; ++i)
        if (lstat(files[i].path, &st) == 0 && S_ISDIR(st.st_mode))
            throw Exception(files[i].renameFailure, 0);
    std::vector<Placed> placed;
    for (size_t i = 0; i < count; ++i) {
        const std::string fresh = std::string(files[i].path) + ".new";
        const char *path = files[i].path;
        bool exists = lstat(path, &st) == 0;
        int rc = renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path,
                           exists ? RENAME_EXCHANGE : RENAME_NOREPLACE);
        Placed how = exists ? PLACED_SWAPPED : PLACED_NEW;
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            rc = rename(fresh.c_str(), path);
            if (exists) how = PLACED_REPLACED;
        }
        if (rc != 0) {
            for (size_t j = i; j-- > 0;) {
                const std::string back = std::string(files[j].path) + ".new";
                if (placed[j] == PLACED_SWAPPED)
                    renameat2(AT_FDCWD, back.c_str(), AT_FDCWD, files[j].path, RENAME_EXCHANGE);
                else if (placed[j] == PLACED_NEW)
                    rename(files[j].path, back.c_str());
            }
            throw Exception(files[i].renameFailure, 0);
        }
        placed.push_back(how);
    }
    for (size_t i = 0; i < count; ++i)
        if (placed[i] == PLACED_SWAPPED) unlink((std::string(files[i].path) + ".new").c_str());
    int dir = open(CFG_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
}

} // namespace

void UnixPalis::setConfig2(const EP_CONFIGURATION &config, UnixPlugin *plugin, bool check,
                           bool storeMd5)
{
    Lines daemon, updater, scanner;
    for (Lines *l : {&daemon, &updater, &scanner}) append(*l, CFG_HEADER, "");

    for (EP_SECTION_ITER sec = config.sections.begin(); sec != config.sections.end(); ++sec) {
        for (const EP_CONF_PARAM &param : sec->params) {
            if (const cfgListElement *row = cfgFind(param.name)) {
                switch (row->target) {
                case CFG_TARGET_DAEMON: convertInto(daemon, row, param, sec, true); break;
                case CFG_TARGET_UPDATER: convertInto(updater, row, param, sec); break;
                case CFG_TARGET_SCANNER: convertInto(scanner, row, param, sec); break;
                case CFG_TARGET_DAEMON_AND_SCANNER:
                    convertInto(daemon, row, param, sec, true);
                    convertInto(scanner, row, param, sec);
                    break;
                default: break;
                }
            }
            if (sec->name != "ksupdate") continue;
            std::string name = lowerCase(param.name);
            if (name == "ksupd_useownserver" && !param.value.empty() && param.value != "0") {
                append(updater, "intranet", "");
                append(updater, "ignore-srvs-list", "");
            } else if (name == "ksupd_no-check-md5" && !param.value.empty()) {
                append(updater, param.value == "0" ? "no-check-md5" : "# no-check-md5", "");
            }
        }
    }

    append(scanner, "SocketPermissions", "0600");
    append(scanner, "ListenAddress", "unix:/var/run/kspalisar/scanner");
    append(daemon, "ScannerListenAddress", "/var/run/kspalisar/scanner");
    append(updater, "master-file", "/update/idx/master.idx");
    append(updater, "install-dir", "/usr/lib/Quellor");
    append(updater, "product-root", "/update");

    /* The daemon takes the last of repeated lines, so the files get the group of the last
     * "Group" line: the one the daemon runs as and rereads them under. */
    bool haveUser = false, haveGroup = false;
    std::string group;
    for (const EP_CONF_PARAM &line : daemon) {
        if (line.name == "User") {
            haveUser = true;
        } else if (line.name == "Group") {
            haveGroup = true;
            group = line.value;
        }
    }
    if (!haveUser) {
        append(daemon, "User", "nobody");
        append(scanner, "User", "nobody");
    }
    if (!haveGroup) {
        append(daemon, "Group", kDefaultGroup);
        append(scanner, "Group", kDefaultGroup);
        group = kDefaultGroup;
    }

    /* The daemon refuses GUI support without a certificate file, so it is switched on only
     * with a "gui" section, which brings the default certificates or the console's own. */
    for (EP_SECTION_ITER sec = config.sections.begin(); sec != config.sections.end(); ++sec) {
        if (sec->name != "gui") continue;
        append(daemon, "GuiSupport", "yes");
        if (!getMasterCheckbox(sec, "manual_certs")) {
            append(daemon, "GuiCAFile", CFG_DEFAULT_CA_FILE);
            append(daemon, "GuiCertFile", CFG_DEFAULT_CERT_FILE);
            append(daemon, "GuiCertPass", UXPLS_DEFAULT_CERT_PASS);
        }
        break;
    }

    if (check) {
        checkSemantic(config);
        /* A file the daemon refuses at its start or reload would otherwise be reported as
         * written: the console would see success and the product would not run with it. */
        cfgCheckDaemonLines(daemon);
    }

    /* Every file would otherwise be replaced up to the first one needing the group. */
    gid_t gid;
    if (get_gid(group, gid) != 0) throw Exception(kE00073, 0);

    const ProductFile files[] = {
        {&updater, CFG_UPDATER_FILE, false, "conf_ksupdate_md5",
         "Failed to write ksupdate configuration file. (E00030)"},
        {&scanner, CFG_SCANNER_FILE, true, "conf_morvex3_md5",
         "Failed to write product configuration file. (E00031)"},
        {&daemon, CFG_DAEMON_FILE, true, "conf_palis_md5",
         "Failed to write product configuration file. (E00032)"},
    };
    /* All three files are written and synced under their ".new" names first and only then
     * put into place together, so a failure leaves the old files and no ".new" file. */
    std::vector<std::string> written; /* ".new" files made by this call */
    bool digestsStored = true;
    try {
        /* The ".new" names are shared: a second writer (the host's call and the installer's,
         * or another process) would remove or swap in the first one's files half-way, and
         * the watch would see files without their digests. */
        CfgWriteLock hold(true);
        try {
            for (const ProductFile &f : files) {
                const std::string fresh = std::string(f.path) + ".new";
                written.push_back(fresh);
                Cfg2Ini(*f.lines, fresh, f.productGroup ? group : std::string());
            }
            for (const ProductFile &f : files) removeStaleBackupCopies(f.path);
            for (const ProductFile &f : files) backupQVBConfig(f.path, CFG_HEADER);
            replaceAll(files, sizeof files / sizeof files[0]);
        } catch (...) {
            for (const std::string &fresh : written) unlink(fresh.c_str());
            throw;
        }
        if (storeMd5)
            for (const ProductFile &f : files)
                digestsStored = setRegValue(f.digestKey, getMD5(f.path)) && digestsStored;
    } catch (const Exception &e) {
        throw Exception(e);
    } catch (...) {
        throw Exception(kE00033, 0);
    }

    if (plugin) {
        if (plugin->isProductRunning()) {
            EP_COMMAND reload;
            reload.name = "reload";
            plugin->sendCommand(reload);
        }
        plugin->setGuiDate(config);
    }
    /* The files are in place and the product has them either way; digests that were not
     * stored are reported, as the watch would take the console's own files for local edits. */
    if (!digestsStored) throw Exception(stateWriteFailed(), 0);
}
