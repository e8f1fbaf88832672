/* Per-request option overrides: a request's PolicyView and its chain of OverrideSets. */
#ifndef DAEMON_CORE_POLICY_VIEW_H
#define DAEMON_CORE_POLICY_VIEW_H

#include "daemon/core/config.h"

/* One overriding value: a clone of the table's option holding the request's value. */
typedef struct OverrideNode {
    struct OverrideNode *next;
    int id;                      /* option id 0..129; -1 for the sentinel */
    ConfigOption *option;        /* owned; NULL for the sentinel */
} OverrideNode;

/* A set of overrides: a circular singly linked list behind a sentinel (an empty set
 * is the sentinel pointing at itself), chained to the next set. */
typedef struct OverrideSet {
    struct OverrideSet *next;    /* next set of the chain, NULL for the last; not owned */
    OverrideNode *sentinel;
} OverrideSet;

/* The access-control state of one request. Created by the session code for each
 * request and freed at its end; the option layer reads only overrides. */
struct PolicyView {
    OverrideSet *overrides;      /* first set of the chain; owned with the whole chain */
    void *acl;                   /* the access-control code's own state; not touched here */
    void (*acl_free)(void *acl); /* set with acl: releases it when the view is freed */
};

/* A new empty set whose next set is next; NULL when memory is short. */
OverrideSet *override_set_new(OverrideSet *next);

/* The option of the first node with id in this set, or NULL. */
ConfigOption *override_set_lookup(OverrideSet *set, int id);

/* Destroys every node's option, frees the nodes, the sentinel and the set (not the
 * next set); NULL is ignored. */
void override_set_free(OverrideSet *set);

/* A new view holding one empty set; NULL when memory is short. */
PolicyView *policy_view_new(void);

/* Frees the view and every set of its chain, and acl through acl_free when set; NULL
 * is ignored. Pointers that config_get_for_policy returned into the view become
 * invalid. */
void policy_view_free(PolicyView *view);

/* Makes the view as policy_view_new makes one, keeping its first set's record: every
 * override and every further set freed, acl released through acl_free. NULL is
 * ignored. Pointers that config_get_for_policy returned into the view become invalid. */
void policy_view_clear(PolicyView *view);

/* The view's first set (NULL for a NULL view). */
OverrideSet *policy_view_overrides(PolicyView *view);

/* Whether an access-control file is loaded; while it is not, overrides are neither
 * stored nor read. Set by the access-control code after reading the file, cleared
 * when its rules are freed. Thread-safe. */
void policy_set_acl_loaded(int loaded);
int policy_acl_loaded(void);

/* Stores value (the form config_set takes for the option's type) as the override of
 * option id in the view's first set: replaces an earlier override of id, else clones
 * the table's option (global value copied) and puts the clone in front. Does nothing
 * without an access-control file, for an id without option, or when memory is short.
 * 0 stored, -1 not. Only called with the configuration lock held (config_set_for_policy). */
int policy_override_put(int id, const void *value, PolicyView *view);

/* The overriding option of id for the view (first set of the chain holding it),
 * or NULL: at once while no access-control file is loaded. Called with the
 * configuration lock held (config_get_for_policy). */
ConfigOption *policy_override_get(int id, PolicyView *view);

/* The name of the policy in force: always "default". */
const char *policy_name(PolicyView *view);

#endif
