// The instructions per timer interrupt of BLIPTUNE.EXE: the rate check (hardware/dos/pc.cpp,
// our_path_instructions) counts on the number while it plays.

#include <gtest/gtest.h>

#include "interrupt_path.h"

namespace
{

TEST(DosInterruptPath, IsAsShortAsTheRateCheckCountsOn)
{
    dosbox::InterruptPath playing = dosbox::interrupt_path(BLIPTUNE_DOS_ELF, true);
    dosbox::InterruptPath finished = dosbox::interrupt_path(BLIPTUNE_DOS_ELF, false);
    ASSERT_EQ(playing.error, "");
    ASSERT_EQ(finished.error, "");
    EXPECT_EQ(playing.entry, 11);
    EXPECT_EQ(playing.total(), 24) << "keep our_path_instructions in hardware/dos/pc.cpp in step";
    EXPECT_EQ(finished.total(), 17);
}

}  // namespace
