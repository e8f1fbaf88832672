// The message headers (every "*_messages.h" of the daemon and the protocol front ends) against
// both message catalogues: every id a header declares lies in the English and the German
// source with the same parameters and the English text its comment gives, and every log call
// of the sources that use those headers names its message by symbol with as many arguments as
// the text takes, so code and catalogues cannot drift apart.
#include <gtest/gtest.h>

#include <ctype.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string k_top = PALISAR_SOURCE_DIR;

/* Every file that declares message ids: path below the top, least number of rows (so that a
 * parser that finds nothing fails), and the ids whose German text must differ from the
 * English one (the front end's own messages; other rows may be the same in both). */
const struct Declaring {
    const char *path;
    size_t min_rows;
    int own_first, own_end;
} k_declaring[] = {
    {"daemon/http/http_messages.h", 90, 0, 0},
    {"daemon/http/http_response.cpp", 40, 0, 0},
    {"daemon/ftpclient/ftp_messages.h", 45, 0, 0},
    {"protocols/ftp/ftp_messages.h", 110, 0, 0},
    {"protocols/icap/icap_messages.h", 140, 14100, 14300},
};

std::string read_all(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/* id -> text of a message source, escapes undone except "\{" (kept, so that it is not
 * taken for a parameter). */
std::map<int, std::string> message_source(const char *path)
{
    std::map<int, std::string> texts;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        if (line.empty() || line[0] == '#' || tab == std::string::npos)
            continue;
        std::string text;
        for (size_t i = tab + 1; i < line.size(); i++) {
            if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] != '{')
                i++;
            text += line[i];
        }
        texts[std::stoi(line.substr(0, tab))] = text;
    }
    return texts;
}

/* The parameters {n} a text takes. */
std::set<int> parameters(const std::string &text)
{
    std::set<int> out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\') {
            i++;
            continue;
        }
        size_t close = text.find('}', i);
        if (text[i] == '{' && close != std::string::npos && close > i + 1 &&
            text.find_first_not_of("0123456789", i + 1) == close)
            out.insert(std::stoi(text.substr(i + 1, close - i - 1)));
    }
    return out;
}

struct Row {
    int id;
    std::string text;
};

/* name -> (id, text) of every enum row "PREFIX_MSG_NAME = id, /+ text +/" of a file. */
std::map<std::string, Row> declared_rows(const std::string &path)
{
    static const std::regex row(
        R"(^\s*([A-Z][A-Z0-9_]*_MSG_[A-Z0-9_]+)\s*=\s*([0-9]+)\s*,?\s*/\* (.*) \*/\s*$)");
    std::map<std::string, Row> rows;
    std::ifstream in(path);
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_match(line, m, row))
            rows[m[1]] = {std::stoi(m[2]), m[3]};
    return rows;
}

bool is_word(char c)
{
    return isalnum(static_cast<unsigned char>(c)) || c == '_';
}

/* The words of expr of the form PREFIX_MSG_NAME. */
std::vector<std::string> message_symbols(const std::string &expr)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < expr.size(); i++) {
        if (is_word(expr[i]) && (i == 0 || !is_word(expr[i - 1]))) {
            size_t end = i;
            while (end < expr.size() && is_word(expr[end]))
                end++;
            std::string w = expr.substr(i, end - i);
            if (w.find("_MSG_") != std::string::npos && isupper(static_cast<unsigned char>(w[0])))
                out.push_back(w);
            i = end;
        }
    }
    return out;
}

/* expr without white space. */
std::string squeezed(const std::string &expr)
{
    std::string out;
    for (char c : expr)
        if (!isspace(static_cast<unsigned char>(c)))
            out += c;
    return out;
}

/* The top-level arguments of the call whose "(" is at open. */
std::vector<std::string> call_arguments(const std::string &src, size_t open)
{
    std::vector<std::string> args(1);
    int depth = 0;
    for (size_t i = open; i < src.size(); i++) {
        char c = src[i];
        if (c == '"' || c == '\'') {
            size_t j = i + 1;
            while (j < src.size() && src[j] != c)
                j += src[j] == '\\' ? 2 : 1;
            args.back() += src.substr(i, j + 1 - i);
            i = j;
            continue;
        }
        if (c == '(' && depth++ == 0)
            continue;
        if (c == ')' && --depth == 0)
            break;
        if (c == ',' && depth == 1)
            args.emplace_back();
        else
            args.back() += c;
    }
    return args;
}

struct Call {
    std::string where;
    std::string id_expr;
    std::string nargs;
};

/* Every log_msg(sublevel, level, id, nargs, ...), log_msg_stderr(id, nargs, ...) and
 * part(id, nargs, ...) call of a source, and those of the HTTP modules' shorthands
 * HLOG/RLOG(sublevel, level, NAME, nargs, ...), whose NAME lacks the prefix. Calls inside
 * a macro's definition are left out. */
