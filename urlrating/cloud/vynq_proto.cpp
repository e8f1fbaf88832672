/* Cloud rating protocol: command encoding and batching, answer parsing and dispatch,
 * URL checks with the caches consulted first, GETWLIST, USL and INFO. */
#include "urlrating/cloud/vynq.h"

#include <stdio.h>
#include <string.h>

namespace {
// The kind tells vynq_parse_command how the argument ends: text runs to the newline, binary starts
// with a decimal byte count, and none allows nothing between name and newline.
struct CmdDef {
  const char *name;
  int kind; /* 1 text, 2 binary, 3 none */
};
// A command's position here is the id that vynq_parse_command returns, so reordering the rows
// changes the ids. The row with the null name ends the search.
const CmdDef cmds[] = {{"QUERY", 1},    {"QUERYEX", 1}, {"INFO", 3}, {"GETWLIST", 1},
                       {"GETBLIST", 1}, {"CHKF", 1},    {"USL", 1},  {"BINARY", 2},
                       {nullptr, 3}};

/* Builds "name[ arg]\n" in one allocation and points the command's parts into it. */
int build(apr_pool_t *pool, const char *name, const char *arg, size_t alen, bool has_arg,
          VynqCommand *out) {
  // For QUERY with "a.b", nlen is 5 and total is 5 + 1 + 3 + 1 = 10, with an eleventh byte for the
  // closing zero. The name and the argument are slices of that one text, followed by a blank or
  // newline, so they must be read with their lengths.
  size_t nlen = strlen(name);
  size_t total = nlen + (has_arg ? 1 + alen : 0) + 1;
  char *t = static_cast<char *>(apr_palloc(pool, total + 1));
  if (!t) return -3;
  memcpy(t, name, nlen);
  size_t at = nlen;
  if (has_arg) {
    t[at++] = ' ';
    memcpy(t + at, arg, alen);
    at += alen;
  }
  t[at++] = '\n';
  t[at] = 0;
  out->name = t;
  out->name_len = nlen;
  out->arg = has_arg ? t + nlen + 1 : nullptr;
  out->arg_len = has_arg ? alen : 0;
  out->text = t;
  out->text_len = total;
  return 0;
}
}  // namespace

int vynq_encode_query(apr_pool_t *pool, const char *url, size_t len, int32_t max,
                      VynqCommand *out, int extended) {
  if (!pool || !url || !out) return -2;
  const char *name = extended ? "QUERYEX" : "QUERY";
  size_t nlen = strlen(name);
  // A max of -1 means no limit. Lower values are refused before the casts below, which would turn
  // them into huge sizes.
  if (max < -1) return -2;
  if (max != -1) {
    // The limit must leave room for the name, a blank, one URL character and the newline; less
    // than that is a bad parameter (-2), while a URL too long for a workable limit gives -12. With
    // a max of 20, QUERY takes URLs of up to 13 bytes.
    if (static_cast<size_t>(max) < nlen + 3) return -2;
    if (nlen + len + 2 > static_cast<size_t>(max)) return -12;
  }
  return build(pool, name, url, len, true, out);
}

int vynq_encode_info(apr_pool_t *pool, VynqCommand *out) {
  if (!pool || !out) return -2;
  return build(pool, "INFO", nullptr, 0, false, out);
}

int vynq_encode_getlist(apr_pool_t *pool, int which, uint32_t version, int32_t max,
                        VynqCommand *out) {
  if (!pool || !out || (which != 0 && which != 1)) return -2;
  // A 32-bit number has at most 10 digits, so 16 bytes are enough.
  char arg[16];
  int n = snprintf(arg, sizeof arg, "%u", version);
  if (max != -1 && n > max) return -12;
  return build(pool, which ? "GETBLIST" : "GETWLIST", arg, static_cast<size_t>(n), true, out);
}

int vynq_encode_usl(apr_pool_t *pool, uint32_t product, uint32_t version, int32_t max,
                    VynqCommand *out) {
  if (!pool || !out) return -2;
  // Two numbers of up to 10 digits and a blank make at most 21 characters.
  char arg[32];
  int n = snprintf(arg, sizeof arg, "%u %u", product, version);
  if (max != -1 && n > max) return -12;
  return build(pool, "USL", arg, static_cast<size_t>(n), true, out);
}

// The chain lives in a pool of its own below parent, so vynq_chain_destroy frees its elements and
// joined body in one go. Destroying parent first would free the chain too, and it must not be
// destroyed again after that.
int vynq_chain_create(apr_pool_t *parent, VynqCommandChain **out) {
  if (!parent || !out) return -2;
  apr_pool_t *pool = vynq_pool_create(parent);
  if (!pool) return -3;
  VynqCommandChain *ch = static_cast<VynqCommandChain *>(apr_pcalloc(pool, sizeof *ch));
  ch->pool = pool;
  *out = ch;
  return 0;
}

