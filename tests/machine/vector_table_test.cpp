/*
 * Checks the handlers a new table starts with, then that set() replaces the one for the given
 * vector.
 */
#include <gtest/gtest.h>

#include "machine/bios_timer.h"
#include "machine/vector_table.h"

using emulated::handler_pointer;
using emulated::VectorTable;

namespace
{

void some_handler(...) {}

TEST(VectorTable, HoldsTheBiosTimerHandlerOnVector8)
{
    VectorTable table;
    EXPECT_EQ(table.get(8), emulated::bios_timer_isr);
    handler_pointer idle = table.get(0);
    EXPECT_NE(idle, emulated::bios_timer_isr);
    // The counter is wider than uint8_t, which would wrap from 255 to 0 and never end the loop.
    for (unsigned vector = 0; vector < 256; ++vector) {
        if (vector != 8) {
            EXPECT_EQ(table.get(static_cast<uint8_t>(vector)), idle) << vector;
        }
    }
    idle();  // only returns

    table.set(8, some_handler);
    EXPECT_EQ(table.get(8), some_handler);
    // Setting vector 8 must leave its neighbour alone.
    EXPECT_EQ(table.get(9), idle);
    table.set(255, some_handler);
    EXPECT_EQ(table.get(255), some_handler);
}

}  // namespace
