// The BIOS's timer interrupt handler, INT 8, with the part of the BIOS data area that it keeps:
// the time-of-day tick count at 0040:006C and the midnight flag at 0040:0070.
#pragma once

#include <cstdint>

namespace emulated
{

struct BiosDataArea {
    static constexpr uint32_t ticks_per_day = 0x1800B0;
    uint32_t timer_ticks = 0;
    uint8_t midnight_flag = 0;

    // `ticks` more, as the BIOS counts them: back to 0 at midnight, with the flag set.
    void advance(uint32_t ticks);
    // The ticks counted since `earlier`, where less than a day of counting lies between.
    uint32_t ticks_since(const BiosDataArea &earlier) const;
};

extern BiosDataArea bios_data_area;

// One tick more (back to 0 at midnight, with the midnight flag set), then the EOI to the 8259A
// through port 0x20, as the real one sends it.
void bios_timer_isr(...);

}  // namespace emulated
