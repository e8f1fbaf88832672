/* Listing and extraction dispatch by type id, and the output-path, size-limit and progress
 * rules every format's extraction follows. */
#include "installer/archive/archive.h"

#include <stdio.h>
#include <string.h>

#include "installer/archive/archive_internal.h"
#include "installer/archive/archive_util.h"

namespace {

/* Built-in formats by type id; ids 0-32 and 1000-1005. */
const ArchiveFormat *g_low[33];
const ArchiveFormat *g_mail[6];

bool isHandlerId(int id) { return id >= ATYPE_HANDLER_FIRST && id <= ATYPE_HANDLER_LAST; }

bool isFatal(int rc)
{
    return rc == 1 || rc == 6 || rc == 22 || rc == 24 || rc == 26 || rc == 27 || rc == 31;
}

int handlerFind(ArchiveHandle *h, int op, ArchiveEntry **out)
{
    ArchiveHandlerProc proc = archive_handler_for(h->typeId);
    if (!proc)
        return AERR_CALLBACK;
    int result = 0;
    ArchiveFindArgs args = {h->fops, &result, h->formatState, out};
    return proc(op, &args) == 0 ? result : AERR_CALLBACK;
}

void nameIfEmpty(ArchiveEntry *e)
{
    if (e->name[0] == '\0')
        snprintf(e->name, sizeof e->name, "unknown%u", e->index);
}

bool keepCopy(ArchiveHandle *h, bool first)
{
    ArchiveKept *k = static_cast<ArchiveKept *>(FIO_calloc(1, sizeof(ArchiveKept), h->fops));
    if (!k)
        return false;
    k->entry = *h->entry;
    if (first)
        archive_free_kept(h);
    if (h->keptTail)
        h->keptTail->next = k;
    else
        h->keptHead = k;
    h->keptTail = k;
    return true;
}

/* Steps 4-7 shared by FindFirst and FindNext once an entry was read. */
int finishEntry(ArchiveHandle *h, ArchiveEntry **out, bool first)
{
    h->scanState->resume = FIO_ftell(h->file, h->fops);
    if (first) {
        h->entry->index = 0;
        h->nextIndex = 1;
    } else {
        h->entry->index = h->nextIndex++;
    }
    nameIfEmpty(h->entry);
    *out = h->entry;
    if ((h->entry->flags & ENTRY_KEEP) && !keepCopy(h, first))
        return 0;
    return 1;
}

/* Walks the whole listing (restarting the caller's) and sums what term gives per entry. */
template <typename Term> uint32_t sumOverEntries(ArchiveHandle *h, Term term)
{
    uint32_t sum = 0;
    ArchiveEntry *entry = nullptr;
    for (int more = ArchiveFindFirst(h, &entry); more == 1 && entry;
         more = ArchiveFindNext(h, &entry))
        sum += term(entry);
    return sum;
}

} // namespace

void archive_register_format(int typeId, const ArchiveFormat *format)
{
    if (typeId >= 0 && typeId <= 32)
        g_low[typeId] = format;
    else if (typeId >= 1000 && typeId <= 1005)
        g_mail[typeId - 1000] = format;
}

const ArchiveFormat *archive_format(int typeId)
{
    if (typeId >= 0 && typeId <= 32)
        return g_low[typeId];
    if (typeId >= 1000 && typeId <= 1005)
        return g_mail[typeId - 1000];
    return nullptr;
}

void archive_free_kept(ArchiveHandle *h)
{
    ArchiveKept *k = h->keptHead;
    while (k) {
        ArchiveKept *next = k->next;
        FIO_free(k, h->fops);
        k = next;
    }
    h->keptHead = h->keptTail = nullptr;
}

int archive_extract_checks(const ArchiveHandle *handle, const ArchiveEntry *entry)
{
    if (!handle)
        return AERR_HANDLE;
    if (!entry)
        return AERR_NOT_FOUND;
    if (!handle->formatState)
        return AERR_HANDLE;
    if (!handle->file)
        return AERR_OPEN;
    if (!handle->fops)
        return AERR_HANDLE;
    return AERR_OK;
}

int archive_refuse_entry(const ArchiveHandle *handle, const ArchiveEntry *entry, int error)
{
    int rc = archive_extract_checks(handle, entry);
    return rc != AERR_OK ? rc : error;
}

int readNextEntry(ArchiveHandle *h, ArchiveEntry *entry)
{
    const ArchiveFormat *format = archive_format(h->typeId);
    if (!format || !format->list)
        return 0;
    return format->list(h->file, h->scanState, entry, h->fops);
}

int archive_output_path(const char *destDir, const char *entryName, const char *outName,
                        char *out)
{
    char dir[1025];
    char name[1024];
    if (strlen(destDir) > 1022)
        return AERR_CREATE;
    strcpy(dir, destDir);
    normalizeDirName(dir);
    /* everything written for this entry stays below dir, reached through no link */
    fio_set_extraction_root(dir);
    if (outName && *outName) {
        if (strlen(outName) > 1023)
            return AERR_CREATE;
        strcpy(name, outName);
    } else {
        if (strlen(entryName) > 1023)
            return AERR_CREATE;
        strcpy(name, entryName);
        sanitizeEntryName(name);
    }
    if (name[0] == '\0')
        return AERR_CREATE;
    size_t dl = strlen(dir), nl = strlen(name);
    if (dl + nl > 1023)
        return AERR_CREATE;
    memcpy(out, dir, dl);
    memcpy(out + dl, name, nl + 1);
    toForwardSlashes(out);
    return AERR_OK;
}

