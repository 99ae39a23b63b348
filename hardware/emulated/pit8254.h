// Intel 8254 programmable interval timer, as wired in the IBM PC: input clock 1,193,180 Hz,
// counter 0 raises IRQ0, counter 1 refreshes memory, counter 2 drives the speaker and is gated
// by bit 0 of port 0x61. Ports 0x40-0x42 are the counters, 0x43 the control word register.
//
// Time is the count of input clocks since the machine started. Every call carries the clock at
// which it happens, and calls come with clocks that never go down. Between two calls a counter
// runs on its own, so output(), count_element() and the next_* queries work out its state at
// any later clock in closed form instead of stepping clock by clock.
#pragma once

#include <cstdint>

namespace emulated {

using clock_t64 = uint64_t;
inline constexpr clock_t64 never = UINT64_MAX;

class Pit8254 {
public:
    static constexpr uint32_t input_hz = 1193180;

    // As the BIOS leaves it: counter 0 in mode 3 with count 65,536 (low-then-high, binary),
    // running from clock 0; counters 1 and 2 programmed but of no concern until rewritten.
    Pit8254();

    // port is 0..3 (0x40..0x43 less 0x40).
    void write(unsigned port, uint8_t value, clock_t64 clock);
    uint8_t read(unsigned port, clock_t64 clock);

    void set_gate(unsigned counter, bool level, clock_t64 clock);
    bool gate(unsigned counter) const;

    // The counter's OUT pin at `clock`.
    bool output(unsigned counter, clock_t64 clock) const;
    // The first clock after `clock` at which OUT changes, or `never`.
    clock_t64 next_output_change(unsigned counter, clock_t64 clock) const;
    // The first clock after `clock` at which OUT goes from low to high, or `never`.
    clock_t64 next_rising_edge(unsigned counter, clock_t64 clock) const;

    // For the trace and the tests: the mode (0..5) of the last control word, and the count in
    // effect as a number of clocks (a written 0 is 65,536 in binary, 10,000 in BCD).
    unsigned mode(unsigned counter) const;
    uint32_t count(unsigned counter) const;

private:
    // state per counter, in the data sheet's terms
};

}  // namespace emulated
