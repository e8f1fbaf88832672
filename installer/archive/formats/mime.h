/* MIME messages (type 15): the leaf parts of a message as entries, decoded from base64,
 * quoted-printable or uuencoding; nested multiparts and embedded messages as "fileN.mim"
 * entries. Also the mail-header test that detection and the mail stores use. */
#ifndef INSTALLER_ARCHIVE_FORMATS_MIME_H
#define INSTALLER_ARCHIVE_FORMATS_MIME_H

#include <stddef.h>

#include "installer/archive/archive_internal.h"

/* 1 when the text at the file's position looks like a mail message, else 0; the position
 * afterwards is undefined. */
int mimeLooksLikeMessage(void *file, const ArchiveFileOps *fops);
/* The same test at offset (the detection probe). */
int mimeLooksLikeMessageAt(void *file, uint32_t offset, const ArchiveFileOps *fops);
/* Parses the header block at the file's position (no boundary): 1 with the file at the
 * body's start, 0 when there is none. */
int mimeSkipHeader(void *file, const ArchiveFileOps *fops);
/* -1 delimiter line, -2 close delimiter, -3 boundary followed by other text, 0 none. */
int mimeBoundaryLine(const char *line, size_t length, const char *boundary);
/* Decodes RFC 2047 encoded words of value into out (1024 bytes): 1 decoded, 0 malformed. */
int mimeDecodeWords(char *out, const char *value);

int mimeList(void *file, ArchiveScanState *scan, ArchiveEntry *entry, const ArchiveFileOps *fops);
int mimeExtract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
                const char *outName);

extern const ArchiveFormat kMimeFormat;

#endif
