/* The program's own command-line parser: short option clusters and exact long options. */
#include "daemon/cmdline.h"

#include <stdio.h>
#include <string.h>

#include "daemon/core/msgcat.h"

// Walks argv one option per call and keeps its place in file-level variables, so only one command
// line can be parsed at a time. cmdline_getopt takes the next argument, passes a long option to
// parse_long, and works through a short cluster character by character over several calls. Results
// come back as the return value, with cmdline_optarg and cmdline_optopt beside it, while rows with
// a flag write to the opt_ variables. cmdline_reset has to run before a second parse that should
// not see the flags of the first.
int opt_status = 0;
int opt_dump_config = 0;
int opt_filter_version = 0;

// Row order matters, as CMDLINE_HELP_INDEX is a position in this table. "help" has no flag and
// value 0, so it returns 0 like the flag rows and only *longindex tells it apart.
const CmdlineOption cmdline_long_options[] = {
    {"filter-version", CMDLINE_NO_ARG, &opt_filter_version, 1},
    {"dump-config", CMDLINE_NO_ARG, &opt_dump_config, 1},
    {"status", CMDLINE_NO_ARG, &opt_status, 1},
    {"help", CMDLINE_NO_ARG, nullptr, 0},
    {"version", CMDLINE_NO_ARG, nullptr, 'V'},
    {"", 0, nullptr, 0},
};

int cmdline_optind = -1;
char *cmdline_optarg = nullptr;
int cmdline_optopt = 0;

/* Position inside a cluster of short options ("-Nd3"); NULL when none is pending. */
static const char *s_cluster = nullptr;
// Nonzero makes the next cmdline_getopt call begin again at argv[1].
static int s_restart = 1;

void cmdline_reset(void)
{
    s_restart = 1;
    s_cluster = nullptr;
    cmdline_optind = -1;
    cmdline_optarg = nullptr;
    cmdline_optopt = 0;
    opt_status = 0;
    opt_dump_config = 0;
    opt_filter_version = 0;
}

/* The option character's entry in shortopts, or NULL; ':' is a marker there, never an
 * option. A '?' is found among the markers, so "-?" comes back as '?', which callers
 * treat as a request for the usage text. */
static const char *short_entry(const char *shortopts, int c)
{
    // strchr also finds the terminating NUL, so '\0' has to be refused here.
    if (c == ':' || c == '\0')
        return nullptr;
    return strchr(shortopts, c);
}

static int parse_long(int argc, char *const argv[], const CmdlineOption *longopts,
                      int *longindex)
{
    char *text = argv[cmdline_optind] + 2;
    const char *eq = strchr(text, '=');
    // The name ends at '=' if there is one: for "--status=1" len is 6.
    size_t len = eq != nullptr ? static_cast<size_t>(eq - text) : strlen(text);
    const CmdlineOption *row = nullptr;
    int index = 0;
    for (const CmdlineOption *o = longopts; o != nullptr && o->name != nullptr && *o->name;
         ++o, ++index) {
        // Equal lengths are required, so "dump" does not match "dump-config".
        if (strlen(o->name) == len && strncmp(o->name, text, len) == 0) {
            row = o;
            break;
        }
    }
    if (row == nullptr) {
        msg_print(stderr, CMDLINE_MSG_LONG_UNKNOWN, 1, KSMRES_STRING, text);
        return '?';
    }
    if (row->has_arg == CMDLINE_NO_ARG && eq != nullptr) {
        msg_print(stderr, CMDLINE_MSG_NO_ARG_ALLOWED, 1, KSMRES_STRING, row->name);
        return '?';
    }
    if (row->has_arg != CMDLINE_NO_ARG) {
        // An attached value wins, and "--name=" gives an empty text, not NULL. Otherwise a
        // required argument takes the next word even if it starts with '-', while an optional one
        // leaves such a word to be parsed as an option.
        if (eq != nullptr) {
            cmdline_optarg = const_cast<char *>(eq + 1);
        } else if (cmdline_optind + 1 < argc &&
                   (row->has_arg == CMDLINE_REQUIRED_ARG || argv[cmdline_optind + 1][0] != '-')) {
            cmdline_optarg = argv[++cmdline_optind];
        } else if (row->has_arg == CMDLINE_REQUIRED_ARG) {
            msg_print(stderr, CMDLINE_MSG_LONG_NEEDS_ARG, 1, KSMRES_STRING, row->name);
            return ':';
        }
    }
    // Set only on success, so after an error *longindex is still the -1 stored by cmdline_getopt.
    if (longindex != nullptr)
        *longindex = index;
    if (row->flag != nullptr) {
        *row->flag = row->val;
        return 0;
    }
    return row->val;
}

int cmdline_getopt(int argc, char *const argv[], const char *shortopts,
                   const CmdlineOption *longopts, int *longindex)
{
    if (longindex != nullptr)
        *longindex = -1;
    // Cleared on each call so that an option without an argument does not show the previous one's.
    cmdline_optarg = nullptr;
    if (s_restart) {
        s_restart = 0;
        cmdline_optind = 0;
        s_cluster = nullptr;
    }
    // The last character of a cluster leaves the pointer at its NUL; dropping it here moves on to
    // the next argument.
    if (s_cluster != nullptr && *s_cluster == '\0')
        s_cluster = nullptr;
    if (s_cluster == nullptr) {
        if (cmdline_optind + 1 >= argc) {
            cmdline_optind = argc;
            s_restart = 1;
            return -1;
        }
        char *arg = argv[++cmdline_optind];
        // A lone "-" counts as a stray argument too.
        if (arg[0] != '-' || arg[1] == '\0') {
            msg_print(stderr, CMDLINE_MSG_NOT_AN_OPTION, 1, KSMRES_STRING, arg);
            s_restart = 1;
            return '?';
        }
        if (strcmp(arg, "--") == 0) {
            ++cmdline_optind;
            return -1;
        }
        if (arg[1] == '-')
            return parse_long(argc, argv, longopts, longindex);
        s_cluster = arg + 1;
    }

    // The cast keeps bytes above 127 from becoming negative codes.
    int c = static_cast<unsigned char>(*s_cluster++);
    const char *entry = short_entry(shortopts, c);
    if (entry == nullptr) {
        msg_print(stderr, CMDLINE_MSG_SHORT_UNKNOWN, 1, KSMRES_CHAR, c);
        return '?';
    }
    // The rest of the cluster is the argument if there is any: "-Nd3" gives 'N', then 'd' with
    // "3". Otherwise the next word is taken, even one starting with '-'.
    if (entry[1] == ':') {
        if (*s_cluster != '\0') {
            cmdline_optarg = const_cast<char *>(s_cluster);
        } else if (cmdline_optind + 1 < argc) {
            cmdline_optarg = argv[++cmdline_optind];
        } else {
            cmdline_optopt = c;
            s_cluster = nullptr;
            // A '?' after the colon in shortopts, as in "d:?", silences the message; ':' is
            // returned either way.
            if (entry[2] != '?')
                msg_print(stderr, CMDLINE_MSG_SHORT_NEEDS_ARG, 1, KSMRES_CHAR, c);
            return ':';
        }
        // The argument used up the rest of the cluster, so its characters must not be read as
        // options.
        s_cluster = nullptr;
    }
    return c;
}
