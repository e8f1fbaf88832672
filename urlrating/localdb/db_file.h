/* One file of the local category database: text header, format word and 24-byte
 * little-endian records. */
#ifndef URLRATING_LOCALDB_DB_FILE_H
#define URLRATING_LOCALDB_DB_FILE_H

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

/* One rating in memory: the fields of a file record in native byte order. */
struct UrlEntry {
  uint8_t digest[16];  /* MD5 of the entry's URL key */
  uint32_t category;
  uint16_t port;       /* 0: every port */
  uint8_t remove;      /* non-zero: a deletion record */
  uint8_t fixed;       /* non-zero: rates only its exact key */
};
static_assert(sizeof(UrlEntry) == 24, "UrlEntry has the size of a file record");

const size_t DB_RECORD_SIZE = 24;
const size_t DB_MAX_HEADER = 65536;
const uint32_t DB_FORMAT_WORD = 4;
const unsigned char DB_END_OF_HEADER = 0x1A;

/* What one file's header says. */
struct DbFileHeader {
  bool has_title = false;
  std::string title;             /* at most 127 characters */
  uint16_t version[4] = {0, 0, 0, 0};
  uint16_t required[4] = {0, 0, 0, 0};
  bool has_date = false;         /* "Date" given and denoting a day */
  uint32_t date = 0;             /* local midnight, seconds since the epoch */
  bool has_compiler = false;
  uint16_t compiler[4] = {0, 0, 0, 0};
  std::string next;              /* "Next"; empty ends the chain */
};

/* Parses header text (the bytes before 0x1A). Returns 0, or 2 when "Date", "Version"
 * or "Required_Version" does not parse. */
int db_file_parse_header(const std::string &text, DbFileHeader *hdr);

/* Encodes and decodes one record. */
void db_record_encode(const UrlEntry &e, unsigned char out[DB_RECORD_SIZE]);
void db_record_decode(const unsigned char in[DB_RECORD_SIZE], UrlEntry *e);

/* One open database file, read front to back: open, read_header, read_records. */
class DbFile {
 public:
  DbFile() = default;
  DbFile(const DbFile &) = delete;
  DbFile &operator=(const DbFile &) = delete;
  ~DbFile();

  /* Opens a regular file for reading: 0, or 1 when it cannot be opened or is no
   * regular file (a FIFO or device would block or never end). */
  int open(const std::string &path);
  dev_t device() const { return dev_; }
  ino_t inode() const { return ino_; }

  /* Reads the header and the format word and applies the version rule against
   * prev_version, which then becomes this file's version. 0, 2 or 3. */
  int read_header(uint16_t prev_version[4], DbFileHeader *hdr);

  /* Reads the record count and appends the records to out. 0, or 2 when the records
   * do not fit in the rest of the file or cannot be read. Throws std::bad_alloc. */
  int read_records(std::vector<UrlEntry> *out);

 private:
  FILE *f_ = nullptr;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t size_ = 0;
};

#endif
