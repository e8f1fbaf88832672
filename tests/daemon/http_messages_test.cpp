// The English texts kept beside the HTTP session's message ids must say what the
// English catalogue says for the same ids, so the two cannot drift apart.
#include "daemon/http_messages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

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

TEST(HttpMessages, FallbackTextsMatchTheCatalogue)
{
    const std::map<int, std::string> catalogue = english_source();
    ASSERT_FALSE(catalogue.empty());
    const struct { const char *name; int id; const char *text; } messages[] = {
#define HTTP_MSG_ROW(name, id, text) {#name, id, text},
        HTTP_MESSAGE_LIST(HTTP_MSG_ROW)
#undef HTTP_MSG_ROW
    };
    for (const auto &m : messages) {
        auto it = catalogue.find(m.id);
        ASSERT_NE(it, catalogue.end()) << m.name << " " << m.id << " is not in the catalogue";
        EXPECT_EQ(it->second, m.text) << m.name << " " << m.id;
    }
}
