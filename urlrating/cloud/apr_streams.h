/* Zero-copy protobuf streams over an open APR file, in blocks of 8192 bytes. The
 * streams take the file over and close it when destroyed. */
#ifndef URLRATING_CLOUD_APR_STREAMS_H
#define URLRATING_CLOUD_APR_STREAMS_H

#include <apr_file_io.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

class AprFileInputStream : public google::protobuf::io::ZeroCopyInputStream {
 public:
  explicit AprFileInputStream(apr_file_t *file);
  ~AprFileInputStream() override;
  bool Next(const void **data, int *size) override;
  void BackUp(int count) override;
  bool Skip(int count) override;
  int64_t ByteCount() const override;

  class CopyingAprFileInputStream : public google::protobuf::io::CopyingInputStream {
   public:
    explicit CopyingAprFileInputStream(apr_file_t *file);
    ~CopyingAprFileInputStream() override;
    /* Bytes read, 0 at the end of the file, -1 after a read error (and ever after). */
    int Read(void *buffer, int size) override;
    /* Seeks forward while seeking works; afterwards reads and discards. */
    int Skip(int count) override;
    apr_status_t error() const { return m_error; }

   private:
    apr_file_t *m_file;
    apr_status_t m_error;
    bool m_no_more_seeking;
  };

 private:
  CopyingAprFileInputStream m_copying;
  google::protobuf::io::CopyingInputStreamAdaptor m_impl;
};

class AprFileOutputStream : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  explicit AprFileOutputStream(apr_file_t *file);
  ~AprFileOutputStream() override;
  bool Next(void **data, int *size) override;
  void BackUp(int count) override;
  int64_t ByteCount() const override;
  /* Writes the buffered rest, syncs and closes the file; false when any write, the
   * sync or the close failed. The destructor closes without checking when this was
   * not called. */
  bool Close();

  class CopyingAprFileOutputStream : public google::protobuf::io::CopyingOutputStream {
   public:
    explicit CopyingAprFileOutputStream(apr_file_t *file);
    ~CopyingAprFileOutputStream() override;
    /* True when all size bytes were written; false after any failed write. */
    bool Write(const void *buffer, int size) override;
    bool Close();
    apr_status_t error() const { return m_error; }

   private:
    apr_file_t *m_file;
    apr_status_t m_error;
  };

 private:
  CopyingAprFileOutputStream m_copying;
  google::protobuf::io::CopyingOutputStreamAdaptor m_impl;
};

#endif
