// The emulated PC's start: one explicit call, made before the player's first step.
#pragma once

namespace emulated
{

// Reads and checks the settings (before any file is created or emptied), opens the trace and
// the speaker's outputs, prepares the interrupt clock, the standard output's buffering and the
// signals. `input` is the file the player will be given (null when none is). A setting that
// cannot be used, or a machine that cannot be built, ends the process here with a message on
// standard error and status 2.
void start_machine(const char *input);

}  // namespace emulated
