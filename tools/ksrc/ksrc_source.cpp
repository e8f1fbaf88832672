/* Message sources of the catalogue compiler: parsing, comparing, KSR images, C embedding. */
#include "tools/ksrc/ksrc_source.h"

#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "support/ks_utf8.h"

namespace {

// Parses tab-separated message sources into a map sorted by id, compares two such maps, and
// serialises one into a compressed binary image or an image into a C array. Reading a file hands
// its content to the parser, which works line by line and goes on after a bad line, so one run
// collects the errors of all lines. Placeholders are taken out of the text and kept as records of
// parameter number and byte offset. The comparison looks at the parameter numbers, while the image
// builder stores text and records side by side.
std::string where(const std::string &path, int line)
{
    return path + ":" + std::to_string(line) + ": ";
}

bool is_blank(const std::string &line)
{
    return line.find_first_not_of(" \t") == std::string::npos;
}

/* Parses the text part of an entry; false with *error set on a malformed text. */
bool parse_text(const std::string &raw, KsrcMessage *msg, std::string *error)
{
    // The whole text is checked as UTF-8 first. The second loop can then go byte by byte, since a
    // backslash or brace never occurs inside a multi-byte sequence.
    for (size_t i = 0; i < raw.size();) {
        if (raw[i] == '\0') {
            *error = "NUL byte in the text";
            return false;
        }
        uint32_t cp;
        size_t n = ks_utf8_sequence(reinterpret_cast<const unsigned char *>(raw.data()) + i,
                                    raw.size() - i, &cp);
        if (n == 0) {
            *error = "text is not valid UTF-8 (byte " + std::to_string(i + 1) + ")";
            return false;
        }
        i += n;
    }
    std::string &out = msg->text;
    for (size_t i = 0; i < raw.size(); i++) {
        char c = raw[i];
        if (c == '\\') {
            if (i + 1 >= raw.size()) {
                *error = "backslash at the end of the text (write \\\\ for a backslash)";
                return false;
            }
            // Taking the next byte here keeps an escaped brace from opening a placeholder, while
            // an escaped backslash followed by {1} still gives a backslash and a placeholder.
            char e = raw[++i];
            switch (e) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case '\\':
                out += '\\';
                break;
            case '{':
                out += '{';
                break;
            default:
                *error = std::string("unknown escape \\") + e +
                         " (known: \\n \\t \\\\ \\{)";
                return false;
            }
        } else if (c == '{') {
            // A missing closing brace is refused below whatever digits holds. The limit of six
            // digits keeps stoul from overflowing, and leading zeros are accepted, so {007} is
            // parameter 7.
            size_t close = raw.find('}', i + 1);
            std::string digits = close == std::string::npos ? raw.substr(i + 1, 12)
                                                            : raw.substr(i + 1, close - i - 1);
            bool numeric = !digits.empty() && digits.size() <= 6 &&
                           digits.find_first_not_of("0123456789") == std::string::npos;
            if (close == std::string::npos || !numeric) {
                *error = "malformed placeholder at byte " + std::to_string(i + 1) +
                         " (expected {n} with a number n; write \\{ for a brace)";
                return false;
            }
            unsigned long n = std::stoul(digits);
            if (n < 1 || n > KSRC_MAX_PARAM) {
                *error = "placeholder {" + digits + "} out of range 1.." +
                         std::to_string(KSRC_MAX_PARAM);
                return false;
            }
            // The offset counts bytes of the resolved text, not of the source. For a\n{1}b{2} the
            // text becomes a, line feed, b, with records (1, 2) and (2, 3).
            msg->records.push_back({(uint32_t)n, (uint32_t)out.size()});
            // The loop's own increment then steps over the closing brace.
            i = close;
        } else {
            out += c;
        }
    }
    if (out.size() > 0x7fffffffu) {
        *error = "text too long";
        return false;
    }
    return true;
}

std::string param_list(const std::set<uint32_t> &params)
{
    std::string s = "{";
    for (uint32_t p : params) {
        if (s.size() > 1)
            s += ",";
        s += std::to_string(p);
    }
    return s + "}";
}

// Stores the low byte first on any host. The vector must already hold the four bytes from at on;
// append32 makes that room itself.
void put32(std::vector<unsigned char> *v, size_t at, uint32_t x)
{
    (*v)[at] = (unsigned char)x;
    (*v)[at + 1] = (unsigned char)(x >> 8);
    (*v)[at + 2] = (unsigned char)(x >> 16);
    (*v)[at + 3] = (unsigned char)(x >> 24);
}

void append32(std::vector<unsigned char> *v, uint32_t x)
{
    v->resize(v->size() + 4);
    put32(v, v->size() - 4, x);
}

} // namespace

