// The catalogue messages of the ICAP server: every id the header declares lies in both
// message sources with the same parameters and the English text its comment gives, and
// every log call in the server names its message by symbol with as many arguments as the
// text takes, so code and catalogues cannot drift apart.
#include "protocols/icap/icap_messages.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

// The source directory is cut out of the path the compiler was given for this file, at its last
// "/tests/": "/w/tests/protocols/icap_messages_test.cpp" gives "/w/protocols/icap/". The path must
// contain that part. The closing slash lets file names be appended as they are.
const std::string k_icap_dir = [] {
    std::string dir = __FILE__;
    return dir.substr(0, dir.rfind("/tests/")) + "/protocols/icap/";
}();

/* id -> text of a message source, escapes undone except "\{" (kept, so that it is not
 * taken for a parameter). */
std::map<int, std::string> message_source(const char *path)
{
    std::map<int, std::string> texts;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // The first tab ends the id, so later tabs belong to the text. An id that appears twice
        // keeps its last text, and one that does not start with a number makes std::stoi throw,
        // which fails the test.
        size_t tab = line.find('\t');
        if (line.empty() || line[0] == '#' || tab == std::string::npos)
            continue;
        std::string text;
        for (size_t i = tab + 1; i < line.size(); i++) {
            // Drops the backslash and takes the next character literally, so "\}" becomes "}".
            // Before "{" the backslash stays, since parameters() needs it to tell "\{0}" from a
            // parameter; one at the end of the line stays too.
            if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] != '{')
                i++;
            text += line[i];
        }
        texts[std::stoi(line.substr(0, tab))] = text;
    }
    return texts;
}

bool is_word(char c)
{
    // The cast is needed because isalnum is undefined for negative values, which a plain char
    // above 127 can have.
    return isalnum(static_cast<unsigned char>(c)) || c == '_';
}

/* The parameters {n} a text takes. */
std::set<int> parameters(const std::string &text)
{
    // A set, so a parameter used twice counts once and a translation may put its parameters in
    // another order.
    std::set<int> out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\') {
            i++;
            continue;
        }
        size_t close = text.find('}', i);
        // Only digits may stand between the braces: in "{12}" the first non-digit after "{" is the
        // "}" itself, which gives 12, while "{}" and "{a}" are plain text.
        if (text[i] == '{' && close != std::string::npos && close > i + 1 &&
            text.find_first_not_of("0123456789", i + 1) == close)
            out.insert(std::stoi(text.substr(i + 1, close - i - 1)));
    }
    return out;
}

