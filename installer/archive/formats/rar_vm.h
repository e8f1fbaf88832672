/* The RAR 2.9 filter machine: a memory of 0x40000 bytes, eight registers and an interpreter
 * with an instruction budget, plus native forms of the seven standard filters, which are
 * recognised by the length and CRC-32 of their code. */
#ifndef INSTALLER_ARCHIVE_FORMATS_RAR_VM_H
#define INSTALLER_ARCHIVE_FORMATS_RAR_VM_H

#include <stddef.h>
#include <stdint.h>

#include "installer/archive/fio.h"

const uint32_t RARVM_MEMSIZE = 0x40000;
const uint32_t RARVM_MEMMASK = RARVM_MEMSIZE - 1;
const uint32_t RARVM_GLOBALADDR = 0x3C000;
const uint32_t RARVM_GLOBALSIZE = 0x2000;
const uint32_t RARVM_FIXEDGLOBALSIZE = 0x40;
const uint32_t RARVM_BUDGET = 25000000;
/* Standard filters, numbered as the stream's programs are classified. */
enum RarStdFilter {
    RARF_NONE = 0,
    RARF_E8 = 1,
    RARF_E8E9 = 2,
    RARF_ITANIUM = 3,
    RARF_RGB = 4,
    RARF_AUDIO = 5,
    RARF_DELTA = 6,
    RARF_UPCASE = 7
};

/* Bit reader over a byte buffer, most significant bit first; bits beyond the end read as 0. */
struct RarVmBitInput {
    const uint8_t *buf;
    uint32_t size;
    uint32_t addr; /* byte position */
    uint32_t bit;  /* 0 to 7 */
};
void rarVmBitInit(RarVmBitInput *in, const uint8_t *buf, uint32_t size);
/* The next 16 bits without consuming them. */
uint32_t rarVmGetBits(const RarVmBitInput *in);
void rarVmAddBits(RarVmBitInput *in, uint32_t bits);
/* The machine's variable-length number (2 selector bits, then 4, 8, 16 or 32 bits). */
uint32_t rarVmReadNumber(RarVmBitInput *in);

/* A prepared program, owned by its filter list; rarVmFreeProgram releases it. The code is
 * kept as bytes and decoded into the machine's instruction buffer for each run, so a program
 * holds no more memory than its code. */
struct RarVmProgram {
    uint8_t *code;      /* the code bytes after the XOR byte */
    uint32_t codeLen;
    uint32_t codeStart; /* bit position of the first instruction (after any static data) */
    int stdFilter;      /* RarStdFilter; not RARF_NONE: runs natively */
    int disabled;       /* a bad XOR byte or an exhausted budget: runs change nothing */
    uint8_t *staticData;
    uint32_t staticSize;
};

struct RarVmInstr;

/* The machine: its memory is addressed directly by the filter scheduler. */
struct RarVm {
    uint8_t *mem;          /* RARVM_MEMSIZE + 4 bytes, zeroed at creation */
    uint32_t r[8];
    uint32_t flags;
    uint32_t lastBudgetLeft; /* instructions left after the last interpreted run */
    RarVmInstr *instr;     /* decoding buffer of the interpreter */
    uint32_t instrCap;
    const ArchiveFileOps *fops;
};

/* CRC-32 (IEEE 802.3, reflected) of n bytes, continuing from crc (start with 0). */
uint32_t rarVmCrc32(uint32_t crc, const uint8_t *data, size_t n);

/* A machine with zeroed memory, or null when allocation failed; rarVmFree releases it. */
RarVm *rarVmCreate(const ArchiveFileOps *fops);
void rarVmFree(RarVm *vm);

/* Prepares code (len bytes) into out (overwritten, not freed first): a bad XOR byte gives a
 * program that changes nothing, a standard filter's code a native one, anything else an
 * interpreted program with its static data split off. Returns 1, or 0 on exhausted memory
 * (out left empty). */
int rarVmPrepare(const uint8_t *code, uint32_t len, RarVmProgram *out,
                 const ArchiveFileOps *fops);
/* Frees what the program holds and zeroes it; safe on a zeroed program. */
void rarVmFreeProgram(RarVmProgram *prog, const ArchiveFileOps *fops);

/* Runs prg once. The caller has placed the block at address 0 and built the global area at
 * RARVM_GLOBALADDR (fixed part, global data, static data). R0-R6 come from initR,
 * R7 = 0x40000, flags 0. Standard filters run natively on the block (length R4, file
 * position R6) and set the output words at 0x1C and 0x20 of the global area; other programs
 * run in the interpreter with the budget of RARVM_BUDGET instructions, and a run that
 * exhausts it disables prg for good. The caller reads 0x1C, 0x20 and 0x30 afterwards. */
void rarVmExecute(RarVm *vm, RarVmProgram *prg, const uint32_t initR[7]);

#endif
