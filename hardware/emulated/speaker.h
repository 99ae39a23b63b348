// The emulated speaker: what reaches it is counter 2's output AND bit 1 of port 0x61, exact to
// the PIT clock. The machine tells it when the devices may have changed and when emulated time
// has moved on; it reads the devices' own state (there is no second model of a counter here).
//
// speaker_port_written and speaker_time_advanced run with the interrupt signal held off or
// inside its handler: they must be async-signal-safe (no allocation, no locks, no stdio).
#pragma once

#include "pit8254.h"
#include "settings.h"

namespace emulated
{

// Opens the capture file and the sound card that the settings ask for; the sound card only
// where the emulated clock keeps the real one's pace. Where one cannot be used it prints a
// line that names it on standard error and returns false. Runs once, before the player's
// first step.
bool speaker_configure(const Settings &settings);

// After every port write (port is the full port number), at the clock of the write.
void speaker_port_written(unsigned port, clock_t64 clock);

// Emulated time has reached `clock` (an IRQ0 edge is about to be delivered there).
void speaker_time_advanced(clock_t64 clock);

// The break key: the sound card falls silent at once instead of playing out what it holds.
// Async-signal-safe, for the break signal's handler; the capture is not cut short.
void speaker_break_now();

// The process is ending: render what is left, complete the capture file, let the sound card
// play out. Called once, from main's context or from a signal that ends the process.
void speaker_finish();

// After speaker_finish: the capture could not be written in full, the speaker lost edges or
// ran out of memory. Each was said on standard error; the run must not end with 0.
bool speaker_record_failed();

}  // namespace emulated
