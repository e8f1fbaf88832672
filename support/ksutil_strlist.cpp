/* Singly linked lists of heap strings. */
#include "support/ksutil.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

// Builds, edits, converts and prints singly linked lists in which each node owns a heap copy of
// its text. A null head is the empty list, so callers start with a null pointer and pass its
// address to the functions that change the list. Nodes come from one allocating helper, and the
// editing functions work on the link that leads to a node, which spares them a special case for
// the head. When memory runs out a message goes to the error stream, and the functions that build
// a list hand back what they have gathered. Some conversions consume their source, whose pointer
// is then set to null.
static void out_of_memory()
{
    ks_fputs(KSUTIL_OUT_OF_MEMORY, ks_stderr);
}

static ksutil_strlist *new_node(const char *text)
{
    ksutil_strlist *node = static_cast<ksutil_strlist *>(malloc(sizeof *node));
    char *copy = strdup(text);
    // Both allocations are tried before either is checked. As free accepts null, whichever half
    // succeeded is released without asking which one it was.
    if (node == nullptr || copy == nullptr) {
        free(node);
        free(copy);
        out_of_memory();
        return nullptr;
    }
    node->text = copy;
    node->next = nullptr;
    return node;
}

void ksutil_strlist_append(ksutil_strlist **list, const char *text)
{
    if (list == nullptr || text == nullptr)
        return;
    ksutil_strlist *node = new_node(text);
    if (node == nullptr)
        return;
    // The walk ends at the link to fill: the caller's head for an empty list, otherwise the last
    // node's next field. Each append passes over the whole list, so long lists are better built
    // with a kept tail, as the split and copy functions do.
    ksutil_strlist **tail = list;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = node;
}

void ksutil_strlist_prepend(ksutil_strlist **list, const char *text)
{
    if (list == nullptr || text == nullptr)
        return;
    ksutil_strlist *node = new_node(text);
    if (node == nullptr)
        return;
    node->next = *list;
    *list = node;
}

void ksutil_strlist_insert_random(ksutil_strlist **list, const char *text)
{
    // An odd random value appends and an even one prepends, so the text lands at one of the two
    // ends and never between existing nodes.
    if (random() & 1)
        ksutil_strlist_append(list, text);
    else
        ksutil_strlist_prepend(list, text);
}

static bool contains(const ksutil_strlist *list, const char *text)
{
    for (; list != nullptr; list = list->next) {
        if (strcmp(list->text, text) == 0)
            return true;
    }
    return false;
}

// Returns 0 both when the text was added and when it was already there, -1 for a null argument and
// -2 when memory ran out.
int ksutil_strlist_add_unique(ksutil_strlist **list, const char *text)
{
    if (list == nullptr || text == nullptr)
        return -1;
    // The search for a duplicate is also the walk to the end. If no match turns up, tail is the
    // link to fill, and a failed allocation writes null into it, which leaves the list as it was.
    ksutil_strlist **tail = list;
    for (; *tail != nullptr; tail = &(*tail)->next) {
        if (strcmp((*tail)->text, text) == 0)
            return 0;
    }
    *tail = new_node(text);
    return *tail != nullptr ? 0 : -2;
}

int ksutil_strlist_remove(ksutil_strlist **list, const char *text)
{
    if (list == nullptr || text == nullptr)
        return 0;
    // Because p is the link to the current node, unlinking the head and unlinking a later node are
    // the same assignment. Only the first match goes: taking "a" from a, b, a leaves b, a.
    for (ksutil_strlist **p = list; *p != nullptr; p = &(*p)->next) {
        if (strcmp((*p)->text, text) == 0) {
            ksutil_strlist *gone = *p;
            *p = gone->next;
            free(gone->text);
            free(gone);
            return 1;
        }
    }
    return 0;
}

void ksutil_strlist_free(ksutil_strlist **list)
{
    if (list == nullptr)
        return;
    ksutil_strlist *node = *list;
    while (node != nullptr) {
        // The successor must be read before the node is freed.
        ksutil_strlist *next = node->next;
        free(node->text);
        free(node);
        node = next;
    }
    *list = nullptr;
}

// Compares the lists as sets but counts nodes: x, x, y against y, z gives 3, two for x and one for
// z. A result of 0 therefore does not mean equal length or order, as x, x against x also gives 0.
int ksutil_strlist_diff_count(const ksutil_strlist *a, const ksutil_strlist *b)
{
    int count = 0;
    for (const ksutil_strlist *n = a; n != nullptr; n = n->next) {
        if (!contains(b, n->text))
            count++;
    }
    for (const ksutil_strlist *n = b; n != nullptr; n = n->next) {
        if (!contains(a, n->text))
            count++;
    }
    return count;
}

int ksutil_strlist_from_dir(const char *path, ksutil_strlist **list)
{
    // The list must be empty on entry, since the first name is stored straight into the head and
    // would cut off existing nodes.
    if (path == nullptr || list == nullptr || *list != nullptr)
        return 0;
    DIR *dir = opendir(path);
    if (dir == nullptr)
        return 0;
    ksutil_strlist **tail = list;
    struct dirent *entry;
    while ((entry = readdir(dir)) != nullptr) {
        // The name has to be copied, as a later readdir may overwrite the entry. The entries "."
        // and ".." are kept like other names.
        ksutil_strlist *node = new_node(entry->d_name);
        if (node == nullptr)
            break;
        *tail = node;
        tail = &node->next;
    }
    closedir(dir);
    return 1;
}

