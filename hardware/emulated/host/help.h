// What the Linux program says of itself: `bliptune --help` and `bliptune --version`. The player
// knows no options (on DOS, too, every first argument is a file), so the emulated PC answers
// these two before anything runs, and a file of either name is played as ./--help.
#pragma once

namespace emulated
{

// When argv[1] is --help or --version, prints the answer on standard output and ends the
// process: status 0, or 2 with a line on standard error when the answer cannot be written.
void answer_help_or_version(int argc, char *argv[]);

}  // namespace emulated
