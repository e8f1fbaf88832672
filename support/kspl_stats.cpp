/* Statistics client: turns daemon events into fixed-size records and sends them,
 * never blocking, to the statistics program over the generic IPC transport. */
#include "support/kspl_stats.h"

#include "support/genipc.h"
#include "support/ksutil.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

// Collects counters, strings and verdicts from callers and passes them on as records whose payload
// form depends on the open channel: text over UDP, binary otherwise. An event function checks the
// set-up flag, takes the one client lock, makes sure a channel is open, fills a record on its
// stack and hands it to send_locked, which reopens a vanished queue once. Summed events first pass
// through a table of accumulators that may hold the value back. Functions ending in _locked expect
// the caller to hold the lock. kspl_stats_init must run first, because it also fills the
// accumulator table. The lower part writes and parses the text form and shortens texts, using only
// its arguments.
static_assert(sizeof(kspl_stats_record) == KSPL_STATS_RECORD_SIZE, "record size");
// These offsets are the layout the receiver reads. Eight 4-byte header fields give 32; a string
// takes 4 + 1000 + 4 = 1008 bytes, so the second one starts at 32 + 1008 = 1040.
static_assert(offsetof(kspl_stats_record, payload) == 32, "payload offset");
static_assert(offsetof(kspl_stats_record, payload.strings[0].bytes) == 36, "string bytes");
static_assert(offsetof(kspl_stats_record, payload.strings[0].cut) == 1036, "cut flag");
static_assert(offsetof(kspl_stats_record, payload.strings[1].length) == 1040, "second length");
static_assert(offsetof(kspl_stats_record, payload.strings[1].bytes) == 1044, "second bytes");
static_assert(offsetof(kspl_stats_record, payload.strings[1].cut) == 2044, "second cut");
// The text counters follow the 3000 text bytes: 32 + 3000 = 3032.
static_assert(offsetof(kspl_stats_record, payload.text.used) == 3032, "text used");
static_assert(offsetof(kspl_stats_record, payload.text.free) == 3036, "text free");
static_assert(offsetof(kspl_stats_record, payload.text.overflow) == 3040, "text overflow");

