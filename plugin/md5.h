/* MD5 digests of files (RFC 1321), kept to notice edits of the files the plug-in wrote. */
#ifndef PLUGIN_MD5_H
#define PLUGIN_MD5_H

#include <cstddef>
#include <cstdint>
#include <string>

struct MD5Context {
    uint32_t state[4];
    uint32_t count[2]; /* bit count, low word first */
    unsigned char buffer[64];
};

void MD5Init(MD5Context *context);
void MD5Update(MD5Context *context, const unsigned char *data, size_t length);
/* Writes the 16-byte digest and wipes the context. */
void MD5Final(unsigned char digest[16], MD5Context *context);

/* Lower-case hexadecimal MD5 of the whole file; 32 "0" when it cannot be opened, the digest
 * of the bytes read so far when reading stops early. */
std::string getMD5(const std::string &path);
/* The 32 digits and a NUL into text (33 bytes). */
void md52str(char *text, const unsigned char digest[16]);
/* Digit character of 0 to 15, and the value of "0"-"9", "a"-"f" (-1 for anything else). */
char toChar(int n);
int toNumber(char c);
/* A malloc'ed copy of the text form (the caller frees it), or null when memory is short. */
char *md(const unsigned char digest[16]);
/* 32 lower-case hexadecimal digits back into 16 bytes; false (digest untouched) when the
 * text is not of that form. */
bool str2md5(unsigned char digest[16], const char *text);
/* The 32 digits on standard output, without a line break. */
void MDPrint(const unsigned char digest[16]);

#endif
