/* The holder of transferred FTP data: in memory up to MemoryCacheSize, then in one temporary file. */
#ifndef DAEMON_FTPCLIENT_FTP_DATA_STORE_H
#define DAEMON_FTPCLIENT_FTP_DATA_STORE_H

#include <stddef.h>
#include <stdint.h>

#include "support/ks_stream.h"

/* Catalogue messages of the data store. */
enum {
    FTP_STORE_MSG_OPEN_WRITE_FAILED = 10047,  /* failed to open temporary file {1} for writing FTP data */
    FTP_STORE_MSG_CLOSE_FAILED = 10060,       /* failed to close temporary file {1} for FTP data */
    FTP_STORE_MSG_MEMORY_WRITTEN = 10138,     /* bytes of FTP data written to memory cache: {1} */
    FTP_STORE_MSG_FILE_READING = 10219,       /* reading FTP data from temporary file {1} (fd {2}) ... */
    FTP_STORE_MSG_MEMORY_READ = 10270,        /* bytes of FTP data read from memory cache (offset: {2}): {1} */
    FTP_STORE_MSG_LINES_CLOSED = 10368,       /* temporary file {1} for FTP data closed */
    FTP_STORE_MSG_READ_FAILED = 10392,        /* failed to read FTP data from file {1} */
    FTP_STORE_MSG_NO_MEMORY = 10397,          /* failed to allocate memory for FTP data */
    FTP_STORE_MSG_FILE_READ = 10425,          /* bytes of FTP data read from temporary file {2} (offset: {3}): {1} */
    FTP_STORE_MSG_LINE_READ_FAILED = 10448,   /* failed to read FTP directory listing from file {1} */
    FTP_STORE_MSG_OPEN_READ_FAILED = 10465,   /* failed to open temporary file {1} for reading FTP data */
    FTP_STORE_MSG_FILE_APPENDED = 10470,      /* bytes of FTP data appended to temporary file {2}: {1} */
    FTP_STORE_MSG_APPEND_FAILED = 10496,      /* failed to append FTP data to file {1} */
    FTP_STORE_MSG_MEMORY_APPENDED = 10530,    /* bytes of FTP data appended to memory cache: {1} */
    FTP_STORE_MSG_TOO_LARGE = 10540,          /* file size limit exceeded (file too large) */
    FTP_STORE_MSG_LINES_CLOSE_FAILED = 10550, /* failed to close temporary file {1} for FTP directory listing */
    FTP_STORE_MSG_NEW_FAILED = 10553,         /* failed to create FTP data object */
    FTP_STORE_MSG_LINES_OPEN_FAILED = 10567,  /* failed to open temporary file {1} for reading FTP directory listing */
    FTP_STORE_MSG_WRITING = 10619,            /* writing FTP data to temporary file {1} (fd {2}) ... */
    FTP_STORE_MSG_OPEN_APPEND_FAILED = 10641, /* failed to open temporary file {1} for appending FTP data */
    FTP_STORE_MSG_TEMP_NAME_FAILED = 10699,   /* failed to get temporary file name for FTP data */
    FTP_STORE_MSG_FILE_WRITTEN = 10758,       /* bytes of FTP data written to temporary file {2}: {1} */
    FTP_STORE_MSG_WRITE_FAILED = 10773,       /* failed to write FTP data into file {1} */
    FTP_STORE_MSG_SEEK_FAILED = 10795,        /* failed to reposition file stream ... for FTP body */
    FTP_STORE_MSG_DELETE_FAILED = 10796       /* could not delete temporary file {1} for FTP data */
};

/* Longest line that ftp_data_store_read_line hands out; a longer one is read to its end
 * and handed out without its bytes. Far above any listing line a file system allows. */
#define FTP_STORE_LINE_MAX 65536u

/* Data of one transfer. At most one of data and temp_file holds it; once moved to the
 * file it stays there until the store is reset. Every pointer is owned. One thread
 * uses a store at a time. */
typedef struct FtpDataStore {
    char *data;               /* the bytes (NUL one past the end), or NULL */
    uint64_t size;            /* bytes held */
    uint64_t read_offset;     /* next byte ftp_data_store_read hands out */
    const char *line_cursor;  /* next line in data for ftp_data_store_read_line; NULL = start */
    char *file_name;          /* the requested file's name, or NULL */
    char *temp_file;          /* path of the temporary file while the data is in it */
    ks_stream *line_stream;   /* open while lines are read from temp_file */
    char *line_buffer;        /* bytes of temp_file read for lines, or NULL */
    size_t line_start;        /* next line's first byte in line_buffer */
    size_t line_end;          /* end of the bytes held in line_buffer */
    int line_eof;             /* line_buffer holds the file's last byte */
    uint64_t memory_limit;    /* MemoryCacheSize when the store was made */
    int complete;             /* the whole transfer is held (set by the receiver) */
} FtpDataStore;

/* A new empty store whose memory limit is MemoryCacheSize; NULL when out of memory. */
FtpDataStore *ftp_data_store_new(void);

/* Appends length bytes: in memory while the total stays within the memory limit, else
 * everything moves into one temporary file "kspl_XXXXXX" in TemporaryDir (opened and
 * closed by each call). Returns length; 0 after resetting the store for no data; -1 on
 * failure (logged), the store keeping what it held. Blocks on file I/O. */
long ftp_data_store_append(FtpDataStore *store, const char *data, size_t length);

/* Copies up to count bytes from the read offset into buffer and advances it; *got (when
 * given) receives the count. Returns the count, 0 at the end, -1 on failure (logged). */
long ftp_data_store_read(FtpDataStore *store, size_t count, char *buffer, size_t *got);

/* Reads the next line, whole: it ends behind its first CR or LF and the run of CR and LF
 * bytes that follows (the last line may have none), alike in memory and in the file.
 * *line points to its bytes, the line end and any NUL byte included, *length long; they
 * stay valid until the next call or a change of the store. A line longer than
 * FTP_STORE_LINE_MAX comes with *line NULL and its whole length. Returns 1 for a line,
 * 0 at the end (the next call starts again at the first line), -1 on a read error or
 * when memory runs out (logged). Blocks on file I/O. */
int ftp_data_store_read_line(FtpDataStore *store, const char **line, size_t *length);

/* Empties the store (the temporary file is deleted); the memory limit stays. 0. */
int ftp_data_store_reset(FtpDataStore *store);

/* Resets and frees the store; NULL is ignored. */
void ftp_data_store_free(FtpDataStore *store);

#endif
