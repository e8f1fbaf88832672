/* The scan verdict: block or pass a scanned object, and why, from the scanner's result and the Block* options; its log messages, statistics records and SNMP traps; the one wording of block reasons and alert lines that every protocol shows. */
#include "daemon/verdict/verdict.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "daemon/core/config.h"
#include "daemon/core/log.h"
#include "daemon/core/snmp_notify.h"
#include "scanner/morvex_scan.h"
#include "scanner/scanner_setup.h"
#include "support/kspl_stats.h"

namespace {

/* The refinements of the suspicious group, first set flag first. */
struct SuspiciousRefinement {
    // Pointer to member, so a table row can name a flag and the loop in verdict_from_scan_flags
    // can read it from the result with ->*. The flag's meaning then stands beside its kind, code
    // and wording.
    int ScanResult::*flag;
    uint32_t kind;
    uint32_t code;
    const char *detail;
};

// Row order is precedence, because the loop stops at the first set flag. With both hit_max_ratio
// and timeout set, the verdict reports the archive ratio and the timeout is not mentioned.
const SuspiciousRefinement k_suspicious[] = {
    {&ScanResult::hit_max_size, VERDICT_KIND_ARCHIVE_LIMIT, VERDICT_CODE_MAX_SIZE,
     "reached archive maximum size"},
    {&ScanResult::hit_max_ratio, VERDICT_KIND_ARCHIVE_LIMIT, VERDICT_CODE_MAX_RATIO,
     "reached archive maximum ratio"},
    {&ScanResult::hit_max_recursion, VERDICT_KIND_ARCHIVE_LIMIT, VERDICT_CODE_RECURSION,
     "reached archive recursion limit"},
    {&ScanResult::ole_damaged, VERDICT_KIND_SUSPICIOUS, VERDICT_CODE_OLE_DAMAGED,
     "OLE document damaged"},
    {&ScanResult::header_malformed, VERDICT_KIND_SUSPICIOUS, VERDICT_CODE_MALFORMED_HEADER,
     "malformed header"},
    {&ScanResult::timeout, VERDICT_KIND_SUSPICIOUS, VERDICT_CODE_TIMEOUT, "scan timed out"},
};

/* The archive reasons after the suspicious group, in the order they are weighed. */
struct ArchiveReason {
    int ScanResult::*flag;
    // Configuration id of the option that decides whether this reason blocks. With the option at 0
    // the reason is still written into the verdict, but the object passes.
    int option;
    uint32_t kind;
    uint32_t message;
    uint32_t code;
    const char *text;
};

// Order matters here in two ways: the first row whose option is on settles the verdict, and when
// no option is on the last row whose flag is set is the reason that remains.
const ArchiveReason k_archive[] = {
    {&ScanResult::encrypted, CONFIG_BLOCK_ENCRYPTED_ARCHIVE, VERDICT_KIND_ENCRYPTED,
     VERDICT_MSG_ENCRYPTED, VERDICT_CODE_ENCRYPTED, "encrypted archive"},
    {&ScanResult::partial, CONFIG_BLOCK_PARTIAL_ARCHIVE, VERDICT_KIND_MULTI_VOLUME,
     VERDICT_MSG_MULTI_VOLUME, VERDICT_CODE_MULTI_VOLUME, "multi volume archive"},
    {&ScanResult::unsupported, CONFIG_BLOCK_UNSUPPORTED_ARCHIVE, VERDICT_KIND_UNSUPPORTED,
     VERDICT_MSG_UNSUPPORTED, VERDICT_CODE_UNSUPPORTED, "unsupported archive"},
    {&ScanResult::processing_error, CONFIG_BLOCK_ON_ERROR, VERDICT_KIND_PROCESSING_ERROR,
     VERDICT_MSG_PROCESSING_ERROR, VERDICT_CODE_PROCESSING_ERROR, "error processing archive"},
    {&ScanResult::archive_bomb, CONFIG_BLOCK_ARCHIVE_BOMB, VERDICT_KIND_ARCHIVE_BOMB,
     VERDICT_MSG_ARCHIVE_BOMB, VERDICT_CODE_ARCHIVE_BOMB, "potential archive bomb"},
};

uint32_t option_on(int id)
{
    // Folds any nonzero setting to 1, so that verdict->block only takes the values 0 and 1 from an
    // option.
    return config_get_number(id, nullptr) != 0 ? 1u : 0u;
}

// Has to cover every flag of k_suspicious, or that row would not be reached. The plain suspicious
// flag has no row there and so gets the general wording without a detail. The incomplete flag is
// left out on purpose: it is weighed last and only when nothing else applies.
bool suspicious_group(const ScanResult *r)
{
    return r->hit_max_size || r->hit_max_ratio || r->hit_max_recursion || r->ole_damaged ||
           r->suspicious || r->header_malformed || r->timeout;
}

/* The statistics program and SNMP, the destinations of the running daemon. */
void stats_record(void *, int reason, const char *url, const char *alert_url, const char *type,
                  const char *detail, const char *action, const char *client,
                  const char *categories, const char *engine, const char *signatures,
                  const char *policy)
{
    kspl_stats_access_record(reason, url, alert_url, type, detail, action, client, categories,
                             engine, signatures, policy);
}

/* An object without a URL (an ICAP request whose request line names none) is still
 * reported: its trap carries an empty request text, as its record does, instead of
 * being dropped. */
void trap_malware(void *, const char *alert, const char *url)
{
    snmp_notify_malware(alert, url != nullptr ? url : "");
}

void trap_allowed(void *, int code, const char *url)
{
    snmp_notify_allowed(code, url != nullptr ? url : "");
}

// The callback argument is NULL because the three functions above ignore it.
const VerdictSink k_daemon_sink = {stats_record, trap_malware, trap_allowed, nullptr};

void log_pair(int sublevel, int level, int msgid, const char *a, const char *b)
{
    log_msg(sublevel, level, msgid, 2, KSMRES_STRING, a != nullptr ? a : "", KSMRES_STRING,
            b != nullptr ? b : "");
}

} // namespace

