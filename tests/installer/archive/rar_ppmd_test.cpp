/* The RAR PPMd decoder against a small PPMd H encoder kept here: round trips through the
 * decoder's interface, the same streams wrapped in RAR archives and unpacked by the library
 * and by unar (when installed), the block header's limits, and damaged input. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "installer/archive/archive.h"
#include "installer/archive/formats/rar_ppmd.h"
#include "installer/archive/formats/rar_vm.h"

namespace {

/* Carry-less range encoder matching the decoder's normalisation. */
struct RangeEncoder {
    uint32_t low = 0, range = 0xFFFFFFFFu;
    std::string out;

    void normalize()
    {
        for (;;) {
            if ((low ^ (low + range)) >= (1u << 24)) {
                if (range >= (1u << 15))
                    break;
                range = (0u - low) & ((1u << 15) - 1);
            }
            out += static_cast<char>(low >> 24);
            low <<= 8;
            range <<= 8;
        }
    }
    void encode(uint32_t lo, uint32_t hi, uint32_t scale)
    {
        range /= scale;
        low += lo * range;
        range *= hi - lo;
        normalize();
    }
    void encodeBin(uint32_t lo, uint32_t hi)
    {
        range >>= RARPPMD_TOT_BITS;
        low += lo * range;
        range *= hi - lo;
        normalize();
    }
    void flush()
    {
        for (int i = 0; i < 4; i++, low <<= 8)
            out += static_cast<char>(low >> 24);
    }
};

/* Encodes symbols with the decoder's model, mirroring each of its coding steps. */
class PpmdEncoder {
public:
    PpmdEncoder(int order, int mb)
    {
        m_.setup(&kspack_default_fops);
        EXPECT_TRUE(m_.startSubAllocator(mb));
        m_.startModelRare(order);
    }
    ~PpmdEncoder() { m_.stopSubAllocator(); }

    void put(uint8_t c)
    {
        RarPpmdContext *mc = m_.minContext;
        if (mc->numStats != 1) {
            RarPpmdState *p = m_.states(mc->stats);
            uint32_t scale = mc->summFreq, hi = p->freq;
            if (p->symbol == c) {
                rc_.encode(0, hi, scale);
                m_.update1First(p, scale);
            } else {
                bool found = false;
                for (uint32_t i = 1; i < mc->numStats && !found; i++) {
                    ++p;
                    if (p->symbol == c) {
                        rc_.encode(hi, hi + p->freq, scale);
                        m_.update1(p);
                        found = true;
                    }
                    hi += p->freq;
                }
                if (!found) {
                    rc_.encode(hi, scale, scale);
                    m_.escape1();
                }
            }
        } else {
            uint16_t &bs = m_.binSlot();
            if (RarPpmdModel::oneState(mc)->symbol == c) {
                rc_.encodeBin(0, bs);
                m_.binHit(bs);
            } else {
                rc_.encodeBin(bs, RARPPMD_BIN_SCALE);
                m_.binMiss(bs);
            }
        }
        while (!m_.foundState) {
            do {
                m_.orderFall++;
                ASSERT_NE(m_.minContext->suffix, 0u);
                m_.minContext = m_.ctx(m_.minContext->suffix);
            } while (m_.minContext->numStats == m_.numMasked);
            mc = m_.minContext;
            int diff = mc->numStats - m_.numMasked;
            unsigned seeScale;
            RarPpmdSee *see = m_.makeEscFreq2(diff, &seeScale);
            std::vector<RarPpmdState *> ps;
            RarPpmdState *p = m_.states(mc->stats);
            uint32_t total = 0, lo = 0;
            RarPpmdState *hit = nullptr;
            for (uint32_t i = 0; i < mc->numStats; i++, p++)
                if (m_.charMask[p->symbol] != m_.escCount) {
                    if (p->symbol == c) {
                        hit = p;
                        lo = total;
                    }
                    total += p->freq;
                    ps.push_back(p);
                }
            uint32_t scale = seeScale + total;
            if (hit) {
                rc_.encode(lo, lo + hit->freq, scale);
                see->update();
                m_.update2(hit);
            } else {
                rc_.encode(total, scale, scale);
                for (RarPpmdState *q : ps)
                    m_.charMask[q->symbol] = m_.escCount;
                see->summ = static_cast<uint16_t>(see->summ + scale);
                m_.numMasked = mc->numStats;
            }
        }
        m_.afterSymbol();
    }

