/* TAR archives: header test, listing of files, directories and links with their whole
 * names (GNU long names, the ustar prefix, pax "path", "linkpath" and "size"), and
 * extraction; a hard link to a file extracted earlier through the same handle becomes a
 * copy of it (one to a symbolic link is not made, as that link is not), and a GNU sparse
 * file (old GNU headers, pax versions 0.0, 0.1 and 1.0) is written whole, its holes as
 * zeros. A member whose header checksum is wrong is listed but not extracted. */
#include "installer/archive/formats/tar.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "installer/archive/archive_util.h"

namespace {

/* What the listing keeps in ArchiveEntry::method: the position of the member's first
 * header (a multiple of 512) and, in the low bits, how the entry must be extracted. */
const uint32_t kMarkMask = 511;
enum { MARK_NONE = 0, MARK_HARD_LINK = 1, MARK_DAMAGED = 2, MARK_NAME_CUT = 3,
       MARK_HEADER_SUM = 4, MARK_SPARSE = 5, MARK_VOLUME = 6 };

/* What a path the handle met holds: a file it wrote, or a symbolic link, which is not made
 * (a hard link to one is a link too, and is not made either). */
const char WRITTEN_NONE = 0, WRITTEN_FILE = 'f', WRITTEN_LINK = 'l';

/* Largest pax extended header read; a bigger one leaves its member's names unreadable. */
const uint64_t kPaxLimit = 1 << 20;

struct TarState {
    ArchiveCommonState common;
    unsigned char buffer[8192];
    /* output paths this handle met, for hard links: each a kind byte (WRITTEN_*) followed
     * by the NUL-terminated path */
    char *written;
    size_t writtenLength;
    size_t writtenCapacity;
    /* open-addressed hash of those paths (offset + 1 of a path into written, 0 = free), so
     * that remembering and finding one costs the same in an archive of many members */
    size_t *writtenIndex;
    size_t writtenSlots; /* a power of two, or 0 */
    size_t writtenCount;
};

/* The octal digit rule of tarOctal, in 64 bits so that an oversized field is seen; a
 * field whose first byte has the high bit set holds a base-256 number (GNU). */
uint64_t octal64(const unsigned char *field, size_t length)
{
    uint64_t value = 0;
    if (length > 0 && (field[0] & 0x80)) {
        if (field[0] != 0x80)
            return ~0ull; /* negative, or more than 56 bits */
        for (size_t i = 1; i < length; i++) {
            if (value >> 56)
                return ~0ull;
            value = (value << 8) | field[i];
        }
        return value;
    }
    for (size_t i = 0; i < length; i++) {
        unsigned char c = field[i];
        if (c == ' ')
            continue;
        if (c == '\0')
            break;
        value = value * 8 + static_cast<uint64_t>(static_cast<int>(c) - '0');
        if (value > 0xFFFFFFFFull * 8)
            return ~0ull; /* already far beyond anything listable */
    }
    return value;
}

uint32_t kindOf(unsigned char typeflag, const char *name)
{
    uint32_t kind;
    switch (typeflag) {
    case '\0':
    case '0':
    case '7':
        kind = ENTRY_FILE;
        break;
    case '1':
    case '2':
        kind = ENTRY_LINK;
        break;
    case '5':
        kind = ENTRY_DIRECTORY;
        break;
    default:
        kind = ENTRY_OTHER;
        break;
    }
    size_t n = strlen(name);
    if (n > 0 && name[n - 1] == '/')
        kind = ENTRY_DIRECTORY;
    return kind;
}

/* One name as a member's headers give it; cut tells it did not fit 1023 bytes. */
struct TarName {
    char text[1024];
    bool set;
    bool cut;
};

void setName(TarName *n, const char *text, size_t length)
{
    n->set = true;
    n->cut = length > 1023;
    if (n->cut)
        length = 1023;
    memcpy(n->text, text, length);
    n->text[length] = '\0';
}

/* Most parts a sparse file's map may name (GNU tar writes one per run of data). */
const size_t kMaxParts = 1 << 20;

/* The parts of a sparse file: offset and length pairs in file order. */
struct SparseMap {
    uint64_t *pairs;
    size_t count, capacity; /* in pairs */
    bool bad;               /* a value that is no number, or no room for one more pair */
    uint64_t pendingOffset; /* pax 0.0: an offset record waiting for its length */
    bool pending;
};

void addPart(SparseMap *map, uint64_t offset, uint64_t length, const ArchiveFileOps *fops)
{
    if (!map || map->bad)
        return;
    if (offset == ~0ull || length == ~0ull) {
        map->bad = true;
        return;
    }
    if (map->count == map->capacity) {
        size_t capacity = map->capacity ? map->capacity * 2 : 16;
        uint64_t *grown = capacity > kMaxParts ? nullptr : static_cast<uint64_t *>(
            FIO_realloc(map->pairs, capacity * 2 * sizeof(uint64_t), fops));
        if (!grown) {
            map->bad = true; /* the pairs so far stay with the map, which frees them */
            return;
        }
        map->pairs = grown;
        map->capacity = capacity;
    }
    map->pairs[2 * map->count] = offset;
    map->pairs[2 * map->count + 1] = length;
    map->count++;
}

/* How a sparse member stores its map. */
enum { SPARSE_NONE = 0, SPARSE_OLD_GNU, SPARSE_PAX_0, SPARSE_PAX_1 };

/* A member as its chain of headers describes it. */
struct TarMember {
    unsigned char header[512]; /* the member's own header */
    uint32_t chainStart;       /* position of the first header of the chain */
    uint32_t dataStart;
    uint64_t size;
    TarName name, link;
    bool sumBad; /* a header of the chain has the ustar magic but a wrong checksum */
    int sparse;  /* SPARSE_*: the data are the parts of a file of realSize bytes */
    uint64_t realSize;
};

/* What a pax extended header's records say about its member. */
struct PaxRecords {
    TarName path, link, sparseName;
    bool sized;
    uint64_t size;
    bool sparseRecords;    /* any GNU.sparse record */
    bool realSet;
    uint64_t realSize;     /* GNU.sparse.size (0.x) or GNU.sparse.realsize (1.0) */
    bool major1;           /* GNU.sparse.major=1: the map leads the data */
};

/* The header's checksum field matches the sum of its bytes, taken unsigned (POSIX) or
 * signed (some old writers), the field itself counted as eight blanks. */
bool headerSumMatches(const unsigned char *block)
{
    long sum = 256, signedSum = 256;
    for (int i = 0; i < 512; i++) {
        if (i < 148 || i >= 156) {
            sum += block[i];
            signedSum += static_cast<signed char>(block[i]);
        }
    }
    long stored = static_cast<long>(octal64(block + 148, 8));
    return stored == sum || stored == signedSum;
}

/* The data of a long-name ('L', 'K') header: the name up to its first NUL. */
bool readLongName(void *file, uint64_t size, TarName *out, const ArchiveFileOps *fops)
{
    char buf[1025];
    size_t want = size < sizeof buf ? static_cast<size_t>(size) : sizeof buf;
    if (FIO_fread(buf, 1, want, file, fops) != want)
        return false;
    size_t length = strnlen(buf, want);
    /* a name that reaches the end of what was read may go on: cut unless all was read */
    setName(out, buf, length);
    if (length == want && size > want)
        out->cut = true;
    return true;
}

/* A decimal number of a pax record or a sparse map: digits only; ~0 for anything else. */
uint64_t paxNumber(const char *text, size_t length)
{
    uint64_t value = 0;
    if (length == 0 || length > 19)
        return ~0ull;
    for (size_t i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9')
            return ~0ull;
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    return value;
}

/* Parts of a GNU.sparse.map record: offset,length,offset,length... */
void parseMapList(const char *text, size_t length, SparseMap *map, const ArchiveFileOps *fops)
{
    size_t p = 0, n = 0;
    uint64_t values[2];
    while (p <= length) {
        size_t q = p;
        while (q < length && text[q] != ',')
            q++;
        values[n++] = paxNumber(text + p, q - p);
        if (n == 2) {
            addPart(map, values[0], values[1], fops);
            n = 0;
        }
        p = q + 1;
    }
    if (n != 0 && map)
        map->bad = true;
}

bool keyIs(const char *key, size_t length, const char *text)
{
    return length == strlen(text) && memcmp(key, text, length) == 0;
}

/* The records of a pax extended header's data that name, size and map its member; map
 * (may be null) receives the parts of a pax 0.0 or 0.1 sparse file. */
void parsePax(const char *data, size_t size, PaxRecords *r, SparseMap *map,
              const ArchiveFileOps *fops)
{
    size_t p = 0;
    while (p < size) {
        size_t q = p;
        uint64_t length = 0;
        while (q < size && data[q] >= '0' && data[q] <= '9' && length < kPaxLimit)
            length = length * 10 + static_cast<uint64_t>(data[q++] - '0');
        if (q == p || q >= size || data[q] != ' ' || length < 5 || length > size - p)
            return;
        const char *key = data + q + 1;
        const char *end = data + p + length - 1; /* the record's newline */
        const char *eq = static_cast<const char *>(memchr(key, '=', static_cast<size_t>(end - key)));
        if (*end != '\n' || !eq)
            return;
        size_t keyLength = static_cast<size_t>(eq - key);
        const char *value = eq + 1;
        size_t valueLength = static_cast<size_t>(end - value);
        if (keyIs(key, keyLength, "path")) {
            setName(&r->path, value, valueLength);
        } else if (keyIs(key, keyLength, "linkpath")) {
            setName(&r->link, value, valueLength);
        } else if (keyIs(key, keyLength, "size")) {
            r->sized = true;
            r->size = paxNumber(value, valueLength);
        } else if (keyLength > 11 && memcmp(key, "GNU.sparse.", 11) == 0) {
            r->sparseRecords = true;
            if (keyIs(key, keyLength, "GNU.sparse.name")) {
                setName(&r->sparseName, value, valueLength);
            } else if (keyIs(key, keyLength, "GNU.sparse.size") ||
                       keyIs(key, keyLength, "GNU.sparse.realsize")) {
                r->realSet = true;
                r->realSize = paxNumber(value, valueLength);
            } else if (keyIs(key, keyLength, "GNU.sparse.major")) {
                r->major1 = valueLength == 1 && value[0] == '1';
            } else if (keyIs(key, keyLength, "GNU.sparse.map")) {
                parseMapList(value, valueLength, map, fops);
            } else if (map && keyIs(key, keyLength, "GNU.sparse.offset")) {
                map->bad |= map->pending;
                map->pending = true;
                map->pendingOffset = paxNumber(value, valueLength);
            } else if (map && keyIs(key, keyLength, "GNU.sparse.numbytes")) {
                map->bad |= !map->pending;
                map->pending = false;
                addPart(map, map->pendingOffset, paxNumber(value, valueLength), fops);
            }
        }
        p += length;
    }
}

bool allZero(const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != 0)
            return false;
    return true;
}

/* The parts named by old GNU sparse entries (24 bytes each: offset, length); an entry
 * whose first byte is NUL ends them. */
void addOldGnuParts(const unsigned char *entries, int count, SparseMap *map,
                    const ArchiveFileOps *fops)
{
    for (int i = 0; i < count && map; i++) {
        const unsigned char *e = entries + 24 * i;
        if (e[0] == 0)
            break;
        addPart(map, octal64(e, 12), octal64(e + 12, 12), fops);
    }
}

/* The member whose chain of headers starts at the file's position. Returns 1 with m
 * filled and the file at the member's data, 0 at the end of the archive (a block
 * of zeros, or nothing more), -1 on damage (m->chainStart, and m->header when one was
 * read, set). map (may be null) receives the parts of a sparse file whose map lies in its
 * headers. */
int readMember(void *file, TarMember *m, const ArchiveFileOps *fops, SparseMap *map = nullptr)
{
    memset(m, 0, sizeof *m);
    uint32_t pos = FIO_ftell(file, fops);
    if (pos == 0xFFFFFFFFu)
        return -1;
    m->chainStart = pos;
    PaxRecords pax = {};
    TarName longName = {}, longLink = {};
    for (int headers = 0;; headers++) {
        size_t got = FIO_fread(m->header, 1, 512, file, fops);
        /* the end of the file where a member may start; one that falls inside the padding
         * of the member before it means the archive was cut (tar: "Unexpected EOF") */
        if (got == 0 && headers == 0)
            return FIO_fgetfilesize(file, fops) < pos ? -1 : 0;
        if (got != 512)
            return -1;
        /* the end is a block of zeros; a header whose name's first byte is zero is damage
         * (the members behind it would go unreported) */
        if (headers == 0 && m->header[0] == 0 && allZero(m->header, 512))
            return 0;
        if (!tarHeaderCheck(m->header, 512))
            return -1;
        if (!headerSumMatches(m->header))
            m->sumBad = true;
        uint64_t size = octal64(m->header + 124, 12);
        uint32_t here = FIO_ftell(file, fops);
        if (here == 0xFFFFFFFFu)
            return -1;
        unsigned char type = m->header[156];
        if (type != 'L' && type != 'K' && type != 'x' && type != 'g') {
            if (type == 'S') {
                /* old GNU sparse: four parts in the header, more in blocks that follow it
                 * outside the size, before the data */
                m->sparse = SPARSE_OLD_GNU;
                m->realSize = octal64(m->header + 483, 12);
                addOldGnuParts(m->header + 386, 4, map, fops);
            }
            for (bool more = type == 'S' && m->header[482] != 0; more;) {
                unsigned char ext[512];
                if (here > 0xFFFFFFFFu - 1024 || FIO_fread(ext, 1, 512, file, fops) != 512)
                    return -1;
                addOldGnuParts(ext, 21, map, fops);
                here += 512;
                more = ext[504] != 0;
            }
            m->dataStart = here;
            m->size = pax.sized ? pax.size : size;
            break;
        }
        if (size > 0xFFFFFFFFull)
            return -1;
        uint64_t next = here + ((size + 511) & ~uint64_t{511});
        if (next > 0x7FFFFFFFull)
            return -1;
        if (type == 'L' && !readLongName(file, size, &longName, fops))
            return -1;
        if (type == 'K' && !readLongName(file, size, &longLink, fops))
            return -1;
        if (type == 'x') {
            if (size > kPaxLimit) {
                pax.path.set = pax.path.cut = pax.link.set = pax.link.cut = true;
            } else if (size > 0) {
                char *data = static_cast<char *>(FIO_malloc(static_cast<size_t>(size), fops));
                if (!data)
                    return -1;
                bool ok = FIO_fread(data, 1, static_cast<size_t>(size), file, fops) == size;
                if (ok)
                    parsePax(data, static_cast<size_t>(size), &pax, map, fops);
                FIO_free(data, fops);
                if (!ok)
                    return -1;
            }
        }
        if (FIO_fseek(file, static_cast<long>(next), SEEK_SET, fops) != 0)
            return -1;
    }
    if (pax.sparseRecords && m->sparse == SPARSE_NONE) {
        m->sparse = pax.major1 ? SPARSE_PAX_1 : SPARSE_PAX_0;
        /* without its real size the file cannot be rebuilt: ~0 is refused as damage */
        m->realSize = pax.realSet ? pax.realSize : ~0ull;
    }
    if (map && map->pending)
        map->bad = true;
    if (pax.sparseName.set)
        m->name = pax.sparseName;
    else if (pax.path.set)
        m->name = pax.path;
    else if (longName.set)
        m->name = longName;
    else {
        /* POSIX ustar: prefix "/" name; GNU headers use the prefix area for other data */
        char joined[300];
        size_t n = 0;
        if (memcmp(m->header + 257, "ustar\0", 6) == 0 && m->header[345] != '\0') {
            n = strnlen(reinterpret_cast<const char *>(m->header + 345), 155);
            memcpy(joined, m->header + 345, n);
            joined[n++] = '/';
        }
        size_t k = strnlen(reinterpret_cast<const char *>(m->header), 100);
        memcpy(joined + n, m->header, k);
        setName(&m->name, joined, n + k);
    }
    if (pax.link.set)
        m->link = pax.link;
    else if (longLink.set)
        m->link = longLink;
    else
        setName(&m->link, reinterpret_cast<const char *>(m->header + 157),
                strnlen(reinterpret_cast<const char *>(m->header + 157), 100));
    return 1;
}

int copyData(TarState *st, void *in, void *out, uint32_t count, const ArchiveFileOps *fops)
{
    while (count > 0) {
        uint32_t want = count < sizeof st->buffer ? count : sizeof st->buffer;
        size_t got = FIO_fread(st->buffer, 1, want, in, fops);
        if (got > 0 && FIO_fwrite(st->buffer, 1, got, out, fops) != got)
            return AERR_WRITE;
        if (got < want)
            return AERR_INCOMPLETE;
        count -= want;
        int rc = archive_progress_add(&st->common, want);
        if (rc)
            return rc;
    }
    return AERR_OK;
}

size_t pathHash(const char *path)
{
    size_t h = 14695981039346656037ull & SIZE_MAX; /* FNV-1a */
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(path); *p; p++)
        h = (h ^ *p) * (1099511628211ull & SIZE_MAX);
    return h;
}

