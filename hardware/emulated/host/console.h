// The player's standard output as a DOS console would give it: every print at once on a
// terminal, 512-byte blocks into a file or a pipe, and on a terminal a line that the player
// leaves open (its counter's) ended when it is done, as COMMAND.COM starts its prompt on a
// line of its own.
#pragma once

namespace emulated
{

// Sets standard output up for the player. Once, before the player's first print.
void console_open();

// The player is done: on a terminal, a line it left without its end gets one, so that the
// shell's prompt does not land on the counter. Redirected output stays as the player wrote it.
void console_end_line();

}  // namespace emulated
