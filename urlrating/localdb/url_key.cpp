/* URL keys of the local category database: split, normalisation, key texts. */
#include "urlrating/localdb/url_key.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "urlrating/localdb/md5.h"

namespace {

const size_t NONE = std::string::npos;

/* A number in C syntax (0x hexadecimal, leading 0 octal, else decimal) as strtoul reads
 * it. Returns false when no digit was read; *end is where reading stopped. */
bool read_c_number(const char *s, unsigned long *value, const char **end) {
  char *stop = nullptr;
  // strtoul reports overflow through errno but never clears it; without this reset read_ipv4 could
  // see an old ERANGE.
  errno = 0;
  *value = std::strtoul(s, &stop, 0);
  *end = stop;
  return stop != s;
}

size_t find_from(const std::string &s, char c, size_t from) {
  return from >= s.size() ? NONE : s.find(c, from);
}

/* The first delimiter at or after from; delimiters before the host never end it. */
size_t first_at_or_after(size_t pos, size_t from) {
  return pos != NONE && pos >= from ? pos : NONE;
}

// Accepts one to four numbers. 0x7f.1 gives n = {127, 1}: 127 goes to the top byte, the last
// number fills the remaining 24 bits, and the address is 127.0.0.1. A fifth number, an empty one
// or an overflow refuses the whole host.
bool read_ipv4(const std::string &host, uint32_t *addr) {
  unsigned long n[4];
  int count = 0;
  const char *p = host.c_str();
  for (;;) {
    const char *end;
    if (count == 4 || !read_c_number(p, &n[count], &end) || errno == ERANGE) return false;
    count++;
    if (*end == '\0') break;
    if (*end != '.') return false;
    p = end + 1;
  }
  /* Each number before the last takes 8 bits from the top; the last takes the rest. */
  const unsigned long last_max[4] = {0xFFFFFFFFul, 0xFFFFFFul, 0xFFFFul, 0xFFul};
  for (int i = 0; i + 1 < count; i++)
    if (n[i] > 255) return false;
  if (n[count - 1] > last_max[count - 1]) return false;
  uint32_t v = 0;
  for (int i = 0; i + 1 < count; i++) v |= uint32_t(n[i]) << (24 - 8 * i);
  *addr = v | uint32_t(n[count - 1]);
  return true;
}

bool hex_value(char c, unsigned *v) {
  if (c >= '0' && c <= '9') *v = unsigned(c - '0');
  else if (c >= 'a' && c <= 'f') *v = unsigned(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F') *v = unsigned(c - 'A' + 10);
  else return false;
  return true;
}

bool build_key(const char *url, bool added, UrlKey *key) {
  if (!url) return false;
  std::string text = url;
  UrlParts parts;
  if (!url_key_split(text, &parts) || parts.host.empty()) {
    text = "http://" + text;
    if (!url_key_split(text, &parts) || parts.host.empty()) return false;
  }
  key->text = url_key_host_normalise(parts.host);
  key->host_len = key->text.size();
  key->labels = 1;
  for (char c : key->text) key->labels += c == '.';
  key->port = parts.port;
  key->has_query = parts.query_len != 0;
  size_t url_len = std::strlen(url);
  // Taken from the raw text, because trailing slashes are dropped below: a.example/x/ and
  // a.example/x share one key text and differ only in this flag.
  key->fixed = url_len == 0 || url[url_len - 1] != '/';
  // A query without a path stays out of the key: a.example?q=1 has the text a.example, although
  // has_query is set.
  if (parts.path_len == 0) return true;

  // The path loses its trailing slashes before the query is joined on, so /x/?q becomes /x?q and a
  // lone / becomes nothing.
  std::string rest = text.substr(parts.path, parts.path_len);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (parts.query_len) rest.append(text, parts.query, parts.query_len);
  if (added) {
    std::string escaped;
    escaped.reserve(rest.size());
    for (unsigned char c : rest) {
      if (c >= 0x80) {
        char hex[12];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        escaped += hex;
      } else {
        escaped += char(c);
      }
    }
    rest.swap(escaped);
  }
  // Only a text with a "%" is normalised, so /a+b keeps its plus while /a+b%41 becomes /a bA.
  if (rest.find('%') != NONE) rest = url_key_percent_normalise(rest);
  key->text += rest;
  return true;
}

}  // namespace

bool url_key_split(const std::string &url, UrlParts *parts) {
  size_t sep = url.find("://");
  if (sep == NONE || sep > 5) return false;
  *parts = UrlParts();
  static const struct { const char *scheme; uint16_t port; } schemes[] = {
      {"http:", 80}, {"https:", 443}, {"ftp:", 21}, {"sftp:", 115}};
  bool known = false;
  for (const auto &s : schemes) {
    if (strncasecmp(url.c_str(), s.scheme, std::strlen(s.scheme)) == 0) {
      parts->port = s.port;
      known = true;
      break;
    }
  }
  if (!known) return false;
  size_t start = sep + 3;
  if (start >= url.size()) return false;

  size_t at = find_from(url, '@', start), colon = find_from(url, ':', start);
  size_t slash = find_from(url, '/', start), question = find_from(url, '?', start);
  size_t hash = find_from(url, '#', start);
  size_t host = start;
  if (at != NONE) {
    bool moves = slash != NONE ? at < slash : !(colon != NONE && at > colon);
    if (moves) {
      host = at + 1;
      if (host >= url.size()) return false;
      colon = find_from(url, ':', host);
    }
  }

  size_t host_end;
  if (colon != NONE) {
    host_end = slash != NONE && slash < colon ? slash : colon;
  } else {
    host_end = url.size();
    for (size_t d : {slash, question, hash}) {
      d = first_at_or_after(d, host);
      if (d != NONE && d < host_end) host_end = d;
    }
  }
  // A colon behind the first slash belongs to the path and sets no port. The number keeps its low
  // 16 bits: 65616 becomes 80.
  if (colon != NONE && colon == host_end) {
    unsigned long port;
    const char *end;
    read_c_number(url.c_str() + colon + 1, &port, &end);
    parts->port = uint16_t(port & 0xFFFF);
  }
  // Port 0 in an entry matches every port. A port text of 0 or without digits becomes 80 here, so
  // no added entry carries 0.
  if (parts->port == 0) parts->port = 80;

  size_t query = question;
  if (hash != NONE && (query == NONE || hash < query)) query = hash;
  if (slash != NONE && (query == NONE || slash < query)) {
    parts->path = slash;
    parts->path_len = (query == NONE ? url.size() : query) - slash;
  }
  if (query != NONE) {
    parts->query = query;
    parts->query_len = url.size() - query;
  }
  parts->host = url.substr(host, host_end - host);
  if (parts->host.find('%') != NONE) parts->host = url_key_percent_normalise(parts->host);
  return true;
}

// Works in one pass and never decodes its own output: %2541 gives %41. %2f comes back as %2F, and
// %0a as "% A", because %2X pads with a blank.
std::string url_key_percent_normalise(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    unsigned hi, lo;
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1], &hi) &&
               hex_value(text[i + 2], &lo)) {
      unsigned v = hi * 16 + lo;
      if (v >= 33 && v <= 126 && v != '/' && v != '?') {
        out += char(v);
      } else {
        char esc[12];
        std::snprintf(esc, sizeof esc, "%%%2X", v);
        out += esc;
      }
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string url_key_host_normalise(const std::string &host) {
  std::string out = host;
  size_t dot = out.rfind('.');
  size_t last = dot == NONE ? 0 : dot + 1;
  uint32_t addr;
  // Only a last label that starts with a digit makes the host a candidate for an address; a host
  // ending in a dot is not tried.
  if (last < out.size() && std::isdigit(static_cast<unsigned char>(out[last])) &&
      read_ipv4(out, &addr)) {
    char dotted[64];
    std::snprintf(dotted, sizeof dotted, "%lu.%lu.%lu.%lu", (unsigned long)(addr >> 24),
                  (unsigned long)(addr >> 16 & 255), (unsigned long)(addr >> 8 & 255),
                  (unsigned long)(addr & 255));
    out = dotted;
  }
  while (!out.empty() && out.back() == '.') out.pop_back();
  for (char &c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool url_key_lookup(const char *url, UrlKey *key) { return build_key(url, false, key); }

bool url_key_added(const char *url, UrlKey *key) { return build_key(url, true, key); }

void url_key_digest(const char *text, size_t len, uint8_t digest[16]) {
  Md5().update(text, long(len)).final(digest);
}
