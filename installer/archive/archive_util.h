/* Helpers shared by the archive library's frame and its format readers: checksums, byte
 * order, the Huffman table builder, executable overlays, wildcards, names and paths, a
 * backward signature search and a plain copy. All file access goes through the FIO layer. */
#ifndef INSTALLER_ARCHIVE_ARCHIVE_UTIL_H
#define INSTALLER_ARCHIVE_ARCHIVE_UTIL_H

#include <stddef.h>
#include <stdint.h>

#include "installer/archive/fio.h"

/* The reflected CRC-32 (0xEDB88320) and CRC-16 "ARC" (0xA001) tables. */
extern const uint32_t (&crc32tab_kspack)[256];
extern const uint16_t (&crc16tab_kspack)[256];

/* Table-driven updates without inversion: callers start CRC-32 from 0xFFFFFFFF. */
uint32_t updateCRC32_kspack(uint32_t crc, const void *buffer, size_t length);
uint32_t updateCRC16_kspack(uint32_t crc, const void *buffer, size_t length);

/* Little-endian readers. From a file, end of input reads as 0xFF bytes: loops that read
 * with them must check FIO_feof themselves. */
unsigned readByte(void *file, const ArchiveFileOps *fops);
unsigned readWordLE(void *file, const ArchiveFileOps *fops);
uint32_t readDwordLE(void *file, const ArchiveFileOps *fops);
unsigned getByte(const unsigned char *p);
unsigned getWordLE(const unsigned char *p);
uint32_t getDwordLE(const unsigned char *p);
uint64_t getQwordLE(const unsigned char *p);

/* Canonical Huffman decoding table of the LZH family: codes up to tablebits bits go into
 * table (tableBytes bytes), longer ones into the left/right tree, whose nodes are numbered
 * from nchar; left and right hold treeSize entries each. Returns 0, or 17 for lengths over
 * 16, lengths that do not fill the code space, or anything that would leave the arrays. */
int makeDecodeTable(uint16_t *left, uint16_t *right, size_t treeSize, unsigned nchar,
                    const unsigned char *bitlen, unsigned tablebits, uint16_t *table,
                    size_t tableBytes);

/* Offset where data appended to a DOS or 32-bit PE executable begin, 0 when none. */
uint32_t exeOverlayOffset(void *file, const ArchiveFileOps *fops);

/* 1 when name matches pattern ('?', '*' across '/', sets, backslash escapes), else 0. */
int matchFilespec(const char *name, const char *pattern, int ignoreCase);
/* 0 no match, 1 match, 2 no match possible any more. */
int recMatch(const char *pattern, const char *text, int ignoreCase);
int hasWildcards(const char *text);

/* Backslashes to '/', and a trailing '/' unless empty; the buffer holds one more byte. */
void normalizeDirName(char *dir);
void toForwardSlashes(char *text);
void toBackslashes(char *text);
/* Drops a drive prefix (a letter, ':' and a separator), leading separators and every "."
 * and ".." component, in place. */
void sanitizeEntryName(char *name);
/* Creates the directory and its missing parents: 1 when the path is a directory then,
 * 0 failed (also when a link sits on the path below the extraction root). */
int makeDirPath(const char *path, const ArchiveFileOps *fops);
int makeParentDirs(const char *path, const ArchiveFileOps *fops);
/* FIO_fopen, creating missing parent directories and trying once more. */
void *openCreatingDirs(const char *path, const char *mode, const ArchiveFileOps *fops);
const char *baseName(const char *path);
const char *afterLastBackslash(const char *path);
/* Copies at most n characters and pads with NULs; no terminator when src is n or longer. */
void copyName(char *dst, const char *src, size_t n);

/* Offset of the n-byte text before the current position: -1 not found, -2 null argument,
 * -3 n outside 3..1023. */
long findSignatureBackward(void *file, const char *text, int n, const ArchiveFileOps *fops);
/* Copies n bytes between the files' current positions: 0, 22, 1 (no buffer), 7 (short
 * read, what was read written first) or 4 (failed write). */
int copyFileBytes(void *dst, void *src, uint32_t n, const ArchiveFileOps *fops);

#endif
