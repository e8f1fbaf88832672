// The writer's list of the daemon's option types against the daemon's own option table, and
// the option texts it gives for values the daemon's types take or refuse.
#include <gtest/gtest.h>

#include <string>

#include "daemon/core/config.h"
#include "daemon/core/config_catalogue.h"
#include "plugin/cfgtypes.h"
#include "plugin/confvalue.h"
#include "tests/support/test_files.h"

TEST(CfgTypes, EveryOptionHasTheDaemonsTypeAndRange)
{
    size_t count = 0;
    const CfgDaemonOption *options = cfgDaemonOptions(count);
    ASSERT_GT(count, 0u);
    for (size_t i = 0; i < count; ++i) {
        const CfgDaemonOption &o = options[i];
        const ConfigCatalogueEntry *e = config_catalogue_find(o.name);
        if (!e) {
            // The few options the daemon takes as plain texts without a slot.
            EXPECT_STREQ("String", o.type) << o.name;
            EXPECT_EQ(0, std::string(o.name).rfind("DB", 0)) << o.name;
            continue;
        }
        EXPECT_STREQ(config_type_name(e->type), o.type) << o.name;
        EXPECT_EQ(e->has_range != 0, o.hasRange) << o.name;
        if (e->has_range) {
            EXPECT_EQ(e->min, o.min) << o.name;
            EXPECT_EQ(e->max, o.max) << o.name;
        }
    }
}

TEST(CfgTypes, TextsTheDaemonReadsBack)
{
    const struct {
        const char *key, *value;
        bool ok;
        const char *text;
    } cases[] = {
        {"LogLevel", "7", true, "7"},
        {"loglevel", " 7 ", true, "7"},
        {"LogLevel", "9", false, ""},
        {"LogLevel", "", false, ""},
        {"HTTPProxyPort", "65536", false, ""},
        {"HTTPPort", "127.0.0.1:65536", false, ""},
        {"MaxConnections", "many", false, ""},
        {"HTTPProxyPassword", "plain", true, "plain"},
        {"HTTPProxyPassword", "a\"b", true, "a\\\"b"},
        {"HTTPProxyPassword", " both ", true, "\" both \""},
        {"HTTPProxyPassword", "x\\\\y", true, "x\\\\\\\\y"},
        {"BlockExtensions", "exe\tcom", true, "exe\tcom"},
        {"NoSuchOption", "1", false, ""},
    };
    for (const auto &c : cases) {
        std::string text;
        EXPECT_EQ(c.ok, cfgDaemonText(c.key, c.value, text)) << c.key << " " << c.value;
        if (c.ok) {
            EXPECT_EQ(c.text, text) << c.key << " " << c.value;
            // The plug-in reads its own texts back from the daemon's file as the daemon does;
            // other values come back as they stand.
            const std::string key = c.key;
            const bool isText = key == "HTTPProxyPassword" || key == "BlockExtensions";
            EXPECT_EQ(isText ? c.value : text + " \t", cfgDaemonRead(key, text + " \t"))
                << c.key << " " << c.value;
        }
    }
    // Hand-written text the daemon would refuse, and keys it reads no text for, stay as
    // they are.
    EXPECT_EQ("\"open", cfgDaemonRead("GuiCertPass", "\"open"));
    EXPECT_EQ("\"x\"", cfgDaemonRead("NoSuchOption", "\"x\""));
    std::string text;
    EXPECT_TRUE(cfgDaemonText("BlockExtensions", std::string(10240, 'a'), text));
    EXPECT_FALSE(cfgDaemonText("BlockExtensions", std::string(10241, 'a'), text));
}

