/* Console values into product lines, and the small readers of console values that the
 * writer, the semantic check and the installer share. Names compare exactly, with case. */
#ifndef PLUGIN_CFGCONVERT_H
#define PLUGIN_CFGCONVERT_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "plugin/cfglist.h"
#include "plugin/ep_interface.h"

typedef std::vector<EP_CONF_SECTION>::const_iterator EP_SECTION_ITER;
typedef std::vector<EP_CONF_PARAM>::const_iterator EP_PARAM_ITER;

/* Appends the product lines of one console parameter (value) of the given section to lines,
 * as the row's checkbox and value type say. Throws only what string and vector throw. */
void addParam2Vector(const cfgListElement *row, std::string value, EP_SECTION_ITER section,
                     std::vector<EP_CONF_PARAM> &lines);

/* An empty key is on; otherwise the first parameter named key is on unless its value is ""
 * or exactly "0" ("false" is on); a missing parameter is off. */
bool getMasterCheckbox(EP_SECTION_ITER section, const std::string &key);
/* The first parameter named key, or section->params.end(). */
EP_PARAM_ITER getConfigValue(EP_SECTION_ITER section, const std::string &key);

/* "yes", "1", "true" in any case: true; everything else false. */
bool YesNo2Bool(const std::string &text);
std::string CfgDlgToYesNo(const std::string &text); /* "yes" / "no" */
std::string CfgDlgToOnOff(const std::string &text); /* "on" / "off" */

/* The byte value of two hexadecimal digits, high first; other characters give an
 * unspecified byte. */
unsigned char hexPair2Byte(char high, char low);

/* Scrambled console values: hexadecimal text of up to 50 bytes, each the XOR of a plain byte
 * with the next byte of this key stream. The state is 32 bits, starting at the seed; each key
 * byte is the state's high byte (a 0 becomes 1), after which the state advances as
 * state = state * 1664525 + 1013904223 (mod 2^32). The plain value ends at the first plain
 * byte 0 (or after 50 bytes). This hides values from a casual look; it protects nothing. */
#define CFG_SCRAMBLE_SEED 0x4F524D4Bu
#define CFG_SCRAMBLE_MAX 50
/* The key stream's next byte; advances state. */
unsigned char scrambleKeyByte(uint32_t &state);
/* The plain value of a scrambled console value; "" for an empty text. */
std::string descrambleValue(const std::string &text);

/* Offered for the console's dialogs; nothing in the product calls them. */
/* "yes"/"1" -> "1", "no"/"0" -> "0" (case-blind words), anything else "1". */
std::string YesNoToCfgDlg(const std::string &text);
/* One line (name, item) per non-empty item of list between separators. */
void convertPathlistToConfig(const std::string &list, const std::string &separator,
                             std::vector<EP_CONF_PARAM> &lines, const std::string &name);
/* Reads a file of product lines back ("#" lines skipped); throws the file layer's
 * "cannot open file <path>". */
void Ini2Cfg(std::vector<EP_CONF_PARAM> &lines, const std::string &path);
/* Local time of "YYYYMMDDhhmmss" (daylight saving off); a missing or non-digit field is 0. */
time_t datestr_to_time(const std::string &text);
/* ticks as a number when it is non-empty and all digits, else datestr_to_time(date). */
time_t ticks_from_date_or_ticks(const std::string &date, const std::string &ticks);

#endif
