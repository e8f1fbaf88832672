/* Reads one option's value back from a product configuration file. */
#include "plugin/confvalue.h"

#include <cctype>

#include "config/library/config_parser.h"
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

namespace {

/* Lines of the daemon's file as the daemon reads them: without the line feed, a carriage
 * return read as a blank and a zero byte dropped. A line longer than the daemon reads ends
 * the reading, as the daemon stops reading its file there: no later line counts, and a huge
 * file of one line is never taken into memory. */
class DaemonLines {
public:
    explicit DaemonLines(cSimpleFile &f) : m_file(f) {}
    /* False at the end of the file with nothing read, and at a line that is too long. */
    bool next(std::string &line)
    {
        line.clear();
        size_t length = 0;
        bool any = false;
        for (;;) {
            if (m_pos == m_got) {
                m_got = m_file.Read(m_buf, sizeof m_buf);
                m_pos = 0;
                if (m_got == 0) return any;
            }
            char c = m_buf[m_pos++];
            any = true;
            if (c == '\n') return true;
            if (++length > PM_MAX_LINE_LENGTH) return false;
            if (c == '\r') c = ' ';
            if (c != '\0') line += c;
        }
    }

private:
    cSimpleFile &m_file;
    char m_buf[4096];
    size_t m_got = 0, m_pos = 0;
};

} // namespace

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
        DaemonLines daemonLines(f);
        /* Lines are taken as the daemon takes them: without their leading blanks and tabs,
         * and a later line of an option replaces an earlier one, so the last matching line
         * is the value in use. */
        while (daemonSyntax ? daemonLines.next(line) : f.ReadLine(line)) {
            line.erase(0, line.find_first_not_of(" \t"));
            if (!line.empty() && line[0] == '#') continue;
            if (daemonSyntax && line.compare(0, 2, "//") == 0) continue;
            std::string name, rest;
            splitConfLine(line, name, rest);
            if (lowerCase(name) == key) value = rest;
        }
    } catch (...) {
        /* unreadable, or a line too long to hold in memory */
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