// What the writer puts after a key is read back by the plug-in's own reader of the daemon's
// file (the GUI pass phrase, the log path) as the value it was given, as the daemon reads it.
TEST(CfgTypes, ThePluginsReaderTakesTheWrittenTextBack)
{
    const char *const values[] = {"plain", "=secret", "= x", " =x", "==", "a=b", "\"q\"",
                                  "=\"q\"", "\\=", "trailing ", "#x"};
    test_files::TempDir t;
    const std::string f = t.file("kspalisar.conf");
    for (const char *key : {"GuiCertPass", "LogFile"}) {
        for (const char *value : values) {
            std::string text;
            ASSERT_TRUE(cfgDaemonText(key, value, text)) << key << " " << value;
            test_files::write_file(f, std::string(key) + " " + text + "\n");
            EXPECT_EQ(value, cfgDaemonRead(key, getDaemonConfValue(f, key))) << key << " " << value;
        }
    }
}

// The daemon's own values where its file sets none, and the numbers it reads, for the
// writer's checks between options.
TEST(CfgTypes, DefaultsAndNumbersAsTheDaemonReadsThem)
{
    for (const char *name : {"TrickleDataSize", "ReserveDataSize"}) {
        const ConfigCatalogueEntry *e = config_catalogue_find(name);
        ASSERT_NE(nullptr, e) << name;
        ASSERT_NE(nullptr, cfgDaemonDefault(name)) << name;
        EXPECT_STREQ(e->def, cfgDaemonDefault(name)) << name;
    }
    EXPECT_EQ(nullptr, cfgDaemonDefault("LogLevel"));
    const struct {
        const char *key, *text;
        bool ok;
        unsigned long long number;
    } cases[] = {
        {"ReserveDataSize", "2K", true, 2048},   {"trickledatasize", " 1 \t", true, 1},
        {"ReserveDataSize", "1M", true, 1 << 20}, {"ReserveDataSize", "lots", false, 0},
        {"GuiSupport", "yes", true, 1},          {"DBsupport", "no", true, 0},
        {"GuiSupport", "maybe", false, 0},       {"LogLevel", "3", false, 0},
        {"NoSuchOption", "1", false, 0},
    };
    for (const auto &c : cases) {
        unsigned long long n = 99;
        EXPECT_EQ(c.ok, cfgDaemonNumber(c.key, c.text, n)) << c.key << " " << c.text;
        if (c.ok) {
            EXPECT_EQ(c.number, n) << c.key << " " << c.text;
        }
    }
}

