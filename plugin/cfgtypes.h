/* The daemon's value types of the options the writer puts into the daemon's file: each value
 * is checked with the configuration library's own types before any file is touched, so the
 * writer never reports success for a file the daemon refuses to read. */
#ifndef PLUGIN_CFGTYPES_H
#define PLUGIN_CFGTYPES_H

#include <cstddef>
#include <string>

/* One option of the daemon's file: its name, the configuration library's type name and, with
 * hasRange, the bounds the daemon registers for it. */
struct CfgDaemonOption {
    const char *name;
    const char *type;
    bool hasRange;
    int min, max;
};

/* Every option the writer may put into the daemon's file, and those the plug-in only reads
 * back from it (GuiHostname, GuiRandFile); count receives their number. */
const CfgDaemonOption *cfgDaemonOptions(size_t &count);

/* The text to write after "key " so that the daemon and the plug-in's own reader of the file
 * read value back unchanged: value itself when it reads so (and does not begin with "=",
 * which readers of the "key = value" form take for a separator), else (text
 * types) a quoted and escaped form.
 * False when the daemon's type refuses every form, when the key is not one of
 * cfgDaemonOptions (names compare without case), or when the line would be longer than the
 * daemon reads. Never throws; serialised internally (the configuration library takes no
 * lock). */
bool cfgDaemonText(const std::string &key, const std::string &value, std::string &text);

/* What the daemon reads for the option key from text, the rest of its line in the daemon's
 * file: a quoted or escaped text option comes back as the value the writer was given. Text
 * of other options, of unknown keys and text the daemon would refuse come back unchanged.
 * Never throws; serialised with cfgDaemonText. */
std::string cfgDaemonRead(const std::string &key, const std::string &text);

/* The daemon's built-in value of an option that the writer's checks between options need
 * when the file does not set it (TrickleDataSize, ReserveDataSize); null for other keys. A
 * unit test holds these against the daemon's own table. */
const char *cfgDaemonDefault(const std::string &key);

/* The number the daemon reads for a Bool (0 or 1) or Size (bytes) option from text, the rest
 * of its line in the daemon's file. False for other keys and for text the daemon refuses.
 * Never throws; serialised with cfgDaemonText. */
bool cfgDaemonNumber(const std::string &key, const std::string &text, unsigned long long &number);

#endif