/* The slot that holds path, or the free slot where it would go (writtenSlots > 0). */
size_t writtenSlot(const TarState *st, const char *path)
{
    size_t mask = st->writtenSlots - 1;
    size_t i = pathHash(path) & mask;
    while (st->writtenIndex[i] != 0 && strcmp(st->written + st->writtenIndex[i] - 1, path) != 0)
        i = (i + 1) & mask;
    return i;
}

/* The WRITTEN_* kind of path as last met by this handle. */
char writtenKind(const TarState *st, const char *path)
{
    if (st->writtenSlots == 0)
        return WRITTEN_NONE;
    size_t at = st->writtenIndex[writtenSlot(st, path)];
    return at != 0 ? st->written[at - 2] : WRITTEN_NONE;
}

/* Doubles the hash (kept at most half full); false when that cannot be allocated. */
bool growWrittenIndex(TarState *st, const ArchiveFileOps *fops)
{
    size_t slots = st->writtenSlots ? st->writtenSlots * 2 : 1024;
    size_t *index = static_cast<size_t *>(FIO_calloc(slots, sizeof(size_t), fops));
    if (!index)
        return false;
    size_t *old = st->writtenIndex;
    size_t oldSlots = st->writtenSlots;
    st->writtenIndex = index;
    st->writtenSlots = slots;
    for (size_t i = 0; i < oldSlots; i++)
        if (old[i] != 0)
            index[writtenSlot(st, st->written + old[i] - 1)] = old[i];
    FIO_free(old, fops);
    return true;
}

