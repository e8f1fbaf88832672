/* HexMap: a string map kept as a 16-way trie over the hexadecimal digit values of the first four characters of each key. */
#ifndef DAEMON_CORE_HEXMAP_H
#define DAEMON_CORE_HEXMAP_H

#include <stddef.h>

typedef struct HexMapEntry {
    struct HexMapEntry *next;
    char *key;   /* the map's own copy */
    char *value; /* the map's own copy; a missing value is stored as "" */
} HexMapEntry;

typedef struct HexMapNode {
    struct HexMapNode **children; /* 16 slots, NULL until a longer key needs them */
    HexMapEntry *entries;         /* sorted by strcmp, keys unique */
} HexMapNode;

/* The map. The trie level of a key character is its digit value ("0"-"9" 0-9, "A"-"F"
 * and "a"-"f" 10-15, any other character its code modulo 16); a key of length n ends
 * at depth min(n, 4). No lock: callers serialise. */
typedef struct HexMap {
    HexMapNode **root; /* 16 slots; NULL before hexmap_init and after hexmap_free */
    int count;
} HexMap;

/* Makes map empty with a root of 16 slots. 0, or -1 when memory is short (the map
 * then has no root and refuses insertions). */
int hexmap_init(HexMap *map);

/* Adds key with a copy of value. 1 when the key is present afterwards (an existing
 * key keeps its old value); 0 for a NULL key or value, an empty key, a map without
 * root or no memory (the map is then unchanged). */
int hexmap_insert(HexMap *map, const char *key, const char *value);

/* 1 when the key's entry was removed, 0 when there was none. */
int hexmap_remove(HexMap *map, const char *key);

/* 1 when key is present: its value is copied into buf, cut to size - 1 characters and
 * terminated. 0 when absent (buf then holds "") or when buf is NULL or size below 1. */
int hexmap_lookup(const HexMap *map, const char *key, char *buf, size_t size);

/* Number of entries held. */
int hexmap_count(const HexMap *map);

/* Frees every node and entry; the root stays, empty. */
void hexmap_clear(HexMap *map);

/* As hexmap_clear, and frees the root too. */
void hexmap_free(HexMap *map);

#endif
