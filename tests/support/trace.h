// Reading the emulated machine's trace (BLIPTUNE_TRACE).
//
// parse_trace takes the text apart line by line, refuses any line that is not written exactly
// as the format says, and sorts the events into the interrupts (an `irq 0` line and what
// happens at its clock up to the EOI) and main's own accesses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support
{

struct Event {
    enum class Kind { out, in, getvect, setvect, irq, exit };
    uint64_t clock = 0;
    Kind kind = Kind::out;
    unsigned port = 0, value = 0;  // out, in
    unsigned vector = 0;           // getvect, setvect; irq: the IRQ number
    std::string handler;           // getvect, setvect
    // exit
    std::string status;  // "0", "255", "signal:2"
    unsigned ch0_mode = 0;
    uint32_t ch0_count = 0;
    unsigned port61 = 0;
    std::string vector8;
    uint64_t ticks = 0;

    std::string line;  // as it stands in the trace
};

struct Interrupt {
    uint64_t clock = 0;
    std::vector<Event> body;        // after the irq line, up to and including the EOI
    size_t main_events_before = 0;  // how many of main's events precede it
};

struct Trace {
    std::vector<Event> events;       // every line, in order
    std::vector<Event> main_events;  // outside every interrupt; the exit line excluded
    std::vector<Interrupt> interrupts;
    Event exit;
};

// What is wrong with `text` as a trace, or "" when nothing is; `trace` holds what was read.
// Refused: a malformed line, clocks that go down, an interrupt without its EOI, main's access
// at another clock than the last interrupt's, and anything but one exit line at the end.
// A trace that the machine had to cut short (`cut`) may have its exit line at a later clock.
std::string parse_trace(const std::string &text, Trace &trace, bool cut = false);

// The `out` events, in order.
std::vector<Event> port_writes(const Trace &trace);

// Pieces of the format, for checks that read or write lines of their own.
std::string hex_byte(unsigned value);  // "0x0c"
std::vector<std::string> split(const std::string &text, char separator);
// Digits only (and a to f for base 16), at most 19 of them.
bool parse_number(const std::string &text, uint64_t &value, int base = 10);

}  // namespace test_support
