/* The daemon's message catalogue: language choice, console output and the configuration library's message callbacks. */
#ifndef DAEMON_CORE_MSGCAT_H
#define DAEMON_CORE_MSGCAT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#include "support/ksmres.h"

/* Catalogue names embedded in the program file. */
#define MSGCAT_NAME_EN "resource_en.ksr"
#define MSGCAT_NAME_DE "resource_de.ksr"

/* Severities of the configuration library's reports. */
enum { MSGCAT_SEVERITY_ERROR = 1, MSGCAT_SEVERITY_WARNING = 2, MSGCAT_SEVERITY_INTERNAL = 4 };

/* Ids above this one are the configuration library's traces; its callbacks drop them. */
#define MSGCAT_LIBRARY_TRACE_FLOOR 100200u

/* 1 when a locale value names German: "de" alone or followed by "_", "." or "@";
 * else 0 (also for NULL). */
int msg_locale_is_german(const char *value);

/* Sets the program's locale from the environment (setlocale LC_ALL "") and returns the
 * language the catalogue is chosen by: "de" when the first non-empty of the messages
 * locale, LC_ALL, LC_MESSAGES and LANG names German, else "en" (also when nothing is
 * set). The result is a static text. */
const char *msg_language_code(void);

/* New heap text "resource_" + code + ".ksr" (free with free()); NULL when out of
 * memory or code is NULL. */
char *msg_catalogue_name(const char *code);

/* Chooses the language (msg_language_code) and loads that catalogue from the program
 * file (the program path of log_set_program_path, else /proc/self/exe), converting its
 * texts to the locale's character set; characters the set lacks are transliterated.
 * Replaces a catalogue loaded before; users of the old one finish with it.
 * Returns 0, or 2 when the catalogue cannot be loaded (the old one, if any, stays). */
int msg_catalogue_load(void);

/* Loads the catalogue again (language and character set chosen anew); as
 * msg_catalogue_load. */
int msg_catalogue_reload(void);

/* Drops the process catalogue; it is freed once no logger or call uses it any more.
 * Returns 0, or 3 when no catalogue was loaded. */
int msg_catalogue_close(void);

/* 1 when a catalogue is loaded, else 0. */
int msg_catalogue_loaded(void);

/* Outside text made fit for the daemon's text outputs besides the log (mails): cleaned
 * by ksutil_clean_text for the character set of the loaded catalogue, the one the log
 * lines are written in (the locale's when none is loaded). New heap text (free with
 * free()); NULL when out of memory. */
char *msg_clean_text(const char *text);

/* Formats message msgid with nargs (kind, value) pairs and writes it and "\n" to
 * stream. Returns 0; otherwise the catalogue's negative code (-7 when no catalogue is
 * loaded, -4 for an unknown id, -6 for an argument count that differs from the text)
 * and nothing is written. */
int msg_print(FILE *stream, int msgid, int nargs, ...);

/* The same with a prepared argument list (may be NULL; stays the caller's). */
int msg_print_args(FILE *stream, int msgid, const ksmres_args *args);

/* Formats message msgid: outsize 0 puts a new heap text into *out (free with free()),
 * otherwise *out is the caller's buffer of outsize bytes. Returns 0, or 2 on any
 * failure (unknown id, argument count mismatch, buffer too small, no catalogue); after
 * a failure with outsize 0, *out is NULL. */
int msg_format(int msgid, int nargs, char **out, size_t outsize, ...);

/* As msg_format into a new heap text, with a va_list of (kind, value) pairs. */
int msg_vformat(char **out, int msgid, int nargs, va_list args);

/* The configuration library's message callback while no log is open: messages up to
 * MSGCAT_LIBRARY_TRACE_FLOOR are printed with "\n" on standard error (nothing when
 * they cannot be formatted); higher ids are dropped. */
void msgcat_error_callback(int severity, unsigned int msgid, ksmres_args *args);

/* The configuration library's message callback once the log is open: messages up to
 * MSGCAT_LIBRARY_TRACE_FLOOR are logged at sub-level 3 and the level of the severity
 * (1 ERROR, 2 WARNING, 4 DEBUG; any other ERROR); higher ids are dropped. */
void msgcat_log_callback(int severity, unsigned int msgid, ksmres_args *args);

#endif
