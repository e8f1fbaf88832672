/* Protobuf zero-copy streams over APR files for the cache file. */
#include "urlrating/cloud/apr_streams.h"

#include <google/protobuf/stubs/logging.h>
#include <unistd.h>

using google::protobuf::io::CopyingInputStream;

// Connects APR files to protobuf's zero-copy streams. The outer streams hand their calls to a
// protobuf adaptor, which keeps the buffer and calls the inner copying class for the real file
// access. The inner object owns the file and remembers its first read or write error, after which
// Read and Write refuse further work. An output stream should be ended with Close, since its
// destructor cannot report a failed write.
AprFileInputStream::CopyingAprFileInputStream::CopyingAprFileInputStream(apr_file_t *file)
    : m_file(file), m_error(file ? 0 : -1), m_no_more_seeking(false) {}

AprFileInputStream::CopyingAprFileInputStream::~CopyingAprFileInputStream() {
  if (m_file) apr_file_close(m_file);
}

int AprFileInputStream::CopyingAprFileInputStream::Read(void *buffer, int size) {
  GOOGLE_CHECK(m_file);
  if (m_error != 0) return -1;
  apr_size_t got = 0;
  // The end of the file can be reported together with a partial block, so got is returned for that
  // status too.
  apr_status_t st = apr_file_read_full(m_file, buffer, static_cast<apr_size_t>(size), &got);
  if (st == APR_SUCCESS || APR_STATUS_IS_EOF(st)) return static_cast<int>(got);
  m_error = st;
  return -1;
}

int AprFileInputStream::CopyingAprFileInputStream::Skip(int count) {
  GOOGLE_CHECK(m_file);
  if (!m_no_more_seeking) {
    apr_off_t off = count;
    if (apr_file_seek(m_file, APR_CUR, &off) == APR_SUCCESS) return count;
    m_no_more_seeking = true;
  }
  return CopyingInputStream::Skip(count);
}

AprFileInputStream::AprFileInputStream(apr_file_t *file)
    : m_copying(file), m_impl(&m_copying, -1) {}
AprFileInputStream::~AprFileInputStream() = default;
bool AprFileInputStream::Next(const void **data, int *size) { return m_impl.Next(data, size); }
void AprFileInputStream::BackUp(int count) { m_impl.BackUp(count); }
bool AprFileInputStream::Skip(int count) { return m_impl.Skip(count); }
int64_t AprFileInputStream::ByteCount() const { return m_impl.ByteCount(); }

AprFileOutputStream::CopyingAprFileOutputStream::CopyingAprFileOutputStream(apr_file_t *file)
    : m_file(file), m_error(file ? 0 : -1) {}

AprFileOutputStream::CopyingAprFileOutputStream::~CopyingAprFileOutputStream() {
  if (m_file) apr_file_close(m_file);
}

bool AprFileOutputStream::CopyingAprFileOutputStream::Write(const void *buffer, int size) {
  GOOGLE_CHECK(m_file);
  if (m_error != 0) return false;
  apr_size_t put = 0;
  apr_status_t st = apr_file_write_full(m_file, buffer, static_cast<apr_size_t>(size), &put);
  if (st == APR_SUCCESS && put == static_cast<apr_size_t>(size)) return true;
  // A short write without an error status is stored as -1, so that it also blocks later writes.
  m_error = st != APR_SUCCESS ? st : -1;
  return false;
}

bool AprFileOutputStream::CopyingAprFileOutputStream::Close() {
  if (!m_file) return false;
  bool ok = m_error == 0 && apr_file_sync(m_file) == APR_SUCCESS;
  // The close stands before the test of ok, so the file is closed even when the sync failed.
  ok = apr_file_close(m_file) == APR_SUCCESS && ok;
  m_file = nullptr;
  return ok;
}

AprFileOutputStream::AprFileOutputStream(apr_file_t *file)
    : m_copying(file), m_impl(&m_copying, -1) {}

// m_impl is destroyed before m_copying, in reverse order of declaration, so its last flush still
// finds the file open.
AprFileOutputStream::~AprFileOutputStream() = default;

bool AprFileOutputStream::Next(void **data, int *size) { return m_impl.Next(data, size); }
void AprFileOutputStream::BackUp(int count) { m_impl.BackUp(count); }
int64_t AprFileOutputStream::ByteCount() const { return m_impl.ByteCount(); }

bool AprFileOutputStream::Close() {
  // Buffered bytes have to reach the file before the inner Close syncs it and clears m_file.
  bool ok = m_impl.Flush();
  return m_copying.Close() && ok;
}
