/* Fuzz target: the RAR filter machine. The input's head picks an interpreted program or a
 * standard filter and the registers; then come the program's code and the block. Each
 * input runs twice, as a filter used again does. */
#include <stdint.h>
#include <string.h>

#include "installer/archive/formats/rar_vm.h"

static uint32_t word(const uint8_t *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* mode, R0, R1, R4, R6, code length */
    const size_t head = 1 + 4 * 4 + 2;
    if (size < head)
        return 0;
    int mode = data[0];
    uint32_t r0 = word(data + 1), r1 = word(data + 5), r4 = word(data + 9), r6 = word(data + 13);
    size_t codeLen = data[17] | (data[18] << 8);
    if (codeLen > size - head)
        codeLen = size - head;
    const uint8_t *code = data + head;
    const uint8_t *block = code + codeLen;
    size_t blockLen = size - head - codeLen;
    if (blockLen > RARVM_MEMSIZE)
        blockLen = RARVM_MEMSIZE;

    RarVm *vm = rarVmCreate(&kspack_default_fops);
    if (!vm)
        return 0;
    RarVmProgram prg;
    if ((mode & 7) == 0) {
        if (!rarVmPrepare(code, static_cast<uint32_t>(codeLen), &prg, &kspack_default_fops)) {
            rarVmFree(vm);
            return 0;
        }
    } else {
        memset(&prg, 0, sizeof(prg));
        prg.stdFilter = mode & 7;
    }
    /* With bit 0x80 the block length register is taken as given, else the block's. */
    uint32_t len = (mode & 0x80) ? r4 : static_cast<uint32_t>(blockLen);
    uint32_t init[7] = {r0, r1, 0, RARVM_GLOBALADDR, len, 0, r6};
    for (int run = 0; run < 2; run++) {
        memset(vm->mem, 0, RARVM_MEMSIZE);
        if (blockLen)
            memcpy(vm->mem, block, blockLen);
        for (int i = 0; i < 4; i++)
            vm->mem[RARVM_GLOBALADDR + 0x1C + i] = static_cast<uint8_t>(len >> (8 * i));
        rarVmExecute(vm, &prg, init);
    }
    rarVmFreeProgram(&prg, &kspack_default_fops);
    rarVmFree(vm);
    return 0;
}
