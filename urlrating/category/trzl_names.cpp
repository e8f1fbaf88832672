/* Category and group names of the category service, fetched at start and on request in
 * another language, looked up by category number. */
#include "urlrating/category/trzl.h"

#include <stdlib.h>
#include <string.h>

namespace trzl {

namespace {

// Keeps group and category names in two tables indexed by number. fetchlanguage requests the list,
// drops the old tables and passes the answer to parsecategories, which fills both; categoryname
// then reads the category table. The tables are shared by all callers and carry no lock here, and
// replacing them ends the life of the names handed out before.
enum { NAMES_MAX = 128 };

struct NameTable {
    int capacity;
    int highest;
    char **names;
    int *groups; /* categories only */
};

NameTable g_groups;
NameTable g_categories;

/* A number attribute (at most 9 characters), read from its start in C syntax. */
bool numberattr(const char *el, char letter, long *out) {
    char buf[10];
    if (!attrstring(el, letter, buf, sizeof buf)) return false;
    *out = strtol(buf, nullptr, 0);
    return true;
}

void releasetable(NameTable *t) {
    if (t->names) {
        // setname raises highest with every stored number, so no name lies above it.
        for (int i = t->highest; i >= 0; i--) tfree(t->names[i]);
        tfree(t->names);
        t->names = nullptr;
    }
    t->capacity = 0;
    t->highest = 0;
    tfree(t->groups);
    t->groups = nullptr;
}

// Overwrites the pointers without releasing them, so the table must be empty on entry. After a
// failure one array may still be allocated; the caller releases it with freecategories.
bool preparetable(NameTable *t, bool with_groups) {
    t->capacity = NAMES_MAX;
    t->highest = 0;
    t->names = static_cast<char **>(tmalloc(sizeof(char *) * NAMES_MAX));
    if (t->names) memset(t->names, 0, sizeof(char *) * NAMES_MAX);
    if (with_groups) {
        t->groups = static_cast<int *>(tmalloc(sizeof(int) * NAMES_MAX));
        if (t->groups)
            for (int i = 0; i < NAMES_MAX; i++) t->groups[i] = -1;
    }
    if (!t->names || (with_groups && !t->groups)) {
        t->capacity = 0;
        return false;
    }
    return true;
}

/* Stores a copy of name under number (replacing an earlier one); false without memory. */
bool setname(NameTable *t, long number, const char *name) {
    // Copied before the old name is freed, so a failed copy leaves the entry intact. The number
    // must already be checked against capacity, as parsecategories does.
    char *copy = tstrdup(name);
    if (!copy) return false;
    tfree(t->names[number]);
    t->names[number] = copy;
    if (number > t->highest) t->highest = (int)number;
    return true;
}

}  // namespace

void freecategories(void) {
    releasetable(&g_categories);
    releasetable(&g_groups);
}

// Makes two passes over the text, first the g elements and then the c elements, whose own g
// attribute holds the group number. Elements with a missing attribute, a name over 59 characters
// or a number outside 0 to 127 are skipped; only lack of memory fails the call, and then both
// tables are dropped.
int parsecategories(const char *text) {
    logmsg(3, "parsing categories names, xml[%p]", (const void *)text);
    if (!preparetable(&g_groups, false) || !preparetable(&g_categories, true)) {
        freecategories();
        return -1;
    }
    logmsg(3, "advancing in the categories names to xml[%p]", (const void *)text);
    const char *cursor = text;
    while (const char *el = findtag(&cursor, 'g')) {
        logmsg(3, "g[%p]", (const void *)el);
        long number;
        char name[60];
        if (!numberattr(el, 'i', &number) || !attrstring(el, 'n', name, sizeof name)) continue;
        if (number < 0 || number >= g_groups.capacity) continue;
        if (!setname(&g_groups, number, name)) {
            freecategories();
            return -1;
        }
        logmsg(3, "i[%d] n[%s]", (int)number, name);
    }
    // The first pass may have moved the cursor, so the second starts again at the top.
    cursor = text;
    while (const char *el = findtag(&cursor, 'c')) {
        logmsg(3, "c[%p]", (const void *)el);
        long number, group;
        char name[60];
        if (!numberattr(el, 'i', &number) || !attrstring(el, 'n', name, sizeof name) ||
            !numberattr(el, 'g', &group))
            continue;
        if (number < 0 || number >= g_categories.capacity) continue;
        if (!setname(&g_categories, number, name)) {
            freecategories();
            return -1;
        }
        g_categories.groups[number] = (int)group;
        logmsg(3, "i[%d] n[%s] g[%d]", (int)number, name, (int)group);
    }
    return 0;
}

int fetchlanguage(const char *language) {
    /* No language: nothing is fetched (the caller asks for one explicitly). */
    if (!language || !*language) return -1;
    // The language becomes a line of its own in the request, and a line break inside it would
    // start another one.
    if (strchr(language, '\r') || strchr(language, '\n')) return -1;
    if (strcmp(language, "de") == 0) language = "Deutsch";
    else if (strcmp(language, "en") == 0) language = "English";
    char *answer = commblocking(0, 0, "cmd=getlanguage\r\n%s\r\n", language);
    if (!answer) return -1;
    // Done only once an answer is there, so a failed request keeps the names already loaded.
    freecategories();
    return parsecategories(answer);
}

// Null also comes back for a number within the range that has no name. The string belongs to the
// table and must not be freed by the caller.
const char *categoryname(int number) {
    if (!g_categories.names || number < 0 || number > g_categories.highest) return nullptr;
    return g_categories.names[number];
}

}  // namespace trzl
