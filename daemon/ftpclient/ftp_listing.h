/* FTP directory listings: the LIST line parser, its dates, the HTML page and the HTTP responses made from FTP data. */
#ifndef DAEMON_FTPCLIENT_FTP_LISTING_H
#define DAEMON_FTPCLIENT_FTP_LISTING_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "daemon/core/http_exchange.h"
#include "daemon/core/url.h"
#include "daemon/ftpclient/ftpclient.h"

/* FtpListEntry.size_kind and time_kind. */
enum { FTP_SIZE_NONE = 0, FTP_SIZE_BYTES = 1 };
enum {
    FTP_TIME_NONE = 0,
    FTP_TIME_ABSOLUTE = 1,   /* seconds since 1970 */
    FTP_TIME_WALL = 2,       /* the server's wall-clock time to the minute */
    FTP_TIME_DATE = 3        /* the server's date only */
};

/* One parsed LIST line; name and id point into the line. */
typedef struct FtpListEntry {
    const char *name;
    int name_length;
    int try_cwd;
    int try_retr;
    int size_kind;
    uint64_t size;
    int time_kind;
    int64_t time;
    int id_kind;
    const char *id;
    int id_length;
} FtpListEntry;

/* Parses one LIST line (EPLF, UNIX with NetWare and NetPresenz variants, MultiNet/VMS,
 * MS-DOS) of length bytes. 1 with entry filled, 0 when the line is not recognised. */
int ftp_list_parse_line(FtpListEntry *entry, const char *line, size_t length);

/* The date (month 0-11) at 00:00:00 UTC in seconds since 1970; 64-bit throughout, so
 * any 32-bit year, month and day give a defined result. */
int64_t ftp_date_to_seconds(int64_t year, int64_t month, int64_t day);

/* The year a UNIX listing means for a date without year, seen at time now: the first
 * year from now's year - 1 on whose date lies less than 350 days before now. */
int64_t ftp_guess_year(int64_t month, int64_t day, int64_t now);

/* Sets up the process-wide clock base and current year (once) and returns the current
 * time in the parser's clock. */
int64_t ftp_clock_init(void);

/* Scales size for the listing's size cell: *unit gets ' ', 'k', 'M' or 'G'. */
uint64_t ftp_size_scale(uint64_t size, char *unit);

/* Appends the HTML page of the listing in client's data store to exchange's response
 * body. 1 when the page holds non-ASCII text that is UTF-8 throughout, else 0; -1 when
 * its working memory cannot be had, the listing cannot be read or a part of the page
 * cannot be stored (the page is then incomplete and must not be sent). */
int ftp_listing_to_html(FtpClient *client, HttpExchange *exchange, const UrlRecord *url);

/* The listing response (page, Content-Length, Content-Type) or the file response (the
 * data store's data, or data already in the response body, with its Content-Length; for
 * a HEAD that the SIZE reply answered, that length and no data), by the client's listing
 * mode. 0, or -1 (logged). */
int ftp_http_build_response(FtpClient *client, HttpExchange *exchange, const UrlRecord *url);

#endif
