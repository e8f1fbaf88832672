/* Reads one option's value back from a product configuration file ("name value" lines). */
#ifndef PLUGIN_CONFVALUE_H
#define PLUGIN_CONFVALUE_H

#include <string>

/* The value of the last line whose name (before the first blank or tab after the line's
 * leading blanks and tabs) equals key without regard to case, as the daemon takes a repeated
 * option; "#" lines never match. "" when nothing matches or the file cannot be read. Never
 * throws. */
std::string getConfKeyValue(std::string file, std::string key);
/* As getConfKeyValue, for the daemon's file: a carriage return anywhere in a line reads as a
 * blank, as the daemon reads it, instead of being dropped (a line end "\r\n" then leaves a
 * trailing blank, which the daemon does not take as part of a value either). */
std::string getDaemonConfValue(std::string file, std::string key);
/* Splits a product line at its first blank or tab into the name before it and the value after
 * it ("" when the line has neither). */
void splitConfLine(const std::string &line, std::string &name, std::string &value);
/* Removes leading white space, then a "=" and the white space after it, in place. */
void strip(std::string &text);

#endif
