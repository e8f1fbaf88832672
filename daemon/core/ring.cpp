/* A bounded ring of pointers that drops its oldest item when full. */
#include "daemon/core/ring.h"

#include <stdlib.h>

// Holds up to capacity pointers in a circular array that has one slot more than that. The extra
// slot stays unused, so write equal to oldest means empty and never full. Pushing advances write
// and, when full, oldest too; the readers count backwards from write and remove nothing. Nothing
// here locks, so callers sharing a ring must serialise their calls.
Ring *ring_new(size_t capacity, void (*release)(void *item))
{
    // The upper bound keeps capacity + 1 and the byte size of the array from overflowing.
    if (capacity == 0 || capacity >= SIZE_MAX / sizeof(void *) - 1)
        return nullptr;
    Ring *ring = static_cast<Ring *>(calloc(1, sizeof *ring));
    if (ring == nullptr)
        return nullptr;
    ring->items = static_cast<void **>(calloc(capacity + 1, sizeof(void *)));
    if (ring->items == nullptr) {
        free(ring);
        return nullptr;
    }
    ring->release = release;
    ring->slots = capacity + 1;
    return ring;
}

size_t ring_count(const Ring *ring)
{
    if (ring == nullptr)
        return 0;
    // Adding slots first avoids going below zero: with 4 slots, write 1 and oldest 2 the count is
    // (1 + 4 - 2) % 4 = 3.
    return (ring->write + ring->slots - ring->oldest) % ring->slots;
}

int ring_is_full(const Ring *ring)
{
    return ring != nullptr && ring_count(ring) == ring->slots - 1;
}

int ring_is_empty(const Ring *ring)
{
    return ring_count(ring) == 0;
}

int ring_push(Ring *ring, void *item)
{
    if (ring == nullptr)
        return -1;
    if (ring_is_full(ring)) {
        if (ring->release != nullptr)
            ring->release(ring->items[ring->oldest]);
        ring->items[ring->oldest] = nullptr;
        ring->oldest = (ring->oldest + 1) % ring->slots;
    }
    ring->items[ring->write] = item;
    ring->write = (ring->write + 1) % ring->slots;
    ring->pushed++;
    return 0;
}

/* Slot of the item `back` places behind the newest (1 = newest). */
static size_t slot_back(const Ring *ring, size_t back)
{
    return (ring->write + ring->slots - back) % ring->slots;
}

int ring_get_back(const Ring *ring, size_t *place, void **item)
{
    if (ring == nullptr || place == nullptr || item == nullptr)
        return -1;
    size_t count = ring_count(ring);
    if (count == 0)
        return -2;
    if (*place == 0 || *place > count)
        *place = count;
    *item = ring->items[slot_back(ring, *place)];
    return 0;
}

int ring_get_seq(const Ring *ring, uint32_t *seq, void **item)
{
    if (ring == nullptr || seq == nullptr || item == nullptr)
        return -1;
    size_t count = ring_count(ring);
    if (count == 0)
        return -2;
    uint32_t newest = ring->pushed;
    uint32_t oldest = newest - static_cast<uint32_t>(count) + 1;
    /* Unsigned distances keep this right when the counter wraps. */
    uint32_t back = newest - *seq;
    // After 5 pushes into a capacity of 3, numbers 3 to 5 are held. Asking for 4 gives back 1;
    // asking for 1 gives 4, and asking for 6 wraps to a huge distance, so both fall back to number
    // 3.
    if (back >= count) {
        *seq = oldest;
        back = static_cast<uint32_t>(count) - 1;
    }
    *item = ring->items[slot_back(ring, back + 1)];
    return 0;
}

void ring_free(Ring *ring)
{
    if (ring == nullptr)
        return;
    if (ring->release != nullptr) {
        for (size_t i = ring->oldest; i != ring->write; i = (i + 1) % ring->slots)
            ring->release(ring->items[i]);
    }
    free(ring->items);
    free(ring);
}