/* Remembers what an output path now holds (kind WRITTEN_FILE or WRITTEN_LINK; the member
 * met last decides, as on disk for tar); a failed allocation only loses later hard links
 * to it. */
void rememberWritten(TarState *st, const char *path, char kind, const ArchiveFileOps *fops)
{
    if (writtenKind(st, path) != WRITTEN_NONE) {
        st->written[st->writtenIndex[writtenSlot(st, path)] - 2] = kind;
        return;
    }
    if ((st->writtenCount + 1) * 2 > st->writtenSlots && !growWrittenIndex(st, fops))
        return;
    size_t n = strlen(path) + 2;
    if (st->writtenLength + n > st->writtenCapacity) {
        size_t capacity = st->writtenCapacity ? st->writtenCapacity * 2 : 4096;
        while (capacity < st->writtenLength + n)
            capacity *= 2;
        char *grown = static_cast<char *>(FIO_realloc(st->written, capacity, fops));
        if (!grown)
            return;
        st->written = grown;
        st->writtenCapacity = capacity;
    }
    st->written[st->writtenLength] = kind;
    memcpy(st->written + st->writtenLength + 1, path, n - 1);
    st->writtenIndex[writtenSlot(st, path)] = st->writtenLength + 2;
    st->writtenLength += n;
    st->writtenCount++;
}

