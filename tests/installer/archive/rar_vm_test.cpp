/* The RAR filter machine: hand-assembled programs in the interpreter, the instruction
 * budget, recognition of standard filters by code length and CRC-32, and the native
 * standard filters against small encoders kept here. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "installer/archive/formats/rar_vm.h"

namespace {

/* Assembles programs bit by bit, most significant bit first. */
class Assembler {
public:
    enum Op {
        MOV = 0, CMP = 1, ADD = 2, SUB = 3, JZ = 4, JNZ = 5, INC = 6, DEC = 7, JMP = 8,
        XOR = 9, JB = 15, JAE = 18, PUSH = 19, POP = 20, CALL = 21, RET = 22, SHR = 25,
        SAR = 26, MOVSX = 33, MUL = 35, DIV = 36
    };

    void bits(uint32_t v, int n)
    {
        for (int i = n - 1; i >= 0; i--) {
            if (bit_ % 8 == 0)
                code_.push_back(0);
            if ((v >> i) & 1)
                code_.back() |= static_cast<uint8_t>(0x80 >> (bit_ % 8));
            bit_++;
        }
    }
    void num(uint32_t v)
    {
        if (v < 16)
            bits(0, 2), bits(v, 4);
        else if (v < 256)
            bits(1, 2), bits(v, 8);
        else if (v < 65536)
            bits(2, 2), bits(v, 16);
        else
            bits(3, 2), bits(v >> 16, 16), bits(v & 0xFFFF, 16);
    }
    /* Opcode, with the byte-mode bit for the opcodes that carry one. */
    void op(int opcode, int byteMode = -1)
    {
        if (opcode < 8)
            bits(opcode, 4);
        else
            bits(opcode + 24, 6);
        if (byteMode >= 0)
            bits(byteMode, 1);
    }
    void reg(int r) { bits(8 | r, 4); }
    void imm(uint32_t v) { bits(0, 2), num(v); }
    void imm8(uint32_t v) { bits(0, 2), bits(v, 8); }
    void memReg(int r) { bits(2, 3), bits(r, 3); }
    void memAbs(uint32_t a) { bits(7, 4), num(a); }
    void target(uint32_t index) { imm(index + 256); }

    /* The program's code: XOR byte, no static data, the instructions. */
    std::vector<uint8_t> code() const
    {
        std::vector<uint8_t> out(1, 0);
        out.insert(out.end(), code_.begin(), code_.end());
        for (size_t i = 1; i < out.size(); i++)
            out[0] ^= out[i];
        return out;
    }

    Assembler() { bits(0, 1); } /* no static data */

private:
    std::vector<uint8_t> code_;
    uint64_t bit_ = 0;
};

struct Machine {
    RarVm *vm = rarVmCreate(&kspack_default_fops);
    ~Machine() { rarVmFree(vm); }