// Weighs the reasons from strongest to weakest and writes only the fields a reason sets, so the
// caller passes a zeroed verdict; otherwise old codes or texts would remain. A verdict with block
// 0 may still carry a reason, which the records of passed objects use.
void verdict_from_scan_flags(const ScanResult *result, ScanVerdict *verdict, int complete,
                             int scan_result)
{
    if (verdict == nullptr)
        return;
    verdict->complete = complete != 0;
    // Only a positive result counts as a finding. It sets no message id or text, so on a zeroed
    // verdict verdict_log stays silent about it.
    if (scan_result > 0) {
        verdict->block = 1;
        verdict->reason_kind = VERDICT_KIND_MALWARE;
    }
    if (result == nullptr)
        return;
    // Comes after the malware test and overwrites its kind, so an object with both is reported as
    // blacklisted. No option is asked, and the object need not be scanned whole.
    if (result->matched) {
        verdict->block = 1;
        verdict->reason_kind = VERDICT_KIND_BLACKLISTED;
        verdict->message_id = VERDICT_MSG_BLACKLISTED;
        verdict->reason_code = VERDICT_CODE_BLACKLISTED;
        verdict->reason_text = "blacklisted file extension";
    }
    /* Archive and suspicious reasons only count for an object scanned whole. */
    if (!complete || verdict->block)
        return;

    bool any = false;
    if (suspicious_group(result)) {
        any = true;
        verdict->block = option_on(CONFIG_BLOCK_SUSPICIOUS_FILE);
        verdict->reason_kind = VERDICT_KIND_SUSPICIOUS;
        verdict->message_id = VERDICT_MSG_SUSPICIOUS_ARCHIVE;
        verdict->reason_text = "suspicious archive";
        // Narrows the general reason set above. If only the suspicious flag is set, no row
        // matches, and the code and detail stay as the caller passed them.
        for (const SuspiciousRefinement &s : k_suspicious) {
            if (result->*s.flag) {
                verdict->reason_kind = s.kind;
                verdict->reason_code = s.code;
                verdict->detail_text = s.detail;
                break;
            }
        }
    }
    for (const ArchiveReason &a : k_archive) {
        if (!(result->*a.flag))
            continue;
        // Set even when the verdict already blocks, since it tells whether any reason was found,
        // not which one won.
        any = true;
        // The first blocking reason is kept. Example: encrypted and partial are both set; with
        // blocking on for encrypted archives the verdict stays "encrypted archive", with both
        // options off it ends as "multi volume archive" and passes.
        if (verdict->block)
            continue;
        verdict->block = option_on(a.option);
        verdict->reason_kind = a.kind;
        verdict->message_id = a.message;
        verdict->reason_code = a.code;
        verdict->reason_text = a.text;
        // Drops the detail of a suspicious reason that did not block, as it would not fit the
        // archive reason that replaces it.
        verdict->detail_text = nullptr;
    }
    // Weakest reason, used only when no flag of the suspicious group or of k_archive was set. It
    // shares its option with the suspicious group.
    if (!any && result->incomplete) {
        verdict->block = option_on(CONFIG_BLOCK_SUSPICIOUS_FILE);
        verdict->reason_kind = VERDICT_KIND_SUSPICIOUS;
        verdict->message_id = VERDICT_MSG_SUSPICIOUS_FILE;
        verdict->reason_code = VERDICT_CODE_INCOMPLETE;
        verdict->reason_text = "incomplete archive file";
        verdict->detail_text = nullptr;
    }
}

