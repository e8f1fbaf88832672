/* Reading the scanning service's engine and signature versions and its information record. */
#include "scanner/morvex_info.h"

#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Sets both the allocation in Reply and the limit handed to morvex_command and morvex_get; the two
// must stay equal or a reply could be written past the buffer.
const size_t REPLY_SIZE = 1024;
const char DIGITS[] = "0123456789";
// Admits a mixture such as "1..2" too; the shape of a version is checked afterwards by parse_four.
const char VERSION_CHARS[] = "0123456789.";
const char PATH_CHARS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_/.";

/* Reads a decimal number of at most 31 digits at p into *out (0 when there are none,
 * INT_MAX when it does not fit) and returns the position behind it. */
const char *read_number(const char *p, int *out)
{
    long long v = 0;
    int digits = 0;
    while (digits < 31 && isdigit((unsigned char)*p)) {
        // Stops adding digits once v has passed INT_MAX, so v cannot overflow long long, while the
        // digits are still skipped. For "99999999999" v reaches 9999999999 at the tenth digit, the
        // eleventh is only stepped over, and *out becomes INT_MAX.
        if (v <= INT_MAX)
            v = v * 10 + (*p - '0');
        p++;
        digits++;
    }
    *out = v > INT_MAX ? INT_MAX : (int)v;
    return p;
}

/* Reads exactly "a.b.c.d" (every number present, nothing behind). */
bool parse_four(const char *text, int out[4])
{
    const char *p = text;
    for (int i = 0; i < 4; i++) {
        // read_number takes an absent number as 0, so without this test "1..2.3" would pass as a
        // version.
        if (!isdigit((unsigned char)*p))
            return false;
        p = read_number(p, &out[i]);
        if (i < 3) {
            if (*p != '.')
                return false;
            p++;
        }
    }
    return *p == '\0';
}

bool parse_long(const char *text, long *out)
{
    char *end = NULL;
    long long v = strtoll(text, &end, 10);
    // end == text catches the empty value that morvex_reply_value returns for a key with nothing
    // behind it. *out is written only on success.
    if (end == text || *end != '\0' || v < 0 || v > LONG_MAX)
        return false;
    *out = (long)v;
    return true;
}

/* Owns a reply buffer. */
struct Reply {
    // Zero-filled, so the string functions find a terminator even before anything has been read
    // into it.
    char *p = (char *)calloc(1, REPLY_SIZE);
    Reply() = default;
    ~Reply() { free(p); }
    // A copy would free the same buffer a second time.
    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;
};

/* Reads a version value ("a.b.c.d") behind key into *text and numbers. */
bool take_version(char **cursor, const char *key, char **text, int numbers[4])
{
    // v points into the reply buffer, which the caller reuses or frees, hence the strdup below. A
    // failed parse leaves *text alone but may have changed some of the numbers.
    char *v = morvex_reply_value(*cursor, key, VERSION_CHARS, cursor);
    if (v == NULL || !parse_four(v, numbers))
        return false;
    *text = strdup(v);
    return *text != NULL;
}

bool take_date(char **cursor, const char *key, long *seconds, struct tm *local)
{
    char *v = morvex_reply_value(*cursor, key, DIGITS, cursor);
    if (v == NULL || !parse_long(v, seconds))
        return false;
    time_t t = (time_t)*seconds;
    // Converts in the time zone of the process. *seconds is already stored when this fails.
    return localtime_r(&t, local) != NULL;
}

bool take_path(char **cursor, const char *key, char **path)
{
    // An empty path is accepted and copied as an empty string; only a missing key or a character
    // outside PATH_CHARS fails.
    char *v = morvex_reply_value(*cursor, key, PATH_CHARS, cursor);
    if (v == NULL)
        return false;
    *path = strdup(v);
    return *path != NULL;
}

} // namespace

int morvex_get_versions(MorvexConn *conn, MorvexVersionInfo *info, int timeout)
{
    if (conn == NULL || info == NULL || conn->broken)
        return MORVEX_VER_ERR_CONN;
    Reply reply;
    if (reply.p == NULL)
        return MORVEX_VER_ERR_CONN;
    int rc = morvex_command(conn, "GET", "KSE VDF", reply.p, REPLY_SIZE, timeout);
    if (rc != 0)
        return rc;

    MorvexVersionInfo v;
    memset(&v, 0, sizeof v);
    // Found anywhere in the reply, unlike morvex_reply_value, which wants the key right at its
    // cursor.
    const char *p = strstr(reply.p, "KSE:");
    if (p == NULL)
        return MORVEX_VER_ERR_NO_KSE;
    p = read_number(p + 4, &v.engine[0]);
    if (*p != '.')
        return MORVEX_VER_ERR_KSE;
    p = read_number(p + 1, &v.engine[1]);
    if (*p == '.') {
        p = read_number(p + 1, &v.engine[2]);
        if (*p == '.')
            read_number(p + 1, &v.engine[3]);
    }

    p = strstr(reply.p, "VDF:");
    if (p == NULL)
        return MORVEX_VER_ERR_NO_VDF;
    p += 4;
    // Indexed by the number that lacks its dot: "VDF:7.11" reads 7, then finds no dot behind 11
    // and returns MORVEX_VER_ERR_VDF2.
    const int codes[3] = {MORVEX_VER_ERR_VDF1, MORVEX_VER_ERR_VDF2, MORVEX_VER_ERR_VDF3};
    for (int i = 0; i < 3; i++) {
        p = read_number(p, &v.signatures[i]);
        if (*p != '.')
            return codes[i];
        p++;
    }
    read_number(p, &v.signatures[3]);
    *info = v;
    return 0;
}

