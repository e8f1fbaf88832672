// The message ids of the HTTP session and its response side must exist in the English
// catalogue with the text their comments give, so code and catalogue cannot drift apart.
#include "daemon/http/http_messages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

/* id -> text of the English message source (only the escapes the texts here use). */
std::map<int, std::string> english_source()
{
    std::map<int, std::string> texts;
    std::ifstream in(PALISAR_MESSAGES_EN);
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        if (line.empty() || line[0] == '#' || tab == std::string::npos)
            continue;
        std::string text;
        for (size_t i = tab + 1; i < line.size(); i++) {
            if (line[i] == '\\' && i + 1 < line.size())
                i++;
            text += line[i];
        }
        texts[std::stoi(line.substr(0, tab))] = text;
    }
    return texts;
}

} // namespace

/* (name, id, text) of every enum row "NAME = id," with its text in a comment. */
std::vector<std::tuple<std::string, int, std::string>> declared_ids(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::tuple<std::string, int, std::string>> ids;
    std::string line;
    while (std::getline(in, line)) {
        size_t msg = line.find("_MSG_");
        size_t eq = line.find(" = ");
        size_t open = line.find(", /* ");
        size_t close = line.rfind(" */");
        if (msg == std::string::npos || eq == std::string::npos || open == std::string::npos ||
            close == std::string::npos || !(msg < eq && eq < open && open < close))
            continue;
        std::string name = line.substr(msg + 5, eq - msg - 5);
        std::string id = line.substr(eq + 3, open - eq - 3);
        if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos)
            continue;
        ids.emplace_back(name, std::stoi(id), line.substr(open + 5, close - open - 5));
    }
    return ids;
}

TEST(HttpMessages, IdsMatchTheCatalogue)
{
    const std::map<int, std::string> catalogue = english_source();
    ASSERT_FALSE(catalogue.empty());
    std::string dir = __FILE__;
    dir = dir.substr(0, dir.rfind("/tests/")) + "/daemon/http/";
    for (const char *file : {"http_messages.h", "http_response.cpp"}) {
        auto ids = declared_ids(dir + file);
        EXPECT_GT(ids.size(), 40u) << file;
        for (const auto &[name, id, text] : ids) {
            auto it = catalogue.find(id);
            ASSERT_NE(it, catalogue.end()) << name << " " << id << " is not in the catalogue";
            EXPECT_EQ(it->second, text) << name << " " << id;
        }
    }
}
