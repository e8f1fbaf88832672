/* Fuzz helper: a folder of the process's own for code that writes files, made on first use
 * and removed with everything in it at exit. It lies in memory (/dev/shm) where that exists:
 * targets replace files on every run, and freeing disk blocks each time is slow. */
#ifndef TESTS_SUPPORT_FUZZ_DIR_H
#define TESTS_SUPPORT_FUZZ_DIR_H

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

/* The folder's path ("" when it could not be made); prefix names it, e.g. "fuzz-plugin". */
inline const std::string &fuzz_dir(const char *prefix)
{
    static std::string path;
    if (path.empty()) {
        for (const char *base : {"/dev/shm/", "/tmp/"}) {
            std::string pattern = std::string(base) + prefix + "-XXXXXX";
            if (mkdtemp(&pattern[0]) != nullptr) {
                path = pattern;
                break;
            }
        }
        if (!path.empty())
            atexit([] {
                nftw(
                    path.c_str(),
                    [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); },
                    16, FTW_DEPTH | FTW_PHYS);
            });
    }
    return path;
}

#endif