namespace {

// Chooses the width of the record a sum is sent in. SUM_NONE marks events that are not summed,
// which the flush skips.
enum SumKind { SUM_NONE = 0, SUM_32 = 32, SUM_64 = 64 };

/* Summing of frequent counters: a held-back sum leaves at once when it reaches the
 * mark, else at most once per second. */
struct Accumulator {
    SumKind kind;
    // Compared with >=, so a negative sum does not reach a positive mark and leaves only through
    // the once-per-second rule.
    int64_t mark;
    int64_t sum;
    // Second of the last timed send; 0 lets the next event leave at once, whatever its size.
    time_t last_send;
};

/* Records per second per event; no event has a limit, so it never holds one back. */
struct Rate {
    int limit; /* 0: none */
    int count;
    time_t second;
};

// One instance serves the whole process. The lock guards every member except set_up, which mirrors
// path != nullptr and is changed only while the lock is held.
struct Client {
    std::mutex lock;
    char *path = nullptr; /* null: not set up */
    /* Whether path is set, readable without the lock: events of a client that is not
     * set up (no statistics program) cost no lock and build no record. */
    std::atomic<bool> set_up{false};
    // Null while no channel is open. It can be null although path is set; the next event then
    // tries to open it again.
    genipc_handle *channel = nullptr;
    char sender[4] = {'K', 'S', 'T', 'Q'};
    char tag[4] = {'S', 'T', 'A', 'T'};
    // Indexed directly by event id, hence one element more than there are events; element 0
    // belongs to no event.
    Accumulator sums[KSPL_STATS_EVENTS + 1];
    Rate rates[KSPL_STATS_EVENTS + 1];
    time_t (*clock)(void) = nullptr;
};

Client g_client;

// Indexed by event id. The type does not tell the payload: events 3, 11 and 12 are 'S' here yet
// carry an integer over a queue, so a reader must go by the form field.
const int RECORD_TYPE[KSPL_STATS_EVENTS + 1] = {0,   'S', 'I', 'S', 'I', 'I', 'I',
                                                'S', 'S', 'S', 'S', 'S', 'S'};

/* The value of a summed or integer event. */
enum ValueKind { VALUE_32, VALUE_64 };

// Takes the clock set through kspl_stats_set_clock when there is one, so that tests can control
// when a second ends.
time_t now_locked()
{
    return g_client.clock != nullptr ? g_client.clock() : time(nullptr);
}

// Clears all counts and sets the marks again. The static client starts with all marks 0, so this
// has to run before the first event; kspl_stats_init gets here through shutdown_locked.
void reset_tables_locked()
{
    for (int e = 0; e <= KSPL_STATS_EVENTS; e++) {
        g_client.sums[e] = Accumulator{SUM_NONE, 0, 0, 0};
        g_client.rates[e] = Rate{0, 0, 0};
    }
    // With mark 1 a positive sum leaves at once, while decreases are sent at most once per second
    // and may cancel out against increases in between.
    g_client.sums[KSPL_STATS_SESSIONS] = Accumulator{SUM_32, 1, 0, 0};
    g_client.sums[KSPL_STATS_EVENT3] = Accumulator{SUM_32, 10, 0, 0};
    g_client.sums[KSPL_STATS_MEMORY_CACHE] = Accumulator{SUM_32, 1048576, 0, 0};
    /* The byte totals are 64-bit counts and are summed as such. */
    g_client.sums[KSPL_STATS_BYTES_RECEIVED] = Accumulator{SUM_64, 1048576, 0, 0};
    g_client.sums[KSPL_STATS_BYTES_SENT] = Accumulator{SUM_64, 1048576, 0, 0};
}

/* Whether the client is set up, without the lock. */
bool set_up()
{
    return g_client.set_up.load(std::memory_order_acquire);
}

/* Opens the channel when none is open. 0, or -1 when the client is not set up or no
 * transport opens. */
int ensure_channel_locked()
{
    // Repeats the set-up test under the lock: a shutdown may have come between the caller's
    // lock-free check and its taking the lock.
    if (g_client.path == nullptr)
        return -1;
    if (g_client.channel != nullptr)
        return 0;
    return genipc_open(&g_client.channel, g_client.path, KSPL_STATS_PROJECT_ID, 0600, 0);
}

/* Binary forms go over a queue; the text form over UDP. */
bool text_form_locked()
{
    // Asks the open channel, so callers run ensure_channel_locked first. The answer can change
    // when the channel is reopened, which is why it is asked for each record.
    return genipc_kind(g_client.channel) == GENIPC_UDP;
}

void count_rate_locked(int event)
{
    Rate &r = g_client.rates[event];
    time_t now = now_locked();
    // Compares for inequality, not for later, so a clock that is set back starts a new count too.
    if (now != r.second) {
        r.second = now;
        r.count = 0;
    }
    r.count++;
}

void build_header_locked(kspl_stats_record *rec, int event, int form)
{
    // The record goes out at its full fixed size, so bytes no field fills must be zero instead of
    // old stack contents. put_string also relies on this: it writes neither a terminator nor cut =
    // 0.
    memset(rec, 0, sizeof *rec);
    rec->message_type = KSPL_STATS_MESSAGE_TYPE;
    memcpy(rec->sender, g_client.sender, sizeof rec->sender);
    memcpy(rec->tag, g_client.tag, sizeof rec->tag);
    rec->record_type = RECORD_TYPE[event];
    rec->event = event;
    rec->form = form;
    // Zeroing alone leaves free at 0, and kspl_stats_field_encode refuses an area whose counters
    // do not add up to 2999.
    if (form == KSPL_STATS_FORM_TEXT)
        kspl_stats_text_init(&rec->payload.text);
}

void put_string(kspl_stats_string *s, const char *text)
{
    size_t len = text != nullptr ? strlen(text) : 0;
    // A text of exactly 999 bytes is stored whole with cut left at 0. At 1000 bytes it is cut to
    // 999, or to slightly less so that no UTF-8 character is split.
    if (len > KSPL_STATS_STRING_MAX) {
        len = ksutil_utf8_whole(text, KSPL_STATS_STRING_MAX);
        s->cut = 1;
    }
    s->length = int32_t(len);
    if (len > 0)
        memcpy(s->bytes, text, len);
}

const char *or_empty(const char *text)
{
    return text != nullptr ? text : "";
}

int send_locked(kspl_stats_record *rec)
{
    if (ensure_channel_locked() != 0)
        return -1;
    // The size leaves out the 4-byte message type: 3048 - 4 = 3044.
    if (genipc_send(g_client.channel, rec, KSPL_STATS_QUEUE_PAYLOAD, 1, nullptr) == 0)
        return 0;
    // Only these two errors mean that the queue itself is gone. After any other the record is
    // dropped, without waiting or a second try.
    if (errno != EINVAL && errno != EIDRM)
        return -1;
    /* The statistics program was restarted and its queue is gone. */
    genipc_close(&g_client.channel, 0);
    // Opens a new channel only if genipc_close has set the pointer to null. A second failure is
    // final for this record, so there is no endless retry.
    if (ensure_channel_locked() != 0)
        return -1;
    return genipc_send(g_client.channel, rec, KSPL_STATS_QUEUE_PAYLOAD, 1, nullptr) == 0 ? 0
                                                                                         : -1;
}

/* Builds and sends a record of one integer value. */
int send_number_locked(int event, ValueKind kind, int64_t value)
{
    // Left unset here because each branch below begins with build_header_locked, which zeroes it.
    kspl_stats_record rec;
    if (text_form_locked()) {
        build_header_locked(&rec, event, KSPL_STATS_FORM_TEXT);
        if (kind == VALUE_32)
            kspl_stats_field_encode(&rec.payload.text, "I0", "%d", int(int32_t(value)));
        else
            kspl_stats_field_encode(&rec.payload.text, "Z0", "%lld", (long long)value);
    } else if (kind == VALUE_32) {
        build_header_locked(&rec, event, KSPL_STATS_FORM_INT);
        rec.payload.value32 = int32_t(value);
    } else {
        build_header_locked(&rec, event, KSPL_STATS_FORM_INT64);
        rec.payload.value64 = value;
    }
    return send_locked(&rec);
}

// Keeps a running sum from wrapping round to the other sign. Overflow needs two operands of the
// same sign, so the sign of b tells which limit was crossed.
int64_t add_saturating(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

/* Sends the part of a sum that one record carries and keeps the rest: a 32-bit
 * record cannot carry a sum beyond its range, so such a sum leaves in pieces. */
int send_sum_locked(int event)
{
    // A reference, so taking the part off below changes the stored sum. For example a 32-bit sum
    // of 3000000000 sends 2147483647 and keeps 852516353 for the next send.
    Accumulator &a = g_client.sums[event];
    int64_t part = a.sum;
    if (a.kind == SUM_32) {
        if (part > INT32_MAX)
            part = INT32_MAX;
        else if (part < INT32_MIN)
            part = INT32_MIN;
    }
    // Taken off before the send and not put back when it fails, so callers see a sum that is
    // already reduced.
    a.sum -= part;
    return send_number_locked(event, a.kind == SUM_32 ? VALUE_32 : VALUE_64, part);
}

/* The accumulation step and send of a summed event. */
int summed_event(int event, int64_t value)
{
    if (!set_up())
        return -1;
    std::lock_guard<std::mutex> guard(g_client.lock);
    // Comes before the addition: while no channel opens, the value is not added to the sum and the
    // caller gets -1.
    if (ensure_channel_locked() != 0)
        return -1;
    Accumulator &a = g_client.sums[event];
    a.sum = add_saturating(a.sum, value);
    time_t now = now_locked();
    if (a.sum >= a.mark) {
        // Reaching the mark also clears the timer, so the following event leaves at once even when
        // it is small. With mark 10, values 4, 3 and 8 within one second, after a timed send in
        // that second, are held at 4 and 7 and sent as 15.
        a.last_send = 0;
    } else if (now > a.last_send) {
        a.last_send = now;
    } else {
        // Held back counts as success. The value leaves with a later event of the same id or with
        // the flush at shutdown; no timer sends it.
        return 0;
    }
    count_rate_locked(event);
    return send_sum_locked(event);
}

int string_event(int event, const char *text)
{
    if (!set_up())
        return -1;
    std::lock_guard<std::mutex> guard(g_client.lock);
    if (ensure_channel_locked() != 0)
        return -1;
    // Counted before the send, so a record that then fails to leave is counted too.
    count_rate_locked(event);
    kspl_stats_record rec;
    if (text_form_locked()) {
        build_header_locked(&rec, event, KSPL_STATS_FORM_TEXT);
        kspl_stats_field_encode(&rec.payload.text, "S0", "%s", or_empty(text));
    } else {
        build_header_locked(&rec, event, KSPL_STATS_FORM_STRING);
        put_string(&rec.payload.strings[0], text);
    }
    return send_locked(&rec);
}

int int_event(int event, int value)
{
    if (!set_up())
        return -1;
    std::lock_guard<std::mutex> guard(g_client.lock);
    if (ensure_channel_locked() != 0)
        return -1;
    count_rate_locked(event);
    return send_number_locked(event, VALUE_32, value);
}

int group_bytes_event(int event, uint32_t high, uint32_t low, const char *group)
{
    if (!set_up())
        return -1;
    std::lock_guard<std::mutex> guard(g_client.lock);
    if (ensure_channel_locked() != 0)
        return -1;
    /* The binary forms have no place for the group. */
    if (!text_form_locked())
        return -1;
    count_rate_locked(event);
    kspl_stats_record rec;
    build_header_locked(&rec, event, KSPL_STATS_FORM_TEXT);
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined. high 1 and low 5
    // give 4294967301.
    uint64_t count = (uint64_t(high) << 32) | low;
    kspl_stats_field_encode(&rec.payload.text, "Z0", "%lld", (long long)count);
    kspl_stats_field_encode(&rec.payload.text, "GR", "%s", or_empty(group));
    return send_locked(&rec);
}

/* Sends every sum still held back; used before the channel closes. A 32-bit sum
 * beyond its range leaves in a few pieces. */
void flush_sums_locked()
{
    if (g_client.path == nullptr)
        return;
    // Starts at 1 because element 0 belongs to no event.
    for (int e = 1; e <= KSPL_STATS_EVENTS; e++) {
        Accumulator &a = g_client.sums[e];
        // A 64-bit sum is gone after one piece; a 32-bit sum may need several. The limit of 8
        // bounds the time spent under the lock, and shutdown_locked clears what is left.
        for (int piece = 0; a.kind != SUM_NONE && a.sum != 0 && piece < 8; piece++) {
            if (send_sum_locked(e) != 0) {
                // Gives up on this event's sum after a failed piece and goes on with the next
                // event.
                a.sum = 0;
                break;
            }
        }
    }
}

// The order matters: the flush needs the path and the channel, the flag drops before the path is
// freed, and the tables are reset last so that no old sum reaches the next client. The test clock
// is kept.
void shutdown_locked()
{
    flush_sums_locked();
    genipc_close(&g_client.channel, 0);
    g_client.set_up.store(false, std::memory_order_release);
    free(g_client.path);
    g_client.path = nullptr;
    reset_tables_locked();
}

bool is_key_char(char c, bool digit_ok)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (digit_ok && c >= '0' && c <= '9');
}

// A line feed starts a field and a backslash starts an escape, so neither may appear raw in a
// value. Escaping bytes from 0x80 up keeps the text pure ASCII.
bool needs_escape(unsigned char c)
{
    return c < 0x20 || c == 0x7f || c == '\\' || c >= 0x80;
}

} // namespace