int archive_progress_start(ArchiveCommonState *s, uint32_t total)
{
    s->written = 0;
    s->lastReport = 0;
    if (!s->callback)
        return AERR_OK;
    s->progress.bytesDone = 0;
    s->progress.bytesTotal = total;
    s->progress.phase = PROGRESS_START;
    int rc = s->callback(0, &s->progress, s->callbackData);
    s->progress.phase = PROGRESS_RUNNING;
    return rc ? AERR_ABORTED : AERR_OK;
}

int archive_progress_add(ArchiveCommonState *s, uint32_t n)
{
    s->written += n;
    if (!s->callback || s->written - s->lastReport < 1000000)
        return AERR_OK;
    s->lastReport = s->written;
    s->progress.bytesDone = s->written;
    if (s->progress.bytesTotal != 0 && s->written >= s->progress.bytesTotal)
        return AERR_OK;
    return s->callback(0, &s->progress, s->callbackData) ? AERR_ABORTED : AERR_OK;
}

int archive_progress_done(ArchiveCommonState *s)
{
    if (!s->callback)
        return AERR_OK;
    if (s->progress.bytesTotal != 0)
        s->progress.bytesDone = s->progress.bytesTotal;
    else
        s->progress.bytesTotal = s->progress.bytesDone;
    s->progress.phase = static_cast<uint8_t>((s->progress.phase & ~PROGRESS_RUNNING) |
                                             PROGRESS_DONE);
    return s->callback(0, &s->progress, s->callbackData) ? AERR_ABORTED : AERR_OK;
}

uint32_t archive_limit_room(const ArchiveCommonState *s, uint32_t n)
{
    if (s->sizeLimit == 0)
        return n;
    uint32_t room = s->written >= s->sizeLimit ? 0 : s->sizeLimit - s->written;
    return n < room ? n : room;
}

extern "C" {

int ArchiveFindFirst(ArchiveHandle *handle, ArchiveEntry **out)
{
    if (!handle || !out)
        return 0;
    *out = nullptr;
    if (isHandlerId(handle->typeId))
        return handlerFind(handle, AH_FIND_FIRST, out);
    memset(handle->entry, 0, sizeof *handle->entry);
    FIO_rewind(handle->file, handle->fops);
    if (readNextEntry(handle, handle->entry) != 1)
        return 0;
    return finishEntry(handle, out, true);
}

int ArchiveFindNext(ArchiveHandle *handle, ArchiveEntry **out)
{
    if (!handle || !out)
        return 0;
    *out = nullptr;
    if (isHandlerId(handle->typeId))
        return handlerFind(handle, AH_FIND_NEXT, out);
    memset(handle->entry, 0, sizeof *handle->entry);
    if (FIO_fseek(handle->file, static_cast<long>(handle->scanState->resume), SEEK_SET,
                  handle->fops) != 0)
        return 0;
    if (readNextEntry(handle, handle->entry) != 1)
        return 0;
    return finishEntry(handle, out, false);
}

int ArchiveExtractFile(ArchiveHandle *handle, ArchiveEntry *entry, const char *destDir,
                       const char *outName)
{
    if (!handle)
        return AERR_HANDLE;
    if (!destDir)
        destDir = "";
    if (!outName)
        outName = "";
    if (isHandlerId(handle->typeId)) {
        ArchiveHandlerProc proc = archive_handler_for(handle->typeId);
        if (!proc)
            return AERR_CALLBACK;
        int result = 0;
        ArchiveExtractArgs args = {handle->fops, &result,  handle->formatState, destDir,
                                   outName,      handle->options, entry};
        return proc(AH_EXTRACT, &args) == 0 ? result : AERR_CALLBACK;
    }
    int id = handle->typeId == ATYPE_JAR || handle->typeId == ATYPE_ZIP_SFX ? ATYPE_ZIP
                                                                            : handle->typeId;
    const ArchiveFormat *format = archive_format(id);
    if (!format || !format->extract)
        return AERR_UNSUPPORTED_TYPE;
    return format->extract(handle, entry, destDir, outName);
}

int ArchiveExtractByFilespec(ArchiveHandle *handle, const char *pattern, const char *destDir)
{
    ArchiveEntry *entry = nullptr;
    if (ArchiveFindFirst(handle, &entry) != 1 || !entry)
        return AERR_NO_FILES;
    /* an entry that failed does not stop the walk, but the walk does not pass as done */
    int first = AERR_OK;
    do {
        if (matchFilespec(entry->name, pattern ? pattern : "", 0)) {
            int rc = ArchiveExtractFile(handle, entry, destDir, nullptr);
            if (isFatal(rc))
                return rc;
            if (first == AERR_OK)
                first = rc;
        }
    } while (ArchiveFindNext(handle, &entry) == 1 && entry);
    return first;
}

uint32_t ArchiveGetSize(ArchiveHandle *handle)
{
    if (!handle || !handle->file)
        return 0;
    return FIO_fgetfilesize(handle->file, handle->fops);
}

uint32_t ArchiveGetExpSize(ArchiveHandle *handle)
{
    if (!handle)
        return 0;
    handle->expandedSize = sumOverEntries(handle, [](const ArchiveEntry *e) { return e->size; });
    return handle->expandedSize;
}

uint32_t ArchiveGetFileCount(ArchiveHandle *handle)
{
    if (!handle)
        return 0;
    return sumOverEntries(handle, [](const ArchiveEntry *e) {
        return e->kind == ENTRY_FILE ? 1u : 0u;
    });
}

} // extern "C"
