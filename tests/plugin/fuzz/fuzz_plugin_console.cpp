/* Fuzz target: a console configuration through the converter into product lines, the
 * semantic check, and the writer of the product files. The input is lines: "[name]" starts
 * a section, any other line is a parameter "name=value" (a line without "=" is a name with
 * an empty value); in a value, byte 01 stands for a line feed, which a console text field
 * may hold. A configuration the writer takes gives product files holding exactly one line
 * per product line. */
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "plugin/cfgconvert.h"
#include "plugin/cfglist.h"
#include "plugin/cfgwriter.h"
#include "plugin/releasedate.h"
#include "plugin/unixplugin.h"
#include "tests/support/fuzz_dir.h"

namespace {

/* The product file lines are written to. */
std::string file_path()
{
    const std::string &dir = fuzz_dir("fuzz-plugin-console");
    return dir.empty() ? dir : dir + "/kspalisar.conf";
}

EP_CONFIGURATION parse(const std::string &text)
{
    EP_CONFIGURATION config;
    config.name = "fuzz";
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            config.sections.emplace_back();
            config.sections.back().name = line.substr(1, line.size() - 2);
            continue;
        }
        if (config.sections.empty())
            config.sections.emplace_back();
        EP_CONF_PARAM p;
        size_t eq = line.find('=');
        p.name = line.substr(0, eq);
        if (eq != std::string::npos)
            p.value = line.substr(eq + 1);
        for (char &c : p.value)
            if (c == '\x01')
                c = '\n';
        config.sections.back().params.push_back(p);
    }
    return config;
}

/* The writer refuses a configuration whose product lines hold a control character (tab
 * aside) before it writes anything. */
bool holds_control(const std::string &s)
{
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return true;
    return false;
}

/* Writes the lines as a product file and checks it holds one line per product line. */
void write_and_count(const std::vector<EP_CONF_PARAM> &lines)
{
    if (lines.empty())
        return;
    try {
        Cfg2Ini(lines, file_path(), "");
    } catch (const Exception &) {
        return;
    }
    std::ifstream f(file_path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t count = 0;
    for (char c : text)
        count += c == '\n';
    if (count != lines.size())
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (file_path().empty())
        return 0;
    const EP_CONFIGURATION config = parse(std::string(reinterpret_cast<const char *>(data), size));
    std::vector<EP_CONF_PARAM> lines[4];
    bool refused = false;
    for (EP_SECTION_ITER sec = config.sections.begin(); sec != config.sections.end(); ++sec) {
        for (const EP_CONF_PARAM &param : sec->params) {
            (void)YesNoToCfgDlg(param.value);
            if (const cfgListElement *row = cfgFind(param.name)) {
                std::vector<EP_CONF_PARAM> &into = lines[row->target & 3];
                size_t before = into.size();
                addParam2Vector(row, param.value, sec, into);
                for (size_t i = before; i < into.size(); ++i)
                    refused = refused || holds_control(into[i].name) || holds_control(into[i].value);
            }
        }
    }
    try {
        UnixPalis::checkSemantic(config);
    } catch (const Exception &) {
    }
    (void)CompareConfig(config, config);
    if (refused)
        return 0;
    for (const std::vector<EP_CONF_PARAM> &l : lines)
        write_and_count(l);
    return 0;
}
