/* The archive library's handle and public contract: open, close, error texts, the
 * supported-format list, use lists, outside handlers and the version. */
#include "installer/archive/archive.h"

#include <stdio.h>
#include <string.h>

#include "installer/archive/archive_internal.h"
#include "installer/archive/archive_util.h"

namespace {

// One row of the supported-format list. extensions holds one or more patterns separated by
// semicolons. appendNode copies both texts into 50-byte fields, so a text longer than 49
// characters would reach callers cut short.
struct SupportedRow {
    int id;
    const char *name;
    const char *extensions;
};

// ArchiveInitSupportedList copies the rows in this order, so the row order is the order callers
// see; the ids need not ascend. An extension does not identify a type: ".exe" appears in several
// self-extracting rows.
const SupportedRow kSupported[] = {
    {2, "ZIP", ".zip"},
    {6, "ZIP SFX (self extracting)", ".exe"},
    {1, "ARJ", ".arj"},
    {7, "ARJ SFX (self extracting)", ".exe"},
    {5, "TAR (tape archiver)", ".tar"},
    {3, "GZ", ".gz;.tgz"},
    {13, "ZOO", ".zoo"},
    {8, "UUEncoded (+.XXEncoded)", ".uue;.xxe;.uu"},
    {16, "TNEF (Microsoft)", ".dat"},
    {15, "MIME", ".mim;.mme;.mime;.eml;.msg;.cnm"},
    {23, "BinHex (Mac)", ".hqx;.hcx;.hex"},
    {17, "MSCOMPRESS", ".??_"},
    {18, "CAB (Microsoft)", ".cab"},
    {19, "CAB SFX (self extracting)", ".exe"},
    {9, "LZH (+.LHA)", ".lzh;.lha;.ice"},
    {10, "LZH (+.LHA) SFX (self extracting)", ".exe;.com"},
    {20, "RAR", ".rar"},
    {21, "RAR SFX (self extracting)", ".exe"},
    {22, "JAR (Java archive)", ".jar"},
    {24, "BZ2", ".bz2;.tbz2;.tbz"},
    {25, "ACE", ".ace"},
    {26, "ACE SFX (self extracting)", ".exe"},
    {28, "PGP signed message", ".asc"},
    {29, "MacBinary", ".bin"},
    {30, "CHM", ".chm"},
    {31, "CPIO SVR4", ".sv4cpio"},
    {32, "RPM", ".rpm"},
    {27, "Base64", ".b64"},
    {1000, "BSD Mailbox", "mbox"},
    {1001, "Netscape/Mozilla Mailbox", "Inbox"},
    {1002, "Eudora Mailbox", ".mbx"},
    {1003, "Squid cache", ""},
    {1004, "Pegasus Mailbox", ".pmm"},
    {1005, "MS Outlook Mailbox", ".pst"},
};

struct ErrorText {
    int code;
    const char *text;
};

// Searched by code rather than indexed, so gaps are allowed: 20 and 21 have no row and get the
// fallback text of ArchiveGetErrorMessage.
const ErrorText kErrors[] = {
    {0, "Archive is o.k.!"},
    {1, "Out of memory."},
    {2, "Error file open."},
    {3, "Error file read."},
    {4, "Error file write."},
    {5, "Error file create."},
    {6, "All files in archive are encrypted."},
    {7, "Error incomplete block read."},
    {8, "Header of archive is bad."},
    {9, "File is encrypted."},
    {10, "Unknown or unsupported compression method."},
    {11, "Compressed data is bad."},
    {12, "Data is obsolete."},
    {13, "Format is bad."},
    {14, "Checksum of header is invalid."},
    {15, "Checksum of compressed data is invalid."},
    {16, "Checksum of uncompressed file is invalid."},
    {17, "Decompression table has errors."},
    {18, "Unsupported version of archive type."},
    {19, "Unexpected end of file."},
    {22, "Error archive handle."},
    {23, "Unsupported special file type."},
    {24, "Unsupported archive type."},
    {25, "Error file not found."},
    {26, "Format of the archive is unknown."},
    {27, "No files to extract in archive."},
    {28, "Archive is multiple volume."},
    {29, "File size limit reached."},
    {30, "Callback caused an error."},
    {31, "Total loss, can't extract rest of archive."},
    {100, "Header of archive is malformed."},
    {101, "Decompression aborted."},
};

// One registered outside handler. An all-zero slot is free: registration looks for typeId 0, while
// lookups test handler, so both must be set and cleared together.
struct HandlerSlot {
    int typeId;
    char name[50];
    char extensions[50];
    ArchiveHandlerProc handler;
};

// A slot's position is tied to its type id: slot 0 belongs to ATYPE_HANDLER_FIRST, slot 2 to
// ATYPE_HANDLER_FIRST + 2. slotFor relies on this instead of searching, so entries must not be
// moved or compacted after one is unregistered.
HandlerSlot g_slots[5];
int g_slotCount;

bool isHandlerId(int id) { return id >= ATYPE_HANDLER_FIRST && id <= ATYPE_HANDLER_LAST; }

// Gives null both for an id outside the handler range and for an id in the range whose slot is
// free. The result points into g_slots, so unregistering the type clears what it points to.
HandlerSlot *slotFor(int id)
{
    if (!isHandlerId(id))
        return nullptr;
    HandlerSlot *s = &g_slots[id - ATYPE_HANDLER_FIRST];
    return s->handler ? s : nullptr;
}

// The reference to an array of exactly 50 keeps sizeof dst the field size; a plain pointer would
// make it the pointer size. Longer texts are cut to 49 characters plus the terminator, and null
// becomes an empty text.
void copyField(char (&dst)[50], const char *src)
{
    snprintf(dst, sizeof dst, "%s", src ? src : "");
}

// Adds a copy of the texts at the end of the list, so entries keep the order in which they were
// added. Returns 1 when memory is short, with the list as it was. The node comes from fops and
// must be freed through the same operations.
int appendNode(const ArchiveFileOps *fops, ArchiveTypeEntry **list, int id, const char *name,
               const char *extensions)
{
    ArchiveTypeEntry *node =
        static_cast<ArchiveTypeEntry *>(FIO_calloc(1, sizeof(ArchiveTypeEntry), fops));
    if (!node)
        return 1;
    node->typeId = id;
    copyField(node->name, name);
    copyField(node->extensions, extensions);
    ArchiveTypeEntry **at = list;
    while (*at)
        at = &(*at)->next;
    *at = node;
    return 0;
}

void freeList(const ArchiveFileOps *fops, ArchiveTypeEntry **list)
{
    if (!list)
        return;
    if (!fops)
        fops = &kspack_default_fops;
    ArchiveTypeEntry *node = *list;
    while (node) {
        // next is read before the node is freed, since the node's memory may not be touched
        // afterwards.
        ArchiveTypeEntry *next = node->next;
        FIO_free(node, fops);
        node = next;
    }
    *list = nullptr;
}

// Frees the state ArchiveOpen allocated for a built-in type. The format is looked up again by
// typeId, so that field must not change while the handle is open.
void releaseBuiltin(ArchiveHandle *h)
{
    const ArchiveFileOps *fops = h->fops;
    if (h->formatState) {
        const ArchiveFormat *format = archive_format(h->typeId);
        // releaseState runs first, while the state block is still valid; the block itself is freed
        // here and not by the format.
        if (format && format->releaseState)
            format->releaseState(h->formatState, fops);
        FIO_free(h->formatState, fops);
        h->formatState = nullptr;
    }
    if (h->scanState) {
        if (h->scanState->buffer3)
            FIO_free(h->scanState->buffer3, fops);
        if (h->scanState->buffer5)
            FIO_free(h->scanState->buffer5, fops);
        FIO_free(h->scanState, fops);
        h->scanState = nullptr;
    }
}

/* Frees everything a handle holds except its file; the handle itself too. */
void freeHandle(ArchiveHandle *h)
{
    const ArchiveFileOps *fops = h->fops;
    if (h->options)
        FIO_free(h->options, fops);
    if (h->entry)
        FIO_free(h->entry, fops);
    archive_free_kept(h);
    // For an outside type, formatState is the handler's own context. It is not freed here;
    // ArchiveClose hands it back through AH_CLOSE.
    if (!isHandlerId(h->typeId))
        releaseBuiltin(h);
    FIO_free(h, fops);
}

// The common exit for a failed open: stores the code, frees whatever was built so far and returns
// null. It works at any stage because the handle is allocated zeroed, so members not yet reached
// are null and skipped. File and fops are saved first, as freeHandle frees the handle that holds
// them.
ArchiveHandle *failOpen(ArchiveHandle *h, int *error, int code)
{
    if (error)
        *error = code;
    if (h) {
        void *file = h->file;
        const ArchiveFileOps *fops = h->fops;
        freeHandle(h);
        if (file)
            FIO_fclose(file, fops);
    }
    return nullptr;
}

} // namespace

