#include "host/machine_observer.h"

#include "host/interrupt_clock.h"
#include "host/trace.h"
#include "machine/machine.h"
#include "sound/speaker.h"

namespace emulated
{

namespace
{

// Called inside the machine's interrupts, or in main's bus cycles with them held off: each
// listener is async-signal-safe.
class ProcessObserver final : public MachineObserver
{
  public:
    void port_written(clock_t64 clock, unsigned port, uint8_t value) override
    {
        trace_port(clock, "out", port, value);
        speaker_port_written(port, clock);
    }
    void port_read(clock_t64 clock, unsigned port, uint8_t value) override
    {
        trace_port(clock, "in", port, value);
    }
    void time_advanced(clock_t64 clock) override { speaker_time_advanced(clock); }
    void interrupt_taken(clock_t64 clock) override { trace_irq(clock); }
    void counter0_period_changed(clock_t64) override { interrupt_clock_retune(); }
};

constinit ProcessObserver observer;

}  // namespace

void observe_machine()
{
    machine.observer = &observer;
}

}  // namespace emulated
