/* PPMd variant H as the RAR 2.9 method uses it: the range decoder, the context model with
 * its SEE and binary contexts, and the sub-allocator (at most 25 MB) the model lives in. */
#ifndef INSTALLER_ARCHIVE_FORMATS_RAR_PPMD_H
#define INSTALLER_ARCHIVE_FORMATS_RAR_PPMD_H

#include <stddef.h>
#include <stdint.h>

#include "installer/archive/fio.h"

/* The next packed byte (0 to 255), or -1 once the input is used up (read as 0 bytes; the
 * symbol being decoded is finished and rarPpmdDecodeChar then reports the end). */
typedef int (*RarPpmdGetByte)(void *ctx);

struct RarPpmd;

/* A decoder without a model, allocated through fops (kept for the model's memory too);
 * null when allocation failed. rarPpmdFree releases it with its model; null is ignored. */
RarPpmd *rarPpmdNew(const ArchiveFileOps *fops);
void rarPpmdFree(RarPpmd *p);

/* Starts a PPMd block: reads the flags byte (model order in the low 5 bits, 0x20 reset with
 * the memory size in MB minus 1 following, limited to 25 MB, 0x40 a new escape character
 * following), then starts the range decoder on the next 4 bytes. *escChar is updated when
 * the block names one. Returns 1 when ready, 0 when refused: no model from an earlier block,
 * order 1 (the model is freed), or the memory could not be had. */
int rarPpmdInit(RarPpmd *p, RarPpmdGetByte get, void *ctx, int *escChar);

/* The next byte (0 to 255); -1 when the model is damaged (a context outside the
 * sub-allocator's memory; the caller may then call rarPpmdCleanUp), -2 when the byte source
 * has reported the end of the input. */
int rarPpmdDecodeChar(RarPpmd *p);

/* After a damaged model: a fresh model of 1 MB and order 2. */
void rarPpmdCleanUp(RarPpmd *p);

/* Drops the model (the next block must reset it). */
void rarPpmdReset(RarPpmd *p);

/* Bytes the sub-allocator holds now (0 without a model). */
size_t rarPpmdMemorySize(const RarPpmd *p);

#endif
