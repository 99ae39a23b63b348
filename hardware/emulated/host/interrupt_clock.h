// The interrupt clock: drives the emulated machine's IRQ0 from a POSIX timer whose signal goes
// to the main thread only, so that interrupts preempt main between any two instructions, as on
// a real PC.
//
// At BLIPTUNE_SPEED=1 emulated time follows the host's monotonic clock (N times faster at N),
// and one signal brings every edge that fell due in the last 10 ms, each at its own clock; at
// `max` every tick delivers a few edges, as many as keep the host busy without starving main.
// After each of main's hardware accesses the clock holds off for a short quiet window: main's
// short runs of port and vector accesses then never have an interrupt in their midst, which
// keeps the machine's behaviour the same at every speed.
//
// When main waits for an interrupt (it reads a shared_u32 that no interrupt has changed since
// its last read), the host thread rests until the next IRQ0 instead of spinning; at `max` that
// IRQ0 comes at once. The host's hiccups do not reach the machine: after a stall (a stopped or
// traced process, a crowded host) emulated time makes up at most 100 ms, and a main that the
// signals starve gets longer periods.
#pragma once

#include <csignal>

namespace emulated
{

struct Pace {
    bool max = false;
    double speed = 1.0;
    bool live_sound = false;  // a sound card plays: its queue bounds the machine's batch
};

// The signal that carries IRQ0; main holds it off around its hardware accesses.
int interrupt_signal();

// Before main: sets the pace and creates the host timer (false, with errno set, if it cannot).
// The signals in held_while_served wait while an interrupt is served.
bool interrupt_clock_configure(Pace pace, const sigset_t &held_while_served);

// From main, with the signal held off. The first access starts the clock.
void interrupt_clock_note_main_access();
// Counter 0 runs with another count: fit the host timer to its new period.
void interrupt_clock_retune();
// No further IRQ0 (async-signal-safe).
void interrupt_clock_stop();

}  // namespace emulated
