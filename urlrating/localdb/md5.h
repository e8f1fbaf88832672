/* MD5 digests (RFC 1321) of database URL keys. */
#ifndef URLRATING_LOCALDB_MD5_H
#define URLRATING_LOCALDB_MD5_H

#include <cstddef>
#include <cstdint>

/* One MD5 computation. A new object, and one after final(), is in the initial state.
 * update() with a length below 1 adds nothing; both calls return the object so that
 * they chain: Md5().update(key, n).final(digest). */
class Md5 {
 public:
  Md5() { reset(); }
  Md5 &update(const void *data, long len);
  /* Writes the 16-byte digest and returns the object to its initial state. */
  Md5 &final(uint8_t digest[16]);

 private:
  void reset();
  void transform(const uint8_t block[64]);

  uint32_t count_[2];  /* bits digested, low word first */
  uint32_t state_[4];
  uint8_t buffer_[64];
};

#endif
