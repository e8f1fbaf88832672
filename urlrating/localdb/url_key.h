/* URL keys of the local category database: how a URL text is split, normalised and
 * turned into the key whose MD5 digest the database files store. Database compilers
 * build keys by the same rules, so every quirk here is part of the file format. */
#ifndef URLRATING_LOCALDB_URL_KEY_H
#define URLRATING_LOCALDB_URL_KEY_H

#include <cstdint>
#include <string>

/* A split URL. Positions refer to the text that was split; host holds the host text,
 * already percent-normalised when it contained "%". */
struct UrlParts {
  std::string host;
  uint16_t port = 0;
  size_t path = 0, path_len = 0;    /* path_len 0: no path */
  size_t query = 0, query_len = 0;  /* from the first "?" or "#" to the end; 0: none */
};

/* Splits url (len bytes, NUL-terminated) into parts. Returns false when the text has
 * no accepted scheme ("http:", "https:", "ftp:", "sftp:") before "://" or no host. */
bool url_key_split(const std::string &url, UrlParts *parts);

/* Percent normalisation: "+" becomes a blank, "%XX" becomes the character when it is
 * printable and neither "/" nor "?", else "%" and the value in the "%2X" form. */
std::string url_key_percent_normalise(const std::string &text);

/* Numeric IPv4 forms to dotted decimal, trailing dots removed, lower case. */
std::string url_key_host_normalise(const std::string &host);

/* The key of a URL and what the search needs of it. */
struct UrlKey {
  std::string text;
  size_t host_len = 0;    /* length of the normalised host at the start of text */
  unsigned labels = 0;    /* number of "." in the host plus one */
  uint16_t port = 0;      /* the URL's port */
  bool has_query = false; /* the URL has a query or a fragment */
  bool fixed = false;     /* added entries: the text does not end in "/" */
};

/* The lookup key of url. Returns false when the URL has no key. */
bool url_key_lookup(const char *url, UrlKey *key);

/* The key of an added entry: as the lookup key, with the bytes from 0x80 of the path
 * and query escaped as "%XX" and the fixed flag set unless url ends in "/". */
bool url_key_added(const char *url, UrlKey *key);

/* The MD5 digest of the first len bytes of text. */
void url_key_digest(const char *text, size_t len, uint8_t digest[16]);

#endif