// The command structure is copied, but its text isn't: the pool the command was encoded in must
// outlive the chain.
int vynq_chain_append(VynqCommandChain *ch, const VynqCommand *cmd) {
  if (!ch || !cmd) return -2;
  VynqChainElem *e = static_cast<VynqChainElem *>(apr_pcalloc(ch->pool, sizeof *e));
  e->cmd = *cmd;
  e->prev = ch->last;
  if (ch->last) ch->last->next = e;
  else ch->first = e;
  ch->last = e;
  ch->total += cmd->text_len;
  ch->count++;
  return 0;
}

int vynq_chain_join(VynqCommandChain *ch, char **out, size_t *len) {
  if (!ch || !out || !len) return -2;
  if (ch->total == 0) return -14;
  // The buffer holds exactly the bytes of the commands, with no closing zero, so the length
  // returned beside it is needed for sending.
  char *buf = static_cast<char *>(apr_palloc(ch->pool, ch->total));
  size_t at = 0;
  for (VynqChainElem *e = ch->first; e; e = e->next) {
    memcpy(buf + at, e->cmd.text, e->cmd.text_len);
    at += e->cmd.text_len;
  }
  *out = buf;
  *len = at;
  return 0;
}

void vynq_chain_destroy(VynqCommandChain *ch) {
  if (ch) apr_pool_destroy(ch->pool);
}

int vynq_send_chain(VynqCommandChain *ch, VynqClient *c, int info) {
  if (!ch || !c) return -2;
  apr_pool_t *pool = vynq_pool_create(ch->pool);
  if (!pool) return -3;
  // The list runs parallel to the commands, so answer n belongs to urls[n]. The spare slot stays
  // null and marks the end.
  char **urls = static_cast<char **>(apr_pcalloc(pool, (ch->count + 1) * sizeof(char *)));
  size_t i = 0;
  // The argument inside a command is followed by a newline, so it is copied to get a
  // zero-terminated string for the callback and the cache.
  for (VynqChainElem *e = ch->first; e; e = e->next, i++)
    urls[i] = e->cmd.arg ? apr_pstrmemdup(pool, e->cmd.arg, e->cmd.arg_len) : nullptr;
  c->urls = urls;
  char *body = nullptr;
  size_t len = 0;
  int rc = vynq_chain_join(ch, &body, &len);
  if (rc == 0) rc = vynq_perform(c, body, len, info);
  // The list dies with the pool on the next line, so the client must not keep a pointer to it.
  c->urls = nullptr;
  apr_pool_destroy(pool);
  return rc;
}

// Takes one line off the front of buf. From "200 5\n201 \n" it returns code 200 and text "5" and
// leaves "201 \n"; the next call returns 201 with a null text. An empty buffer gives -10, a line
// that isn't complete yet -15, and a malformed one -11. In these cases buf is unchanged, so
// parsing can be repeated once more bytes are there.
int vynq_parse_answer(VynqText *buf, int *code, VynqText *text) {
  if (!buf || !code || !text) return -2;
  if (!buf->ptr || buf->len == 0) return -10;
  int v = 0;
  for (size_t i = 0; i < 3; i++) {
    if (i >= buf->len) return -15;
    if (buf->ptr[i] < '0' || buf->ptr[i] > '9') return -11;
    v = v * 10 + (buf->ptr[i] - '0');
  }
  if (buf->len == 3) return -15;
  if (buf->ptr[3] != ' ') return -11;
  const char *start = buf->ptr + 4;
  const char *eol = static_cast<const char *>(memchr(start, '\n', buf->len - 4));
  if (!eol) return -15;
  *code = v;
  text->ptr = eol == start ? nullptr : start;
  text->len = static_cast<size_t>(eol - start);
  size_t used = static_cast<size_t>(eol - buf->ptr) + 1;
  // A used-up buffer gets a null pointer, which the next call reports as empty.
  buf->ptr = used == buf->len ? nullptr : buf->ptr + used;
  buf->len -= used;
  return 0;
}

// Cuts at the first blank or newline and swallows that one separator. Two blanks in a row
// therefore make the next call return -10 instead of a token.
int vynq_next_token(VynqText *t, VynqText *tok) {
  if (!t || !tok) return -2;
  if (!t->ptr || t->len == 0) return -10;
  size_t n = 0;
  while (n < t->len && t->ptr[n] != ' ' && t->ptr[n] != '\n') n++;
  if (n == 0) return -10;
  tok->ptr = t->ptr;
  tok->len = n;
  size_t skip = n < t->len ? n + 1 : n;
  t->ptr += skip;
  t->len -= skip;
  return 0;
}