const char VERDICT_REASON_PARTIAL_CONTENT[] = "partial content";

const char *verdict_reason_text(const ScanResult *result)
{
    // Asks as for a whole object without a malware finding, so the answer is the extension or
    // archive wording, or NULL when there is none. The text is given even when its option lets the
    // object pass. It is a string constant, not to be freed.
    ScanVerdict verdict = {};
    verdict_from_scan_flags(result, &verdict, 1, 0);
    return verdict.reason_text;
}

// Replaces what stands before the first " <<< " of an alert by name: "tmp1 <<< X" with the name
// "a.zip" becomes "a.zip <<< X". Without a marker or a name the alert is copied unchanged. The
// result is on the heap and the caller frees it; NULL means no alert or no memory.
char *verdict_alert_shown(const char *alert, const char *name)
{
    if (alert == nullptr)
        return nullptr;
    const char *marker = strstr(alert, " <<< ");
    if (marker == nullptr || name == nullptr)
        return strdup(alert);
    size_t name_len = strlen(name);
    size_t tail_len = strlen(marker);
    char *out = static_cast<char *>(malloc(name_len + tail_len + 1));
    if (out == nullptr)
        return nullptr;
    memcpy(out, name, name_len);
    // The extra byte carries over the terminating NUL of the alert.
    memcpy(out + name_len, marker, tail_len + 1);
    return out;
}

int verdict_is_blocked(const ScanVerdict *verdict)
{
    return verdict != nullptr && verdict->block != 0;
}

// Positive is a finding, 0 a scan without one, negative a failed scan. A failure is logged with
// the URL instead of the source, or with the kind alone when there is no URL.
void verdict_log_scan_result(int scan_result, int complete, const char *kind, const char *source,
                             const char *url)
{
    if (scan_result > 0) {
        log_pair(3, KSLOG_INFO, VERDICT_MSG_SOURCE_BLOCKED, kind, source);
    } else if (scan_result == 0) {
        log_pair(3, KSLOG_DEBUG, complete ? VERDICT_MSG_SOURCE_SCANNED : VERDICT_MSG_SOURCE_PARTLY,
                 kind, source);
    } else if (url != nullptr) {
        log_pair(3, KSLOG_ERROR, complete ? VERDICT_MSG_SCAN_FAILED_URL : VERDICT_MSG_PART_FAILED_URL,
                 kind, url);
    } else {
        log_msg(3, KSLOG_ERROR, complete ? VERDICT_MSG_SCAN_FAILED : VERDICT_MSG_PART_FAILED, 1,
                KSMRES_STRING, kind != nullptr ? kind : "");
    }
}

