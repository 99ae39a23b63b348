// What the machine tells whoever hosts it. The machine calls these as things happen and knows
// nothing of what listens: on the host the trace writes them down, the speaker takes its edges
// from them and the interrupt clock follows counter 0's period.
//
// The calls come from wherever the machine runs: inside an interrupt, or in main's bus cycles.
// They never overlap, but they may interrupt anything else the host does, so what they do must
// be async-signal-safe on a host that delivers interrupts as signals.
#pragma once

#include <cstdint>

#include "machine/clock.h"

namespace emulated
{

class MachineObserver
{
  public:
    // A byte was written to `port` (the full port number) at `clock`; its device has taken it.
    virtual void port_written(clock_t64 clock, unsigned port, uint8_t value) = 0;
    // A byte was read from `port` at `clock`.
    virtual void port_read(clock_t64 clock, unsigned port, uint8_t value) = 0;
    // Emulated time has moved on to a rising edge of counter 0, at `clock`.
    virtual void time_advanced(clock_t64 clock) = 0;
    // At that edge the 8259A delivers IRQ0: the handler on vector 8 is entered next.
    virtual void interrupt_taken(clock_t64 clock) = 0;
    // Counter 0 was given another count (a write completed it): its interrupts get a new
    // period, at once or at its next reload as the mode has it.
    virtual void counter0_period_changed(clock_t64 clock) = 0;

  protected:
    ~MachineObserver() = default;
};

}  // namespace emulated
