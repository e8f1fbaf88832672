/* Fuzz helper: hands an input to code that reads files, as an anonymous in-memory file
 * with a path of its own (no file system traffic, nothing left behind). */
#ifndef TESTS_SUPPORT_FUZZ_FILE_H
#define TESTS_SUPPORT_FUZZ_FILE_H

#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

class FuzzFile {
public:
    FuzzFile(const uint8_t *data, size_t size) : fd_(memfd_create("fuzz-input", 0))
    {
        if (fd_ < 0)
            return;
        size_t done = 0;
        while (done < size) {
            ssize_t n = write(fd_, data + done, size - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~FuzzFile()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    FuzzFile(const FuzzFile &) = delete;
    FuzzFile &operator=(const FuzzFile &) = delete;

    /* The path that opens the input, or "" when it could not be made. */
    const std::string &path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

#endif
