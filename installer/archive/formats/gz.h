/* GZ archives (type 3): a gzip file as an archive of one member, and the gzip stream
 * reader that inflates it through the file-operations layer with zlib. */
#ifndef INSTALLER_ARCHIVE_FORMATS_GZ_H
#define INSTALLER_ARCHIVE_FORMATS_GZ_H

#include "installer/archive/archive_internal.h"

struct GzStream;

/* Opens path for reading ("r" modes only) and parses the first member header: an owned
 * stream, or null. Concatenated members read as one stream. */
GzStream *gzReaderOpen(const char *path, const char *mode, const ArchiveFileOps *fops);
/* Up to len inflated bytes: the count, 0 at the end of the data, -1 after an error. */
int gzReaderRead(GzStream *s, void *buf, unsigned len, const ArchiveFileOps *fops);
/* Frees the stream: 0, or its negative error code. */
int gzReaderClose(GzStream *s, const ArchiveFileOps *fops);
/* 0, 1 (end of data), -1 (file read error), -3 (data error). */
int gzReaderErrorCode(GzStream *s, const ArchiveFileOps *fops);
/* The archive error code of the stream's state after reading: 0, 7 (file read error),
 * 8 (bad header), 11 (bad deflate data), 16 (CRC-32 mismatch), 19 (data cut short) or
 * 100 (bytes after the last member that are neither a member nor zeros; the data before
 * them were read whole). */
int gzReaderArchiveError(GzStream *s);
int gzReaderIsEncrypted(GzStream *s);
int gzReaderIsCompressed(GzStream *s);
/* Copies the FNAME of the member read last into name (size bytes): 1 when non-empty. */
int gzReaderStoredName(GzStream *s, char *name, size_t size);
/* The next inflated byte, or -1 at the end of the data or after an error. */
int gzReaderGetc(GzStream *s, const ArchiveFileOps *fops);
/* A line up to and including a line feed, at most len-1 bytes, terminated: buf, or null
 * when nothing could be read. */
char *gzReaderGets(GzStream *s, char *buf, int len, const ArchiveFileOps *fops);
/* Moves in the inflated data (SEEK_SET or SEEK_CUR; SEEK_END fails); a backward move
 * rewinds to the start of the data and reads forward. The new position, or -1 when it
 * cannot be reached. */
long gzReaderSeek(GzStream *s, long offset, int whence, const ArchiveFileOps *fops);
/* Back to the start of the first member's data: 0, or -1. */
int gzReaderRewind(GzStream *s, const ArchiveFileOps *fops);
/* Inflated bytes handed out since the start (or the last rewind). */
long gzReaderTell(GzStream *s);
/* 1 at the end of the data (or of the file), else 0. */
int gzReaderEof(GzStream *s);
/* "" without an error, else the path, ": " and the error's text; owned by the stream. */
const char *gzReaderErrorText(GzStream *s, const ArchiveFileOps *fops);
/* Positions the underlying file: 0, or -1. */
int gzReaderSeekFile(GzStream *s, long offset, int whence, const ArchiveFileOps *fops);

/* Names the member when the header stores no name: from the archive's base name, and
 * ".tar" added when the data begin with a tar header. name holds 1024 bytes. */
void gzDeriveMemberName(void *file, const char *archivePath, char *name,
                        const ArchiveFileOps *fops);
int gzList(void *file, ArchiveScanState *scan, ArchiveEntry *entry, const ArchiveFileOps *fops);
int gzExtract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
              const char *outName);

extern const ArchiveFormat kGzFormat;

#endif
