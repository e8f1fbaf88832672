/* Shared helpers of the configuration file tests: a report recorder, a temporary
 * directory with file helpers, and a small grammar built through Grammar::addOption. */
#ifndef TESTS_CONFIG_CONFIG_FILE_TEST_SUPPORT_H
#define TESTS_CONFIG_CONFIG_FILE_TEST_SUPPORT_H

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/library/grammar.h"
#include "config/types/msg_log.h"

namespace cfgtest {

/* Every report as "id status severity: arg, arg". */
inline std::vector<std::string> &reports()
{
    static std::vector<std::string> all;
    return all;
}

inline std::string &pending()
{
    static std::string text;
    return text;
}

inline void on_message(int severity, unsigned int id, ksmres_args *args)
{
    std::string text = std::to_string(id) + " ";
    std::string tail = " " + std::to_string(severity) + ":";
    int n = args ? ksmres_args_count(args) : 0;
    for (int i = 0; i < n; ++i) {
        uint32_t kind = 0;
        long v = ksmres_args_get(args, i, &kind);
        tail += i ? ", " : " ";
        tail += kind == KSMRES_STRING ? std::string(reinterpret_cast<const char *>(v))
                                      : std::to_string(v);
    }
    pending() = text + "?" + tail;
}

inline void on_status(int status)
{
    std::string &p = pending();
    if (p.empty()) {
        reports().push_back("status " + std::to_string(status));
        return;
    }
    size_t mark = p.find('?');
    reports().push_back(p.substr(0, mark) + std::to_string(status) + p.substr(mark + 1));
    p.clear();
}

/* Report ids only, in order. */
inline std::vector<unsigned> report_ids()
{
    std::vector<unsigned> ids;
    for (const std::string &r : reports())
        ids.push_back(static_cast<unsigned>(std::stoul(r)));
    return ids;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::vector<std::string> list_dir(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

inline void remove_tree(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        for (const std::string &n : list_dir(path))
            remove_tree(path + "/" + n);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

/* The options of the tests' grammar: name and descriptor text. */
struct OptionDef {
    const char *name;
    const char *descriptor;
};

inline const std::vector<OptionDef> &test_options()
{
    static const std::vector<OptionDef> defs = {
        {"Port", "Type=Integer;ByteStatus=0;MinRange=1;MaxRange=65535"},
        {"ServerName", "Type=String;ByteStatus=0"},
        {"Enabled", "Type=Bool;ByteStatus=0"},
        {"Mode", "Type=Integer;ByteStatus=0;SETList=fast=1,slow=2,#secret=3"},
        {"Notes", "Type=IncrementalString;ByteStatus=0"},
        {"OldLimit", "Type=Integer;ByteStatus=1"},
        {"GoneLimit", "Type=Integer;ByteStatus=8"},
        {"BothLimit", "Type=Integer;ByteStatus=9"},
        {"HiddenKey", "Type=String;ByteStatus=2"},
    };
    return defs;
}

/* Records reports, gives each test its own directory and a grammar. */
class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reports().clear();
        pending().clear();
        MsgLog::getInstance()->setCallbacks(on_message, on_status);
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/cfgtestXXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir = buf.data();
        grammar = makeGrammar(1004);
        reports().clear();
    }

    void TearDown() override
    {
        delete grammar;
        MsgLog::getInstance()->setCallbacks(nullptr, nullptr);
        remove_tree(dir);
    }

    static Grammar *makeGrammar(int version)
    {
        Grammar *g = new Grammar();
        g->setVersion(version);
        for (const OptionDef &d : test_options())
            EXPECT_EQ(g->addOption(d.name, d.descriptor, 0), 0) << d.name;
        return g;
    }

    /* Writes content to a file of the test directory and returns its path. */
    std::string file(const std::string &name, const std::string &content)
    {
        std::string path = dir + "/" + name;
        write_file(path, content);
        return path;
    }

    std::string dir;
    Grammar *grammar = nullptr;
};

}  // namespace cfgtest

#endif
