/* Counted doubly linked list of pointers with a built-in cursor; session-thread slots. */
#include "daemon/core/ptrlist.h"

#include <stdlib.h>

// Keeps item pointers in insertion order and lets one walk at a time step through them with a
// cursor stored in the list itself. Appending and unlinking keep head, tail and count in step, and
// unlinking the node under the cursor clears it, so the next step starts again at the head. Items
// are released only through a callback the caller passes in. Thread slots are allocated here too,
// but are not put into a list by that.
ThreadRegistry *ptrlist_new(void)
{
    return static_cast<ThreadRegistry *>(calloc(1, sizeof(ThreadRegistry)));
}

int ptrlist_append(ThreadRegistry *list, void *item)
{
    if (list == nullptr)
        return -1;
    PtrListNode *node = static_cast<PtrListNode *>(calloc(1, sizeof *node));
    if (node == nullptr)
        return -1;
    node->item = item;
    node->prev = list->tail;
    // An empty list has no tail to link from, so its first node becomes the head as well.
    if (list->tail != nullptr)
        list->tail->next = node;
    else
        list->head = node;
    list->tail = node;
    list->count++;
    return 0;
}

void *ptrlist_seek(ThreadRegistry *list, const void *item)
{
    if (list == nullptr)
        return nullptr;
    if (item == nullptr) {
        list->cursor = nullptr;
        return nullptr;
    }
    for (PtrListNode *n = list->head; n != nullptr; n = n->next) {
        if (n->item == item) {
            list->cursor = n;
            return n->item;
        }
    }
    return nullptr;
}

void *ptrlist_next(ThreadRegistry *list)
{
    if (list == nullptr || list->head == nullptr)
        return nullptr;
    if (list->cursor == nullptr) {
        list->cursor = list->head;
        return list->cursor->item;
    }
    // The cursor stays on the tail, so an item appended after a walk has ended is returned by the
    // next call.
    if (list->cursor->next == nullptr)
        return nullptr;
    list->cursor = list->cursor->next;
    return list->cursor->item;
}

// Joins the two neighbours, or moves head or tail where a neighbour is missing, then frees n; a
// caller that walks on must have read n->next before.
static void unlink_node(ThreadRegistry *list, PtrListNode *n)
{
    if (n->prev != nullptr)
        n->prev->next = n->next;
    else
        list->head = n->next;
    if (n->next != nullptr)
        n->next->prev = n->prev;
    else
        list->tail = n->prev;
    if (list->cursor == n)
        list->cursor = nullptr;
    list->count--;
    free(n);
}

int ptrlist_remove(ThreadRegistry *list, const void *item)
{
    if (list == nullptr)
        return 0;
    for (PtrListNode *n = list->head; n != nullptr; n = n->next) {
        if (n->item == item) {
            unlink_node(list, n);
            return 1;
        }
    }
    return 0;
}

int ptrlist_remove_if(ThreadRegistry *list, int (*keep)(void *item, void *arg), void *arg,
                      void (*release)(void *item))
{
    if (list == nullptr || keep == nullptr)
        return 0;
    int removed = 0;
    PtrListNode *n = list->head;
    while (n != nullptr) {
        PtrListNode *next = n->next;
        if (!keep(n->item, arg)) {
            // The node is still linked while its item is released, so release must not change this
            // list.
            if (release != nullptr)
                release(n->item);
            unlink_node(list, n);
            removed++;
        }
        n = next;
    }
    return removed;
}

void ptrlist_free(ThreadRegistry *list, void (*release)(void *item))
{
    if (list == nullptr)
        return;
    PtrListNode *n = list->head;
    while (n != nullptr) {
        PtrListNode *next = n->next;
        if (release != nullptr)
            release(n->item);
        free(n);
        n = next;
    }
    free(list);
}

ThreadSlot *thread_slot_new(pthread_t thread_id)
{
    ThreadSlot *slot = static_cast<ThreadSlot *>(calloc(1, sizeof *slot));
    if (slot == nullptr)
        return nullptr;
    slot->thread_id = thread_id;
    slot->working = 0;
    slot->alive = 1;
    slot->reserved = 0;
    return slot;
}
