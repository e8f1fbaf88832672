/* The two early 8 KB LZH methods: "-lh2-" with adaptive Huffman codes for literals, lengths
 * and positions, and "-lh3-" with static Huffman tables sent per block. */
#ifndef INSTALLER_ARCHIVE_FORMATS_LZH_LEGACY_H
#define INSTALLER_ARCHIVE_FORMATS_LZH_LEGACY_H

#include <stdint.h>

#include "installer/archive/formats/lh_block.h"

/* Each decodes a stream until `count` bytes were produced. Returns 0 then, AERR_BAD_TABLE for
 * a damaged table or input that ran out, AERR_MEMORY, or the sink's error. */
int lhDecodeAdaptive8k(LhBits *bits, uint64_t count, LhSink sink, const ArchiveFileOps *fops);
int lhDecodeStatic8k(LhBits *bits, uint64_t count, LhSink sink, const ArchiveFileOps *fops);

#endif
