/*
 * Routes port bytes to the emulated devices and steps time from one counter 0 edge to the next.
 * Both paths share the global machine: a handler entered by run_interrupts calls back into bus_out
 * and bus_in, which use the clock the loop has just set. Its EOI through bus_out lets a later edge
 * be delivered.
 */
#include "machine/machine.h"

namespace emulated
{

Machine machine;

namespace
{

bool is_pit(unsigned port)
{
    return port >= 0x40 && port <= 0x43;
}

bool is_pic(unsigned port)
{
    return port == 0x20 || port == 0x21;
}

}  // namespace

void bus_out(unsigned port, uint8_t value)
{
    // Read before the write, for the comparison below: the first byte of a two-byte count changes
    // nothing yet, and rewriting the same count goes unreported.
    uint32_t counter0_count = machine.pit.count(0);
    if (is_pit(port)) {
        machine.pit.write(port - 0x40, value, machine.now);
    } else if (is_pic(port)) {
        machine.pic.write(port - 0x20, value);
    } else if (port == 0x61) {
        machine.port61.write(value);
        machine.pit.set_gate(2, machine.port61.counter2_gate(), machine.now);
    }
    // Any other port is an empty slot on the bus: the write goes nowhere.
    if (machine.observer == nullptr) {
        return;
    }
    machine.observer->port_written(machine.now, port, value);
    if (machine.pit.count(0) != counter0_count) {
        machine.observer->counter0_period_changed(machine.now);
    }
}

uint8_t bus_in(unsigned port)
{
    uint8_t value = 0xff;  // what an empty slot reads as
    if (is_pit(port)) {
        value = machine.pit.read(port - 0x40, machine.now);
    } else if (is_pic(port)) {
        value = machine.pic.read(port - 0x20);
    } else if (port == 0x61) {
        value = machine.port61.read();
    }
    if (machine.observer != nullptr) {
        machine.observer->port_read(machine.now, port, value);
    }
    return value;
}

unsigned run_interrupts(clock_t64 until, unsigned max_edges)
{
    unsigned edges = 0;
    while (edges < max_edges) {
        clock_t64 edge = machine.pit.next_rising_edge(0, machine.now);
        // With `until` at never, edge > until cannot hold, so a stopped counter needs its own
        // test.
        if (edge == never || edge > until) {
            break;
        }
        machine.now = edge;
        edges++;
        if (machine.observer != nullptr) {
            machine.observer->time_advanced(edge);
        }
        // An edge refused here, masked or still in service, has already counted towards max_edges.
        if (machine.pic.request_irq0()) {
            if (machine.observer != nullptr) {
                machine.observer->interrupt_taken(edge);
            }
            machine.irq0_delivered.fetch_add(1, std::memory_order_relaxed);
            // Restored rather than cleared, so a nested call leaves the flag set for the outer
            // handler.
            bool interrupted_handler = machine.in_interrupt;
            machine.in_interrupt = true;
            machine.vectors.get(Pic8259::irq0_vector)();
            machine.in_interrupt = interrupted_handler;
        }
    }
    return edges;
}

}  // namespace emulated
