/* Tests of registering parts of the option catalogue alone: one default, the deprecated
 * and the never-read entries, and the access-control file's words. */
#include "daemon/core/config_catalogue.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

namespace {

/* A grammar and default set of its own, freed with every registered default. */
struct Grammar {
    // Both are created before the constructor body runs, which then sets the version before a test
    // can register anything.
    pm_grammar *g = pm_grammar_create();
    pm_defaults *d = pm_defaults_create();
    Grammar() { pm_grammar_set_version(g, CONFIG_GRAMMAR_VERSION); }
    ~Grammar()
    {
        // Must come first: the call works on both the grammar and the default set, so neither may
        // be freed before it.
        config_catalogue_free_defaults(g, d);
        pm_defaults_free(d);
        pm_grammar_free(g);
    }
    // A copy would hold the same two pointers and free them a second time.
    Grammar(const Grammar &) = delete;
    Grammar &operator=(const Grammar &) = delete;

    // Takes the first descriptor of the name's entry, or NULL when the grammar does not know the
    // name.
    pm_type *type_of(const char *name)
    {
        pm_grammarinfo *info = pm_grammar_get_info(g, name);
        return info != NULL ? (pm_type *)pm_descriptors_get(pm_grammarinfo_get_descriptors(info), 0)
                            : NULL;
    }

    std::string type_name(const char *name)
    {
        char *text = pm_type_get_name(type_of(name));
        std::string r = text != NULL ? text : "<none>";
        free(text);
        return r;
    }

