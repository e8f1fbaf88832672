/* Per-request option overrides: storing and finding an option's value in a request's PolicyView. */
#include "daemon/core/policy_view.h"

#include <stdlib.h>

#include <atomic>

static std::atomic<int> acl_loaded{0};

OverrideSet *override_set_new(OverrideSet *next)
{
    OverrideSet *set = (OverrideSet *)calloc(1, sizeof *set);
    OverrideNode *sentinel = (OverrideNode *)calloc(1, sizeof *sentinel);
    if (set == NULL || sentinel == NULL) {
        free(set);
        free(sentinel);
        return NULL;
    }
    sentinel->next = sentinel;
    sentinel->id = -1;
    set->next = next;
    set->sentinel = sentinel;
    return set;
}

ConfigOption *override_set_lookup(OverrideSet *set, int id)
{
    if (set == NULL || set->sentinel == NULL || id < 0)
        return NULL;
    for (OverrideNode *n = set->sentinel->next; n != set->sentinel; n = n->next)
        if (n->id == id)
            return n->option;
    return NULL;
}

/* Frees the set's nodes and their options; the set is empty again. */
static void free_nodes(OverrideSet *set)
{
    OverrideNode *sentinel = set->sentinel;
    OverrideNode *n = sentinel->next;
    while (n != sentinel) {
        OverrideNode *next = n->next;
        config_option_destroy(n->option);
        free(n);
        n = next;
    }
    sentinel->next = sentinel;
}

void override_set_free(OverrideSet *set)
{
    if (set == NULL)
        return;
    if (set->sentinel != NULL) {
        free_nodes(set);
        free(set->sentinel);
    }
    free(set);
}

PolicyView *policy_view_new(void)
{
    PolicyView *view = (PolicyView *)calloc(1, sizeof *view);
    if (view == NULL)
        return NULL;
    view->overrides = override_set_new(NULL);
    if (view->overrides == NULL) {
        free(view);
        return NULL;
    }
    return view;
}

void policy_view_clear(PolicyView *view)
{
    if (view == NULL)
        return;
    OverrideSet *first = view->overrides;
    if (first != NULL) {
        OverrideSet *set = first->next;
        while (set != NULL) {
            OverrideSet *next = set->next;
            override_set_free(set);
            set = next;
        }
        first->next = NULL;
        if (first->sentinel != NULL)
            free_nodes(first);
    }
    if (view->acl_free != NULL)
        view->acl_free(view->acl);
    view->acl = NULL;
    view->acl_free = NULL;
}

void policy_view_free(PolicyView *view)
{
    if (view == NULL)
        return;
    policy_view_clear(view);
    override_set_free(view->overrides);
    free(view);
}

OverrideSet *policy_view_overrides(PolicyView *view)
{
    return view != NULL ? view->overrides : NULL;
}

void policy_set_acl_loaded(int loaded)
{
    acl_loaded.store(loaded != 0 ? 1 : 0);
}

int policy_acl_loaded(void)
{
    return acl_loaded.load();
}

int policy_override_put(int id, const void *value, PolicyView *view)
{
    if (!policy_acl_loaded() || id < 0 || id >= CONFIG_TABLE_SIZE)
        return -1;
    OverrideSet *set = policy_view_overrides(view);
    if (set == NULL || set->sentinel == NULL)
        return -1;
    ConfigOption *existing = override_set_lookup(set, id);
    if (existing != NULL)
        return config_option_set(existing, value);

    ConfigOption *global = config_table_option(id);
    if (global == NULL)
        return -1;
    OverrideNode *node = (OverrideNode *)calloc(1, sizeof *node);
    if (node == NULL)
        return -1;
    node->option = config_option_clone(global);
    if (node->option == NULL || config_option_set(node->option, value) != 0) {
        config_option_destroy(node->option);
        free(node);
        return -1;
    }
    node->id = id;
    node->next = set->sentinel->next;
    set->sentinel->next = node;
    return 0;
}

ConfigOption *policy_override_get(int id, PolicyView *view)
{
    if (!policy_acl_loaded() || view == NULL)
        return NULL;
    for (OverrideSet *set = view->overrides; set != NULL; set = set->next) {
        ConfigOption *option = override_set_lookup(set, id);
        if (option != NULL)
            return option;
    }
    return NULL;
}

const char *policy_name(PolicyView *view)
{
    (void)view;
    return "default";
}
