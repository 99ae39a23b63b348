// Judging a run by the emulated machine's trace: what the player must do with a given file.
#pragma once

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/trace.h"

namespace e2e
{

using test_support::Event;
using test_support::Interrupt;
using test_support::Trace;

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
// machine as the BIOS left it and the tick count that the standard rate would have given. `status`
// is "0", or "signal:N" after a break, when playback may end after any number of samples.
testing::AssertionResult check_playback(const Trace &trace, const std::vector<uint8_t> &file,
                                        uint32_t rate, const std::string &status);

// The values written to port 0x42, in order.
std::vector<unsigned> counts_played(const Trace &trace);

// The trace's lines without the Finished-phase interrupts, with the clocks after the last
// sample and the tick count replaced by placeholders: what every speed must give alike.
std::vector<std::string> speed_independent_lines(const Trace &trace);

// The player's usage text, and its report line for a file.
extern const std::string usage_text;
std::string report_line(const std::string &name, size_t size, uint32_t rate);

// Standard output after the report line: counter texts "%lu\r", strictly increasing, each
// within 44 .. size - 1, and then `ending` ("" or "\n" after a break).
testing::AssertionResult check_counter_texts(const std::string &text, uint32_t size,
                                             const std::string &ending);

}  // namespace e2e
