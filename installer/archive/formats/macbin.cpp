/* MacBinary I, II and III (type 29): the data fork, the resource fork and the Get Info
 * comment of a MacBinary file as up to three entries, copied as stored. */
#include <stdio.h>
#include <string.h>

#include "installer/archive/archive_util.h"
#include "installer/archive/formats/textenc.h"

namespace {

struct MacBinState {
    ArchiveCommonState common;
};

uint32_t be32(const unsigned char *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint64_t round128(uint64_t v) { return (v + 127) & ~static_cast<uint64_t>(127); }

int macbinList(void *file, ArchiveScanState *scan, ArchiveEntry *entry, const ArchiveFileOps *fops)
{
    uint32_t index = FIO_ftell(file, fops) == 0 ? 0 : scan->word0 + 1;
    memset(entry->name, 0, sizeof entry->name);
    entry->kind = ENTRY_FILE;
    entry->size = entry->packedSize = entry->crc = entry->flags = entry->method = 0;
    unsigned char h[128];
    bool ok = FIO_fseek(file, 0, SEEK_SET, fops) == 0 && FIO_fread(h, 1, 128, file, fops) == 128;
    /* the position tells the next call that the listing has begun */
    FIO_fseek(file, 128, SEEK_SET, fops);
    if (!ok || h[0] != 0 || h[1] > 63 || h[74] != 0 || index > 2)
        return 0;
    unsigned version;
    if (memcmp(h + 102, "mBIN", 4) == 0) {
        version = 3;
    } else {
        bool zero = h[82] == 0;
        for (int i = 101; i <= 125 && zero; i++)
            zero = h[i] == 0;
        version = zero ? 1 : 2;
    }
    uint32_t dataLen = be32(h + 83), rsrcLen = be32(h + 87);
    unsigned commentLen = (h[99] << 8) | h[100];
    unsigned secondary = (h[120] << 8) | h[121];
    uint64_t base = 128 + (version >= 2 && secondary > 0 ? round128(secondary) : 0);

    /* the name and its suffix are joined in a larger buffer and then cut to 1023 */
    char name[1024 + 16];
    if (h[1] > 0)
        snprintf(name, sizeof name, "%.*s", h[1], reinterpret_cast<const char *>(h + 2));
    else
        snprintf(name, sizeof name, "%.1019s.data",
                 scan->handle ? scan->handle->path : "");
    /* the data fork, the resource fork, the comment (MacBinary II and III): an empty one is
     * passed over, so an application's resource fork behind an empty data fork is listed */
    const char *suffix = "";
    uint64_t offset = base, size = 0;
    for (;; index++) {
        if (index > 2)
            return 0;
        if (index == 0) {
            size = dataLen;
        } else if (index == 1) {
            size = rsrcLen;
            offset = base + round128(dataLen);
            suffix = ".rsrc";
        } else {
            size = version >= 2 ? commentLen : 0;
            offset = base + round128(dataLen) + round128(rsrcLen);
            suffix = ".info";
        }
        if (size != 0)
            break;
    }
    if (offset > 0xFFFFFFFFull)
        return 0;
    scan->word0 = index;
    scan->word4 = version;
    char joined[sizeof name + 8];
    snprintf(joined, sizeof joined, "%s%s", name, suffix);
    snprintf(entry->name, sizeof entry->name, "%.1023s", joined);
    entry->size = static_cast<uint32_t>(size);
    uint64_t packed = round128(size);
    entry->packedSize = packed > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(packed);
    entry->offset = static_cast<uint32_t>(offset);
    return 1;
}

} // namespace

const ArchiveFormat kMacBinaryFormat = {macbinList, textExtractStored, sizeof(MacBinState), nullptr};
