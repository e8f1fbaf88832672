/* The RAR 2.9 filter machine: program preparation, the interpreter and the native standard
 * filters. Every memory access is taken modulo the machine's memory size; the 4 spare bytes
 * behind it keep 32-bit accesses at the last addresses inside the allocation. */
#include "installer/archive/formats/rar_vm.h"

#include <stdlib.h>
#include <string.h>

#include "installer/archive/archive_util.h"

namespace {

const struct {
    uint32_t length;
    uint32_t crc;
    int type;
} kStandard[] = {
    {53, 0xAD576887u, RARF_E8},    {57, 0x3CD7E57Eu, RARF_E8E9},  {120, 0x3769893Fu, RARF_ITANIUM},
    {29, 0x0E06077Du, RARF_DELTA}, {149, 0x1C2C5DC8u, RARF_RGB},  {216, 0xBC85E701u, RARF_AUDIO},
    {40, 0x46B9C560u, RARF_UPCASE},
};

enum {
    OP_MOV, OP_CMP, OP_ADD, OP_SUB, OP_JZ, OP_JNZ, OP_INC, OP_DEC,
    OP_JMP, OP_XOR, OP_AND, OP_OR, OP_TEST, OP_JS, OP_JNS, OP_JB,
    OP_JBE, OP_JA, OP_JAE, OP_PUSH, OP_POP, OP_CALL, OP_RET, OP_NOT,
    OP_SHL, OP_SHR, OP_SAR, OP_NEG, OP_PUSHA, OP_POPA, OP_PUSHF, OP_POPF,
    OP_MOVZX, OP_MOVSX, OP_XCHG, OP_MUL, OP_DIV, OP_ADC, OP_SBB, OP_PRINT,
    OP_COUNT
};

/* Per opcode: operand count (low 2 bits) and properties. */
enum { CF_OP0 = 0, CF_OP1 = 1, CF_OP2 = 2, CF_OPMASK = 3, CF_BYTEMODE = 4, CF_JUMP = 8,
       CF_PROC = 16 };
const uint8_t kOpFlags[OP_COUNT] = {
    CF_OP2 | CF_BYTEMODE, CF_OP2 | CF_BYTEMODE, CF_OP2 | CF_BYTEMODE, CF_OP2 | CF_BYTEMODE,
    CF_OP1 | CF_JUMP,     CF_OP1 | CF_JUMP,     CF_OP1 | CF_BYTEMODE, CF_OP1 | CF_BYTEMODE,
    CF_OP1 | CF_JUMP,     CF_OP2 | CF_BYTEMODE, CF_OP2 | CF_BYTEMODE, CF_OP2 | CF_BYTEMODE,
    CF_OP2 | CF_BYTEMODE, CF_OP1 | CF_JUMP,     CF_OP1 | CF_JUMP,     CF_OP1 | CF_JUMP,
    CF_OP1 | CF_JUMP,     CF_OP1 | CF_JUMP,     CF_OP1 | CF_JUMP,     CF_OP1,
    CF_OP1,               CF_OP1 | CF_PROC,     CF_OP0 | CF_PROC,     CF_OP1 | CF_BYTEMODE,
    CF_OP2 | CF_BYTEMODE, CF_OP2 | CF_BYTEMODE, CF_OP2 | CF_BYTEMODE, CF_OP1 | CF_BYTEMODE,
    CF_OP0,               CF_OP0,               CF_OP0,               CF_OP0,
    CF_OP2,               CF_OP2,               CF_OP2 | CF_BYTEMODE, CF_OP2 | CF_BYTEMODE,
    CF_OP2 | CF_BYTEMODE, CF_OP2 | CF_BYTEMODE, CF_OP2 | CF_BYTEMODE, CF_OP0,
};

enum { ARG_NONE, ARG_REG, ARG_INT, ARG_REGMEM, ARG_MEM };

const uint32_t FLAG_C = 1, FLAG_Z = 2, FLAG_S = 0x80000000u;

inline uint32_t le32(const uint8_t *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void put32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v), p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16), p[3] = static_cast<uint8_t>(v >> 24);
}

} // namespace