// The options the plug-in reads back from the daemon's file (the log path, the GUI client's
// settings) come out as the daemon itself loads them: of repeated lines, in any case and
// between comments, the one the daemon uses, and of a hand-edited line the value the daemon
// takes ("=" is no separator in that file, so "LogFile = /x" logs to "= /x").
TEST(CfgTypes, ThePluginsReaderTakesTheLineTheDaemonUses)
{
    const struct {
        const char *key;
        int id;
        std::string file;
    } cases[] = {
        {"LogFile", CONFIG_LOG_FILE, "LogFile /var/log/a.log\nLogFile /var/log/b.log\n"},
        {"LogFile", CONFIG_LOG_FILE, "LOGFILE /a\n#LogFile /c\nLogLevel 3\nlogfile \"/b c\"\n"},
        {"LogFile", CONFIG_LOG_FILE, "LogFile /a\n \tLogFile /b\n  #LogFile /c\n"},
        {"GuiCertPass", CONFIG_GUI_CERT_PASS, "GuiCertPass one\nGuiCertPass \"two \\\" x\"\n"},
        {"GuiHostname", CONFIG_GUI_HOSTNAME, "GuiHostname 10.0.0.1:1\nguihostname 10.0.0.2:2\n"},
        {"GuiHostname", CONFIG_GUI_HOSTNAME, "GuiHostname \"10.0.0.1:1\" \t\n"},
        {"GuiCAFile", CONFIG_GUI_CA_FILE, "GuiCAFile /ca1\nGuiCertFile /x\nGuiCAFile /ca2\n"},
        {"GuiCertFile", CONFIG_GUI_CERT_FILE, "GuiCertFile /c1\nGUICERTFILE /c2\n"},
        {"GuiRandFile", CONFIG_GUI_RAND_FILE, "GuiRandFile /r1\nGuiRandFile /r 2 \n"},
        // Edited by hand elsewhere: line ends, a last line without one, other comments.
        {"LogFile", CONFIG_LOG_FILE, "LogFile /a\r\nLogFile /b c\r\n"},
        {"LogFile", CONFIG_LOG_FILE, "LogFile /a\nLogFile\t/b"},
        {"LogFile", CONFIG_LOG_FILE, "LogFile /a\n// LogFile /b\n\t//LogFile /c\n"},
        {"GuiCertPass", CONFIG_GUI_CERT_PASS, "GuiCertPass a\rb\r\n"},
        {"GuiCertPass", CONFIG_GUI_CERT_PASS, "GuiCertPass \"a\r\"\r\n"},
        // Separators, blanks and comment characters as a hand edit may leave them.
        {"LogFile", CONFIG_LOG_FILE, "LogFile = /x\n"},
        {"LogFile", CONFIG_LOG_FILE, "logfile =/x\n"},
        {"LogFile", CONFIG_LOG_FILE, "LogFile\t=\t/x \t\n"},
        {"LogFile", CONFIG_LOG_FILE, "LogFile /a\nLogFile =\n"},
        {"GuiCertPass", CONFIG_GUI_CERT_PASS, "GuiCertPass = s3cret\n"},
        {"LogFile", CONFIG_LOG_FILE, "LogFile \v/x\f\n"},
        {"LogFile", CONFIG_LOG_FILE, "LogFile\r/x\n"},
        {"LogFile", CONFIG_LOG_FILE, "LogFile /x # y\n"},
        {"LogFile", CONFIG_LOG_FILE, "LogFile //x\n"},
        {"LogFile", CONFIG_LOG_FILE, "LogFile '/x'\n"},
        {"LogFile", CONFIG_LOG_FILE, "LogFile /a\nLogFile \"\"\n"},
        {"LogFile", CONFIG_LOG_FILE, "LogFile /a\nLogFile  \n"},
        // Lines of the most the daemon reads, a line end's carriage return included.
        {"LogFile", CONFIG_LOG_FILE, "#" + std::string(10499, 'a') + "\nLogFile /y\n"},
        {"LogFile", CONFIG_LOG_FILE,
         "LogFile" + std::string(252, ' ') + "/" + std::string(10239, 'a') + "\r\n"},
    };
    test_files::TempDir t;
    const std::string f = t.file("kspalisar.conf");
    const std::string earlier = t.file("earlier.conf");
    test_files::write_file(earlier, "LogFile /earlier\nGuiCertPass earlier\n");
    for (const auto &c : cases) {
        test_files::write_file(f, c.file);
        // At the daemon's start, and at a reload (SIGHUP) from another file.
        for (bool reload : {false, true}) {
            if (reload) {
                ASSERT_EQ(0, config_load(earlier.c_str(), nullptr));
            }
            ASSERT_EQ(0, config_load(f.c_str(), nullptr)) << c.file;
            EXPECT_EQ(config_text(c.id), cfgDaemonRead(c.key, getDaemonConfValue(f, c.key)))
                << c.file;
            config_free();
        }
    }
    // Files the daemon refuses whole, so that no value of theirs is in use (it does not start
    // with them, and a reload keeps the configuration it had): a line longer than it reads, a
    // zero byte, a text option with an open quote.
    const std::string refused[] = {
        "#" + std::string(10500, 'a') + "\nLogFile /y\n",
        std::string("LogFile /a\0b\n", 13),
        "LogFile /x\"\n",
    };
    for (const std::string &file : refused) {
        test_files::write_file(f, file);
        EXPECT_NE(0, config_load(f.c_str(), nullptr)) << file.size();
        config_free();
    }
}