void verdict_log(const ScanVerdict *verdict, const char *kind, const char *source)
{
    // A message id of 0 means that no reason with a message of its own was found.
    if (verdict == nullptr || verdict->message_id == 0)
        return;
    log_pair(3, KSLOG_DEBUG, (int)verdict->message_id, kind, source);
}

void verdict_log_action(const ScanContext *ctx, const char *client, const char *url,
                        const char *categories, const char *policy, const ScanVerdict *verdict)
{
    verdict_log_action_to(&k_daemon_sink, ctx, client, url, categories, policy, verdict);
}

/* verdict_log_action_to with the context's blocked flag given (the only member a passed
 * object's records read): ctx may be NULL when blocked is 0. */
static void log_action(const VerdictSink *sink, const ScanContext *ctx, int blocked,
                       const char *client, const char *url, const char *categories,
                       const char *policy, const ScanVerdict *verdict)
{
    bool clean = verdict->reason_kind == VERDICT_KIND_MALWARE;
    if (!blocked) {
        // A passed object that was not scanned whole leaves neither a record nor a trap.
        if (!verdict->complete)
            return;
        // The option silences only this kind; passed objects with another reason are recorded
        // whatever its value.
        if (clean && config_get_number(CONFIG_DB_LOG_CLEAN_REQUESTS, nullptr) == 0)
            return;
    }

    MorvexVersionInfo v;
    scanner_get_versions(&v); /* zeros when the versions cannot be had */
    char engine[20];
    char signatures[20];
    // The length limit cuts a version longer than 19 characters instead of writing past the
    // buffer.
    snprintf(engine, sizeof engine, "%d.%d.%d.%d", v.engine[0], v.engine[1], v.engine[2],
             v.engine[3]);
    snprintf(signatures, sizeof signatures, "%d.%d.%d.%d", v.signatures[0], v.signatures[1],
             v.signatures[2], v.signatures[3]);

    // Holds the arguments that stay the same for the whole call. A sink may leave out a callback,
    // so each one is tested before use.
    auto record = [&](int reason, const char *alert_url, const char *type, const char *detail,
                      const char *action) {
        if (sink->record != nullptr)
            sink->record(sink->arg, reason, url, alert_url, type, detail, action, client,
                         categories, engine, signatures, policy);
    };

    if (!blocked) {
        if (clean) {
            record(VERDICT_RECORD_CLEAN, nullptr, nullptr, nullptr, "allowed");
            return;
        }
        record((int)verdict->reason_kind, nullptr, verdict->reason_text, verdict->detail_text,
               "allowed");
        if (sink->allowed != nullptr)
            sink->allowed(sink->arg, (int)verdict->reason_code, url);
        return;
    }

    // Read from the context, so the quarantine file has to be entered there before the action is
    // logged.
    const char *action = ctx->quarantine_file != nullptr ? "quarantined" : "deleted";
    const ksutil_strlist *alerts = ctx->result != nullptr ? ctx->result->alerts : nullptr;
    if (alerts == nullptr) {
        record((int)verdict->reason_kind, nullptr, verdict->reason_text, verdict->detail_text,
               action);
        if (sink->allowed != nullptr)
            sink->allowed(sink->arg, (int)verdict->reason_code, url);
        return;
    }
    /* The information URLs run parallel to the alert lines. */
    const ksutil_strlist *info = ctx->result->list_430;
    // One record and one trap for each alert, so an object with three alerts yields three of both.
    // The information list may be shorter: with a single URL the first record carries it and the
    // other two get NULL.
    for (const ksutil_strlist *a = alerts; a != nullptr; a = a->next) {
        // Start as NULL, so that the tests and the free calls below also hold for parts the parser
        // does not fill in.
        char *type = nullptr;
        char *description = nullptr;
        char *object = nullptr;
        morvex_parse_alert(a->text, nullptr, &type, &description, &object);
        std::string detail;
        // Puts the inner object ahead of the description, as in "a.exe ; description"; without an
        // object the description stands alone.
        if (object != nullptr && object[0] != '\0')
            detail = std::string(object) + " ; ";
        detail += description != nullptr ? description : "";
        record(VERDICT_KIND_MALWARE, info != nullptr ? info->text : nullptr, type, detail.c_str(),
               action);
        if (sink->malware != nullptr)
            sink->malware(sink->arg, a->text, url);
        free(type);
        free(description);
        free(object);
        if (info != nullptr)
            info = info->next;
    }
}

