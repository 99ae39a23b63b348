// Intel 8254 programmable interval timer, as wired in the IBM PC: input clock 1,193,180 Hz,
// counter 0 raises IRQ0, counter 1 refreshes memory, counter 2 drives the speaker and is gated
// by bit 0 of port 0x61. Ports 0x40-0x42 are the counters, 0x43 the control word register.
//
// Time is the count of input clocks since the machine started. Every call carries the clock at
// which it happens, and calls come with clocks that never go down. Between two calls a counter
// runs on its own, so output(), count_element() and the next_* queries work out its state at
// any later clock in closed form instead of stepping clock by clock.
//
// A call at clock t acts during the clock that starts at t: a count written at t reaches the
// counting element at the clock pulse t + 1, which does not count; a gate changed at t counts
// or stops counting from the pulse t + 1 on. Where the data sheet leaves a case open, this
// counter does the following:
// - A count of 1 in mode 2 or 3 (the data sheet calls it illegal) stops the counter with OUT
//   high: no edges, so counter 0 then raises no IRQ0. The next count written starts it again
//   at the next clock, as a first count would.
// - In mode 0 with a two-byte count, the first byte stops counting and drives OUT low.
// - Until its first count (or, in modes 1 and 5, its first trigger) after a control word the
//   counting element holds the value it had when the control word came.
// - A BCD count with a digit above 9 is taken at its digits' face value.
// - A control word drops a count or status latch that has not been read.
// - A read of port 0x43 gives 0xFF (the control word register cannot be read).
#pragma once

#include <cstdint>

#include "machine/clock.h"

namespace emulated
{

class Pit8254
{
  public:
    // The input clock is emulated time's own: clocks_per_second (machine/clock.h).

    // As the BIOS leaves it, every count loaded at clock 0: counter 0 in mode 3 with count
    // 65,536 (low-then-high, binary), counter 1 in mode 2 with count 18 (low byte only),
    // counter 2 in mode 3 with count 1,331 (the BIOS beep, low-then-high) and its gate low.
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
    // Both of the above from one look at the counter, and the change after that one, for a
    // caller that follows OUT edge by edge (the speaker, at every count): OUT changes at
    // next_change, again at change_after, and not in between. After a count in mode 0 one look
    // tells its whole pulse: OUT low, its rise, and no change after it.
    struct OutputAhead {
        bool high = false;
        clock_t64 next_change = never;
        clock_t64 change_after = never;
    };
    OutputAhead output_and_next_change(unsigned counter, clock_t64 clock) const;
    // The first clock after `clock` at which OUT goes from low to high, or `never`.
    clock_t64 next_rising_edge(unsigned counter, clock_t64 clock) const;

    // The counting element at `clock`, as a read without a latch would show it (BCD digits in
    // BCD). Mode 3 counts down by two; with an odd count it runs from count - 1.
    uint16_t count_element(unsigned counter, clock_t64 clock) const;

    // For the machine's reports and the tests: the mode (0..5) of the last control word, and the
    // count in effect as a number of clocks (a written 0 is 65,536 in binary, 10,000 in BCD):
    // the count last written in full, which a control word does not clear.
    unsigned mode(unsigned counter) const;
    uint32_t count(unsigned counter) const;

  private:
    // What the counting element does from `since` on while no call comes: the gate and the
    // count register stay as they are, so this and the counter's programming determine OUT and
    // the counting element at every later clock.
    struct Run {
        clock_t64 since = 0;         // holds after every call at this clock
        bool loaded = false;         // false: waiting for a count (modes 1, 5: for a trigger)
        bool load_pending = false;   // the count register reaches the element at since + 1
        bool halted = false;         // mode 0: first of two count bytes written
        bool null_count = true;      // the count register holds a count not yet loaded
        uint32_t count = 0;          // the count the element runs with, in clocks
        uint64_t elapsed = 0;        // modes 0, 1, 4, 5: counted clocks since the load;
                                     // modes 2, 3: position within the period
        clock_t64 terminal = never;  // modes 4, 5: the clock at which the count reached zero
        uint16_t held = 0;           // the element while not loaded
    };

    struct Counter {
        // The last control word.
        uint8_t control = 0;  // its bits 5-0: access, mode as written, BCD
        uint8_t mode = 0;     // 0..5
        uint8_t access = 3;   // 1 LSB only, 2 MSB only, 3 LSB then MSB
        bool bcd = false;

        // The count register.
        uint16_t count_register = 0;  // as written
        uint32_t count_clocks = 0;    // decoded
        bool count_written = false;   // a complete count since the control word
        bool msb_write_next = false;
        uint8_t lsb_written = 0;

        // The output latches and the read byte sequence.
        bool msb_read_next = false;
        bool count_latched = false;
        uint16_t count_latch = 0;
        bool status_latched = false;
        uint8_t status_latch = 0;

        bool gate = true;
        Run run;
    };

    // Moves `run` on to `clock` in place (a clock before run.since leaves it as it is): the
    // queries step a run from event to event, and a copy of it at every step cost more than
    // the step itself.
    static void advance(const Counter &counter, Run &run, clock_t64 clock);
    static Run run_at(const Counter &counter, clock_t64 clock);
    static bool output_of(const Counter &counter, const Run &run, clock_t64 clock);
    static uint16_t element_of(const Counter &counter, const Run &run);
    static clock_t64 next_event(const Counter &counter, const Run &run, clock_t64 clock);
    // The first change of OUT after `clock`, where it is at `level`, with `run` (at `clock`)
    // moved on to it, so that the search for the change after it goes on from there; `run` is
    // of no use after never. The caller knows the level: it looked, or it found the change.
    static clock_t64 next_change(const Counter &counter, Run &run, clock_t64 clock, bool level);

    void write_control(uint8_t value, clock_t64 clock);
    void write_count(Counter &counter, uint8_t value, clock_t64 clock);
    void latch_count(Counter &counter, clock_t64 clock);
    void latch_status(Counter &counter, clock_t64 clock);

    Counter counters_[3];
};

}  // namespace emulated
