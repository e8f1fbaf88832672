// Temporary directories and whole-file reads and writes for the plug-in's unit tests.
#ifndef TESTS_PLUGIN_PLUGIN_FILES_H
#define TESTS_PLUGIN_PLUGIN_FILES_H

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

// A PluginTempDir makes its directory on construction and deletes it with everything inside on
// destruction, so paths from file() are usable only during its lifetime; slurp and spit work in
// binary mode, and spit replaces old contents.
struct PluginTempDir {
    std::string path;
    PluginTempDir()
    {
        char tmpl[] = "/tmp/plugin_test.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~PluginTempDir() { (void)!system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(const std::string &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

#endif
