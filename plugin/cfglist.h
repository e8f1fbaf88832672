/* The table from console parameters to product options: which option a console parameter
 * becomes, in which product file, under which checkbox and with which value conversion. */
#ifndef PLUGIN_CFGLIST_H
#define PLUGIN_CFGLIST_H

#include <string>

#include "plugin/ep_interface.h"

/* valueType: how the value becomes product lines (addParam2Vector). target: 0 the daemon's
 * file, 1 the updater's, 2 the scanning service's, 3 the daemon's and then the scanning
 * service's. */
struct cfgListElement {
    std::string consoleKey; /* lower case; empty in the terminator row */
    std::string productKey; /* written exactly as it stands */
    std::string masterKey;  /* checkbox of the same section that must be on; "" for none */
    int valueType;
    int target;
};

#define CFG_TARGET_DAEMON 0
#define CFG_TARGET_UPDATER 1
#define CFG_TARGET_SCANNER 2
#define CFG_TARGET_DAEMON_AND_SCANNER 3

/* 92 rows and the terminator; filled when the library is loaded and never written after,
 * so any thread reads it without a lock. */
#define CFG_LIST_ROWS 93
extern "C" {
EP_EXPORT extern const cfgListElement cfgList[CFG_LIST_ROWS];
}

/* The row of a console parameter name: the name lower-cased, compared with each consoleKey
 * in table order up to the terminator. Null when no row matches. */
const cfgListElement *cfgFind(const std::string &consoleName);

#endif