int vynq_parse_command(VynqText *buf, int *id, VynqText *arg) {
  if (!buf || !id || !arg) return -2;
  if (!buf->ptr || buf->len == 0) return -10;
  size_t n = 0;
  while (n < buf->len && vynq_is_alpha(static_cast<unsigned char>(buf->ptr[n]))) n++;
  if (n == 0 || n == buf->len || (buf->ptr[n] != ' ' && buf->ptr[n] != '\n')) return -11;
  int found = -1;
  for (int i = 0; cmds[i].name; i++)
    if (strlen(cmds[i].name) == n && memcmp(cmds[i].name, buf->ptr, n) == 0) found = i;
  if (found < 0) return -11;
  const char *p = buf->ptr + n;
  size_t left = buf->len - n;
  const char *end = nullptr;
  switch (cmds[found].kind) {
    case 3:
      if (*p != '\n') return -11;
      arg->ptr = nullptr;
      arg->len = 0;
      end = p + 1;
      break;
    case 1: {
      if (*p != ' ') return -11;
      // A missing newline is a plain protocol error here, not the "incomplete" result that
      // vynq_parse_answer gives.
      const char *eol = static_cast<const char *>(memchr(p + 1, '\n', left - 1));
      if (!eol) return -11;
      arg->ptr = p + 1;
      arg->len = static_cast<size_t>(eol - p - 1);
      end = eol + 1;
      break;
    }
    // For "BINARY 3 abc\n", p points at the blank after the name and left is 7. The count is 3,
    // the data starts at p + 3, and p[6] must be the newline. The data is measured by its count,
    // so it may contain newlines itself.
    default: {
      if (*p != ' ') return -11;
      size_t i = 1;
      uint64_t count = 0;
      while (i < left && vynq_is_digit(static_cast<unsigned char>(p[i]))) {
        count = count * 10 + static_cast<uint64_t>(p[i] - '0');
        // Stopping as soon as the count exceeds the bytes at hand also keeps the multiplication
        // from overflowing on a long row of digits.
        if (count > left) return -11;
        i++;
      }
      if (i == 1 || i >= left || p[i] != ' ') return -11;
      if (left - i - 1 < count + 1 || p[i + 1 + count] != '\n') return -11;
      arg->ptr = p + i + 1;
      arg->len = count;
      end = p + i + 1 + count + 1;
    }
  }
  *id = found;
  // The length has to be reduced while buf->ptr still marks the old start.
  buf->len -= static_cast<size_t>(end - buf->ptr);
  buf->ptr = buf->len ? end : nullptr;
  return 0;
}

// The counterpart of vynq_parse_answer: code 200 with "5" becomes "200 5\n", which needs 7 bytes
// with the closing zero. If cap is too small, the text is cut and -2 is returned.
int vynq_format_answer(char *out, size_t cap, unsigned code, const char *text) {
  if (!out || code > 999) return -2;
  int n = snprintf(out, cap, "%03u%c%s%c", code, ' ', text ? text : "", '\n');
  return n < 0 || static_cast<size_t>(n) >= cap ? -2 : 0;
}

/* ---- answers ---- */

static int fail(VynqClient *c, int error) {
  // Leaves the precise cause in the client, where vynq_perform picks it up as its result; the -1
  // just says that handling failed.
  c->error = error;
  return -1;
}

static int category_of(const VynqText *t, int32_t *out) {
  // A question mark stands for "no category" and becomes -1, where the number parser would reject
  // it.
  if (t->len == 1 && t->ptr[0] == '?') {
    *out = -1;
    return 0;
  }
  return vynq_parse_i32(t->ptr, t->len, out);
}

static const char *current_url(VynqClient *c) {
  // The list is set while vynq_send_chain runs and null otherwise. The callers must have made sure
  // that answer_index isn't negative.
  return c->urls ? c->urls[c->answer_index] : nullptr;
}

static int url_answer(VynqClient *c, int code, const VynqText *text) {
  if (c->command != VYNQ_CMD_QUERY) {
    vynq_log(VYNQ_ERROR, "Invalid state for receiving URL answer");
    return -1;
  }
  const char *url = current_url(c);
  if (!url) {
    vynq_log(VYNQ_ERROR, "Received more answers than asked for (1)");
    return -1;
  }
  int32_t category = -1;
  // The text of a 201 answer isn't read, so it may be empty; the category stays -1.
  if (code == 201) {
    vynq_log(VYNQ_DEBUG, "Unknown category for url");
  } else if (category_of(text, &category) != 0) {
    vynq_log(VYNQ_ERROR, "Error getting category from reply");
    return -1;
  }
  // Indexed by code - 200, so 200 reports status 1, 201 reports 0, 202 reports 2 and 203 reports
  // 3. consult_caches gives the same numbers: 0 for unknown, 2 for whitelisted and 3 for
  // blacklisted.
  static const int status_of[] = {1, 0, 2, 3};
  const VynqCheckCallback *cb = c->query->cb;
  if (cb && cb->fn) cb->fn(url, status_of[code - 200], category, cb->user);
  vynq_log(VYNQ_TRACE, "Received status code (%d) categ (%d) for url (%s)", code, category, url);
  // Verdicts 200 and 202 aren't stored, so such a URL is asked for again next time.
  if (code == 203) {
    vynq_log(VYNQ_DEBUG, "Adding url to the GL - blacklisted");
    vynq_gray_putz(vynq_gray_list, url, VYNQ_KIND_URL, category, VYNQ_FLAG_BLACK);
  } else if (code == 201) {
    vynq_log(VYNQ_DEBUG, "Adding url to the GL - unknown url");
    vynq_gray_putz(vynq_gray_list, url, VYNQ_KIND_URL, -1, VYNQ_FLAG_UNKNOWN);
  }
  return 0;
}

