/* Mail stores as archives of messages: mbox folders (types 1000-1002), Pegasus folders
 * (1004) and Squid cache objects (1003); and PGP clear-signed texts (28). */
#ifndef INSTALLER_ARCHIVE_FORMATS_MAILBOX_H
#define INSTALLER_ARCHIVE_FORMATS_MAILBOX_H

#include <stddef.h>

#include "installer/archive/archive_internal.h"

/* 1 when line (a buffer of length bytes) has the form of an mbox separator line. */
int mboxFromLine(const char *line, size_t length);
/* The detection probe: the first line of head is a separator line. */
int mboxLooksLikeMailbox(const unsigned char *head, uint32_t length);

extern const ArchiveFormat kMboxFormat;
extern const ArchiveFormat kPegasusFormat;
extern const ArchiveFormat kPgpFormat;
extern const ArchiveFormat kSquidFormat;

#endif
