/* Plain text files, key/value files and the plug-in's state file "plugin-palis.conf". */
#ifndef PLUGIN_SIMPLEFILE_H
#define PLUGIN_SIMPLEFILE_H

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

/* The plug-in's state file: one "key value" pair per line. */
#define KS_STATE_FILE "/usr/lib/Quellor/palisar/agent/plugin-palis.conf"

/* A stream over one file. Failures throw Exception with code 0 and leave the object as it
 * was: "cannot open file <path>", "cannot read from file <path>", "cannot write file <path>". */
class cSimpleFile {
public:
    cSimpleFile() = default;
    ~cSimpleFile();
    cSimpleFile(const cSimpleFile &) = delete;
    cSimpleFile &operator=(const cSimpleFile &) = delete;

    /* Opens with an fopen mode; a file this call creates gets mode 0666 & ~mask. The
     * process umask is never changed, and creation never follows a symbolic link. */
    void Open(const std::string &path, const char *mode, mode_t mask);
    /* Closes the stream; throws the write error when buffered data cannot be written. */
    void Close();
    /* Up to n bytes; fewer only at end of file. */
    size_t Read(void *buffer, size_t n);
    /* One line without CR and LF (NUL bytes dropped); false at end of file with nothing read. */
    bool ReadLine(std::string &line);
    void Write(const void *buffer, size_t n);
    void WriteLine(const std::string &text);
    void WriteLine(const std::vector<std::string> *texts);

    static bool exists(const std::string &path);
    static bool remove(const std::string &path);

private:
    FILE *m_file = nullptr;
    std::string m_path;
};

struct sConfigValuePair {
    std::string key;
    std::string value;
};

/* A file of key/value lines with one separator character, read and written whole. */
class cSimpleConfig {
public:
    cSimpleConfig(char separator, const std::string &path) : m_separator(separator),
                                                             m_path(path) {}
    virtual ~cSimpleConfig() {}
    /* Removes every pair of that key and appends (key, value) at the end, so the file then
     * holds the key once, with this value. */
    virtual void set_value(const std::string &key, const std::string &value);
    /* The first pair's value and true; false with value untouched when there is none. */
    virtual bool get_value(const std::string &key, std::string &value);

    /* Replaces the pairs by the file's; false (pairs untouched) when it cannot be read or
     * holds more than limit bytes. */
    bool read_config(size_t limit = SIZE_MAX);
    /* Writes the pairs to a temporary file beside the file and renames it into place, so
     * the file is never seen half-written; an existing file's permission bits are kept.
     * False when that fails (the old file then stays as it was). */
    bool write_config();

    const std::vector<sConfigValuePair> &pairs() const { return m_pairs; }

private:
    char m_separator;
    std::string m_path;
    std::vector<sConfigValuePair> m_pairs;
};

/* Set one key of the state file and read one back; a state file of more than 1 MiB (it holds
 * a few short keys) counts as unreadable. Both hold one process-wide lock for the
 * whole call, and setRegValue an flock(2) on the lock file beside it (file + ".lock"), so
 * that updates from other processes are not lost; under that lock it also removes
 * temporary files that a killed writer left. setRegValue returns false when the key was
 * not stored: the file exists but cannot be read, or cannot be written (its directory
 * missing included); the file then stays as it was. Callers that answer the host turn
 * false into Exception "cannot write file <path>" (stateWriteFailed).
 * getRegValue leaves value untouched when the key (or the file) is missing. */
bool setRegValue(const std::string &key, const std::string &value);
bool getRegValue(const std::string &key, std::string &value);
/* The same on another file; the state file functions call these on KS_STATE_FILE. */
bool setRegValueIn(const std::string &file, const std::string &key, const std::string &value);

/* Takes an exclusive flock(2) on the lock file path (mode 0600, made when missing, never
 * through a link); with wait it blocks until the lock is free, without it fails at once
 * when another holds it. The descriptor holding the lock (closing it releases the lock),
 * or -1 with errno set (EWOULDBLOCK: held by another). */
int lockFileTake(const char *path, bool wait);
bool getRegValueIn(const std::string &file, const std::string &key, std::string &value);
/* The text of a state file that could not be written: "cannot write file " and its path. */
std::string stateWriteFailed();

/* Puts text under the name path (mode 0640): written and synced under a fresh name beside it
 * (path + ".tmp." and six characters, flock(2)-held while written), then renamed over it, so
 * that the old file stays whole until the new one is (a full disk leaves the old one), and a
 * symbolic or hard link at the name is replaced, never written through. Copies that a killed
 * writer left are removed first. False when the new file could not be put in place (nothing
 * else is left). Blocks on the file system only. */
bool replaceTextFile(const std::string &path, const std::string &text);

#endif
