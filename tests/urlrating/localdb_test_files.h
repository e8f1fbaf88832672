// Writes local category database files for the tests: header text, 0x1A, format word,
// record count and the entries' records.
#ifndef TESTS_URLRATING_LOCALDB_TEST_FILES_H
#define TESTS_URLRATING_LOCALDB_TEST_FILES_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "urlrating/localdb/db_file.h"
#include "urlrating/localdb/url_key.h"

// An entry for url as a database compiler writes it: added-entry key and fixed flag.
inline UrlEntry localdb_entry(const char *url, uint32_t category, uint16_t port = 0) {
  UrlEntry e;
  std::memset(&e, 0, sizeof e);
  UrlKey key;
  if (!url_key_added(url, &key)) std::abort();
  url_key_digest(key.text.data(), key.text.size(), e.digest);
  e.category = category;
  e.port = port;
  e.fixed = key.fixed;
  return e;
}

inline void localdb_write_file(const std::string &path, const std::string &header,
                               const std::vector<UrlEntry> &entries) {
  std::string data = header + char(DB_END_OF_HEADER);
  uint32_t words[2] = {DB_FORMAT_WORD, uint32_t(entries.size())};
  for (uint32_t w : words)
    for (int i = 0; i < 4; i++) data += char(w >> (8 * i));
  for (const UrlEntry &e : entries) {
    unsigned char rec[DB_RECORD_SIZE];
    db_record_encode(e, rec);
    data.append(reinterpret_cast<const char *>(rec), sizeof rec);
  }
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0)
    std::abort();
}

// A temporary directory removed with its files at the end of the scope.
struct LocalDbDir {
  LocalDbDir() {
    char tmpl[] = "/tmp/localdb_test_XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    path = tmpl;
  }
  ~LocalDbDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string file(const char *name) const { return path + "/" + name; }
  std::string path;
};

#endif
