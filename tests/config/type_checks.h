/* Checks shared by the configuration type tests: operator tables, single compares with the
 * reports they leave, and tables of texts validated against a range. */
#ifndef TESTS_CONFIG_TYPE_CHECKS_H
#define TESTS_CONFIG_TYPE_CHECKS_H

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "report_recorder.h"

namespace cfgtest {

/* One compare: the option text, the operator code, the value as text, the result wanted
 * and the reports wanted (joined form). */
struct CompareCase {
    const char *text;
    int op;
    const char *value;
    bool want;
    const char *log;
};

/* One text to validate and the code wanted. */
struct RangeCase {
    const char *text;
    int rc;
};

/* Bounds to set and the typed bounds a range message should then carry. */
struct BoundsCase {
    long double min;
    long double max;
    std::vector<std::string> want;
};

/* One list text to validate: the code, the ranges kept (as the test renders them) and
 * the reports wanted (joined form). */
struct ListCase {
    std::string text;
    int rc;
    const char *ranges;
    std::string log;
};

/* Checks that t accepts every operator text in allowed and refuses every one in refused. */
template <class T>
void expect_operands(T &t, std::initializer_list<const char *> allowed,
                     std::initializer_list<const char *> refused)
{
    for (const char *op : allowed)
        EXPECT_TRUE(t.checkOperand(op)) << op;
    for (const char *op : refused)
        EXPECT_FALSE(t.checkOperand(op)) << op;
}

/* Compares text by op against value on a fresh T and checks the result and the reports it
 * leaves (joined form). A failure names text and shown when given, else text and op. */
template <class T>
void expect_compare(const char *text, int op, const void *value, bool want, const char *log,
                    const char *shown = nullptr)
{
    std::string label = std::string(text) +
                        (shown ? std::string(" ~ ") + shown : " op " + std::to_string(op));
    joined::reports.clear();
    T t;
    EXPECT_EQ(want, t.compare(text, op, value)) << label;
    EXPECT_EQ(log, joined::reports) << label;
}

/* A fresh T compares nothing against a null value, and reports nothing (joined form). */
template <class T>
void expect_null_compare(const char *text, int op)
{
    joined::reports.clear();
    T t;
    EXPECT_FALSE(t.compare(text, op, nullptr)) << text;
    EXPECT_EQ("", joined::reports) << text;
}

/* Validates each case's text (Case has text and rc) with t: rc 24 must leave exactly one
 * report, msg with status 24, severity 1 and these bounds; any other rc none (records form). */
template <class T, class Case, size_t N>
void expect_range_checks(T &t, const Case (&cases)[N], unsigned msg,
                         const std::vector<std::string> &bounds)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        records::reports.clear();
        EXPECT_EQ(t.validate(c.text), c.rc);
        if (c.rc == 24)
            EXPECT_TRUE(records::reportedOnce(msg, 24, 1, bounds));
        else
            EXPECT_TRUE(records::reports.empty());
    }
}

/* The typed arguments of the one report that validating text leaves on t (records form);
 * empty unless exactly one report arrived. Shows the bounds a range message carries. */
template <class T>
std::vector<std::string> refusal_args(T &t, const char *text)
{
    records::reports.clear();
    t.validate(text);
    return records::reports.size() == 1 ? records::reports[0].args : std::vector<std::string>();
}

/* Sets c's bounds on a fresh T and checks the bounds that refusing probe reports. */
template <class T>
void expect_bounds(const BoundsCase &c, const char *probe)
{
    T t;
    t.setMinRange(c.min);
    t.setMaxRange(c.max);
    EXPECT_EQ(refusal_args(t, probe), c.want);
}

/* Validates each case's text with a fresh T and checks the code, the ranges as render(t)
 * shows them and the reports; a failure names the text's first shown characters. */
template <class T, size_t N, class Render>
void expect_list_validation(const ListCase (&cases)[N], Render render, size_t shown)
{
    for (const auto &c : cases) {
        joined::reports.clear();
        T t;
        std::string label = c.text.substr(0, shown);
        EXPECT_EQ(c.rc, t.validate(c.text)) << label;
        EXPECT_EQ(c.ranges, render(t)) << label;
        EXPECT_EQ(c.log, joined::reports) << label;
    }
}

}  // namespace cfgtest

#endif
