/* Reading one local category database file: header text, keys, records. */
#include "urlrating/localdb/db_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <map>

namespace {

// Reads a category database file into UrlEntry values and converts records to and from their byte
// form. A DbFile is used in the order open, read_header, read_records, because both readers
// continue from the current position of one stream. The caller carries prev_version and the record
// vector from file to file, so a chain can be checked and gathered. Failures are 1 for a file that
// cannot be opened, 2 for malformed or short content and 3 for a wrong format word or version.
// Integers are assembled byte by byte as little-endian, whatever the host's order.
uint32_t load_le32(const unsigned char *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Needs four numbers; "1.2.3" fails and leaves out untouched, while text after the fourth number
// is ignored.
bool parse_version(const std::string &value, uint16_t out[4]) {
  unsigned short v[4];
  if (std::sscanf(value.c_str(), "%hu.%hu.%hu.%hu", &v[0], &v[1], &v[2], &v[3]) != 4)
    return false;
  for (int i = 0; i < 4; i++) out[i] = v[i];
  return true;
}

/* "Date": day.month.year or month/day/year, whichever separator comes first; a value
 * with neither is ignored. Returns false when the value does not parse. */
bool parse_date(const std::string &value, DbFileHeader *hdr) {
  size_t sep = value.find_first_of("./");
  if (sep == std::string::npos) return true;
  unsigned short a, b, year;
  bool dotted = value[sep] == '.';
  if (std::sscanf(value.c_str(), dotted ? "%hu.%hu.%hu" : "%hu/%hu/%hu", &a, &b, &year) != 3)
    return false;
  // "12.5.2009" and "5/12/2009" both give 12 May 2009.
  unsigned day = dotted ? a : b, month = dotted ? b : a;
  if (day < 1 || day > 31 || month < 1 || month > 12) return true;
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  tm.tm_mday = int(day);
  tm.tm_mon = int(month) - 1;
  tm.tm_year = int(year) - 1900;
  tm.tm_isdst = 0;
  // mktime works in local time, so the stored value is local midnight and depends on the time
  // zone. It also normalises days a month lacks: 31.2.2009 becomes 3 March. A result outside 32
  // bits leaves has_date unset without an error.
  time_t t = mktime(&tm);
  if (t == time_t(-1) || t < 0 || t > time_t(UINT32_MAX)) return true;
  hdr->has_date = true;
  hdr->date = uint32_t(t);
  return true;
}

std::string trim_blanks(const std::string &s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

// The first non-empty line is the title, even if it contains a colon. Later lines are split at
// their first colon, so values may contain more of them; lines without one are skipped. Keys must
// match exactly, as blanks before the colon are not trimmed, and a repeated key keeps its last
// value.
int db_file_parse_header(const std::string &text, DbFileHeader *hdr) {
  *hdr = DbFileHeader();
  std::map<std::string, std::string> keys;
  bool first = true;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = text.find_first_not_of("\r\n", pos);
    if (start == std::string::npos) break;
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Stays on the line break, which the next search skips; this handles LF, CRLF and empty lines
    // alike.
    pos = end;
    if (first) {
      first = false;
      hdr->has_title = true;
      hdr->title = line.substr(0, 127);
      continue;
    }
    size_t colon = line.find(':');
    if (colon != std::string::npos) keys[line.substr(0, colon)] = trim_blanks(line.substr(colon + 1));
  }

  auto it = keys.find("Date");
  if (it != keys.end() && !parse_date(it->second, hdr)) return 2;
  it = keys.find("Version");
  if (it != keys.end() && !parse_version(it->second, hdr->version)) return 2;
  it = keys.find("Required_Version");
  if (it != keys.end() && !parse_version(it->second, hdr->required)) return 2;
  it = keys.find("Next");
  if (it != keys.end()) hdr->next = it->second;
  it = keys.find("Compiler");
  if (it != keys.end()) {
    /* Whatever numbers were read stay; a short value is no error. */
    unsigned short v[4] = {0, 0, 0, 0};
    std::sscanf(it->second.c_str(), "%hu.%hu.%hu.%hu", &v[0], &v[1], &v[2], &v[3]);
    for (int i = 0; i < 4; i++) hdr->compiler[i] = v[i];
    hdr->has_compiler = true;
  }
  return 0;
}

// Layout: digest at 0, category at 16, port at 20, remove at 22, fixed at 23. Port 443 (0x01BB) is
// stored as BB 01. db_record_decode must mirror any change.
void db_record_encode(const UrlEntry &e, unsigned char out[DB_RECORD_SIZE]) {
  std::memcpy(out, e.digest, 16);
  for (int i = 0; i < 4; i++) out[16 + i] = (unsigned char)(e.category >> (8 * i));
  out[20] = (unsigned char)(e.port);
  out[21] = (unsigned char)(e.port >> 8);
  out[22] = e.remove;
  out[23] = e.fixed;
}

void db_record_decode(const unsigned char in[DB_RECORD_SIZE], UrlEntry *e) {
  std::memcpy(e->digest, in, 16);
  e->category = load_le32(in + 16);
  e->port = uint16_t(in[20] | in[21] << 8);
  e->remove = in[22];
  e->fixed = in[23];
}

DbFile::~DbFile() {
  if (f_) std::fclose(f_);
}

int DbFile::open(const std::string &path) {
  /* Non-blocking so that a FIFO in the chain cannot hold the open; only regular files
   * are read. */
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return 1;
  struct stat st;
  // Checks the opened descriptor rather than the path, so a file swapped in the meantime cannot
  // slip past the test.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return 1;
  }
  // From here the stream owns the descriptor, and the destructor closes both.
  f_ = fdopen(fd, "rb");
  if (!f_) {
    ::close(fd);
    return 1;
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  size_ = st.st_size;
  return 0;
}

// prev_version is input and output: it holds the version of the file before, and on success that
// of this file. On failure it stays unchanged.
int DbFile::read_header(uint16_t prev_version[4], DbFileHeader *hdr) {
  std::string text;
  for (;;) {
    // The unlocked read requires that no other thread uses this stream.
    int c = getc_unlocked(f_);
    if (c == EOF) return 2;
    if (c == DB_END_OF_HEADER) break;
    // Tested before appending, so a header of exactly DB_MAX_HEADER bytes passes if the end mark
    // follows.
    if (text.size() == DB_MAX_HEADER) return 2;
    text += char(c);
  }
  unsigned char word[4];
  if (std::fread(word, 1, 4, f_) != 4) return 2;
  if (load_le32(word) != DB_FORMAT_WORD) return 3;
  int rc = db_file_parse_header(text, hdr);
  if (rc != 0) return rc;

  static const uint16_t zero[4] = {0, 0, 0, 0};
  if (std::memcmp(hdr->required, zero, sizeof zero) != 0 &&
      std::memcmp(prev_version, zero, sizeof zero) != 0 &&
      std::memcmp(hdr->required, prev_version, sizeof zero) != 0)
    return 3;
  std::memcpy(prev_version, hdr->version, sizeof zero);
  return 0;
}

// Appends to out, so records of earlier files stay in front. If a later read fails, records
// already appended remain, and the caller must treat the vector as incomplete.
int DbFile::read_records(std::vector<UrlEntry> *out) {
  unsigned char word[4];
  if (std::fread(word, 1, 4, f_) != 4) return 2;
  // 64 bits wide so that multiplying a large count by the record size cannot wrap and pass the
  // size check.
  uint64_t count = load_le32(word);
  off_t at = ftello(f_);
  /* The records must fit in what is left of the file before any memory is taken. */
  if (at < 0 || at > size_ || count * DB_RECORD_SIZE > uint64_t(size_ - at)) return 2;
  size_t needed = out->size() + size_t(count);
  if (needed > out->capacity()) {
    /* Exact for one file; geometric along a long chain. */
    size_t grown = out->capacity() + out->capacity() / 2;
    // With a capacity of 1000, a need of 1001 reserves 1500, which avoids copying the vector again
    // for every small file. From an empty vector the reservation is exactly the count.
    out->reserve(needed > grown ? needed : grown);
  }
  const size_t chunk = 4096;
  std::vector<unsigned char> buf(DB_RECORD_SIZE * chunk);
  while (count > 0) {
    // 10000 records are read as 4096, 4096 and 1808. A file that shrank after open shows up as a
    // short read and gives 2.
    size_t n = count < chunk ? size_t(count) : chunk;
    if (std::fread(buf.data(), DB_RECORD_SIZE, n, f_) != n) return 2;
    for (size_t i = 0; i < n; i++) {
      UrlEntry e;
      db_record_decode(buf.data() + i * DB_RECORD_SIZE, &e);
      out->push_back(e);
    }
    count -= n;
  }
  return 0;
}
