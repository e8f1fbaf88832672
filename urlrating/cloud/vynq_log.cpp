/* Cloud client logger, libcurl debug dump, result texts and small text helpers. */
#include "urlrating/cloud/vynq.h"

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Formats log lines and hands them to a callback or to stderr, stdout and a file, and holds small
// helpers for the clock, pools, numbers, text and glob patterns. One process-wide pointer,
// g_logger, decides whether vynq_log does anything: while it is null, messages are dropped.
// vynq_log_open installs a logger, vynq_log_replace swaps it, and vynq_log_close frees it.
int vynq_verbose = 0;
static VynqLogger *g_logger = nullptr;
// While this is null, vynq_now reads the system clock. A replacement shifts the servers' retry
// times but not the time printed in log lines, which comes straight from time().
static time_t (*g_clock)(void) = nullptr;

time_t vynq_now(void) { return g_clock ? g_clock() : time(nullptr); }

void vynq_set_clock(time_t (*clock)(void)) { g_clock = clock; }

// The flags add up: 1 writes to stderr, 2 to stdout, 4 to the file, and 8 puts the time in front.
// Opening empties an existing file, and lines reach it if flag 4 is set too. A callback replaces
// all these outputs.
VynqLogger *vynq_logger_new(unsigned min_level, unsigned flags, const char *path,
                            VynqLogCallback cb) {
  VynqLogger *l = static_cast<VynqLogger *>(calloc(1, sizeof(VynqLogger)));
  if (!l) return nullptr;
  l->min_level = min_level;
  l->flags = flags;
  l->cb = cb;
  if (path) {
    l->file = fopen(path, "w");
    if (!l->file) {
      free(l);
      return nullptr;
    }
  }
  return l;
}

void vynq_logger_free(VynqLogger *logger) {
  if (!logger) return;
  if (logger->file) fclose(logger->file);
  free(logger);
}

void vynq_logger_write(VynqLogger *logger, unsigned level, const char *fmt, va_list ap) {
  if (!logger || !fmt || level < logger->min_level) return;
  char buf[2048];
  // The callback gets the bare message, with no time or tag, and the level as a number.
  if (logger->cb) {
    vsnprintf(buf, sizeof buf, fmt, ap);
    logger->cb(level, buf);
    return;
  }
  static const char *const tags[] = {"[trace] ", "[debug] ", "[info ] ", "[warn ] ",
                                     "[error] "};
  size_t n = 0;
  if (logger->flags & 8) {
    time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm)) n = strftime(buf, sizeof buf, "[%H:%M:%S]", &tm);
  }
  const char *tag = level < 5 ? tags[level] : "[unkn ] ";
  // Every tag is 8 characters long, the unknown one included, so a fixed copy fits. With the time
  // in front, n goes from 10 to 18, leaving 2030 bytes for the message and its closing zero;
  // longer text is cut.
  memcpy(buf + n, tag, 8);
  n += 8;
  vsnprintf(buf + n, sizeof buf - n, fmt, ap);
  if (logger->flags & 1) fprintf(stderr, "%s\n", buf);
  if (logger->flags & 2) {
    fprintf(stdout, "%s\n", buf);
    fflush(stdout);
  }
  if ((logger->flags & 4) && logger->file) fprintf(logger->file, "%s\n", buf);
}

void vynq_log_v(unsigned level, const char *fmt, va_list ap) {
  if (g_logger) vynq_logger_write(g_logger, level, fmt, ap);
}

void vynq_log(unsigned level, const char *fmt, ...) {
  if (!g_logger) return;
  va_list ap;
  va_start(ap, fmt);
  vynq_logger_write(g_logger, level, fmt, ap);
  va_end(ap);
}

// Levels 0 and 1 are raised to 2, so trace and debug lines don't pass a logger made here. The
// flags value 9 means stderr plus time. A logger already installed stays, and the new level and
// callback are then ignored.
int vynq_log_open(unsigned level, VynqLogCallback cb) {
  if (!g_logger) g_logger = vynq_logger_new(level < 2 ? 2 : level, 9, nullptr, cb);
  return 0;
}

int vynq_log_close(void) {
  vynq_logger_free(g_logger);
  g_logger = nullptr;
  return 0;
}

void vynq_set_verbose(void) { vynq_verbose = 1; }