struct RarVmOperand {
    uint8_t type;
    uint8_t reg;
    uint32_t value; /* immediate, jump target, or memory offset */
};

struct RarVmInstr {
    uint8_t opcode;
    uint8_t byteMode;
    RarVmOperand op1, op2;
};

uint32_t rarVmCrc32(uint32_t crc, const uint8_t *data, size_t n)
{
    return ~updateCRC32_kspack(~crc, data, n);
}

void rarVmBitInit(RarVmBitInput *in, const uint8_t *buf, uint32_t size)
{
    in->buf = buf, in->size = size, in->addr = 0, in->bit = 0;
}

uint32_t rarVmGetBits(const RarVmBitInput *in)
{
    uint32_t v = 0;
    for (uint32_t i = 0; i < 3; i++) {
        uint32_t a = in->addr + i;
        v = (v << 8) | (a < in->size && a >= in->addr ? in->buf[a] : 0);
    }
    return (v >> (8 - in->bit)) & 0xFFFF;
}

void rarVmAddBits(RarVmBitInput *in, uint32_t bits)
{
    bits += in->bit;
    uint32_t bytes = bits >> 3;
    /* The position saturates far beyond any buffer instead of wrapping. */
    in->addr = in->addr + bytes < in->addr ? 0xFFFFFFF0u : in->addr + bytes;
    in->bit = bits & 7;
}

uint32_t rarVmReadNumber(RarVmBitInput *in)
{
    uint32_t data = rarVmGetBits(in);
    switch (data & 0xC000) {
    case 0:
        rarVmAddBits(in, 6);
        return (data >> 10) & 0xF;
    case 0x4000:
        if ((data & 0x3C00) == 0) {
            rarVmAddBits(in, 14);
            return 0xFFFFFF00u | ((data >> 2) & 0xFF);
        }
        rarVmAddBits(in, 10);
        return (data >> 6) & 0xFF;
    case 0x8000:
        rarVmAddBits(in, 2);
        data = rarVmGetBits(in);
        rarVmAddBits(in, 16);
        return data;
    default:
        rarVmAddBits(in, 2);
        data = rarVmGetBits(in) << 16;
        rarVmAddBits(in, 16);
        data |= rarVmGetBits(in);
        rarVmAddBits(in, 16);
        return data;
    }
}

RarVm *rarVmCreate(const ArchiveFileOps *fops)
{
    RarVm *vm = static_cast<RarVm *>(FIO_calloc(1, sizeof(RarVm), fops));
    if (!vm)
        return nullptr;
    vm->fops = fops;
    vm->mem = static_cast<uint8_t *>(FIO_calloc(1, RARVM_MEMSIZE + 4, fops));
    if (!vm->mem) {
        FIO_free(vm, fops);
        return nullptr;
    }
    return vm;
}

void rarVmFree(RarVm *vm)
{
    if (!vm)
        return;
    const ArchiveFileOps *fops = vm->fops;
    FIO_free(vm->mem, fops);
    FIO_free(vm->instr, fops);
    FIO_free(vm, fops);
}

void rarVmFreeProgram(RarVmProgram *prog, const ArchiveFileOps *fops)
{
    if (!prog)
        return;
    FIO_free(prog->code, fops);
    FIO_free(prog->staticData, fops);
    memset(prog, 0, sizeof(*prog));
}

