/* Console values into product lines, and the readers of console values. */
#include "plugin/cfgconvert.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "plugin/confvalue.h"
#include "plugin/ks_util.h"
#include "plugin/simplefile.h"

static void addLine(std::vector<EP_CONF_PARAM> &lines, const std::string &name,
                    const std::string &value)
{
    EP_CONF_PARAM p;
    p.name = name;
    p.value = value;
    lines.push_back(p);
}

static std::string replaceAll(std::string s, char from, char to)
{
    for (char &c : s)
        if (c == from) c = to;
    return s;
}

// Turns one console value into at most one product line, as the row's valueType selects. A row
// whose master checkbox is off in this section adds nothing, and neither does an unlisted type, so
// a caller can't count on one line per value.
void addParam2Vector(const cfgListElement *row, std::string value, EP_SECTION_ITER section,
                     std::vector<EP_CONF_PARAM> &lines)
{
    if (!getMasterCheckbox(section, row->masterKey)) return;
    const std::string &key = row->productKey;
    // An exact comparison: "False", "no" and an empty value all count as on here, unlike in
    // YesNo2Bool, which types 1 and 2 go through.
    const bool off = value == "0" || value == "false";
    switch (row->valueType) {
    case 1: addLine(lines, key, CfgDlgToYesNo(value)); break;
    case 2: addLine(lines, key, CfgDlgToOnOff(value)); break;
    // A switch option has no value. When off, its name gets a leading "# ", the mark Ini2Cfg skips
    // when it reads lines back.
    case 3: addLine(lines, off ? "# " + key : key, ""); break;
    case 4: addLine(lines, key, off ? "0" : "1"); break;
    case 5: {
        std::string plain = descrambleValue(value);
        if (!plain.empty()) addLine(lines, key, plain);
        break;
    }
    // Type 6 passes an empty value on as a line, whereas type 7 leaves the line out.
    case 6: addLine(lines, key, value); break;
    case 7:
        if (!value.empty()) addLine(lines, key, value);
        break;
    case 8: addLine(lines, key, "'" + value + "'"); break;
    case 9: addLine(lines, key, "\"" + value + "\""); break;
    case 10: {
        /* One line with the items separated by blanks: the daemon takes an option's last
         * line only, so a line per item would leave all but the last item out. */
        std::string items;
        size_t start = 0;
        while (start <= value.size()) {
            size_t end = value.find(';', start);
            if (end == std::string::npos) end = value.size();
            // Empty items are dropped: ";80;;443" becomes "80 443", and ";;" leaves items empty,
            // so no line is added.
            if (end > start) items += (items.empty() ? "" : " ") + value.substr(start, end - start);
            start = end + 1;
        }
        if (!items.empty()) addLine(lines, key, items);
        break;
    }
    case 11:
        // A plain character swap, so empty items survive as extra blanks: "a;;b" becomes "a", two
        // blanks, "b".
        if (!value.empty()) addLine(lines, key, replaceAll(value, ';', ' '));
        break;
    case 12: addLine(lines, key, replaceAll(value, ':', ';')); break;
    default: break;
    }
}

// A row without a master key is always enabled. Otherwise the parameter must be present, not empty
// and not "0"; any other text counts as checked.
bool getMasterCheckbox(EP_SECTION_ITER section, const std::string &key)
{
    if (key.empty()) return true;
    EP_PARAM_ITER p = getConfigValue(section, key);
    return p != section->params.end() && !p->value.empty() && p->value != "0";
}

// Finds the first parameter with exactly this name, case included. Compare the result with
// section->params.end() before dereferencing it.
EP_PARAM_ITER getConfigValue(EP_SECTION_ITER section, const std::string &key)
{
    for (EP_PARAM_ITER p = section->params.begin(); p != section->params.end(); ++p)
        if (p->name == key) return p;
    return section->params.end();
}

// Anything but these three words, in any case, is false, including "on" and an empty text.
bool YesNo2Bool(const std::string &text)
{
    std::string t = lowerCase(text);
    return t == "yes" || t == "1" || t == "true";
}

std::string CfgDlgToYesNo(const std::string &text)
{
    return YesNo2Bool(text) ? "yes" : "no";
}

std::string CfgDlgToOnOff(const std::string &text)
{
    return YesNo2Bool(text) ? "on" : "off";
}

