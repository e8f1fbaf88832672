/* Dazuko switcher (offered for an on-access scanning mode; nothing in the plug-in calls it):
 * finds the installed Dazuko interface, points the product's library link at the matching
 * library and has the include path written into "/etc/fstab" by the product's script. */
#ifndef PLUGIN_DAZUKO_H
#define PLUGIN_DAZUKO_H

#include <string>

class UnixPlugin;

/* The directory of the family's on-access scanning product, which installs the Dazuko 3
 * compatibility library. */
#define DAZUKO_ONACCESS_DIR "/usr/lib/Quellor/onaccess/"

class cDazukoSwitcher {
public:
    cDazukoSwitcher();

    /* Validates includePath, checks the requested version (0 chooses 3, else 2, and is
     * replaced by the choice), switches the library link and runs the fstab script. Throws
     * Exception (code 0) with the texts of the failures. */
    void switchToVersion(int &version, const std::string &includePath);
    /* 2 or 3 by the link's target, 0 when there is no link or another target. */
    int get_current_dazuko_installation();
    /* Every non-empty ":"-separated part must be an absolute path of a directory. */
    void validate_includepath(const std::string &path);
    bool validate_dazuko_2_installation();
    bool validate_dazuko_3_installation();
    /* A line of the module list begins with name followed by a blank or the line end.
     * Throws "Failed to get dazuko module information. (E00009)" when it cannot be read. */
    bool is_kernelmodule_loaded(const char *name);
    void write_fstab(UnixPlugin *plugin, const std::string &includePath);

private:
    std::string m_link, m_lib2, m_lib3, m_device2;
};

#endif
