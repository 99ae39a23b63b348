// The BIOS timer handler as the machine runs it: IRQ0 at counter 0's rising edges, the tick
// count and the EOI that ends the interrupt's service.
#include <gtest/gtest.h>

#include "machine/bios_timer.h"
#include "machine/machine.h"

using emulated::bios_data_area;
using emulated::machine;
using emulated::run_interrupts;

namespace
{

TEST(BiosTimer, TicksRollOverAtMidnightAndEveryInterruptEnds)
{
    // Power-on: counter 0 rises every 65,536 clocks; the vector holds the BIOS handler.
    ASSERT_EQ(machine.vectors.get(8), emulated::bios_timer_isr);
    emulated::clock_t64 edge = machine.pit.next_rising_edge(0, machine.now);

    bios_data_area.timer_ticks = 5;
    ASSERT_EQ(run_interrupts(edge, 1), 1u);
    EXPECT_EQ(machine.now, edge);
    EXPECT_EQ(bios_data_area.timer_ticks, 6u);
    EXPECT_EQ(bios_data_area.midnight_flag, 0);
    EXPECT_FALSE(machine.pic.irq0_in_service());

    bios_data_area.timer_ticks = emulated::BiosDataArea::ticks_per_day - 1;
    ASSERT_EQ(run_interrupts(edge + 65536, 1), 1u);
    EXPECT_EQ(bios_data_area.timer_ticks, 0u);
    EXPECT_EQ(bios_data_area.midnight_flag, 1);
    EXPECT_FALSE(machine.pic.irq0_in_service());

    // The next edges go on ticking; none is lost to a missing EOI.
    ASSERT_EQ(run_interrupts(edge + 4 * 65536, 10), 3u);
    EXPECT_EQ(bios_data_area.timer_ticks, 3u);
    EXPECT_EQ(bios_data_area.midnight_flag, 1);
}

// The time of day moved on by many ticks at once, as the player mends it after playback, and
// the ticks counted between two readings, across midnight too.
TEST(BiosTimer, TimeOfDayMovesOnAndCountsAcrossMidnight)
{
    const uint32_t day = emulated::BiosDataArea::ticks_per_day;
    struct Case {
        uint32_t ticks;
        uint8_t flag;
        uint32_t advance;
        uint32_t ticks_after;
        uint8_t flag_after;
    };
    const Case cases[] = {
        {100, 0, 37, 137, 0},    {day - 38, 0, 37, day - 1, 0},
        {day - 37, 0, 37, 0, 1}, {day - 10, 0, 65509, 65499, 1},
        {5, 1, 20, 25, 1},       {0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.ticks << " + " << c.advance);
        emulated::BiosDataArea before;
        before.timer_ticks = c.ticks;
        before.midnight_flag = c.flag;
        emulated::BiosDataArea after = before;
        after.advance(c.advance);
        EXPECT_EQ(after.timer_ticks, c.ticks_after);
        EXPECT_EQ(after.midnight_flag, c.flag_after);
        EXPECT_EQ(after.ticks_since(before), c.advance);
    }
}

}  // namespace