int rarVmPrepare(const uint8_t *code, uint32_t len, RarVmProgram *out,
                 const ArchiveFileOps *fops)
{
    memset(out, 0, sizeof(*out));
    uint8_t xorSum = 0;
    for (uint32_t i = 1; i < len; i++)
        xorSum ^= code[i];
    if (len == 0 || xorSum != code[0]) {
        out->disabled = 1; /* a single return: the block stays as it is */
        return 1;
    }
    uint32_t crc = rarVmCrc32(0, code, len);
    for (const auto &row : kStandard)
        if (row.length == len && row.crc == crc) {
            out->stdFilter = row.type;
            return 1;
        }
    out->code = static_cast<uint8_t *>(FIO_malloc(len, fops));
    if (!out->code)
        return 0;
    memcpy(out->code, code, len);
    out->codeLen = len;

    RarVmBitInput in;
    rarVmBitInit(&in, out->code, len);
    rarVmAddBits(&in, 8);
    uint32_t dataFlag = rarVmGetBits(&in);
    rarVmAddBits(&in, 1);
    if (dataFlag & 0x8000) {
        uint32_t size = rarVmReadNumber(&in) + 1;
        /* The static data cannot be longer than the code that carries them. */
        uint32_t room = in.addr < len ? len - in.addr : 0;
        if (size == 0 || size > room)
            size = room;
        if (size > 0) {
            out->staticData = static_cast<uint8_t *>(FIO_malloc(size, fops));
            if (!out->staticData) {
                rarVmFreeProgram(out, fops);
                return 0;
            }
        }
        uint32_t n = 0;
        for (; n < size && in.addr < len; n++) {
            out->staticData[n] = static_cast<uint8_t>(rarVmGetBits(&in) >> 8);
            rarVmAddBits(&in, 8);
        }
        out->staticSize = n;
    }
    out->codeStart = in.addr * 8 + in.bit;
    return 1;
}

namespace {

void decodeArg(RarVmBitInput *in, RarVmOperand *op, bool byteMode)
{
    uint32_t data = rarVmGetBits(in);
    if (data & 0x8000) {
        op->type = ARG_REG;
        op->reg = (data >> 12) & 7;
        rarVmAddBits(in, 4);
    } else if ((data & 0xC000) == 0) {
        op->type = ARG_INT;
        if (byteMode) {
            op->value = (data >> 6) & 0xFF;
            rarVmAddBits(in, 10);
        } else {
            rarVmAddBits(in, 2);
            op->value = rarVmReadNumber(in);
        }
    } else if ((data & 0x2000) == 0) {
        op->type = ARG_REGMEM;
        op->reg = (data >> 10) & 7;
        op->value = 0;
        rarVmAddBits(in, 6);
    } else {
        if ((data & 0x1000) == 0) {
            op->type = ARG_REGMEM;
            op->reg = (data >> 9) & 7;
            rarVmAddBits(in, 7);
        } else {
            op->type = ARG_MEM;
            op->reg = 0;
            rarVmAddBits(in, 4);
        }
        op->value = rarVmReadNumber(in);
    }
}

/* Decodes prg's instructions into the machine's buffer, a return appended: the count, or 0
 * when the buffer could not be had. */
uint32_t decodeProgram(RarVm *vm, const RarVmProgram *prg)
{
    uint32_t cap = prg->codeLen * 2 + 2; /* every instruction takes at least 4 bits */
    if (cap > vm->instrCap) {
        FIO_free(vm->instr, vm->fops);
        vm->instr = static_cast<RarVmInstr *>(FIO_malloc(cap * sizeof(RarVmInstr), vm->fops));
        vm->instrCap = vm->instr ? cap : 0;
        if (!vm->instr)
            return 0;
    }
    RarVmBitInput in;
    rarVmBitInit(&in, prg->code, prg->codeLen);
    rarVmAddBits(&in, prg->codeStart);
    uint32_t count = 0;
    while (in.addr < prg->codeLen && count + 1 < cap) {
        RarVmInstr *c = &vm->instr[count];
        memset(c, 0, sizeof(*c));
        uint32_t data = rarVmGetBits(&in);
        if ((data & 0x8000) == 0) {
            c->opcode = static_cast<uint8_t>(data >> 12);
            rarVmAddBits(&in, 4);
        } else {
            c->opcode = static_cast<uint8_t>((data >> 10) - 24);
            rarVmAddBits(&in, 6);
        }
        uint8_t fl = kOpFlags[c->opcode];
        if (fl & CF_BYTEMODE) {
            c->byteMode = (rarVmGetBits(&in) >> 15) & 1;
            rarVmAddBits(&in, 1);
        }
        int ops = fl & CF_OPMASK;
        if (ops > 0) {
            decodeArg(&in, &c->op1, c->byteMode);
            if (ops == 2) {
                decodeArg(&in, &c->op2, c->byteMode);
            } else if (c->op1.type == ARG_INT && (fl & (CF_JUMP | CF_PROC))) {
                /* Short jump distances are relative to this instruction. */
                int64_t d = c->op1.value;
                if (d >= 256) {
                    d -= 256;
                } else {
                    if (d >= 136)
                        d -= 264;
                    else if (d >= 16)
                        d -= 8;
                    else if (d >= 8)
                        d -= 16;
                    d += count;
                }
                c->op1.value = static_cast<uint32_t>(d);
            }
        }
        count++;
    }
    memset(&vm->instr[count], 0, sizeof(RarVmInstr));
    vm->instr[count].opcode = OP_RET;
    return count + 1;
}

class Interp {
public:
    explicit Interp(RarVm *vm) : vm_(vm), r_(vm->r), mem_(vm->mem) {}

