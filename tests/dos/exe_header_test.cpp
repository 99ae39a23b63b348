// The MZ header that dos/dos.ld writes, read back from the built programs: DOS loads exactly
// what the header describes, so a wrong field loads a cut image or runs from the wrong place.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace
{

struct Header {
    uint16_t magic, last_page_bytes, pages, relocations, header_paragraphs, min_paragraphs,
        max_paragraphs, ss, sp, checksum, ip, cs, relocation_table, overlay;
};

class DosExecutable : public testing::TestWithParam<const char *>
{
};

TEST_P(DosExecutable, HeaderDescribesATinyModelImage)
{
    std::ifstream in(GetParam(), std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << GetParam();
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GE(file.size(), 32u);
    uint16_t words[14];
    for (int i = 0; i < 14; ++i) {
        words[i] = (uint16_t)(file[2 * i] | file[2 * i + 1] << 8);
    }
    Header h;
    static_assert(sizeof h == sizeof words);
    std::memcpy(&h, words, sizeof h);

    EXPECT_EQ(h.magic, 0x5a4d);
    EXPECT_EQ((size_t)(h.pages - 1) * 512 + (h.last_page_bytes ? h.last_page_bytes : 512),
              file.size());
    EXPECT_EQ(h.relocations, 0);
    EXPECT_EQ(h.header_paragraphs, 2);
    // CS and SS both the PSP's segment: the image starts at offset 100h of our segment.
    EXPECT_EQ(h.cs, 0xfff0);
    EXPECT_EQ(h.ss, 0xfff0);
    size_t image_end = 0x100 + file.size() - 32;
    EXPECT_GE(h.ip, 0x100);
    EXPECT_LT(h.ip, image_end);
    // The stack lies above the image, within the memory the header asks for, and even.
    EXPECT_GT(h.sp, image_end);
    EXPECT_LE(h.sp, image_end + (size_t)h.min_paragraphs * 16);
    EXPECT_EQ(h.sp % 2, 0);
    EXPECT_EQ(h.max_paragraphs, 0xffff);
}

INSTANTIATE_TEST_SUITE_P(Built, DosExecutable,
                         testing::Values(BLIPTUNE_DOS_EXE, BLIPTUNE_DOS_PROBE, BLIPTUNE_DOS_HEAVY,
                                         BLIPTUNE_DOS_TEMPO));

}  // namespace
