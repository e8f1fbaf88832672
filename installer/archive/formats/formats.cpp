/* Registers the built-in format readers and their detection tests with the archive frame
 * when the library is loaded, before any caller can open an archive. */
#include "installer/archive/archive_internal.h"
#include "installer/archive/formats/ace.h"
#include "installer/archive/formats/arj.h"
#include "installer/archive/formats/bz2.h"
#include "installer/archive/formats/cab.h"
#include "installer/archive/formats/chm.h"
#include "installer/archive/formats/cpio.h"
#include "installer/archive/formats/gz.h"
#include "installer/archive/formats/lzh.h"
#include "installer/archive/formats/mailbox.h"
#include "installer/archive/formats/mime.h"
#include "installer/archive/formats/msfiles.h"
#include "installer/archive/formats/pst.h"
#include "installer/archive/formats/rar.h"
#include "installer/archive/formats/tar.h"
#include "installer/archive/formats/zoo.h"
#include "installer/archive/formats/textenc.h"
#include "installer/archive/formats/zip.h"

namespace {

// Hands the archive frame two kinds of things from one constructor: format descriptors, each keyed
// by an archive type, and probe functions stored in the structure that archive_probes() returns.
// Only addresses are passed, so no file is opened and no archive data is read at this point. One
// descriptor may serve several types. The single object at the end exists so that its construction
// makes these calls.
struct FormatRegistrar {
    FormatRegistrar()
    {
        archive_register_format(ATYPE_GZ, &kGzFormat);
        archive_register_format(ATYPE_TAR, &kTarFormat);
        archive_register_format(ATYPE_BZ2, &kBz2Format);
        archive_register_format(ATYPE_CPIO, &kCpioFormat);
        archive_register_format(ATYPE_RPM, &kRpmFormat);
        // Each probe has its own field, so the probe assignments do not depend on one another's
        // order.
        archive_probes()->cpioOldHeader = cpioOldHeaderCheck;
        archive_register_format(ATYPE_UUE, &kUueFormat);
        archive_register_format(ATYPE_BASE64, &kBase64Format);
        archive_register_format(ATYPE_BINHEX, &kBinHexFormat);
        archive_register_format(ATYPE_MACBINARY, &kMacBinaryFormat);
        archive_probes()->base64Shape = base64LooksLikeBlock;
        archive_register_format(ATYPE_MIME, &kMimeFormat);
        archive_probes()->mailHeader = mimeLooksLikeMessageAt;
        // Three mailbox types share one descriptor, so a change to kMboxFormat reaches all three;
        // ATYPE_MBOX_PEGASUS has its own.
        archive_register_format(ATYPE_MBOX_BSD, &kMboxFormat);
        archive_register_format(ATYPE_MBOX_MOZILLA, &kMboxFormat);
        archive_register_format(ATYPE_MBOX_EUDORA, &kMboxFormat);
        archive_register_format(ATYPE_MBOX_PEGASUS, &kPegasusFormat);
        archive_register_format(ATYPE_SQUID, &kSquidFormat);
        archive_register_format(ATYPE_PGP, &kPgpFormat);
        archive_probes()->mailbox = mboxLooksLikeMailbox;
        archive_register_format(ATYPE_MSCOMPRESS, &kSzddFormat);
        archive_register_format(ATYPE_TNEF, &kTnefFormat);
        archive_probes()->tarHeader = tarHeaderCheck;
        archive_register_format(ATYPE_ZIP, &kZipFormat);
        // An _SFX type gets the same descriptor as its plain type, here and for ARJ, ACE, CAB, LZH
        // and RAR.
        archive_register_format(ATYPE_ZIP_SFX, &kZipFormat);
        archive_register_format(ATYPE_ARJ, &kArjFormat);
        archive_register_format(ATYPE_ARJ_SFX, &kArjFormat);
        archive_register_format(ATYPE_ACE, &kAceFormat);
        archive_register_format(ATYPE_ACE_SFX, &kAceFormat);
        archive_register_format(ATYPE_PST, &kPstFormat);
        archive_probes()->zipEndRecord = zipEndRecordProbe;
        archive_probes()->zipSplitLastPart = zipSplitLastPartProbe;
        archive_register_format(ATYPE_CAB, &kCabFormat);
        archive_register_format(ATYPE_CAB_SFX, &kCabFormat);
        archive_probes()->cabinet = cabProbe;
        archive_register_format(ATYPE_CHM, &kChmFormat);
        archive_register_format(ATYPE_LZH, &kLzhFormat);
        archive_register_format(ATYPE_LZH_SFX, &kLzhFormat);
        archive_register_format(ATYPE_ZOO, &kZooFormat);
        archive_register_format(ATYPE_RAR, &kRarFormat);
        archive_register_format(ATYPE_RAR_SFX, &kRarFormat);
        archive_probes()->rarSignature = rarSignatureProbe;
    }
};

// Nothing refers to this object by name; its constructor is its whole purpose. It runs during
// dynamic initialization, whose order between source files is not fixed by the language, so the
// functions it calls must work before their own file's dynamic initializers have run.
const FormatRegistrar g_registrar;

} // namespace
