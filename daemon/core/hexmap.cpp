/* HexMap: a string map kept as a 16-way trie over the hexadecimal digit values of the first four characters of each key. */
#include "daemon/core/hexmap.h"

#include <stdlib.h>
#include <string.h>

// Maps strings to strings by walking a small tree on the first characters of a key and then
// searching a sorted list at the node reached. Insert, remove and lookup share find_node for the
// walk, and insert alone lets it create nodes. The full key is compared in the list, so keys that
// share a path stay distinct. Entries own copies of key and value, and clearing releases whole
// subtrees. The map must be initialised before first use.
#define HEXMAP_FANOUT 16
#define HEXMAP_DEPTH 4

// Different characters may share a slot: 'g' has code 103 and 103 % 16 is 7, the same as '7'.
// Upper and lower case also meet, yet strcmp still tells the keys apart.
static int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // The unsigned cast keeps the index from being negative for bytes above 127.
    return static_cast<unsigned char>(c) % HEXMAP_FANOUT;
}

static HexMapNode **new_slots(void)
{
    return static_cast<HexMapNode **>(calloc(HEXMAP_FANOUT, sizeof(HexMapNode *)));
}

/* The node holding key's entries, or NULL when absent. With create, missing nodes and
 * children arrays along the path are made (NULL when memory is short). */
static HexMapNode *find_node(HexMapNode **root, const char *key, bool create)
{
    // Characters after the fourth don't steer the walk: "abcdef" and "abcdxx" end at the same
    // node, while "ab" ends two levels higher.
    size_t depth = strnlen(key, HEXMAP_DEPTH);
    HexMapNode **slots = root;
    HexMapNode *node = nullptr;
    for (size_t i = 0; i < depth; ++i) {
        if (slots == nullptr) {
            if (!create)
                return nullptr;
            // node is set here, because callers pass a non-NULL root, so slots can be NULL only
            // after a first step.
            slots = node->children = new_slots();
            if (slots == nullptr)
                return nullptr;
        }
        HexMapNode **slot = &slots[digit_value(key[i])];
        if (*slot == nullptr) {
            if (!create)
                return nullptr;
            *slot = static_cast<HexMapNode *>(calloc(1, sizeof(HexMapNode)));
            if (*slot == nullptr)
                return nullptr;
        }
        node = *slot;
        slots = node->children;
    }
    return node;
}

static void free_entry(HexMapEntry *e)
{
    free(e->key);
    free(e->value);
    free(e);
}

// Recursion goes at most four levels deep, since no path is longer than HEXMAP_DEPTH.
static void free_node(HexMapNode *node)
{
    for (HexMapEntry *e = node->entries; e != nullptr;) {
        HexMapEntry *next = e->next;
        free_entry(e);
        e = next;
    }
    if (node->children != nullptr) {
        for (int i = 0; i < HEXMAP_FANOUT; ++i)
            if (node->children[i] != nullptr)
                free_node(node->children[i]);
        free(node->children);
    }
    free(node);
}

int hexmap_init(HexMap *map)
{
    map->count = 0;
    map->root = new_slots();
    return map->root != nullptr ? 0 : -1;
}

int hexmap_insert(HexMap *map, const char *key, const char *value)
{
    if (map == nullptr || map->root == nullptr || key == nullptr || value == nullptr ||
        key[0] == '\0')
        return 0;
    // The entry is completed before the tree is touched, so linking it in at the end cannot fail.
    HexMapEntry *entry = static_cast<HexMapEntry *>(calloc(1, sizeof(HexMapEntry)));
    if (entry == nullptr)
        return 0;
    entry->key = strdup(key);
    entry->value = strdup(value);
    HexMapNode *node = nullptr;
    if (entry->key != nullptr && entry->value != nullptr)
        node = find_node(map->root, key, true);
    if (node == nullptr) {
        /* Nodes made on the way stay (empty); they are freed with the map. */
        free_entry(entry);
        return 0;
    }
    // link points at the pointer to change, so inserting at the head, middle or end of the list
    // takes the same code.
    HexMapEntry **link = &node->entries;
    while (*link != nullptr) {
        int cmp = strcmp((*link)->key, key);
        if (cmp == 0) {
            free_entry(entry);
            return 1;
        }
        // The first greater key marks the insertion point, which keeps the list sorted.
        if (cmp > 0)
            break;
        link = &(*link)->next;
    }
    entry->next = *link;
    *link = entry;
    map->count++;
    return 1;
}

int hexmap_remove(HexMap *map, const char *key)
{
    if (map == nullptr || map->root == nullptr || key == nullptr || key[0] == '\0')
        return 0;
    HexMapNode *node = find_node(map->root, key, false);
    if (node == nullptr)
        return 0;
    for (HexMapEntry **link = &node->entries; *link != nullptr; link = &(*link)->next) {
        int cmp = strcmp((*link)->key, key);
        // In a sorted list, a greater key proves that the wanted one is absent.
        if (cmp > 0)
            return 0;
        if (cmp == 0) {
            // Only the entry goes; its node stays in the tree, possibly empty, for later keys.
            HexMapEntry *e = *link;
            *link = e->next;
            free_entry(e);
            map->count--;
            return 1;
        }
    }
    return 0;
}

int hexmap_lookup(const HexMap *map, const char *key, char *buf, size_t size)
{
    if (buf == nullptr || size < 1)
        return 0;
    // Cleared before the other checks, so a miss leaves an empty string instead of old content.
    buf[0] = '\0';
    if (map == nullptr || map->root == nullptr || key == nullptr || key[0] == '\0')
        return 0;
    HexMapNode *node = find_node(map->root, key, false);
    if (node == nullptr)
        return 0;
    for (HexMapEntry *e = node->entries; e != nullptr; e = e->next) {
        int cmp = strcmp(e->key, key);
        if (cmp > 0)
            return 0;
        if (cmp == 0) {
            // Leaves room for the terminator: "hello" with size 4 gives "hel", and size 1 gives
            // "".
            size_t n = strnlen(e->value, size - 1);
            memcpy(buf, e->value, n);
            buf[n] = '\0';
            return 1;
        }
    }
    return 0;
}

int hexmap_count(const HexMap *map)
{
    return map != nullptr ? map->count : 0;
}

void hexmap_clear(HexMap *map)
{
    if (map == nullptr || map->root == nullptr)
        return;
    for (int i = 0; i < HEXMAP_FANOUT; ++i) {
        if (map->root[i] != nullptr) {
            free_node(map->root[i]);
            // Resetting the slot lets later insertions build a fresh subtree under the kept root.
            map->root[i] = nullptr;
        }
    }
    map->count = 0;
}

void hexmap_free(HexMap *map)
{
    if (map == nullptr)
        return;
    hexmap_clear(map);
    // Calling this twice is harmless: the root is NULL by then, so the clear returns early and
    // free ignores it.
    free(map->root);
    map->root = nullptr;
    map->count = 0;
}