    /* The default's text, "<none>" without value, "<absent>" when not in the set. */
    std::string default_of(const char *name)
    {
        // Checks for the option before its value, which keeps a name missing from the set apart
        // from one registered without a value.
        pm_option *option = pm_defaults_find(d, name);
        if (option == NULL)
            return "<absent>";
        void *value = pm_option_get_value(option);
        if (value == NULL)
            return "<none>";
        // The value is rendered by the type the grammar gives the name, so a time limit reads "1h"
        // and a Bool reads "yes".
        char *text = pm_type_to_string(type_of(name), value);
        std::string r = text != NULL ? text : "<unrendered>";
        free(text);
        return r;
    }
};

// Registers the two groups one after the other into the same grammar and set, so the counts add
// up: 2 after the first, 4 after the second.
TEST(ConfigCatalogue, DeprecatedAndNeverReadEntriesAlone)
{
    Grammar gr;
    ASSERT_EQ(config_catalogue_register_deprecated(gr.g, gr.d), 0);
    EXPECT_EQ(pm_defaults_count(gr.d), 2);
    // The deprecated names answer 53 here, the never-read ones 22 further down, so the two groups
    // stay distinguishable.
    EXPECT_EQ(pm_grammar_check_deprecated(gr.g, "WsBlockCategories"), 53);
    EXPECT_EQ(pm_grammar_check_deprecated(gr.g, "BlockSuspiciousArchive"), 53);
    EXPECT_EQ(gr.default_of("WsBlockCategories"), "<none>");
    EXPECT_EQ(gr.type_name("BlockSuspiciousArchive"), "Bool");
    EXPECT_EQ(pm_grammar_get_info(gr.g, "DBUpdateDelay"), nullptr);

    // Adds four names to the grammar but only two to the defaults, hence 2 + 2 = 4 and "<absent>"
    // for DBodbcIni.
    ASSERT_EQ(config_catalogue_register_unread(gr.g, gr.d), 0);
    /* The two plain entries are grammar entries only. */
    EXPECT_EQ(pm_defaults_count(gr.d), 4);
    EXPECT_EQ(gr.default_of("DBodbcDataSource"), "Palisar");
    EXPECT_EQ(gr.default_of("DBodbcIni"), "<absent>");
    for (const char *name : {"DBodbcDataSource", "DBUpdateDelay", "DBodbcIni", "DBodbcLib"}) {
        EXPECT_EQ(gr.type_name(name), "String") << name;
        EXPECT_EQ(pm_grammar_check_deprecated(gr.g, name), 22) << name;
    }
    EXPECT_EQ(pm_grammar_get_info(gr.g, "MaxConnections"), nullptr) << "no catalogue option";
}

TEST(ConfigCatalogue, OneDefaultAlone)
{
    Grammar gr;
    char descriptor[1024];
    // Only these three catalogue options enter the grammar. ClientTimeout is left out on purpose,
    // so that registering its default fails with -1 and leaves the set without it.
    for (const char *name : {"MaxConnections", "ScanTimeout", "KeepAliveMode"}) {
        const ConfigCatalogueEntry *entry = config_catalogue_find(name);
        ASSERT_NE(entry, nullptr);
        ASSERT_EQ(config_catalogue_descriptor(entry, descriptor, sizeof descriptor), 0);
        ASSERT_EQ(pm_grammar_add_option(gr.g, entry->name, descriptor), 0);
    }
    // Added with a descriptor written out here, as the catalogue lookup above serves the ordinary
    // options.
    ASSERT_EQ(pm_grammar_add_option(gr.g, "BlockSuspiciousArchive", "Type=Bool;ByteStatus=3"), 0);
    const struct {
        const char *name;
        int rc;
        const char *value;
    } cases[] = {
        {"maxconnections", 0, "1024"},          /* found without regard to case */
        {"ScanTimeout", 0, "1h"},               /* rendered by its type */
        {"KeepAliveMode", 0, "<none>"},         /* no default: no value */
        {"BlockSuspiciousArchive", 0, "yes"},   /* an extra entry */
        {"ClientTimeout", -1, "<absent>"},      /* known, but not in this grammar */
        {"DBodbcIni", -1, "<absent>"},          /* an entry without default */
        {"NoSuchOption", -1, "<absent>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(config_catalogue_register_default(gr.g, gr.d, c.name), c.rc);
        // The default is stored under the catalogue's spelling, so "maxconnections" has to be
        // looked up as "MaxConnections". A name the catalogue does not find is used as given.
        const ConfigCatalogueEntry *entry = config_catalogue_find(c.name);
        EXPECT_EQ(gr.default_of(entry != NULL ? entry->name : c.name), c.value);
    }
    EXPECT_EQ(config_catalogue_register_default(gr.g, gr.d, NULL), -1);
    EXPECT_EQ(config_catalogue_register_default(NULL, gr.d, "ScanTimeout"), -1);
}

// The access-control words need a grammar only and bring no defaults. Actions are expected with
// kind 3, the words that take a value to match with kind 1.
TEST(ConfigCatalogue, AccessRuleWords)
{
    Grammar gr;
    ASSERT_EQ(config_catalogue_register_acl_words(gr.g), 0);
    const struct {
        const char *word;
        const char *type;
        int kind;
    } words[] = {
        {"allow", "Action", 3},
        {"deny", "Action", 3},
        {"tunnel", "Action", 3},
        {"browser", "RegularExpression", 1},
        {"dstdomain_regexp", "RegularExpression", 1},
        {"dsturi_regexp", "RegularExpression", 1},
        {"req_mime_type", "RegularExpression", 1},
        {"rep_mime_type", "RegularExpression", 1},
        {"src", "IPRangeList", 1},
        {"port", "PortList", 1},
        {"dstdomain", "DstDomain", 1},
        {"dsturi", "StringList", 1},
    };
    for (const auto &w : words) {
        SCOPED_TRACE(w.word);
        pm_grammarinfo *info = pm_grammar_get_info(gr.g, w.word);
        // Stops the test when a word is missing, since the lines below use the entry.
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(pm_grammarinfo_get_kind(info), w.kind);
        EXPECT_EQ(gr.type_name(w.word), w.type);
    }
    /* The value types convert what an access-control file holds. */
    EXPECT_EQ(pm_grammar_validate_value(gr.g, "src", "10.0.0.0/8"), 22);
    EXPECT_EQ(pm_grammar_validate_value(gr.g, "port", "80 443"), 22);
    /* Registered once: the library keeps the first entries. */
    EXPECT_EQ(config_catalogue_register_acl_words(gr.g), 11);
    EXPECT_EQ(config_catalogue_register_acl_words(NULL), -1);
}

} // namespace
