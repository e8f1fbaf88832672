/* Text, path and file helpers of the plug-in. Failures throw Exception with code 0. */
#ifndef PLUGIN_KS_UTIL_H
#define PLUGIN_KS_UTIL_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

/* A file path, optionally followed by one blank and command-line options. The queries look
 * only at the path part (the text before the first blank). */
class cPathString {
public:
    cPathString() = default;
    cPathString(const std::string &text) : m_text(text) {}
    cPathString(const char *text) : m_text(text ? text : "") {}

    /* Appends one component with exactly one "/" before it; an empty one changes nothing. */
    cPathString &extend(const std::string &component);
    /* Appends one blank and the option. */
    cPathString &addOption(const std::string &option);
    /* Text after the last "." of the path part when it follows the last "/", else "". */
    std::string getExtension() const;
    /* The path part after its last "/" (the whole path part without one). */
    std::string getName() const;
    /* The path part before its last "/"; the whole text when the path part has none. */
    std::string getPath() const;
    /* stat() of the path part succeeds. */
    bool exists() const;

    const std::string &str() const { return m_text; }
    const char *c_str() const { return m_text.c_str(); }

private:
    std::string pathPart() const;
    std::string m_text;
};

/* A stable NUL-terminated copy of a text: inline for up to 127 characters, else an owned
 * heap buffer of exactly length + 1 bytes. A null text gives a null pointer. */
class CKSA2A {
public:
    explicit CKSA2A(const char *text) { Init(text); }
    ~CKSA2A();
    CKSA2A(const CKSA2A &) = delete;
    CKSA2A &operator=(const CKSA2A &) = delete;

    void Init(const char *text);
    operator char *() const { return m_text; }

private:
    char *m_text = nullptr;
    char m_inline[128];
};

/* Decimal text of n ("%d"). */
std::string Num2Str(int n);
/* atoi of the text. */
int Str2Num(const std::string &text);
/* Appends the pieces between separators to tokens (not cleared); empty pieces count except
 * a trailing one. Returns tokens.size() afterwards. */
int Split(const std::string &text, char separator, std::vector<std::string> &tokens);
/* Copy without leading and trailing white space. */
std::string trim(const std::string &text);
/* Copy with every ASCII letter in lower case. */
std::string lowerCase(std::string text);
/* Appends the tokens of text separated by any delimiter character. skipEmpty drops empty
 * tokens; honourQuotes keeps delimiters inside double quotes and strips the quotes of a
 * quoted token that a delimiter follows. */
void StringTokenizer(std::vector<std::string> &out, const std::string &text,
                     const std::string &delimiters, bool honourQuotes, bool skipEmpty);
/* Creates every directory along an absolute path (mode 0700); existing ones are fine.
 * Throws "cannot create directory <path>". */
void CreateDir(const std::string &path);
/* Copies source to target (created or truncated, never through a symbolic link), giving the
 * target the source's permission bits. Throws "cannot open file <source>"; a failed copy
 * removes the target unless it could not be opened. Leaves the process umask alone. */
void CopyFile(const std::string &source, const std::string &target);
/* Look a user or group up by name, else by a decimal number; 0 and the id, or -1. */
int get_uid(const std::string &name, uid_t &uid);
int get_gid(const std::string &name, gid_t &gid);

/* Opens path for reading with flags (O_RDONLY and more) only when it is a regular file,
 * never waiting for a pipe's writer; st gets its status. The descriptor (blocking), or -1
 * with errno (EINVAL for a pipe, device or directory). */
int ks_open_regular(const std::string &path, int flags, struct stat *st);

/* Opens path with an fopen-style mode ("r", "w", "a", with "+" and "b") without touching the
 * process umask: a file this call creates gets mode 0666 & ~mask set on its descriptor, and
 * creation never follows a symbolic link. Mode "r" opens regular files only (errno EINVAL
 * for a pipe, device or directory), never waiting for a pipe's writer. Returns the stream,
 * or null with errno set. */
FILE *ks_fopen(const std::string &path, const char *mode, mode_t mask);

#endif