    uint32_t get(const RarVmOperand &o, bool byteMode) const
    {
        switch (o.type) {
        case ARG_REG:
            return byteMode ? r_[o.reg] & 0xFF : r_[o.reg];
        case ARG_INT:
            return byteMode ? o.value & 0xFF : o.value;
        default: {
            const uint8_t *p = mem_ + addr(o);
            return byteMode ? *p : le32(p);
        }
        }
    }

    void set(RarVmOperand &o, bool byteMode, uint32_t v)
    {
        switch (o.type) {
        case ARG_REG:
            r_[o.reg] = byteMode ? (r_[o.reg] & ~0xFFu) | (v & 0xFF) : v;
            break;
        case ARG_INT: /* an immediate target writes its own cell */
            o.value = byteMode ? v & 0xFF : v;
            break;
        default: {
            uint8_t *p = mem_ + addr(o);
            if (byteMode)
                *p = static_cast<uint8_t>(v);
            else
                put32(p, v);
        }
        }
    }

    uint32_t stackGet(uint32_t sp) const { return le32(mem_ + (sp & RARVM_MEMMASK)); }
    void stackPut(uint32_t sp, uint32_t v) { put32(mem_ + (sp & RARVM_MEMMASK), v); }

    /* Runs count instructions from the machine's buffer: true when the program ended,
     * false when the budget ran out. */
    bool run(RarVmInstr *code, uint32_t count)
    {
        int64_t budget = RARVM_BUDGET;
        uint32_t ip = 0;
        uint32_t &fl = vm_->flags;
        bool ok = true;
        for (;;) {
            if (ip >= count)
                break;
            RarVmInstr &c = code[ip];
            bool b = c.byteMode != 0;
            uint32_t target = 0;
            bool jump = false;
            switch (c.opcode) {
            case OP_MOV:
                set(c.op1, b, get(c.op2, b));
                break;
            case OP_CMP: {
                uint32_t v1 = get(c.op1, b), res = v1 - get(c.op2, b);
                fl = res == 0 ? FLAG_Z : (res > v1) | (res & FLAG_S);
                break;
            }
            case OP_ADD: {
                uint32_t v1 = get(c.op1, b), res = v1 + get(c.op2, b);
                if (b) {
                    res &= 0xFF;
                    fl = (res < v1) | (res == 0 ? FLAG_Z : ((res & 0x80) ? FLAG_S : 0));
                } else {
                    fl = (res < v1) | (res == 0 ? FLAG_Z : (res & FLAG_S));
                }
                set(c.op1, b, res);
                break;
            }
            case OP_SUB: {
                uint32_t v1 = get(c.op1, b), res = v1 - get(c.op2, b);
                fl = res == 0 ? FLAG_Z : (res > v1) | (res & FLAG_S);
                set(c.op1, b, res);
                break;
            }
            case OP_JZ: jump = (fl & FLAG_Z) != 0; break;
            case OP_JNZ: jump = (fl & FLAG_Z) == 0; break;
            case OP_INC: {
                uint32_t res = get(c.op1, b) + 1;
                if (b)
                    res &= 0xFF;
                set(c.op1, b, res);
                fl = res == 0 ? FLAG_Z : res & FLAG_S;
                break;
            }
            case OP_DEC: {
                uint32_t res = get(c.op1, b) - 1;
                set(c.op1, b, res);
                fl = res == 0 ? FLAG_Z : res & FLAG_S;
                break;
            }
            case OP_JMP: jump = true; break;
            case OP_XOR:
            case OP_AND:
            case OP_OR:
            case OP_TEST: {
                uint32_t v1 = get(c.op1, b), v2 = get(c.op2, b);
                uint32_t res = c.opcode == OP_XOR ? v1 ^ v2 : c.opcode == OP_OR ? v1 | v2 : v1 & v2;
                fl = res == 0 ? FLAG_Z : res & FLAG_S;
                if (c.opcode != OP_TEST)
                    set(c.op1, b, res);
                break;
            }
            case OP_JS: jump = (fl & FLAG_S) != 0; break;
            case OP_JNS: jump = (fl & FLAG_S) == 0; break;
            case OP_JB: jump = (fl & FLAG_C) != 0; break;
            case OP_JBE: jump = (fl & (FLAG_C | FLAG_Z)) != 0; break;
            case OP_JA: jump = (fl & (FLAG_C | FLAG_Z)) == 0; break;
            case OP_JAE: jump = (fl & FLAG_C) == 0; break;
            case OP_PUSH:
                r_[7] -= 4;
                stackPut(r_[7], get(c.op1, false));
                break;
            case OP_POP:
                set(c.op1, false, stackGet(r_[7]));
                r_[7] += 4;
                break;
            case OP_CALL:
                r_[7] -= 4;
                stackPut(r_[7], ip + 1);
                jump = true;
                break;
            case OP_RET:
                if (r_[7] >= RARVM_MEMSIZE) {
                    vm_->lastBudgetLeft = budget > 0 ? static_cast<uint32_t>(budget) : 0;
                    return true;
                }
                target = stackGet(r_[7]);
                r_[7] += 4;
                break;
            case OP_NOT:
                set(c.op1, b, ~get(c.op1, b));
                break;
            case OP_SHL:
            case OP_SHR:
            case OP_SAR: {
                uint32_t v1 = get(c.op1, b), v2 = get(c.op2, b);
                uint32_t n = v2 & 31, n1 = (v2 - 1) & 31, res, carry;
                if (c.opcode == OP_SHL) {
                    res = v1 << n;
                    carry = (v1 << n1) & 0x80000000u ? FLAG_C : 0;
                } else if (c.opcode == OP_SHR) {
                    res = v1 >> n;
                    carry = (v1 >> n1) & FLAG_C;
                } else {
                    res = (v1 & 0x80000000u) ? ~(~v1 >> n) : v1 >> n;
                    carry = (v1 >> n1) & FLAG_C;
                }
                fl = (res == 0 ? FLAG_Z : (res & FLAG_S)) | carry;
                set(c.op1, b, res);
                break;
            }
            case OP_NEG: {
                uint32_t res = 0u - get(c.op1, b);
                fl = res == 0 ? FLAG_Z : FLAG_C | (res & FLAG_S);
                set(c.op1, b, res);
                break;
            }
            case OP_PUSHA: {
                uint32_t sp = r_[7] - 4;
                for (int i = 0; i < 8; i++, sp -= 4)
                    stackPut(sp, r_[i]);
                r_[7] -= 32;
                break;
            }
            case OP_POPA: {
                uint32_t sp = r_[7];
                for (int i = 0; i < 8; i++, sp += 4)
                    r_[7 - i] = stackGet(sp);
                break;
            }
            case OP_PUSHF:
                r_[7] -= 4;
                stackPut(r_[7], fl);
                break;
            case OP_POPF:
                fl = stackGet(r_[7]);
                r_[7] += 4;
                break;
            case OP_MOVZX:
                set(c.op1, false, get(c.op2, true));
                break;
            case OP_MOVSX:
                set(c.op1, false, static_cast<uint32_t>(static_cast<int8_t>(get(c.op2, true))));
                break;
            case OP_XCHG: {
                uint32_t v1 = get(c.op1, b);
                set(c.op1, b, get(c.op2, b));
                set(c.op2, b, v1);
                break;
            }
            case OP_MUL:
                set(c.op1, b, get(c.op1, b) * get(c.op2, b));
                break;
            case OP_DIV: {
                uint32_t d = get(c.op2, b);
                if (d != 0)
                    set(c.op1, b, get(c.op1, b) / d);
                break;
            }
            case OP_ADC:
            case OP_SBB: {
                uint32_t v1 = get(c.op1, b), carry = fl & FLAG_C, res;
                if (c.opcode == OP_ADC) {
                    res = v1 + get(c.op2, b) + carry;
                    if (b)
                        res &= 0xFF;
                    fl = (res < v1 || (res == v1 && carry)) | (res == 0 ? FLAG_Z : (res & FLAG_S));
                } else {
                    res = v1 - get(c.op2, b) - carry;
                    if (b)
                        res &= 0xFF;
                    fl = (res > v1 || (res == v1 && carry)) | (res == 0 ? FLAG_Z : (res & FLAG_S));
                }
                set(c.op1, b, res);
                break;
            }
            default: /* OP_PRINT */
                break;
            }
            if (jump)
                target = get(c.op1, false);
            if (jump || c.opcode == OP_RET) {
                if (target >= count)
                    break; /* a jump outside the program ends the run */
                if (--budget <= 0) {
                    ok = false;
                    break;
                }
                ip = target;
                continue;
            }
            ip++;
            budget--;
        }
        vm_->lastBudgetLeft = budget > 0 ? static_cast<uint32_t>(budget) : 0;
        return ok;
    }

private:
    uint32_t addr(const RarVmOperand &o) const
    {
        return (o.type == ARG_MEM ? o.value : r_[o.reg] + o.value) & RARVM_MEMMASK;
    }

