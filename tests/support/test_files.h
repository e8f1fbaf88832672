/* Test helper: private temporary directories, whole-file reads and writes, captured stderr. */
#ifndef TESTS_SUPPORT_TEST_FILES_H
#define TESTS_SUPPORT_TEST_FILES_H

#include <gtest/gtest.h>

#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace test_files {

/* The whole content of the file; empty when it cannot be read. */
inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

/* True when the file holds no data: empty, or only zero bytes (a hole). */
inline bool holds_no_data(const std::string &path)
{
    return read_file(path).find_first_not_of('\0') == std::string::npos;
}

/* Replaces the file's content with data, creating the file when missing. */
inline void write_file(const std::string &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

/* The file's lines without their "\n"; a last line without one counts too. */
inline std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

/* The permission bits of path itself (a link is not followed); mode_t(-1) when missing. */
/* The files below dir (in it and in its subdirectories, such as the daemon's body
 * directories in TemporaryDir), as paths relative to dir, sorted. */
inline std::vector<std::string> files_below(const std::string &dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    const std::filesystem::path top(dir);
    for (auto it = std::filesystem::recursive_directory_iterator(top, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_directory(ec))
            names.push_back(std::filesystem::relative(it->path(), top, ec).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline mode_t mode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

/* A private directory "/tmp/<prefix>_XXXXXX", removed with everything in it at the end.
 * Failing to make or to remove it fails the test; path() is empty when it was not made. */
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "palisar_test")
    {
        std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr)
            path_ = buf.data();
        else
            ADD_FAILURE() << "mkdtemp " << tmpl << ": " << strerror(errno);
    }
    ~TempDir()
    {
        if (!path_.empty() && nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0)
            ADD_FAILURE() << "cannot remove " << path_ << ": " << strerror(errno);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    bool ok() const { return !path_.empty(); }

    /* The full path of name inside the directory. */
    std::string file(const std::string &name) const { return path_ + "/" + name; }

    /* Writes content to name inside the directory; returns the full path. */
    std::string write(const std::string &name, const std::string &content) const
    {
        std::string full = file(name);
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        out << content;
        EXPECT_TRUE(out.good()) << full;
        return full;
    }

    /* The content of name inside the directory. */
    std::string read(const std::string &name) const { return read_file(file(name)); }

private:
    std::string path_;

    static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
    {
        return remove(path);
    }
};

/* Captures what is written to standard error (descriptor 2) while it lives. */
class StderrCapture {
public:
    StderrCapture()
    {
        fflush(stderr);
        file_ = tmpfile();
        saved_ = dup(2);
        dup2(fileno(file_), 2);
    }
    ~StderrCapture()
    {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        fclose(file_);
    }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    /* Everything written so far. */
    std::string text()
    {
        fflush(stderr);
        std::string out;
        rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0)
            out.append(buf, n);
        return out;
    }

private:
    FILE *file_;
    int saved_;
};

} // namespace test_files

#endif