void verdict_log_action_to(const VerdictSink *sink, const ScanContext *ctx, const char *client,
                           const char *url, const char *categories, const char *policy,
                           const ScanVerdict *verdict)
{
    if (sink == nullptr || ctx == nullptr || verdict == nullptr)
        return;
    // The context's blocked flag, not verdict->block, decides which records are written.
    log_action(sink, ctx, ctx->blocked != 0, client, url, categories, policy, verdict);
}

/* ---- reports held until the delivery ---- */

static void held_free_lines(VerdictHeld *held)
{
    while (held->lines != nullptr) {
        VerdictHeldLine *line = held->lines;
        // Unlinks the line before freeing it, so the list head stays valid throughout and ends as
        // NULL.
        held->lines = line->next;
        for (char *field : line->field)
            free(field);
        free(line);
    }
}

// The four text pointers own nothing: they point into held->text or text_heap, so they are cleared
// together with the buffer. The held lines are not touched.
static void held_free_record(VerdictHeld *held)
{
    for (char **text : {&held->client, &held->url, &held->categories, &held->policy})
        *text = nullptr;
    free(held->text_heap);
    held->text_heap = nullptr;
    held->held = 0;
}

/* Copies the record's texts (NULL allowed) into its own buffer, or into one on the heap
 * when they do not fit there, so that a record per request takes no allocation. false
 * when memory is short. */
static bool held_set_texts(VerdictHeld *held, const char *const texts[4])
{
    size_t len[4];
    size_t total = 0;
    for (int i = 0; i < 4; i++) {
        // Counts the terminating NUL, so an empty string takes 1 byte and NULL takes 0: "ab",
        // NULL, "c" and "" need 3 + 0 + 2 + 1 = 6 bytes.
        len[i] = texts[i] != nullptr ? strlen(texts[i]) + 1 : 0;
        total += len[i];
    }
    char *at = held->text;
    if (total > sizeof held->text) {
        held->text_heap = static_cast<char *>(malloc(total));
        if (held->text_heap == nullptr)
            return false;
        at = held->text_heap;
    }
    char **slots[4] = {&held->client, &held->url, &held->categories, &held->policy};
    for (int i = 0; i < 4; i++) {
        // The slot stays NULL, as held_free_record left it, which keeps a missing text distinct
        // from an empty one.
        if (texts[i] == nullptr)
            continue;
        memcpy(at, texts[i], len[i]);
        *slots[i] = at;
        at += len[i];
    }
    return true;
}

/* A copy of text, or NULL for NULL; *failed is set when the copy could not be made. */
static char *copy_text(const char *text, bool *failed)
{
    if (text == nullptr)
        return nullptr;
    char *copy = strdup(text);
    // Only ever raised, so one flag can gather the outcome of several copies.
    if (copy == nullptr)
        *failed = true;
    return copy;
}

void verdict_held_begin(VerdictHeld *held)
{
    if (held == nullptr)
        return;
    // Discards earlier reports unlogged. This walks the list and frees the buffer, so the
    // structure has to be zeroed before its first use.
    verdict_held_release(held, 0);
    held->hold = 1;
}

