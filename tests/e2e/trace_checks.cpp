/*
 * Judges a traced run by building the text that the trace should hold and comparing it with the
 * text it does hold. The line builders feed the checks: check_untouched expects a lone exit line,
 * while check_playback works out the set-up, interrupts, restore and exit line from the file and
 * the rate. A builder's formatting must therefore match the trace's to the character. The later
 * functions reduce a trace to its counts or to what does not depend on speed, and check the
 * player's standard output.
 */
#include "trace_checks.h"

#include "support/wave_file.h"

#include <algorithm>

namespace e2e
{

namespace
{

using Kind = Event::Kind;
using test_support::hex_byte;
using test_support::parse_number;
using test_support::pit_input_hz;
using test_support::split;

std::string joined(const std::vector<std::string> &lines)
{
    std::string s;
    for (const auto &line : lines) {
        s += "    " + line + "\n";
    }
    return s;
}

testing::AssertionResult same_lines(const std::vector<std::string> &actual,
                                    const std::vector<std::string> &expected, const char *what)
{
    if (actual == expected) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << what << ": expected\n"
                                       << joined(expected) << "  but the trace has\n"
                                       << joined(actual);
}

}  // namespace

std::string out_line(uint64_t clock, unsigned port, unsigned value)
{
    return std::to_string(clock) + " out " + hex_byte(port) + " " + hex_byte(value);
}

// The divisor goes to counter 0 low byte first: a period of 1000 (0x3e8) gives 0xe8, then 0x03.
// Higher bits are dropped, so check_playback has to reduce its period in the same way. The rate
// must not be 0, as it divides.
std::vector<std::string> setup_lines(uint32_t rate)
{
    uint32_t period = pit_input_hz / rate;
    return {
        "0 out 0x43 0x36",
        out_line(0, 0x40, period & 0xff),
        out_line(0, 0x40, (period >> 8) & 0xff),
        "0 out 0x43 0x90",
        "0 in 0x61 0x0c",
        "0 out 0x61 0x0f",
        "0 getvect 8 bios",
        "0 setvect 8 new_pit_isr",
    };
}

// Undoes setup_lines: two zero bytes give counter 0 the 65536 that exit_line shows, and port 0x61,
// read back as the 0x0f of the set-up, returns to 0x0c.
std::vector<std::string> restore_lines(uint64_t clock)
{
    std::string c = std::to_string(clock);
    return {
        c + " out 0x43 0x36",  c + " out 0x40 0x00", c + " out 0x40 0x00",
        c + " setvect 8 bios", c + " in 0x61 0x0f",  c + " out 0x61 0x0c",
    };
}

std::string exit_line(uint64_t clock, const std::string &status, uint64_t ticks)
{
    return std::to_string(clock) + " exit " + status +
           " ch0=3/65536 port61=0x0c vector8=bios ticks=" + std::to_string(ticks);
}

std::vector<std::string> lines_of(const std::vector<Event> &events)
{
    std::vector<std::string> lines;
    for (const auto &e : events) {
        lines.push_back(e.line);
    }
    return lines;
}

// The events include the exit line, so expecting a single line rules out any port or vector access
// before it.
testing::AssertionResult check_untouched(const Trace &trace, int status)
{
    return same_lines(lines_of(trace.events), {exit_line(0, std::to_string(status), 0)},
                      "a refused file leaves the machine alone");
}

testing::AssertionResult check_playback(const Trace &trace, const std::vector<uint8_t> &file,
                                        uint32_t rate, const std::string &status)
{
    // The counter holds 16 bits and takes a written 0 as 65536: a quotient of 65536 gives that
    // period, one of 70000 gives 4464.
    uint32_t low16 = (pit_input_hz / rate) & 0xffff;
    uint64_t period = low16 == 0 ? 65536 : low16;
    size_t samples = file.size() > 44 ? file.size() - 44 : 0;
    // This clock dates the restore and the exit line; without interrupts, as after an early break,
    // both are expected at clock 0.
    uint64_t last = trace.interrupts.empty() ? 0 : trace.interrupts.back().clock;

    // Main's accesses come in two unbroken runs: no interrupt inside the set-up, none after
    // the restore has begun.
    size_t setup_size = setup_lines(rate).size();
    for (const Interrupt &irq : trace.interrupts) {
        // The count must equal the 8 lines of setup_lines: 7 would fall inside the set-up, 9 after
        // the first restore access.
        if (irq.main_events_before != setup_size) {
            return testing::AssertionFailure()
                   << "the interrupt at clock " << irq.clock << " comes "
                   << (irq.main_events_before < setup_size ? "inside the set-up"
                                                           : "after the restore began")
                   << ", after " << irq.main_events_before << " of main's accesses";
        }
    }
    std::vector<std::string> expected_main = setup_lines(rate);
    for (const auto &line : restore_lines(last)) {
        expected_main.push_back(line);
    }
    if (auto r = same_lines(lines_of(trace.main_events), expected_main, "set-up and restore"); !r) {
        return r;
    }
    // A run ended by a signal may have fewer interrupts than samples; the samples it did not reach
    // are then not compared.
    if (status == "0" && trace.interrupts.size() < samples) {
        return testing::AssertionFailure()
               << "the restore comes after " << trace.interrupts.size()
               << " interrupts, before the last of " << samples << " samples was played";
    }
    size_t played = std::min(samples, trace.interrupts.size());
    for (size_t i = 0; i < trace.interrupts.size(); ++i) {
        const Interrupt &irq = trace.interrupts[i];
        // With a period of 100, interrupt 0 is due at clock 101 and interrupt 1 at 201.
        uint64_t edge = 1 + (i + 1) * period;
        if (irq.clock != edge) {
            return testing::AssertionFailure() << "interrupt " << i << " at clock " << irq.clock
                                               << ", counter 0's edge is at " << edge;
        }
        std::vector<std::string> expected;
        // Sample bytes 0 to 255 become counts 0 to 63; past the last sample a count would be an
        // extra line and fail.
        if (i < played) {
            expected.push_back(out_line(edge, 0x42, file[44 + i] / 4));
        }
        expected.push_back(out_line(edge, 0x20, 0x20));
        std::string what = i < played ? "interrupt " + std::to_string(i) + " plays sample byte " +
                                            std::to_string(44 + i)
                                      : "interrupt " + std::to_string(i) + " of the Finished phase";
        if (auto r = same_lines(lines_of(irq.body), expected, what.c_str()); !r) {
            return r;
        }
    }
    // The time of day as a timer at its standard rate would have kept it: the emulated time
    // since the first edge, in whole ticks of 65,536 clocks, to the nearest (not one tick per
    // interrupt, as the BIOS counted them).
    uint64_t elapsed = last == 0 ? 0 : last - 1;
    // Adding 32768 rounds to the nearest tick: 98303 elapsed clocks give 1, 98304 give 2.
    return same_lines({trace.exit.line}, {exit_line(last, status, (elapsed + 32768) / 65536)},
                      "the machine at the end, its clock mended");
}

// Searches the whole trace, not just the interrupts' bodies, so a count written outside an
// interrupt shows up too.
std::vector<unsigned> counts_played(const Trace &trace)
{
    std::vector<unsigned> counts;
    for (const auto &e : trace.events) {
        if (e.kind == Kind::out && e.port == 0x42) {
            counts.push_back(e.value);
        }
    }
    return counts;
}

std::vector<std::string> speed_independent_lines(const Trace &trace)
{
    const auto &events = trace.events;
    // Everything up to the EOI of the last interrupt that plays a sample (or up to the
    // handler's installation when none does) is the same at every speed.
    size_t fixed_end = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].kind == Kind::setvect && events[i].handler == "new_pit_isr") {
            fixed_end = i + 1;
        }
        // A playing interrupt takes three events (irq, count, EOI), hence i + 3; the last one
        // found sets the boundary. The test on i + 2 keeps fixed_end within the trace.
        if (events[i].kind == Kind::irq && i + 2 < events.size() &&
            events[i + 1].kind == Kind::out && events[i + 1].port == 0x42) {
            fixed_end = i + 3;
        }
    }
    std::vector<std::string> lines;
    for (size_t i = 0; i < events.size(); ++i) {
        const Event &e = events[i];
        if (i < fixed_end) {
            lines.push_back(e.line);
        } else if (e.kind == Kind::irq) {
            ++i;  // a Finished-phase interrupt, with its EOI
        } else {
            // Cuts the clock off at the first space, so "900 out 0x43 0x36" becomes "T out 0x43
            // 0x36".
            std::string rest = e.line.substr(e.line.find(' '));
            if (e.kind == Kind::exit) {
                rest = rest.substr(0, rest.rfind("ticks=")) + "ticks=K";
            }
            lines.push_back("T" + rest);
        }
    }
    return lines;
}

