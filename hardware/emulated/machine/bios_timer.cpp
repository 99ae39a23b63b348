// The BIOS's INT 8 as far as the player relies on it: it keeps the time of day and acknowledges
// the interrupt. It runs inside the machine's interrupts, so it only touches plain memory and
// ports.
#include "machine/bios_timer.h"

#include "machine/machine.h"

namespace emulated
{

BiosDataArea bios_data_area;

void bios_timer_isr(...)
{
    uint32_t ticks = bios_data_area.timer_ticks + 1;
    if (ticks >= BiosDataArea::ticks_per_day) {
        ticks = 0;
        bios_data_area.midnight_flag = 1;
    }
    bios_data_area.timer_ticks = ticks;
    bus_out(0x20, 0x20);  // non-specific EOI, on the bus like any port access (and observed)
}

}  // namespace emulated