// The old logger is handed back unfreed and belongs to the caller. The new one must come from
// vynq_logger_new or be null, because vynq_log_close will free it.
VynqLogger *vynq_log_replace(VynqLogger *logger) {
  VynqLogger *old = g_logger;
  g_logger = logger;
  return old;
}

void vynq_debug_dump(FILE *out, int type, const char *data, size_t size) {
  // Ordered like the first five values of curl_infotype; its SSL data types come after them and
  // print as Unknown.
  static const char *const titles[] = {"Informational data", "Incoming header",
                                       "Outgoing header", "Incoming data", "Outgoing data"};
  const char *title = type >= 0 && type < 5 ? titles[type] : "Unknown";
  // The underline is as long as the heading: 12 characters plus the title, so 25 dashes for
  // "Incoming data".
  size_t rule = strlen("CURL-debug: ") + strlen(title);
  fputs("\n\nCURL-debug: ", out);
  fputs(title, out);
  fputc('\n', out);
  for (size_t i = 0; i < rule; i++) fputc('-', out);
  fputc('\n', out);
  size_t col = 0;
  // Wraps after 70 characters without a newline, and shows unprintable bytes such as CR as dots.
  for (size_t i = 0; i < size; i++) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '\n') {
      fputc('\n', out);
      col = 0;
      continue;
    }
    fputc(isalnum(c) || ispunct(c) || c == ' ' ? c : '.', out);
    if (++col == 70) {
      fputc('\n', out);
      col = 0;
    }
  }
}

int vynq_curl_debug_callback(CURL *handle, curl_infotype type, char *data, size_t size,
                             void *) {
  if (!handle || !data) return -1;
  vynq_debug_dump(stderr, static_cast<int>(type), data, size);
  return 0;
}

// APR calls this when a pool can't allocate. Since it aborts, allocations from pools made by
// vynq_pool_create don't come back null.
int vynq_nomem_error(int) {
  fputs("vynq: out of memory in a pool\n", stderr);
  abort();
}

apr_pool_t *vynq_pool_create(apr_pool_t *parent) {
  apr_pool_t *p = nullptr;
  if (apr_pool_create_ex(&p, parent, vynq_nomem_error, nullptr) != APR_SUCCESS) return nullptr;
  return p;
}

int vynq_is_digit(int c) { return isdigit(c) != 0; }
int vynq_is_alpha(int c) { return isalpha(c) != 0; }
int vynq_is_xdigit(int c) { return isxdigit(c) != 0; }
// strchr also finds the closing zero byte of the set, so 0 has to be ruled out first.
int vynq_is_mark(int c) { return c != 0 && strchr("-.~!*'()", c) != nullptr; }

// An empty needle finds nothing here, whereas memmem itself would match at the start.
const char *vynq_memmem(const char *text, size_t len, const char *needle, size_t nlen) {
  if (!text || !needle || nlen == 0 || nlen > len) return nullptr;
  return static_cast<const char *>(memmem(text, len, needle, nlen));
}

// Accepts an optional minus and digits, with no plus, blanks or trailing text. The limit is tested
// before the sign is applied, so the range is -2147483647 to 2147483647. A failure leaves the
// output untouched.
int vynq_parse_i32(const char *text, size_t len, int32_t *out) {
  if (!text || len == 0 || !out) return -1;
  size_t i = 0;
  bool neg = text[0] == '-';
  if (neg) i = 1;
  if (i == len) return -1;
  int64_t v = 0;
  for (; i < len; i++) {
    if (!isdigit(static_cast<unsigned char>(text[i]))) return -1;
    v = v * 10 + (text[i] - '0');
    // Testing after each digit keeps v far below the 64-bit limit, however long the input is.
    if (v > 2147483647) return -1;
  }
  *out = static_cast<int32_t>(neg ? -v : v);
  return 0;
}

// A minus fails as a non-digit; 4294967295 passes and 4294967296 doesn't.
int vynq_parse_u32(const char *text, size_t len, uint32_t *out) {
  if (!text || len == 0 || !out) return -1;
  uint64_t v = 0;
  for (size_t i = 0; i < len; i++) {
    if (!isdigit(static_cast<unsigned char>(text[i]))) return -1;
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    if (v > 4294967295u) return -1;
  }
  *out = static_cast<uint32_t>(v);
  return 0;
}

