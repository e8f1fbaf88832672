/* Dazuko switcher. */
#include "plugin/dazuko.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plugin/ep_interface.h"
#include "plugin/execute.h"
#include "plugin/ks_util.h"
#include "plugin/simplefile.h"

// Selects which Dazuko library the product uses by pointing one symbolic link at it, then has a
// script update /etc/fstab. switchToVersion drives the rest: it checks the include path, settles
// and validates the version, replaces the link only if it names another library, and runs the
// script last. Nothing on disk is changed by this code until the checks have passed, and failures
// surface as exceptions with a numbered text.
#define DZ_PREFIX "Failed to write configuration. "

// m_link is the link that gets replaced; m_lib2 and m_lib3 are its possible targets. They are
// compared with the link's text as whole strings, so a relative link to the same library is not
// recognised.
cDazukoSwitcher::cDazukoSwitcher()
    : m_link("/usr/lib/Quellor/palisar/libdazuko.so"),
      m_lib2("/usr/lib/Quellor/palisar/libdazuko2.so"),
      m_lib3("/usr/lib/Quellor/palisar/libdazuko3compat2.so"), m_device2("/dev/dazuko")
{
}

// stat follows links, so a link whose target is gone counts as missing, as does a path that cannot
// be examined.
static bool path_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void cDazukoSwitcher::validate_includepath(const std::string &path)
{
    std::vector<std::string> parts;
    Split(path, ':', parts);
    for (const std::string &p : parts) {
        // Empty entries are skipped, so "/home::/srv" checks two directories and an empty path
        // passes. The first bad entry throws.
        if (p.empty()) continue;
        if (p[0] != '/')
            throw Exception(DZ_PREFIX "Includepath contains at least one non absolute path. (E00022)", 0);
        struct stat st;
        if (stat(p.c_str(), &st) != 0)
            throw Exception(DZ_PREFIX "Include path is invalid. (E00015)", 0);
        if (!S_ISDIR(st.st_mode))
            throw Exception(DZ_PREFIX "Include path is invalid (no directory). (E00016)", 0);
    }
}

int cDazukoSwitcher::get_current_dazuko_installation()
{
    char target[64];
    // readlink adds no terminator, so one byte is kept free for it. A target over 63 characters is
    // cut and matches neither library; the longer of the two has 45.
    ssize_t n = readlink(m_link.c_str(), target, sizeof target - 1);
    if (n < 0) return 0;
    target[n] = '\0';
    if (m_lib2 == target) return 2;
    if (m_lib3 == target) return 3;
    return 0;
}

bool cDazukoSwitcher::is_kernelmodule_loaded(const char *name)
{
    if (!name) return false;
    std::string list = "/proc/modules";
#ifdef UXPLS_TEST_SEAMS
    if (const char *f = getenv("KSPL_TEST_PROC_MODULES")) list = f;
#endif
    cSimpleFile file;
    std::string line;
    const size_t len = strlen(name);
    try {
        file.Open(list, "r", 0);
        while (file.ReadLine(line)) {
            /* "dazukofs" is another module than "dazuko". */
            if (line.compare(0, len, name) == 0 &&
                (line.size() == len || line[len] == ' ' || line[len] == '\t'))
                return true;
        }
    } catch (const Exception &) {
        // An unreadable list is an error rather than "not loaded", so the caller is not told that
        // a module is absent when that is unknown.
        throw Exception("Failed to get dazuko module information. (E00009)", 0);
    }
    return false;
}

bool cDazukoSwitcher::validate_dazuko_2_installation()
{
    // The module list is read only if the library and the device exist, so its read error cannot
    // arise without them.
    return path_exists(m_lib2) && path_exists(m_device2) && is_kernelmodule_loaded("dazuko");
}

bool cDazukoSwitcher::validate_dazuko_3_installation()
{
    if (!path_exists(DAZUKO_ONACCESS_DIR "libdazuko3compat2.so")) return false;
    if (!path_exists("/dev/dazukofs.ign") || !path_exists("/dev/dazukofs.ctrl")) return false;
    // All ten nodes, dazukofs.0 to dazukofs.9, must exist; one missing fails the check.
    for (int i = 0; i <= 9; ++i)
        if (!path_exists("/dev/dazukofs." + std::to_string(i))) return false;
    return true;
}

void cDazukoSwitcher::write_fstab(UnixPlugin *plugin, const std::string &includePath)
{
    ExecuteCommand run(std::vector<std::string>{"/bin/sh",
                                                "/usr/lib/Quellor/palisar/agent/write_fstab.sh",
                                                "--include=" + includePath},
                       plugin, 0, true);
    run.Start();
    run.Wait(-1);
    // Exit codes 0 and 2 both count as success; codes not listed fall to the default error.
    switch (run.GetExitCode()) {
    case 0:
    case 2: return;
    case 1: throw Exception(DZ_PREFIX "Failed to write /etc/fstab. (E00017)", 0);
    case 3: throw Exception(DZ_PREFIX "Failed to write /etc/fstab. (E00010)", 0);
    case 4: throw Exception(DZ_PREFIX "Include path is invalid. (E00011)", 0);
    case 5: throw Exception(DZ_PREFIX "Failed to remount include path with dazukofs. (E00012)", 0);
    default: throw Exception(DZ_PREFIX "Failed to write /etc/fstab. (E00013)", 0);
    }
}

void cDazukoSwitcher::switchToVersion(int &version, const std::string &includePath)
{
    validate_includepath(includePath);
    // Version 0 means choose: 3 is tried first, then 2. The choice is written back through the
    // reference, so the caller sees it even if a later step throws.
    if (version == 0) {
        if (validate_dazuko_3_installation()) version = 3;
        else if (validate_dazuko_2_installation()) version = 2;
        else
            throw Exception(DZ_PREFIX "No Dazuko installed or installation damaged. Disable On Access "
                            "Mode or repair your dazuko installation! (E00002)", 0);
    } else if (version == 2) {
        if (!validate_dazuko_2_installation())
            throw Exception(DZ_PREFIX "Dazuko 2 not installed or installation damaged. Disable On "
                            "Access Mode or repair your dazuko installation! (E00003)", 0);
    } else if (version == 3) {
        if (!validate_dazuko_3_installation())
            throw Exception(DZ_PREFIX "Dazuko 3 not installed or installation damaged. Disable On "
                            "Access Mode or repair your dazuko installation! (E00004)", 0);
    } else {
        throw Exception(DZ_PREFIX "Failed to parse dazuko version. (E00005)", 0);
    }

    int current = get_current_dazuko_installation();
    if (current != version) {
        // A missing link is no error, since get_current_dazuko_installation also gives 0 when
        // there is none.
        if (unlink(m_link.c_str()) != 0 && errno != ENOENT)
            throw Exception(DZ_PREFIX "Failed to configure Dazuko version. (E00014)", 0);
        const std::string &target = version == 2 ? m_lib2 : m_lib3;
        if (symlink(target.c_str(), m_link.c_str()) != 0) {
            // Tries to put the old link back. This is possible only for 2 or 3, as 0 does not say
            // where the link pointed.
            if (current == 2 || current == 3)
                (void)symlink((current == 2 ? m_lib2 : m_lib3).c_str(), m_link.c_str());
            throw Exception(DZ_PREFIX "Failed to configure Dazuko version. (E00007)", 0);
        }
    }
    // Runs even when the link was already right, because the include path may differ. Version 2
    // passes an empty one, giving "--include=".
    write_fstab(nullptr, version == 3 ? includePath : std::string());
}