// A host answer doesn't advance answer_index, so it applies to the URL answered just before it,
// and one that arrives before any URL answer is refused.
static int host_answer(VynqClient *c, int code) {
  if (c->answer_index < 0) return -1;
  if (c->command != VYNQ_CMD_QUERY) {
    vynq_log(VYNQ_ERROR, "Invalid state for receiving host answer");
    return -1;
  }
  const char *url = current_url(c);
  if (!url) {
    vynq_log(VYNQ_ERROR, "Received more answers than asked for (3)");
    return -1;
  }
  apr_pool_t *pool = vynq_pool_create(c->pool);
  if (!pool) return -1;
  VynqUrl u;
  memset(&u, 0, sizeof u);
  // A URL that can't be parsed just stores nothing. So does code 212, which is accepted without a
  // cache entry.
  if (vynq_url_parse(url, strlen(url), &u, pool) == 0) {
    if (code == 213) {
      vynq_log(VYNQ_TRACE, "Adding host to the GL - blacklisted");
      vynq_gray_putz(vynq_gray_list, u.host, VYNQ_KIND_HOST, 0, VYNQ_FLAG_BLACK);
    } else if (code == 210) {
      vynq_log(VYNQ_TRACE, "Adding host to the GL - known");
      vynq_gray_putz(vynq_gray_list, u.host, VYNQ_KIND_HOST, 0, VYNQ_FLAG_KNOWN);
    } else if (code == 211) {
      vynq_log(VYNQ_TRACE, "Adding host to the GL - unknown");
      vynq_gray_putz(vynq_gray_list, u.host, VYNQ_KIND_HOST, 0, VYNQ_FLAG_UNKNOWN);
    }
  }
  apr_pool_destroy(pool);
  return 0;
}

static int extra_answer(VynqClient *c, int code, const VynqText *text) {
  if (c->command != VYNQ_CMD_QUERY) {
    vynq_log(VYNQ_ERROR, "Invalid state for receiving extra URL answer");
    return -1;
  }
  VynqText rest = *text, tok;
  // The text is a category, a blank and a URL. After the category is cut off, rest holds the URL,
  // which has no closing zero byte and is therefore stored by length.
  if (vynq_next_token(&rest, &tok) != 0) {
    vynq_log(VYNQ_ERROR, "Error extracting token from answer");
    return -1;
  }
  int32_t category = -1;
  if (category_of(&tok, &category) != 0) {
    vynq_log(VYNQ_ERROR, "Error getting category");
    return -1;
  }
  vynq_log(VYNQ_TRACE, "Got extra URL, category: %d", category);
  // The other two codes, 220 and 221, are parsed and logged but not stored.
  if (code == 222) {
    vynq_log(VYNQ_TRACE, "Adding extra url to GL - blacklisted");
    vynq_gray_put(vynq_gray_list, rest.ptr, rest.len, VYNQ_KIND_EXTRA, category,
                  VYNQ_FLAG_BLACK);
  }
  return 0;
}

static int info_answer(VynqClient *c, int code, const VynqText *text) {
  vynq_log(VYNQ_TRACE, "Handling INFO answer");
  if (c->command != VYNQ_CMD_INFO) {
    vynq_log(VYNQ_ERROR, "Invalid state for receiving INFO answer");
    return -1;
  }
  if (code == 300) {
    vynq_log(VYNQ_TRACE, "Got version information, ignoring it");
    return 0;
  }
  vynq_log(VYNQ_TRACE, "Got max query size");
  int32_t mqs = 0;
  if (vynq_parse_i32(text->ptr, text->len, &mqs) != 0) {
    vynq_log(VYNQ_ERROR, "Error decoding server answer (mqs)");
    return -1;
  }
  vynq_log(VYNQ_TRACE, "Setting maximum query size to: %u", static_cast<unsigned>(mqs));
  // This limit decides in vynq_check_url_list when a batch is full. It belongs to the server, not
  // the client, and select_server resets it to -1.
  c->current_server->max_query_size = mqs;
  c->current_server->info_answered = 1;
  return 0;
}

