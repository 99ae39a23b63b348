// The event trace (BLIPTUNE_TRACE): one line per event of the emulated machine.
//
// Lines are put together by hand in a static buffer and written with write(2) when it fills:
// the trace is written from inside the interrupt signal's handler, where stdio may not be used.
// Callers never overlap (main traces with the interrupt signal held off).
#pragma once

#include <cstdint>

#include "machine/clock.h"

namespace emulated
{

// The trace goes to `fd`, opened (and judged) by the host, named by `path` in messages.
void trace_begin(int fd, const char *path);
// A write failed (a full disk, the file-size limit, an I/O error): it was said on standard
// error, and the trace ends with the last whole line that the file could take.
bool trace_failed();

void trace_port(clock_t64 clock, const char *direction, unsigned port, uint8_t value);
void trace_vector(clock_t64 clock, const char *operation, unsigned vector, const char *handler);
void trace_irq(clock_t64 clock);
// The last line, with the state the machine is left in. STATUS is the exit status, or
// signal:N when signal N ends the process.
struct FinalState {
    unsigned counter0_mode;
    uint32_t counter0_count;
    uint8_t port61;
    const char *vector8;
    uint32_t ticks;
};
void trace_exit(clock_t64 clock, bool by_signal, int status, const FinalState &state);
void trace_flush();

}  // namespace emulated
