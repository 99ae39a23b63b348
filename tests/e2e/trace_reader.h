// Reading the emulated machine's trace (BLIPTUNE_TRACE) and judging a run by it.
//
// parse_trace takes the text apart line by line, refuses any line that is not written exactly
// as the format says, and sorts the events into the interrupts (an `irq 0` line and what
// happens at its clock up to the EOI) and main's own accesses. The check_* functions compare a
// run against what the player must do with a given file.
#pragma once

#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace e2e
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

// Fails on a malformed line, clocks that go down, an interrupt without its EOI, main's access
// at another clock than the last interrupt's, and anything but one exit line at the end.
testing::AssertionResult parse_trace(const std::string &text, Trace &trace);

// The expected lines, for comparisons with a readable difference.
std::string out_line(uint64_t clock, unsigned port, unsigned value);
std::vector<std::string> setup_lines(uint32_t rate);  // at clock 0
std::vector<std::string> restore_lines(uint64_t clock);
std::string exit_line(uint64_t clock, const std::string &status, uint64_t ticks);
std::vector<std::string> lines_of(const std::vector<Event> &events);

// A refused run: nothing but `0 exit STATUS ch0=3/65536 port61=0x0c vector8=bios ticks=0`.
testing::AssertionResult check_untouched(const Trace &trace, int status);

// A playback of `file` (the whole file, header included) at `rate`, exactly: the set-up at
// clock 0, one interrupt per edge of counter 0 at 1 + k * period, each of the first ones
// playing the next sample byte divided by 4 before the BIOS's EOI, then only EOIs (the
// Finished phase), the restore at the last interrupt's clock and the exit line with the
// machine as the BIOS left it. `status` is "0", or "signal:N" after a break, when playback
// may end after any number of samples.
testing::AssertionResult check_playback(const Trace &trace, const std::vector<uint8_t> &file,
                                        uint32_t rate, const std::string &status);

// The values written to port 0x42, in order.
std::vector<unsigned> counts_played(const Trace &trace);

// The trace's lines without the Finished-phase interrupts, with the clocks after the last
// sample and the tick count replaced by placeholders: what every speed must give alike.
std::vector<std::string> speed_independent_lines(const Trace &trace);

// Standard output after the report line: counter texts "%lu\r", strictly increasing, each
// within 44 .. size - 1, and then `ending` ("" or "\n" after a break).
testing::AssertionResult check_counter_texts(const std::string &text, uint32_t size,
                                             const std::string &ending);

}  // namespace e2e
