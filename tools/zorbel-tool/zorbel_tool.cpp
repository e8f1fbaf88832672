/* zorbel-tool: builds local category database files from entry lines, prints URL keys,
 * and loads a chain to look URLs up or show its header information. */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "urlrating/localdb/db_file.h"
#include "urlrating/localdb/url_key.h"
#include "urlrating/localdb_api.h"

namespace {

const int EXIT_USAGE = 64;

const char USAGE[] =
    "usage: zorbel-tool build OUT [--title T] [--version A.B.C.D] [--required-version A.B.C.D]\n"
    "                         [--date D.M.Y|M/D/Y] [--next NAME] [--compiler A.B.C.D]\n"
    "                         [--header-file FILE]  < entry lines\n"
    "         entry line: URL CATEGORY [port=N] [fixed|prefix] [remove]\n"
    "       zorbel-tool key [--added] URL...\n"
    "       zorbel-tool check DIR URL...\n"
    "       zorbel-tool info DIR\n";

int usage() {
  std::fputs(USAGE, stderr);
  return EXIT_USAGE;
}

/* An unsigned number in C syntax that must fill the whole text and stay within max. */
bool parse_number(const std::string &text, unsigned long max, unsigned long *value) {
  // strtoul would skip leading blanks and accept a sign, turning "-1" into a huge value; requiring
  // a digit first refuses both.
  if (text.empty() || !(text[0] >= '0' && text[0] <= '9')) return false;
  char *end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success. Base 0 reads "0x1F" as 31 and
  // "010" as 8, while "08" stops at the 8 and is refused.
  errno = 0;
  *value = std::strtoul(text.c_str(), &end, 0);
  return errno == 0 && *end == '\0' && *value <= max;
}

std::string hex(const uint8_t *d, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

// Appends to out without clearing it, so the caller must pass an empty string to get the file
// alone.
bool read_file(const char *path, std::string *out) {
  FILE *f = std::fopen(path, "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  // fread returns 0 both at the end and on an error; only ferror tells them apart.
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

/* Parses one entry line into e. Returns an empty text or what is wrong. */
std::string parse_entry(const std::string &line, UrlEntry *e) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.size() < 2) return "expected URL CATEGORY [port=N] [fixed|prefix] [remove]";
  UrlKey key;
  if (!url_key_added(words[0].c_str(), &key)) return "the URL has no key: " + words[0];
  unsigned long v;
  if (!parse_number(words[1], 0xFFFFFFFFul, &v)) return "bad category: " + words[1];
  // Zeroes port and remove as well, so an option that is not on the line leaves its field 0.
  std::memset(e, 0, sizeof *e);
  url_key_digest(key.text.data(), key.text.size(), e->digest);
  e->category = uint32_t(v);
  // The key supplies the default. The words after the category are applied in order, so a later
  // "fixed" or "prefix" overrides it and the last one wins.
  e->fixed = key.fixed ? 1 : 0;
  for (size_t i = 2; i < words.size(); i++) {
    const std::string &w = words[i];
    // compare copes with words shorter than 5 characters. "port=0x1BB" gives 443, and a bare
    // "port=" is refused because parse_number rejects empty text.
    if (w.compare(0, 5, "port=") == 0) {
      if (!parse_number(w.substr(5), 0xFFFF, &v)) return "bad port: " + w;
      e->port = uint16_t(v);
    } else if (w == "fixed") {
      e->fixed = 1;
    } else if (w == "prefix") {
      e->fixed = 0;
    } else if (w == "remove") {
      e->remove = 1;
    } else {
      return "unknown word: " + w;
    }
  }
  return std::string();
}

/* Writes data to path through a temporary file in the same directory and a rename. */
bool write_atomically(const std::string &path, const std::string &data) {
  // The temporary file sits beside the target because rename cannot cross file systems. mkstemp
  // replaces the X characters in place, hence the writable, NUL-terminated copy.
  std::string tmp = path + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) {
    std::fprintf(stderr, "zorbel-tool: cannot create a file beside %s: %s\n", path.c_str(),
                 std::strerror(errno));
    return false;
  }
  // mkstemp creates the file with mode 0600; without this, other users could not read the finished
  // database.
  bool ok = fchmod(fd, 0644) == 0;
  for (size_t done = 0; ok && done < data.size();) {
    // write may take only part of the data, so the loop goes on from done. An interrupted call is
    // retried, and any other result that is not positive ends the loop as a failure.
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  ok = ok && fsync(fd) == 0;
  // close stands on the left of && so that the descriptor is released even after an earlier step
  // failed.
  ok = close(fd) == 0 && ok;
  ok = ok && rename(name.data(), path.c_str()) == 0;
  if (!ok) {
    // The message comes before unlink, which could change errno. Up to a successful rename, an
    // existing file at path is untouched.
    std::fprintf(stderr, "zorbel-tool: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    unlink(name.data());
  }
  return ok;
}

// Gathers the header from the options and the entries from standard input, builds the whole file
// in memory and writes it once at the end. A bad option or entry line therefore returns before any
// output file is touched.
int cmd_build(int argc, char **argv) {
  if (argc < 1) return usage();
  std::string out = argv[0];
  static const struct { const char *option, *key; } keys[] = {
      {"--version", "Version"}, {"--required-version", "Required_Version"},
      {"--date", "Date"},       {"--next", "Next"},
      {"--compiler", "Compiler"}};
  std::string title = "ZORBEL URL category database", lines, header_file;
  bool from_file = false;
  for (int i = 1; i < argc; i++) {
    std::string opt = argv[i];
    // Every option takes a value, so one standing last is a usage error.
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (opt == "--header-file") {
      from_file = true;
      header_file = value;
      continue;
    }
    /* A value must stay on its own header line. */
    if (value.find_first_of("\r\n\x1a") != std::string::npos) {
      std::fprintf(stderr, "zorbel-tool: %s: the value holds a line break or 0x1A\n", opt.c_str());
      return EXIT_USAGE;
    }
    if (opt == "--title") {
      title = value;
      continue;
    }
    const char *key = nullptr;
    for (const auto &k : keys)
      if (opt == k.option) key = k.key;
    if (!key) return usage();
    // Header lines keep the order of the options: "--next b.dat" adds "Next: b.dat" and CR LF. A
    // repeated option adds a second line.
    lines += std::string(key) + ": " + value + "\r\n";
  }
  std::string header = title + "\r\n" + lines;
  if (from_file) {
    // The file replaces the title and all header lines made from options; those options are still
    // checked above.
    header.clear();
    if (!read_file(header_file.c_str(), &header)) {
      std::fprintf(stderr, "zorbel-tool: cannot read %s: %s\n", header_file.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }

  std::vector<UrlEntry> entries;
  std::string line;
  // The number also counts skipped blank lines, so an error points at the real input line.
  for (unsigned long number = 1; std::getline(std::cin, line); number++) {
    // getline strips only the line feed, so input with CR LF endings leaves a CR here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    UrlEntry e;
    std::string error = parse_entry(line, &e);
    if (!error.empty()) {
      std::fprintf(stderr, "zorbel-tool: line %lu: %s\n", number, error.c_str());
      return 1;
    }
    entries.push_back(e);
  }
  // The count is stored in 32 bits; this must come before the cast below, which would cut a larger
  // one.
  if (entries.size() > 0xFFFFFFFFul) {
    std::fprintf(stderr, "zorbel-tool: too many entries\n");
    return 1;
  }

  std::string data = header;
  data += char(DB_END_OF_HEADER);
  const uint32_t words[2] = {DB_FORMAT_WORD, uint32_t(entries.size())};
  // Shifting writes the low byte first whatever the host's byte order: 258 becomes 02 01 00 00.
  for (uint32_t w : words)
    for (int i = 0; i < 4; i++) data += char((w >> (8 * i)) & 0xFF);
  data.reserve(data.size() + entries.size() * DB_RECORD_SIZE);
  // Records follow the order of the input lines; nothing here sorts them or merges duplicates.
  for (const UrlEntry &e : entries) {
    unsigned char rec[DB_RECORD_SIZE];
    db_record_encode(e, rec);
    data.append(reinterpret_cast<const char *>(rec), sizeof rec);
  }
  return write_atomically(out, data) ? 0 : 1;
}

int cmd_key(int argc, char **argv) {
  // The option counts only as the first argument; further on, the same text is taken as a URL.
  bool added = argc > 0 && std::strcmp(argv[0], "--added") == 0;
  if (added) {
    argc--;
    argv++;
  }
  if (argc < 1) return usage();
  for (int i = 0; i < argc; i++) {
    UrlKey key;
    // A URL without a key still prints a line, "-", so output line i belongs to URL i. The exit
    // status stays 0.
    if (!(added ? url_key_added(argv[i], &key) : url_key_lookup(argv[i], &key))) {
      std::puts("-");
      continue;
    }
    uint8_t d[16];
    url_key_digest(key.text.data(), key.text.size(), d);
    std::string line = key.text + " " + hex(d, 16);
    if (added) line += key.fixed ? " 1" : " 0";
    std::puts(line.c_str());
  }
  return 0;
}

/* The cause behind a load result, worded for the operator. */
const char *load_cause(int rc) {
  switch (rc) {
    case ZB_ERR_OPEN: return "a database file is missing or cannot be opened";
    case ZB_ERR_READ: return "a database file cannot be read, or its header or chain is malformed";
    case ZB_ERR_FORMAT: return "a database file has an unsupported format or version";
    case ZB_ERR_NOMEM: return "out of memory";
    default: return "failed";
  }
}

/* Loads the chain in dir; on failure reports the code, the directory and the cause and
 * returns the code. */
int load(const char *dir, UrlDatabase **db) {
  // The callers return on failure without zb_destroy and pass the code on as exit status. A shell
  // sees only its low 8 bits, so the message carries the full code.
  int rc = zb_create(db, dir);
  if (rc != ZB_OK)
    std::fprintf(stderr, "load failed: code %d (database %s: %s)\n", rc, dir, load_cause(rc));
  return rc;
}

int cmd_check(int argc, char **argv) {
  if (argc < 2) return usage();
  UrlDatabase *db = nullptr;
  int rc = load(argv[0], &db);
  if (rc != ZB_OK) return rc;
  for (int i = 1; i < argc; i++) {
    // Cleared for each URL, so a look-up that does not set it prints 0 instead of the previous
    // URL's word. The result code is printed, not turned into the exit status.
    uint32_t word = 0;
    int r = zb_check(db, argv[i], &word);
    std::printf("%d %lu\n", r, (unsigned long)word);
  }
  zb_destroy(&db);
  return 0;
}

int cmd_info(int argc, char **argv) {
  if (argc != 1) return usage();
  UrlDatabase *db = nullptr;
  int rc = load(argv[0], &db);
  if (rc != ZB_OK) return rc;
  UrlDatabaseInfo info;
  zb_get_info(db, &info);
  std::printf("Title: %s\n", info.title);
  std::printf("Version: %u.%u.%u.%u\n", info.version[0], info.version[1], info.version[2],
              info.version[3]);
  std::printf("Date: %lu\n", (unsigned long)info.date);
  std::printf("Entries: %lu\n", (unsigned long)info.entry_count);
  std::printf("Compiler: %u.%u.%u.%u\n", info.compiler[0], info.compiler[1], info.compiler[2],
              info.compiler[3]);
  zb_destroy(&db);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  // Each command gets only its own arguments: for "zorbel-tool key --added U", cmd_key sees argc 2
  // and argv[0] "--added".
  if (cmd == "build") return cmd_build(argc - 2, argv + 2);
  if (cmd == "key") return cmd_key(argc - 2, argv + 2);
  if (cmd == "check") return cmd_check(argc - 2, argv + 2);
  if (cmd == "info") return cmd_info(argc - 2, argv + 2);
  return usage();
}
