/* The daemon foundation's contracts for the rest of the daemon: one include for all of them. */
#ifndef DAEMON_CORE_CORE_H
#define DAEMON_CORE_CORE_H

#include "daemon/core/allow_lists.h"
#include "daemon/core/body_store.h"
#include "daemon/core/config.h"
#include "daemon/core/http_exchange.h"
#include "daemon/core/http_message.h"
#include "daemon/core/http_syntax.h"
#include "daemon/core/log.h"
#include "daemon/core/msgcat.h"
#include "daemon/core/mutex.h"
#include "daemon/core/policy_view.h"
#include "daemon/core/ptrlist.h"
#include "daemon/core/rangelist.h"
#include "daemon/core/ring.h"
#include "daemon/core/snmp_notify.h"
#include "daemon/core/url.h"
#include "daemon/core/util.h"
#include "daemon/core/workdir.h"

#endif