extern "C" {

// type is read as well as written: 0 asks for detection and any other value is used as the type
// without looking at the file, so a caller passing the pointer must set it beforehand. Built-in
// types get their states and an open file, outside types only the context their handler returns.
ArchiveHandle *ArchiveOpen(const ArchiveFileOps *fops, const char *path,
                           ArchiveTypeEntry *useList, int *error, int *type,
                           const ArchiveOpenOptions *options)
{
    int scratchError = 0, scratchType = 0;
    if (!error)
        error = &scratchError;
    if (!type)
        type = &scratchType;
    *error = 0;
    if (!fops)
        fops = &kspack_default_fops;
    if (!path || strlen(path) > 1023)
        return failOpen(nullptr, error, AERR_OPEN);

    ArchiveHandle *h = static_cast<ArchiveHandle *>(FIO_calloc(1, sizeof(ArchiveHandle), fops));
    if (!h)
        return failOpen(nullptr, error, AERR_MEMORY);
    h->fops = fops;
    if (options) {
        h->options =
            static_cast<ArchiveOpenOptions *>(FIO_calloc(1, sizeof(ArchiveOpenOptions), fops));
        if (!h->options)
            return failOpen(h, error, AERR_MEMORY);
        // The options are copied, so the caller's structure need not outlive the call. A mode
        // other than these two leaves the copy zeroed, and AOPT_LIMIT_CALLBACK without a callback
        // is reduced to AOPT_LIMIT, so code that sees the callback mode can count on a callback.
        if (options->mode == AOPT_LIMIT) {
            h->options->mode = AOPT_LIMIT;
            h->options->sizeLimit = options->sizeLimit;
        } else if (options->mode == AOPT_LIMIT_CALLBACK) {
            *h->options = *options;
            if (!options->callback)
                h->options->mode = AOPT_LIMIT;
        }
    }
    h->entry = static_cast<ArchiveEntry *>(FIO_calloc(1, sizeof(ArchiveEntry), fops));
    if (!h->entry)
        return failOpen(h, error, AERR_MEMORY);
    snprintf(h->path, sizeof h->path, "%s", path);

    if (*type == 0) {
        *type = ArchiveGetType(fops, path, useList);
        if (*type == 0)
            return failOpen(h, error, AERR_UNKNOWN_FORMAT);
        // -1 from detection is reported as an open error, and *type is put back to 0 so the caller
        // does not receive -1 as a type.
        if (*type == -1) {
            *type = 0;
            return failOpen(h, error, AERR_OPEN);
        }
    }
    h->typeId = *type;

    if (!isHandlerId(h->typeId)) {
        h->scanState =
            static_cast<ArchiveScanState *>(FIO_calloc(1, sizeof(ArchiveScanState), fops));
        if (!h->scanState)
            return failOpen(h, error, AERR_MEMORY);
        h->scanState->handle = h;
        const ArchiveFormat *format = archive_format(h->typeId);
        if (format && format->stateSize) {
            h->formatState = FIO_calloc(1, format->stateSize, fops);
            if (!h->formatState)
                return failOpen(h, error, AERR_MEMORY);
            // The cast requires every format state with a nonzero stateSize to begin with an
            // ArchiveCommonState and be at least that large.
            ArchiveCommonState *common = static_cast<ArchiveCommonState *>(h->formatState);
            common->fops = fops;
            if (h->options) {
                common->sizeLimit = h->options->sizeLimit;
                if (h->options->mode == AOPT_LIMIT_CALLBACK) {
                    common->callback = h->options->callback;
                    common->callbackData = h->options->callbackData;
                }
            }
        }
        h->file = FIO_fopen(path, "rb", fops);
        if (!h->file)
            return failOpen(h, error, AERR_OPEN);
        FIO_rewind(h->file, fops);
        return h;
    }

    HandlerSlot *slot = slotFor(h->typeId);
    if (!slot)
        return failOpen(h, error, AERR_UNKNOWN_FORMAT);
    ArchiveOpenArgs args = {fops, path, error, type, h->options, nullptr};
    if (slot->handler(AH_OPEN, &args) != 0)
        return failOpen(h, error, AERR_CALLBACK);
    // A handler can return 0 and still refuse the archive by setting *error. The context is not
    // stored then, so no AH_CLOSE follows and the handler must clean up by itself.
    if (*error != 0)
        return failOpen(h, error, *error);
    h->formatState = args.context;
    return h;
}

// Frees the handle whatever the outcome, so it must not be used or closed again even after a
// nonzero result. For an outside type the handler is called before freeHandle, because the context
// is read from the handle. If the type was unregistered meanwhile, the handler is not called and
// the result is AERR_CALLBACK.
int ArchiveClose(ArchiveHandle *handle)
{
    if (!handle)
        return 1;
    const ArchiveFileOps *fops = handle->fops;
    if (isHandlerId(handle->typeId)) {
        HandlerSlot *slot = slotFor(handle->typeId);
        int result = 0;
        int rc = AERR_CALLBACK;
        if (slot) {
            ArchiveCloseArgs args = {fops, &result, handle->formatState};
            if (slot->handler(AH_CLOSE, &args) == 0)
                rc = result;
        }
        freeHandle(handle);
        return rc;
    }
    void *file = handle->file;
    freeHandle(handle);
    if (!file)
        return 1;
    return FIO_fclose(file, fops) == 0 ? 0 : 1;
}

// The buffer must hold the longest text, 42 characters plus the terminator, because no size is
// passed.
void ArchiveGetErrorMessage(int code, char *buffer)
{
    if (!buffer)
        return;
    for (const ErrorText &e : kErrors) {
        if (e.code == code) {
            strcpy(buffer, e.text);
            return;
        }
    }
    strcpy(buffer, "Error message is invalid");
}

int ArchiveInitSupportedList(const ArchiveFileOps *fops, ArchiveTypeEntry **list)
{
    if (!list)
        return 1;
    // Without fops the list starts empty whatever *list held. With fops the entries are appended
    // to it, so *list must be null or a valid list. On failure the entries added so far stay in
    // the list, for ArchiveDoneSupportedList to free.
    if (!fops) {
        fops = &kspack_default_fops;
        *list = nullptr;
    }
    for (const SupportedRow &row : kSupported)
        if (appendNode(fops, list, row.id, row.name, row.extensions))
            return 1;
    for (const HandlerSlot &slot : g_slots)
        if (slot.handler && appendNode(fops, list, slot.typeId, slot.name, slot.extensions))
            return 1;
    return 0;
}

void ArchiveDoneSupportedList(const ArchiveFileOps *fops, ArchiveTypeEntry **list)
{
    freeList(fops, list);
}

int ArchiveAddElementToUseList(const ArchiveFileOps *fops, const ArchiveTypeEntry *element,
                               ArchiveTypeEntry **list)
{
    if (!element || !list)
        return 1;
    if (!fops)
        fops = &kspack_default_fops;
    // Only the id and texts are copied; the element's own next is ignored, so one call adds one
    // entry.
    return appendNode(fops, list, element->typeId, element->name, element->extensions);
}

void ArchiveDoneUseList(const ArchiveFileOps *fops, ArchiveTypeEntry **list)
{
    freeList(fops, list);
}

int ArchiveRegisterType(const char *name, const char *extensions, ArchiveHandlerProc handler)
{
    if (!handler || g_slotCount > 5)
        return -1;
    for (int s = 0; s < 5; s++) {
        if (g_slots[s].typeId == 0) {
            // The first free slot is taken, so an id is reused after its type is unregistered:
            // with slots 0 and 1 in use, removing slot 0 makes the next registration get
            // ATYPE_HANDLER_FIRST again.
            g_slots[s].typeId = ATYPE_HANDLER_FIRST + s;
            copyField(g_slots[s].name, name);
            copyField(g_slots[s].extensions, extensions);
            g_slots[s].handler = handler;
            g_slotCount++;
            return g_slots[s].typeId;
        }
    }
    return 0;
}

int ArchiveUnregisterType(int typeId)
{
    if (g_slotCount == 0)
        return -1;
    for (HandlerSlot &slot : g_slots) {
        // The test against 0 keeps a call with id 0 from matching a free slot and lowering the
        // count.
        if (slot.typeId != 0 && slot.typeId == typeId) {
            slot = HandlerSlot{};
            g_slotCount--;
            return 0;
        }
    }
    return -1;
}

int ArchiveGetVersionInfo(unsigned char *version)
{
    if (version) {
        version[0] = 7;
        version[1] = 6;
        version[2] = 1;
        version[3] = 20;
    }
    return 0;
}

int ArchiveGetType(const ArchiveFileOps *fops, const char *path, ArchiveTypeEntry *useList)
{
    return detectFileType(fops, path, useList);
}

} // extern "C"

/* Outside handlers asked in slot order after built-in detection found nothing. */
int archive_detect_by_handlers(const ArchiveFileOps *fops, const char *path)
{
    if (g_slotCount == 0)
        return 0;
    for (HandlerSlot &slot : g_slots) {
        if (!slot.handler)
            continue;
        int scratch = 0, result = 0;
        ArchiveDetectArgs args = {fops, path, &scratch, &result};
        // A return of 0 ends the search, even if the handler left result at 0; a nonzero return
        // passes the file to the next handler. The handler's error code in scratch is dropped.
        if (slot.handler(AH_DETECT, &args) == 0)
            return result;
    }
    return 0;
}

/* The handler of an outside type id, or null. */
ArchiveHandlerProc archive_handler_for(int typeId)
{
    HandlerSlot *slot = slotFor(typeId);
    return slot ? slot->handler : nullptr;
}
