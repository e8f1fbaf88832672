/* Page and mail templates: template ids and files in TemplateDir, the built-in defaults, the "%NAME%" expansion engine, the variable tables and the common variable providers. */
#ifndef DAEMON_TEMPLATE_H
#define DAEMON_TEMPLATE_H

/* Template ids. */
enum {
    TPL_ERROR_PAGE = 18,           /* "error.html" */
    TPL_ALERT_PAGE = 19,           /* "alert.html" */
    TPL_BLOCKED_PAGE = 20,         /* "blocked.html" */
    TPL_PROGRESS = 21,             /* "progress.html" (no built-in default) */
    TPL_PROGRESS_DOWNLOADING = 22, /* "progress_downloading.html" (no default) */
    TPL_PROGRESS_SCANNING = 23,    /* "progress_scanning.html" (no default) */
    TPL_PROGRESS_COMPLETE = 24,    /* "progress_complete.html" (no default) */
    TPL_PROGRESS_ABORTED = 25,     /* "progress_aborted.html" (no default) */
    TPL_CATEGORY_PAGE = 26,        /* "ws_blocked.html" */
    TPL_ALERT_MAIL = 31,           /* "alert.mail" */
    TPL_BLOCKED_MAIL = 32          /* "blocked.mail" */
};

/* Variable ids; tpl_var_name gives the name written between the percent signs. */
enum {
    TPL_VAR_PRODUCT_NAME = 0,
    TPL_VAR_PRODUCT_VERSION = 1,
    TPL_VAR_ENGINE_VERSION = 2,
    TPL_VAR_VDF_VERSION = 3,
    TPL_VAR_COPYRIGHT = 4,
    TPL_VAR_PROXY_HOST = 6,
    TPL_VAR_PROXY_DOMAIN = 7,
    TPL_VAR_REQUESTED_URL = 8,
    TPL_VAR_REQUESTED_FILE = 9,
    TPL_VAR_REQUEST_METHOD = 10,
    TPL_VAR_RESPONSE_STATUS = 11,
    TPL_VAR_CLIENT_IP = 12,
    TPL_VAR_CLIENT_HOST = 13,
    TPL_VAR_DETERMINED_CLIENT_ADDRESS = 14,
    TPL_VAR_SERVER_IP = 15,
    TPL_VAR_SERVER_HOST = 16,
    TPL_VAR_DETERMINED_SERVER_ADDRESS = 17,
    TPL_VAR_DATA_DIRECTION = 18,
    TPL_VAR_QUARANTINE_FILE = 19,
    TPL_VAR_ERROR_REASON = 20,
    TPL_VAR_ERROR_CODE = 21,
    TPL_VAR_ERROR_DESC = 22,
    TPL_VAR_ALERT = 23,
    TPL_VAR_ALERT_NAME = 24,
    TPL_VAR_ALERT_TYPE = 25,
    TPL_VAR_ALERT_DESC = 26,
    TPL_VAR_BLOCKED_REASON = 27,
    TPL_VAR_PROGRESS_URL = 28,
    TPL_VAR_PROGRESS_LINK_TEXT = 29,
    TPL_VAR_PROGRESS_SAVEAS_FILENAME = 30,
    TPL_VAR_REFRESH_URL = 31,
    TPL_VAR_REFRESH_LINK_TEXT = 32,
    TPL_VAR_PROGRESS_STATUS = 33,
    TPL_VAR_DATA_SIZE = 34,
    TPL_VAR_DATA_RECEIVED = 35,
    TPL_VAR_DATA_PERCENT_RECEIVED = 36,
    TPL_VAR_DOWNLOAD_RATE = 37,
    TPL_VAR_MATCHED_CATEGORIES = 38,
    TPL_VAR_MATCHED_CATEGORIES_LI = 39
};

/* Expansion modes: how values are put into the text. */
enum {
    TPL_TEXT = 0, /* mails: values not escaped, but cleaned as log lines are (msg_clean_text) */
    TPL_HTML = 1  /* pages: values HTML-escaped, except rows marked markup */
};

/* The byte count of a template file that is used; the rest of a larger file is not. */
#define TPL_FILE_MAX 1048576

/* Catalogue messages of this module. */
enum {
    TPL_MSG_DEFAULT_USED = 10022,   /* use default template (type {1}) */
    TPL_MSG_NO_MEMORY = 10080,      /* failed to allocate memory for template {1} ({2} "{3}") */
    TPL_MSG_TOO_LARGE = 10193,      /* template file {1} is too large */
    TPL_MSG_CLOSE_FAILED = 10206,   /* failed to close template file {1} ({2} "{3}") */
    TPL_MSG_FILE_SIZE = 10300,      /* size of template file {1}: {2} bytes */
    TPL_MSG_READ_FAILED = 10345,    /* failed to read template file {1} ({2} "{3}") */
    TPL_MSG_SIZE_FAILED = 10386,    /* failed to get size of template file {1} ({2} "{3}") */
    TPL_MSG_VARIABLE = 10387,       /* template variable {1} replaced by "{2}" */
    TPL_MSG_NO_DEFAULT = 10810,     /* no default template available (type {1}) */
    TPL_MSG_OPEN_FAILED = 10811,    /* could not open template file {1} ({2} "{3}") */
    TPL_MSG_NO_DIRECTORY = 10824    /* no template directory specified */
};

/* One variable of a table. A table is an array of rows ended by a row whose name is
 * NULL. */
