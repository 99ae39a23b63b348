// The player's standard output as a DOS console would give it: every print at once on a
// terminal, 512-byte blocks into a file or a pipe, and on a terminal a line that the player
// leaves open (its counter's) ended when it is done, as COMMAND.COM starts its prompt on a
// line of its own. What could not be written is said at the end, as any program says it; the
// player itself, as on DOS, never looks.
#pragma once

namespace emulated
{

// Sets standard output up for the player. Once, before the player's first print.
void console_open();

// The player is done and returned `status`: on a terminal, a line it left without its end gets
// one, so that the shell's prompt does not land on the counter; redirected output stays as the
// player wrote it. Everything is written out; where a write failed (a full disk, a terminal that
// went away) one line on standard error says so, and the status becomes 2 where it was 0. A
// reader that went away is no failure of ours: the player prints on regardless, as before.
int console_end(int status);

}  // namespace emulated
