// The BIOS's INT 8 as far as the player relies on it: it keeps the time of day and acknowledges
// the interrupt. It runs inside the machine's interrupts, so it only touches plain memory and
// ports.
#include "machine/bios_timer.h"

#include "machine/machine.h"

namespace emulated
{

BiosDataArea bios_data_area;

void BiosDataArea::advance(uint32_t ticks)
{
    uint64_t count = (uint64_t)timer_ticks + ticks;
    if (count >= ticks_per_day) {
        count %= ticks_per_day;
        midnight_flag = 1;
    }
    timer_ticks = (uint32_t)count;
}

uint32_t BiosDataArea::ticks_since(const BiosDataArea &earlier) const
{
    return timer_ticks >= earlier.timer_ticks ? timer_ticks - earlier.timer_ticks
                                              : timer_ticks + ticks_per_day - earlier.timer_ticks;
}

void bios_timer_isr(...)
{
    bios_data_area.advance(1);
    bus_out(0x20, 0x20);  // non-specific EOI, on the bus like any port access (and observed)
}

}  // namespace emulated
