// The real-mode interrupt vector table, 256 vectors, and the BIOS's timer interrupt handler
// with the part of the BIOS data area that it keeps: the time-of-day tick count at 0040:006C
// and the midnight flag at 0040:0070.
#pragma once

#include <atomic>
#include <cstdint>

namespace emulated
{

using handler_pointer = void (*)(...);

class VectorTable
{
  public:
    VectorTable();  // vector 8 holds bios_timer_isr, every other vector a handler that only returns
    handler_pointer get(uint8_t vector) const;
    void set(uint8_t vector, handler_pointer handler);  // replaced whole, never half

    // The names the trace gives handlers: the BIOS's own are known from the start; a program's
    // handler is named when it is first installed. A handler keeps its first name; a name must
    // outlive the table (a string literal). Unnamed handlers are "unknown".
    void name_handler(handler_pointer handler, const char *name);
    const char *name_of(handler_pointer handler) const;

  private:
    struct Name {
        handler_pointer handler;
        const char *name;
    };
    std::atomic<handler_pointer> vectors_[256];
    Name names_[8] = {};  // named from main only, read from anywhere: filled once, in order
    std::atomic<unsigned> named_{0};
};

struct BiosDataArea {
    static constexpr uint32_t ticks_per_day = 0x1800B0;
    uint32_t timer_ticks = 0;
    uint8_t midnight_flag = 0;
};

extern BiosDataArea bios_data_area;

// INT 8 of the BIOS: one tick more (back to 0 at midnight, with the midnight flag set), then
// the EOI to the 8259A through port 0x20, as the real one sends it.
void bios_timer_isr(...);

}  // namespace emulated
