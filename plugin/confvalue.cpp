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

/* One line without its line feed, a carriage return read as a blank and a zero byte
 * dropped; false at the end of the file with nothing read. */
static bool readLineKeepingReturns(cSimpleFile &f, std::string &line)
{
    line.clear();
    char c;
    bool any = false;
    while (f.Read(&c, 1) == 1) {
        any = true;
        if (c == '\n') return true;
        if (c == '\r') c = ' ';
        if (c != '\0') line += c;
    }
    return any;
}

/* Removes blanks and tabs from both ends, as the daemon trims its lines. */
static void trimBlanks(std::string &text)
{
    size_t b = text.find_first_not_of(" \t");
    text = b == std::string::npos ? "" : text.substr(b, text.find_last_not_of(" \t") + 1 - b);
}

/* With daemonSyntax a line reads as the daemon reads its own file: a carriage return is a
 * blank, "//" also begins a comment, and the value is the rest of the line without its outer
 * blanks and tabs; "=" is no separator there, so a value that begins with one keeps it. */
static std::string keyValue(const std::string &file, std::string key, bool daemonSyntax)
{
    key = lowerCase(key);
    std::string value;
    try {
        cSimpleFile f;
        f.Open(file, "r", 0);
        std::string line;
        /* Lines are taken as the daemon takes them: without their leading blanks and tabs,
         * and a later line of an option replaces an earlier one, so the last matching line
         * is the value in use. */
        while (daemonSyntax ? readLineKeepingReturns(f, line) : f.ReadLine(line)) {
            line.erase(0, line.find_first_not_of(" \t"));
            if (!line.empty() && line[0] == '#') continue;
            if (daemonSyntax && line.compare(0, 2, "//") == 0) continue;
            std::string name, rest;
            splitConfLine(line, name, rest);
            if (lowerCase(name) == key) value = rest;
        }
    } catch (const Exception &) {
        return "";
    }
    if (daemonSyntax) trimBlanks(value);
    else strip(value);
    return value;
}

std::string getConfKeyValue(std::string file, std::string key)
{
    return keyValue(file, key, false);
}

std::string getDaemonConfValue(std::string file, std::string key)
{
    return keyValue(file, key, true);
}