/* ---- client state ---- */

int kspl_stats_init(const char *path, int flag)
{
    (void)flag;
    std::lock_guard<std::mutex> guard(g_client.lock);
    // Runs on the first call as well, where it has nothing to send but fills the accumulator
    // table. On later calls it sends the old client's sums over the old channel.
    shutdown_locked();
    if (path == nullptr)
        return -1;
    g_client.path = strdup(path);
    if (g_client.path == nullptr)
        return -1;
    // Set before the channel is tried and kept when that fails, so that later events get through
    // to ensure_channel_locked and retry.
    g_client.set_up.store(true, std::memory_order_release);
    return ensure_channel_locked();
}

void kspl_stats_shutdown(void)
{
    std::lock_guard<std::mutex> guard(g_client.lock);
    shutdown_locked();
}

void kspl_stats_set_clock(time_t (*clock)(void))
{
    std::lock_guard<std::mutex> guard(g_client.lock);
    g_client.clock = clock;
}

/* ---- events ---- */

int kspl_stats_config_file(const char *path)
{
    return string_event(KSPL_STATS_CONFIG_FILE, path);
}

int kspl_stats_sessions(int delta)
{
    return summed_event(KSPL_STATS_SESSIONS, delta);
}

int kspl_stats_event3_count(int value)
{
    return summed_event(KSPL_STATS_EVENT3, value);
}

