/* Release dates such as "2010_q3_eu0" and zero-padded four-part version texts. */
#ifndef PLUGIN_RELEASEDATE_H
#define PLUGIN_RELEASEDATE_H

#include <cstdint>
#include <string>

#include "plugin/ep_interface.h"

class cReleasedate {
public:
    /* Reads year, two characters, quarter, three characters, sequence number ("2010_q3_eu0",
     * "2010-Q3-EU0"). A text not of that form gives (0, 0, 0), which equals no real date. */
    explicit cReleasedate(const std::string &text);
    /* "YYYY_qQ_euN", the year zero-padded to four digits. */
    std::string str() const;

    bool operator==(const cReleasedate &o) const;
    bool operator!=(const cReleasedate &o) const { return !(*this == o); }
    bool operator<(const cReleasedate &o) const;
    bool operator>(const cReleasedate &o) const { return o < *this; }

private:
    uint32_t m_year = 0;
    uint32_t m_quarter = 0;
    uint32_t m_sequence = 0;
};

/* Up to four numbers separated by single characters as "N.NN.NN.NNN" ("3.1.0.13" gives
 * "3.01.00.013"); a missing or unreadable number and all after it count as 0. */
std::string FormatVersion(const std::string &text);

/* The six fields of a version row in order, joined by the separator. */
void VersionInfo2String(const EP_VERSION_INFO &row, char separator, std::string &text);
/* The reverse; fields missing from a short text become empty (or 0). */
void String2VersionInfo(const std::string &text, char separator, EP_VERSION_INFO &row);
/* True when both hold the same sections and parameters in the same order, parameters named
 * "AllowLocalChanges" aside. */
bool CompareConfig(const EP_CONFIGURATION &a, const EP_CONFIGURATION &b);

#endif