/* The words of expr that begin with prefix. */
std::vector<std::string> words(const std::string &expr, const std::string &prefix)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < expr.size(); i++) {
        // A word is tested only from its first character, so the prefix inside a longer name, as
        // in MY_ICAP_MSG_A, does not match.
        if (is_word(expr[i]) && (i == 0 || !is_word(expr[i - 1]))) {
            size_t end = i;
            while (end < expr.size() && is_word(expr[end]))
                end++;
            std::string w = expr.substr(i, end - i);
            if (w.compare(0, prefix.size(), prefix) == 0)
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

/* name -> (id, text) of every enum row: ICAP_MSG_NAME = id, then the text in a comment. */
std::map<std::string, std::pair<int, std::string>> declared_ids()
{
    std::map<std::string, std::pair<int, std::string>> ids;
    std::ifstream in(k_icap_dir + "icap_messages.h");
    std::string line;
    while (std::getline(in, line)) {
        size_t name = line.find("ICAP_MSG_");
        size_t eq = line.find(" = ");
        size_t open = line.find(" /* ");
        size_t close = line.rfind(" */");
        // The four marks must come in this order, or the substr lengths below would wrap around. A
        // row must therefore stand on one line, with its number and comment; other lines are
        // skipped.
        if (name == std::string::npos || eq == std::string::npos ||
            open == std::string::npos || close == std::string::npos ||
            !(name < eq && eq < open && open < close))
            continue;
        std::string id = line.substr(eq + 3, open - eq - 3);
        if (!id.empty() && id.back() == ',')
            id.pop_back();
        if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos)
            continue;
        ids[line.substr(name, eq - name)] = {std::stoi(id), line.substr(open + 4, close - open - 4)};
    }
    return ids;
}

std::string read_all(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/* The top-level arguments of the call whose "(" is at open. */
std::vector<std::string> call_arguments(const std::string &src, size_t open)
{
    // Starts with one empty argument, so "()" yields one empty string, not an empty list. Only
    // parentheses nest: "(a, f(b, c))" gives "a" and " f(b, c)", but a comma within braces would
    // split.
    std::vector<std::string> args(1);
    int depth = 0;
    for (size_t i = open; i < src.size(); i++) {
        char c = src[i];
        // Literals are copied whole, so commas and parentheses in them neither split nor nest. An
        // escaped character is stepped over in pairs, so \" does not end the string.
        if (c == '"' || c == '\'') {
            size_t j = i + 1;
            while (j < src.size() && src[j] != c)
                j += src[j] == '\\' ? 2 : 1;
            args.back() += src.substr(i, j + 1 - i);
            i = j;
            continue;
        }
        // Only the outermost "(" is dropped; a nested one raises the depth and is stored by the
        // last branch.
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

// One call as source text: where is "file.cpp:line" for failure messages, and both expressions are
// kept unevaluated.
struct Call {
    std::string where;
    std::string id_expr;
    std::string nargs;
};

/* Every log_msg(sublevel, level, id, nargs, ...) and part(id, nargs, ...) call of the
 * server's sources. */
std::vector<Call> message_calls()
{
    std::vector<Call> calls;
    DIR *dir = opendir(k_icap_dir.c_str());
    // An empty list does not pass unnoticed, as the caller demands more than 100 calls.
    if (dir == nullptr)
        return calls;
    while (dirent *d = readdir(dir)) {
        std::string name = d->d_name;
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".cpp") != 0)
            continue;
        std::string src = read_all(k_icap_dir + name);
        for (const char *fn : {"log_msg(", "part("}) {
            // Index of the id argument: log_msg takes sublevel and level before it, part begins
            // with it. The argument count follows directly.
            const size_t first = fn[0] == 'l' ? 2 : 0;
            for (size_t at = src.find(fn); at != std::string::npos; at = src.find(fn, at + 1)) {
                if (at > 0 && is_word(src[at - 1]))
                    continue;
                size_t open = src.find('(', at);
                std::vector<std::string> args = call_arguments(src, open);
                if (args.size() < first + 2 || args[first].find("int ") != std::string::npos)
                    continue; /* a declaration */
                size_t line = 1 + std::count(src.begin(), src.begin() + open, '\n');
                calls.push_back({name + ":" + std::to_string(line), args[first], args[first + 1]});
            }
        }
    }
    closedir(dir);
    return calls;
}

} // namespace

TEST(IcapMessages, DeclaredIdsAreInBothCataloguesWithTheSameParameters)
{
    const auto en = message_source(PALISAR_MESSAGES_EN);
    const auto de = message_source(PALISAR_MESSAGES_DE);
    const auto ids = declared_ids();
    // A floor against a vacuous pass: if the header's layout changed and no row were recognised,
    // the loop would check nothing.
    ASSERT_GT(ids.size(), 100u);
    for (const auto &[name, row] : ids) {
        const auto &[id, text] = row;
        auto e = en.find(id);
        auto g = de.find(id);
        ASSERT_NE(e, en.end()) << name << " " << id << " is not in the English catalogue";
        ASSERT_NE(g, de.end()) << name << " " << id << " is not in the German catalogue";
        EXPECT_EQ(e->second, text) << name << " " << id;
        EXPECT_EQ(parameters(e->second), parameters(g->second)) << name << " " << id;
        // In this id range a German text equal to the English one counts as untranslated; outside
        // it the two may be the same.
        if (id >= 14100 && id < 14300) {
            EXPECT_NE(e->second, g->second) << name << " " << id << " has no German text";
        }
    }
}

TEST(IcapMessages, CallsNameTheirMessageBySymbolWithMatchingArguments)
{
    const auto en = message_source(PALISAR_MESSAGES_EN);
    const auto ids = declared_ids();
    const auto calls = message_calls();
    ASSERT_GT(calls.size(), 100u);
    size_t checked = 0;
    for (const Call &c : calls) {
        /* Each value the id expression can take (the parts between ? and :). */
        std::string branch;
        // The added ":" closes the last branch. "(x ? 14100 : ICAP_MSG_A)" is split into "x",
        // "14100" and "ICAP_MSG_A", and the second fails as a bare number. An empty branch fails
        // too, so an id expression cannot contain "::".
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
        for (const std::string &sym : words(c.id_expr, "ICAP_MSG_")) {
            auto d = ids.find(sym);
            ASSERT_NE(d, ids.end()) << c.where << ": " << sym << " is not declared";
            // Both symbols of a conditional id are held against the same count, so the
            // alternatives must take equally many parameters. The count is compared as text and
            // has to be a plain number in the source.
            size_t want = parameters(en.at(d->second.first)).size();
            EXPECT_EQ(std::to_string(want), squeezed(c.nargs)) << c.where << ": " << sym;
            checked++;
        }
    }
    // Counts symbols, not calls: an id passed in a variable adds nothing here, so this makes sure
    // enough calls were really compared.
    EXPECT_GT(checked, 100u);
}
