/* Fuzz target: the plug-in's key/value files (the state file among them) and the product
 * configuration files it reads values back from. The first byte picks the separator; the
 * rest is the file. The pairs read are written out and read back, and the state file's
 * dates and versions go through their readers. */
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "plugin/cfgconvert.h"
#include "plugin/confvalue.h"
#include "plugin/releasedate.h"
#include "plugin/simplefile.h"
#include "tests/support/fuzz_dir.h"
#include "tests/support/fuzz_file.h"

namespace {

/* The file pairs are written to. */
std::string copy_path()
{
    const std::string &dir = fuzz_dir("fuzz-plugin-files");
    return dir.empty() ? dir : dir + "/plugin-palis.conf";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || copy_path().empty())
        return 0;
    static const char separators[] = {' ', '=', ':', '\t'};
    const char sep = separators[data[0] & 3];
    FuzzFile file(data + 1, size - 1);
    if (file.path().empty())
        return 0;

    cSimpleConfig config(sep, file.path());
    if (!config.read_config())
        return 0;
    for (const char *key : {"last_product_state", "gui_date", "plugin_date", "morvex_out_of_date",
                            "allowLocalConfigChanges"}) {
        std::string value;
        if (!config.get_value(key, value))
            continue;
        (void)cReleasedate(value).str();
        (void)FormatVersion(value);
        EP_VERSION_INFO row;
        String2VersionInfo(value, sep, row);
        std::string text;
        VersionInfo2String(row, sep, text);
        (void)ticks_from_date_or_ticks(value, value);
    }
    if (sep == ' ') {
        std::string value;
        (void)getRegValueIn(file.path(), "gui_date", value);
    }
    for (const char *key : {"LogFile", "GuiCertPass"})
        (void)getConfKeyValue(file.path(), key);
    try {
        std::vector<EP_CONF_PARAM> lines;
        Ini2Cfg(lines, file.path());
    } catch (const Exception &) {
    }

    /* What was read, written and read again, gives the same value for every key. */
    cSimpleConfig copy(sep, copy_path());
    for (const sConfigValuePair &p : config.pairs())
        copy.set_value(p.key, p.value);
    if (!copy.write_config())
        return 0;
    cSimpleConfig again(sep, copy_path());
    if (!again.read_config() || again.pairs().size() != copy.pairs().size())
        abort();
    for (const sConfigValuePair &p : copy.pairs()) {
        std::string value;
        if (!again.get_value(p.key, value) || value != p.value)
            abort();
    }
    return 0;
}