    uint32_t word(uint32_t addr) const
    {
        const uint8_t *p = vm->mem + addr;
        return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    }
    void setWord(uint32_t addr, uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            vm->mem[addr + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    /* Places the block at 0 and the fixed global words as the filter scheduler does. */
    void place(const std::vector<uint8_t> &block, uint32_t filePos = 0)
    {
        memset(vm->mem, 0, RARVM_MEMSIZE);
        if (!block.empty())
            memcpy(vm->mem, block.data(), block.size());
        setWord(RARVM_GLOBALADDR + 0x1C, static_cast<uint32_t>(block.size()));
        setWord(RARVM_GLOBALADDR + 0x24, filePos);
    }
    void run(RarVmProgram *prg, uint32_t r0 = 0, uint32_t r1 = 0, uint32_t size = 0,
             uint32_t filePos = 0)
    {
        uint32_t init[7] = {r0, r1, 0, RARVM_GLOBALADDR, size, 0, filePos};
        rarVmExecute(vm, prg, init);
    }
    std::vector<uint8_t> output() const
    {
        uint32_t start = word(RARVM_GLOBALADDR + 0x20) & RARVM_MEMMASK;
        uint32_t len = word(RARVM_GLOBALADDR + 0x1C) & RARVM_MEMMASK;
        return std::vector<uint8_t>(vm->mem + start, vm->mem + start + len);
    }
};

std::vector<uint8_t> noise(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (auto &b : v) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(seed >> 24);
    }
    return v;
}

TEST(RarVm, Crc32)
{
    const uint8_t check[] = "123456789";
    EXPECT_EQ(rarVmCrc32(0, check, 9), 0xCBF43926u);
    EXPECT_EQ(rarVmCrc32(rarVmCrc32(0, check, 4), check + 4, 5), 0xCBF43926u);
}

TEST(RarVm, ByteWiseAddProgram)
{
    Assembler a;
    a.op(Assembler::CMP, 0), a.reg(0), a.reg(4);              /* 0 */
    a.op(Assembler::JAE), a.target(5);                        /* 1 */
    a.op(Assembler::ADD, 1), a.memReg(0), a.imm8(7);          /* 2 */
    a.op(Assembler::INC, 0), a.reg(0);                        /* 3 */
    a.op(Assembler::JMP), a.target(0);                        /* 4 */
    a.op(Assembler::RET);                                     /* 5 */
    std::vector<uint8_t> code = a.code();
    RarVmProgram prg;
    ASSERT_EQ(rarVmPrepare(code.data(), static_cast<uint32_t>(code.size()), &prg,
                           &kspack_default_fops), 1);
    EXPECT_EQ(prg.stdFilter, RARF_NONE);
    EXPECT_EQ(prg.disabled, 0);

    Machine m;
    std::vector<uint8_t> block = noise(5000, 1);
    m.place(block);
    m.run(&prg, 0, 0, 5000);
    std::vector<uint8_t> want = block;
    for (auto &b : want)
        b = static_cast<uint8_t>(b + 7);
    EXPECT_EQ(m.output(), want);
    EXPECT_EQ(m.vm->mem[5000], 0); /* nothing behind the block */
    EXPECT_GT(m.vm->lastBudgetLeft, RARVM_BUDGET - 30000);

    /* A wrong XOR byte: the program changes nothing. */
    code[0] ^= 1;
    RarVmProgram bad;
    ASSERT_EQ(rarVmPrepare(code.data(), static_cast<uint32_t>(code.size()), &bad,
                           &kspack_default_fops), 1);
    EXPECT_EQ(bad.disabled, 1);
    m.place(block);
    m.run(&bad, 0, 0, 5000);
    EXPECT_EQ(m.output(), block);
    rarVmFreeProgram(&prg, &kspack_default_fops);
    rarVmFreeProgram(&bad, &kspack_default_fops);
}

TEST(RarVm, InstructionsAndFlags)
{
    Assembler a;
    a.op(Assembler::MOV, 0), a.reg(1), a.imm(0x80000001u);    /* 0 */
    a.op(Assembler::SHR, 0), a.reg(1), a.imm(1);              /* 1 */
    a.op(Assembler::MOV, 0), a.memAbs(0x100), a.reg(1);       /* 2 */
    a.op(Assembler::MOV, 0), a.reg(2), a.imm(0xF0);           /* 3 */
    a.op(Assembler::MOVSX), a.reg(3), a.reg(2);               /* 4 */
    a.op(Assembler::MOV, 0), a.memAbs(0x104), a.reg(3);       /* 5 */
    a.op(Assembler::MOV, 0), a.reg(1), a.imm(100);            /* 6 */
    a.op(Assembler::DIV, 0), a.reg(1), a.imm(0);              /* 7 */
    a.op(Assembler::MOV, 0), a.memAbs(0x108), a.reg(1);       /* 8 */
    a.op(Assembler::MOV, 0), a.reg(1), a.imm(7);              /* 9 */
    a.op(Assembler::MUL, 0), a.reg(1), a.imm(6);              /* 10 */
    a.op(Assembler::MOV, 0), a.memAbs(0x10C), a.reg(1);       /* 11 */
    a.op(Assembler::MOV, 0), a.reg(1), a.imm(0x80000000u);    /* 12 */
    a.op(Assembler::SAR, 0), a.reg(1), a.imm(4);              /* 13 */
    a.op(Assembler::MOV, 0), a.memAbs(0x110), a.reg(1);       /* 14 */
    a.op(Assembler::PUSH), a.imm(0x1234);                     /* 15 */
    a.op(Assembler::POP), a.reg(5);                           /* 16 */
    a.op(Assembler::MOV, 0), a.memAbs(0x114), a.reg(5);       /* 17 */
    a.op(Assembler::CALL), a.target(24);                      /* 18 */
    a.op(Assembler::MOV, 0), a.reg(1), a.imm(5);              /* 19 */
    a.op(Assembler::CMP, 0), a.reg(1), a.imm(7);              /* 20 */
    a.op(Assembler::JB), a.target(23);                        /* 21 */
    a.op(Assembler::MOV, 0), a.memAbs(0x11C), a.imm(0xBAD);   /* 22: skipped */
    a.op(Assembler::RET);                                     /* 23 */
    a.op(Assembler::MOV, 0), a.memAbs(0x118), a.imm(99);      /* 24 */
    a.op(Assembler::RET);                                     /* 25 */
    std::vector<uint8_t> code = a.code();
    RarVmProgram prg;
    ASSERT_EQ(rarVmPrepare(code.data(), static_cast<uint32_t>(code.size()), &prg,
                           &kspack_default_fops), 1);
    Machine m;
    m.place({});
    m.run(&prg);
    const struct {
        uint32_t addr, value;
    } want[] = {{0x100, 0x40000000u}, {0x104, 0xFFFFFFF0u}, {0x108, 100},  {0x10C, 42},
                {0x110, 0xF8000000u}, {0x114, 0x1234},      {0x118, 99},   {0x11C, 0}};
    for (const auto &w : want)
        EXPECT_EQ(m.word(w.addr), w.value) << std::hex << w.addr;
    rarVmFreeProgram(&prg, &kspack_default_fops);
}

TEST(RarVm, BudgetStopsEndlessProgramForGood)
{
    Assembler a;
    a.op(Assembler::ADD, 1), a.memAbs(0x10), a.imm8(1); /* 0 */
    a.op(Assembler::JMP), a.target(0);                  /* 1 */
    std::vector<uint8_t> code = a.code();
    RarVmProgram prg;
    ASSERT_EQ(rarVmPrepare(code.data(), static_cast<uint32_t>(code.size()), &prg,
                           &kspack_default_fops), 1);
    Machine m;
    m.place(std::vector<uint8_t>(64, 0));
    m.run(&prg, 0, 0, 64);
    /* 25,000,000 instructions: 12,500,000 additions. */
    EXPECT_EQ(m.vm->mem[0x10], 12500000 % 256);
    EXPECT_EQ(m.vm->lastBudgetLeft, 0u);
    EXPECT_EQ(prg.disabled, 1);
    m.place(std::vector<uint8_t>(64, 0));
    m.run(&prg, 0, 0, 64);
    EXPECT_EQ(m.vm->mem[0x10], 0);
    rarVmFreeProgram(&prg, &kspack_default_fops);
}

/* Code of the given length whose first byte is the XOR of the others and whose CRC-32 is
 * crc: eight bytes in the middle are solved for over GF(2). */
std::vector<uint8_t> forgeCode(uint32_t len, uint32_t crc)
{
    const uint32_t at = 10;
    if (len < at + 8)
        return {}; /* too short to hold the solved bytes: no code has that CRC here */
    std::vector<uint8_t> code(len);
    for (uint32_t i = 0; i < len; i++)
        code[i] = static_cast<uint8_t>(i * 37 + 11);
    for (int i = 0; i < 8; i++)
        code[at + i] = 0;
    auto eval = [&](const std::vector<uint8_t> &c) {
        uint8_t x = 0;
        for (uint32_t i = 1; i < len; i++)
            x ^= c[i];
        return (static_cast<uint64_t>(static_cast<uint8_t>(x ^ c[0])) << 32) |
               rarVmCrc32(0, c.data(), c.size());
    };
    uint64_t base = eval(code);
    uint64_t goal = (static_cast<uint64_t>(0) << 32) | crc;
    /* rows: 40 equations over 64 unknown bits */
    std::vector<uint64_t> rows(40, 0);
    std::vector<int> rhs(40);
    for (int j = 0; j < 64; j++) {
        std::vector<uint8_t> c = code;
        c[at + j / 8] ^= static_cast<uint8_t>(1 << (j % 8));
        uint64_t col = eval(c) ^ base;
        for (int i = 0; i < 40; i++)
            if ((col >> i) & 1)
                rows[i] |= 1ull << j;
    }
    for (int i = 0; i < 40; i++)
        rhs[i] = static_cast<int>(((base ^ goal) >> i) & 1);
    std::vector<int> pivotCol(40, -1);
    int r = 0;
    for (int col = 0; col < 64 && r < 40; col++) {
        int sel = -1;
        for (int i = r; i < 40; i++)
            if ((rows[i] >> col) & 1) {
                sel = i;
                break;
            }
        if (sel < 0)
            continue;
        std::swap(rows[sel], rows[r]);
        std::swap(rhs[sel], rhs[r]);
        for (int i = 0; i < 40; i++)
            if (i != r && ((rows[i] >> col) & 1)) {
                rows[i] ^= rows[r];
                rhs[i] ^= rhs[r];
            }
        pivotCol[r++] = col;
    }
    for (int i = 0; i < r; i++)
        if (rhs[i])
            code[at + pivotCol[i] / 8] ^= static_cast<uint8_t>(1 << (pivotCol[i] % 8));
    return code;
}

TEST(RarVm, StandardFiltersRecognisedByLengthAndCrc)
{
    const struct {
        uint32_t len, crc;
        int type;
    } rows[] = {{53, 0xAD576887u, RARF_E8},    {57, 0x3CD7E57Eu, RARF_E8E9},
                {120, 0x3769893Fu, RARF_ITANIUM}, {29, 0x0E06077Du, RARF_DELTA},
                {149, 0x1C2C5DC8u, RARF_RGB},  {216, 0xBC85E701u, RARF_AUDIO},
                {40, 0x46B9C560u, RARF_UPCASE}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.type);
        std::vector<uint8_t> code = forgeCode(row.len, row.crc);
        ASSERT_EQ(rarVmCrc32(0, code.data(), code.size()), row.crc);
        RarVmProgram prg;
        ASSERT_EQ(rarVmPrepare(code.data(), row.len, &prg, &kspack_default_fops), 1);
        EXPECT_EQ(prg.stdFilter, row.type);
        EXPECT_EQ(prg.disabled, 0);
        rarVmFreeProgram(&prg, &kspack_default_fops);
        /* One changed byte with the XOR byte fixed: an interpreted program. */
        code[30 % row.len] ^= 0x40;
        code[0] ^= 0x40;
        ASSERT_EQ(rarVmPrepare(code.data(), row.len, &prg, &kspack_default_fops), 1);
        EXPECT_EQ(prg.stdFilter, RARF_NONE);
        EXPECT_EQ(prg.disabled, 0);
        rarVmFreeProgram(&prg, &kspack_default_fops);
    }
}

