// URL keys of the local category database: split, normalisation, key texts, ports,
// fixed flags and MD5 digests. Expected digests were computed with md5sum.
#include <gtest/gtest.h>

#include <string>

#include "urlrating/localdb/md5.h"
#include "urlrating/localdb/url_key.h"

namespace {

std::string hex(const uint8_t *d) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; i++) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

std::string digest_of(const std::string &text) {
  uint8_t d[16];
  url_key_digest(text.data(), text.size(), d);
  return hex(d);
}

TEST(LocalDbKey, LookupKeysPortsAndDigests) {
  const struct {
    const char *url, *key;  // key nullptr: the URL has no key
    unsigned port;
    const char *md5;
  } cases[] = {
      {"HTTP://Host.Example.COM./A/B/", "host.example.com/A/B", 80,
       "fee4a17e6b83a83bf9184397cd743342"},
      {"host.example.com/A/B", "host.example.com/A/B", 80, "fee4a17e6b83a83bf9184397cd743342"},
      {"example", "example", 80, "1a79a4d60de6718e8e5b326e338ae533"},
      // Ports: C number syntax, kept modulo 65536, 0 becomes 80 whatever the scheme.
      {"host:0x1F90/", "host", 8080, "67b3dba8bc6778101892eb77249db32e"},
      {"host:65616/", "host", 80, "67b3dba8bc6778101892eb77249db32e"},
      {"host:010/", "host", 8, "67b3dba8bc6778101892eb77249db32e"},
      {"https://host:0/", "host", 80, "67b3dba8bc6778101892eb77249db32e"},
      {"https://host:/", "host", 80, "67b3dba8bc6778101892eb77249db32e"},
      {"https://host/", "host", 443, "67b3dba8bc6778101892eb77249db32e"},
      {"sftp://host", "host", 115, "67b3dba8bc6778101892eb77249db32e"},
      {"ftp://host/dir/", "host/dir", 21, "1284bcae778c50fdcf4e0c525eb92d62"},
      // Numeric hosts.
      {"0x7f.1", "127.0.0.1", 80, "f528764d624db129b32c21fbca0cb8d6"},
      {"3232235777", "192.168.1.1", 80, "66efff4c945d3c3b87fc271b47d456db"},
      {"1.2.3.256", "1.2.3.256", 80, "85c89940277b81d430ec17547f82690b"},
      {"host.123abc", "host.123abc", 80, "01259b418b6cbee52aefe331430c9b64"},
      // Queries: only appended after a path.
      {"host/?q=1", "host?q=1", 80, "4083a124a424319e5637020be341f503"},
      {"host?q=1", "host", 80, "67b3dba8bc6778101892eb77249db32e"},
      {"http://Sub.Host.Example/p/q/?x=1#f", "sub.host.example/p/q?x=1#f", 80,
       "c7b51634c3e3aa0dd77a2ccf1db5a772"},
      // User information: with a path the host follows the "@"; without one, an "@"
      // after the colon of user:password leaves the user name as the host.
      {"http://user:pw@host.example/x", "host.example/x", 80, "0353367925492b28d561aa75293d0727"},
      {"http://user:pw@host.example", "user", 80, "ee11cbb19052e40b07aac0ca060c23ee"},
      // Percent normalisation of the path.
      {"a/%41", "a/A", 80, "183f6331d503db595476b34273d8b731"},
      {"a/%2f", "a/%2F", 80, "d1456d712fb82e392e4391fe28e5185f"},
      {"a/%0a", "a/% A", 80, "1eec98cb760777bbfc32926be927296d"},
      {"a/%3F%zz%4", "a/%3F%zz%4", 80, "1dc9dfaca8c1d20dec6639f94d6b084c"},
      {"a/b+c%2f", "a/b c%2F", 80, "2581d8c9d45a109c9bc27d1e970e59e6"},
      {"a/b+c", "a/b+c", 80, "1a1da662925aed7e14e5284ac608803a"},  // no "%": untouched
      {"%41", "a", 80, "0cc175b9c0f1b6a831c399e269772661"},          // host: then lower case
      // A scheme other than the four is read as a host name.
      {"mailto:a@b.c", "mailto", 80, "f94434ff02b98218ae62d8241d8d2ab7"},
      // Texts that do not split are read again after "http://".
      {"http://", "http", 80, "80791b3ae7002cb88c246876d9faa8f8"},
      {"http://user@", "http//user@", 80, "88c21db9971b5204e2226b65994c4937"},
      {"", nullptr, 0, nullptr},
      {"@", nullptr, 0, nullptr},
      {"user@", nullptr, 0, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    UrlKey key;
    bool ok = url_key_lookup(c.url, &key);
    if (!c.key) {
      EXPECT_FALSE(ok);
      continue;
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(key.text, c.key);
    EXPECT_EQ(key.port, c.port);
    EXPECT_EQ(digest_of(key.text), c.md5);
  }
}

TEST(LocalDbKey, HostLengthLabelsAndQuery) {
  UrlKey key;
  ASSERT_TRUE(url_key_lookup("http://A.b.Example./x/y?z", &key));
  EXPECT_EQ(key.text, "a.b.example/x/y?z");
  EXPECT_EQ(key.host_len, 11u);
  EXPECT_EQ(key.labels, 3u);
  EXPECT_TRUE(key.has_query);
  ASSERT_TRUE(url_key_lookup("host/a#frag", &key));
  EXPECT_EQ(key.text, "host/a#frag");
  EXPECT_TRUE(key.has_query);
  ASSERT_TRUE(url_key_lookup("host/a", &key));
  EXPECT_FALSE(key.has_query);
}

TEST(LocalDbKey, AddedEntries) {
  const struct {
    const char *url, *key;
    bool fixed;
    unsigned port;
  } cases[] = {
      {"host/dir/", "host/dir", false, 80},
      {"host/dir", "host/dir", true, 80},
      {"host:8080/", "host", false, 8080},
      {"host", "host", true, 80},
      // Bytes from 0x80 are escaped and the escapes kept.
      {"host/\xc3\xa9", "host/%C3%A9", true, 80},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    UrlKey key;
    ASSERT_TRUE(url_key_added(c.url, &key));
    EXPECT_EQ(key.text, c.key);
    EXPECT_EQ(key.fixed, c.fixed);
    EXPECT_EQ(key.port, c.port);
  }
  UrlKey key;
  ASSERT_TRUE(url_key_added("host/\xc3\xa9", &key));
  EXPECT_EQ(digest_of(key.text), "bdfe1cd97efd12786e406b5ef363d0a1");
}

TEST(LocalDbKey, HostNormalisation) {
  const struct { const char *in, *out; } cases[] = {
      {"0x7f.1", "127.0.0.1"},  {"10.1.2", "10.1.0.2"},     {"1.2.3.4", "1.2.3.4"},
      {"1.16777215", "1.255.255.255"}, {"1.16777216", "1.16777216"},
      {"256.1", "256.1"},       {"4294967295", "255.255.255.255"},
      {"4294967296", "4294967296"}, {"1.2.3.4.5", "1.2.3.4.5"}, {"08", "08"},
      {"1..2", "1..2"},         {"Host.Example..", "host.example"},
      {"1.2.3.4.", "1.2.3.4"},  {"x.0x7f.1", "x.0x7f.1"},
  };
  for (const auto &c : cases) EXPECT_EQ(url_key_host_normalise(c.in), c.out) << c.in;
}

TEST(LocalDbKey, Md5Object) {
  const struct { std::string in; const char *md5; } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(55, 'x'), "04364420e25c512fd958a70738aa8f72"},
      {std::string(56, 'x'), "668a72d5ba17f08e62dabcafad6db14b"},
      {std::string(64, 'x'), "c1bb4f81d892b2d57947682aeb252456"},
  };
  for (const auto &c : cases) {
    uint8_t whole[16], pieces[16];
    Md5 md5;
    md5.update(c.in.data(), long(c.in.size())).final(whole);
    EXPECT_EQ(hex(whole), c.md5) << c.in.size();
    // The same object, reset by final(), fed in uneven pieces.
    for (size_t i = 0; i < c.in.size(); i += 7)
      md5.update(c.in.data() + i, long(std::min<size_t>(7, c.in.size() - i)));
    md5.update("ignored", 0).update("ignored", -1).final(pieces);
    EXPECT_EQ(hex(pieces), c.md5) << c.in.size();
  }
}

}  // namespace
