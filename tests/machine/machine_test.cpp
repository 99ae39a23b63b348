// The machine as a host drives it: told what reaches its ports and how far to run, it tells its
// observer what happened, in the order it happened, at the clocks it happened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/bios_timer.h"
#include "machine/machine.h"

using emulated::bus_in;
using emulated::bus_out;
using emulated::clock_t64;
using emulated::machine;
using emulated::never;
using emulated::run_interrupts;

namespace
{

class Recorder final : public emulated::MachineObserver
{
  public:
    std::vector<std::string> events;

    void port_written(clock_t64 clock, unsigned port, uint8_t value) override
    {
        add(clock, "out " + hex(port) + " " + hex(value));
    }
    void port_read(clock_t64 clock, unsigned port, uint8_t value) override
    {
        add(clock, "in " + hex(port) + " " + hex(value));
    }
    void time_advanced(clock_t64 clock) override { add(clock, "edge"); }
    void interrupt_taken(clock_t64 clock) override { add(clock, "irq"); }
    void counter0_period_changed(clock_t64 clock) override
    {
        add(clock, "period " + std::to_string(machine.pit.count(0)));
    }

  private:
    static std::string hex(unsigned value)
    {
        char text[8];
        std::snprintf(text, sizeof text, "0x%02x", value);
        return text;
    }
    void add(clock_t64 clock, const std::string &what)
    {
        events.push_back(std::to_string(clock) + " " + what);
    }
};

// The events relative to the clock the script starts at, so that the script does not depend on
// what ran before it in the same process.
std::vector<std::string> relative(const std::vector<std::string> &events, clock_t64 start)
{
    std::vector<std::string> shifted;
    for (const std::string &event : events) {
        size_t blank = event.find(' ');
        shifted.push_back(std::to_string(std::stoull(event.substr(0, blank)) - start) +
                          event.substr(blank));
    }
    return shifted;
}

TEST(Machine, TellsItsObserverWhatHappenedAndWhen)
{
    Recorder recorder;
    machine.observer = &recorder;
    ASSERT_EQ(machine.vectors.get(8), emulated::bios_timer_isr);
    clock_t64 start = machine.now;

    // Counter 0 to mode 2 with a count of 100: its period changes once the count is whole.
    bus_out(0x43, 0x34);
    bus_out(0x40, 100);
    bus_out(0x40, 0);
    // Two edges, each an IRQ0 that the BIOS acknowledges on the bus.
    EXPECT_EQ(run_interrupts(never, 2), 2u);
    // Masked, IRQ0 is not taken, but time still moves on at the edge.
    bus_out(0x21, machine.pic.mask() | 0x01);
    EXPECT_EQ(run_interrupts(start + 1 + 300, 5), 1u);
    bus_out(0x21, machine.pic.mask() & ~0x01);
    EXPECT_EQ(bus_in(0x61), 0x0c);
    // A write to an empty slot goes nowhere, and is still seen on the bus.
    bus_out(0x80, 0x12);
    // Back to the BIOS's rate.
    bus_out(0x43, 0x36);
    bus_out(0x40, 0);
    bus_out(0x40, 0);
    machine.observer = nullptr;

    std::vector<std::string> expected = {
        "0 out 0x43 0x34",   "0 out 0x40 0x64",   "0 out 0x40 0x00",   "0 period 100",
        "101 edge",          "101 irq",           "101 out 0x20 0x20", "201 edge",
        "201 irq",           "201 out 0x20 0x20", "201 out 0x21 0xb9", "301 edge",
        "301 out 0x21 0xb8", "301 in 0x61 0x0c",  "301 out 0x80 0x12", "301 out 0x43 0x36",
        "301 out 0x40 0x00", "301 out 0x40 0x00", "301 period 65536",
    };
    EXPECT_EQ(relative(recorder.events, start), expected);
}

}  // namespace
