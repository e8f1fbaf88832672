/* Shared ownership of the process catalogue between the catalogue and logging modules. */
#ifndef DAEMON_CORE_MSGCAT_PRIVATE_H
#define DAEMON_CORE_MSGCAT_PRIVATE_H

#include <memory>

#include "support/ksmres.h"

/* One loaded catalogue; closed when the last holder lets go of it. A logger holds the
 * catalogue it was opened with, so closing or reloading the catalogue never frees one
 * that a logger still formats with. */
struct MsgCatalogueRef {
    ksmres_catalogue *cat = nullptr;
    MsgCatalogueRef() = default;
    MsgCatalogueRef(const MsgCatalogueRef &) = delete;
    MsgCatalogueRef &operator=(const MsgCatalogueRef &) = delete;
    ~MsgCatalogueRef();
};

/* The current catalogue, or an empty pointer when none is loaded. */
std::shared_ptr<const MsgCatalogueRef> msgcat_current();

#endif
