/* The configuration tests' report recorder: callbacks that capture what the library
 * reports (severity, id, arguments, status) in the form a test file asserts on, and a
 * fixture that registers them for each test and removes them afterwards. */
#ifndef TESTS_CONFIG_REPORT_RECORDER_H
#define TESTS_CONFIG_REPORT_RECORDER_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/types/msg_log.h"

namespace cfgtest {

/* One message argument: its kind and its value as text. */
struct ReportArg {
    uint32_t kind;
    std::string text;

    /* "kind:value", for tests that check the kinds too. */
    std::string typed() const { return std::to_string(kind) + ":" + text; }
};

/* The arguments of one message, in order. Strings are copied (the list lives only
 * during the callback); the unsigned kinds read as unsigned. args may be null. */
inline std::vector<ReportArg> report_args(ksmres_args *args)
{
    std::vector<ReportArg> out;
    int n = args ? ksmres_args_count(args) : 0;
    for (int i = 0; i < n; ++i) {
        uint32_t kind = 0;
        long v = ksmres_args_get(args, i, &kind);
        std::string text;
        if (kind == KSMRES_STRING)
            text = v ? reinterpret_cast<const char *>(v) : "(null)";
        else if (kind == KSMRES_ULONG || kind == KSMRES_UINT)
            text = std::to_string(static_cast<unsigned long>(v));
        else
            text = std::to_string(v);
        out.push_back(ReportArg{kind, text});
    }
    return out;
}

/* The arguments joined: lead before the first, sep between the others. */
inline std::string join_args(const std::vector<ReportArg> &args, const char *lead,
                             const char *sep, bool typed)
{
    std::string out;
    for (size_t i = 0; i < args.size(); ++i)
        out += (i ? sep : lead) + (typed ? args[i].typed() : args[i].text);
    return out;
}

typedef void (*CallbackInstaller)(pm_message_callback message, pm_status_callback status);

/* Registers the callbacks straight with the library's reporter. */
inline void install_msglog(pm_message_callback message, pm_status_callback status)
{
    MsgLog::getInstance()->setCallbacks(message, status);
}

/* A fixture that starts each test with an empty record and the recorder's callbacks
 * registered through Install, and unregisters them afterwards. */
template <pm_message_callback Message, pm_status_callback Status, void (*Clear)(),
          CallbackInstaller Install>
class Recording : public ::testing::Test {
protected:
    void SetUp() override
    {
        Clear();
        Install(Message, Status);
    }
    void TearDown() override { Install(nullptr, nullptr); }
};

/* Event lines, in arrival order: "msg <severity> <id> <arg> <arg>" for a message and
 * "status <n>" for a status. on_typed_message writes the arguments as "kind:value". */
namespace lines {

inline std::vector<std::string> events;

inline void on_message(int severity, unsigned int id, ksmres_args *args)
{
    events.push_back("msg " + std::to_string(severity) + " " + std::to_string(id) +
                     join_args(report_args(args), " ", " ", false));
}

inline void on_typed_message(int severity, unsigned int id, ksmres_args *args)
{
    events.push_back("msg " + std::to_string(severity) + " " + std::to_string(id) +
                     join_args(report_args(args), " ", " ", true));
}

inline void on_status(int status)
{
    events.push_back("status " + std::to_string(status));
}

inline void clear() { events.clear(); }

template <CallbackInstaller Install = install_msglog>
using Recording = cfgtest::Recording<on_message, on_status, clear, Install>;

}  // namespace lines

/* One text, reports joined by "; ", each "<id>/<severity>/<status>(<arg>,<arg>)"
 * (no parentheses without arguments); a status alone is "status <n>". */
namespace joined {

inline std::string reports;

/* Stands for the status until it arrives. */
const char kStatusMark = '\x01';

inline void on_message(int severity, unsigned int id, ksmres_args *args)
{
    if (!reports.empty())
        reports += "; ";
    reports += std::to_string(id) + "/" + std::to_string(severity) + "/" + kStatusMark;
    std::vector<ReportArg> list = report_args(args);
    if (!list.empty())
        reports += "(" + join_args(list, "", ",", false) + ")";
}

/* The status replaces the mark of the report it belongs to. */
inline void on_status(int status)
{
    size_t at = reports.rfind(kStatusMark);
    if (at == std::string::npos) {
        reports += (reports.empty() ? "" : "; ") + std::string("status ") + std::to_string(status);
        return;
    }
    reports.replace(at, 1, std::to_string(status));
}

inline void clear() { reports.clear(); }

template <CallbackInstaller Install = install_msglog>
using Recording = cfgtest::Recording<on_message, on_status, clear, Install>;

}  // namespace joined

/* One entry per report: "<severity> <id> <kind>:<arg>... status=<n>"; a status with no
 * message before it is an entry of its own. */
namespace entries {

inline std::vector<std::string> reports;

inline void on_message(int severity, unsigned int id, ksmres_args *args)
{
    reports.push_back(std::to_string(severity) + " " + std::to_string(id) +
                      join_args(report_args(args), " ", " ", true));
}

inline void on_status(int status)
{
    if (reports.empty())
        reports.push_back("");
    reports.back() += " status=" + std::to_string(status);
}

inline void clear() { reports.clear(); }

template <CallbackInstaller Install = install_msglog>
using Recording = cfgtest::Recording<on_message, on_status, clear, Install>;

}  // namespace entries

/* One record per report, with the status that followed the message. */
namespace records {

struct Report {
    int severity;
    unsigned int id;
    std::vector<std::string> args;  /* "kind:value" */
    int status;                     /* -1 until the status arrives */
};

inline std::vector<Report> reports;

inline void on_message(int severity, unsigned int id, ksmres_args *args)
{
    Report r{severity, id, {}, -1};
    for (const ReportArg &a : report_args(args))
        r.args.push_back(a.typed());
    reports.push_back(r);
}

/* A status with no message waiting for it makes a record of its own (id 0). */
inline void on_status(int status)
{
    if (reports.empty() || reports.back().status != -1)
        reports.push_back(Report{0, 0, {}, -1});
    reports.back().status = status;
}

inline void clear() { reports.clear(); }

template <CallbackInstaller Install = install_msglog>
using Recording = cfgtest::Recording<on_message, on_status, clear, Install>;

/* Checks that exactly one report arrived, with this id, status, severity and args. */
inline ::testing::AssertionResult reportedOnce(unsigned int id, int status, int severity,
                                               const std::vector<std::string> &args)
{
    if (reports.size() != 1)
        return ::testing::AssertionFailure() << reports.size() << " reports, want 1";
    const Report &r = reports[0];
    if (r.id != id || r.status != status || r.severity != severity || r.args != args) {
        std::string got;
        for (const std::string &a : r.args)
            got += " " + a;
        return ::testing::AssertionFailure() << "got id " << r.id << " status " << r.status
                                             << " severity " << r.severity << " args" << got;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace records

/* One line per completed report: "<id> <status> <severity>: <arg>, <arg>"; a message
 * is held back until its status arrives; a status alone is "status <n>". */
namespace staged {

inline std::vector<std::string> &reports()
{
    static std::vector<std::string> all;
    return all;
}

/* The message waiting for its status, "?" standing for the status. */
inline std::string &pending()
{
    static std::string text;
    return text;
}

inline void on_message(int severity, unsigned int id, ksmres_args *args)
{
    pending() = std::to_string(id) + " ? " + std::to_string(severity) + ":" +
                join_args(report_args(args), " ", ", ", false);
}

inline void on_status(int status)
{
    std::string &p = pending();
    if (p.empty()) {
        reports().push_back("status " + std::to_string(status));
        return;
    }
    size_t mark = p.find('?');
    reports().push_back(p.substr(0, mark) + std::to_string(status) + p.substr(mark + 1));
    p.clear();
}

inline void clear()
{
    reports().clear();
    pending().clear();
}

/* Report ids only, in order. */
inline std::vector<unsigned> report_ids()
{
    std::vector<unsigned> ids;
    for (const std::string &r : reports())
        ids.push_back(static_cast<unsigned>(std::stoul(r)));
    return ids;
}

template <CallbackInstaller Install = install_msglog>
using Recording = cfgtest::Recording<on_message, on_status, clear, Install>;

}  // namespace staged

}  // namespace cfgtest

#endif