void ksutil_argv_free(char ***array)
{
    if (array == nullptr || *array == nullptr)
        return;
    for (char **p = *array; *p != nullptr; p++)
        free(*p);
    free(*array);
    *array = nullptr;
}

ksutil_strlist *ksutil_strlist_from_argv(char ***array)
{
    ksutil_strlist *list = nullptr;
    if (array == nullptr || *array == nullptr)
        return nullptr;
    for (char **p = *array; *p != nullptr; p++)
        ksutil_strlist_append(&list, *p);
    // Appending copied the strings, so the array and its strings can be released; the caller's
    // pointer becomes null.
    ksutil_argv_free(array);
    return list;
}

char **ksutil_strlist_to_array(ksutil_strlist **list)
{
    if (list == nullptr)
        return nullptr;
    size_t count = 0;
    for (const ksutil_strlist *n = *list; n != nullptr; n = n->next)
        count++;
    // The extra zeroed slot is the null that ends the array, which ksutil_argv_free relies on. If
    // this allocation fails, the list is still whole and still the caller's.
    char **array = static_cast<char **>(calloc(count + 1, sizeof *array));
    if (array == nullptr) {
        out_of_memory();
        return nullptr;
    }
    size_t i = 0;
    ksutil_strlist *node = *list;
    while (node != nullptr) {
        ksutil_strlist *next = node->next;
        // The text moves into the array without a copy, so only the node is freed here.
        array[i++] = node->text;
        free(node);
        node = next;
    }
    *list = nullptr;
    return array;
}

ksutil_strlist *ksutil_strlist_split(const char *text, const char *delimiters)
{
    ksutil_strlist *list = nullptr;
    if (text == nullptr)
        return nullptr;
    if (delimiters == nullptr)
        delimiters = "";
    ksutil_strlist **tail = &list;
    const char *p = text;
    while (*p != '\0') {
        // Runs of delimiters count as one and give no empty fields: ",a,,b," cut at commas yields
        // a and b, and the last comma leaves length 0, which ends the loop.
        p += strspn(p, delimiters);
        size_t len = strcspn(p, delimiters);
        if (len == 0)
            break;
        char *field = strndup(p, len);
        ksutil_strlist *node = field != nullptr ? new_node(field) : nullptr;
        free(field);
        if (node == nullptr) {
            // new_node reports its own failure, so the message is needed here only when strndup
            // failed.
            if (field == nullptr)
                out_of_memory();
            break;
        }
        *tail = node;
        tail = &node->next;
        p += len;
    }
    return list;
}

ksutil_strlist *ksutil_strlist_copy(const ksutil_strlist *list)
{
    ksutil_strlist *copy = nullptr;
    ksutil_strlist **tail = &copy;
    for (; list != nullptr; list = list->next) {
        ksutil_strlist *node = new_node(list->text);
        if (node == nullptr)
            break;
        *tail = node;
        tail = &node->next;
    }
    return copy;
}

char *ksutil_strlist_join(const ksutil_strlist *list, const char *prefix,
                          const char *separator, const char *suffix)
{
    size_t plen = prefix != nullptr ? strlen(prefix) : 0;
    size_t slen = separator != nullptr ? strlen(separator) : 0;
    size_t xlen = suffix != nullptr ? strlen(suffix) : 0;
    // One byte is for the closing zero. With prefix "[", texts a and b, separator ", " and suffix
    // "]" the sum is 3 + 1 + 3 = 7, for the six characters of "[a, b]" and the zero.
    size_t total = plen + xlen + 1;
    for (const ksutil_strlist *n = list; n != nullptr; n = n->next)
        total += strlen(n->text) + (n != list ? slen : 0);
    char *text = static_cast<char *>(malloc(total));
    if (text == nullptr) {
        out_of_memory();
        return nullptr;
    }
    char *out = text;
    if (plen > 0)
        out = static_cast<char *>(mempcpy(out, prefix, plen));
    for (const ksutil_strlist *n = list; n != nullptr; n = n->next) {
        if (n != list && slen > 0)
            out = static_cast<char *>(mempcpy(out, separator, slen));
        out = static_cast<char *>(mempcpy(out, n->text, strlen(n->text)));
    }
    if (xlen > 0)
        out = static_cast<char *>(mempcpy(out, suffix, xlen));
    *out = '\0';
    return text;
}

int ksutil_strlist_print(const ksutil_strlist *list, ks_stream *stream, const char *prefix,
                         const char *separator, const char *suffix)
{
    if (stream == nullptr)
        return -1;
    char *text = ksutil_strlist_join(list, prefix, separator, suffix);
    if (text == nullptr)
        return -1;
    size_t len = strlen(text);
    /* Written whole: a formatted write would refuse long and empty texts. */
    int rc = ks_fwrite(text, 1, len, stream) == len ? 0 : -1;
    free(text);
    return rc;
}

int ksutil_kill_list(const ksutil_strlist *list, int signal)
{
    for (; list != nullptr; list = list->next) {
        const char *text = list->text;
        char *end = nullptr;
        errno = 0;
        // Base 0 also takes hexadecimal and octal, so "0x10" is 16 and "010" is 8. The next test
        // drops texts without digits, with trailing characters or beyond the range of long.
        long pid = strtol(text, &end, 0);
        if (end == text || *end != '\0' || errno != 0)
            continue;
        /* 0, -1 and other negative numbers would reach process groups or every
         * process the caller may signal. */
        if (pid <= 0 || pid > INT32_MAX)
            continue;
        // The result of kill is not looked at, so a process that has already ended does not keep
        // the signal from the rest of the list.
        kill(pid_t(pid), signal);
    }
    return 1;
}
