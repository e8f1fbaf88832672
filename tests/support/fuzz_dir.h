/* Fuzz helper: a folder of the process's own for code that writes files, made on first use
 * and removed with everything in it at exit. It lies in memory (/dev/shm) where that exists:
 * targets replace files on every run, and freeing disk blocks each time is slow. */
#ifndef TESTS_SUPPORT_FUZZ_DIR_H
#define TESTS_SUPPORT_FUZZ_DIR_H

#include <dirent.h>
#include <errno.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

/* Removes path and everything below it. */
inline void fuzz_dir_remove(const std::string &path)
{
    nftw(
        path.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); },
        16, FTW_DEPTH | FTW_PHYS);
}

/* Removes the folders "<prefix>-<pid>" in base whose process is gone: libFuzzer ends a timed
 * run without the exit handlers, so the next run clears what the last one left. */
inline void fuzz_dir_sweep(const std::string &base, const std::string &prefix)
{
    DIR *d = opendir(base.c_str());
    if (d == nullptr)
        return;
    const std::string start = prefix + "-";
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.compare(0, start.size(), start) != 0)
            continue;
        char *end = nullptr;
        long pid = strtol(name.c_str() + start.size(), &end, 10);
        if (pid > 0 && *end == '\0' && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            fuzz_dir_remove(base + name);
    }
    closedir(d);
}

/* The folder's path ("" when it could not be made); prefix names it, e.g. "fuzz-plugin". */
inline const std::string &fuzz_dir(const char *prefix)
{
    static std::string path;
    if (path.empty()) {
        for (const char *base : {"/dev/shm/", "/tmp/"}) {
            fuzz_dir_sweep(base, prefix);
            std::string name = std::string(base) + prefix + "-" + std::to_string(getpid());
            if (mkdir(name.c_str(), 0700) == 0) {
                path = name;
                break;
            }
        }
        if (!path.empty())
            atexit([] { fuzz_dir_remove(path); });
    }
    return path;
}

#endif
