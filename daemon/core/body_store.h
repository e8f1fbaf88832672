/* Message bodies held for scanning: in memory up to MemoryCacheSize, beyond that in a temporary file. */
#ifndef DAEMON_CORE_BODY_STORE_H
#define DAEMON_CORE_BODY_STORE_H

#include <stddef.h>
#include <stdint.h>

#include "support/ks_stream.h"

struct HttpHead;

enum {
    BODY_STORE_REQUEST = 0,
    BODY_STORE_RESPONSE = 1
};

/* Where the open stream stands. */
enum {
    BODY_STORE_POS_UNKNOWN = 0,
    BODY_STORE_POS_READ = 1, /* at the read position (after a read) */
    BODY_STORE_POS_END = 2   /* at the end of the file (after a write) */
};

/* Catalogue messages of this module. */
enum {
    BODY_STORE_MSG_TEMP_NAME_FAILED = 10067,  /* failed to get temporary file name ... */
    BODY_STORE_MSG_CLOSED = 10070,            /* temporary file {1} for HTTP body closed */
    BODY_STORE_MSG_MEMORY_SET = 10104,        /* bytes ... written to memory cache: {1} */
    BODY_STORE_MSG_FILE_APPENDED = 10137,     /* bytes ... appended to temporary file {2}: {1} */
    BODY_STORE_MSG_MEMORY_READ = 10198,       /* bytes ... read from memory cache (offset ...) */
    BODY_STORE_MSG_WRITE_FAILED = 10265,      /* failed to write HTTP body data to file ... */
    BODY_STORE_MSG_DELETE_FAILED = 10266,     /* could not delete temporary file {1} ... */
    BODY_STORE_MSG_OPEN_APPEND_FAILED = 10299,/* failed to open ... for appending ... */
    BODY_STORE_MSG_FILE_WRITTEN = 10321,      /* bytes ... written to temporary file {2}: {1} */
    BODY_STORE_MSG_FILE_READ = 10381,         /* bytes ... read from temporary file {2} ... */
    BODY_STORE_MSG_READ_FAILED = 10390,       /* failed to read HTTP body data from file ... */
    BODY_STORE_MSG_MEMORY_APPENDED = 10449,   /* bytes ... appended to memory cache: {1} */
    BODY_STORE_MSG_APPEND_FAILED = 10501,     /* failed to append HTTP body data to file ... */
    BODY_STORE_MSG_TOO_LARGE = 10540,         /* file size limit exceeded (file too large) */
    BODY_STORE_MSG_SEEK_FAILED = 10557,       /* failed to reposition file stream ... */
    BODY_STORE_MSG_WRITING = 10605,           /* writing HTTP body to temporary file {1} ... */
    BODY_STORE_MSG_OPEN_WRITE_FAILED = 10635, /* failed to open ... for writing HTTP body ... */
    BODY_STORE_MSG_CLOSE_FAILED = 10662,      /* failed to close temporary file {1} ... */
    BODY_STORE_MSG_OPEN_READ_FAILED = 10765,  /* failed to open ... for reading HTTP body ... */
    BODY_STORE_MSG_NO_MEMORY = 10788,         /* failed to allocate memory for HTTP body ... */
    BODY_STORE_MSG_READING = 10814            /* reading HTTP body from temporary file {1} ... */
};

/* A file in TemporaryDir that one thread rewrites for each body it has scanned, so that
 * a body costs one rename instead of creating and removing files and links. Each body
 * gets a fresh name ("kspl_" and six random letters or digits, then "." and the
 * extension when there is one; mode 0660), so that nothing keyed by a path can take one
 * body for another. Start with BODY_FILE_INIT; used by one thread at a time. */
typedef struct BodyFile {
    char *path;    /* current name (owned), or NULL before the first body */
    int fd;        /* open descriptor on path, or -1 */
    uint64_t size; /* length of the file: the body, or after a clear a hole as long */
    int cleared;   /* 1 when no body is in it since the last clear */
} BodyFile;

#define BODY_FILE_INIT {NULL, -1, 0, 0}

