/*
 * Turns the text of a trace into events and checks that their order makes sense. parse_trace
 * splits the text into lines, and parse_line fills an Event from each, accepting it only when
 * render gives back the same text, so render and the parsers have to change together. One
 * interrupt at most is open at a time: its events go into its body until the EOI, while main's
 * accesses outside it go to main_events. The first problem ends the reading with a message, and
 * the trace keeps what was sorted before it.
 */
#include "support/trace.h"

#include <optional>

namespace test_support
{

namespace
{

using Kind = Event::Kind;

std::string render(const Event &e)
{
    std::string s = std::to_string(e.clock) + " ";
    switch (e.kind) {
    case Kind::out:
    case Kind::in:
        return s + (e.kind == Kind::out ? "out " : "in ") + hex_byte(e.port) + " " +
               hex_byte(e.value);
    case Kind::getvect:
    case Kind::setvect:
        return s + (e.kind == Kind::getvect ? "getvect " : "setvect ") + std::to_string(e.vector) +
               " " + e.handler;
    case Kind::irq:
        return s + "irq " + std::to_string(e.vector);
    case Kind::exit:
        return s + "exit " + e.status + " ch0=" + std::to_string(e.ch0_mode) + "/" +
               std::to_string(e.ch0_count) + " port61=" + hex_byte(e.port61) +
               " vector8=" + e.vector8 + " ticks=" + std::to_string(e.ticks);
    }
    return s;
}

// The length of four leaves exactly two hex digits, so the value is at most 255: "0x0c" gives 12,
// "0xc" is refused.
bool parse_byte(const std::string &text, unsigned &value)
{
    uint64_t v;
    if (text.size() != 4 || text.compare(0, 2, "0x") != 0 || !parse_number(text.substr(2), v, 16)) {
        return false;
    }
    value = static_cast<unsigned>(v);
    return true;
}

bool after_prefix(const std::string &text, const std::string &prefix, std::string &rest)
{
    if (text.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    rest = text.substr(prefix.size());
    return true;
}

// A further handler name has to be added here, or getvect, setvect and exit lines that carry it
// are refused.
bool is_handler(const std::string &name)
{
    return name == "bios" || name == "new_pit_isr";
}

bool parse_exit(const std::vector<std::string> &t, Event &e)
{
    std::string rest;
    uint64_t v;
    if (t.size() != 7) {
        return false;
    }
    e.status = t[2];
    // For "signal:2" the number checked is the 2 in rest, for "255" the whole text; e.status keeps
    // its prefix for render.
    if (!(after_prefix(e.status, "signal:", rest) ? parse_number(rest, v)
                                                  : parse_number(e.status, v))) {
        return false;
    }
    if (!after_prefix(t[3], "ch0=", rest)) {
        return false;
    }
    std::vector<std::string> counter = split(rest, '/');
    uint64_t mode, count;
    if (counter.size() != 2 || !parse_number(counter[0], mode) ||
        !parse_number(counter[1], count)) {
        return false;
    }
    // A number too large for the field loses its high bits, and the comparison in parse_line then
    // refuses the line: a count of 4294967296 is rendered as 0.
    e.ch0_mode = static_cast<unsigned>(mode);
    e.ch0_count = static_cast<uint32_t>(count);
    if (!after_prefix(t[4], "port61=", rest) || !parse_byte(rest, e.port61)) {
        return false;
    }
    if (!after_prefix(t[5], "vector8=", e.vector8) || !is_handler(e.vector8)) {
        return false;
    }
    return after_prefix(t[6], "ticks=", rest) && parse_number(rest, e.ticks);
}

// Leading zeros and the like are caught by comparing the rendered line.
bool parse_line(const std::string &line, Event &e)
{
    std::vector<std::string> t = split(line, ' ');
    if (t.size() < 2 || !parse_number(t[0], e.clock)) {
        return false;
    }
    uint64_t v;
    if ((t[1] == "out" || t[1] == "in") && t.size() == 4) {
        e.kind = t[1] == "out" ? Kind::out : Kind::in;
        if (!parse_byte(t[2], e.port) || !parse_byte(t[3], e.value)) {
            return false;
        }
    } else if ((t[1] == "getvect" || t[1] == "setvect") && t.size() == 4) {
        e.kind = t[1] == "getvect" ? Kind::getvect : Kind::setvect;
        if (!parse_number(t[2], v) || !is_handler(t[3])) {
            return false;
        }
        e.vector = static_cast<unsigned>(v);
        e.handler = t[3];
    } else if (t[1] == "irq" && t.size() == 3) {
        e.kind = Kind::irq;
        if (!parse_number(t[2], v)) {
            return false;
        }
        e.vector = static_cast<unsigned>(v);
    } else if (t[1] == "exit") {
        e.kind = Kind::exit;
        if (!parse_exit(t, e)) {
            return false;
        }
    } else {
        return false;
    }
    e.line = line;
    return render(e) == line;
}

// Writing 0x20 to port 0x20 gives the PC's first interrupt controller its non-specific EOI
// command.
bool is_eoi(const Event &e)
{
    return e.kind == Kind::out && e.port == 0x20 && e.value == 0x20;
}

}  // namespace

std::string hex_byte(unsigned value)
{
    static const char digits[] = "0123456789abcdef";
    return std::string("0x") + digits[(value >> 4) & 15] + digits[value & 15];
}

// Empty parts are kept: "a//b" split at the slash gives three, so a doubled separator spoils the
// count or a field.
std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

bool parse_number(const std::string &text, uint64_t &value, int base)
{
    // Nineteen decimal digits stay below 2 to the power 64, so a decimal text cannot make stoull
    // throw.
    if (text.empty() || text.size() > 19) {
        return false;
    }
    // stoull alone would accept leading blanks, a sign or trailing letters, so the characters are
    // checked before it is called.
    for (char c : text) {
        bool digit = (c >= '0' && c <= '9') || (base == 16 && c >= 'a' && c <= 'f');
        if (!digit) {
            return false;
        }
    }
    value = std::stoull(text, nullptr, base);
    return true;
}

std::string parse_trace(const std::string &text, Trace &trace, bool cut)
{
    trace = Trace{};
    if (text.empty() || text.back() != '\n') {
        return "the trace is empty or its last line is cut off";
    }
    // Without its last newline the text splits into its lines alone; with it, an empty line would
    // follow.
    std::vector<std::string> lines = split(text.substr(0, text.size() - 1), '\n');
    std::optional<Interrupt> open;
    uint64_t last_edge = 0;
    bool ended = false;
    for (size_t n = 0; n < lines.size(); ++n) {
        Event e;
        auto fail = [&](const std::string &why) {
            return "trace line " + std::to_string(n + 1) + " \"" + lines[n] + "\": " + why;
        };
        if (!parse_line(lines[n], e)) {
            return fail("not in the trace format");
        }
        if (ended) {
            return fail("follows the exit line");
        }
        if (!trace.events.empty() && e.clock < trace.events.back().clock) {
            return fail("the clock goes down");
        }
        // Stored before the order checks below, so a line they refuse is still in trace.events.
        trace.events.push_back(e);
        if (e.kind == Kind::irq) {
            if (open) {
                return fail("a new interrupt before the EOI of the one at " +
                            std::to_string(open->clock));
            }
            open = Interrupt{e.clock, {}, trace.main_events.size()};
            last_edge = e.clock;
        } else if (open) {
            if (e.kind == Kind::exit || e.clock != open->clock) {
                return fail("inside the interrupt at " + std::to_string(open->clock) +
                            ", which has no EOI");
            }
            open->body.push_back(e);
            if (is_eoi(e)) {
                trace.interrupts.push_back(*open);
                open.reset();
            }
        } else {
            // last_edge starts at 0, so main's events before the first interrupt must be at clock
            // 0; after an irq at 100 they must be at 100 until the next one. With cut, the exit
            // line alone is exempt.
            if (e.clock != last_edge && !(cut && e.kind == Kind::exit)) {
                return fail("main runs at another clock than the last edge, " +
                            std::to_string(last_edge));
            }
            if (e.kind == Kind::exit) {
                trace.exit = e;
                ended = true;
            } else {
                trace.main_events.push_back(e);
            }
        }
    }
    // An interrupt still open when the text ends is reported here too, as an exit line inside it
    // fails earlier.
    if (!ended) {
        return "the trace has no exit line";
    }
    return "";
}

std::vector<Event> port_writes(const Trace &trace)
{
    std::vector<Event> writes;
    for (const Event &e : trace.events) {
        if (e.kind == Kind::out) {
            writes.push_back(e);
        }
    }
    return writes;
}

}  // namespace test_support
