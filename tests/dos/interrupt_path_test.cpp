// The instructions per timer interrupt of BLIPTUNE.EXE: the rate check (hardware/dos/pc.cpp,
// our_path_instructions) counts on the number while it plays, and on the number of its own
// counting body's path, which it measures with the chain (probe_path_instructions), and on the
// length of a pass of its timing loop (chain_pass_instructions).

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
    EXPECT_EQ(playing.entry, 12);
    EXPECT_EQ(playing.total(), 25) << "keep our_path_instructions in hardware/dos/pc.cpp in step";
    EXPECT_EQ(finished.total(), 18);
    dosbox::InterruptPath probe = dosbox::interrupt_path(BLIPTUNE_DOS_ELF, true, "dos_probe_body");
    ASSERT_EQ(probe.error, "");
    EXPECT_EQ(probe.total(), 15) << "keep probe_path_instructions in hardware/dos/pc.cpp in step";
    EXPECT_EQ(dosbox::loop_instructions(BLIPTUNE_DOS_ELF, "pass"), 40)
        << "keep chain_pass_instructions in hardware/dos/pc.cpp in step";
}

}  // namespace
