// The emulated speaker's first stage, the machine's side: the hooks read the devices' state and
// turn it into the speaker input's edges at exact PIT clocks (sound/edges.h), which they hand
// to the consumer the host connects. The Linux host's consumer is the render thread
// (sound/speaker.h opens it); the web host renders in its own loop.
//
// The hooks run with the machine's interrupts held off or inside one: on the Linux host that
// is inside a signal, so they and the consumer's calls must be async-signal-safe (no
// allocation, no locks, no stdio).
#pragma once

#include <cstdint>

#include "machine/clock.h"
#include "machine/observer.h"
#include "sound/edges.h"

namespace emulated
{

// The consumer of the edges from now on; null (the start) makes the hooks do nothing. Set once,
// before the player's first step.
void speaker_connect(sound::EdgeConsumer *consumer);

// After every port write (port is the full port number), at the clock of the write.
void speaker_port_written(unsigned port, clock_t64 clock);

// Emulated time has reached `clock` (an IRQ0 edge is about to be delivered there).
void speaker_time_advanced(clock_t64 clock);

// The sound ends: a run that a break ends before the speaker was switched off ends, as at the
// regular end, at the last write that concerned the speaker. Nothing more is pushed after it.
void speaker_end();

// A machine's observer that tells the hooks and nothing else, for a host that listens to the
// machine for its speaker alone (the web page, the hooks' benchmark).
class SpeakerOnlyObserver final : public MachineObserver
{
  public:
    void port_written(clock_t64 clock, unsigned port, uint8_t) override
    {
        speaker_port_written(port, clock);
    }
    void port_read(clock_t64, unsigned, uint8_t) override {}
    void time_advanced(clock_t64 clock) override { speaker_time_advanced(clock); }
    void interrupt_taken(clock_t64) override {}
    void counter0_period_changed(clock_t64) override {}
};

}  // namespace emulated
