/* Reads one option's value back from a product configuration file. */
#include "plugin/confvalue.h"

#include <cctype>

#include "plugin/ep_interface.h"
#include "plugin/ks_util.h"
#include "plugin/simplefile.h"

void strip(std::string &text)
{
    size_t i = 0;
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i < text.size() && text[i] == '=') {
        ++i;
        while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
    }
    text.erase(0, i);
}

void splitConfLine(const std::string &line, std::string &name, std::string &value)
{
    size_t sep = line.find_first_of(" \t");
    name = line.substr(0, sep);
    value = sep == std::string::npos ? "" : line.substr(sep + 1);
}

std::string getConfKeyValue(std::string file, std::string key)
{
    key = lowerCase(key);
    std::string value;
    try {
        cSimpleFile f;
        f.Open(file, "r", 0);
        std::string line;
        while (f.ReadLine(line)) {
            if (!line.empty() && line[0] == '#') continue;
            std::string name;
            splitConfLine(line, name, value);
            if (lowerCase(name) == key) break;
            value.clear();
        }
    } catch (const Exception &) {
        return "";
    }
    strip(value);
    return value;
}