/* One message body. The data is in memory when data is set, in the file temp_file when
 * that is set, absent when neither (never both). All pointers are owned. A store
 * belongs to one thread at a time. */
typedef struct BodyStore {
    int kind;                 /* BODY_STORE_REQUEST or BODY_STORE_RESPONSE */
    char *data;               /* the bytes while kept in memory, or NULL */
    uint64_t capacity;        /* bytes allocated at data */
    uint64_t size;            /* bytes stored, a leading head (start_offset) included */
    uint64_t read_offset;     /* bytes already read, counted from start_offset */
    uint64_t start_offset;    /* bytes at the front that reading skips */
    char *object_file_name;   /* name of the transferred object (gives its extension) */
    char *temp_file;          /* path of the temporary file while the data is in one */
    ks_stream *stream;        /* open stream on temp_file, or NULL */
    int stream_pos;           /* BODY_STORE_POS_* */
    uint64_t memory_limit;    /* MemoryCacheSize when made or last reset */
    int complete;             /* 1 once the whole body has arrived (set by the receiver) */
    BodyFile spare;           /* the last body's file, emptied, kept for the next body that
                               * needs a file: it is renamed to a fresh name instead of a
                               * file being made and removed per body */
    char *spare_data;         /* the last body's memory, kept for the next body held in
                               * memory (NULL when none is kept), and its size */
    uint64_t spare_capacity;
} BodyStore;

/* A new empty store of kind; its memory limit is MemoryCacheSize. NULL when memory is
 * short. Free with body_store_free. */
BodyStore *body_store_new(int kind);

/* Empties the store (the object file name dropped; its temporary file emptied and kept
 * as the spare, or deleted when there is a spare already or it cannot be emptied), sets
 * complete to 0 and reads MemoryCacheSize again. Returns 0 (-1 for NULL). */
int body_store_reset(BodyStore *store);

/* Replaces the content with len bytes of data: in memory when len is at most the
 * memory limit, else in a new temporary file "kspl_XXXXXX" (mode 0660) in TemporaryDir,
 * followed by "." and the object file name's extension when that is valid
 * (body_file_extension_of), so that the file is scanned under its own name.
 * keep_open keeps the file's stream open for the next call. Returns len; -1 on failure,
 * in which case the old content stays as it was and no new file is left behind; -2 when
 * the new file was written but could not be closed (the data stays stored). NULL data
 * or len 0 only empties the store (dropping the object file name too) and returns 0.
 * Blocks on file I/O. */
int64_t body_store_set(BodyStore *store, const void *data, size_t len, int keep_open);

/* Adds len bytes at the end. An empty store is set. While size + len stays within the
 * memory limit the data stays in memory; passing it moves everything into a new
 * temporary file. Returns len; -1 on failure (logged), in which case the content is
 * exactly what it was before: memory data is kept, a new file is removed, an existing
 * file is cut back to its old length; -2 when the data moved into a new file that could
 * not be closed afterwards (the data stays stored). NULL data or len 0 returns 0. A
 * total beyond 2^64 - 1 bytes is refused (-1, message 10540). Blocks on file I/O. */
int64_t body_store_append(BodyStore *store, const void *data, size_t len, int keep_open);

/* For a writer that fills memory in place: room for len more bytes behind the data,
 * which stays as it was (its memory grown where needed, geometrically within the
 * limit). NULL when the data is in a file, when size + len would pass the memory limit
 * or when memory is short: body_store_append then does it. body_store_commit takes the
 * bytes written. */
char *body_store_room(BodyStore *store, size_t len);

/* Appends the n bytes written into the room of the last body_store_room (n at most its
 * len). */
void body_store_commit(BodyStore *store, size_t n);

/* Grows the memory of a store whose data is in memory (or that is empty) to hold at
 * least size bytes, within the memory limit, so that a body of a known length is not
 * moved as it grows. Nothing changes when memory is short. */
void body_store_reserve(BodyStore *store, uint64_t size);

/* Copies up to max bytes from the read position (start_offset + read_offset) into
 * buffer, advances read_offset, stores the count in *got (when given) and returns it;
 * 0 at the end of the data. -1 on failure (logged; read_offset unchanged). */
