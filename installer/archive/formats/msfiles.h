/* Two Microsoft single-purpose containers: MSCOMPRESS files in the SZDD form (type 17) and
 * TNEF attachment streams (type 16). */
#ifndef INSTALLER_ARCHIVE_FORMATS_MSFILES_H
#define INSTALLER_ARCHIVE_FORMATS_MSFILES_H

#include "installer/archive/archive_internal.h"

extern const ArchiveFormat kSzddFormat;
extern const ArchiveFormat kTnefFormat;

#endif
