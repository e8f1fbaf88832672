/* Tests of the message catalogue: language from the environment, texts in any locale, console output, callbacks. */
#include "daemon/core/msgcat.h"

#include <gtest/gtest.h>

#include <langinfo.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "daemon/core/log.h"
#include "tests/support/test_files.h"

namespace {

using test_files::StderrCapture;

// The position in this list also indexes saved and had in LocaleEnv, so another name needs both
// array sizes and both loops changed with it. LANGUAGE and LC_CTYPE are cleared for each case but
// not set by it, so the shell that runs the tests cannot steer the result.
const char *const kLocaleVars[] = {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE", "LC_CTYPE"};

/* Sets the locale variables for one case and restores them afterwards. */
struct LocaleEnv {
    std::string saved[5];
    // Tells an unset variable from one set to the empty string. Both leave "" in saved, yet the
    // destructor must unset the first and set the second.
    bool had[5];
    LocaleEnv(const char *lc_all, const char *lc_messages, const char *lang)
    {
        for (int i = 0; i < 5; i++) {
            const char *v = getenv(kLocaleVars[i]);
            had[i] = v != nullptr;
            // The value is copied before unsetenv, because the pointer from getenv may not outlive
            // a change of the environment.
            saved[i] = v != nullptr ? v : "";
            unsetenv(kLocaleVars[i]);
        }
        set("LC_ALL", lc_all);
        set("LC_MESSAGES", lc_messages);
        set("LANG", lang);
    }
    // Puts the process back to the "C" locale as well, since cases call setlocale and restoring
    // the variables alone would not undo that.
    ~LocaleEnv()
    {
        for (int i = 0; i < 5; i++) {
            if (had[i])
                setenv(kLocaleVars[i], saved[i].c_str(), 1);
            else
                unsetenv(kLocaleVars[i]);
        }
        setlocale(LC_ALL, "C");
    }
    // A null value leaves the variable unset, because the constructor has cleared it before. An
    // empty string does set it, and the language tests use that difference.
    static void set(const char *name, const char *value)
    {
        if (value != nullptr)
            setenv(name, value, 1);
    }
};

// Passes a null pointer and size 0, which makes msg_format supply a heap buffer that is freed here
// after copying. A failure becomes the text "<failed>", so it shows up in the caller's comparison.
std::string format(int msgid)
{
    char *text = nullptr;
    if (msg_format(msgid, 0, &text, 0) != 0)
        return "<failed>";
    std::string s = text;
    free(text);
    return s;
}

// Collects what msg_print writes by sending it to a temporary file and reading that back. It
// covers messages with no argument or with one string, which is passed as a type tag followed by
// the value. Output beyond 4095 bytes would be cut.
std::string print_to_string(int rc_expected, int msgid, int nargs, const char *arg)
{
    FILE *f = tmpfile();
    int rc = nargs == 0 ? msg_print(f, msgid, 0) : msg_print(f, msgid, nargs, KSMRES_STRING, arg);
    EXPECT_EQ(rc, rc_expected);
    // A stream opened for update must be repositioned between writing and reading; this also
    // flushes the message to the file.
    rewind(f);
    char buf[4096] = "";
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    buf[n] = '\0';
    fclose(f);
    return buf;
}

const char kEnglish11031[] = "Could not initialize the logging system";
const char kGerman11031[] = "Das Protokollsystem konnte nicht initialisiert werden";

} // namespace

TEST(MsgcatLanguage, ValueRule)
{
    // The text "de" counts when the value ends there or goes on with '_', '.' or '@'. "deu" and
    // "deutsch" go on with a letter and fail, and "DE_de" shows that case matters.
    const struct {
        const char *value;
        int german;
    } cases[] = {
        {"de", 1},    {"de_DE", 1}, {"de.UTF-8", 1}, {"de@euro", 1}, {"de_AT.UTF-8", 1},
        {"deu", 0},   {"deutsch", 0}, {"d", 0},      {"", 0},        {"C", 0},
        {"en_US", 0}, {"DE_de", 0},   {nullptr, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(msg_locale_is_german(c.value), c.german) << (c.value ? c.value : "NULL");
}

TEST(MsgcatLanguage, ChosenFromFirstNonEmptyVariable)
{
    // The order is LC_ALL, LC_MESSAGES, LANG. Empty values are passed over, so {"", "", "de_CH"}
    // gives "de". The first non-empty one decides even if it is not German: en_GB in LC_ALL gives
    // "en" although LANG is de_DE.
    const struct {
        const char *lc_all;
        const char *lc_messages;
        const char *lang;
        const char *code;
    } cases[] = {
        {nullptr, nullptr, "de_AT.UTF-8", "de"},
        {nullptr, nullptr, "deutsch", "en"},
        {nullptr, nullptr, "de", "de"},
        {nullptr, nullptr, "C", "en"},
        {nullptr, nullptr, nullptr, "en"},
        {"", "", "de_CH", "de"},
        {nullptr, "de_DE@euro", "en_US.UTF-8", "de"},
        {"en_GB.UTF-8", nullptr, "de_DE.UTF-8", "en"},
        {"C", nullptr, "de_DE.UTF-8", "en"}, /* LC_ALL=C is a valid locale and wins */
        {"de_DE.UTF-8", nullptr, "C", "de"},
    };
    for (const auto &c : cases) {
        // Lives for one row only, so its destructor restores the environment before the next row
        // sets its own.
        LocaleEnv env(c.lc_all, c.lc_messages, c.lang);
        EXPECT_STREQ(msg_language_code(), c.code)
            << "LC_ALL=" << (c.lc_all ? c.lc_all : "-")
            << " LC_MESSAGES=" << (c.lc_messages ? c.lc_messages : "-")
            << " LANG=" << (c.lang ? c.lang : "-");
    }
    char *name = msg_catalogue_name("de");
    EXPECT_STREQ(name, "resource_de.ksr");
    free(name);
}

TEST(MsgcatLoad, GermanOrEnglishByEnvironment)
{
    const struct {
        const char *lang;
        const char *text;
    } cases[] = {
        {"de_DE.UTF-8", kGerman11031},
        {"C", kEnglish11031},
        {"de@euro", kGerman11031},
        {"fr_FR.UTF-8", kEnglish11031},
    };
    // The catalogue is loaded once per row with no close between, so each load has to replace the
    // texts of the one before. A single close after the loop is expected to succeed.
    for (const auto &c : cases) {
        LocaleEnv env(nullptr, nullptr, c.lang);
        ASSERT_EQ(msg_catalogue_load(), 0) << c.lang;
        EXPECT_EQ(format(11031), c.text) << c.lang;
    }
    EXPECT_EQ(msg_catalogue_close(), 0);
}

TEST(MsgcatLoad, GermanTextsSurviveAsciiLocale)
{
    {
        LocaleEnv env(nullptr, nullptr, "de_DE.UTF-8");
        // The variables ask for German while the process locale is plain ASCII, so the language
        // and the output character set come from different places.
        setlocale(LC_ALL, "C");
        ASSERT_EQ(msg_catalogue_load(), 0);
        // The codeset can be UTF-8 here only if loading switched the locale to the one named in
        // the environment. The ASCII case then cannot be produced.
        if (strcmp(nl_langinfo(CODESET), "UTF-8") == 0)
            GTEST_SKIP() << "a German UTF-8 locale is installed";
        std::string text = print_to_string(0, 12005, 1, "/x");
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The check is split around the umlaut, whose ASCII replacement is left open.
        EXPECT_EQ(text.rfind("Tempor", 0), 0u) << text;
        EXPECT_NE(text.find("res Verzeichnis /x angelegt\n"), std::string::npos) << text;
        // The bytes are taken as unsigned, since a signed char of 0x80 or more would be negative
        // and pass the comparison.
        for (unsigned char ch : text)
            EXPECT_LT(ch, 0x80) << "byte outside the ASCII locale's set in: " << text;
    }
    msg_catalogue_close();
}

TEST(MsgcatLoad, GermanTextsInUtf8Locale)
{
    {
        LocaleEnv env(nullptr, nullptr, "de_DE.UTF-8");
        if (setlocale(LC_ALL, "C.UTF-8") == nullptr)
            GTEST_SKIP() << "no C.UTF-8 locale";
        ASSERT_EQ(msg_catalogue_load(), 0);
        // The two escaped bytes are the UTF-8 form of the umlaut. The second escape ends at the
        // 'r' because that is no hex digit.
        EXPECT_EQ(print_to_string(0, 12005, 1, "/x"),
                  "Tempor\xc3\xa4res Verzeichnis /x angelegt\n");
    }
    msg_catalogue_close();
}

TEST(MsgcatPrint, WritesOnlyWellFormedMessages)
{
    LocaleEnv env(nullptr, nullptr, "C");
    // Needs a state without a catalogue, so tests that run earlier in the process must have closed
    // theirs.
    EXPECT_EQ(print_to_string(KSMRES_ENOTLOADED, 11031, 0, nullptr), "");
    ASSERT_EQ(msg_catalogue_load(), 0);
    EXPECT_EQ(msg_catalogue_loaded(), 1);
    EXPECT_EQ(print_to_string(0, 11031, 0, nullptr), std::string(kEnglish11031) + "\n");
    EXPECT_EQ(print_to_string(0, 10436, 1, "/etc/x.conf"),
              "ERROR: could not load config file /etc/x.conf\n");
    EXPECT_EQ(print_to_string(KSMRES_EARGCOUNT, 10436, 0, nullptr), "");
    EXPECT_EQ(print_to_string(KSMRES_EUNKNOWN, 99999, 0, nullptr), "");

    char small[8] = "";
    char *p = small;
    // The text has 39 characters and needs 40 bytes with its terminator, so 8 are too few and the
    // 128 below are enough.
    EXPECT_EQ(msg_format(11031, 0, &p, sizeof small), 2) << "buffer too small";
    char big[128] = "";
    p = big;
    EXPECT_EQ(msg_format(11031, 0, &p, sizeof big), 0);
    EXPECT_STREQ(big, kEnglish11031);
    // A non-null start value makes the later null check prove that msg_format itself resets the
    // pointer when it fails.
    char *heap = reinterpret_cast<char *>(1);
    EXPECT_EQ(msg_format(10436, 0, &heap, 0), 2);
    EXPECT_EQ(heap, nullptr);

    EXPECT_EQ(msg_catalogue_close(), 0);
    EXPECT_EQ(msg_catalogue_close(), 3);
    EXPECT_EQ(msg_catalogue_loaded(), 0);
}

TEST(MsgcatCallbacks, ErrorCallbackPrintsOnlyCatalogueMessages)
{
    LocaleEnv env(nullptr, nullptr, "C");
    ASSERT_EQ(msg_catalogue_load(), 0);
    ksmres_args *args = ksmres_args_from_list(1, KSMRES_STRING, "/a.conf");
    ksmres_args *none = ksmres_args_new();
    std::string out;
    {
        // The capture must still exist when its text is read, so the four calls and the read share
        // this block. Only the first call has a known message, a matching argument count and an
        // ordinary severity.
        StderrCapture cap;
        msgcat_error_callback(MSGCAT_SEVERITY_ERROR, 10436, args);
        msgcat_error_callback(MSGCAT_SEVERITY_INTERNAL, 100201, none); /* a trace */
        msgcat_error_callback(MSGCAT_SEVERITY_ERROR, 10436, none);     /* count mismatch */
        msgcat_error_callback(MSGCAT_SEVERITY_ERROR, 99999, none);     /* unknown */
        out = cap.text();
    }
    EXPECT_EQ(out, "ERROR: could not load config file /a.conf\n");
    ksmres_args_free(args);
    ksmres_args_free(none);
    msg_catalogue_close();
}