    std::string finish()
    {
        rc_.flush();
        return rc_.out;
    }

private:
    RarPpmdModel m_;
    RangeEncoder rc_;
};

/* A PPMd block as the RAR 2.9 method carries it: header bytes, then the coded symbols;
 * with escape set, the data's escape characters are doubled as literals and the block ends
 * with the end-of-file code. */
std::string ppmdBlock(const std::string &data, int order, int mb, bool rarEnd, int esc = 2)
{
    std::string block;
    block += static_cast<char>(0x80 | 0x20 | (esc != 2 ? 0x40 : 0) | (order - 1));
    block += static_cast<char>(mb - 1);
    if (esc != 2)
        block += static_cast<char>(esc);
    PpmdEncoder enc(order, mb);
    for (unsigned char c : data) {
        enc.put(c);
        if (rarEnd && c == esc)
            enc.put(1); /* any code but 0 and 2 to 5: the escape character itself */
    }
    if (rarEnd) {
        enc.put(static_cast<uint8_t>(esc));
        enc.put(2);
    }
    return block + enc.finish();
}

struct Source {
    const std::string *data;
    size_t pos;
};

int nextByte(void *ctx)
{
    Source *s = static_cast<Source *>(ctx);
    if (s->pos >= s->data->size())
        return -1;
    return static_cast<unsigned char>((*s->data)[s->pos++]);
}

/* Decodes n symbols of a block made by ppmdBlock (without the leading method flag bit's
 * meaning: the flags byte is read as a whole, as the method does). */
std::string decodeBlock(const std::string &block, size_t n, int *status = nullptr)
{
    Source src{&block, 0};
    RarPpmd *p = rarPpmdNew(&kspack_default_fops);
    int esc = 2;
    std::string out;
    int rc = rarPpmdInit(p, nextByte, &src, &esc);
    if (status)
        *status = rc;
    for (size_t i = 0; rc == 1 && i < n; i++) {
        int c = rarPpmdDecodeChar(p);
        if (c < 0) {
            if (status)
                *status = c;
            break;
        }
        out += static_cast<char>(c);
    }
    rarPpmdFree(p);
    return out;
}

std::string sampleText(size_t n)
{
    static const char *words[] = {"archive ", "filter ", "the ", "model ", "context ",
                                  "escape\n", "range ", "of ", "symbol ", "PPMd, "};
    std::string s;
    uint32_t x = 12345;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        s += words[(x >> 16) % 10];
    }
    s.resize(n);
    return s;
}

std::string noise(size_t n, uint32_t seed)
{
    std::string s;
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1664525u + 1013904223u;
        s += static_cast<char>(seed >> 24);
    }
    return s;
}

