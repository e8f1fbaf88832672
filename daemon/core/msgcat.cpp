/* The daemon's message catalogue: language choice, console output and the configuration library's message callbacks. */
#include "daemon/core/msgcat.h"

#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>

#include "daemon/core/log.h"
#include "daemon/core/msgcat_private.h"
#include "support/ksutil.h"

/* Replaced as a whole on load and close; readers take their own reference first. */
static std::shared_ptr<const MsgCatalogueRef> g_catalogue;

MsgCatalogueRef::~MsgCatalogueRef()
{
    if (cat != nullptr)
        ksmres_close(cat);
}

std::shared_ptr<const MsgCatalogueRef> msgcat_current()
{
    return std::atomic_load(&g_catalogue);
}

int msg_locale_is_german(const char *value)
{
    if (value == nullptr || value[0] != 'd' || value[1] != 'e')
        return 0;
    char third = value[2];
    return third == '\0' || third == '_' || third == '.' || third == '@';
}

static const char *first_non_empty_env()
{
    static const char *const names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char *name : names) {
        const char *v = getenv(name);
        if (v != nullptr && *v != '\0')
            return v;
    }
    return nullptr;
}

const char *msg_language_code(void)
{
    setlocale(LC_ALL, "");
    const char *value = setlocale(LC_MESSAGES, "");
    if (value == nullptr || *value == '\0')
        value = first_non_empty_env();
    return msg_locale_is_german(value) ? "de" : "en";
}

char *msg_catalogue_name(const char *code)
{
    if (code == nullptr)
        return nullptr;
    size_t n = strlen("resource_") + strlen(code) + strlen(".ksr") + 1;
    char *name = static_cast<char *>(malloc(n));
    if (name != nullptr)
        snprintf(name, n, "resource_%s.ksr", code);
    return name;
}

int msg_catalogue_load(void)
{
    const char *code = msg_language_code();
    const char *name = strcmp(code, "de") == 0 ? MSGCAT_NAME_DE : MSGCAT_NAME_EN;
    /* The locale's own character set; the catalogue transliterates what it lacks. */
    const char *charset = nl_langinfo(CODESET);
    auto ref = std::make_shared<MsgCatalogueRef>();
    ksmres_catalogue *cat = nullptr;
    if (ksmres_load_self(name, log_program_path(), &cat,
                         charset != nullptr && *charset != '\0' ? charset : nullptr) != 0 ||
        cat == nullptr)
        return 2;
    ref->cat = cat;
    std::atomic_store(&g_catalogue, std::shared_ptr<const MsgCatalogueRef>(std::move(ref)));
    return 0;
}

int msg_catalogue_reload(void)
{
    return msg_catalogue_load();
}

int msg_catalogue_close(void)
{
    auto old = std::atomic_exchange(&g_catalogue, std::shared_ptr<const MsgCatalogueRef>());
    return old ? 0 : 3;
}

int msg_catalogue_loaded(void)
{
    return msgcat_current() ? 1 : 0;
}

char *msg_clean_text(const char *text)
{
    auto ref = msgcat_current();
    return ksutil_clean_text(text, ref ? ref->cat->charset : nl_langinfo(CODESET));
}

/* Renders into a new heap text; the catalogue's code, with *out NULL on failure. */
static int render(const ksmres_args *args, int msgid, char **out)
{
    *out = nullptr;
    auto ref = msgcat_current();
    if (!ref)
        return KSMRES_ENOTLOADED;
    int rc = ksmres_format(ref->cat, static_cast<uint32_t>(msgid), out, 0, args);
    if (rc != 0) {
        ksmres_free(*out);
        *out = nullptr;
    }
    return rc;
}

static int write_line(FILE *stream, const char *text)
{
    if (stream == nullptr)
        return KSMRES_EBADARGS;
    fputs(text, stream);
    fputc('\n', stream);
    fflush(stream);
    return 0;
}

int msg_print_args(FILE *stream, int msgid, const ksmres_args *args)
{
    char *text = nullptr;
    int rc = render(args, msgid, &text);
    if (rc != 0)
        return rc;
    rc = write_line(stream, text);
    ksmres_free(text);
    return rc;
}

int msg_print(FILE *stream, int msgid, int nargs, ...)
{
    va_list ap;
    va_start(ap, nargs);
    ksmres_args *args = ksmres_args_from_va(nargs, ap);
    va_end(ap);
    if (args == nullptr)
        return KSMRES_ENOMEM;
    int rc = msg_print_args(stream, msgid, args);
    ksmres_args_free(args);
    return rc;
}

int msg_vformat(char **out, int msgid, int nargs, va_list args)
{
    if (out == nullptr)
        return 2;
    *out = nullptr;
    ksmres_args *list = ksmres_args_from_va(nargs, args);
    if (list == nullptr)
        return 2;
    int rc = render(list, msgid, out);
    ksmres_args_free(list);
    return rc == 0 ? 0 : 2;
}

int msg_format(int msgid, int nargs, char **out, size_t outsize, ...)
{
    if (out == nullptr)
        return 2;
    va_list ap;
    va_start(ap, outsize);
    int rc;
    if (outsize == 0) {
        rc = msg_vformat(out, msgid, nargs, ap);
    } else {
        auto ref = msgcat_current();
        if (!ref || *out == nullptr)
            rc = 2;
        else
            rc = ksmres_vformat(ref->cat, static_cast<uint32_t>(msgid), nargs, out, outsize,
                                ap) == 0
                     ? 0
                     : 2;
    }
    va_end(ap);
    return rc;
}

void msgcat_error_callback(int severity, unsigned int msgid, ksmres_args *args)
{
    (void)severity;
    if (msgid > MSGCAT_LIBRARY_TRACE_FLOOR)
        return;
    msg_print_args(stderr, static_cast<int>(msgid), args);
}

void msgcat_log_callback(int severity, unsigned int msgid, ksmres_args *args)
{
    if (msgid > MSGCAT_LIBRARY_TRACE_FLOOR)
        return;
    int level = KSLOG_ERROR;
    if (severity == MSGCAT_SEVERITY_WARNING)
        level = KSLOG_WARNING;
    else if (severity == MSGCAT_SEVERITY_INTERNAL)
        level = KSLOG_DEBUG;
    log_msg_args(3, level, static_cast<int>(msgid), args);
}
