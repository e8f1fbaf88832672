/* Test helpers for the option table: configuration files, captured or dropped messages. */
#ifndef TESTS_DAEMON_CORE_CONFIG_FIXTURE_H
#define TESTS_DAEMON_CORE_CONFIG_FIXTURE_H

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/core/config.h"
#include "daemon/core/policy_view.h"

/* One captured message: its id and its arguments rendered as texts. */
struct CapturedMessage {
    int id;
    std::vector<std::string> args;
};

inline std::vector<CapturedMessage> &captured_errors()
{
    static std::vector<CapturedMessage> list;
    return list;
}

inline std::vector<CapturedMessage> &captured_library()
{
    static std::vector<CapturedMessage> list;
    return list;
}

/* An error callback of config_load that drops every message. */
inline int no_errors(int, int, ...)
{
    return 0;
}

/* The error callback of config_load: records (kind, value) pairs as texts. */
inline int capture_error(int msgid, int nargs, ...)
{
    CapturedMessage m{msgid, {}};
    va_list ap;
    va_start(ap, nargs);
    for (int i = 0; i < nargs; i++) {
        int kind = va_arg(ap, int);
        switch (kind) {
        case KSMRES_STRING: {
            const char *s = va_arg(ap, const char *);
            m.args.push_back(s != NULL ? s : "");
            break;
        }
        case KSMRES_LONG: m.args.push_back(std::to_string(va_arg(ap, long))); break;
        case KSMRES_ULONG: m.args.push_back(std::to_string(va_arg(ap, unsigned long))); break;
        default: m.args.push_back(std::to_string(va_arg(ap, int))); break;
        }
    }
    va_end(ap);
    captured_errors().push_back(m);
    return 0;
}

/* The library's message callback: records id and texts of the typed arguments. */
inline void capture_library(int, unsigned int id, ksmres_args *args)
{
    CapturedMessage m{(int)id, {}};
    int n = ksmres_args_count(args);
    for (int i = 0; i < n; i++) {
        uint32_t kind = 0;
        long v = ksmres_args_get(args, i, &kind);
        if (kind == KSMRES_STRING)
            m.args.push_back(v != 0 ? (const char *)v : "");
        else
            m.args.push_back(std::to_string(v));
    }
    captured_library().push_back(m);
}

inline bool has_message(const std::vector<CapturedMessage> &list, int id)
{
    for (const auto &m : list)
        if (m.id == id)
            return true;
    return false;
}

/* Every test starts and ends without configuration, in its own temporary directory. */
class ConfigTest : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/palisar-config-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        captured_errors().clear();
        captured_library().clear();
        config_set_message_callback(capture_library);
        policy_set_acl_loaded(0);
    }

    void TearDown() override
    {
        config_free();
        policy_set_acl_loaded(0);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    /* Writes text to a file in the test's directory and returns its path. */
    std::string write(const std::string &name, const std::string &text)
    {
        std::string path = dir + "/" + name;
        std::ofstream out(path, std::ios::binary);
        out << text;
        return path;
    }

    int load(const std::string &text, const std::string &name = "palisar.conf")
    {
        return config_load(write(name, text).c_str(), capture_error);
    }
};

/* Reads a text option as a std::string ("<none>" for no value) and frees the copy. */
inline std::string text_of(int id, PolicyView *view = NULL)
{
    char *s = (char *)config_get_for_policy(id, view);
    std::string r = s != NULL ? s : "<none>";
    free(s);
    return r;
}

/* Reads a HostPort option as "host:port" ("-" for no host, "<none>" for no value). */
inline std::string hostport_of(int id, PolicyView *view = NULL)
{
    HostPortValue *v = (HostPortValue *)config_get_for_policy(id, view);
    if (v == NULL)
        return "<none>";
    std::string r = std::string(v->host != NULL ? v->host : "-") + ":" + std::to_string(v->port);
    config_hostport_free(v);
    return r;
}

inline int64_t number_of(int id, PolicyView *view = NULL)
{
    return config_get_number(id, view);
}

#endif
