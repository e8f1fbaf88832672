/* Numbered message catalogues ("KSR" images) and typed argument lists. */
#ifndef KSMRES_H
#define KSMRES_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes shared by every function of this module. */
enum {
    KSMRES_OK = 0,
    KSMRES_ENOMEM = -1,      /* no memory, seek/read/inflate/conversion failure */
    KSMRES_EOPEN = -2,       /* file cannot be opened */
    KSMRES_EBADCAT = -3,     /* bad catalogue image */
    KSMRES_EUNKNOWN = -4,    /* unknown message id */
    KSMRES_EBADARGS = -5,    /* bad argument list */
    KSMRES_EARGCOUNT = -6,   /* argument count differs from the text's parameters */
    KSMRES_ENOTLOADED = -7   /* not a loaded catalogue */
};

/* Argument kinds: the formats they are rendered with are %d %ld %lu %c %s %u. */
typedef enum {
    KSMRES_INT = 1,
    KSMRES_LONG = 2,
    KSMRES_ULONG = 3,
    KSMRES_CHAR = 4,
    KSMRES_STRING = 6,
    KSMRES_UINT = 8
} ksmres_argkind;

typedef struct ksmres_item {
    union {
        long l;
        unsigned long ul;
        char c;
        const char *s;
    } value;
    uint32_t kind;
    uint8_t owned; /* kind 6 only: the list frees the string */
} ksmres_item;

typedef struct ksmres_node {
    struct ksmres_node *next;
    struct ksmres_node *prev;
    ksmres_item *item;
} ksmres_node;

/* Heap cell holding the head of a doubly linked list of argument nodes. */
typedef struct ksmres_args {
    ksmres_node *head;
} ksmres_args;

typedef struct ksmres_catalogue {
    int mode;          /* 1: loaded from section 1 */
    unsigned char *data; /* inflated body */
    size_t size;
    uint32_t highest_id;
    char *charset;     /* target character set, NULL: texts stay UTF-8 */
} ksmres_catalogue;

/* ---- loading ---- */

/* Finds the catalogue `name` (its part after the last '/') behind a "KSR:<name>\0" tag
 * inside the file `path` and loads it; a file without a tag is read as a plain
 * catalogue from its first byte. `charset` (may be NULL) is copied into the handle.
 * Returns 0, -1, -2 or -3; *handle is NULL after a failure. */
int ksmres_load_embedded(const char *name, const char *path, ksmres_catalogue **handle,
                         const char *charset);

/* As ksmres_load_embedded on argv0, falling back to /proc/self/exe when argv0 is NULL,
 * has no '/' (a program started through PATH) or does not yield the catalogue. */
int ksmres_load_self(const char *name, const char *argv0, ksmres_catalogue **handle,
                     const char *charset);

/* Loads a plain catalogue file; the handle's charset is "UTF-8". */
int ksmres_load_file(const char *path, ksmres_catalogue **handle);

/* Loads a catalogue image held in memory. */
int ksmres_load_memory(const void *buffer, size_t size, ksmres_catalogue **handle,
                       const char *charset);

/* Frees the handle; -7 for a handle that is not a loaded catalogue. */
int ksmres_close(ksmres_catalogue *handle);

/* ---- formatting ---- */

/* Renders message `id` with `args` (may be NULL). outsize 0: *out receives a buffer
 * of exactly the needed size that the caller frees with ksmres_free (also after a
 * failure: it is NULL when nothing was allocated). Otherwise *out is the caller's
 * buffer of outsize bytes; when it is too small the needed size (> 0, terminating zero
 * included, counted after conversion to the handle's charset) is returned and nothing
 * is written. Characters the charset lacks are transliterated or replaced by '?';
 * arguments are inserted unconverted.
 * Returns 0, -6 (argument count mismatch, text built all the same) or a negative code. */
int ksmres_format(const ksmres_catalogue *handle, uint32_t id, char **out, size_t outsize,
                  const ksmres_args *args);
/* Same with nargs (kind, value) pairs. */
int ksmres_vformat(const ksmres_catalogue *handle, uint32_t id, int nargs, char **out,
                   size_t outsize, va_list ap);
int ksmres_formatf(const ksmres_catalogue *handle, uint32_t id, int nargs, char **out,
                   size_t outsize, ...);
void ksmres_free(char *text);

/* ---- argument lists ---- */

/* A new list from nargs (kind, value) pairs; strings are borrowed. NULL only when the
 * list head cannot be allocated. */
ksmres_args *ksmres_args_from_va(int nargs, va_list ap);
ksmres_args *ksmres_args_from_list(int nargs, ...);
/* From 32-bit words (kind, value, kind, value, ...) ended by kind 0. Kinds without a
 * value take no word; a string (kind 6) cannot be carried in a word: its word is
 * skipped and the node left without an item, so formatting the list gives -5. */
ksmres_args *ksmres_args_from_array(const uint32_t *pairs);
ksmres_args *ksmres_args_new(void);

/* Append one item: 0, or -1 when it cannot be allocated. */
int ksmres_args_add_int(ksmres_args *args, int v);
int ksmres_args_add_long(ksmres_args *args, long v);
int ksmres_args_add_ulong(ksmres_args *args, unsigned long v);
int ksmres_args_add_char(ksmres_args *args, int c);
int ksmres_args_add_uint(ksmres_args *args, unsigned int v);
int ksmres_args_add_string(ksmres_args *args, const char *s);    /* borrowed */
int ksmres_args_add_owned_string(ksmres_args *args, char *s);    /* list frees it */
int ksmres_args_add_kind(ksmres_args *args, uint32_t kind);      /* any kind, value 0 */

int ksmres_args_count(const ksmres_args *args);
/* Value of the item at 0-based index (a character as its byte; a string as its
 * pointer value); 0 for a bad index or a kind without a format. */
long ksmres_args_get(const ksmres_args *args, int index, uint32_t *kind);
int ksmres_args_remove_last(ksmres_args *args);
void ksmres_args_clear(ksmres_args *args);
void ksmres_args_free(ksmres_args *args);

/* Serialized form for binary records: -2 and *size set to the needed size when the
 * buffer is too small; -1 for NULL arguments; 0 and *size = bytes written. */
int ksmres_args_serialize(const ksmres_args *args, void *buffer, size_t *size);

#ifdef __cplusplus
}
#endif

#endif