static int version_of(const VynqText *text, uint32_t *out) {
  int32_t v = 0;
  // Parsed as a signed number, so a version above 2147483647 is rejected.
  if (vynq_parse_i32(text->ptr, text->len, &v) != 0) {
    vynq_log(VYNQ_ERROR, "Invalid version number received from the server");
    return -1;
  }
  vynq_log(VYNQ_DEBUG, "Updated list available, new version: %ld", static_cast<long>(v));
  *out = static_cast<uint32_t>(v);
  return 0;
}

static int getwlist_answer(VynqClient *c, int code, const VynqText *text) {
  vynq_log(VYNQ_TRACE, "Handling GETWLIST answer");
  // The answers fill query->new_list, not the list in use, so checks keep working with the old
  // patterns until vynq_update_patterns swaps them.
  if (c->command != VYNQ_CMD_GETWLIST || !c->query->new_list) {
    vynq_log(VYNQ_ERROR, "Invalid state for receiving GETWLIST answer");
    return fail(c, -1);
  }
  if (code == 351) {
    vynq_log(VYNQ_DEBUG, "No update available");
    // -30 ends the transfer as a failure, and that makes vynq_update_patterns throw away the new
    // list and keep the current one.
    return fail(c, -30);
  }
  if (code == 352 || code == 353) {
    if (version_of(text, &c->query->new_list->version) != 0) return fail(c, -1);
    return 0;
  }
  if (code == 360 || code == 370) {
    int rc = vynq_pattern_list_add(c->query->new_list, text->ptr, text->len, code == 370);
    if (rc != 0) {
      vynq_log(VYNQ_ERROR, "Error adding pattern to the cache: %d", rc);
      return fail(c, -1);
    }
  }
  return 0;
}

static int usl_answer(VynqClient *c, int code, const VynqText *text) {
  vynq_log(VYNQ_TRACE, "Handling USL answer");
  if (c->command != VYNQ_CMD_USL) {
    vynq_log(VYNQ_ERROR, "Invalid state for receiving USL answer");
    return fail(c, -1);
  }
  if (code == 450) {
    // Adds to the running list and doesn't remove anything. A server that is already known returns
    // 0, so a repeated URL is harmless.
    int rc = vynq_server_add(c, text->ptr, text->len);
    if (rc != 0) {
      vynq_log(VYNQ_ERROR, "Error adding alternative server url: %d", rc);
      return fail(c, -1);
    }
  } else if (code == 451) {
    if (version_of(text, &c->server_list_version) != 0) return fail(c, -1);
  } else if (code == 459) {
    vynq_log(VYNQ_INFO, "No updated server list available");
    // As with the pattern list, "nothing newer" reaches the caller as the error -30.
    return fail(c, -30);
  }
  return 0;
}

// Sorts by code range: 200 to 203 for URLs, 210 to 213 for hosts, 220 to 222 for extra URLs, 300
// and 301 for INFO, 351 to 370 for GETWLIST and 450 to 459 for USL. The handlers check that the
// running command fits. Some codes inside the last two ranges, such as 355, are accepted and have
// no effect.
int vynq_dispatch_answer(VynqClient *c, int code, const VynqText *text) {
  if (code >= 200 && code <= 203) {
    // The index rests at -1 between requests, so the first URL answer moves it to 0. With 2
    // queries pending, a third answer reaches index 2 and is refused before the URL list is read.
    c->answer_index++;
    if (c->answer_index >= static_cast<int32_t>(c->query->pending)) {
      vynq_log(VYNQ_ERROR, "Received answer to more queries than performed");
      return fail(c, -1);
    }
    if (url_answer(c, code, text) != 0) {
      vynq_log(VYNQ_ERROR, "Error handling url status");
      return fail(c, -1);
    }
    return 0;
  }
  if (code >= 210 && code <= 213) {
    if (c->query->pending == 0) {
      vynq_log(VYNQ_ERROR, "Got an unexpected answer (H)");
      return fail(c, -1);
    }
    if (host_answer(c, code) != 0) {
      vynq_log(VYNQ_ERROR, "Error handling host status");
      return fail(c, -1);
    }
    return 0;
  }
  if (code >= 220 && code <= 222) {
    if (c->query->pending == 0) {
      vynq_log(VYNQ_ERROR, "Got an unexpected answer (A)");
      return fail(c, -1);
    }
    return extra_answer(c, code, text) != 0 ? fail(c, -1) : 0;
  }
  if (code >= 300 && code <= 301) return info_answer(c, code, text) != 0 ? fail(c, -1) : 0;
  if (code >= 351 && code <= 370) return getwlist_answer(c, code, text);
  if (code >= 450 && code <= 459) return usl_answer(c, code, text);
  vynq_log(VYNQ_ERROR, "Unknown protocol code from the server: [%d]", code);
  return fail(c, -1);
}

/* ---- operations ---- */