int kspl_stats_memory_cache(int64_t delta)
{
    return summed_event(KSPL_STATS_MEMORY_CACHE, delta);
}

int kspl_stats_bytes_received(uint32_t high, uint32_t low, const char *group)
{
    return group_bytes_event(KSPL_STATS_BYTES_RECEIVED, high, low, group);
}

int kspl_stats_bytes_sent(uint32_t high, uint32_t low, const char *group)
{
    return group_bytes_event(KSPL_STATS_BYTES_SENT, high, low, group);
}

int kspl_stats_bytes_received_total(uint32_t high, uint32_t low)
{
    // Joins the halves as unsigned first, so that low is not sign-extended into the upper half.
    return summed_event(KSPL_STATS_BYTES_RECEIVED, int64_t((uint64_t(high) << 32) | low));
}

int kspl_stats_bytes_sent_total(uint32_t high, uint32_t low)
{
    return summed_event(KSPL_STATS_BYTES_SENT, int64_t((uint64_t(high) << 32) | low));
}

int kspl_stats_enabled(void)
{
    return set_up() ? 1 : 0;
}

int kspl_stats_request(const char *url)
{
    return string_event(KSPL_STATS_REQUEST, url);
}

int kspl_stats_access_record(int reason, const char *url, const char *url2, const char *alert,
                             const char *detail, const char *action, const char *client,
                             const char *qi, const char *engine_version,
                             const char *signature_version, const char *group)
{
    if (!set_up())
        return -1;
    std::lock_guard<std::mutex> guard(g_client.lock);
    if (ensure_channel_locked() != 0)
        return -1;
    count_rate_locked(KSPL_STATS_ACCESS_RECORD);
    kspl_stats_record rec;
    // The binary form has room for two strings only, so a queue gets url and alert and the other
    // arguments are left out.
    if (!text_form_locked()) {
        build_header_locked(&rec, KSPL_STATS_ACCESS_RECORD, KSPL_STATS_FORM_TWO_STRINGS);
        put_string(&rec.payload.strings[0], url);
        put_string(&rec.payload.strings[1], alert);
        return send_locked(&rec);
    }
    // The buffer sizes set the limits: 400 holds 399 bytes and a terminator, 1001 holds a url of
    // 1000, 201 one of 200.
    char fitted[400];
    char short_url[1001];
    char short_url2[201];
    kspl_stats_fit_text(or_empty(detail), sizeof fitted, fitted);
    kspl_stats_shorten_url(or_empty(url), sizeof short_url - 1, short_url);
    kspl_stats_shorten_url(or_empty(url2), sizeof short_url2 - 1, short_url2);

    build_header_locked(&rec, KSPL_STATS_ACCESS_RECORD, KSPL_STATS_FORM_TEXT);
    kspl_stats_text *t = &rec.payload.text;
    // Field order is priority. Escaping can make a value four times as long, so the area may fill
    // up; a value is cut only with fewer than 4 bytes free, and every later field is then refused.
    // The return values are ignored because the overflow flag tells the receiver.
    kspl_stats_field_encode(t, "QI", "%s", or_empty(qi));
    kspl_stats_field_encode(t, "AN", "%s", or_empty(alert));
    kspl_stats_field_encode(t, "BR", "%d", reason);
    kspl_stats_field_encode(t, "AT", "%s", fitted);
    kspl_stats_field_encode(t, "SO", "%s", short_url);
    kspl_stats_field_encode(t, "VF", "%s", or_empty(signature_version));
    kspl_stats_field_encode(t, "EN", "%s", or_empty(engine_version));
    kspl_stats_field_encode(t, "AC", "%s", or_empty(action));
    kspl_stats_field_encode(t, "UM", "%s", or_empty(client));
    kspl_stats_field_encode(t, "UR", "%s", short_url2);
    kspl_stats_field_encode(t, "GR", "%s", or_empty(group));
    kspl_stats_field_encode(t, "RC", "%s", "");
    return send_locked(&rec);
}

