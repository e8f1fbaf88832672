/* The program's own command-line parser: short option clusters and exact long options. */
#ifndef DAEMON_CMDLINE_H
#define DAEMON_CMDLINE_H

/* One long option: name (an empty name ends the table), argument kind, flag and value.
 * A row with a flag stores value there and makes the parser return 0; a row without
 * one makes it return value. */
typedef struct CmdlineOption {
    const char *name;
    int has_arg; /* CMDLINE_NO_ARG, CMDLINE_REQUIRED_ARG or CMDLINE_OPTIONAL_ARG */
    int *flag;
    int val;
} CmdlineOption;

enum { CMDLINE_NO_ARG = 0, CMDLINE_REQUIRED_ARG = 1, CMDLINE_OPTIONAL_ARG = 2 };

/* Catalogue messages of the parser (printed on standard error). */
enum {
    CMDLINE_MSG_NO_ARG_ALLOWED = 11054, /* "Option '--{1}' doesn't allow an argument" */
    CMDLINE_MSG_LONG_NEEDS_ARG = 11055, /* "Option '--{1}' requires an argument" */
    CMDLINE_MSG_LONG_UNKNOWN = 11056,   /* "Unrecognized option '--{1}'" */
    CMDLINE_MSG_SHORT_NEEDS_ARG = 11057,/* "Option '-{1}' requires an argument" */
    CMDLINE_MSG_SHORT_UNKNOWN = 11058,  /* "Unrecognized option '-{1}'" */
    CMDLINE_MSG_NOT_AN_OPTION = 11059   /* "Given argument '{1}' is not an option" */
};

/* The daemon's short options: C takes an argument; d and D take one that may be
 * missing at the end of the command line without a message. */
#define CMDLINE_SHORT_OPTIONS ":VC:Nd:?D:?"

/* Flags set by the long-option table. */
extern int opt_status;
extern int opt_dump_config;
extern int opt_filter_version;

/* Index of "help" in cmdline_long_options. */
#define CMDLINE_HELP_INDEX 3

/* "filter-version", "dump-config", "status" (flags), "help" (0) and "version" ('V'). */
extern const CmdlineOption cmdline_long_options[];

/* Parser state: the index of the current argument, the current option's argument and
 * the option character whose argument is missing. */
extern int cmdline_optind;
extern char *cmdline_optarg;
extern int cmdline_optopt;

/* Returns the next option: its character; 0 for a long option that stored its flag
 * or has value 0 (*longindex then holds its row, else -1); ':' for a missing
 * argument (cmdline_optopt holds the option); '?' for an error (its message already
 * printed); -1 at the end ("--" ends the options). Exact names, no abbreviations, no
 * reordering. After -1 or a stray argument the next call starts over at argv[1]. */
int cmdline_getopt(int argc, char *const argv[], const char *shortopts,
                   const CmdlineOption *longopts, int *longindex);

/* Makes the next cmdline_getopt call start over at argv[1] and clears the flags of
 * the long-option table. */
void cmdline_reset(void);

#endif
