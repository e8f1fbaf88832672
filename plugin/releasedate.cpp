/* Release dates and version texts. */
#include "plugin/releasedate.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "plugin/ks_util.h"

// Turns release dates, version numbers and version rows into text and back, and compares dates and
// configurations. A date is parsed once into three numbers, which printing and the comparisons
// then use. The version and configuration functions keep no state between calls.
cReleasedate::cReleasedate(const std::string &text)
{
    unsigned y, q, s;
    char c1, c2, c3, c4, c5;
    // The members are set only when all eight conversions succeed, otherwise they keep their
    // zeros. "2010_q3_eu0" gives 2010, 3 and 0, with the five characters between them read and
    // dropped.
    if (sscanf(text.c_str(), "%u %c %c%u %c %c %c%u", &y, &c1, &c2, &q, &c3, &c4, &c5, &s) == 8) {
        m_year = y;
        m_quarter = q;
        m_sequence = s;
    }
}

std::string cReleasedate::str() const
{
    char buf[64];
    snprintf(buf, sizeof buf, "%04u_q%u_eu%u", m_year, m_quarter, m_sequence);
    return buf;
}

bool cReleasedate::operator==(const cReleasedate &o) const
{
    return m_year == o.m_year && m_quarter == o.m_quarter && m_sequence == o.m_sequence;
}

// The first differing field decides, so 2009_q4_eu5 sorts before 2010_q1_eu0.
bool cReleasedate::operator<(const cReleasedate &o) const
{
    if (m_year != o.m_year) return m_year < o.m_year;
    if (m_quarter != o.m_quarter) return m_quarter < o.m_quarter;
    return m_sequence < o.m_sequence;
}

std::string FormatVersion(const std::string &text)
{
    int parts[4] = {0, 0, 0, 0};
    const char *p = text.c_str();
    for (int i = 0; i < 4; ++i) {
        char *end;
        long v = strtol(p, &end, 10);
        if (end == p) break;
        // Clamped because long can be wider than int.
        parts[i] = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
        // Stepping over a separator here would move p past the terminating NUL.
        if (*end == '\0') break;
        p = end + 1; /* one separator character of any kind */
    }
    char buf[64];
    // The widths are minimums, so a longer number is printed whole.
    snprintf(buf, sizeof buf, "%d.%02d.%02d.%03d", parts[0], parts[1], parts[2], parts[3]);
    return buf;
}

void VersionInfo2String(const EP_VERSION_INFO &row, char separator, std::string &text)
{
    // String2VersionInfo reads the fields back by position, so both must keep the same order.
    text = Num2Str(row.productId) + separator + row.productName + separator + row.moduleName +
           separator + row.version + separator + row.description + separator +
           Num2Str(row.reserved);
}

void String2VersionInfo(const std::string &text, char separator, EP_VERSION_INFO &row)
{
    std::vector<std::string> f;
    Split(text, separator, f);
    // Guarantees that f[0] to f[5] exist; extra fields are dropped.
    f.resize(6);
    row.productId = atoi(f[0].c_str());
    row.productName = f[1];
    row.moduleName = f[2];
    row.version = f[3];
    row.description = f[4];
    row.reserved = atoi(f[5].c_str());
}

// The pointers refer into s.params and hold only while that vector is unchanged.
static std::vector<const EP_CONF_PARAM *> compared_params(const EP_CONF_SECTION &s)
{
    std::vector<const EP_CONF_PARAM *> out;
    for (const EP_CONF_PARAM &p : s.params)
        if (p.name != "AllowLocalChanges") out.push_back(&p);
    return out;
}

bool CompareConfig(const EP_CONFIGURATION &a, const EP_CONFIGURATION &b)
{
    if (a.sections.size() != b.sections.size()) return false;
    for (size_t i = 0; i < a.sections.size(); ++i) {
        if (a.sections[i].name != b.sections[i].name) return false;
        // Filtering before the size check lets a section with AllowLocalChanges equal one without
        // it.
        auto pa = compared_params(a.sections[i]), pb = compared_params(b.sections[i]);
        if (pa.size() != pb.size()) return false;
        for (size_t k = 0; k < pa.size(); ++k)
            if (pa[k]->name != pb[k]->name || pa[k]->value != pb[k]->value) return false;
    }
    return true;
}
