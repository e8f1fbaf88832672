/* Message sources of the catalogue compiler: parsing, comparing, KSR images, C embedding. */
#ifndef KSRC_SOURCE_H
#define KSRC_SOURCE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

/* Ids above this are refused: the image holds a 16-byte slot for every id up to the
 * highest, so a mistyped id would silently blow the catalogue up. */
const uint32_t KSRC_MAX_ID = 999999;
/* Highest parameter number a placeholder may name. */
const uint32_t KSRC_MAX_PARAM = 999;

struct KsrcRecord {
    uint32_t param;  /* 1-based parameter number */
    uint32_t offset; /* byte offset in the text */
};

struct KsrcMessage {
    std::string text; /* UTF-8, placeholders removed, escapes resolved */
    std::vector<KsrcRecord> records; /* ascending offsets, in source order */
    int line = 0;
};

struct KsrcSource {
    std::string path;
    std::map<uint32_t, KsrcMessage> messages;
};

/* Reads and parses a message source. Returns true on success; otherwise every problem
 * found is appended to *errors as "file:line: what". */
bool ksrc_source_read(const std::string &path, KsrcSource *out,
                      std::vector<std::string> *errors);

/* Parses source text already in memory (path is used in error texts only). */
bool ksrc_source_parse(const std::string &path, const std::string &content, KsrcSource *out,
                       std::vector<std::string> *errors);

/* Lists how two sources differ in ids and in the parameters of each id; empty when
 * they agree. */
std::vector<std::string> ksrc_source_compare(const KsrcSource &a, const KsrcSource &b);

/* Builds the KSR image (version 2, section 1 at offset 36, zlib body). Returns false
 * with *error set when the catalogue cannot be represented. */
bool ksrc_image_build(const KsrcSource &src, std::vector<unsigned char> *image,
                      std::string *error);

/* C source holding "KSR:<name>\0", 12 zero bytes and the image in one array that the
 * linker keeps. */
std::string ksrc_embed_source(const std::string &name, const std::vector<unsigned char> &image);

#endif
