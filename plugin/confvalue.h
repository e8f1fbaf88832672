/* Reads one option's value back from a product configuration file ("name value" lines). */
#ifndef PLUGIN_CONFVALUE_H
#define PLUGIN_CONFVALUE_H

#include <string>

/* The value of the last line whose name (before the first blank or tab after the line's
 * leading blanks and tabs) equals key without regard to case, as the daemon takes a repeated
 * option; "#" lines never match. "" when nothing matches or the file cannot be read. Never
 * throws. */
std::string getConfKeyValue(std::string file, std::string key);
/* As getConfKeyValue, for the daemon's file, whose syntax has no "=" separator: the value is
 * the rest of the line without its outer blanks and tabs, exactly as the daemon takes it
 * ("LogFile = /x" gives "= /x", the name the daemon logs to); a carriage return anywhere in a
 * line reads as a blank, a line that begins with "//" is a comment, and reading stops at a
 * line longer than the daemon reads, as for the daemon. */
std::string getDaemonConfValue(std::string file, std::string key);
/* Splits a product line at its first blank or tab into the name before it and the value after
 * it ("" when the line has neither). */
void splitConfLine(const std::string &line, std::string &name, std::string &value);
/* Removes leading white space, then a "=" and the white space after it, in place. */
void strip(std::string &text);

#endif