typedef struct TemplateVar {
    int id;            /* TPL_VAR_* */
    const char *name;  /* matched without regard to case */
    const char *fixed; /* when set, the value (borrowed); set in the caller's own copy */
    int markup;        /* 1: the value is HTML already and goes into pages unescaped */
} TemplateVar;

/* Gives the value of table[row] as a new heap text (freed by the engine), or NULL for
 * none. context is the caller's (for the providers below: a TemplateFacts). */
typedef char *(*TemplateProvider)(const TemplateVar *table, int row, void *context);

/* The variable tables of the HTTP proxy's pages and mails, in their row order. */
extern const TemplateVar tpl_vars_error[];    /* error page */
extern const TemplateVar tpl_vars_blocked[];  /* blocked page and blocked mail */
extern const TemplateVar tpl_vars_alert[];    /* alert page and alert mail */
extern const TemplateVar tpl_vars_category[]; /* category-blocked page */

/* ---- tables ---- */

/* The name of variable id ("PRODUCT_NAME"), NULL for an unknown id. */
const char *tpl_var_name(int id);

/* Index of the first row of table with that id; -1 for a NULL or empty table or an
 * id that is not in it. */
int tpl_var_index(const TemplateVar *table, int id);

/* A heap copy of table with its end row (free with free()); NULL when out of memory
 * or for NULL. */
TemplateVar *tpl_table_copy(const TemplateVar *table);

/* Sets the fixed text of the row with id in a copied table (text is borrowed and must
 * outlive the expansion). 0, or -1 when the id is not in the table. */
int tpl_table_set(TemplateVar *table, int id, const char *text);

/* ---- templates ---- */

/* TPL_HTML for the page templates (18 to 26), TPL_TEXT for the mails and unknown ids. */
int tpl_mode(int template_id);

/* The file name of a template id, NULL for an unknown id. */
const char *tpl_file_name(int template_id);

/* The built-in default of a template id (static), NULL when it has none. */
const char *tpl_builtin(int template_id);

/* A new heap text of the file name inside TemplateDir, at most TPL_FILE_MAX bytes of
 * it; "" for an empty file. NULL, after a message, without TemplateDir or when the file
 * cannot be opened, is no regular file, or cannot be read. Blocks on file I/O. */
char *tpl_load_file(const char *name);

/* A new heap text of template id: its file, else its built-in default; NULL for the
 * progress templates without a readable file and for unknown ids. */
char *tpl_get(int template_id);

/* Expands "%NAME%" variables of tpl from table: "%%" gives "%"; a name found in the
 * table (first match, any case) is replaced by its fixed text, else the provider's
 * value (provider may be NULL), else "N/A"; with TPL_HTML every value except those of
 * markup rows is HTML-escaped, and with TPL_TEXT a value is cleaned by msg_clean_text
 * (a CR or LF written as a blank, control characters and bytes foreign to the output's
 * character set as "\xHH"). A name not in the table keeps its "%" and the scan goes
 * on right after it; a "%" without a closing one stays. Returns a new heap text, or
 * NULL for a NULL template or table or when out of memory. */
char *tpl_expand(const char *tpl, const TemplateVar *table, TemplateProvider provider,
                 void *context, int mode);

/* ---- what the providers know about a request ---- */

/* Every text is owned (heap, freed by tpl_facts_clear) and may be NULL. Zero it
 * before filling; then set response_status to -1 unless there is one. */
typedef struct TemplateFacts {
    int versions_ok;       /* 0: the scanner's versions are unknown: the common variables
                            * (ids 0 to 19) all have no value */
    int engine[4];         /* scan engine version */
    int signatures[4];     /* signature file version */
    char *requested_url;   /* the request-target as received, without a password */
    char *requested_file;  /* the file name of the request's URL */
    char *method;          /* the request method */
    int response_status;   /* the response's status code, -1 for none */
    char *client_ip;       /* the client's address "a.b.c.d" */
    char *forwarded_for;   /* the request's X-Forwarded-For value */
    char *server_ip;       /* the origin's address, NULL when unknown */
    char *requested_host;  /* the host of the request's URL */
    int via_parent;        /* 1: requests go through the parent proxy */
    char *quarantine_file; /* name of the quarantine copy, without directory */
    int status;            /* the session's status code (error page), 0 = none */
    char *status_text;     /* the session's error text */
    char *alert;           /* the first alert line of the scan result */
} TemplateFacts;

/* Frees the texts of facts and zeroes it (response_status becomes -1). NULL is
 * ignored. */
void tpl_facts_clear(TemplateFacts *facts);

/* ---- providers (context: a TemplateFacts) ---- */

/* Ids 0 to 19: product, versions, copyright, the machine's host and domain name (read
 * at each call), request, client, server and quarantine values. NULL for other ids
 * and for every id while versions_ok is 0. */
char *tpl_common_var(const TemplateVar *table, int row, void *context);

/* Error page: ids 0 to 11 as tpl_common_var, 20 ERROR_REASON, 21 ERROR_CODE,
 * 22 ERROR_DESC. */
char *tpl_http_var(const TemplateVar *table, int row, void *context);

/* Alert page and mail: ids 0 to 19 as tpl_common_var, 23 to 26 from the first alert
 * line. */
char *tpl_mail_var(const TemplateVar *table, int row, void *context);

/* Blocked page, blocked mail, category page: ids 0 to 19 alone. */
char *tpl_common_only_var(const TemplateVar *table, int row, void *context);

#endif
