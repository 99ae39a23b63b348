/*
 * Writes all 256 byte values to one port in turn, checking the read-back and bits 0 and 1.
 */
#include <gtest/gtest.h>

#include "machine/system_control_port.h"

using emulated::SystemControlPort;

namespace
{

TEST(SystemControlPort, EveryBitReadsBackAsWritten)
{
    SystemControlPort port;
    EXPECT_EQ(port.read(), 0x0c);
    for (unsigned value = 0; value < 256; ++value) {
        port.write(static_cast<uint8_t>(value));
        ASSERT_EQ(port.read(), value);
        EXPECT_EQ(port.counter2_gate(), (value & 1) != 0);
        EXPECT_EQ(port.speaker_enabled(), (value & 2) != 0);
        // Bit 1 gates the input: after writing 2, high passes and low stays low.
        EXPECT_EQ(port.speaker_input(true), (value & 2) != 0);
        EXPECT_FALSE(port.speaker_input(false));
    }
}

}  // namespace
