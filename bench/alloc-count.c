/* bench/alloc-count.c: an LD_PRELOAD library for the benchmarks. It counts the process's
 * allocation calls (malloc, calloc, realloc, posix_memalign, aligned_alloc, memalign,
 * valloc, pvalloc; operator new goes through malloc) in one 64-bit counter kept in the
 * file that ALLOC_COUNT_FILE names, mapped shared, so that the benchmark reads the count
 * whenever it likes without signalling the process. Not part of the product. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t n, size_t size);
extern void *__libc_realloc(void *p, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);
extern void *__libc_valloc(size_t size);
extern void *__libc_pvalloc(size_t size);

/* Calls made before the counter file is mapped count here and are added to it once. */
static _Atomic uint64_t early;
static _Atomic uint64_t *counter = &early;

static void count(void)
{
    atomic_fetch_add_explicit(counter, 1, memory_order_relaxed);
}

__attribute__((constructor)) static void map_counter(void)
{
    const char *path = getenv("ALLOC_COUNT_FILE");
    if (path == NULL)
        return;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (ftruncate(fd, sizeof(uint64_t)) == 0) {
        void *map = mmap(NULL, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
            _Atomic uint64_t *shared = map;
            atomic_store(shared, atomic_load(&early));
            counter = shared;
        }
    }
    close(fd);
}

void *malloc(size_t size)
{
    count();
    return __libc_malloc(size);
}

void *calloc(size_t n, size_t size)
{
    count();
    return __libc_calloc(n, size);
}

void *realloc(void *p, size_t size)
{
    count();
    return __libc_realloc(p, size);
}

void *memalign(size_t alignment, size_t size)
{
    count();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    count();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
    count();
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0)
        return 22; /* EINVAL */
    void *p = __libc_memalign(alignment, size);
    if (p == NULL && size != 0)
        return 12; /* ENOMEM */
    *out = p;
    return 0;
}

void *valloc(size_t size)
{
    count();
    return __libc_valloc(size);
}

void *pvalloc(size_t size)
{
    count();
    return __libc_pvalloc(size);
}