TEST(RarPpmd, RoundTripsThroughTheDecoder)
{
    const struct {
        const char *what;
        std::string data;
        int order, mb;
    } cases[] = {
        {"empty", "", 6, 1},
        {"one byte", "x", 2, 1},
        {"text order 6", sampleText(60000), 6, 1},
        {"text order 64", sampleText(60000), 64, 2},
        {"runs", std::string(50000, 'a') + std::string(20000, 'b'), 4, 1},
        {"noise order 2", noise(40000, 7), 2, 1},
        /* fills 1 MB several times over: restarts, glued free blocks, units from text */
        {"noise order 64", noise(250000, 9), 64, 1},
        {"mixed order 16", sampleText(30000) + noise(60000, 3) + sampleText(30000), 16, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string block = ppmdBlock(c.data, c.order, c.mb, false);
        int status = 0;
        std::string out = decodeBlock(block, c.data.size(), &status);
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(out == c.data) << "decoded " << out.size() << " of " << c.data.size();
    }
}

TEST(RarPpmd, BlockHeaderLimits)
{
    /* 200 MB asked for: 25 MB used. */
    std::string block = ppmdBlock("abc", 8, 1, false);
    block[1] = static_cast<char>(199);
    Source src{&block, 0};
    RarPpmd *p = rarPpmdNew(&kspack_default_fops);
    int esc = 2;
    ASSERT_EQ(rarPpmdInit(p, nextByte, &src, &esc), 1);
    EXPECT_GE(rarPpmdMemorySize(p), 25u << 20);
    EXPECT_LT(rarPpmdMemorySize(p), (25u << 20) + 64);

    /* A block without the reset flag continues the model; a new escape character is read. */
    std::string cont = {static_cast<char>(0x80 | 0x40 | 7), static_cast<char>(0x55), 0, 0, 0, 0};
    Source src2{&cont, 0};
    EXPECT_EQ(rarPpmdInit(p, nextByte, &src2, &esc), 1);
    EXPECT_EQ(esc, 0x55);

    /* Order 1 is refused and drops the model, so a following continuation is refused too. */
    std::string order1 = {static_cast<char>(0x80 | 0x20 | 0), 0, 0, 0, 0, 0};
    Source src3{&order1, 0};
    EXPECT_EQ(rarPpmdInit(p, nextByte, &src3, &esc), 0);
    EXPECT_EQ(rarPpmdMemorySize(p), 0u);
    Source src4{&cont, 0};
    EXPECT_EQ(rarPpmdInit(p, nextByte, &src4, &esc), 0);

    /* After damage the caller's clean-up leaves a 1 MB model ready to decode. */
    rarPpmdCleanUp(p);
    EXPECT_GE(rarPpmdMemorySize(p), 1u << 20);
    EXPECT_LT(rarPpmdMemorySize(p), 2u << 20);
    rarPpmdFree(p);
}

TEST(RarPpmd, DamagedAndShortInputEndCleanly)
{
    /* Garbage after a valid header decodes to something or reports damage, never more. */
    for (uint32_t seed = 1; seed <= 40; seed++) {
        std::string block = std::string{static_cast<char>(0xA0 | (seed % 31)), 0} +
                            noise(2000, seed);
        int status = 0;
        std::string out = decodeBlock(block, 20000, &status);
        EXPECT_TRUE(status == 0 || status == 1 || status == -1 || status == -2) << status;
    }
    /* A stream cut short reports the end of the input. */
    std::string block = ppmdBlock(sampleText(5000), 6, 1, false);
    block.resize(block.size() / 2);
    int status = 0;
    decodeBlock(block, 5000, &status);
    EXPECT_EQ(status, -2);
}

/* ---- cross-check with unar ---- */

void put16(std::string &s, unsigned v)
{
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string &s, uint32_t v)
{
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

/* A RAR archive of one entry packed with the RAR 2.9 method from the given stream. */
std::string rarOfOne(const std::string &name, const std::string &packed, const std::string &data)
{
    std::string rar("Rar!\x1A\x07\x00", 7);
    std::string main;
    main += static_cast<char>(0x73);
    put16(main, 0), put16(main, 13), put16(main, 0), put32(main, 0);
    put16(rar, rarVmCrc32(0, reinterpret_cast<const uint8_t *>(main.data()), main.size()) & 0xFFFF);
    rar += main;
    std::string head;
    head += static_cast<char>(0x74);
    put16(head, 0x8000), put16(head, static_cast<unsigned>(32 + name.size()));
    put32(head, static_cast<uint32_t>(packed.size())), put32(head, static_cast<uint32_t>(data.size()));
    head += static_cast<char>(3); /* Unix */
    put32(head, rarVmCrc32(0, reinterpret_cast<const uint8_t *>(data.data()), data.size()));
    put32(head, 0x5A210000u);
    head += static_cast<char>(29);
    head += static_cast<char>(0x33);
    put16(head, static_cast<unsigned>(name.size()));
    put32(head, 0100644);
    head += name;
    put16(rar, rarVmCrc32(0, reinterpret_cast<const uint8_t *>(head.data()), head.size()) & 0xFFFF);
    rar += head + packed;
    std::string end;
    end += static_cast<char>(0x7B);
    put16(end, 0x4000), put16(end, 7);
    put16(rar, rarVmCrc32(0, reinterpret_cast<const uint8_t *>(end.data()), end.size()) & 0xFFFF);
    return rar + end;
}

/* The symbols of a RAR 2.9 PPMd stream and the bytes they stand for: literals (the escape
 * character doubled), matches and repeats as escape codes 4 and 5, and the end code. */
struct Script {
    int esc = 2;
    std::string symbols, expect;

    void lit(const std::string &data)
    {
        for (char c : data) {
            symbols += c;
            if (static_cast<unsigned char>(c) == esc)
                symbols += '\x01';
        }
        expect += data;
    }
    void match(uint32_t distance, uint32_t length)
    {
        uint32_t d = distance - 2;
        symbols += static_cast<char>(esc);
        symbols += '\x04';
        symbols += static_cast<char>(d >> 16), symbols += static_cast<char>(d >> 8);
        symbols += static_cast<char>(d), symbols += static_cast<char>(length - 32);
        copy(distance, length);
    }
    void repeat(uint32_t length)
    {
        symbols += static_cast<char>(esc);
        symbols += '\x05';
        symbols += static_cast<char>(length - 4);
        copy(1, length);
    }
    void copy(uint32_t distance, uint32_t length)
    {
        for (uint32_t i = 0; i < length; i++)
            expect += expect[expect.size() - distance];
    }
    /* The block: flags byte (method bit, reset, escape), memory byte, then the coded
     * symbols and the end code. mbByte is what the header asks; mb the model's real size. */
    std::string block(int order, int mb, int mbByte) const
    {
        std::string b;
        b += static_cast<char>(0x80 | 0x20 | (esc != 2 ? 0x40 : 0) | (order - 1));
        b += static_cast<char>(mbByte);
        if (esc != 2)
            b += static_cast<char>(esc);
        PpmdEncoder enc(order, mb);
        for (unsigned char c : symbols)
            enc.put(c);
        enc.put(static_cast<uint8_t>(esc));
        enc.put(2);
        return b + enc.finish();
    }
};

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/* One-entry RAR 2.9 archives of PPMd streams, unpacked by the library and by unar. */
TEST(RarPpmd, ArchivesAgreeWithLibraryAndUnar)
{
    bool haveUnar = access("/usr/bin/unar", X_OK) == 0;
    char tmpl[] = "/tmp/rarppmd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    struct Case {
        const char *name;
        Script script;
        int order, mb, mbByte;
    };
    std::vector<Case> cases;
    auto add = [&](const char *name, int order, int mb, int mbByte, int esc,
                   const std::function<void(Script &)> &fill) {
        Case c{name, Script(), order, mb, mbByte};
        c.script.esc = esc;
        fill(c.script);
        cases.push_back(c);
    };
    add("text.txt", 6, 1, 0, 2, [](Script &s) { s.lit(sampleText(80000)); });
    add("escapes.bin", 4, 1, 0, 2,
        [](Script &s) { s.lit(std::string("\x02\x02 two \x02") + sampleText(3000)); });
    add("own-escape.bin", 8, 1, 0, 7,
        [](Script &s) { s.lit(sampleText(5000) + "\x07\x07"); });
    add("noise.bin", 64, 1, 0, 2, [](Script &s) { s.lit(noise(200000, 9)); });
    add("mixed.bin", 16, 1, 0, 2, [](Script &s) {
        s.lit(sampleText(30000) + noise(60000, 3) + sampleText(30000));
    });
    /* 200 MB asked for: the model has 25 MB, so the stream only decodes with that size */
    add("big-model.bin", 64, 25, 199, 2, [](Script &s) { s.lit(noise(300000, 4)); });
    add("matches.bin", 6, 1, 0, 2, [](Script &s) {
        s.lit(sampleText(70000));
        s.match(1500, 32 + 200);
        s.lit("tail");
        s.repeat(4 + 255);
        s.match(2, 32);
        s.lit(sampleText(100));
        s.match(0x10000 + 5, 32 + 7);
    });
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string &data = c.script.expect;
        std::string archive = dir + "/" + c.name + ".rar";
        std::ofstream(archive, std::ios::binary)
            << rarOfOne(c.name, c.script.block(c.order, c.mb, c.mbByte), data);

        int error = 0, type = 0;
        ArchiveHandle *h = ArchiveOpen(nullptr, archive.c_str(), nullptr, &error, &type, nullptr);
        ASSERT_NE(h, nullptr) << error;
        EXPECT_EQ(type, 20);
        ArchiveEntry *e = nullptr;
        ASSERT_EQ(ArchiveFindFirst(h, &e), 1);
        std::string libDir = dir + "/lib-" + c.name;
        EXPECT_EQ(ArchiveExtractFile(h, e, libDir.c_str(), ""), 0);
        ArchiveClose(h);
        std::string got = readFile(libDir + "/" + c.name);
        EXPECT_TRUE(got == data) << "library gave " << got.size() << " of " << data.size();

        if (!haveUnar)
            continue;
        std::string outDir = dir + "/unar-" + c.name;
        std::string cmd = "/usr/bin/unar -q -f -o '" + outDir + "' '" + archive + "' >/dev/null 2>&1";
        EXPECT_EQ(system(cmd.c_str()), 0);
        got = readFile(outDir + "/" + c.name);
        EXPECT_TRUE(got == data) << "unar gave " << got.size() << " of " << data.size();
    }
    std::string rm = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(rm.c_str()), 0);
}

} // namespace