int vynq_parse_long(const char *text, long *out) {
  if (!text || !*text || !out) return -1;
  char *end = nullptr;
  // strtol leaves errno alone on success, so a stale value would look like a failure. Unlike the
  // parsers above, it takes leading blanks and a plus sign; the test of *end rejects text such as
  // "12x".
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno == EINVAL || errno == ERANGE || *end) return -1;
  *out = v;
  return 0;
}

int vynq_buffer_join(apr_pool_t *pool, const char *a, size_t alen, const char *b, size_t blen,
                     char **out, size_t *outlen) {
  // Each pointer must be null exactly when its length is 0, and at least one part must be present.
  // The result has no closing zero byte, so its length must travel with it.
  if (!pool || !out || !outlen || (!a) != (alen == 0) || (!b) != (blen == 0) ||
      (alen == 0 && blen == 0))
    return -2;
  char *buf = static_cast<char *>(apr_palloc(pool, alen + blen));
  if (!buf) return 12;
  if (alen) memcpy(buf, a, alen);
  if (blen) memcpy(buf + alen, b, blen);
  *out = buf;
  *outlen = alen + blen;
  return 0;
}

char *vynq_strdup(apr_pool_t *pool, const char *text) {
  if (!pool || !text) return nullptr;
  return apr_pstrdup(pool, text);
}

/* Matches from the last character backwards, returning to the latest '*' on a
 * mismatch; the whole text against the whole pattern. */
static int glob_match(const char *p, size_t plen, const char *t, size_t tlen, bool nocase) {
  // An empty text matches nothing, not even a lone star.
  if (!p || !t || plen == 0 || tlen == 0) return 0;
  auto same = [nocase](char a, char b) {
    return nocase ? toupper(static_cast<unsigned char>(a)) == toupper(static_cast<unsigned char>(b))
                  : a == b;
  };
  ptrdiff_t pi = static_cast<ptrdiff_t>(plen), ti = static_cast<ptrdiff_t>(tlen);
  ptrdiff_t star = -1, star_t = 0;
  // For "a*c" against "abcc", the last c matches, the star is noted with 3 characters left, and a
  // fails against c and then b. Each failure gives the star one more character, until a meets a
  // and both sides are used up.
  while (ti > 0) {
    if (pi > 0 && p[pi - 1] == '*') {
      star = --pi;
      star_t = ti;
    } else if (pi > 0 && (p[pi - 1] == '?' || same(p[pi - 1], t[ti - 1]))) {
      pi--;
      ti--;
    } else if (star >= 0) {
      pi = star;
      ti = --star_t;
    } else {
      return 0;
    }
  }
  while (pi > 0 && p[pi - 1] == '*') pi--;
  // With the text used up, the pattern matches if nothing but stars was left of it.
  return pi == 0;
}

int vynq_glob_match(const char *pattern, size_t plen, const char *text, size_t tlen) {
  return glob_match(pattern, plen, text, tlen, false);
}

int vynq_glob_match_nocase(const char *pattern, size_t plen, const char *text, size_t tlen) {
  return glob_match(pattern, plen, text, tlen, true);
}

// The texts are constants and must not be freed. A code without a case, such as -8, reads the same
// as -29.
const char *vynq_strerror(int code) {
  switch (code) {
    case 0: return "ok";
    case -1: return "generic error";
    case -2: return "invalid parameter";
    case -3: return "out of memory";
    case -4: return "VYNQ server error";
    case -5: return "authentication needed";
    case -6: return "not initialized";
    case -7: return "no usable servers available";
    case -9: return "busy";
    case -10: return "protocol empty";
    case -11: return "protocol error";
    case -12: return "resulted command is too large";
    case -14: return "empty command chain";
    case -15: return "incomplete protocol message";
    case -16: return "upload not authorized by user";
    case -21: return "error reading file";
    case -22: return "connection failed";
    case -23: return "name resolve failed";
    case -24: return "connection timeout";
    case -25: return "error opening file";
    case -26: return "file exists";
    case -27: return "upload aborted";
    case -28: return "SSL certificate error";
    case -29: return "unknown error";
    case -30: return "no update available";
    default: return "unknown error";
  }
}

int vynq_get_version(unsigned *a, unsigned *b, unsigned *c, unsigned *d) {
  if (!a || !b || !c || !d) return -2;
  *a = 1;
  *b = 1;
  *c = 0;
  *d = 40;
  return 0;
}
