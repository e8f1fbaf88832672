// Cache file: exact bytes written, what a load accepts and refuses, the replacement of
// the old file, and the APR file streams under the protobuf coded streams.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/urlrating/cloud_test_util.h"
#include <apr_portable.h>

#include "urlrating/cloud/apr_streams.h"
#include "urlrating/cloud/cache.pb.h"

namespace {

// Checks how the pattern list and the gray list are saved to one file and loaded back, down to
// single bytes, and which damaged or odd files a load refuses. The fixture gives its tests a fresh
// directory under /tmp; they save the global lists vynq_wb_list and vynq_gray_list there, inspect
// the bytes directly or through the vynq::Cache message, and load them again. A load empties the
// lists once it has opened the file, so what is found afterwards came from that file. The stream
// tests near the end drive the APR adapters without the cache.
std::string read_all(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_all(const std::string &path, const std::string &data) {
  // Truncates, so that a shorter case written to the same path does not keep the tail of a longer
  // one.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// 0x0a is the tag of field 1 with a length, 8 is that length, and 2 + 8 gives the 10 bytes. The
// literal is split because a hex escape swallows the hex digits after it: "\x08DEADBEEF" would be
// read as one escape.
const std::string kMarker("\x0a\x08" "DEADBEEF", 10);

class CacheFileTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    // An array and not a pointer to a literal, since mkdtemp writes the final name over the X
    // characters.
    char tmpl[] = "/tmp/vynq_cachefile_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/urlcheck.dat";
  }
  void TearDown() override {
    // FailedSaveKeepsTheOldFile takes away write permission, and without it rm could not remove
    // the files inside.
    chmod(dir_.c_str(), 0700);
    ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
    CloudTest::TearDown();
  }
  uint32_t gray_count() {
    VynqCacheStats s;
    vynq_cache_stats(vynq_gray_list, &s);
    return s.count;
  }
  // Returns -1 for a key that is absent or expired, so one call checks both presence and flag.
  int gray_flag(const char *key) {
    VynqGrayRecord r;
    return vynq_gray_getz(vynq_gray_list, key, &r) == 0 ? r.flag : -1;
  }
  std::string dir_, path_;
};

TEST_F(CacheFileTest, EmptyListsWriteMarkerAndVersionOnly) {
  ASSERT_EQ(vynq_cache_save(path_.c_str()), 0);
  // 0x2a is field 5 with a length of 2, holding field 1 as the varint 0. The explicit length 4 is
  // needed because the last byte is zero. An empty gray list leaves no bytes at all.
  EXPECT_EQ(read_all(path_), kMarker + std::string("\x2a\x02\x08\x00", 4));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(vynq_cache_load(path_.c_str()), 0);
  EXPECT_EQ(vynq_wb_list->version, 0u);
  EXPECT_EQ(vynq_wb_list->count, 0u);

  vynq_pattern_list_destroy(&vynq_wb_list);  // no pattern list: only the marker
  ASSERT_EQ(vynq_cache_save(path_.c_str()), 0);
  EXPECT_EQ(read_all(path_), kMarker);
}

TEST_F(CacheFileTest, EntriesAndPatternsRoundTrip) {
  vynq_wb_list->version = 0x80000001u;  // stored as a negative int32, read back unchanged
  ASSERT_EQ(vynq_pattern_list_addz(vynq_wb_list, "https://u:p@b.example:8080/x/*", 1), 0);
  ASSERT_EQ(vynq_pattern_list_addz(vynq_wb_list, "w.example", 0), 0);
  ASSERT_EQ(vynq_gray_putz(vynq_gray_list, "http://a.example/", VYNQ_KIND_URL, -1, 0), 0);
  // Gives the two entries different times, so that the order by age can be checked in the file.
  g_test_now += 1;
  ASSERT_EQ(vynq_gray_putz(vynq_gray_list, "a.example", VYNQ_KIND_HOST, 0, VYNQ_FLAG_KNOWN), 0);
  ASSERT_EQ(vynq_cache_save(path_.c_str()), 0);

  vynq::Cache msg;
  ASSERT_TRUE(msg.ParseFromString(read_all(path_)));
  ASSERT_EQ(msg.gray_list().url_info_size(), 2);
  EXPECT_EQ(msg.gray_list().url_info(0).url(), "http://a.example/");  // oldest first
  EXPECT_EQ(msg.gray_list().url_info(0).category(), -1);
  EXPECT_EQ(msg.gray_list().url_info(1).time(), 1700000001u);
  EXPECT_FALSE(msg.wb_list().pattern_info(1).has_user());
  // The pattern names no port, yet the field is written with 0, while the missing user is left
  // out.
  EXPECT_EQ(msg.wb_list().pattern_info(1).port(), 0);
  EXPECT_TRUE(msg.wb_list().pattern_info(1).has_port());
  // -1 as int32 is a ten-byte varint: tag 0x18, then FF x9, 01.
  EXPECT_NE(read_all(path_).find(std::string("\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11)),
            std::string::npos);

  // With both lists emptied first, the entries checked below can come from the file alone.
  vynq_cache_clear(vynq_gray_list);
  vynq_pattern_list_clear(vynq_wb_list);
  ASSERT_EQ(vynq_cache_load(path_.c_str()), 0);
  EXPECT_EQ(vynq_wb_list->version, 0x80000001u);
  ASSERT_EQ(vynq_wb_list->count, 2u);
  const VynqUrl *p = vynq_wb_list->head->next;
  EXPECT_EQ(p->kind, 1);
  EXPECT_STREQ(p->scheme, "https");
  EXPECT_STREQ(p->password, "p");
  EXPECT_STREQ(p->host, "b.example");
  EXPECT_EQ(p->port, 8080);
  EXPECT_STREQ(p->path, "x/*");
  // "w.example" has no path, and it comes back as null, not as an empty string.
  EXPECT_EQ(p->next->path, nullptr);
  VynqGrayRecord r;
  ASSERT_EQ(vynq_gray_getz(vynq_gray_list, "a.example", &r), 0);
  EXPECT_EQ(r.kind, VYNQ_KIND_HOST);
  EXPECT_EQ(r.flag, VYNQ_FLAG_KNOWN);
  EXPECT_EQ(r.time, 1700000001u);
  ASSERT_EQ(vynq_gray_getz(vynq_gray_list, "http://a.example/", &r), 0);
  EXPECT_EQ(r.category, -1);
}

TEST_F(CacheFileTest, AgeContinuesAndExpiredEntriesAreNotSaved) {
  ASSERT_EQ(vynq_gray_putz(vynq_gray_list, "old", VYNQ_KIND_URL, 1, 3), 0);
  g_test_now += 1000;
  ASSERT_EQ(vynq_gray_putz(vynq_gray_list, "new", VYNQ_KIND_URL, 1, 3), 0);
  g_test_now += 801;  // "old" is 1801 seconds old now
  // "new" is 801 seconds old at this point. The load keeps its stamp and does not restart its
  // life: 801 + 999 = 1800 is still valid, and one second later it is gone.
  ASSERT_EQ(vynq_cache_save(path_.c_str()), 0);
  ASSERT_EQ(vynq_cache_load(path_.c_str()), 0);
  EXPECT_EQ(gray_count(), 1u);
  EXPECT_EQ(gray_flag("new"), 3);
  g_test_now += 999;  // 1800 seconds old: still valid
  EXPECT_EQ(gray_flag("new"), 3);
  g_test_now += 1;
  EXPECT_EQ(gray_flag("new"), -1);
}

// A key the service sent starting with a zero byte is empty as the file keeps it: the
// entry is left out, so that the entries after it are still restored.
TEST_F(CacheFileTest, KeyEmptyUpToItsZeroByteIsNotSaved) {
  // "\0x" is a zero byte and the letter x, so the length 2 must be passed; the variant taking a C
  // string would see an empty key.
  ASSERT_EQ(vynq_gray_put(vynq_gray_list, "\0x", 2, VYNQ_KIND_EXTRA, 5, VYNQ_FLAG_BLACK), 0);
  ASSERT_EQ(vynq_gray_putz(vynq_gray_list, "after", VYNQ_KIND_URL, 1, VYNQ_FLAG_BLACK), 0);
  ASSERT_EQ(vynq_cache_save(path_.c_str()), 0);
  vynq::Cache msg;
  ASSERT_TRUE(msg.ParseFromString(read_all(path_)));
  ASSERT_EQ(msg.gray_list().url_info_size(), 1);
  EXPECT_EQ(msg.gray_list().url_info(0).url(), "after");
  ASSERT_EQ(vynq_cache_load(path_.c_str()), 0);
  EXPECT_EQ(gray_count(), 1u);
  EXPECT_EQ(gray_flag("after"), VYNQ_FLAG_BLACK);
}

TEST_F(CacheFileTest, RefusedFiles) {
  vynq::Cache good;
  good.set_magic("DEADBEEF");
  vynq::UrlInfo *ui = good.mutable_gray_list()->add_url_info();
  ui->set_kind(0);
  ui->set_flag(3);
  ui->set_time(static_cast<uint32_t>(g_test_now));
  ui->set_url("http://x.example/");
  const std::string bytes = good.SerializeAsString();
  vynq::Cache other = good;
  // Differs from the accepted marker in its last letter.
  other.set_magic("DEADBEEE");
  // Without its last 3 bytes the file ends before the length given for the gray list is reached.
  // Five bytes keep the marker's length of 8 but just three of its letters. Four 0xff bytes are a
  // varint that does not end.
  const struct {
    const char *what;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"other marker", other.SerializeAsString()},
      {"cut inside a record", bytes.substr(0, bytes.size() - 3)},
      {"cut inside the marker", bytes.substr(0, 5)},
      {"garbage", "\xff\xff\xff\xff"},
  };
  for (const auto &c : cases) {
    // Added again in each round, because the load before it emptied the list.
    ASSERT_EQ(vynq_gray_putz(vynq_gray_list, "kept", 0, 1, 3), 0);
    write_all(path_, c.data);
    EXPECT_EQ(vynq_cache_load(path_.c_str()), -8) << c.what;
    EXPECT_EQ(gray_count(), 0u) << c.what;  // the lists were emptied before the parse
  }
  ASSERT_EQ(vynq_gray_putz(vynq_gray_list, "kept", 0, 1, 3), 0);
  // Opening fails before the lists are emptied, unlike the cases above.
  EXPECT_EQ(vynq_cache_load((dir_ + "/missing").c_str()), -8);
  EXPECT_EQ(gray_count(), 1u);  // a missing file leaves the lists as they are
  EXPECT_EQ(vynq_cache_load(nullptr), -2);
  EXPECT_EQ(vynq_cache_save(nullptr), -2);
}

TEST_F(CacheFileTest, AcceptedOddFiles) {
  // Cut exactly between two top-level fields: the marker alone is a whole file.
  write_all(path_, kMarker);
  EXPECT_EQ(vynq_cache_load(path_.c_str()), 0);

  vynq::Cache msg;
  msg.set_magic("DEADBEEF");
  // The two crc lists are filled in to show that their presence does not make the load fail.
  msg.mutable_crc_gray_list()->add_crc_info()->set_crc("abc");
  msg.mutable_crc_wb_list()->add_crc_info()->set_word0(5);
  for (const char *url : {"http://one/", "http://one/", "http://two/"}) {
    vynq::UrlInfo *ui = msg.mutable_gray_list()->add_url_info();
    ui->set_url(url);
    ui->set_flag(url[7] == 'o' && msg.gray_list().url_info_size() == 1 ? 3 : 1);
    ui->set_time(static_cast<uint32_t>(g_test_now));
  }
  msg.mutable_gray_list()->add_url_info()->set_flag(2);  // no url: stops the load
  msg.mutable_gray_list()->add_url_info()->set_url("http://never/");
  write_all(path_, msg.SerializeAsString());
  // The record without a url gives -1, not the -8 of an unreadable file, and the entries restored
  // before it stay.
  EXPECT_EQ(vynq_cache_load(path_.c_str()), -1);
  EXPECT_EQ(gray_count(), 2u);
  EXPECT_EQ(gray_flag("http://one/"), 3);  // the first record of a repeated key
  EXPECT_EQ(gray_flag("http://two/"), 1);
  EXPECT_EQ(gray_flag("http://never/"), -1);
}

TEST_F(CacheFileTest, FailedSaveKeepsTheOldFile) {
  ASSERT_EQ(vynq_cache_save(path_.c_str()), 0);
  const std::string before = read_all(path_);
  // Makes the lists differ from the saved file, so that an unchanged file proves that the failed
  // save did not touch it.
  ASSERT_EQ(vynq_gray_putz(vynq_gray_list, "http://new/", 0, 1, 3), 0);
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  // The save writes a temporary file beside the old one, which a directory without write
  // permission does not let it create.
  ASSERT_EQ(chmod(dir_.c_str(), 0500), 0);
  EXPECT_EQ(vynq_cache_save(path_.c_str()), -8);
  EXPECT_EQ(read_all(path_), before);
}

// A save killed before its rename leaves ".urlcheck.dat.XXXXXX": the next load removes such
// files, but never one that a save under way holds locked, nor other names.
TEST_F(CacheFileTest, LoadRemovesTemporaryFilesOfKilledSaves) {
  ASSERT_EQ(vynq_gray_putz(vynq_gray_list, "http://old/", 0, 1, 3), 0);
  ASSERT_EQ(vynq_cache_save(path_.c_str()), 0);
  // A name to be removed is a dot, the cache file's own name, a dot and six characters: "short"
  // has five, one name lacks the leading dot and one belongs to another file.
  const struct {
    const char *name;
    bool locked, removed;
  } cases[] = {{".urlcheck.dat.a1B2c3", false, true},
               {".urlcheck.dat.zzzzzz", false, true},
               {".urlcheck.dat.Q9q9Q9", true, false},
               {".urlcheck.dat.short", false, false},
               {"urlcheck.dat.a1B2c3", false, false},
               {".other.dat.a1B2c3", false, false}};
  // A flock lasts as long as its open file, so the descriptors stay open until the load has run
  // and been checked.
  std::vector<int> held;
  for (const auto &c : cases) {
    // A half-written cache holding another entry, as a killed save leaves it.
    write_all(dir_ + "/" + c.name, kMarker + "\x32");
    if (!c.locked) continue;
    int fd = open((dir_ + "/" + c.name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    held.push_back(fd);
  }
  ASSERT_EQ(vynq_cache_load(path_.c_str()), 0);
  EXPECT_EQ(gray_count(), 1u);
  EXPECT_EQ(gray_flag("http://old/"), 3);
  for (const auto &c : cases)
    EXPECT_EQ(access((dir_ + "/" + c.name).c_str(), F_OK) != 0, c.removed) << c.name;
  for (int fd : held) close(fd);
}

TEST_F(CacheFileTest, SaveIntoAMissingDirectoryFails) {
  EXPECT_EQ(vynq_cache_save((dir_ + "/no/such/urlcheck.dat").c_str()), -8);
}

TEST_F(CacheFileTest, LargeCacheIsWrittenWhole) {
  // The 500 keys take 41 to 43 bytes and their records 16, some 29000 bytes together, so the
  // budget is raised well above that.
  ASSERT_EQ(vynq_set_gray_list_budget(1 << 20), 0);
  for (int i = 0; i < 500; i++) {
    std::string key = "http://host" + std::to_string(i) + ".example/" + std::string(20, 'p');
    ASSERT_EQ(vynq_gray_putz(vynq_gray_list, key.c_str(), 0, i, 3), 0);
  }
  ASSERT_EQ(vynq_cache_save(path_.c_str()), 0);
  const std::string data = read_all(path_);
  // More than three blocks of 8192 bytes, so the file cannot be the result of a single block.
  EXPECT_GT(data.size(), 3 * 8192u);
  vynq::Cache msg;
  ASSERT_TRUE(msg.ParseFromString(data));
  EXPECT_EQ(msg.gray_list().url_info_size(), 500);
  ASSERT_EQ(vynq_cache_load(path_.c_str()), 0);
  EXPECT_EQ(gray_count(), 500u);
}

// The file belongs to the pool, which must therefore outlive the stream using it; the callers end
// their streams in inner blocks first.
apr_file_t *open_file(apr_pool_t *pool, const std::string &path, apr_int32_t flags) {
  apr_file_t *f = nullptr;
  EXPECT_EQ(apr_file_open(&f, path.c_str(), flags, APR_FPROT_OS_DEFAULT, pool), APR_SUCCESS);
  return f;
}

TEST_F(CacheFileTest, InputStreamBlocksAndSkips) {
  // Exactly two blocks of 8192, so the end of the data falls on a block boundary.
  write_all(path_, std::string(16384, 'z'));
  apr_pool_t *pool = vynq_pool_create(vynq_url_global_pool);
  {
    AprFileInputStream::CopyingAprFileInputStream in(open_file(pool, path_, APR_FOPEN_READ));
    char buf[8192];
    EXPECT_EQ(in.Read(buf, sizeof buf), 8192);
    EXPECT_EQ(in.Read(buf, sizeof buf), 8192);
    EXPECT_EQ(in.Read(buf, sizeof buf), 0);  // a multiple of 8192 ends with 0
  }
  {
    AprFileInputStream::CopyingAprFileInputStream in(open_file(pool, path_, APR_FOPEN_READ));
    EXPECT_EQ(in.Skip(20000), 20000);  // seeking past the end reports the full count
    char buf[16];
    EXPECT_EQ(in.Read(buf, sizeof buf), 0);
  }
  {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "0123456789", 10), 10);
    // With the write end closed the reader meets the end of the data instead of waiting for more.
    close(fds[1]);
    apr_file_t *f = nullptr;
    apr_os_file_t fd = fds[0];
    ASSERT_EQ(apr_os_pipe_put(&f, &fd, pool), APR_SUCCESS);
    AprFileInputStream::CopyingAprFileInputStream in(f);
    EXPECT_EQ(in.Skip(4), 4);  // a pipe cannot seek: read and discarded
    char buf[16];
    EXPECT_EQ(in.Read(buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "456");
    // Of ten bytes four were skipped and three read, which leaves "789".
    EXPECT_EQ(in.Skip(10), 3);  // fewer than asked: the data ends
  }
  apr_pool_destroy(pool);
}

TEST_F(CacheFileTest, OutputStreamReportsFailedWrites) {
  apr_pool_t *pool = vynq_pool_create(vynq_url_global_pool);
  {
    // Writes to /dev/full fail with "no space left", and 20000 bytes are more than two blocks.
    AprFileOutputStream out(open_file(pool, "/dev/full", APR_FOPEN_WRITE));
    bool had_error;
    {
      google::protobuf::io::CodedOutputStream coded(&out);
      coded.WriteString(std::string(20000, 'q'));
      // Asked while the coded stream still exists. Its destructor hands unused buffer space back
      // to the file stream, so it must also have run before Close.
      had_error = coded.HadError();
    }
    // The failure may show while writing or at the closing flush; the test asks that at least one
    // of the two reports it.
    EXPECT_FALSE(out.Close() && !had_error);
  }
  {
    AprFileOutputStream out(open_file(pool, path_, APR_FOPEN_WRITE | APR_FOPEN_CREATE));
    {
      google::protobuf::io::CodedOutputStream coded(&out);
      coded.WriteString(std::string(8192, 'a'));
    }
    // One exact block may still sit in the buffer, so Close has to write it and report success
    // before the file is compared.
    EXPECT_TRUE(out.Close());
  }
  EXPECT_EQ(read_all(path_), std::string(8192, 'a'));
  apr_pool_destroy(pool);
}

}  // namespace