enum Verdict { NEED_QUERYEX, NEED_QUERY, GIVEN };

/* The pattern list, then the host and the URL in the gray list. */
static Verdict consult_caches(const char *url, size_t len, apr_pool_t *pool, int *status,
                              int *category) {
  // The result says what is left to do: GIVEN means that *status holds a verdict, NEED_QUERY that
  // the host is on record but the URL isn't settled, and NEED_QUERYEX that the host isn't on
  // record either. *status is set for GIVEN alone.
  VynqUrl u;
  memset(&u, 0, sizeof u);
  if (vynq_url_parse(url, len, &u, pool) != 0) {
    vynq_log(VYNQ_DEBUG, "[cache] Host (%s) not found in the cache, needing QUERYEX", url);
    return NEED_QUERYEX;
  }
  *category = -1;
  vynq_log(VYNQ_TRACE, "[cache] Checking if URL matches one of the wb patterns");
  // vynq_update_patterns destroys the old list under this mutex, so the walk has to finish before
  // the unlock. The outcome is kept in a plain number because p may not be used afterwards.
  pthread_mutex_lock(&vynq_update_patterns_mutex);
  int pattern_status = -1;
  if (vynq_wb_list) {
    VynqUrl *p = nullptr;
    // The previous pattern serves as the cursor, with null for the start. The first match wins, so
    // list order decides between overlapping patterns.
    while (vynq_pattern_list_next(vynq_wb_list, p, &p) == 0 && p) {
      if (vynq_pattern_match(&u, p)) {
        vynq_log(VYNQ_TRACE, p->kind == 1 ? "[cache] Url blacklisted" : "[cache] Url whitelisted");
        pattern_status = p->kind == 1 ? 3 : 2;
        break;
      }
    }
  }
  pthread_mutex_unlock(&vynq_update_patterns_mutex);
  if (pattern_status >= 0) {
    *status = pattern_status;
    return GIVEN;
  }
  vynq_log(VYNQ_TRACE, "[cache] Looking up host (%s) in the gray list", u.host);
  VynqGrayRecord r;
  // Hosts and URLs share one cache, so a record found under the host's name counts only if it was
  // stored as a host.
  if (vynq_gray_getz(vynq_gray_list, u.host, &r) != 0 || r.kind != VYNQ_KIND_HOST) {
    vynq_log(VYNQ_DEBUG, "[cache] Host (%s) not found in the cache, needing QUERYEX", u.host);
    return NEED_QUERYEX;
  }
  switch (r.flag) {
    case VYNQ_FLAG_BLACK:
      vynq_log(VYNQ_DEBUG, "[cache] Host is blacklisted (GL), URL automatically blacklisted");
      *status = 3;
      return GIVEN;
    case VYNQ_FLAG_WHITE:
      vynq_log(VYNQ_DEBUG, "[cache] Host is whitelisted (GL), URL automatically whitelisted");
      *status = 2;
      return GIVEN;
    case VYNQ_FLAG_UNKNOWN:
      vynq_log(VYNQ_DEBUG,
               "[cache] Host is marked as unknown (GL), assuming we don't have any URLs from it");
      *status = 0;
      return GIVEN;
    case VYNQ_FLAG_KNOWN:
      vynq_log(VYNQ_DEBUG, "[cache] Host is marked as known (GL), continuing");
      break;
    default:
      // An unexpected flag is treated like a known host: the URL itself is looked up next.
      vynq_log(VYNQ_DEBUG, "[cache] Unknown flag for the host (GL)");
  }
  vynq_log(VYNQ_TRACE, "[cache] Looking up URL in the GL");
  if (vynq_gray_get(vynq_gray_list, url, len, &r) != 0) {
    vynq_log(VYNQ_DEBUG, "[cache] URL (%s) needs QUERY", url);
    return NEED_QUERY;
  }
  if (r.flag == VYNQ_FLAG_UNKNOWN) {
    vynq_log(VYNQ_DEBUG, "[cache] URL marked as unknown (GL)");
    *status = 0;
    *category = r.category;
    return GIVEN;
  }
  if (r.flag == VYNQ_FLAG_BLACK) {
    vynq_log(VYNQ_DEBUG, "[cache] URL marked as blacklisted (GL): category: %d", r.category);
    *status = 3;
    *category = r.category;
    return GIVEN;
  }
  // A URL record with some other flag gives no verdict, so the server is asked.
  return NEED_QUERY;
}

// Read anew for each use, because a failover inside a send can change the current server and with
// it the limit.
static int32_t max_query_size(const VynqClient *c) { return c->current_server->max_query_size; }

/* Counts the URL answers of one batch on their way to the caller's callback. */
struct BatchAnswers {
  const VynqCheckCallback *cb;
  uint32_t count;
};

