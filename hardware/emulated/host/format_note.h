// A word to the user about a file whose WAV header says plainly that the player will not play
// it as a sound: the player reads no header, and plays such a file all the same.
#pragma once

namespace emulated
{

// Looks at the header of `input` (null: no file given), if it is a regular file that can be
// read: when its fmt chunk says another format than 8-bit mono PCM, or a rate above what the
// player's pulses fit, one line on standard error says what it says and how sox converts it.
// Reads the file without changing anything the player later sees of it.
void note_unplayable_format(const char *input);

}  // namespace emulated