char *morvex_reply_value(char *text, const char *key, const char *allowed, char **next)
{
    if (text == NULL || key == NULL || allowed == NULL)
        return NULL;
    char *p = text;
    while (isspace((unsigned char)*p))
        p++;
    size_t klen = strlen(key);
    if (strncmp(p, key, klen) != 0)
        return NULL;
    p += klen;
    // Demanding a separator keeps the key "KSE" from matching "KSEDATE:". Just one is skipped, so
    // in "VDF: 7" the value is empty and *next points at the 7.
    if (*p == ':' || (*p != '\0' && isspace((unsigned char)*p)))
        p++;
    else if (*p != '\0')
        return NULL;
    char *value = p;
    p += strspn(p, allowed);
    // A run cut short by a foreign character is refused whole: "VDFCOUNT:12x" with digits allowed
    // gives NULL. Nothing in text has been changed up to here.
    if (*p != '\0' && !isspace((unsigned char)*p))
        return NULL;
    // At the end of the text p stays on the terminator, so a later call with this cursor finds no
    // key and returns NULL instead of reading on.
    if (*p != '\0')
        *p++ = '\0';
    if (next != NULL)
        *next = p;
    return value;
}

int morvex_get_info(MorvexConn *conn, MorvexInfo *info, int timeout)
{
    if (info == NULL)
        return MORVEX_INFO_ERR_CONN;
    // Frees the old texts, so the record must come from morvex_info_new, be zeroed or have been
    // filled before; uninitialised pointers would be freed here. Clearing before the connection
    // test means a failed call leaves no stale data.
    morvex_info_clear(info);
    if (!morvex_is_connected(conn))
        return MORVEX_INFO_ERR_CONN;
    Reply reply;
    if (reply.p == NULL)
        return MORVEX_INFO_ERR_MEMORY;

    // Remembers a failure of the engine half, so that the signature half is still read and the
    // error is returned at the end.
    bool ok = true;
    struct tm t;
    if (morvex_get(conn, "KSE KSEDATE KSEPATH", reply.p, REPLY_SIZE, timeout) != 0) {
        ok = false;
    } else {
        char *cursor = reply.p;
        // The keys must be taken in the order they were requested, because each call looks only at
        // the cursor the previous one left.
        if (!take_version(&cursor, "KSE", &info->engine_version, info->engine) ||
            !take_date(&cursor, "KSEDATE", &info->engine_date, &t)) {
            ok = false;
        } else {
            // struct tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
            info->engine_year = t.tm_year + 1900;
            info->engine_month = t.tm_mon + 1;
            info->engine_day = t.tm_mday;
            ok = take_path(&cursor, "KSEPATH", &info->engine_path);
        }
    }

    // The buffer serves both requests. Clearing it is possible because the engine texts were
    // copied out with strdup.
    memset(reply.p, 0, REPLY_SIZE);
    if (morvex_get(conn, "VDF VDFDATE VDFPATH VDFCOUNT", reply.p, REPLY_SIZE, timeout) != 0)
        return MORVEX_INFO_ERR_READ;
    char *cursor = reply.p;
    if (!take_version(&cursor, "VDF", &info->signature_version, info->signatures) ||
        !take_date(&cursor, "VDFDATE", &info->signature_date, &t))
        return MORVEX_INFO_ERR_READ;
    info->signature_year = t.tm_year + 1900;
    info->signature_month = t.tm_mon + 1;
    info->signature_day = t.tm_mday;
    info->signature_hour = t.tm_hour;
    info->signature_minute = t.tm_min;
    info->signature_second = t.tm_sec;
    if (!take_path(&cursor, "VDFPATH", &info->signature_path))
        return MORVEX_INFO_ERR_READ;
    char *count = morvex_reply_value(cursor, "VDFCOUNT", DIGITS, &cursor);
    if (count == NULL || !parse_long(count, &info->signature_count))
        return MORVEX_INFO_ERR_READ;
    return ok ? 0 : MORVEX_INFO_ERR_READ;
}

MorvexInfo *morvex_info_new(void)
{
    // Zeroed, as morvex_info_clear needs: its free calls then meet NULL pointers and do nothing.
    return (MorvexInfo *)calloc(1, sizeof(MorvexInfo));
}

void morvex_info_clear(MorvexInfo *info)
{
    if (info == NULL)
        return;
    free(info->engine_version);
    free(info->engine_path);
    free(info->signature_version);
    free(info->signature_path);
    // Resets the pointers as well, so clearing twice does not free a text twice.
    memset(info, 0, sizeof *info);
}

void morvex_info_free(MorvexInfo **info)
{
    if (info == NULL || *info == NULL)
        return;
    morvex_info_clear(*info);
    free(*info);
    *info = NULL;
}

MorvexVersionInfo *morvex_version_new(void)
{
    return (MorvexVersionInfo *)calloc(1, sizeof(MorvexVersionInfo));
}

void morvex_version_free(MorvexVersionInfo **info)
{
    if (info == NULL || *info == NULL)
        return;
    // The record holds no pointers, so unlike morvex_info_free there is nothing to clear first.
    free(*info);
    *info = NULL;
}

int get_verinfo(void)
{
    fputs("warning get_verinfo HAS BEEN REMOVED!, use morvex_get_info()\n", stdout);
    fflush(stdout);
    return -2;
}