// The extern declaration in the header gives this constant external linkage; without it, const
// would keep it private to this file.
const std::string usage_text =
    "Usage: bliptune.exe filename.wav (must be 8-bit mono, under 18.9 kHz)\n";

std::string report_line(const std::string &name, size_t size, uint32_t rate)
{
    return "Playing " + name + " (" + std::to_string(size) + " bytes, " + std::to_string(rate) +
           " hz)\n";
}

testing::AssertionResult check_counter_texts(const std::string &text, uint32_t size,
                                             const std::string &ending)
{
    // The length is tested first because the subtraction would wrap for a text shorter than the
    // ending.
    if (text.size() < ending.size() ||
        text.compare(text.size() - ending.size(), ending.size(), ending) != 0) {
        return testing::AssertionFailure()
               << "the output after the report line does not end in \"" << ending << "\"";
    }
    std::string counters = text.substr(0, text.size() - ending.size());
    if (counters.empty()) {
        return testing::AssertionSuccess();
    }
    if (counters.back() != '\r') {
        return testing::AssertionFailure() << "the last counter text has no carriage return";
    }
    // The final carriage return is taken off first so that it does not count as a separator:
    // "44\r45\r" is split as "44\r45".
    std::vector<std::string> texts = split(counters.substr(0, counters.size() - 1), '\r');
    uint64_t previous = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        uint64_t position;
        // Converting the number back refuses other spellings of it, such as 044 for 44.
        if (!parse_number(texts[i], position) || std::to_string(position) != texts[i]) {
            return testing::AssertionFailure() << "counter text " << i << " \"" << texts[i]
                                               << "\" is not a plain decimal number";
        }
        // Since previous starts at 0, the first text is held only to the range; after that a
        // repeated position fails like a falling one.
        if (position < 44 || position >= size || position <= previous) {
            return testing::AssertionFailure()
                   << "counter text " << i << " shows " << position << " after " << previous
                   << "; positions must rise within 44.." << size - 1;
        }
        previous = position;
    }
    return testing::AssertionSuccess();
}

}  // namespace e2e
