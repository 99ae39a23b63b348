// What the process does with what the machine reports: the trace writes it down, the speaker
// takes its edges from it, and the interrupt clock follows counter 0's period.
#pragma once

namespace emulated
{

// Puts the process's observer on the machine, before the machine's first step.
void observe_machine();

}  // namespace emulated
