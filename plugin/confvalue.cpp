/* Reads one option's value back from a product configuration file. */
#include "plugin/confvalue.h"

#include <cctype>

#include "plugin/ep_interface.h"
#include "plugin/simplefile.h"

static std::string lower(std::string s)
{
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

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

std::string getConfKeyValue(std::string file, std::string key)
{
    key = lower(key);
    std::string value;
    try {
        cSimpleFile f;
        f.Open(file, "r", 0);
        std::string line;
        while (f.ReadLine(line)) {
            if (!line.empty() && line[0] == '#') continue;
            size_t sep = line.find_first_of(" \t");
            std::string name = line.substr(0, sep);
            if (lower(name) != key) continue;
            if (sep != std::string::npos) value = line.substr(sep + 1);
            break;
        }
    } catch (const Exception &) {
        return "";
    }
    strip(value);
    return value;
}