std::vector<Call> message_calls(const std::string &name, const std::string &src)
{
    const struct {
        const char *fn;
        size_t id_arg;
        const char *prefix;
    } kinds[] = {{"log_msg(", 2, ""},
                 {"log_msg_stderr(", 0, ""},
                 {"part(", 0, ""},
                 {"HLOG(", 2, "HTTP_MSG_"},
                 {"RLOG(", 2, "RESP_MSG_"}};
    std::vector<Call> calls;
    for (const auto &k : kinds) {
        for (size_t at = src.find(k.fn); at != std::string::npos; at = src.find(k.fn, at + 1)) {
            if (at > 0 && (is_word(src[at - 1]) || src[at - 1] == '.' || src[at - 1] == '>'))
                continue;
            size_t bol = src.rfind('\n', at);
            bol = bol == std::string::npos ? 0 : bol + 1;
            if (src.compare(bol, 8, "#define ") == 0)
                continue;
            size_t open = at + strlen(k.fn) - 1;
            std::vector<std::string> args = call_arguments(src, open);
            if (args.size() < k.id_arg + 2 || args[k.id_arg].find("int ") != std::string::npos)
                continue; /* a declaration */
            size_t line = 1 + std::count(src.begin(), src.begin() + open, '\n');
            calls.push_back({name + ":" + std::to_string(line), k.prefix + squeezed(args[k.id_arg]),
                             args[k.id_arg + 1]});
        }
    }
    return calls;
}

/* The message headers below the daemon's and the front ends' folders. */
std::set<std::string> message_headers()
{
    std::set<std::string> out;
    for (const char *dir : {"daemon", "protocols"})
        for (const auto &e : fs::recursive_directory_iterator(k_top + "/" + dir)) {
            std::string name = e.path().filename().string();
            if (name.size() > 12 && name.compare(name.size() - 12, 12, "_messages.h") == 0)
                out.insert(e.path().string().substr(k_top.size() + 1));
        }
    return out;
}

} // namespace

TEST(MessageHeaders, EveryHeaderIsInTheTable)
{
    std::set<std::string> listed;
    for (const Declaring &d : k_declaring)
        listed.insert(d.path);
    for (const std::string &h : message_headers())
        EXPECT_TRUE(listed.count(h)) << h << " declares messages but is not checked";
}

TEST(MessageHeaders, DeclaredIdsAreInBothCataloguesWithTheSameParameters)
{
    const auto en = message_source(PALISAR_MESSAGES_EN);
    const auto de = message_source(PALISAR_MESSAGES_DE);
    ASSERT_GT(en.size(), 1000u);
    for (const Declaring &d : k_declaring) {
        SCOPED_TRACE(d.path);
        const auto rows = declared_rows(k_top + "/" + d.path);
        EXPECT_GE(rows.size(), d.min_rows);
        for (const auto &[name, row] : rows) {
            auto e = en.find(row.id);
            auto g = de.find(row.id);
            if (e == en.end() || g == de.end()) {
                ADD_FAILURE() << name << " " << row.id << " is not in "
                              << (e == en.end() ? "the English" : "the German") << " catalogue";
                continue;
            }
            EXPECT_EQ(e->second, row.text) << name << " " << row.id;
            EXPECT_EQ(parameters(e->second), parameters(g->second)) << name << " " << row.id;
            if (row.id >= d.own_first && row.id < d.own_end) {
                EXPECT_NE(e->second, g->second) << name << " " << row.id << " has no German text";
            }
        }
    }
}

TEST(MessageHeaders, CallsNameTheirMessageBySymbolWithMatchingArguments)
{
    const auto en = message_source(PALISAR_MESSAGES_EN);
    static const std::regex include(R"re(#include "([^"]*_messages\.h)")re");
    size_t checked = 0;
    for (const char *dir : {"daemon", "protocols"}) {
        for (const auto &e : fs::recursive_directory_iterator(k_top + "/" + dir)) {
            const std::string path = e.path().string();
            if (path.size() < 4 || path.compare(path.size() - 4, 4, ".cpp") != 0)
                continue;
            const std::string name = path.substr(k_top.size() + 1);
            const std::string src = read_all(path);
            /* The rows this source can name: those of the message headers it includes and
             * of its own enumeration. */
            std::map<std::string, Row> rows = declared_rows(path);
            std::set<std::string> prefixes;
            for (std::sregex_iterator it(src.begin(), src.end(), include), end; it != end; ++it) {
                for (const auto &[sym, row] : declared_rows(k_top + "/" + (*it)[1].str())) {
                    rows.emplace(sym, row);
                    prefixes.insert(sym.substr(0, sym.find("_MSG_") + 5));
                }
            }
            if (prefixes.empty())
                continue;
            for (const auto &[sym, row] : rows)
                prefixes.insert(sym.substr(0, sym.find("_MSG_") + 5));
            for (const Call &c : message_calls(name, src)) {
                /* Each value the id expression can take (the parts between ? and :). */
                std::string branch;
                for (char ch : squeezed(c.id_expr) + ":") {
                    if (ch != '?' && ch != ':') {
                        if (ch != '(' && ch != ')')
                            branch += ch;
                        continue;
                    }
                    EXPECT_NE(branch.find_first_not_of("0123456789"), std::string::npos)
                        << c.where << ": message named by number: " << c.id_expr;
                    branch.clear();
                }
                for (const std::string &sym : message_symbols(c.id_expr)) {
                    auto d = rows.find(sym);
                    if (d == rows.end()) {
                        /* A symbol of a header this source does not include is checked
                         * where it is declared. */
                        EXPECT_FALSE(prefixes.count(sym.substr(0, sym.find("_MSG_") + 5)))
                            << c.where << ": " << sym << " is not declared";
                        continue;
                    }
                    auto text = en.find(d->second.id);
                    if (text == en.end())
                        continue; /* reported by the test above */
                    const std::string n = squeezed(c.nargs);
                    if (n.find_first_not_of("0123456789") != std::string::npos)
                        continue; /* a count computed at run time */
                    EXPECT_EQ(std::to_string(parameters(text->second).size()), n)
                        << c.where << ": " << sym;
                    checked++;
                }
            }
        }
    }
    EXPECT_GT(checked, 400u);
}
