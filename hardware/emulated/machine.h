// The emulated PC as one machine: its devices wired together on the bus, and emulated time.
//
// Emulated time is counted in PIT input clocks. It moves only at counter 0's rising edges, when
// IRQ0 is delivered; port accesses made inside a handler happen at that edge's clock, those made
// by main at the clock of the last edge delivered. The machine is idle (no edge, clock 0) until
// main's first port access, so what it does never depends on how long the file took to load.
#pragma once

#include <atomic>
#include <cstdint>

#include "pic8259.h"
#include "pit8254.h"
#include "system_control_port.h"
#include "vector_table.h"

namespace emulated
{

struct Machine {
    Pit8254 pit;
    Pic8259 pic;
    SystemControlPort port61;
    VectorTable vectors;
    clock_t64 now = 0;
    volatile bool in_interrupt = false;  // a handler runs: the processor's interrupt flag is clear
    std::atomic<uint64_t> irq0_delivered{0};  // how many times the handler on vector 8 was entered
};

extern Machine machine;

// One byte to or from a port, at machine.now: decoded to its device, traced, shown to the
// speaker. The caller makes it indivisible (main holds the interrupt signal off).
void bus_out(unsigned port, uint8_t value);
uint8_t bus_in(unsigned port);

// Moves emulated time through counter 0's rising edges up to `until` (at most max_edges of
// them) and delivers IRQ0 at each edge that the 8259A lets through, entering the handler on
// vector 8 as the processor would. Returns the number of edges passed.
unsigned run_interrupts(clock_t64 until, unsigned max_edges);

}  // namespace emulated
