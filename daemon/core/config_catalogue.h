/* The daemon's option catalogue: every option's id, name, type, default, range and status bits. */
#ifndef DAEMON_CORE_CONFIG_CATALOGUE_H
#define DAEMON_CORE_CONFIG_CATALOGUE_H

#include <stddef.h>
#include <stdint.h>

#include "config/library/pm.h"
#include "daemon/core/config.h"

/* Defaults that name hosts of a deployment; placeholders that operators replace. The
 * ".invalid" names can never resolve to a real host. */
#define CONFIG_DEFAULT_PROGRESS_HOST "progress.palisar.invalid:80"
#define CONFIG_DEFAULT_WS_INIT_SERVER "catsvc.palisar.invalid:80"
#define CONFIG_DEFAULT_URLCHECK_SERVERS \
    "https://urlcheck1.palisar.invalid/urlcheck https://urlcheck2.palisar.invalid/urlcheck"

/* Grammar version that switches the library's deprecation checks on. */
#define CONFIG_GRAMMAR_VERSION 1004

typedef struct ConfigCatalogueEntry {
    int id;                 /* slot in the option table */
    const char *name;
    int type;               /* CONFIG_TYPE_* */
    const char *def;        /* default text, or NULL for none */
    int has_range;
    int32_t min;
    int32_t max;
    int byte_status;
} ConfigCatalogueEntry;

/* The entry of option id, or NULL for an id without option. */
const ConfigCatalogueEntry *config_catalogue_entry(int id);

/* The entry of option name (ignoring case), or NULL. */
const ConfigCatalogueEntry *config_catalogue_find(const char *name);

/* The entries in id order; *count receives their number. */
const ConfigCatalogueEntry *config_catalogue_entries(size_t *count);

/* Formats the grammar descriptor of entry into buf. 0, or -1 when it does not fit. */
int config_catalogue_descriptor(const ConfigCatalogueEntry *entry, char *buf, size_t size);

/* Registers every option and the extra entries (two deprecated options and four
 * accepted but never read) in grammar and their converted defaults in defaults.
 * 0; -1 on any failure (what was registered stays: free it with
 * config_catalogue_free_defaults, pm_defaults_free and pm_grammar_free). */
int config_catalogue_register(pm_grammar *grammar, pm_defaults *defaults);

/* Converts the default text of the catalogue option or extra entry name (already in
 * grammar) and adds it, or no value for an option without default, to defaults. 0; -1
 * for a name that is neither or whose default does not convert. */
int config_catalogue_register_default(pm_grammar *grammar, pm_defaults *defaults,
                                      const char *name);

/* Registers in grammar, with their defaults, the two deprecated entries
 * (WsBlockCategories, BlockSuspiciousArchive) / the four entries accepted in the file but
 * never read (DBodbcDataSource, DBUpdateDelay, DBodbcIni, DBodbcLib). 0 or -1. */
int config_catalogue_register_deprecated(pm_grammar *grammar, pm_defaults *defaults);
int config_catalogue_register_unread(pm_grammar *grammar, pm_defaults *defaults);

/* Registers the access-control file's words in grammar: the actions "allow", "deny" and
 * "tunnel" ("Type=Action", as action entries) and the value types "browser",
 * "dstdomain_regexp", "dsturi_regexp", "req_mime_type", "rep_mime_type"
 * ("Type=RegularExpression"), "src" ("Type=IPRangeList"), "port" ("Type=PortList"),
 * "dstdomain" ("Type=DstDomain") and "dsturi" ("Type=StringList"). 0, -1 without
 * grammar, or the library's result for the first word it refused. */
int config_catalogue_register_acl_words(pm_grammar *grammar);

/* Frees every default value of defaults through its type in grammar (the set and
 * the grammar themselves stay). */
void config_catalogue_free_defaults(pm_grammar *grammar, pm_defaults *defaults);

/* 1 when name (ignoring case) is an option whose value is a secret (passwords), else 0. */
int config_catalogue_is_secret(const char *name);

#endif