/* x86 CALL/JMP translation as an encoder applies it: relative targets to absolute ones. */
std::vector<uint8_t> e8Encode(std::vector<uint8_t> d, uint32_t filePos, bool e9)
{
    const int32_t fileSize = 0x1000000;
    for (uint32_t pos = 0; pos + 4 < d.size();) {
        uint8_t b = d[pos++];
        if (b != 0xE8 && !(e9 && b == 0xE9))
            continue;
        int32_t offset = static_cast<int32_t>(pos + filePos);
        int32_t rel;
        memcpy(&rel, &d[pos], 4);
        int32_t stored = rel;
        if (rel >= -offset && rel < fileSize - offset)
            stored = rel + offset;
        else if (rel >= fileSize - offset && rel < fileSize)
            stored = rel - fileSize;
        memcpy(&d[pos], &stored, 4);
        pos += 4;
    }
    return d;
}

TEST(RarVm, NativeE8AndE8E9RoundTrip)
{
    for (bool e9 : {false, true}) {
        SCOPED_TRACE(e9 ? "E8E9" : "E8");
        std::vector<uint8_t> plain = noise(20000, 5);
        for (size_t i = 0; i + 5 < plain.size(); i += 37) {
            plain[i] = (i / 37) % 2 ? 0xE8 : 0xE9;
            int32_t rel = static_cast<int32_t>((i * 7919) % 0x30000) - 0x18000;
            memcpy(&plain[i + 1], &rel, 4);
        }
        const uint32_t filePos = 0x24000;
        RarVmProgram prg = {};
        prg.stdFilter = e9 ? RARF_E8E9 : RARF_E8;
        Machine m;
        m.place(e8Encode(plain, filePos, e9), filePos);
        m.run(&prg, 0, 0, static_cast<uint32_t>(plain.size()), filePos);
        EXPECT_EQ(m.output(), plain);
    }
    /* Blocks below 4 bytes or from 0x3C000 stay as they are. */
    RarVmProgram prg = {};
    prg.stdFilter = RARF_E8;
    Machine m;
    std::vector<uint8_t> tiny = {0xE8, 1, 2};
    m.place(tiny);
    m.run(&prg, 0, 0, 3);
    EXPECT_EQ(m.output(), tiny);
}