static int count_answer(const char *url, int status, int category, void *user) {
  BatchAnswers *b = static_cast<BatchAnswers *>(user);
  // Counts even if the caller gave no callback, so send_batch can check for completeness either
  // way.
  b->count++;
  return b->cb && b->cb->fn ? b->cb->fn(url, status, category, b->cb->user) : 0;
}

/* Sends a batch of queries. A transfer that ends before every query of the batch got its
 * URL answer (an empty body, a cut last line) fails: the URLs left without a verdict must
 * not pass as unrated. */
static int send_batch(VynqCommandChain *chain, VynqClient *c) {
  uint32_t asked = c->query->pending;
  BatchAnswers answers = {c->query->cb, 0};
  VynqCheckCallback counting = {count_answer, &answers};
  c->query->cb = &counting;
  int rc = vynq_send_chain(chain, c, 1);
  c->query->cb = answers.cb;
  // With 3 queries sent and 2 answered, the transfer may have ended well, yet the batch fails. The
  // two verdicts have already gone to the callback.
  if (rc == 0 && answers.count < asked) {
    vynq_log(VYNQ_ERROR, "Received answers to fewer queries than performed");
    rc = -1;
  }
  return rc;
}

// Settles what it can from the caches and sends the rest in batches below the server's size limit.
// Cached verdicts are reported at once and the others when their batch is sent, so callbacks can
// come in a different order from urls. If a batch fails, the remaining URLs aren't processed, but
// verdicts already reported stand.
int vynq_check_url_list(VynqClient *c, const char *const *urls, const VynqCheckCallback *cb) {
  if (!c || !urls) return -2;
  if (!c->current_server || !c->current_server->url) return -7;
  if (!c->query) return -1;
  apr_pool_t *work = vynq_pool_create(c->pool);
  if (!work) return -3;
  c->query->cb = cb;
  c->query->pending = 0;
  c->urls = nullptr;
  c->error = 0;
  c->answer_index = -1;
  VynqCommandChain *chain = nullptr;
  int rc = vynq_chain_create(work, &chain);
  for (size_t i = 0; rc == 0 && urls[i]; i++) {
    const char *url = urls[i];
    // Empty URLs and those with line breaks are passed over without a callback, so the caller may
    // get fewer verdicts than URLs.
    size_t len = strlen(url);
    /* CR, like LF, would end the command line early. */
    if (len == 0 || strpbrk(url, "\r\n")) continue;
    // A pool per URL frees the parsed parts at once, so memory doesn't grow with the length of the
    // list.
    apr_pool_t *scratch = vynq_pool_create(work);
    int status = 0, category = -1;
    Verdict v = consult_caches(url, len, scratch, &status, &category);
    apr_pool_destroy(scratch);
    if (v == GIVEN) {
      if (cb && cb->fn) cb->fn(url, status, category, cb->user);
      continue;
    }
    // The answer handlers compare this with the kind of answer that arrives, so it must be set
    // before anything is sent.
    c->command = VYNQ_CMD_QUERY;
    VynqCommand cmd;
    const char *name = v == NEED_QUERYEX ? "QUERYEX" : "QUERY";
    rc = vynq_encode_query(work, url, len, max_query_size(c), &cmd, v == NEED_QUERYEX);
    if (rc == -12) {
      vynq_log(VYNQ_ERROR, "Single %s too large to be accepted by the server", name);
      break;
    }
    if (rc != 0) {
      vynq_log(VYNQ_ERROR, "Error composing a single %s", name);
      break;
    }
    int32_t max = max_query_size(c);
    // Sends the waiting batch first if the new command would bring it to the limit. With a max of
    // 100, a total of 60 and a command of 40 bytes triggers this. With an empty chain the test is
    // skipped, since vynq_encode_query has already checked that the command fits alone.
    if (max != -1 && chain->count > 0 &&
        chain->total + cmd.text_len >= static_cast<size_t>(max)) {
      rc = send_batch(chain, c);
      c->answer_index = -1;
      // The next batch counts from zero again; otherwise its answers would be checked against too
      // high a number.
      c->query->pending = 0;
      if (rc != 0) break;
      // cmd was encoded in work, not in the chain's pool, so it survives this and opens the next
      // batch.
      vynq_chain_destroy(chain);
      // Cleared so that a failed create doesn't lead to a second destroy at the end.
      chain = nullptr;
      if ((rc = vynq_chain_create(work, &chain)) != 0) break;
      c->command = VYNQ_CMD_QUERY;
    }
    vynq_chain_append(chain, &cmd);
    c->query->pending++;
  }
  // Sends what is left. After an error in the loop, the commands still waiting are dropped unsent.
  if (rc == 0 && chain && chain->count > 0) {
    rc = send_batch(chain, c);
    c->query->pending = 0;
    c->answer_index = -1;
  }
  c->command = VYNQ_CMD_NONE;
  // The chain's pool is a child of work and has to go before it.
  if (chain) vynq_chain_destroy(chain);
  apr_pool_destroy(work);
  return rc;
}