// strtoul stops at the first character that is no hex digit, so "4g" gives 4 and "zz" gives 0; no
// error is reported.
unsigned char hexPair2Byte(char high, char low)
{
    const char pair[3] = {high, low, '\0'};
    return static_cast<unsigned char>(strtoul(pair, nullptr, 16) & 0xff);
}

// Returns the top byte of the state, then advances the state modulo 2^32. A key byte of 0 would
// leave its text byte unchanged under XOR, so 1 replaces it.
unsigned char scrambleKeyByte(uint32_t &state)
{
    unsigned char k = static_cast<unsigned char>(state >> 24);
    state = state * 1664525u + 1013904223u;
    return k ? k : 1;
}

std::string descrambleValue(const std::string &text)
{
    if (text.empty()) return "";
    /* Every pair up to the buffer's size is taken, a scrambled 0 included: that is how a
     * plain byte equal to its key byte arrives, and stopping there would turn the rest of
     * the value into key bytes. The plain value still ends at its first 0 byte. */
    unsigned char buf[CFG_SCRAMBLE_MAX] = {};
    size_t n = 0;
    // Two hex digits make one byte; an odd last digit is ignored.
    for (size_t i = 0; i + 1 < text.size() && n < CFG_SCRAMBLE_MAX; i += 2)
        buf[n++] = hexPair2Byte(text[i], text[i + 1]);
    // The key sequence restarts for each value, so a byte's key depends only on its position.
    uint32_t state = CFG_SCRAMBLE_SEED;
    for (unsigned char &b : buf) b ^= scrambleKeyByte(state);
    size_t len = 0;
    while (len < CFG_SCRAMBLE_MAX && buf[len]) ++len;
    std::string plain(reinterpret_cast<const char *>(buf), len);
    memset(buf, 0, sizeof buf);
    return plain;
}

// Unknown or empty text becomes "1" here, while YesNo2Bool takes it as false.
std::string YesNoToCfgDlg(const std::string &text)
{
    std::string t = lowerCase(text);
    if (t == "no" || t == "0") return "0";
    return "1";
}

// Adds one line per non-empty path, all under the same name: "/a::/b" with ":" gives two lines. An
// empty separator keeps the whole list as one path.
void convertPathlistToConfig(const std::string &list, const std::string &separator,
                             std::vector<EP_CONF_PARAM> &lines, const std::string &name)
{
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = separator.empty() ? std::string::npos : list.find(separator, start);
        if (end == std::string::npos) end = list.size();
        if (end > start) addLine(lines, name, list.substr(start, end - start));
        /* The next search starts one character after this separator. */
        start = end + 1;
    }
}

void Ini2Cfg(std::vector<EP_CONF_PARAM> &lines, const std::string &path)
{
    cSimpleFile f;
    f.Open(path, "r", 0);
    std::string line;
    while (f.ReadLine(line)) {
        // Tested before stripping, so only a "#" in the first column marks a comment.
        if (!line.empty() && line[0] == '#') continue;
        std::string name, value;
        splitConfLine(line, name, value);
        strip(name);
        strip(value);
        addLine(lines, name, value);
    }
}

/* Field of width digits at pos, or 0 when it runs past the text or is not all digits. */
static int dateField(const std::string &text, size_t pos, size_t width)
{
    if (pos + width > text.size()) return 0;
    int v = 0;
    for (size_t i = pos; i < pos + width; ++i) {
        if (!isdigit(static_cast<unsigned char>(text[i]))) return 0;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

// Reads year, month, day, hour, minute and second from fixed positions as local time. Year "2020"
// is stored as 120 and month "03" as 2, as struct tm requires. Missing fields read as 0, and
// mktime normalizes what is out of range.
time_t datestr_to_time(const std::string &text)
{
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = dateField(text, 0, 4) - 1900;
    t.tm_mon = dateField(text, 4, 2) - 1;
    t.tm_mday = dateField(text, 6, 2);
    t.tm_hour = dateField(text, 8, 2);
    t.tm_min = dateField(text, 10, 2);
    t.tm_sec = dateField(text, 12, 2);
    t.tm_isdst = 0;
    return mktime(&t);
}

// Ticks win when they consist of digits only; an empty text, a sign or a blank makes the date
// decide.
time_t ticks_from_date_or_ticks(const std::string &date, const std::string &ticks)
{
    bool digits = !ticks.empty();
    for (char c : ticks) digits = digits && isdigit(static_cast<unsigned char>(c));
    if (digits) return static_cast<time_t>(strtoll(ticks.c_str(), nullptr, 10));
    return datestr_to_time(date);
}