void releaseTar(void *state, const ArchiveFileOps *fops)
{
    TarState *st = static_cast<TarState *>(state);
    FIO_free(st->written, fops);
    st->written = nullptr;
    st->writtenLength = st->writtenCapacity = 0;
    FIO_free(st->writtenIndex, fops);
    st->writtenIndex = nullptr;
    st->writtenSlots = st->writtenCount = 0;
}

/* A hard link: a copy of its target when this handle wrote the target as a file, nothing
 * when the target is a symbolic link it met (the link is one too), else 25. */
int extractHardLink(ArchiveHandle *handle, TarState *st, const ArchiveEntry *entry,
                    const char *destDir, const char *path)
{
    const ArchiveFileOps *fops = handle->fops;
    TarMember m;
    if (FIO_fseek(handle->file, static_cast<long>(entry->method & ~kMarkMask), SEEK_SET,
                  fops) != 0 ||
        readMember(handle->file, &m, fops) != 1)
        return AERR_READ;
    if (m.link.cut)
        return AERR_CREATE;
    char target[1024];
    if (archive_output_path(destDir, m.link.text, "", target) != AERR_OK)
        return AERR_NOT_FOUND;
    char kind = writtenKind(st, target);
    if (kind == WRITTEN_NONE)
        return AERR_NOT_FOUND;
    if (kind == WRITTEN_LINK) {
        rememberWritten(st, path, WRITTEN_LINK, fops);
        return AERR_OK;
    }
    if (strcmp(target, path) == 0)
        return AERR_OK;
    void *in = FIO_fopen(target, "rb", fops);
    if (!in)
        return AERR_NOT_FOUND;
    int rc = archive_progress_start(&st->common, 0);
    void *out = rc == AERR_OK ? openCreatingDirs(path, "wb", fops) : nullptr;
    if (rc == AERR_OK && !out)
        rc = AERR_CREATE;
    while (rc == AERR_OK) {
        size_t got = FIO_fread(st->buffer, 1, sizeof st->buffer, in, fops);
        if (got == 0)
            break;
        if (FIO_fwrite(st->buffer, 1, got, out, fops) != got)
            rc = AERR_WRITE;
        else
            rc = archive_progress_add(&st->common, static_cast<uint32_t>(got));
    }
    if (out && FIO_fclose(out, fops) != 0 && rc == AERR_OK)
        rc = AERR_WRITE;
    FIO_fclose(in, fops);
    if (rc == AERR_OK) {
        rememberWritten(st, path, WRITTEN_FILE, fops);
        rc = archive_progress_done(&st->common);
    }
    return rc;
}