int kspl_stats_engine_version(const char *version)
{
    return string_event(KSPL_STATS_ENGINE_VERSION, version);
}

int kspl_stats_signature_version(const char *version)
{
    return string_event(KSPL_STATS_SIGNATURE_VERSION, version);
}

int kspl_stats_proxy_started(pid_t pid)
{
    return int_event(KSPL_STATS_PROXY_STARTED, int(pid));
}

int kspl_stats_proxy_stopping(pid_t pid)
{
    return int_event(KSPL_STATS_PROXY_STOPPING, int(pid));
}

int kspl_stats_send(kspl_stats_record *record)
{
    if (record == nullptr)
        return -1;
    std::lock_guard<std::mutex> guard(g_client.lock);
    // Sends the caller's record as it stands: no header is filled in, no rate is counted and the
    // form is not matched to the channel.
    return send_locked(record);
}

int kspl_stats_socket(void)
{
    std::lock_guard<std::mutex> guard(g_client.lock);
    return genipc_socket(g_client.channel);
}

/* ---- text form ---- */

void kspl_stats_text_init(kspl_stats_text *area)
{
    if (area == nullptr)
        return;
    memset(area, 0, sizeof *area);
    // One byte is never handed out, so the zero written by memset ends the text even when it is
    // full.
    area->free = KSPL_STATS_TEXT_SIZE - 1;
}

