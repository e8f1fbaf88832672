/* Shared helpers of the configuration file tests: a temporary directory with file
 * helpers and a small grammar built through Grammar::addOption, reports recorded. */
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
#include "report_recorder.h"

namespace cfgtest {

/* The file tests record reports one line each, "id status severity: arg, arg". */
using staged::report_ids;
using staged::reports;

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
class ConfigFileTest : public staged::Recording<> {
protected:
    void SetUp() override
    {
        Recording::SetUp();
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
        Recording::TearDown();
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
