// The hardware calls of hardware.h in the web page.

#include "web/pc.h"

#include "machine/bios_timer.h"
#include "machine/machine.h"
#include "web/page.h"

using namespace emulated;

// The page has one thread and no signals: nothing runs between two of main's accesses, and an
// access made inside a handler happens at the instant of its interrupt, as on the Linux host.
void outportb(unsigned port, uint8_t value)
{
    bus_out(port, value);
}

uint8_t inportb(unsigned port)
{
    return bus_in(port);
}

isr_pointer getvect(int vector)
{
    return machine.vectors.get(static_cast<uint8_t>(vector));
}

void setvect(int vector, isr_pointer handler)
{
    machine.vectors.set(static_cast<uint8_t>(vector), handler);
}

void call_isr(isr_pointer handler)
{
    bool interrupted_handler = machine.in_interrupt;
    machine.in_interrupt = true;
    handler();
    machine.in_interrupt = interrupted_handler;
}

// Where the page puts the file it was given.
FILE *open_file(const char *, const char *mode)
{
    return std::fopen("/bliptune/input", mode);
}

namespace
{

BiosDataArea noted_time_of_day;
bool deferring = false;
bool break_asked = false;

// Whether an IRQ0 will come without main doing anything.
bool interrupt_coming()
{
    return machine.pit.next_rising_edge(0, machine.now) != never && (machine.pic.mask() & 1) == 0 &&
           !machine.pic.irq0_in_service();
}

// Main's wait skipped as an emulator skips an idle loop, as the Linux host does at
// BLIPTUNE_SPEED=max: the edges up to the next IRQ0 at once, as if it had come just then.
void skip_to_interrupt(uint64_t seen)
{
    while (run_interrupts(never, 1) != 0 &&
           machine.irq0_delivered.load(std::memory_order_relaxed) == seen) {
    }
}

}  // namespace

void note_time_of_day()
{
    noted_time_of_day = bios_data_area;
}

// As on the Linux host: the ticks counted since the note, one per interrupt of `period` clocks,
// taken at 65,536 clocks a tick to the nearest.
void mend_time_of_day(uint32_t period)
{
    uint64_t clocks = (uint64_t)bios_data_area.ticks_since(noted_time_of_day) * period;
    BiosDataArea mended = noted_time_of_day;
    mended.advance((uint32_t)((clocks + 32768) >> 16));
    bios_data_area = mended;
}

// The page's Stop is the break key. It can only come in the page's turns, which come while the
// player waits for playback, after defer_break: the player then puts the machine back itself,
// and the run ends as by the break (web/main.cpp).
void defer_break()
{
    deferring = true;
}

bool break_requested()
{
    return deferring && break_asked;
}

void resume_break()
{
    deferring = false;
}

namespace emulated
{

bool web_break_came()
{
    return break_asked;
}

void main_reads_shared(std::atomic<uint64_t> &seen)
{
    if (machine.in_interrupt) {
        return;
    }
    uint64_t delivered = machine.irq0_delivered.load(std::memory_order_relaxed);
    if (seen.load(std::memory_order_relaxed) != delivered) {
        seen.store(delivered, std::memory_order_relaxed);
        return;
    }
    if (!interrupt_coming()) {
        return;
    }
    if (web::page_turn_due() && web::page_turn(false)) {
        break_asked = true;
        return;  // main looks again, and sees the break
    }
    skip_to_interrupt(delivered);
    seen.store(machine.irq0_delivered.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

}  // namespace emulated
