/* Counted doubly linked list of pointers with a cursor, and the session-thread slots kept in it. */
#ifndef DAEMON_CORE_PTRLIST_H
#define DAEMON_CORE_PTRLIST_H

#include <pthread.h>
#include <stdint.h>

/* One node; the list does not own the item. */
typedef struct PtrListNode {
    struct PtrListNode *prev;
    struct PtrListNode *next;
    void *item;
} PtrListNode;

/* The list. No operation locks: the owner serialises every call on one list (one walk
 * at a time, since the cursor is shared). A new list is all zero. */
typedef struct ThreadRegistry {
    PtrListNode *cursor; /* node last visited, or NULL */
    PtrListNode *head;
    PtrListNode *tail;
    uint32_t count;
} ThreadRegistry;

/* The record of one session thread. The thread id is the full pthread_t so that the
 * serving code can signal the thread with it. */
typedef struct ThreadSlot {
    pthread_t thread_id;
    int32_t working; /* 1 while the thread serves a connection */
    int32_t alive;   /* cleared when the thread has finished; the slot may be reaped */
    int32_t reserved;
} ThreadSlot;

/* Returns a new empty list, or NULL when out of memory. Free it with ptrlist_free. */
ThreadRegistry *ptrlist_new(void);

/* Appends a node holding item at the tail. 0, or -1 when out of memory or list is NULL
 * (the list is unchanged). */
int ptrlist_append(ThreadRegistry *list, void *item);

/* Sets the cursor to the first node holding item and returns item. Returns NULL and
 * leaves the cursor unchanged when no node holds it; item NULL clears the cursor and
 * returns NULL. */
void *ptrlist_seek(ThreadRegistry *list, const void *item);

/* Advances the cursor and returns the item there: from a cleared cursor to the head,
 * from the tail nowhere (NULL, the cursor stays on the tail), else to the next node.
 * NULL for an empty list. Walk a list with ptrlist_seek(list, NULL), then ptrlist_next
 * until it returns NULL. */
void *ptrlist_next(ThreadRegistry *list);

/* Removes the first node holding item (the cursor is cleared when it was on that
 * node). 1 when a node was removed, else 0. The item is not freed. */
int ptrlist_remove(ThreadRegistry *list, const void *item);

/* Removes every node for which keep(item, arg) returns 0, calling release(item) first
 * when release is given. Returns the number of nodes removed. */
int ptrlist_remove_if(ThreadRegistry *list, int (*keep)(void *item, void *arg), void *arg,
                      void (*release)(void *item));

/* Frees every node (calling release(item) for each when given) and the list; NULL is
 * ignored. */
void ptrlist_free(ThreadRegistry *list, void (*release)(void *item));

/* Returns a new slot {thread_id, working 0, alive 1, 0}, or NULL when out of memory.
 * Free it with free(). */
ThreadSlot *thread_slot_new(pthread_t thread_id);

#endif
