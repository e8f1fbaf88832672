/* Quantum data blocks: not decoded yet; folders using it are refused as an unsupported method. */
#include "installer/archive/formats/cab_decoders.h"

struct QuantumState {
    unsigned windowBits;
};

int quantumCreate(QuantumState **out, unsigned, const ArchiveFileOps *)
{
    *out = nullptr;
    return AERR_VERSION;
}

void quantumDestroy(QuantumState *, const ArchiveFileOps *) {}

int quantumReset(QuantumState *, unsigned) { return AERR_VERSION; }

int quantumDecodeBlock(QuantumState *, const unsigned char *, uint32_t, unsigned char *,
                       uint32_t)
{
    return AERR_BAD_DATA;
}