    RarVm *vm_;
    uint32_t *r_;
    uint8_t *mem_;
};

void setGlobal(RarVm *vm, uint32_t offset, uint32_t v)
{
    put32(vm->mem + RARVM_GLOBALADDR + offset, v);
}

void filterE8(RarVm *vm, bool e9)
{
    uint32_t size = vm->r[4], fileOffset = vm->r[6];
    if (size >= RARVM_GLOBALADDR || size < 4)
        return;
    const uint32_t fileSize = 0x1000000;
    uint8_t *data = vm->mem;
    for (uint32_t pos = 0; pos < size - 4;) {
        uint8_t byte = data[pos++];
        if (byte == 0xE8 || (e9 && byte == 0xE9)) {
            uint32_t offset = pos + fileOffset;
            uint32_t addr = le32(data + pos);
            if (addr & 0x80000000u) {
                if (((addr + offset) & 0x80000000u) == 0)
                    put32(data + pos, addr + fileSize);
            } else if ((addr - fileSize) & 0x80000000u) {
                put32(data + pos, addr - offset);
            }
            pos += 4;
        }
    }
}

uint32_t itaniumGetBits(const uint8_t *data, uint32_t bitPos, uint32_t count)
{
    uint32_t v = le32(data + bitPos / 8) >> (bitPos & 7);
    return v & (0xFFFFFFFFu >> (32 - count));
}

void itaniumSetBits(uint8_t *data, uint32_t value, uint32_t bitPos, uint32_t count)
{
    uint32_t at = bitPos / 8, shift = bitPos & 7;
    uint32_t andMask = ~((0xFFFFFFFFu >> (32 - count)) << shift);
    value <<= shift;
    for (uint32_t i = 0; i < 4; i++) {
        data[at + i] = static_cast<uint8_t>((data[at + i] & andMask) | value);
        andMask = (andMask >> 8) | 0xFF000000u;
        value >>= 8;
    }
}

void filterItanium(RarVm *vm)
{
    uint32_t size = vm->r[4], fileOffset = vm->r[6] >> 4;
    if (size >= RARVM_GLOBALADDR || size < 21)
        return;
    static const uint8_t masks[16] = {4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};
    uint8_t *data = vm->mem;
    for (uint32_t pos = 0; pos < size - 21; pos += 16, data += 16, fileOffset++) {
        int tmpl = (data[0] & 0x1F) - 0x10;
        if (tmpl < 0)
            continue;
        uint8_t mask = masks[tmpl];
        for (uint32_t slot = 0; slot <= 2; slot++) {
            if (!(mask & (1u << slot)))
                continue;
            uint32_t start = slot * 41 + 5;
            if (itaniumGetBits(data, start + 37, 4) == 5) {
                uint32_t offset = itaniumGetBits(data, start + 13, 20);
                itaniumSetBits(data, (offset - fileOffset) & 0xFFFFF, start + 13, 20);
            }
        }
    }
}

void filterDelta(RarVm *vm)
{
    uint32_t size = vm->r[4], channels = vm->r[0];
    if (size >= RARVM_GLOBALADDR / 2)
        return;
    setGlobal(vm, 0x20, size);
    uint8_t *mem = vm->mem;
    uint32_t src = 0;
    /* Channels beyond the block would only spin without touching data. */
    if (channels > size)
        channels = size;
    for (uint32_t ch = 0; ch < channels; ch++) {
        uint8_t prev = 0;
        for (uint32_t dest = size + ch; dest < 2 * size; dest += channels)
            mem[dest] = prev = static_cast<uint8_t>(prev - mem[src++]);
    }
}

void filterRgb(RarVm *vm)
{
    uint32_t size = vm->r[4], width = vm->r[0] - 3, posR = vm->r[1];
    /* A width or red position that would reach outside the block leaves the data as they
     * are. */
    if (size >= RARVM_GLOBALADDR / 2 || vm->r[0] < 3 || width > size || posR > 2 || size < 3)
        return;
    setGlobal(vm, 0x20, size);
    uint8_t *src = vm->mem, *dest = vm->mem + size;
    for (uint32_t ch = 0; ch < 3; ch++) {
        uint32_t prev = 0;
        for (uint32_t i = ch; i < size; i += 3) {
            uint32_t predicted;
            if (i >= width + 3) {
                const uint8_t *upper = dest + i - width;
                uint32_t up = upper[0], upLeft = upper[-3];
                predicted = prev + up - upLeft;
                int pa = abs(static_cast<int>(predicted - prev));
                int pb = abs(static_cast<int>(predicted - up));
                int pc = abs(static_cast<int>(predicted - upLeft));
                if (pa <= pb && pa <= pc)
                    predicted = prev;
                else if (pb <= pc)
                    predicted = up;
                else
                    predicted = upLeft;
            } else {
                predicted = prev;
            }
            prev = static_cast<uint8_t>(predicted - *src++);
            dest[i] = static_cast<uint8_t>(prev);
        }
    }
    for (uint32_t i = posR; i < size - 2; i += 3) {
        uint8_t g = dest[i + 1];
        dest[i] = static_cast<uint8_t>(dest[i] + g);
        dest[i + 2] = static_cast<uint8_t>(dest[i + 2] + g);
    }
}

void filterAudio(RarVm *vm)
{
    uint32_t size = vm->r[4], channels = vm->r[0];
    if (size >= RARVM_GLOBALADDR / 2)
        return;
    setGlobal(vm, 0x20, size);
    if (channels > size)
        channels = size;
    uint8_t *src = vm->mem, *dest = vm->mem + size;
    for (uint32_t ch = 0; ch < channels; ch++) {
        uint32_t prevByte = 0, dif[7] = {0, 0, 0, 0, 0, 0, 0};
        int32_t prevDelta = 0, d1 = 0, d2 = 0, d3 = 0, k1 = 0, k2 = 0, k3 = 0;
        for (uint32_t i = ch, count = 0; i < size; i += channels, count++) {
            d3 = d2;
            d2 = prevDelta - d1;
            d1 = prevDelta;
            uint32_t predicted = 8 * prevByte + static_cast<uint32_t>(k1 * d1 + k2 * d2 + k3 * d3);
            predicted = (predicted >> 3) & 0xFF;
            uint32_t cur = *src++;
            predicted = (predicted - cur) & 0xFF;
            dest[i] = static_cast<uint8_t>(predicted);
            prevDelta = static_cast<int8_t>(predicted - prevByte);
            prevByte = predicted;
            int32_t d = static_cast<int8_t>(cur) * 8;
            dif[0] += abs(d);
            dif[1] += abs(d - d1);
            dif[2] += abs(d + d1);
            dif[3] += abs(d - d2);
            dif[4] += abs(d + d2);
            dif[5] += abs(d - d3);
            dif[6] += abs(d + d3);
            if ((count & 0x1F) == 0) {
                uint32_t minDif = dif[0], numMin = 0;
                dif[0] = 0;
                for (uint32_t j = 1; j < 7; j++) {
                    if (dif[j] < minDif) {
                        minDif = dif[j];
                        numMin = j;
                    }
                    dif[j] = 0;
                }
                switch (numMin) {
                case 1: if (k1 >= -16) k1--; break;
                case 2: if (k1 < 16) k1++; break;
                case 3: if (k2 >= -16) k2--; break;
                case 4: if (k2 < 16) k2++; break;
                case 5: if (k3 >= -16) k3--; break;
                case 6: if (k3 < 16) k3++; break;
                default: break;
                }
            }
        }
    }
}

void filterUpcase(RarVm *vm)
{
    uint32_t size = vm->r[4];
    if (size >= RARVM_GLOBALADDR / 2)
        return;
    uint8_t *mem = vm->mem;
    uint32_t src = 0, dest = size;
    while (src < size) {
        uint8_t b = mem[src++];
        if (b == 2 && (b = mem[src++]) != 2)
            b = static_cast<uint8_t>(b - 32);
        mem[dest++] = b;
    }
    setGlobal(vm, 0x1C, dest - size);
    setGlobal(vm, 0x20, size);
}

} // namespace

void rarVmExecute(RarVm *vm, RarVmProgram *prg, const uint32_t initR[7])
{
    for (int i = 0; i < 7; i++)
        vm->r[i] = initR[i];
    vm->r[7] = RARVM_MEMSIZE;
    vm->flags = 0;
    if (prg->disabled)
        return;
    switch (prg->stdFilter) {
    case RARF_E8: filterE8(vm, false); return;
    case RARF_E8E9: filterE8(vm, true); return;
    case RARF_ITANIUM: filterItanium(vm); return;
    case RARF_DELTA: filterDelta(vm); return;
    case RARF_RGB: filterRgb(vm); return;
    case RARF_AUDIO: filterAudio(vm); return;
    case RARF_UPCASE: filterUpcase(vm); return;
    default: break;
    }
    uint32_t count = decodeProgram(vm, prg);
    if (count == 0)
        return;
    Interp interp(vm);
    if (!interp.run(vm->instr, count))
        prg->disabled = 1;
}
