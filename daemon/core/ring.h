/* A bounded ring of pointers that drops its oldest item when full. */
#ifndef DAEMON_CORE_RING_H
#define DAEMON_CORE_RING_H

#include <stddef.h>
#include <stdint.h>

typedef struct Ring {
    void **items;                 /* capacity + 1 slots */
    void (*release)(void *item);  /* frees an item, or NULL */
    size_t write;                 /* slot the next push goes to */
    size_t oldest;                /* slot of the oldest item */
    size_t slots;                 /* capacity + 1 */
    uint32_t pushed;              /* items ever pushed; the newest has this number */
} Ring;

/* A new empty ring for capacity items (at least 1); release (may be NULL) frees items
 * that are dropped or left at ring_free. NULL for capacity 0 or no memory. */
Ring *ring_new(size_t capacity, void (*release)(void *item));

/* Adds item as the newest; when the ring is full the oldest item is released and
 * dropped first. 0, or -1 for a NULL ring. */
int ring_push(Ring *ring, void *item);

/* 1 when full / empty, else 0 (a NULL ring counts as empty, not full). */
int ring_is_full(const Ring *ring);
int ring_is_empty(const Ring *ring);

/* Number of items held. */
size_t ring_count(const Ring *ring);

/* The item *place places back from the newest (1 = newest) into *item; a place of 0
 * or beyond the fill level gives the oldest and sets *place to the fill level.
 * 0; -1 for a NULL argument; -2 for an empty ring. */
int ring_get_back(const Ring *ring, size_t *place, void **item);

/* The item with push number *seq (the first item pushed has number 1) into *item; a
 * number no longer held or not yet pushed gives the oldest and sets *seq to its
 * number. 0; -1 for a NULL argument; -2 for an empty ring. */
int ring_get_seq(const Ring *ring, uint32_t *seq, void **item);

/* Releases every item from oldest to newest and frees the ring; NULL is ignored. */
void ring_free(Ring *ring);

#endif