int64_t body_store_read(BodyStore *store, size_t max, void *buffer, size_t *got, int keep_open);

/* Sets the store to the head's text and makes that text the start offset, so that the
 * scanner sees head and body together while readers skip the head. Returns the head's
 * length, or the failure code of body_store_set (-1 also for a NULL argument). */
int64_t body_store_set_from_head(const struct HttpHead *head, BodyStore *store, int keep_open);

/* Empties the store, then takes over data held elsewhere (the FTP client's data
 * store): the heap buffer data (or NULL) of size bytes, the read offset, the object
 * file name and the temporary file's path (heap texts, or NULL); with temp_file the
 * data is in that file and data must be NULL. Marks the store complete and counts size
 * in the body-data statistics. The store owns all of it from then on; the caller must
 * clear its own references. Returns 0 (-1 for a NULL store; nothing is taken then). */
int body_store_adopt(BodyStore *store, char *data, uint64_t size, uint64_t read_offset,
                     char *object_file_name, char *temp_file);

/* Closes the stream, deletes the temporary file, frees everything and the store;
 * NULL is ignored. */
void body_store_free(BodyStore *store);

/* For callers that make a new store per message: empties the store (its file becomes
 * its spare where it can) and moves the spare to *file when *file holds none, so that the
 * next message's store can take it with body_store_adopt_spare. NULL is ignored. */
void body_store_release_spare(BodyStore *store, BodyFile *file);

/* Makes *file (from body_store_release_spare) the store's spare when it has none; *file
 * is then BODY_FILE_INIT. NULL is ignored. */
void body_store_adopt_spare(BodyStore *store, BodyFile *file);

/* Writes a debug trace of the store (address, thread, size, whether filed, complete,
 * the file's path or the first 123 and last 127 bytes) to the thread's trace file. */
void body_store_dump(const BodyStore *store);

/* 1 when the data is in a temporary file, else 0. */
int body_store_in_file(const BodyStore *store);

/* The descriptor of the store's temporary file, opened for reading when its stream was
 * closed (the stream keeps it; the store's position is then unknown), for sending the
 * file by the kernel. -1 when the data is not in a file or it cannot be opened (logged). */
int body_store_file_fd(BodyStore *store);

/* Longest extension that a body file's name carries. */
#define BODY_FILE_EXTENSION_MAX 32

/* 1 when extension may end a body file's name: 1 to BODY_FILE_EXTENSION_MAX letters,
 * digits, "_" and "-" (so no CR, LF, blank, "/" or "." can reach a path or a scanner
 * command line); else 0, also for NULL. */
int body_file_extension_valid(const char *extension);

/* The extension after the last "." of name when body_file_extension_valid, else NULL. */
const char *body_file_extension_of(const char *name);


/* Makes len bytes of data the whole content of the file under a fresh name in dir,
 * which carries extension when that is not NULL (the caller has checked that it is a
 * plain word: letters, digits, "_" and "-"). The file is renamed (never replacing
 * another file) or, the first time or in another dir, created. dir is an answer of
 * body_dir_of_thread: where that directory was removed from outside, the file goes into
 * the thread's new one (and dir is not valid after the call). Returns 0 with file->path
 * naming the content; -1 with errno after message 10067 (no name, also for an empty
 * dir: body_dir_of_thread had none) or 10265 (not written), in which case no file is
 * left. Blocks on file I/O. */
int body_file_write(BodyFile *file, const char *dir, const char *extension, const void *data,
                    size_t len);

/* Empties the file (its name stays for the next body), so that no body lingers on
 * disk while its session is idle: its content is overwritten with zeros of the same length (where
 * that cannot be written, it becomes a hole, else it is truncated). NULL or no file is
 * ignored, as is a file cleared since its last body: an idle session clears it at every
 * watch, and a repeated clear would write the zeros again each time. Never for a file
 * whose pages a socket may still send. */
void body_file_clear(BodyFile *file);

/* Removes the file and closes it; the record is BODY_FILE_INIT again. NULL is ignored. */
void body_file_remove(BodyFile *file);

#endif