int kspl_stats_field_encode(kspl_stats_text *area, const char *key, const char *format, ...)
{
    if (area == nullptr || key == nullptr || format == nullptr)
        return -1;
    // Tested left to right, so an empty or one-letter key fails before anything behind its
    // terminator is read.
    if (!is_key_char(key[0], false) || !is_key_char(key[1], true) || key[2] != '\0')
        return -1;
    /* An area whose counters disagree was never set up; writing into it could run
     * past its end. */
    if (area->used < 0 || area->free < 0 || area->used + area->free != KSPL_STATS_TEXT_SIZE - 1)
        return -1;

    char value[KSPL_STATS_TEXT_SIZE];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(value, sizeof value, format, ap);
    va_end(ap);
    if (n < 0)
        return -1;
    // vsnprintf reports the full length even when it cut the output, so the length is limited to
    // the 2999 bytes stored. At most 2995 are free after a key, so a value cut here overflows
    // below as well.
    size_t len = size_t(n) < sizeof value ? size_t(n) : sizeof value - 1;

    if (area->free < 4) {
        /* The field is lost: the receiver must learn that the text is incomplete. */
        area->overflow = 1;
        return -1;
    }
    char *p = area->text + area->used;
    p[0] = '\n';
    p[1] = key[0];
    p[2] = key[1];
    p[3] = '=';
    area->used += 4;
    area->free -= 4;
    if (len >= size_t(area->free))
        area->overflow = 1;

    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        int need = needs_escape(c) ? 4 : 1;
        // An escape goes in whole or not at all, so a cut value still parses. A line feed becomes
        // the four characters \x0A.
        if (need > area->free) {
            area->overflow = 1;
            return 1;
        }
        char *out = area->text + area->used;
        if (need == 1) {
            out[0] = char(c);
        } else {
            out[0] = '\\';
            out[1] = 'x';
            out[2] = hex[c >> 4];
            out[3] = hex[c & 0xf];
        }
        area->used += need;
        area->free -= need;
    }
    return 0;
}

