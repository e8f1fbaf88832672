/* The uuencoded and XXE line decoders against sharutils: uuencode's output decodes to the
 * bytes uudecode gives, XXE lines (written here, and checked by translating them into the
 * uuencode alphabet for uudecode) decode to the same bytes, and data cut short end with
 * AERR_INCOMPLETE. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <random>
#include <string>

#include "installer/archive/archive.h"
#include "installer/archive/formats/textenc.h"
#include "tests/installer/archive/archive_builders.h"

namespace {

using archive_test::readFile;
using archive_test::writeFile;

const ArchiveFileOps *const kFops = &kspack_default_fops;
const char kXxe[] = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

class TextLinesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/text-lines-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { system(("rm -rf '" + dir + "'").c_str()); }

    /* Runs a decoder over text from the line after "begin": its result and output. */
    std::pair<int, std::string> decode(const std::string &text,
                                       int (*decoder)(void *, void *, ArchiveCommonState *,
                                                      const ArchiveFileOps *))
    {
        writeFile(dir + "/in", text);
        void *in = FIO_fopen((dir + "/in").c_str(), "rb", kFops);
        void *out = FIO_fopen((dir + "/out").c_str(), "wb", kFops);
        EXPECT_TRUE(in && out);
        char line[1024];
        while (readTextLine(in, line, sizeof line, kFops) >= 0 &&
               std::string(line).compare(0, 6, "begin ") != 0) {
        }
        ArchiveCommonState state{};
        state.fops = kFops;
        int rc = decoder(in, out, &state, kFops);
        FIO_fclose(in, kFops);
        FIO_fclose(out, kFops);
        std::string got;
        readFile(dir + "/out", got);
        return {rc, got};
    }

    /* What sharutils' uudecode makes of the text. */
    std::string uudecode(const std::string &text)
    {
        writeFile(dir + "/u.uue", text);
        EXPECT_EQ(system(("uudecode -o '" + dir + "/u.out' '" + dir + "/u.uue'").c_str()), 0);
        std::string got;
        readFile(dir + "/u.out", got);
        return got;
    }

    std::string dir;
};

std::string sample(size_t n)
{
    std::mt19937 rnd(static_cast<unsigned>(n));
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(rnd() & 0xFF);
    return s;
}

/* XXE lines of 45 bytes (count character first), a count-0 line and "end". */
std::string xxencode(const std::string &data)
{
    std::string text = "begin 644 x.bin\n";
    for (size_t at = 0; at < data.size(); at += 45) {
        std::string part = data.substr(at, 45);
        text += kXxe[part.size()];
        part.append((3 - part.size() % 3) % 3, '\0');
        for (size_t i = 0; i < part.size(); i += 3) {
            unsigned v = static_cast<unsigned char>(part[i]) << 16 |
                         static_cast<unsigned char>(part[i + 1]) << 8 |
                         static_cast<unsigned char>(part[i + 2]);
            for (int k = 3; k >= 0; k--)
                text += kXxe[(v >> (6 * k)) & 63];
        }
        text += '\n';
    }
    return text + "+\nend\n";
}

/* The same lines in the uuencode alphabet, for uudecode. */
std::string xxeToUu(const std::string &text)
{
    std::string out;
    size_t lineStart = 0;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        bool header = text.compare(lineStart, 6, "begin ") == 0 ||
                      text.compare(lineStart, 3, "end") == 0;
        if (c == '\n') {
            lineStart = i + 1;
            out += c;
            continue;
        }
        if (header) {
            out += c;
            continue;
        }
        const char *p = strchr(kXxe, c);
        unsigned v = static_cast<unsigned>(p - kXxe);
        out += v == 0 ? '`' : static_cast<char>(0x20 + v);
    }
    return out;
}

TEST_F(TextLinesTest, UuencodeOutputDecodesLikeUudecode)
{
    for (size_t n : {0u, 1u, 2u, 3u, 44u, 45u, 46u, 5000u}) {
        SCOPED_TRACE(n);
        std::string data = sample(n);
        writeFile(dir + "/data", data);
        std::string cmd = "uuencode x.bin < '" + dir + "/data' > '" + dir + "/a.uue'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        std::string text;
        ASSERT_TRUE(readFile(dir + "/a.uue", text));
        ASSERT_EQ(uudecode(text), data);
        EXPECT_EQ(decode(text, uuDecodeLines), std::make_pair(0, data));
        /* blanks for 0 (older encoders), the trailing ones lost in transit: the short
         * lines count as padded with blanks */
        std::string trimmed, line;
        for (char c : text) {
            if (c != '\n') {
                line += c == '`' ? ' ' : c;
                continue;
            }
            trimmed += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
            line.clear();
        }
        ASSERT_NE(trimmed, text);
        EXPECT_EQ(decode(trimmed, uuDecodeLines), std::make_pair(0, data));
        /* no count-0 line and no "end": the data so far, and AERR_INCOMPLETE */
        std::string cut = text.substr(0, text.rfind("`\nend"));
        if (n > 0) {
            EXPECT_EQ(decode(cut, uuDecodeLines),
                      std::make_pair(static_cast<int>(AERR_INCOMPLETE), data));
        }
    }
}

TEST_F(TextLinesTest, XxeLinesDecodeToWhatUudecodeGivesForTheSameValues)
{
    for (size_t n : {1u, 2u, 45u, 46u, 4000u}) {
        SCOPED_TRACE(n);
        std::string data = sample(n);
        std::string text = xxencode(data);
        ASSERT_EQ(uudecode(xxeToUu(text)), data);
        EXPECT_EQ(decode(text, xxeDecodeLines), std::make_pair(0, data));
        std::string cut = text.substr(0, text.rfind("+\nend"));
        EXPECT_EQ(decode(cut, xxeDecodeLines), std::make_pair(static_cast<int>(AERR_INCOMPLETE), data));
    }
}

} // namespace
