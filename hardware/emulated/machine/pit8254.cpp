// Intel 8254: each counter keeps the state that the last call left (a Run) and works out any
// later clock from it in closed form. Nothing here allocates, locks or throws: the machine calls
// it from inside its interrupts, which its host may deliver as signals.
#include "machine/pit8254.h"

namespace emulated
{

namespace
{

uint32_t modulus(bool bcd)
{
    return bcd ? 10000 : 65536;
}

// The count register as a number of clocks: 0 is the largest count.
uint32_t decode_count(uint16_t raw, bool bcd)
{
    if (!bcd) {
        return raw == 0 ? 65536 : raw;
    }
    uint32_t value =
        (raw >> 12 & 15) * 1000 + (raw >> 8 & 15) * 100 + (raw >> 4 & 15) * 10 + (raw & 15);
    return value == 0 ? 10000 : value;
}

// A counting element value below modulus(bcd) as the counter's bytes show it.
uint16_t encode_element(uint32_t value, bool bcd)
{
    if (!bcd) {
        return static_cast<uint16_t>(value);
    }
    return static_cast<uint16_t>((value / 1000) << 12 | (value / 100 % 10) << 8 |
                                 (value / 10 % 10) << 4 | value % 10);
}

uint32_t high_half(uint32_t count)
{
    return (count + 1) / 2;
}

bool counts_without_gate(unsigned mode)
{
    return mode == 1 || mode == 5;  // the gate only triggers them
}

bool gate_triggers(unsigned mode)
{
    return mode == 1 || mode == 2 || mode == 3 || mode == 5;
}

// Mode 2: a count written while it runs waits for the end of the period.
void advance_rate(uint32_t &count, uint64_t &position, bool &null_count, uint64_t clocks,
                  uint32_t count_register)
{
    if (count < 2 || clocks == 0) {
        return;
    }
    if (null_count) {
        uint64_t to_reload = count - position;
        if (clocks < to_reload) {
            position += clocks;
            return;
        }
        clocks -= to_reload;
        count = count_register;
        null_count = false;
        position = 0;
        if (count < 2) {
            return;
        }
    }
    position = (position + clocks % count) % count;
}

// Mode 3: a count written while it runs waits for the end of the half cycle.
void advance_square(uint32_t &count, uint64_t &position, bool &null_count, uint64_t clocks,
                    uint32_t count_register)
{
    if (count < 2 || clocks == 0) {
        return;
    }
    if (null_count) {
        bool in_high = position < high_half(count);
        uint64_t to_end = (in_high ? high_half(count) : count) - position;
        if (clocks < to_end) {
            position += clocks;
            return;
        }
        clocks -= to_end;
        count = count_register;
        null_count = false;
        if (count < 2) {
            position = 0;
            return;
        }
        position = in_high ? high_half(count) : 0;
    }
    position = (position + clocks % count) % count;
}

}  // namespace

Pit8254::Pit8254()
{
    struct PowerOn {
        uint8_t control;
        uint16_t count;
        bool gate;
    };
    // What the BIOS wrote: 0x36, 0x54 and 0xB6 to port 0x43, less the counter bits.
    static constexpr PowerOn power_on[3] = {{0x36, 0, true}, {0x14, 18, true}, {0x36, 1331, false}};
    for (unsigned i = 0; i < 3; ++i) {
        Counter &c = counters_[i];
        c.control = power_on[i].control;
        c.access = c.control >> 4 & 3;
        c.mode = c.control >> 1 & 7;
        c.bcd = false;
        c.count_register = power_on[i].count;
        c.count_clocks = decode_count(c.count_register, false);
        c.count_written = true;
        c.gate = power_on[i].gate;
        c.run.since = 0;
        c.run.loaded = true;
        c.run.null_count = false;
        c.run.count = c.count_clocks;
    }
}

void Pit8254::advance(const Counter &c, Run &r, clock_t64 clock)
{
    if (clock <= r.since) {
        return;
    }
    if (r.load_pending) {
        // The load pulse moves the count register into the counting element and counts nothing.
        r.since += 1;
        r.load_pending = false;
        r.loaded = true;
        r.null_count = false;
        r.count = c.count_clocks;
        r.elapsed = 0;
        r.terminal = never;
    }
    if (!r.loaded) {
        r.since = clock;
        return;
    }
    if (clock == r.since) {
        return;
    }
    bool counting = counts_without_gate(c.mode) || (c.gate && !r.halted);
    uint64_t clocks = counting ? clock - r.since : 0;
    switch (c.mode) {
    case 2:
        advance_rate(r.count, r.elapsed, r.null_count, clocks, c.count_clocks);
        break;
    case 3:
        advance_square(r.count, r.elapsed, r.null_count, clocks, c.count_clocks);
        break;
    default:
        if (r.elapsed < r.count && r.elapsed + clocks >= r.count) {
            r.terminal = r.since + (r.count - r.elapsed);
        }
        r.elapsed += clocks;
        break;
    }
    r.since = clock;
}

bool Pit8254::output_of(const Counter &c, const Run &r, clock_t64 clock)
{
    bool running = r.loaded && !r.load_pending;
    switch (c.mode) {
    case 0:
        return running && !r.halted && r.elapsed >= r.count;
    case 1:
        return !(r.loaded && r.elapsed < r.count);
    case 2:
        return !(running && c.gate && r.count >= 2 && r.elapsed == r.count - 1);
    case 3:
        return !(running && c.gate && r.count >= 2 && r.elapsed >= high_half(r.count));
    default:  // modes 4 and 5: one low clock at the terminal count
        return clock != r.terminal;
    }
}

uint16_t Pit8254::element_of(const Counter &c, const Run &r)
{
    if (!r.loaded) {
        return r.held;
    }
    uint32_t m = modulus(c.bcd);
    uint64_t value;
    switch (c.mode) {
    case 2:
        value = r.count < 2 ? r.count : r.count - r.elapsed;
        break;
    case 3:
        if (r.count < 2) {
            value = r.count;
        } else {
            uint64_t into_half =
                r.elapsed < high_half(r.count) ? r.elapsed : r.elapsed - high_half(r.count);
            value = r.count - (r.count & 1) - 2 * into_half;
        }
        break;
    default:  // counts on past zero
        value = (r.count % m + m - r.elapsed % m) % m;
        break;
    }
    return encode_element(static_cast<uint32_t>(value % m), c.bcd);
}

// The next clock after `clock` (the state r holds at it) at which the counter does something
// that may move OUT: a load, the terminal count, the end of a half cycle or period.
clock_t64 Pit8254::next_event(const Counter &c, const Run &r, clock_t64 clock)
{
    if (r.load_pending) {
        return clock + 1;
    }
    if (!r.loaded) {
        return never;
    }
    switch (c.mode) {
    case 0:
        if (!c.gate || r.halted || r.elapsed >= r.count) {
            return never;
        }
        return clock + (r.count - r.elapsed);
    case 1:
        return r.elapsed >= r.count ? never : clock + (r.count - r.elapsed);
    case 2:
        if (!c.gate || r.count < 2) {
            return never;
        }
        return r.elapsed == r.count - 1 ? clock + 1 : clock + (r.count - 1 - r.elapsed);
    case 3:
        if (!c.gate || r.count < 2) {
            return never;
        }
        if (r.elapsed < high_half(r.count)) {
            return clock + (high_half(r.count) - r.elapsed);
        }
        return clock + (r.count - r.elapsed);
    default:  // modes 4 and 5
        if (clock == r.terminal) {
            return clock + 1;
        }
        if (r.elapsed >= r.count || (c.mode == 4 && !c.gate)) {
            return never;
        }
        return clock + (r.count - r.elapsed);
    }
}

clock_t64 Pit8254::next_change(const Counter &c, Run &r, clock_t64 clock, bool level)
{
    // A load may leave OUT as it was, and so may the switch to a waiting count below 2; after
    // those every event moves OUT, so a few steps always settle it.
    for (int step = 0; step < 4; ++step) {
        clock_t64 next = next_event(c, r, clock);
        if (next == never) {
            return never;
        }
        advance(c, r, next);
        if (output_of(c, r, next) != level) {
            return next;
        }
        clock = next;
    }
    return never;
}

void Pit8254::write(unsigned port, uint8_t value, clock_t64 clock)
{
    if (port == 3) {
        write_control(value, clock);
    } else if (port < 3) {
        write_count(counters_[port], value, clock);
    }
}

void Pit8254::write_control(uint8_t value, clock_t64 clock)
{
    unsigned select = value >> 6;
    if (select == 3) {
        // Read-back command: bits 5 and 4 are active low, bits 3-1 pick counters 2-0.
        for (unsigned i = 0; i < 3; ++i) {
            if (value & (2u << i)) {
                if (!(value & 0x20)) {
                    latch_count(counters_[i], clock);
                }
                if (!(value & 0x10)) {
                    latch_status(counters_[i], clock);
                }
            }
        }
        return;
    }
    Counter &c = counters_[select];
    unsigned access = value >> 4 & 3;
    if (access == 0) {
        latch_count(c, clock);
        return;
    }
    Run r = run_at(c, clock);
    r.held = element_of(c, r);
    r.loaded = false;
    r.load_pending = false;
    r.halted = false;
    r.null_count = true;
    r.terminal = never;
    c.run = r;
    c.control = value & 0x3f;
    c.access = static_cast<uint8_t>(access);
    unsigned mode = value >> 1 & 7;
    c.mode = static_cast<uint8_t>(mode > 5 ? mode - 4 : mode);
    c.bcd = value & 1;
    c.count_written = false;
    c.msb_write_next = false;
    c.msb_read_next = false;
    c.count_latched = false;
    c.status_latched = false;
}

void Pit8254::write_count(Counter &c, uint8_t value, clock_t64 clock)
{
    Run r = run_at(c, clock);
    uint16_t raw;
    switch (c.access) {
    case 1:
        raw = value;
        break;
    case 2:
        raw = static_cast<uint16_t>(value << 8);
        break;
    default:
        if (!c.msb_write_next) {
            c.lsb_written = value;
            c.msb_write_next = true;
            if (c.mode == 0) {
                r.halted = true;
            }
            c.run = r;
            return;
        }
        c.msb_write_next = false;
        raw = static_cast<uint16_t>(c.lsb_written | value << 8);
        break;
    }
    c.count_register = raw;
    c.count_clocks = decode_count(raw, c.bcd);
    c.count_written = true;
    r.null_count = true;
    switch (c.mode) {
    case 0:
        r.halted = false;
        r.load_pending = true;
        break;
    case 4:
        r.load_pending = true;
        break;
    case 2:
    case 3:
        // The first count starts the counter; a later one waits for the end of the period
        // (mode 2) or half cycle (mode 3), unless a count below 2 has stopped it.
        if (!r.loaded || r.count < 2) {
            r.load_pending = true;
        }
        break;
    default:  // modes 1 and 5 wait for a trigger
        break;
    }
    c.run = r;
}

void Pit8254::latch_count(Counter &c, clock_t64 clock)
{
    if (c.count_latched) {
        return;  // the first latch holds until it is read
    }
    Run r = run_at(c, clock);
    c.count_latch = element_of(c, r);
    c.count_latched = true;
}

void Pit8254::latch_status(Counter &c, clock_t64 clock)
{
    if (c.status_latched) {
        return;
    }
    Run r = run_at(c, clock);
    c.status_latch = static_cast<uint8_t>((output_of(c, r, clock) ? 0x80 : 0) |
                                          (r.null_count ? 0x40 : 0) | c.control);
    c.status_latched = true;
}

uint8_t Pit8254::read(unsigned port, clock_t64 clock)
{
    if (port >= 3) {
        return 0xff;
    }
    Counter &c = counters_[port];
    if (c.status_latched) {
        c.status_latched = false;
        return c.status_latch;
    }
    uint16_t value = c.count_latched ? c.count_latch : element_of(c, run_at(c, clock));
    switch (c.access) {
    case 1:
        c.count_latched = false;
        return static_cast<uint8_t>(value);
    case 2:
        c.count_latched = false;
        return static_cast<uint8_t>(value >> 8);
    default:
        if (!c.msb_read_next) {
            c.msb_read_next = true;
            return static_cast<uint8_t>(value);
        }
        c.msb_read_next = false;
        c.count_latched = false;
        return static_cast<uint8_t>(value >> 8);
    }
}

void Pit8254::set_gate(unsigned counter, bool level, clock_t64 clock)
{
    Counter &c = counters_[counter];
    Run r = run_at(c, clock);
    if (level && !c.gate && c.count_written && gate_triggers(c.mode)) {
        r.load_pending = true;  // a rising gate reloads the count at the next clock
    }
    c.gate = level;
    c.run = r;
}

bool Pit8254::gate(unsigned counter) const
{
    return counters_[counter].gate;
}

Pit8254::Run Pit8254::run_at(const Counter &c, clock_t64 clock)
{
    Run r = c.run;
    advance(c, r, clock);
    return r;
}

bool Pit8254::output(unsigned counter, clock_t64 clock) const
{
    const Counter &c = counters_[counter];
    return output_of(c, run_at(c, clock), clock);
}

clock_t64 Pit8254::next_output_change(unsigned counter, clock_t64 clock) const
{
    const Counter &c = counters_[counter];
    Run r = run_at(c, clock);
    return next_change(c, r, clock, output_of(c, r, clock));
}

Pit8254::OutputAhead Pit8254::output_and_next_change(unsigned counter, clock_t64 clock) const
{
    const Counter &c = counters_[counter];
    Run r = run_at(c, clock);
    OutputAhead ahead;
    ahead.high = output_of(c, r, clock);
    ahead.next_change = next_change(c, r, clock, ahead.high);
    if (ahead.next_change != never) {
        ahead.change_after = next_change(c, r, ahead.next_change, !ahead.high);
    }
    return ahead;
}

clock_t64 Pit8254::next_rising_edge(unsigned counter, clock_t64 clock) const
{
    const Counter &c = counters_[counter];
    Run r = run_at(c, clock);
    // Every change alternates the level, so the second change at the latest is a rise.
    bool level = output_of(c, r, clock);
    for (int step = 0; step < 2; ++step) {
        clock_t64 next = next_change(c, r, clock, level);
        if (next == never) {
            return never;
        }
        level = !level;
        if (level) {
            return next;
        }
        clock = next;
    }
    return never;
}

uint16_t Pit8254::count_element(unsigned counter, clock_t64 clock) const
{
    const Counter &c = counters_[counter];
    return element_of(c, run_at(c, clock));
}

unsigned Pit8254::mode(unsigned counter) const
{
    return counters_[counter].mode;
}

uint32_t Pit8254::count(unsigned counter) const
{
    return counters_[counter].count_clocks;
}

}  // namespace emulated