int kspl_stats_text_parse(kspl_stats_text *area, kspl_stats_text_index *index)
{
    if (area == nullptr || index == nullptr)
        return -1;
    index->count = 0;
    // Bounded, because a received area need not contain a zero byte. One without it, or with a
    // wrong used, is refused before anything is changed.
    size_t len = strnlen(area->text, KSPL_STATS_TEXT_SIZE);
    if (len >= KSPL_STATS_TEXT_SIZE || area->used < 0 || size_t(area->used) != len)
        return -1;
    char *p = area->text;
    char *end = area->text + len;
    if (p < end && *p != '\n')
        return -1;
    /* Each round starts at the line feed of a field. */
    while (p < end) {
        if (end - p < 4 || !is_key_char(p[1], false) || !is_key_char(p[2], true) || p[3] != '=')
            return -1;
        // The first 98 fields stay usable; the rest of the area is left as it was.
        if (index->count == KSPL_STATS_INDEX_FIELDS)
            return 1;
        char *value = p + 4;
        // The end of the field is found before escapes are undone, so a decoded line feed is not
        // mistaken for the start of a field.
        char *next = static_cast<char *>(memchr(value, '\n', size_t(end - value)));
        if (next == nullptr)
            next = end;
        char *w = value;
        // Decoding shrinks four bytes to one, so w never passes r and no second buffer is needed.
        // The length test keeps an escape from reaching into the next field.
        for (char *r = value; r < next;) {
            if (*r != '\\') {
                *w++ = *r++;
                continue;
            }
            if (next - r < 4 || r[1] != 'x' || ksutil_hex_value(r[2]) < 0 || ksutil_hex_value(r[3]) < 0)
                return -1;
            *w++ = char(ksutil_hex_value(r[2]) * 16 + ksutil_hex_value(r[3]));
            r += 4;
        }
        /* Terminating the value may overwrite the next field's line feed, whose
         * place is already known. */
        *w = '\0';
        // Turns the '=' into the key's terminator. This also ends the area's text early, so an
        // area with a field in it cannot be parsed a second time.
        p[3] = '\0';
        index->slot[index->count].key = p + 1;
        index->slot[index->count].value = value;
        index->count++;
        p = next;
    }
    return 0;
}

int kspl_stats_text_get(const kspl_stats_text_index *index, const char *key,
                        const char **value)
{
    if (index == nullptr || key == nullptr)
        return -1;
    for (int i = 0; i < index->count && i < KSPL_STATS_INDEX_SLOTS; i++) {
        if (strcmp(index->slot[i].key, key) == 0) {
            // Points into the parsed area, so it is valid only as long as that area is. A null
            // value argument just tests for the key.
            if (value != nullptr)
                *value = index->slot[i].value;
            return 0;
        }
    }
    return -1;
}