bool ksrc_source_parse(const std::string &path, const std::string &content, KsrcSource *out,
                       std::vector<std::string> *errors)
{
    out->path = path;
    out->messages.clear();
    // The list may already hold errors from elsewhere, so success means that this call added none.
    size_t before = errors->size();
    int lineno = 0;
    size_t pos = 0;
    // A last line without a line feed is still parsed, and a final line feed does not produce an
    // extra empty line.
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos)
            end = content.size();
        std::string line = content.substr(pos, end - pos);
        pos = end + 1;
        lineno++;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // A '#' starts a comment only in the first column.
        if (line.empty() || line[0] == '#' || is_blank(line))
            continue;
        // Only the first tab separates; later tabs belong to the text, and an empty text after the
        // tab is accepted.
        size_t tab = line.find('\t');
        if (tab == std::string::npos) {
            errors->push_back(where(path, lineno) + "expected <id><TAB><text>");
            continue;
        }
        std::string id = line.substr(0, tab);
        // At most nine digits fit both stoul and uint32_t. Leading zeros are allowed, so 007 and 7
        // are the same id and count as duplicates.
        if (id.empty() || id.size() > 9 ||
            id.find_first_not_of("0123456789") != std::string::npos) {
            errors->push_back(where(path, lineno) + "id \"" + id + "\" is not a number");
            continue;
        }
        unsigned long value = std::stoul(id);
        if (value > KSRC_MAX_ID) {
            errors->push_back(where(path, lineno) + "id " + id + " above the largest id " +
                              std::to_string(KSRC_MAX_ID));
            continue;
        }
        KsrcMessage msg;
        msg.line = lineno;
        std::string error;
        if (!parse_text(line.substr(tab + 1), &msg, &error)) {
            errors->push_back(where(path, lineno) + "id " + id + ": " + error);
            continue;
        }
        // The first definition stays in the map. A line refused above was never stored, so it does
        // not make a later line with its id a duplicate.
        auto found = out->messages.find((uint32_t)value);
        if (found != out->messages.end()) {
            errors->push_back(where(path, lineno) + "duplicate id " + std::to_string(value) +
                              " (first at line " + std::to_string(found->second.line) + ")");
            continue;
        }
        out->messages.emplace((uint32_t)value, std::move(msg));
    }
    return errors->size() == before;
}

bool ksrc_source_read(const std::string &path, KsrcSource *out,
                      std::vector<std::string> *errors)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        errors->push_back(path + ": cannot be opened");
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    // Tells a failed read from an empty file, which is accepted and gives a source without
    // messages.
    if (in.bad()) {
        errors->push_back(path + ": read error");
        return false;
    }
    return ksrc_source_parse(path, content.str(), out, errors);
}

std::vector<std::string> ksrc_source_compare(const KsrcSource &a, const KsrcSource &b)
{
    std::vector<std::string> diffs;
    for (const auto &ea : a.messages) {
        auto eb = b.messages.find(ea.first);
        std::string id = "id " + std::to_string(ea.first) + ": ";
        if (eb == b.messages.end()) {
            diffs.push_back(id + "only in " + a.path + " (line " +
                            std::to_string(ea.second.line) + ")");
            continue;
        }
        // As sets, the parameters lose their order and repetitions, so a translation may use {2}
        // before {1} or name one of them twice.
        std::set<uint32_t> pa, pb;
        for (const KsrcRecord &r : ea.second.records)
            pa.insert(r.param);
        for (const KsrcRecord &r : eb->second.records)
            pb.insert(r.param);
        // The set is ascending, so its last element is the highest; 0 can stand for none because
        // parameters start at 1.
        uint32_t ha = pa.empty() ? 0 : *pa.rbegin();
        uint32_t hb = pb.empty() ? 0 : *pb.rbegin();
        std::string at_a = a.path + ":" + std::to_string(ea.second.line);
        std::string at_b = b.path + ":" + std::to_string(eb->second.line);
        // An id gives at most one line: {1,2} against {1,3} differs in the highest parameter,
        // {1,3} against {2,3} only in the set.
        if (ha != hb)
            diffs.push_back(id + "highest parameter " + std::to_string(ha) + " in " + at_a +
                            ", " + std::to_string(hb) + " in " + at_b);
        else if (pa != pb)
            diffs.push_back(id + "parameters " + param_list(pa) + " in " + at_a + ", " +
                            param_list(pb) + " in " + at_b);
    }
    // Ids present in both were handled above, so this pass adds only those that a lacks.
    for (const auto &eb : b.messages) {
        if (a.messages.count(eb.first) == 0)
            diffs.push_back("id " + std::to_string(eb.first) + ": only in " + b.path +
                            " (line " + std::to_string(eb.second.line) + ")");
    }
    return diffs;
}