TEST(RarVm, NativeDelta)
{
    const uint32_t channels = 3, size = 3000;
    std::vector<uint8_t> plain = noise(size, 8), packed;
    for (uint32_t ch = 0; ch < channels; ch++) {
        uint8_t prev = 0;
        for (uint32_t i = ch; i < size; i += channels) {
            packed.push_back(static_cast<uint8_t>(prev - plain[i]));
            prev = plain[i];
        }
    }
    RarVmProgram prg = {};
    prg.stdFilter = RARF_DELTA;
    Machine m;
    m.place(packed);
    m.run(&prg, channels, 0, size);
    EXPECT_EQ(m.word(RARVM_GLOBALADDR + 0x20), size);
    EXPECT_EQ(m.output(), plain);

    /* From 0x1E000 bytes the block is left as it is. */
    std::vector<uint8_t> big = noise(0x1E000, 2);
    m.place(big);
    m.run(&prg, channels, 0, 0x1E000);
    EXPECT_EQ(m.word(RARVM_GLOBALADDR + 0x20), 0u);
    EXPECT_EQ(m.output(), big);
    /* More channels than bytes do not run away. */
    m.place(packed);
    m.run(&prg, 0xFFFFFFFFu, 0, size);
}

int paeth(int prev, int up, int upLeft)
{
    int predicted = prev + up - upLeft;
    int pa = abs(predicted - prev), pb = abs(predicted - up), pc = abs(predicted - upLeft);
    if (pa <= pb && pa <= pc)
        return prev;
    return pb <= pc ? up : upLeft;
}