/* Writes n zero bytes. */
int writeZeros(TarState *st, void *out, uint64_t n, const ArchiveFileOps *fops)
{
    memset(st->buffer, 0, sizeof st->buffer);
    while (n > 0) {
        uint32_t want = n < sizeof st->buffer ? static_cast<uint32_t>(n) : sizeof st->buffer;
        if (FIO_fwrite(st->buffer, 1, want, out, fops) != want)
            return AERR_WRITE;
        n -= want;
        int rc = archive_progress_add(&st->common, want);
        if (rc)
            return rc;
    }
    return AERR_OK;
}

/* The map at the start of a pax 1.0 sparse file's data: decimal numbers each ended by a
 * newline, the count of parts and then each part's offset and length, padded to a whole
 * block. Leaves the file at the first part; *mapBytes = the blocks the map takes. */
bool readLeadingMap(TarState *st, void *file, uint64_t stored, SparseMap *map,
                    uint64_t *mapBytes, const ArchiveFileOps *fops)
{
    uint64_t used = 0, parts = 0, values[2] = {0, 0};
    size_t have = 0, at = 0;
    int field = -1; /* -1: the count; then 0 offset, 1 length */
    char digits[24];
    size_t nd = 0;
    for (;;) {
        if (at == have) {
            if (used + 512 > stored)
                return false;
            if (FIO_fread(st->buffer, 1, 512, file, fops) != 512)
                return false;
            used += 512;
            have = 512;
            at = 0;
        }
        char c = static_cast<char>(st->buffer[at++]);
        if (c != '\n') {
            if (nd == sizeof digits)
                return false;
            digits[nd++] = c;
            continue;
        }
        uint64_t v = paxNumber(digits, nd);
        nd = 0;
        if (v == ~0ull)
            return false;
        if (field < 0) {
            parts = v;
        } else {
            values[field] = v;
            if (field == 1) {
                addPart(map, values[0], values[1], fops);
                if (map->bad)
                    return false;
            }
        }
        field = field == 1 ? 0 : field + 1;
        if (field == 0 && map->count == parts) {
            *mapBytes = used;
            return true;
        }
    }
}

