// The emulated PC as one machine: its devices wired together on the bus, and emulated time.
//
// Emulated time (machine/clock.h) moves only at counter 0's rising edges, when IRQ0 is
// delivered; port accesses made inside a handler happen at that edge's clock, those made by main
// at the clock of the last edge delivered. The machine is idle (no edge, clock 0) until main's
// first port access, so what it does never depends on how long the file took to load.
//
// The machine is plain C++: it is told when to run (run_interrupts) and what is written to and
// read from its ports, and it tells its observer (machine/observer.h) what happened. Who drives
// it, and when, is its host's business.
#pragma once

#include <atomic>
#include <cstdint>

#include "machine/clock.h"
#include "machine/observer.h"
#include "machine/pic8259.h"
#include "machine/pit8254.h"
#include "machine/system_control_port.h"
#include "machine/vector_table.h"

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
    MachineObserver *observer = nullptr;      // null: nobody listens
};

// One machine: its interrupt handlers are plain functions, which reach it as the processor's
// handlers reach the one PC they run on.
extern Machine machine;

// One byte to or from a port, at machine.now, decoded to its device and shown to the observer.
// The caller makes it indivisible with respect to the machine's interrupts.
void bus_out(unsigned port, uint8_t value);
uint8_t bus_in(unsigned port);

// Moves emulated time through counter 0's rising edges up to `until` (at most max_edges of
// them) and delivers IRQ0 at each edge that the 8259A lets through, entering the handler on
// vector 8 as the processor would. Returns the number of edges passed.
unsigned run_interrupts(clock_t64 until, unsigned max_edges);

}  // namespace emulated