TEST(RarVm, NativeRgb)
{
    const uint32_t rowBytes = 3 * 40, size = rowBytes * 30, posR = 1;
    std::vector<uint8_t> image(size);
    for (uint32_t i = 0; i < size; i++)
        image[i] = static_cast<uint8_t>((i % rowBytes) * 2 + (i / rowBytes) * 3 + (i % 3) * 50);
    /* The encoder: colour differences to green, then prediction per channel. */
    std::vector<uint8_t> d = image;
    for (uint32_t i = posR; i + 2 < size; i += 3) {
        d[i] = static_cast<uint8_t>(d[i] - d[i + 1]);
        d[i + 2] = static_cast<uint8_t>(d[i + 2] - d[i + 1]);
    }
    const uint32_t width = rowBytes - 3 + 3; /* R0 carries the row width plus 3 */
    std::vector<uint8_t> packed;
    for (uint32_t ch = 0; ch < 3; ch++) {
        int prev = 0;
        for (uint32_t i = ch; i < size; i += 3) {
            int predicted = prev;
            uint32_t w = width - 3;
            if (i >= w + 3)
                predicted = paeth(prev, d[i - w], d[i - w - 3]);
            packed.push_back(static_cast<uint8_t>(predicted - d[i]));
            prev = d[i];
        }
    }
    RarVmProgram prg = {};
    prg.stdFilter = RARF_RGB;
    Machine m;
    m.place(packed);
    m.run(&prg, width, posR, size);
    EXPECT_EQ(m.output(), image);
    /* A width beyond the block leaves it as it is. */
    m.place(packed);
    m.run(&prg, size + 10, posR, size);
    EXPECT_EQ(m.output(), packed);
}

