/* The package installer: unpacking, configuration, the install script and its log,
 * exit-code texts and rollback. */
#include "installer/installer.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "installer/archive/archive.h"
#include "installer/archive/archive_internal.h"
#include "plugin/cfgconvert.h"
#include "plugin/execute.h"
#include "plugin/ks_util.h"
#include "plugin/simplefile.h"
#include "plugin/unixplugin.h"

namespace {

const char kProductDir[] = "/usr/lib/Quellor/palisar/";
const char kInstallLog[] = "/var/log/kspalisar-installation.log";
const char kShell[] = "/bin/sh";
const char kTopPrefix[] = "quellor-palisar-";
const size_t kLogLimit = 1 << 20;

/* Closes an archive handle on every path out of a scope. */
class HandleGuard {
public:
    explicit HandleGuard(ArchiveHandle *h) : m_h(h) {}
    ~HandleGuard()
    {
        if (m_h)
            ArchiveClose(m_h);
    }
    HandleGuard(const HandleGuard &) = delete;
    HandleGuard &operator=(const HandleGuard &) = delete;
    ArchiveHandle *get() const { return m_h; }

private:
    ArchiveHandle *m_h;
};

/* A new empty file "dir/.quellor-palisar-member.XXXXXX" for a package's tar member, removed
 * on every path out of the scope. No tar entry reaches it: their names begin with
 * "quellor-palisar-". */
class MemberFile {
public:
    explicit MemberFile(const std::string &dir)
    {
        /* The path made as the archive library makes it from dir and an output name. */
        static const char kTemplate[] = ".quellor-palisar-member.XXXXXX";
        char buf[1024];
        if (archive_output_path(dir.c_str(), "", kTemplate, buf) != AERR_OK)
            return;
        std::string path = buf;
        int fd = mkostemp(&path[0], O_CLOEXEC);
        if (fd < 0)
            return;
        close(fd);
        m_path = path;
        m_name = path.substr(path.size() - (sizeof kTemplate - 1));
    }
    ~MemberFile()
    {
        if (made())
            unlink(m_path.c_str());
    }
    MemberFile(const MemberFile &) = delete;
    MemberFile &operator=(const MemberFile &) = delete;
    bool made() const { return !m_path.empty(); }
    const std::string &path() const { return m_path; }
    /* The name within dir. */
    const std::string &name() const { return m_name; }

private:
    std::string m_path;
    std::string m_name;
};

/* A new empty folder "dir/.quellor-palisar-link.XXXXXX", removed with what it holds on
 * every path out of the scope. */
class ProbeDir {
public:
    explicit ProbeDir(const std::string &dir)
    {
        static const char kTemplate[] = ".quellor-palisar-link.XXXXXX";
        char buf[1024];
        if (archive_output_path(dir.c_str(), "", kTemplate, buf) != AERR_OK)
            return;
        std::string path = buf;
        if (!mkdtemp(&path[0]))
            return;
        m_path = path;
        m_name = path.substr(path.size() - (sizeof kTemplate - 1));
    }
    ~ProbeDir()
    {
        if (made()) {
            unlink((m_path + "/" + kFile).c_str());
            rmdir(m_path.c_str());
        }
    }
    ProbeDir(const ProbeDir &) = delete;
    ProbeDir &operator=(const ProbeDir &) = delete;
    bool made() const { return !m_path.empty(); }
    /* The one name an extraction into it uses: within dir, and as a path. */
    std::string name() const { return m_name + "/" + kFile; }
    std::string path() const { return m_path + "/" + kFile; }

private:
    static constexpr const char *kFile = "entry";
    std::string m_path;
    std::string m_name;
};

ArchiveHandle *openArchive(const std::string &path, int *type)
{
    int error = 0;
    *type = 0;
    return ArchiveOpen(nullptr, path.c_str(), nullptr, &error, type, nullptr);
}

/* The path the archive library writes an entry of that name to, or "" when it refuses. */
std::string outputPath(const std::string &dir, const std::string &name)
{
    char buf[1024];
    if (archive_output_path(dir.c_str(), name.c_str(), "", buf) != AERR_OK)
        return "";
    return buf;
}

bool isRegularFile(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

/* Whether the archive library writes the link entry as a regular file: a hard link to a
 * file it extracted earlier through the handle is written as a copy of it, any other link
 * (a symbolic one, or a hard link to one) as nothing. Extracting the entry once into a
 * folder of its own tells which, whatever lies at the entry's own name. */
bool linkIsWrittenAsFile(ArchiveHandle *tar, ArchiveEntry *e, const std::string &dir)
{
    ProbeDir probe(dir);
    return probe.made() &&
           ArchiveExtractFile(tar, e, dir.c_str(), probe.name().c_str()) == AERR_OK &&
           isRegularFile(probe.path());
}

/* Extracts the tar member's entries below dir; fills what it found into result. */
void unpackTar(const std::string &memberPath, const std::string &dir, UnpackedPackage &result)
{
    int type = 0;
    HandleGuard tar(openArchive(memberPath, &type));
    if (!tar.get() || type != ATYPE_TAR)
        throw Exception("Package invalid.", 0);
    std::set<std::string> written;
    std::string topName;
    ArchiveEntry *e = nullptr;
    for (int more = ArchiveFindFirst(tar.get(), &e); more == 1 && e;
         more = ArchiveFindNext(tar.get(), &e)) {
        std::string name = e->name;
        if (name.compare(0, sizeof kTopPrefix - 1, kTopPrefix) != 0)
            throw Exception("Package content invalid.", 0);
        bool file = e->kind == ENTRY_FILE ||
                    (e->kind == ENTRY_LINK && linkIsWrittenAsFile(tar.get(), e, dir));
        if (ArchiveExtractFile(tar.get(), e, dir.c_str(), nullptr) != AERR_OK)
            throw Exception("Failed to extract installation source.", 0);
        if (topName.empty())
            topName = name.substr(0, name.find('/'));
        std::string path = outputPath(dir, name);
        if (file)
            written.insert(path);
        else
            written.erase(path);
    }
    if (topName.empty())
        return;
    result.top = outputPath(dir, topName);
    /* Only the regular files this unpack wrote count (a hard link to a file of the package
     * is one): no symbolic link, nothing left over. */
    for (auto item : {std::make_pair(&result.installScript, topName + "/install"),
                      std::make_pair(&result.setupInf, topName + "/qvbpkg/setup.inf")}) {
        std::string path = outputPath(dir, item.second);
        if (written.count(path) && isRegularFile(path))
            *item.first = path;
    }
}

void setMessage(char *errBuf, int errLen, const std::string &text)
{
    if (!errBuf || errLen <= 0)
        return;
    size_t room = errLen >= 2 ? static_cast<size_t>(errLen - 2) : 0;
    size_t n = text.size() < room ? text.size() : room;
    memcpy(errBuf, text.data(), n);
    errBuf[n] = '\0';
}

const char *exitText(int code)
{
    const ExMsg *row = pExMsgs;
    while (row->code != -1 && row->code != code)
        row++;
    return row->text;
}

/* The installer settings as "setup.inf" keys, in section and parameter order. */
void applySettings(cSimpleConfig &setup, const EP_CONFIGURATION *installerCfg)
{
    if (!installerCfg)
        return;
    for (const EP_CONF_SECTION &section : installerCfg->sections) {
        for (const EP_CONF_PARAM &p : section.params) {
            bool on = YesNo2Bool(p.value);
            if (strcasecmp(p.name.c_str(), "product_autostart") == 0) {
                setup.set_value("PALISAR_AUTOSTART", on ? "y" : "n");
            } else if (strcasecmp(p.name.c_str(), "updater_cron_sig") == 0) {
                setup.set_value("REPLACE_CRONJOB", "y");
                setup.set_value("REPLACE_CRONJOB_PRODUCT", "y");
                setup.set_value("UPDATER_ADDCRONJOB", on ? "y" : "n");
            } else if (strcasecmp(p.name.c_str(), "updater_cron_prod") == 0) {
                setup.set_value("REPLACE_CRONJOB", "y");
                setup.set_value("REPLACE_CRONJOB_PRODUCT", "y");
                setup.set_value("UPDATER_CYCLE_PROD", on ? "y" : "n");
            }
        }
    }
}

/* Replaces the installation log with the lines: mode 0640, at most 1 MiB of output and then
 * one line saying the rest was cut. The log is put in place whole (a full disk keeps the
 * earlier one; a link at its name is replaced). Failures are ignored. */
void writeLog(const std::vector<std::string> &lines)
{
    std::string text;
    size_t dropped = 0;
    for (const std::string &line : lines) {
        if (dropped == 0 && text.size() + line.size() + 1 <= kLogLimit)
            text += line + "\n";
        else
            dropped += line.size() + 1;
    }
    if (dropped)
        text += "[" + std::to_string(dropped) +
                " more bytes of output were cut: the log keeps at most 1 MiB]\n";
    replaceTextFile(kInstallLog, text);
}

/* setConfig2 as the installer calls it; the failure text, "" on success. */
std::string writeConfiguration(const EP_CONFIGURATION *productCfg)
{
    try {
        UnixPalis::setConfig2(productCfg ? *productCfg : EP_CONFIGURATION(), nullptr, false,
                              false);
        return "";
    } catch (const Exception &e) {
        return e.what();
    } catch (...) {
        return "Failed to write configuration file.";
    }
}

} // namespace

extern "C" {

const ExMsg pExMsgs[] = {
    {0, ""},
    {2, "Failed to start product."},
    {20, "Necessary resources to build dazukofs missing."},
    {21, "Cannot find correct dazukofs package for current kernel."},
    {22, "Cannot unpack dazukofs source package."},
    {23, "Failed to configure dazukofs."},
    {24, "Failed to make dazukofs."},
    {25, "Failed to install dazukofs."},
    {26, "Failed to initiate dazukofs."},
    {27, "SunOS version not supported by dazuko."},
    {-1, "Product installation failed."},
};

int get_OS()
{
    struct utsname u;
    if (uname(&u) != 0)
        throw Exception("Failed to get system information.", 0);
    if (strcmp(u.sysname, "Linux") == 0)
        return 1;
    if (strcmp(u.sysname, "SunOS") == 0)
        return 3;
    return 0;
}

bool InstallProduct2(const char *packageFile, const char *secondFile,
                     const EP_CONFIGURATION *productCfg)
{
    if (!packageFile)
        return false;
    try {
        EP_PRODUCT_INFO info;
        info.productId = 111;
        info.productName = "Ormak Quellor Palisar (UNIX)";
        info.shortName = "uxpls";
        info.packageFile = cPathString(packageFile).getName();
        info.secondFile = cPathString(secondFile ? secondFile : "").getName();
        EP_CONFIGURATION installerCfg;
        std::string dir = cPathString(packageFile).getPath();
        return InstallProduct4(dir.c_str(), &info, &installerCfg, productCfg, nullptr, 0);
    } catch (...) {
        return false;
    }
}

bool InstallProduct4(const char *dir, const EP_PRODUCT_INFO *info,
                     const EP_CONFIGURATION *installerCfg, const EP_CONFIGURATION *productCfg,
                     char *errBuf, int errLen)
{
    if (!dir)
        return false;
    setMessage(errBuf, errLen, "");
    try {
        std::string package =
            cPathString(dir).extend(info ? info->packageFile : std::string()).str();
        if (!info || info->packageFile.empty() || !cSimpleFile::exists(package)) {
            setMessage(errBuf, errLen, "No package archive file available.");
            return false;
        }
        validate_configuration(installerCfg, productCfg);

        UnpackedPackage unpacked;
        try {
            unpacked = unpackPackage(package, dir);
            if (unpacked.top.empty() || unpacked.installScript.empty() ||
                unpacked.setupInf.empty())
                throw Exception("Package content invalid.", 0);
        } catch (const Exception &e) {
            setMessage(errBuf, errLen, e.what());
            return false;
        } catch (...) {
            setMessage(errBuf, errLen, "Failed to prepare installation.");
            return false;
        }

        std::string failure = writeConfiguration(productCfg);
        if (!failure.empty()) {
            setMessage(errBuf, errLen, failure);
            return false;
        }

        int code;
        try {
            code = runInstaller(unpacked.installScript, unpacked.setupInf, installerCfg);
        } catch (const Exception &e) {
            setMessage(errBuf, errLen, e.what());
            return false;
        } catch (...) {
            setMessage(errBuf, errLen, "Failed to install product.");
            return false;
        }

        if (code == 0) {
            failure = writeConfiguration(productCfg);
            if (!failure.empty()) {
                setMessage(errBuf, errLen, failure);
                return false;
            }
            return true;
        }
        setMessage(errBuf, errLen, exitText(code));
        if (code != 3 && code != 4)
            runRollback();
        return false;
    } catch (...) {
        setMessage(errBuf, errLen, "Failed to prepare installation.");
        return false;
    }
}

} // extern "C"

bool InstallProduct(const char *, const EP_CONFIGURATION &) { return false; }

void validate_configuration(const EP_CONFIGURATION *, const EP_CONFIGURATION *) {}

UnpackedPackage unpackPackage(const std::string &packagePath, const std::string &dir)
{
    UnpackedPackage result;
    int type = 0;
    HandleGuard gz(openArchive(packagePath, &type));
    if (!gz.get())
        throw Exception("Failed to open installation source archive.", 0);
    if (type != ATYPE_GZ)
        throw Exception("Package invalid.", 0);
    ArchiveEntry *e = nullptr;
    for (int more = ArchiveFindFirst(gz.get(), &e); more == 1 && e;
         more = ArchiveFindNext(gz.get(), &e)) {
        std::string member = outputPath(dir, e->name);
        if (member.empty() || cPathString(member).getExtension() != "tar")
            continue;
        /* The member goes to a fresh name of its own, not to its stored name: that name may
         * be the package being read or another file of the folder. */
        MemberFile tar(dir);
        if (!tar.made() ||
            ArchiveExtractFile(gz.get(), e, dir.c_str(), tar.name().c_str()) != AERR_OK)
            throw Exception("Failed to extract installation source.", 0);
        UnpackedPackage found;
        unpackTar(tar.path(), dir, found);
        if (result.top.empty())
            result = found;
    }
    return result;
}

int runInstaller(const std::string &installScript, const std::string &setupInf,
                 const EP_CONFIGURATION *installerCfg)
{
    std::vector<std::string> argv = {kShell, installScript, "--inf=" + setupInf, "--fast"};
    cSimpleConfig setup('=', setupInf);
    setup.read_config();
    applySettings(setup, installerCfg);
    setup.write_config();

    std::vector<std::string> lines;
    {
        ExecuteCollector script(argv, nullptr, &lines);
        script.Start();
        script.Wait(-1);
        writeLog(lines);
        return script.GetExitCode();
    }
}

void runRollback()
{
    std::string dir = kProductDir;
    ExecuteCommand rollback(std::vector<std::string>{kShell, dir + "uninstall", "--product=PALISAR",
                                                     "--inf=" + dir + "run.inf"},
                            nullptr, 0, true);
    rollback.Start();
    rollback.Wait(-1);
}