int vynq_check_url(VynqClient *c, const char *url, const VynqCheckCallback *cb) {
  if (!url) return -2;
  // The null entry ends the list for vynq_check_url_list.
  const char *list[] = {url, nullptr};
  return vynq_check_url_list(c, list, cb);
}

int vynq_send_info(VynqClient *c, apr_pool_t *pool) {
  if (!c || !c->current_server || !c->current_server->url) return -7;
  vynq_log(VYNQ_TRACE, "Performing INFO command");
  apr_pool_t *own = nullptr;
  if (!pool && !(pool = own = vynq_pool_create(c->pool))) return -3;
  // INFO can run in the middle of another request, when a failover picks a new server, so the
  // outer command is put back afterwards for its own answers.
  uint32_t saved = c->command;
  c->command = VYNQ_CMD_INFO;
  VynqCommand cmd;
  int rc = vynq_encode_info(pool, &cmd);
  // Passing 0 for info keeps a switch during this request from starting another INFO inside it.
  if (rc == 0) rc = vynq_perform(c, cmd.text, cmd.text_len, 0);
  c->command = saved;
  if (own) apr_pool_destroy(own);
  return rc;
}

int vynq_info_if_needed(VynqClient *c, apr_pool_t *pool) {
  if (!c || !c->current_server || !c->current_server->url) return -7;
  // select_server clears this mark, so INFO is due again after each switch.
  if (c->current_server->info_answered) return 0;
  vynq_log(VYNQ_DEBUG, "Will perform INFO for [%s]", c->current_server->url);
  int rc = vynq_send_info(c, pool);
  if (rc != 0) vynq_log(VYNQ_DEBUG, "Error performing INFO, code: %d", rc);
  return rc;
}

int vynq_update_patterns(VynqClient *c) {
  if (!c) return -2;
  if (!c->current_server || !c->current_server->url) return -7;
  apr_pool_t *work = vynq_pool_create(c->pool);
  if (!work) return -3;
  // The list comes from the library pool because it is shared by the whole process and must
  // outlive this client.
  int rc = vynq_pattern_list_create(vynq_url_global_pool, &c->query->new_list);
  if (rc != 0) {
    vynq_log(VYNQ_ERROR, "Error creating new patterns list");
    c->command = VYNQ_CMD_NONE;
    apr_pool_destroy(work);
    return rc;
  }
  c->command = VYNQ_CMD_GETWLIST;
  // The version tells the server what is already here; 0 is sent when there is no list yet.
  uint32_t version = vynq_wb_list ? vynq_wb_list->version : 0;
  vynq_log(VYNQ_TRACE, "Trying to get new whitelist");
  vynq_log(VYNQ_DEBUG, "%s version: %u", "WL_VERSION", version);
  VynqCommand cmd;
  rc = vynq_encode_getlist(work, 0, version, max_query_size(c), &cmd);
  if (rc != 0) {
    vynq_log(VYNQ_ERROR, "Error creating command GETWLIST: %d", rc);
  } else {
    rc = vynq_perform(c, cmd.text, cmd.text_len, 1);
  }
  // An interrupted transfer and "no update" end alike: the partly filled list is destroyed and the
  // current one stays in use.
  if (rc != 0) {
    vynq_pattern_list_destroy(&c->query->new_list);
  } else {
    // Swapping and destroying under the mutex keeps consult_caches from walking a list that is
    // being freed.
    pthread_mutex_lock(&vynq_update_patterns_mutex);
    VynqPatternList *old = vynq_wb_list;
    vynq_wb_list = c->query->new_list;
    c->query->new_list = nullptr;
    if (old) vynq_pattern_list_destroy(&old);
    pthread_mutex_unlock(&vynq_update_patterns_mutex);
  }
  c->command = VYNQ_CMD_NONE;
  apr_pool_destroy(work);
  return rc;
}

// Asks for servers newer than server_list_version, and usl_answer adds them to the list while the
// answer arrives. With reselect set, a successful update is followed by a fresh choice that may
// fall on the current server again; its result then becomes the return value.
int vynq_update_server_list(VynqClient *c, int reselect) {
  if (!c) return -2;
  if (!c->current_server || !c->current_server->url) return -7;
  apr_pool_t *pool = vynq_pool_create(c->pool);
  if (!pool) return -3;
  VynqCommand cmd;
  int rc = vynq_encode_usl(pool, c->product_id, c->server_list_version, max_query_size(c), &cmd);
  if (rc == 0) {
    c->command = VYNQ_CMD_USL;
    rc = vynq_perform(c, cmd.text, cmd.text_len, 1);
    c->command = VYNQ_CMD_NONE;
    if (rc == 0 && reselect) rc = vynq_switch_server(c, 1, 1);
  }
  apr_pool_destroy(pool);
  return rc;
}