/* A sparse file: its parts at their offsets, the holes between them and after the last
 * one as zeros, up to its real size. */
int extractSparse(ArchiveHandle *handle, TarState *st, const ArchiveEntry *entry,
                  const char *path)
{
    const ArchiveFileOps *fops = handle->fops;
    TarMember m;
    SparseMap map = {};
    int rc = AERR_OK;
    uint64_t mapBytes = 0;
    if (FIO_fseek(handle->file, static_cast<long>(entry->method & ~kMarkMask), SEEK_SET,
                  fops) != 0 ||
        readMember(handle->file, &m, fops, &map) != 1)
        rc = AERR_READ;
    else if (m.sparse == SPARSE_PAX_1 && !map.bad)
        map.bad = !readLeadingMap(st, handle->file, m.size, &map, &mapBytes, fops);
    /* the parts lie in file order within the real size and the stored data hold them */
    uint64_t end = 0, stored = 0;
    for (size_t i = 0; rc == AERR_OK && !map.bad && i < map.count; i++) {
        uint64_t offset = map.pairs[2 * i], length = map.pairs[2 * i + 1];
        if (offset < end || length > m.realSize || offset > m.realSize - length)
            map.bad = true;
        end = offset + length;
        stored += length;
    }
    if (rc == AERR_OK &&
        (map.bad || m.realSize > 0xFFFFFFFFull || stored > m.size - mapBytes))
        rc = AERR_BAD_HEADER;
    void *out = nullptr;
    if (rc == AERR_OK)
        rc = archive_progress_start(&st->common, entry->size);
    if (rc == AERR_OK && !(out = openCreatingDirs(path, "wb", fops)))
        rc = AERR_CREATE;
    /* what the size limit leaves room for */
    uint64_t room = rc == AERR_OK ? archive_limit_room(&st->common, entry->size) : 0;
    uint64_t done = 0;
    for (size_t i = 0; rc == AERR_OK && i <= map.count && done < room; i++) {
        uint64_t offset = i < map.count ? map.pairs[2 * i] : m.realSize;
        uint64_t length = i < map.count ? map.pairs[2 * i + 1] : 0;
        uint64_t zeros = offset - done < room - done ? offset - done : room - done;
        rc = writeZeros(st, out, zeros, fops);
        done += zeros;
        uint64_t copy = length < room - done ? length : room - done;
        if (rc == AERR_OK && copy > 0) {
            rc = copyData(st, handle->file, out, static_cast<uint32_t>(copy), fops);
            done += copy;
        }
    }
    if (rc == AERR_OK && done < entry->size)
        rc = AERR_SIZE_LIMIT;
    if (out && FIO_fclose(out, fops) != 0 && rc == AERR_OK)
        rc = AERR_WRITE;
    FIO_free(map.pairs, fops);
    if (rc == AERR_OK) {
        rememberWritten(st, path, WRITTEN_FILE, fops);
        rc = archive_progress_done(&st->common);
    }
    return rc;
}

} // namespace