/* ---- text helpers ---- */

int kspl_stats_fit_text(const char *text, size_t size, char *out)
{
    // Done before the checks, so a call refused for a null text or a small size still leaves an
    // empty string.
    if (out != nullptr && size > 0)
        out[0] = '\0';
    if (text == nullptr || out == nullptr || size < 5)
        return -1;
    size_t len = strlen(text);
    if (len < size) {
        memcpy(out, text, len + 1);
        return 0;
    }
    // Keeps room for the four characters of the mark and the terminator: with size 400, at most
    // 395 + 4 + 1 bytes.
    size_t kept = ksutil_utf8_whole(text, size - 5);
    memcpy(out, text, kept);
    memcpy(out + kept, " ...", 5);
    return 0;
}

int kspl_stats_shorten_url(const char *url, size_t max, char *out)
{
    if (url == nullptr || out == nullptr || max < 5)
        return -1;
    memset(out, 0, max + 1);
    size_t used = 0;
    auto append = [&](const char *s, size_t n) {
        // Clamps every piece to what is left of max, so no branch below can write past the zeroed
        // buffer, whose last byte stays the terminator.
        if (n > max - used)
            n = max - used;
        memcpy(out + used, s, n);
        used += n;
    };

    size_t len = strlen(url);
    if (len <= max) {
        append(url, len);
        return 0;
    }
    // Leaves 4 of the max characters for the dots and a spare.
    size_t room = max - 4;
    const char *last_slash = strrchr(url, '/');
    size_t seg = last_slash != nullptr ? size_t(last_slash - url) + 1 : 0;
    const char *q = static_cast<const char *>(memrchr(url + seg, '?', len - seg));
    if (q != nullptr && size_t(q - url) + 1 < room) {
        append(url, size_t(q - url) + 1);
        append("...", 3);
        return 0;
    }
    // Length of the last segment, up to and including its '?' when it has one; the query itself is
    // not kept.
    size_t s = q != nullptr ? size_t(q - url) + 1 - seg : len - seg;
    /* Whole path segments leave from the middle: the first '/' from the right that
     * leaves room for "/.../" and the last segment. */
    bool found = false;
    // Can rightly stay 0 when the chosen '/' is the url's first character, which is why found is a
    // separate flag.
    size_t keep = 0;
    if (last_slash != nullptr) {
        for (size_t pos = seg;;) {
            pos--; /* the '/' at pos */
            if (pos + 2 + s <= room) {
                keep = pos;
                found = true;
                break;
            }
            // Searches strictly before pos, so each round moves left and the loop ends.
            const char *prev = static_cast<const char *>(memrchr(url, '/', pos));
            if (prev == nullptr)
                break;
            pos = size_t(prev - url) + 1;
        }
    }
    if (!found) {
        // Reached when the url has no '/' or its last segment is too long to keep.
        append(url, ksutil_utf8_whole(url, room));
        append("...", 3);
        return 0;
    }
    append(url, keep);
    append("/.../", 5);
    append(url + seg, s);
    if (q != nullptr)
        append("...", 3);
    return 0;
}

void kspl_stats_strip_crlf(char *text)
{
    if (text == nullptr)
        return;
    const char targets[2] = {'\n', '\r'};
    for (char c : targets) {
        // Takes out one of each, wherever it stands: a text ending in CR LF loses both, while an
        // earlier line feed in the text stays. The move includes the terminator.
        char *p = strrchr(text, c);
        if (p != nullptr)
            memmove(p, p + 1, strlen(p + 1) + 1);
    }
}

void kspl_stats_replace_crlf(char *text, int c)
{
    if (text == nullptr)
        return;
    // Works in place, one character for one, so a CR LF pair becomes two copies of c.
    for (char *p = text; *p != '\0'; p++)
        if (*p == '\n' || *p == '\r')
            *p = char(c);
}