bool ksrc_image_build(const KsrcSource &src, std::vector<unsigned char> *image,
                      std::string *error)
{
    uint32_t highest = src.messages.empty() ? 0 : src.messages.rbegin()->first;
    // Slots cover every id from 0 to the highest, so a slot is found at id * 16 and one left zero
    // marks an id without a message. Ids 1 and 3 need four slots, and the first entry starts at
    // 64. An empty source still gets one slot.
    uint64_t slots = ((uint64_t)highest + 1) * 16;
    std::vector<unsigned char> body(slots, 0);
    for (const auto &e : src.messages) {
        const KsrcMessage &m = e.second;
        uint64_t entry = body.size();
        // Computed in 64 bits before the body grows, because slots hold 32-bit offsets. The sum is
        // the text, 8 bytes per record and the closing word: a two-byte text with one record takes
        // 14 bytes, so an entry at 64 is followed by one at 78.
        uint64_t grown = entry + m.text.size() + m.records.size() * 8 + 4;
        if (grown > 0xffffffffu) {
            *error = "catalogue body exceeds 4 GiB";
            return false;
        }
        size_t slot = (size_t)e.first * 16;
        // Slots are addressed by index because the inserts below may move the vector's storage.
        // The text length goes into both the second and the third word.
        put32(&body, slot, (uint32_t)entry);
        put32(&body, slot + 4, (uint32_t)m.text.size());
        put32(&body, slot + 8, (uint32_t)m.text.size());
        put32(&body, slot + 12, (uint32_t)m.records.size());
        body.insert(body.end(), m.text.begin(), m.text.end());
        for (const KsrcRecord &r : m.records) {
            append32(&body, r.param);
            append32(&body, r.offset);
        }
        // This is the word counted as 4 in grown; it cannot look like a record's start, as
        // parameters begin at 1.
        append32(&body, 0);
    }
    // compressBound gives the worst case, so the buffer is large enough. clen goes in as the
    // capacity and comes back as the real length, and only that much is copied into the image.
    uLongf clen = compressBound((uLong)body.size());
    std::vector<unsigned char> packed(clen);
    if (compress2(packed.data(), &clen, body.data(), (uLong)body.size(), Z_BEST_COMPRESSION) !=
        Z_OK) {
        *error = "compression failed";
        return false;
    }
    // Bytes 24 to 35 of the header keep these zeros; the words before them are filled below.
    image->assign(36, 0);
    (*image)[0] = 0;
    (*image)[1] = 'K';
    (*image)[2] = 'S';
    (*image)[3] = 'R';
    put32(image, 4, 2);
    put32(image, 8, highest);
    put32(image, 12, 36);
    put32(image, 16, (uint32_t)clen);
    put32(image, 20, (uint32_t)body.size());
    image->insert(image->end(), packed.begin(), packed.begin() + (long)clen);
    return true;
}

std::string ksrc_embed_source(const std::string &name, const std::vector<unsigned char> &image)
{
    // The prefix lets a name start with a digit. Names such as a.b and a-b give the same
    // identifier, which is why each belongs in a C file of its own, where the array is static.
    std::string ident = "ksr_embedded_";
    for (char c : name)
        ident += (isalnum((unsigned char)c) ? c : '_');
    std::vector<unsigned char> data;
    // For the name "app" the tag, its NUL and the 12 zero bytes take 20 bytes, and the image
    // follows at offset 20.
    std::string tag = "KSR:" + name;
    data.insert(data.end(), tag.begin(), tag.end());
    data.push_back(0);
    data.insert(data.end(), 12, 0);
    data.insert(data.end(), image.begin(), image.end());

    std::string c;
    c += "/* Message catalogue \"" + name + "\" behind its search tag; generated by ksrc embed. */\n";
    // The two conditions are nested because a preprocessor without __has_attribute could not parse
    // the inner one on the same line.
    c += "/* Nothing refers to the data (the loader finds it in the program file), so it is\n"
         " * marked to survive the compiler (used) and section garbage collection (retain). */\n"
         "#if defined(__has_attribute)\n"
         "#if __has_attribute(retain)\n"
         "#define KSR_KEEP __attribute__((used, retain))\n"
         "#endif\n"
         "#endif\n"
         "#ifndef KSR_KEEP\n"
         "#define KSR_KEEP __attribute__((used))\n"
         "#endif\n";
    c += "static const unsigned char " + ident + "[" + std::to_string(data.size()) +
         "] KSR_KEEP = {\n";
    char hex[8];
    for (size_t i = 0; i < data.size(); i++) {
        snprintf(hex, sizeof hex, "0x%02x,", data[i]);
        c += hex;
        // Sixteen bytes make a row, and the last one also ends its line, whatever its position.
        c += (i % 16 == 15 || i + 1 == data.size()) ? "\n" : "";
    }
    c += "};\n";
    return c;
}