uint32_t tarOctal(const unsigned char *field, size_t length)
{
    return static_cast<uint32_t>(octal64(field, length));
}

int tarHeaderCheck(const unsigned char *block, uint32_t length)
{
    if (!block || length < 512)
        return 0;
    if (memcmp(block + 257, "ustar", 5) == 0 || memcmp(block + 257, "GNUtar", 6) == 0)
        return 1;
    unsigned char type = block[156];
    /* GNU tar writes a volume label ('V', tar --label) and the continuation of a file from
     * the volume before ('M', tar --multi-volume) without magic and without a mode */
    bool gnuVolume = type == 'V' || type == 'M';
    if (type != '\0' && !strchr("01234567", type) && !gnuVolume)
        return 0;
    if (!headerSumMatches(block))
        return 0;
    if (gnuVolume)
        return 1;
    for (int i = 100; i < 106; i++)
        if (block[i] < 0x20 || block[i] > 0x7E)
            return 0;
    return 1;
}

int tarList(void *file, ArchiveScanState *, ArchiveEntry *entry, const ArchiveFileOps *fops)
{
    for (;;) {
        entry->crc = 0;
        entry->flags = 0;
        TarMember m;
        int got = readMember(file, &m, fops);
        if (got == 0)
            return 0;
        uint32_t mark = MARK_NONE;
        uint64_t rounded = (m.size + 511) & ~uint64_t{511};
        if (got < 0 || m.size > 0xFFFFFFFFull || m.dataStart + rounded > 0xFFFFFFFFull) {
            /* listed once, so that the damage is reported when it is extracted; the
             * listing ends after it */
            entry->name[0] = '\0';
            if (tarHeaderCheck(m.header, 512)) {
                memcpy(entry->name, m.header, 100);
                entry->name[100] = '\0';
            }
            entry->kind = ENTRY_FILE;
            entry->size = entry->packedSize = 0;
            entry->offset = m.chainStart;
            entry->method = (m.chainStart & ~kMarkMask) | MARK_DAMAGED;
            FIO_fseek(file, 0, SEEK_END, fops);
            return 1;
        }
        entry->offset = m.dataStart;
        memcpy(entry->name, m.name.text, sizeof entry->name);
        unsigned char type = m.header[156];
        entry->kind = kindOf(type == 'S' ? '0' : type, entry->name);
        /* the rest of a file begun in the volume before: listed, so that the part missing
         * is reported when it is extracted (tar: "file is continued from another volume") */
        if (type == 'M' && entry->kind == ENTRY_OTHER)
            entry->kind = ENTRY_FILE;
        if (type == 'M')
            mark = MARK_VOLUME;
        else if (m.sumBad)
            mark = MARK_HEADER_SUM;
        else if (m.name.cut)
            mark = MARK_NAME_CUT;
        else if (m.sparse != SPARSE_NONE && entry->kind == ENTRY_FILE)
            mark = MARK_SPARSE;
        else if (type == '1' && entry->kind == ENTRY_LINK)
            mark = MARK_HARD_LINK;
        entry->method = m.chainStart | mark;
        entry->size = entry->packedSize = static_cast<uint32_t>(m.size);
        /* a file's data cut short: its extraction reports it, and the listing ends here */
        uint32_t fileSize = FIO_fgetfilesize(file, fops);
        if (entry->kind == ENTRY_FILE && m.dataStart + m.size > fileSize)
            rounded = fileSize - m.dataStart;
        /* a sparse file lists the size it is written with; one beyond 32 bits, or without
         * a size, lists 0 and fails when it is extracted */
        if (m.sparse != SPARSE_NONE && entry->kind == ENTRY_FILE)
            entry->size = m.realSize > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(m.realSize);
        if (FIO_fseek(file, static_cast<long>(m.dataStart + rounded), SEEK_SET, fops) != 0)
            return 0;
        if (entry->kind != ENTRY_OTHER)
            return 1;
    }
}