int verdict_held_record(VerdictHeld *held, const ScanVerdict *verdict, const char *client,
                        const char *url, const char *categories, const char *policy)
{
    if (held == nullptr || verdict == nullptr)
        return -1;
    // A new record replaces the one held before. The old buffer is freed before the new texts are
    // read, so the arguments must not point into this record.
    held_free_record(held);
    const char *const texts[4] = {client, url, categories, policy};
    if (!held_set_texts(held, texts)) {
        held_free_record(held);
        // Without memory to hold it, the record is written at once from the caller's texts,
        // whatever becomes of the delivery. The -1 then means "not held", not "lost".
        log_action(&k_daemon_sink, nullptr, 0, client, url, categories, policy, verdict);
        return -1;
    }
    // Copies the structure but not its strings; the reason and detail texts set by
    // verdict_from_scan_flags are constants and outlive the hold.
    held->verdict = *verdict;
    held->held = 1;
    return 0;
}

int verdict_held_line(VerdictHeld *held, const char *a, const char *b, const char *c,
                      const char *d, int sublevel, int level)
{
    if (held == nullptr || a == nullptr)
        return -1;
    // Zeroed memory lets the cleanup below free every field even after a failed copy, and gives
    // the new last line its NULL next pointer.
    VerdictHeldLine *line = static_cast<VerdictHeldLine *>(calloc(1, sizeof(VerdictHeldLine)));
    bool failed = line == nullptr;
    if (line != nullptr) {
        const char *texts[4] = {a, b, c, d};
        for (int i = 0; i < 4; i++)
            line->field[i] = copy_text(texts[i], &failed);
    }
    if (failed) {
        if (line != nullptr) {
            for (char *field : line->field)
                free(field);
            free(line);
        }
        // As with a record that cannot be held, the line is logged now rather than dropped.
        log_strings(a, b, c, d, sublevel, level);
        return -1;
    }
    line->sublevel = sublevel;
    line->level = level;
    // Walks to the final next pointer, so that lines are later logged in the order they came; on
    // an empty list this is the head itself.
    VerdictHeldLine **end = &held->lines;
    while (*end != nullptr)
        end = &(*end)->next;
    *end = line;
    return 0;
}

void verdict_held_release(VerdictHeld *held, int delivered)
{
    if (held == nullptr)
        return;
    held->hold = 0;
    // Undelivered reports are freed without being logged. Otherwise the lines go out first and the
    // record after them, always as that of a passed object, which is why no scan context is
    // needed.
    if (delivered) {
        for (const VerdictHeldLine *l = held->lines; l != nullptr; l = l->next)
            log_strings(l->field[0], l->field[1], l->field[2], l->field[3], l->sublevel,
                        l->level);
        if (held->held)
            log_action(&k_daemon_sink, nullptr, 0, held->client, held->url, held->categories,
                       held->policy, &held->verdict);
    }
    held_free_lines(held);
    held_free_record(held);
}

void verdict_held_move(VerdictHeld *to, VerdictHeld *from)
{
    if (to == nullptr || from == nullptr || to == from)
        return;
    // Whatever the target held is dropped unlogged, since the structure copy would otherwise leak
    // its lines and heap buffer.
    verdict_held_release(to, 0);
    *to = *from;
    /* Texts in the record's own buffer move with it. */
    for (char **text : {&to->client, &to->url, &to->categories, &to->policy}) {
        // Unsigned arithmetic makes one comparison enough: a pointer below the buffer wraps to a
        // huge offset and fails it like one beyond the end. A text at from->text + 10 becomes
        // to->text + 10, while heap texts keep their address because the heap buffer changes
        // owner.
        uintptr_t offset = reinterpret_cast<uintptr_t>(*text) -
                           reinterpret_cast<uintptr_t>(from->text);
        if (*text != nullptr && offset < sizeof from->text)
            *text = to->text + offset;
    }
    // Leaves the source empty, so that releasing it later cannot free or log what the target now
    // owns.
    memset(from, 0, sizeof *from);
}