TEST(RarVm, NativeAudio)
{
    const uint32_t channels = 2, size = 4000;
    std::vector<uint8_t> sound(size);
    for (uint32_t i = 0; i < size; i++)
        sound[i] = static_cast<uint8_t>(128 + 100 * ((i / 2) % 64 < 32 ? 1 : -1) *
                                                  static_cast<int>((i / 2) % 32) / 32);
    /* The encoder runs the same adaptive predictor on the original samples. */
    std::vector<uint8_t> packed;
    for (uint32_t ch = 0; ch < channels; ch++) {
        int prevByte = 0, prevDelta = 0, d1 = 0, d2 = 0, d3 = 0, k1 = 0, k2 = 0, k3 = 0;
        unsigned dif[7] = {};
        for (uint32_t i = ch, count = 0; i < size; i += channels, count++) {
            d3 = d2;
            d2 = prevDelta - d1;
            d1 = prevDelta;
            int predicted = ((8 * prevByte + k1 * d1 + k2 * d2 + k3 * d3) >> 3) & 0xFF;
            uint8_t cur = static_cast<uint8_t>(predicted - sound[i]);
            packed.push_back(cur);
            prevDelta = static_cast<int8_t>(sound[i] - prevByte);
            prevByte = sound[i];
            int d = static_cast<int8_t>(cur) * 8;
            int cand[7] = {d, d - d1, d + d1, d - d2, d + d2, d - d3, d + d3};
            for (int j = 0; j < 7; j++)
                dif[j] += abs(cand[j]);
            if ((count & 0x1F) == 0) {
                unsigned best = 0;
                for (unsigned j = 1; j < 7; j++)
                    if (dif[j] < dif[best])
                        best = j;
                int *k[3] = {&k1, &k2, &k3};
                if (best > 0) {
                    int &kk = *k[(best - 1) / 2];
                    if (best % 2 && kk >= -16)
                        kk--;
                    else if (best % 2 == 0 && kk < 16)
                        kk++;
                }
                memset(dif, 0, sizeof(dif));
            }
        }
    }
    RarVmProgram prg = {};
    prg.stdFilter = RARF_AUDIO;
    Machine m;
    m.place(packed);
    m.run(&prg, channels, 0, size);
    EXPECT_EQ(m.output(), sound);
}

TEST(RarVm, NativeUpcaseAndItanium)
{
    RarVmProgram up = {};
    up.stdFilter = RARF_UPCASE;
    Machine m;
    std::string in = "ab\x02" "cd\x02\x02" "e";
    m.place(std::vector<uint8_t>(in.begin(), in.end()));
    m.run(&up, 0, 0, static_cast<uint32_t>(in.size()));
    std::vector<uint8_t> out = m.output();
    EXPECT_EQ(std::string(out.begin(), out.end()), "abCd\x02" "e");

    /* One bundle of template 0x10 (slot 2 checked) with a branch: its 20-bit target drops
     * by the bundle's position in 16-byte units. */
    auto setBits = [](std::vector<uint8_t> &d, uint32_t pos, uint32_t n, uint32_t v) {
        for (uint32_t i = 0; i < n; i++) {
            uint32_t b = pos + i;
            d[b / 8] = static_cast<uint8_t>((d[b / 8] & ~(1 << (b % 8))) | (((v >> i) & 1) << (b % 8)));
        }
    };
    auto getBits = [](const std::vector<uint8_t> &d, uint32_t pos, uint32_t n) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < n; i++)
            v |= ((d[(pos + i) / 8] >> ((pos + i) % 8)) & 1u) << i;
        return v;
    };
    std::vector<uint8_t> code = noise(64, 4);
    code[0] &= 0xE0; /* templates without branches in the other bundles */
    code[32] &= 0xE0;
    code[16] = static_cast<uint8_t>((code[16] & 0xE0) | 0x10);
    const uint32_t slot = 16 * 8 + 2 * 41 + 5;
    setBits(code, slot + 37, 4, 5);
    setBits(code, slot + 13, 20, 0x12345);
    std::vector<uint8_t> want = code;
    setBits(want, slot + 13, 20, 0x12345 - (0x1000 >> 4) - 1);
    RarVmProgram it = {};
    it.stdFilter = RARF_ITANIUM;
    m.place(code, 0x1000);
    m.run(&it, 0, 0, 64, 0x1000);
    std::vector<uint8_t> got = m.output();
    EXPECT_EQ(getBits(got, slot + 13, 20), 0x12345u - 0x101u);
    EXPECT_EQ(got, want);
}

TEST(RarVm, NumbersAndBitInput)
{
    Assembler a;
    const uint32_t values[] = {0, 15, 16, 255, 256, 65535, 65536, 0xFFFFFFFFu};
    for (uint32_t v : values)
        a.num(v);
    std::vector<uint8_t> code = a.code();
    RarVmBitInput in;
    rarVmBitInit(&in, code.data() + 1, static_cast<uint32_t>(code.size() - 1));
    rarVmAddBits(&in, 1);
    for (uint32_t v : values)
        EXPECT_EQ(rarVmReadNumber(&in), v);
    /* past the end every read gives 0 */
    EXPECT_EQ(rarVmReadNumber(&in), 0u);
    EXPECT_EQ(rarVmGetBits(&in), 0u);
}

} // namespace