int tarExtract(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
               const char *outName)
{
    int rc = archive_extract_checks(handle, entry);
    if (rc != AERR_OK)
        return rc;
    TarState *st = static_cast<TarState *>(handle->formatState);
    const ArchiveFileOps *fops = handle->fops;
    uint32_t mark = entry->method & kMarkMask;
    if (mark == MARK_DAMAGED)
        return AERR_BAD_HEADER;
    if (mark == MARK_VOLUME)
        return AERR_MULTIVOLUME;
    /* tar skips such a member too: its size, type and name cannot be trusted */
    if (mark == MARK_HEADER_SUM)
        return AERR_HEADER_CRC;
    if (mark == MARK_NAME_CUT && !(outName && *outName))
        return AERR_CREATE; /* never written under a cut name */

    char path[1024];
    if (archive_output_path(destDir, entry->name, outName, path) != AERR_OK) {
        /* a directory entry such as "./" names the destination itself */
        char name[1024];
        snprintf(name, sizeof name, "%s", entry->name);
        sanitizeEntryName(name);
        if (entry->kind == ENTRY_DIRECTORY && name[0] == '\0' && !(outName && *outName))
            return (destDir[0] == '\0' || makeDirPath(destDir, fops)) ? AERR_OK : AERR_CREATE;
        return AERR_CREATE;
    }
    if (entry->kind == ENTRY_DIRECTORY)
        return makeDirPath(path, fops) ? AERR_OK : AERR_CREATE;
    if (mark == MARK_HARD_LINK)
        return extractHardLink(handle, st, entry, destDir, path);
    if (entry->kind == ENTRY_LINK)
        rememberWritten(st, path, WRITTEN_LINK, fops);
    if (entry->kind != ENTRY_FILE)
        return AERR_OK;
    if (mark == MARK_SPARSE)
        return extractSparse(handle, st, entry, path);

    if (FIO_fseek(handle->file, static_cast<long>(entry->offset), SEEK_SET, fops) != 0)
        return AERR_READ;
    rc = archive_progress_start(&st->common, entry->size);
    if (rc)
        return rc;
    void *out = openCreatingDirs(path, "wb", fops);
    if (!out)
        return AERR_CREATE;
    uint32_t count = archive_limit_room(&st->common, entry->size);
    rc = copyData(st, handle->file, out, count, fops);
    if (rc == AERR_OK && count < entry->size)
        rc = AERR_SIZE_LIMIT;
    if (FIO_fclose(out, fops) != 0 && rc == AERR_OK)
        rc = AERR_WRITE;
    if (rc == AERR_OK) {
        rememberWritten(st, path, WRITTEN_FILE, fops);
        rc = archive_progress_done(&st->common);
    }
    return rc;
}

const ArchiveFormat kTarFormat = {tarList, tarExtract, sizeof(TarState), releaseTar};
